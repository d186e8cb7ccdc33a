/** @file
  Counts boots in a CMOS byte, reports what variables it sees as a post code,
  and asks for a cold reset through port 0xCF9 until it has seen as many
  boots as the QxResetTarget variable says.
**/
#include <PiPei.h>
#include <Library/IoLib.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Register/AddressMap.h>
#include <Register/RtcRegs.h>
#include <QxTestFixtures.h>

static BOOLEAN ReadByteVariable(EFI_PEI_READ_ONLY_VARIABLE2_PPI *Variables, CONST CHAR16 *Name, UINT8 *Value) {
  UINTN Size = sizeof(*Value);
  return !EFI_ERROR(Variables->GetVariable(Variables, Name, &gQxTestVariableGuid, NULL, &Size, Value));
}

EFI_STATUS EFIAPI ResetPeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  IoWrite8(RtcRegs::kIndexPort, QX_TEST_RESET_CMOS_INDEX);
  UINT8 Boots = IoRead8(RtcRegs::kDataPort);
  IoWrite8(RtcRegs::kIndexPort, QX_TEST_RESET_CMOS_INDEX);
  IoWrite8(RtcRegs::kDataPort, (UINT8)(Boots + 1));

  UINT8 Target = 0;
  UINT8 Mark = 0;
  BOOLEAN SawTarget = FALSE;
  BOOLEAN SawMark = FALSE;
  VOID *Interface = NULL;
  if (!EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &gEfiPeiReadOnlyVariable2PpiGuid, 0, NULL, &Interface))) {
    EFI_PEI_READ_ONLY_VARIABLE2_PPI *Variables = (EFI_PEI_READ_ONLY_VARIABLE2_PPI *)Interface;
    SawTarget = ReadByteVariable(Variables, QX_TEST_RESET_TARGET_NAME, &Target);
    SawMark = ReadByteVariable(Variables, QX_TEST_VOLATILE_MARK_NAME, &Mark);
  }
  IoWrite8(AddressMap::kPostCodePort, QX_TEST_RESET_POST_CODE(Boots, SawMark, SawTarget));

  if (SawTarget && Boots < Target) {
    // Full (cold) reset: does not return.
    IoWrite8(AddressMap::kResetControlPort, 0x0E);
  }
  return EFI_SUCCESS;
}
