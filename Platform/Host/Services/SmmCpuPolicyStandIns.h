/** @file
  Stand-ins for the two platform protocols the processor SMM layer asks:
  STATUS_CODE_POLICY_PROTOCOL (may a fatal SMM error be reported) and
  SMM_CPU_FEATURE_FLAG_PROTOCOL (slot 12's flag). Each is scripted as
  absent, answering FALSE or answering TRUE; a flag stand-in may also fail
  its call. One shared state per process (the members carry no This).
**/
#pragma once
#include <SmmCore.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Host {

enum class StandInAnswer { Absent, False, True, Error };

struct SmmCpuPolicyState {
  std::vector<std::vector<uint32_t>> PolicyQuestions;  // arguments of every ShouldReport call
  uint32_t FlagCalls = 0;
};

SmmCpuPolicyState &SmmCpuPolicy();
// Installs what the answers ask for in Core's SMM database (Absent: nothing;
// Error is for the flag only: its call fails) and starts the state afresh.
void InstallSmmCpuPolicyStandIns(SmmCore &Core, StandInAnswer Policy, StandInAnswer Flag);
// "absent", "false", "true", "error" (anything else: nullopt-like Absent with Ok false).
StandInAnswer ParseStandInAnswer(const std::string &Text, bool *Ok);

}  // namespace Host
