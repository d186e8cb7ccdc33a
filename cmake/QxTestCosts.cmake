# The order ctest starts the long tests in (included at ctest time into every
# test directory, after the directory's tests are listed).
#
# ctest runs the costliest test first, but a fresh build tree has no cost
# history: every test costs the same, and a five-minute test that happens to
# start last on two cores makes the whole run five minutes longer. These are
# the tests of ten seconds and more in the sanitizer build on two cores, in
# seconds; a name this directory does not have is passed over. A COST set here
# holds over the history a tree gathers, so the list is the one place the
# order comes from: refresh it from a CI run's tree with
# (a line is the name, which may hold spaces, the run count and the seconds)
#   awk '/^---/{exit} {c=$NF; n=$0; sub(/ [0-9]+ [0-9.e+-]+$/, "", n);
#        if (c>=10) printf "  %-4d [==[%s]==]\n", c+0.5, n}' \
#       build/host-asan/Testing/Temporary/CTestCostData.txt | sort -rn
set(_qx_test_costs
  317  [==[MemoryFlowsTest.DefaultBoardColdFastWarmS3AndADimmSwap]==]
  294  [==[FlowTest]==]
  138  [==[FrontEnd/SecureEraseRun.PortZeroIsErasedAndLogged/Graphics  # GetParam() = false]==]
  98   [==[PchAccessTest]==]
  79   [==[FuzzTrainingRecord]==]
  77   [==[OvmfDialogTest.TheDialogsDrawTheSimulatorsPixelsAndGiveTheConsoleBack]==]
  55   [==[FrontEnd/SetupFormsRun.EveryShownFormIsVisitedWithoutChangingASetting/Graphics  # GetParam() = false]==]
  52   [==[BootFlowRun.BootNextNamingNoOptionIsConsumedByTheBootManager]==]
  47   [==[FrontEnd/FormsFixtureRun]==]
  44   [==[FrontEnd/DialogFixtureRun]==]
  39   [==[MemoryFlowsTest.LowPowerBoardColdFastWarmS3]==]
  39   [==[OptimizerStepTest]==]
  38   [==[FrontEnd/SetupFormsRun.EveryShownFormIsVisitedWithoutChangingASetting/Sol  # GetParam() = true]==]
  34   [==[BasicTrainingTest]==]
  32   [==[MemoryBootTest.ABadStoredRecordIsDroppedAndTrainingRuns]==]
  31   [==[FrontEnd/SetupChangesRun.RestoringSecurityDefaultsPutsTheFastBootBitBack/Graphics  # GetParam() = false]==]
  27   [==[FrontEnd/SetupChangesRun.ALaunchPolicyChangeClearsFastBootAndIsKept/Sol  # GetParam() = true]==]
  27   [==[SetupForms]==]
  26   [==[FrontEnd/SetupChangesRun.ALaunchPolicyChangeClearsFastBootAndIsKept/Graphics  # GetParam() = false]==]
  26   [==[FrontEnd/SetupChangesRun.RestoringSecurityDefaultsPutsTheFastBootBitBack/Sol  # GetParam() = true]==]
  26   [==[MarginStepsTest]==]
  25   [==[BootFlowRun.RemoteSetupEntryOpensTheStartupMenu]==]
  25   [==[F10Gate.OpensSetupThroughTheGate]==]
  25   [==[FrontEnd/SetupChangesRun.DiscardingAFastBootChangeLeavesAFullBoot/Sol  # GetParam() = true]==]
  24   [==[DdrIoTest]==]
  24   [==[F10Gate.RefusedByTheGateBootsOn]==]
  24   [==[FrontEnd/SecureEraseRun.PortZeroIsErasedAndLogged/Sol  # GetParam() = true]==]
  24   [==[FrontEnd/SetupChangesRun.DiscardingAFastBootChangeLeavesAFullBoot/Graphics  # GetParam() = false]==]
  23   [==[Boards/PowerCyclesTest.SleepPowerOffAndHibernateInOneRun/default  # GetParam() = default]==]
  23   [==[BootFlowRun.ForcedNetworkBootOnAFastBootRefreshesThenBootsIpv4]==]
  23   [==[BootFlowRun.RedirectionSwitchesSecureBootOffAndBackOnAcrossColdResets]==]
  23   [==[FrontEnd/MenusRun.TheScriptWalksTheMenus/Sol  # GetParam() = true]==]
  23   [==[OptionRomPolicy.EthernetRomOnBus2IsKeptOutByDeviceOptionsByte3]==]
  22   [==[BootFlowRun.EscInTheKeyWindowOpensTheStartupMenu]==]
  22   [==[FormsFixtureQuestions]==]
  22   [==[FrontEnd/MenusRun.TheScriptWalksTheMenus/Graphics  # GetParam() = false]==]
  21   [==[BootFlowRun.KeysAndTheBootMenuBootTheNvmeLoader]==]
  21   [==[BootFlowRun.TheRemoteBootServiceSetsUpTheSolConsole]==]
  21   [==[MemoryInstallTest]==]
  21   [==[MenusLanguage.PlatformLanguageSetBeforeTheBootShowsTheStartupMenuInIt]==]
  21   [==[QuestionTest]==]
  20   [==[BootFlowRun.BrokenBootVariablesAreRuleViolationsInTheSummary]==]
  20   [==[BootFlowRun.SolConsolePathLeadsToTheEnginesSerialFunction]==]
  20   [==[OptionRomPolicy.EthernetRomOnBus2IsInstalledWithoutDeviceOptions]==]
  20   [==[S3CycleTest.SleepResumeReplaysTheBootScriptWithSmmResident]==]
  19   [==[MenusLanguage.TheScriptOpensTheLanguageDialogOnTheBareDefaultBoard]==]
  18   [==[Boards/DefaultBootTest.ColdThenFastBootMatchTheGoldenFiles/default  # GetParam() = "default"]==]
  18   [==[MemoryBootTest.AResetAfterTrainingBootsFastInTheSameRun]==]
  18   [==[OvmfCompareTest]==]
  18   [==[S3CycleTest.PowerButtonAfterAcpiDisableTurnsTheMachineOff]==]
  18   [==[S3CycleTest.TheLinkTrapProgramsOncePerS3Cycle]==]
  18   [==[S3CycleTest.ThreeCyclesKeepTheDriveUnlockedAndTheBiosProtected]==]
  17   [==[Boards/S3ResumeCpusTest.EveryResumeRelocatesTheProcessorsWithTheFullBootsSmrr/"default"]==]
  17   [==[S3CycleTest.ManySleepsReplayNoMoreThanOne]==]
  16   [==[MemoryBootTest.FirstBootTrainsAndTheNextRunStartsFast]==]
  16   [==[S3CycleTest.ReplayRestoresTheRootPortAndItsAspm]==]
  11   [==[BoardVariant.DefaultBoardWithOneDimmAndNoNetworkCardBoots]==]
  11   [==[DialogTest]==]
)
# The broken-step table of Tests/MemoryFlows runs only in the host build (after
# the sanitizer run, on its own): its rows of ten seconds and more there, on
# two cores, from the same file of that tree (build/host/Testing/Temporary).
list(APPEND _qx_test_costs
  30   [==[Boards/BrokenStepTest.ShowsInTheBoot/defaultStep51ReadStrobeLate  # GetParam() = default step 51 wrong value]==]
  29   [==[Boards/BrokenStepTest.ShowsInTheBoot/defaultStep43WriteVrefHigh  # GetParam() = default step 43 wrong value]==]
  24   [==[Boards/BrokenStepTest.ShowsInTheBoot/defaultStep20WriteVrefHigh  # GetParam() = default step 20 wrong value]==]
  22   [==[Boards/BrokenStepTest.ShowsInTheBoot/defaultStep23ReadVrefHigh  # GetParam() = default step 23 wrong value]==]
  21   [==[Boards/BrokenStepTest.ShowsInTheBoot/defaultStep21WriteVrefHigh  # GetParam() = default step 21 wrong value]==]
  21   [==[Boards/BrokenStepTest.ShowsInTheBoot/defaultStep19WriteDataLate  # GetParam() = default step 19 wrong value]==]
  16   [==[Boards/BrokenStepTest.ShowsInTheBoot/defaultUnbroken  # GetParam() = default step 255]==]
  16   [==[Boards/BrokenStepTest.ShowsInTheBoot/defaultStep46CommandLate  # GetParam() = default step 46 wrong value]==]
  15   [==[Boards/BrokenStepTest.ShowsInTheBoot/defaultStep42CommandSlewOff  # GetParam() = default step 42 wrong value]==]
  13   [==[Boards/BrokenStepTest.ShowsInTheBoot/defaultStep33  # GetParam() = default step 33]==]
  13   [==[Boards/BrokenStepTest.ShowsInTheBoot/defaultStep28  # GetParam() = default step 28]==]
  11   [==[Boards/BrokenStepTest.ShowsInTheBoot/defaultStep35NotCompensated  # GetParam() = default step 35 wrong value]==]
  11   [==[Boards/BrokenStepTest.ShowsInTheBoot/defaultStep31  # GetParam() = default step 31]==]
  11   [==[Boards/BrokenStepTest.ShowsInTheBoot/defaultStep29  # GetParam() = default step 29]==]
  11   [==[Boards/BrokenStepTest.ShowsInTheBoot/defaultStep27  # GetParam() = default step 27]==]
  10   [==[Boards/BrokenStepTest.ShowsInTheBoot/defaultStep45  # GetParam() = default step 45]==]
)
while(_qx_test_costs)
  list(POP_FRONT _qx_test_costs _qx_cost _qx_name)
  set_tests_properties("${_qx_name}" PROPERTIES COST ${_qx_cost})
endwhile()
unset(_qx_cost)
unset(_qx_name)
