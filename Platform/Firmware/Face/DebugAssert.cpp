/** @file
  A failed assertion in firmware has nowhere to print: stop the processor
  where a debugger can find it rather than run on with broken state.
**/
#include <Base.h>
#include <Library/CpuLib.h>

extern "C" VOID EFIAPI DebugAssert(CONST CHAR8 *FileName, UINTN LineNumber, CONST CHAR8 *Description) {
  CpuDeadLoop();
}
