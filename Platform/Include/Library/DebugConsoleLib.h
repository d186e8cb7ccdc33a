/** @file
  The debug console: one line of text for whoever watches the machine's
  debug port, never for the user. On firmware the line goes out byte by byte
  to I/O port 0x402, the debug console of QEMU's machines (ignored where
  nothing decodes it); in the simulator it is a note in the trace.
**/
#pragma once
#include <Base.h>

#ifdef __cplusplus
extern "C" {
#endif

// Line: ASCII without its line end.
VOID EFIAPI DebugConsoleWrite(CONST CHAR8 *Line);

#ifdef __cplusplus
}
#endif
