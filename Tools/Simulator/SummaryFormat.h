/** @file
  Small text helpers the simulator's summary parts share: a status and a
  status code as the summary prints them.
**/
#pragma once
#include <Uefi.h>
#include <Pi/PiStatusCode.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace Host {

inline std::string StatusText(EFI_STATUS Status) {
  if (Status == EFI_SUCCESS) return "EFI_SUCCESS";
  char Hex[24];
  std::snprintf(Hex, sizeof(Hex), "0x%llX", static_cast<unsigned long long>(Status));
  return Hex;
}

inline std::string CodeText(const char *Phase, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value) {
  char Text[64];
  std::snprintf(Text, sizeof(Text), "%s 0x%08X 0x%08X", Phase, Type, Value);
  return Text;
}

}  // namespace Host
