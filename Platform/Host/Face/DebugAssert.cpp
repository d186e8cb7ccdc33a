/** @file
  A failed assertion stops the run with its place and expression.
**/
#include <Base.h>
#include <HostMachine.h>

extern "C" VOID EFIAPI DebugAssert(CONST CHAR8 *FileName, UINTN LineNumber, CONST CHAR8 *Description) {
  HostAssertFailed(FileName, LineNumber, Description);
}
