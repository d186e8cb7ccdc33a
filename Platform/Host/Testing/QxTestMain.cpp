/** @file
  The main of every host test program: GoogleTest with two additions.

  A rule violation the simulated cores recorded while a test ran (a service
  called above its TPL limit, boot services used from SMM after
  ExitBootServices...) fails that test, whatever the test itself checked.
  A test that provokes a violation on purpose takes it with
  TakeRuleViolations() and checks it.

  Every machine a case makes, and every boot after a reset, finds the module
  code the program links as freshly loaded (FreshModuleData.h), so the cases
  of one process neither see nor depend on each other's module globals, and
  no boot on another's (an S3 resume keeps the SMM drivers' data, as SMRAM
  does). A case that goes on with the machine an earlier case made (a fuzz
  replay feeds one machine all its inputs) keeps that machine's loads, as a
  boot would: putting the module data back under a live machine would leave
  its protocols pointing at forgotten state.
**/
#include "FreshModuleData.h"

#include <NewMachineHook.h>
#include <RuleViolations.h>

#include <gtest/gtest.h>

namespace {

class RuleViolationCheck : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo &) override { Host::TakeRuleViolations(); }
  // Runs before the result printer's OnTestEnd (listeners end in reverse order),
  // so the failure is part of the test's printed result and exit status.
  void OnTestEnd(const ::testing::TestInfo &) override {
    for (const std::string &Text : Host::TakeRuleViolations()) ADD_FAILURE() << "rule violation: " << Text;
  }
};

}  // namespace

int main(int argc, char **argv) {
  Host::SaveModuleData();
  Host::SetNewMachineHook(Host::RestoreModuleData);
  Host::SetMachineResetHook(Host::RestoreModuleDataAfter);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new RuleViolationCheck);
  return RUN_ALL_TESTS();
}
