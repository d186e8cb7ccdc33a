/** @file
  Helpers shared by every fuzz target program.
**/
#include "FuzzTarget.h"

#include <Machine.h>

#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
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
