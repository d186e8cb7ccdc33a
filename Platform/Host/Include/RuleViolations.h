/** @file
  Breaches of the rules real firmware enforces that the simulated cores can
  survive but real hardware would not (a service called above its TPL limit,
  a RaiseTPL to a lower level, boot services called from SMM after
  ExitBootServices). The core that notices one records it here and goes on;
  the test check linked into every test program fails the test that made it,
  and the simulator's summary lists them.
**/
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace Host {

// The rule an SMM register access (MmioRead*/MmioWrite*) inside SMRAM
// breaks, claimed by a device or not: the text of such a violation begins
// with it. A register base the operating system can move, used unchecked,
// shows itself so.
constexpr const char kSmramRegisterAccessRule[] = "SMM register access inside SMRAM";

// The rules an SMI handler's write that no device decodes, outside DRAM,
// breaks: the text of such a violation begins with the one of its space,
// then the address ("SMM wrote MMIO 0x800003EC (32 bits) ...").
constexpr const char kSmmUndecodedIoWriteRule[] = "SMM wrote I/O port";
constexpr const char kSmmUndecodedMmioWriteRule[] = "SMM wrote MMIO";

// The rule an SMI source still asserted without progress breaks (see
// SmiStormWatch): the text begins with it, then ": " and the source's name.
constexpr const char kSmiStormRule[] = "SMI storm";

// Records (and traces) one violation.
void ReportRuleViolation(const std::string &Text);
// The violations recorded since the last take, oldest first.
const std::vector<std::string> &RuleViolations();
// Returns the recorded violations and forgets them: a test that provokes one
// on purpose takes it and checks it.
std::vector<std::string> TakeRuleViolations();

// SMIs in a row that a source may ask for again, its handlers changing
// nothing of what it reports, before it counts as a storm.
constexpr uint32_t kSmiStormRepeats = 4;

// Watches one SMI source that is still asserted when its handlers return
// (the hardware raises the SMI again at once). What the source reports after
// each such SMI (its own status bits and the data its handlers consume, not
// enables or other bits a handler may flip) is compared with every state it
// reported since it was last quiet: a new state is a handler making
// progress; a state seen before is none, so a handler that only moves the
// source between states (A, B, A, B) makes no progress either. After more
// than kSmiStormRepeats SMIs in a row without progress the source is in a
// storm. That is recorded as a rule violation naming the source, and the
// source is not raised again until it goes quiet (a real level-triggered
// source would hold the machine in SMM for ever).
class SmiStormWatch {
public:
  explicit SmiStormWatch(std::string Source) : mSource(std::move(Source)) {}
  // An SMI of the source returned with it still asserted, reporting State.
  // True when it may be raised again; false once it is a storm.
  bool Again(const std::string &State);
  // The source is quiet (or rose anew from quiet): a storm may be told again.
  void Quiet();
  bool Storming() const { return mStorming; }
  uint32_t Repeats() const { return mSame; }

private:
  std::string mSource;
  std::set<std::string> mSeen;  // since the source was last quiet
  uint32_t mSame = 0;
  bool mStorming = false;
};

}  // namespace Host
