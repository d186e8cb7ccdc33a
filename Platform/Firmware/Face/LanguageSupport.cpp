/** @file
  The few symbols the compiler references on the Microsoft targets that a C
  runtime would otherwise supply.
**/
#include <Base.h>

extern "C" {

// Referenced by every object that uses floating point; its value is unused.
int _fltused = 0;

// A function-local static with a destructor registers it at first use.
// Images are never torn down by a runtime, so nothing is ever run at exit.
int atexit(void (*Function)(void)) { return 0; }

}  // extern "C"

// A class with a virtual destructor makes the compiler emit a deleting
// destructor that names operator delete. Module code never allocates with
// new (memory comes from the platform's pool and page services), so these
// are never reached with an object to free.
void operator delete(void *Pointer) noexcept {}
void operator delete(void *Pointer, size_t Size) noexcept {}
