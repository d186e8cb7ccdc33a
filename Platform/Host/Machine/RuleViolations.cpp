/** @file
  The record of rule violations (see RuleViolations.h).
**/
#include <RuleViolations.h>

#include <HostMachine.h>
#include <Machine.h>

namespace Host {
namespace {
std::vector<std::string> &Records() {
  static std::vector<std::string> List;
  return List;
}
}  // namespace

void ReportRuleViolation(const std::string &Text) {
  Records().push_back(Text);
  if (Machine::Exists()) HostTraceNote(("rule violation: " + Text).c_str());
}

const std::vector<std::string> &RuleViolations() { return Records(); }

std::vector<std::string> TakeRuleViolations() {
  std::vector<std::string> Out;
  Out.swap(Records());
  return Out;
}

}  // namespace Host
