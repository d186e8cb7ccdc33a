/** @file
  The libFuzzer entry of a target program.
**/
#include "FuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fuzz::gTarget.RunOne(Data, Size);
  return 0;
}
