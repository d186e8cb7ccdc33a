/** @file
  Saving and restoring the module data range of a test program.

  The range holds instrumented globals whose redzones the address sanitizer
  keeps poisoned, so it is copied word by word with the sanitizers off (and
  through volatile pointers, so that the compiler does not turn the loop into
  a memcpy call, which the sanitizer checks). That is sound because module
  code is freestanding and the machine lives in QxHost: the range holds no
  host allocation that a copy could leak or free.
**/
#include "FreshModuleData.h"

#include <cstdint>
#include <memory>

// Placed by cmake/QxModuleData.ld.in; absent (null) in a program linked without it.
extern "C" char QxModuleDataBegin[] __attribute__((weak, visibility("hidden")));
extern "C" char QxModuleResidentEnd[] __attribute__((weak, visibility("hidden")));
extern "C" char QxModuleDataEnd[] __attribute__((weak, visibility("hidden")));

namespace Host {

namespace {

std::unique_ptr<uint8_t[]> gSaved;

__attribute__((no_sanitize("address", "undefined"))) void RawCopy(void *To, const void *From, size_t Size) {
  auto *Target = static_cast<volatile uint8_t *>(To);
  auto *Source = static_cast<const volatile uint8_t *>(From);
  size_t Index = 0;
  if (((reinterpret_cast<uintptr_t>(To) | reinterpret_cast<uintptr_t>(From)) & 7) == 0) {
    for (; Index + 8 <= Size; Index += 8) {
      *reinterpret_cast<volatile uint64_t *>(Target + Index) =
          *reinterpret_cast<const volatile uint64_t *>(Source + Index);
    }
  }
  for (; Index < Size; ++Index) Target[Index] = Source[Index];
}

}  // namespace

size_t ModuleDataSize() {
  if (QxModuleDataBegin == nullptr || QxModuleDataEnd == nullptr) return 0;
  return static_cast<size_t>(QxModuleDataEnd - QxModuleDataBegin);
}

void SaveModuleData() {
  const size_t Size = ModuleDataSize();
  if (Size == 0 || gSaved) return;
  gSaved = std::make_unique<uint8_t[]>(Size);
  RawCopy(gSaved.get(), QxModuleDataBegin, Size);
}

size_t ResidentModuleDataSize() {
  if (ModuleDataSize() == 0 || QxModuleResidentEnd == nullptr) return 0;
  return static_cast<size_t>(QxModuleResidentEnd - QxModuleDataBegin);
}

void RestoreModuleData() {
  if (gSaved) RawCopy(QxModuleDataBegin, gSaved.get(), ModuleDataSize());
}

void RestoreModuleDataAfter(ResetKind Kind) {
  if (!gSaved) return;
  if (Kind != ResetKind::S3Resume) {
    RestoreModuleData();
    return;
  }
  const size_t Resident = ResidentModuleDataSize();
  RawCopy(QxModuleDataBegin + Resident, gSaved.get() + Resident, ModuleDataSize() - Resident);
}

}  // namespace Host
