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
#   awk '/^---/{exit} $3>=10{printf "  %-4d [==[%s]==]\n", $3+0.5, $1}' \
#       build/host-asan/Testing/Temporary/CTestCostData.txt | sort -rn
set(_qx_test_costs
  317  [==[MemoryFlowsTest.DefaultBoardColdFastWarmS3AndADimmSwap]==]
  294  [==[FlowTest]==]
  98   [==[PchAccessTest]==]
  79   [==[FuzzTrainingRecord]==]
  77   [==[OvmfDialogTest.TheDialogsDrawTheSimulatorsPixelsAndGiveTheConsoleBack]==]
  52   [==[BootFlowRun.BootNextNamingNoOptionIsConsumedByTheBootManager]==]
  47   [==[FrontEnd/FormsFixtureRun]==]
  44   [==[FrontEnd/DialogFixtureRun]==]
  39   [==[MemoryFlowsTest.LowPowerBoardColdFastWarmS3]==]
  39   [==[OptimizerStepTest]==]
  34   [==[BasicTrainingTest]==]
  32   [==[MemoryBootTest.ABadStoredRecordIsDroppedAndTrainingRuns]==]
  27   [==[SetupForms]==]
  26   [==[MarginStepsTest]==]
  25   [==[BootFlowRun.RemoteSetupEntryOpensTheStartupMenu]==]
  25   [==[F10Gate.OpensSetupThroughTheGate]==]
  24   [==[DdrIoTest]==]
  24   [==[F10Gate.RefusedByTheGateBootsOn]==]
  23   [==[BootFlowRun.ForcedNetworkBootOnAFastBootRefreshesThenBootsIpv4]==]
  23   [==[BootFlowRun.RedirectionSwitchesSecureBootOffAndBackOnAcrossColdResets]==]
  23   [==[OptionRomPolicy.EthernetRomOnBus2IsKeptOutByDeviceOptionsByte3]==]
  22   [==[BootFlowRun.EscInTheKeyWindowOpensTheStartupMenu]==]
  22   [==[FormsFixtureQuestions]==]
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
while(_qx_test_costs)
  list(POP_FRONT _qx_test_costs _qx_cost _qx_name)
  set_tests_properties("${_qx_name}" PROPERTIES COST ${_qx_cost})
endwhile()
unset(_qx_cost)
unset(_qx_name)
