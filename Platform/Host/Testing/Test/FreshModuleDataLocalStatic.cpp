// Module code with a static inside an inline function: the compiler gives it
// a section of its own (.bss._ZZ...), which the module data range must gather
// for the next boot to find it at zero again.
#include <stdint.h>

inline uint32_t NextSerial() {
  static uint32_t Serial;
  return ++Serial;
}

uint32_t FreshModuleDataSerial() { return NextSerial(); }
