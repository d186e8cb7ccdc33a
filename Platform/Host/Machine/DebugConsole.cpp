/** @file
  The debug console in the simulator: a note in the trace, so a run and a
  test see the line where it was said. It lives with the machine (one
  instance every image and test program shares) rather than in the face
  each image links.
**/
#include <HostMachine.h>
#include <Library/DebugConsoleLib.h>

#include <string>

extern "C" VOID EFIAPI DebugConsoleWrite(CONST CHAR8 *Line) {
  const std::string Note = std::string("debug console: ") + (Line != NULL ? Line : "");
  HostTraceNote(Note.c_str());
}
