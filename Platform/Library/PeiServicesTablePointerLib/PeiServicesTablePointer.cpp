/** @file
  The PEI services table pointer lives in the 32-bit word just below the IDT
  base, where every PEI module (each with its own copy of this library) can
  find it without a global of its own.
**/
#include <Library/PeiServicesTablePointerLib.h>
#include <Library/CpuLib.h>

namespace {

// The word below the IDT, or NULL when no IDT has been set up yet.
volatile UINT32 *TableWord() {
  IA32_DESCRIPTOR Idtr;
  AsmReadIdtr(&Idtr);
  if (Idtr.Base < sizeof(UINT32)) {
    return NULL;
  }
  return (volatile UINT32 *)(Idtr.Base - sizeof(UINT32));
}

}  // namespace

CONST EFI_PEI_SERVICES **EFIAPI GetPeiServicesTablePointer(VOID) {
  volatile UINT32 *Word = TableWord();
  if (Word == NULL) {
    return NULL;
  }
  return (CONST EFI_PEI_SERVICES **)(UINTN)*Word;
}

VOID EFIAPI SetPeiServicesTablePointer(CONST EFI_PEI_SERVICES **PeiServicesTablePointer) {
  // The word is 32 bits wide: a table above 4 GB cannot be recorded.
  ASSERT((UINT64)(UINTN)PeiServicesTablePointer <= MAX_UINT32);
  volatile UINT32 *Word = TableWord();
  ASSERT(Word != NULL);
  if (Word == NULL || (UINT64)(UINTN)PeiServicesTablePointer > MAX_UINT32) {
    return;
  }
  *Word = (UINT32)(UINTN)PeiServicesTablePointer;
}
