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
  46   [==[OvmfDialogTest.TheDialogsDrawTheSimulatorsPixelsAndGiveTheConsoleBack]==]
  40   [==[FlowTest]==]
  30   [==[MemoryFlowsTest.DefaultBoardColdFastWarmS3AndADimmSwap]==]
  27   [==[PchAccessTest]==]
  24   [==[OptimizerStepTest]==]
  22   [==[FrontEnd/SetupFormsRun.EveryShownFormIsVisitedWithoutChangingASetting/Graphics  # GetParam() = false]==]
  19   [==[FrontEnd/FormsFixtureRun]==]
  19   [==[DdrIoTest]==]
  18   [==[MarginStepsTest]==]
  18   [==[BasicTrainingTest]==]
  17   [==[BootFlowRun.BootNextNamingNoOptionIsConsumedByTheBootManager]==]
  15   [==[MemoryInstallTest]==]
  14   [==[FuzzTrainingRecord]==]
  14   [==[FrontEnd/SetupFormsRun.EveryShownFormIsVisitedWithoutChangingASetting/Sol  # GetParam() = true]==]
  14   [==[FrontEnd/DialogFixtureRun]==]
  12   [==[SetupForms]==]
  11   [==[QuestionTest]==]
  11   [==[MemoryBootTest.ABadStoredRecordIsDroppedAndTrainingRuns]==]
  11   [==[FrontEnd/SetupChangesRun.ALaunchPolicyChangeClearsFastBootAndIsKept/Graphics  # GetParam() = false]==]
  11   [==[FrontEnd/SecureEraseRun.PortZeroIsErasedAndLogged/Graphics  # GetParam() = false]==]
  11   [==[FormsFixtureQuestions]==]
)
while(_qx_test_costs)
  list(POP_FRONT _qx_test_costs _qx_cost _qx_name)
  set_tests_properties("${_qx_name}" PROPERTIES COST ${_qx_cost})
endwhile()
unset(_qx_cost)
unset(_qx_name)
