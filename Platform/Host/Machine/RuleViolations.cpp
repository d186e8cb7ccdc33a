/** @file
  The record of rule violations (see RuleViolations.h).
**/
#include <RuleViolations.h>

#include <HostMachine.h>
#include <Machine.h>

namespace Host {
namespace {
// Keeps one process-wide list of rule violation texts, which callers append to, view or take away,
// and a watch that adds an entry when an SMI source keeps repeating known states.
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
  // The swap empties the shared list, so a later take returns only newer entries.
  Out.swap(Records());
  return Out;
}

bool SmiStormWatch::Again(const std::string &State) {
  if (mStorming) return false;
  // Any state seen since Quiet() counts as a repeat, not just the latest: A, B, A, B gives 0, 0,
  // 1, 2.
  mSame = mSeen.insert(State).second ? 0 : mSame + 1;
  if (mSame <= kSmiStormRepeats) return true;
  // Holds until Quiet(), so one storm is reported once.
  mStorming = true;
  ReportRuleViolation(std::string(kSmiStormRule) + ": " + mSource + " still asserted after " + std::to_string(mSame + 1) +
                      " SMIs in a row with no handler making progress (" + State + ")");
  return false;
}

void SmiStormWatch::Quiet() {
  mSeen.clear();
  mSame = 0;
  mStorming = false;
}

}  // namespace Host
