/** @file
  The table of GUID names the build generates from the shared headers (one
  entry per `inline EFI_GUID g...` variable, pointing at the variable itself).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

#include <cstddef>

namespace Host {

struct GuidNameEntry {
  const char *Name;
  const EFI_GUID *Guid;
};
extern const GuidNameEntry kGuidNames[];
extern const size_t kGuidNameCount;

}  // namespace Host
