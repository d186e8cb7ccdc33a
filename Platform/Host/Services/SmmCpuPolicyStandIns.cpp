/** @file
  Scripted STATUS_CODE_POLICY_PROTOCOL and SMM_CPU_FEATURE_FLAG_PROTOCOL.
**/
#include "SmmCpuPolicyStandIns.h"

#include <Protocol/SmmCpuFeatureFlag.h>
#include <Protocol/StatusCodePolicy.h>

namespace Host {

namespace {

// Scripts the answers of two SMM protocols and records how they are asked. The protocol functions
// get no instance pointer, so script and record sit together in one global, which
// InstallSmmCpuPolicyStandIns replaces before it installs anything. SmmCpuPolicy hands out a
// reference to the record inside it.
struct Answers {
  StandInAnswer Policy = StandInAnswer::Absent;
  StandInAnswer Flag = StandInAnswer::Absent;
  SmmCpuPolicyState State;
};
Answers gAnswers;

BOOLEAN EFIAPI PolicyShouldReport(UINT32 Kind, UINT32 Argument1, UINT32 Argument2) {
  gAnswers.State.PolicyQuestions.push_back({Kind, Argument1, Argument2});
  // Only True permits the report; Error counts as FALSE here, as this call has no status to fail
  // with.
  return gAnswers.Policy == StandInAnswer::True ? TRUE : FALSE;
}

EFI_STATUS EFIAPI FlagGet(BOOLEAN *Flag) {
  // Counted before the checks, so calls with a null pointer and calls that fail are included.
  gAnswers.State.FlagCalls++;
  if (Flag == nullptr) return EFI_INVALID_PARAMETER;
  // The caller's flag is left unwritten on this path.
  if (gAnswers.Flag == StandInAnswer::Error) return EFI_DEVICE_ERROR;
  *Flag = gAnswers.Flag == StandInAnswer::True ? TRUE : FALSE;
  return EFI_SUCCESS;
}

STATUS_CODE_POLICY_PROTOCOL gPolicy = {PolicyShouldReport};
SMM_CPU_FEATURE_FLAG_PROTOCOL gFlag = {{}, FlagGet};

}  // namespace

SmmCpuPolicyState &SmmCpuPolicy() { return gAnswers.State; }

void InstallSmmCpuPolicyStandIns(SmmCore &Core, StandInAnswer Policy, StandInAnswer Flag) {
  // Clears the recorded questions and call count too, so a test must read them before installing
  // again.
  gAnswers = Answers{Policy, Flag, {}};
  EFI_SMM_SYSTEM_TABLE2 *Smst = Core.Smst();
  if (Policy != StandInAnswer::Absent) {
    EFI_HANDLE Handle = nullptr;
    Smst->SmmInstallProtocolInterface(&Handle, &gStatusCodePolicyProtocolGuid, EFI_NATIVE_INTERFACE, &gPolicy);
  }
  if (Flag != StandInAnswer::Absent) {
    EFI_HANDLE Handle = nullptr;
    Smst->SmmInstallProtocolInterface(&Handle, &gSmmCpuFeatureFlagProtocolGuid, EFI_NATIVE_INTERFACE, &gFlag);
  }
}

// Unknown text and "absent" return the same value; only Ok tells them apart.
StandInAnswer ParseStandInAnswer(const std::string &Text, bool *Ok) {
  if (Ok != nullptr) *Ok = true;
  if (Text == "absent") return StandInAnswer::Absent;
  if (Text == "false") return StandInAnswer::False;
  if (Text == "true") return StandInAnswer::True;
  if (Text == "error") return StandInAnswer::Error;
  if (Ok != nullptr) *Ok = false;
  return StandInAnswer::Absent;
}

}  // namespace Host
