/** @file
  32-bit address fields: host images live above 4 GB, so the machine maps
  their pointers to stable handles below 2 GB.
**/
#include <Library/Addr32Lib.h>
#include <HostMachine.h>

extern "C" {

UINT32 EFIAPI PtrToAddr32(CONST VOID *Pointer) { return HostPtrToAddr32(Pointer); }
VOID *EFIAPI Addr32ToPtr(UINT32 Address) { return HostAddr32ToPtr(Address); }

} // extern "C"
