// The chipset driver built for the fuzz target as module code (the module's
// flags, the sanitizers on), with the accessors of its trap state the harness
// needs (ChipsetInitAccess.h).
#include "ChipsetInit.cpp"

#include "ChipsetInitAccess.h"

BOOLEAN ChipsetInitLinksProgrammed(VOID) { return mState.LinksProgrammed; }

VOID SetChipsetInitLinksProgrammed(BOOLEAN Programmed) { mState.LinksProgrammed = Programmed; }

UINT64 ChipsetInitPort61Mask(VOID) { return mState.Port61Mask; }

BOOLEAN ResumeChipsetInitPort61Trap(VOID) {
  if (mState.TrapControl == NULL || mState.Port61Handle == NULL) return FALSE;
  // EFI_ACCESS_DENIED: it was running.
  mState.TrapControl->Resume(mState.TrapControl, mState.Port61Handle);
  return TRUE;
}
