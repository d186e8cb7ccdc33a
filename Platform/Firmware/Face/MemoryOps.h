/** @file
  The bodies of the memory helpers the compiler calls (memcpy, memset,
  memmove, memcmp). They are string instructions, so the optimiser cannot
  recognise them as a copy loop and turn them back into a call to themselves.
  Header-only so that a host test can run the very same code.
**/
#pragma once
#include <Base.h>

namespace QxFace {

inline void CopyForward(void *Destination, const void *Source, UINTN Length) {
  __asm__ __volatile__("rep movsb" : "+D"(Destination), "+S"(Source), "+c"(Length) : : "memory");
}

// Copies from the last byte down, so that an overlapping source above the
// destination's start is read before it is overwritten. The direction flag is
// clear on entry by the calling conventions of both targets and is restored.
inline void CopyBackward(void *Destination, const void *Source, UINTN Length) {
  if (Length == 0) {
    return;
  }
  void *LastDestination = (UINT8 *)Destination + Length - 1;
  const void *LastSource = (const UINT8 *)Source + Length - 1;
  __asm__ __volatile__("std\n\trep movsb\n\tcld"
                       : "+D"(LastDestination), "+S"(LastSource), "+c"(Length)
                       :
                       : "memory", "cc");
}

inline void Fill(void *Destination, UINT8 Value, UINTN Length) {
  __asm__ __volatile__("rep stosb" : "+D"(Destination), "+c"(Length) : "a"(Value) : "memory");
}

inline void Move(void *Destination, const void *Source, UINTN Length) {
  UINTN To = (UINTN)Destination;
  UINTN From = (UINTN)Source;
  // Only a destination that starts inside the source needs the backward copy.
  if (To > From && To - From < Length) {
    CopyBackward(Destination, Source, Length);
  } else {
    CopyForward(Destination, Source, Length);
  }
}

inline int Compare(const void *Left, const void *Right, UINTN Length) {
  const UINT8 *L = (const UINT8 *)Left;
  const UINT8 *R = (const UINT8 *)Right;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (L[Index] != R[Index]) {
      return (int)L[Index] - (int)R[Index];
    }
  }
  return 0;
}

}  // namespace QxFace
