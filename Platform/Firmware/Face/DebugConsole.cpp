/** @file
  The debug console on firmware: each byte of the line to the debug port,
  then a line end.
**/
#include <Library/DebugConsoleLib.h>
#include <Library/IoLib.h>

namespace {
constexpr UINTN kDebugConsolePort = 0x402;
}  // namespace

extern "C" VOID EFIAPI DebugConsoleWrite(CONST CHAR8 *Line) {
  if (Line != NULL) {
    for (; *Line != 0; ++Line) IoWrite8(kDebugConsolePort, (UINT8)*Line);
  }
  IoWrite8(kDebugConsolePort, '\n');
}
