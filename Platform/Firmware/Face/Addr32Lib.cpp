/** @file
  32-bit address fields on real hardware: the address is the pointer. Code and
  static data of every image sit below 4 GB, so the cast loses nothing.
**/
#include <Library/Addr32Lib.h>

extern "C" {

UINT32 EFIAPI PtrToAddr32(CONST VOID *Pointer) { return (UINT32)(UINTN)Pointer; }
VOID *EFIAPI Addr32ToPtr(UINT32 Address) { return (VOID *)(UINTN)Address; }

}  // extern "C"
