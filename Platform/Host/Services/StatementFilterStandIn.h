/** @file
  A stand-in for the platform's statement filters: each installed instance
  hides, grays, locks or fails the statements whose prompt string id a test
  names (read through the accessor the browser hands it), and records the
  prompts it was asked about.
**/
#pragma once
#include <DxeCore.h>
#include <Protocol/StatementFilter.h>

#include <map>
#include <vector>

namespace Host {

enum class FilterVerdict { Hide, Gray, Lock, Fail };

struct StatementFilterScript {
  std::map<UINT16, FilterVerdict> ByPrompt;  // prompts not named: the state is left as it came
  std::vector<UINT16> Asked;                 // prompt ids, in call order (0: no description)
};

// Installs one STATEMENT_FILTER_PROTOCOL instance on a new handle; the script
// lives as long as the stand-in (up to 4 instances per process).
StatementFilterScript &InstallStatementFilter(DxeCore &Core, EFI_HANDLE *Handle = nullptr);

}  // namespace Host
