/** @file
  32-bit address fields that hold pointers to code or static data (PCDs,
  IA-32 tables, policy fields). The firmware face makes these plain casts; on
  the host face, where images live above 4 GB, the machine keeps a mapping.
  Pool and page memory is below 4 GB on both faces and maps to itself.
**/
#pragma once
#include <Base.h>

#ifdef __cplusplus
extern "C" {
#endif

UINT32 EFIAPI PtrToAddr32(CONST VOID *Pointer);
VOID *EFIAPI Addr32ToPtr(UINT32 Address);

#ifdef __cplusplus
}
#endif
