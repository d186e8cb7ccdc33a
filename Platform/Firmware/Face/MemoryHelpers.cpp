/** @file
  The memory routines that the compiler itself calls for structure copies,
  initialisers and large assignments. Built with -fno-builtin (see the
  folder's CMakeLists.txt) in addition to the string-instruction bodies.
**/
#include "MemoryOps.h"

extern "C" {

void *memcpy(void *Destination, const void *Source, size_t Length) {
  // Overlap is undefined for memcpy; copying as memmove costs one compare and
  // keeps a careless caller's data intact.
  QxFace::Move(Destination, Source, Length);
  return Destination;
}

void *memmove(void *Destination, const void *Source, size_t Length) {
  QxFace::Move(Destination, Source, Length);
  return Destination;
}

void *memset(void *Destination, int Value, size_t Length) {
  QxFace::Fill(Destination, (UINT8)Value, Length);
  return Destination;
}

int memcmp(const void *Left, const void *Right, size_t Length) { return QxFace::Compare(Left, Right, Length); }

}  // extern "C"
