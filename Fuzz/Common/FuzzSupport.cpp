/** @file
  Helpers shared by every fuzz target program.
**/
#include "FuzzTarget.h"

#include <Machine.h>
#include <RuleViolations.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// Clang announces the sanitizer through __has_feature and GCC through this macro, so both are
// checked.
#define QX_FUZZ_ASAN 1
#endif
#ifdef QX_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace Fuzz {

std::string RunInput(const uint8_t *Data, size_t Size) {
  try {
    gTarget.RunOne(Data, Size);
  } catch (const Host::BootEnded &End) {
    return std::string(Host::BootEndName(End.Kind)) + (End.Reason.empty() ? "" : ": " + End.Reason);
  }
  return {};
}

uint64_t ViolationAddress(const std::string &Text, const char *Rule) {
  const size_t Length = std::strlen(Rule);
  // The first test must come first: it proves Text holds at least Length characters, and compare
  // throws when its start lies past the end.
  if (Text.compare(0, Length, Rule) != 0 || Text.compare(Length, 3, " 0x") != 0) return ~uint64_t(0);
  const char *Digits = Text.c_str() + Length + 3;
  char *End = nullptr;
  // Parsing stops at the first non-hex character, so "0x800003EC (32 bits)" gives 0x800003EC.
  const unsigned long long Address = std::strtoull(Digits, &End, 16);
  return End == Digits ? ~uint64_t(0) : uint64_t(Address);
}

bool IsSmiStormOf(const std::string &Text, const char *Source) {
  // Searching back from position 0 makes this a prefix test; the trailing space keeps Source from
  // matching part of a longer word.
  return Text.rfind(std::string(Host::kSmiStormRule) + ": " + Source + " ", 0) == 0;
}

void StopOnRuleViolations() {
  for (const std::string &Text : Host::TakeRuleViolations()) {
    bool Dropped = false;
    for (const DiscardedViolation &D : gTarget.Discarded) {
      // An entry without Covers discards every violation that begins with its rule.
      Dropped |= Text.rfind(D.Rule, 0) == 0 && (D.Covers == nullptr || D.Covers(Text));
    }
    if (!Dropped) Fail(("rule violation: " + Text).c_str());
  }
}

void Fail(const char *What) {
  std::fprintf(stderr, "fuzz target %s: %s\n", gTarget.Name, What);
  std::abort();
}

#if defined(__GNUC__) || defined(__clang__)
__attribute__((no_sanitize("address")))
#endif
Bytes Observe(const void *Address, size_t Size) {
  Bytes Copy(Size);
  const volatile uint8_t *From = static_cast<const volatile uint8_t *>(Address);
  // The volatile byte loop keeps the copy from becoming a memcpy call, which AddressSanitizer
  // intercepts and would report on poisoned memory despite the attribute above.
  for (size_t I = 0; I < Size; I++) Copy[I] = From[I];
  return Copy;
}

void Poison(const void *Address, size_t Size) {
#ifdef QX_FUZZ_ASAN
  __asan_poison_memory_region(Address, Size);
#else
  (void)Address;
  (void)Size;
#endif
}

void Unpoison(const void *Address, size_t Size) {
#ifdef QX_FUZZ_ASAN
  __asan_unpoison_memory_region(Address, Size);
#else
  (void)Address;
  (void)Size;
#endif
}

}  // namespace Fuzz
