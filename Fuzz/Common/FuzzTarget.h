/** @file
  What every fuzz target provides: one function that feeds an input to the
  code under test, and the valid inputs its seed corpus starts from.

  The same target source builds three programs: the libFuzzer target (fuzz
  preset), the seed writer that fills the corpus at build time, and the
  regression test that replays the kept inputs in every host build.
**/
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace Fuzz {

using Bytes = std::vector<uint8_t>;

// A rule violation the machine names that a target's own fixture makes (it
// is partial, or it fuzzes a base on purpose), not the code under test: the
// run drops it after each input. Every other violation stops the run as a
// sanitizer report does. Fuzz/README.md lists each target's entries.
struct DiscardedViolation {
  const char *Rule;    // the text the violation begins with: a rule's constant of RuleViolations.h
  const char *Reason;  // why this target's inputs make it
  // Narrows the entry to the violations of the rule it is about (optional).
  bool (*Covers)(const std::string &Text) = nullptr;
};

struct Target {
  const char *Name;
  // Feeds one input; returns normally for every input (a fault is a crash or a
  // sanitizer report, or a broken expectation reported through Fail()).
  void (*RunOne)(const uint8_t *Data, size_t Size);
  // Valid inputs built the way the unit tests build them.
  std::vector<Bytes> (*Seeds)();
  // Builds what every input shares before the first input runs (optional): a
  // setup made inside the first input counts against libFuzzer's timeout.
  void (*Prepare)() = nullptr;
  // The violations its fixture makes by design (none by default).
  std::span<const DiscardedViolation> Discarded = {};
};

// The one target linked into this program.
extern const Target gTarget;

// Feeds one input to the target. When the input ends the simulated boot
// (the code under test reset, hung or faulted where no harness expected it),
// returns the end as text ("hang: dead loop"); the machine is then in no
// state to take another input. Empty when the input ran through.
std::string RunInput(const uint8_t *Data, size_t Size);

// The address a violation of Rule names right after the rule's text ("SMM
// wrote MMIO 0x800003EC ..."); all ones when Text is not one of Rule's or
// names none.
uint64_t ViolationAddress(const std::string &Text, const char *Rule);

// Whether Text names an SMI storm of the source called Source.
bool IsSmiStormOf(const std::string &Text, const char *Source);

// Takes the rule violations the machine recorded since the last take and
// stops the run (as Fail does, naming it) on the first one the target does
// not discard.
void StopOnRuleViolations();

// A broken expectation of the code under test: prints and aborts, so that
// libFuzzer keeps the input and the regression test fails.
[[noreturn]] void Fail(const char *What);
inline void Expect(bool Condition, const char *What) {
  if (!Condition) Fail(What);
}

// Reads the input front to back; past the end it yields zeros.
class Reader {
public:
  Reader(const uint8_t *Data, size_t Size) : mData(Data), mSize(Size) {}
  uint8_t U8() { return mPos < mSize ? mData[mPos++] : 0; }
  uint16_t U16() { return uint16_t(U8() | (U8() << 8)); }
  uint32_t U32() { return uint32_t(U16()) | (uint32_t(U16()) << 16); }
  uint64_t U64() { return uint64_t(U32()) | (uint64_t(U32()) << 32); }
  Bytes Take(size_t Count) {
    Count = Count < Left() ? Count : Left();
    Bytes Out(mData + mPos, mData + mPos + Count);
    mPos += Count;
    return Out;
  }
  Bytes Rest() { return Take(Left()); }
  size_t Left() const { return mSize - mPos; }

private:
  const uint8_t *mData;
  size_t mSize;
  size_t mPos = 0;
};

// Little-endian writers for building seeds.
inline void Put8(Bytes &B, uint8_t V) { B.push_back(V); }
inline void Put16(Bytes &B, uint16_t V) { Put8(B, uint8_t(V)); Put8(B, uint8_t(V >> 8)); }
inline void Put32(Bytes &B, uint32_t V) { Put16(B, uint16_t(V)); Put16(B, uint16_t(V >> 16)); }
inline void Put64(Bytes &B, uint64_t V) { Put32(B, uint32_t(V)); Put32(B, uint32_t(V >> 32)); }
inline void PutBytes(Bytes &B, const void *P, size_t N) {
  const uint8_t *S = static_cast<const uint8_t *>(P);
  B.insert(B.end(), S, S + N);
}

// A 32-bit value as it lies in memory (the host's order, as the firmware reads it).
inline uint32_t Get32(const uint8_t *P) {
  uint32_t V;
  std::memcpy(&V, P, sizeof V);
  return V;
}

// Marks [Address, Address + Size) unreadable for AddressSanitizer (no effect
// without it), so that reads past a buffer inside the machine's arena, which
// the sanitizer does not track, are caught too.
void Poison(const void *Address, size_t Size);
void Unpoison(const void *Address, size_t Size);

// A copy of [Address, Address + Size) as a probe on the bus sees it: the
// arena's free and unallocated blocks are poisoned for the modules, not for
// the harness that checks nothing in them changed.
Bytes Observe(const void *Address, size_t Size);

}  // namespace Fuzz
