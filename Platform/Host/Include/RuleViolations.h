/** @file
  Breaches of the rules real firmware enforces that the simulated cores can
  survive but real hardware would not (a service called above its TPL limit,
  a RaiseTPL to a lower level, boot services called from SMM after
  ExitBootServices). The core that notices one records it here and goes on;
  the test check linked into every test program fails the test that made it,
  and the simulator's summary lists them.
**/
#pragma once

#include <string>
#include <vector>

namespace Host {

// Records (and traces) one violation.
void ReportRuleViolation(const std::string &Text);
// The violations recorded since the last take, oldest first.
const std::vector<std::string> &RuleViolations();
// Returns the recorded violations and forgets them: a test that provokes one
// on purpose takes it and checks it.
std::vector<std::string> TakeRuleViolations();

}  // namespace Host
