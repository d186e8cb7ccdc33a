// The extended CMOS bank (its own index/data ports): settings bytes 0x10-0x5D under a
// 16-bit sum kept at 0x5E (high) and 0x5F (low), and the hotkey request that
// survives a warm reset at 0x6C-0x6E.
#include <Library/BootManagerLib.h>
#include <Library/IoLib.h>
#include <Register/RtcRegs.h>

UINT8 ReadExtendedCmos(UINT8 Index) {
  IoWrite8(RtcRegs::kExtendedIndexPort, Index);
  return IoRead8(RtcRegs::kExtendedDataPort);
}

UINT8 UpdateExtendedCmosChecksum(VOID) {
  UINT16 Sum = 0;
  for (UINT32 Index = EXTENDED_CMOS_CHECKSUM_FIRST; Index <= EXTENDED_CMOS_CHECKSUM_LAST; Index++) {
    Sum = (UINT16)(Sum + ReadExtendedCmos((UINT8)Index));
  }
  IoWrite8(RtcRegs::kExtendedIndexPort, EXTENDED_CMOS_CHECKSUM_HIGH);
  IoWrite8(RtcRegs::kExtendedDataPort, (UINT8)(Sum >> 8));
  IoWrite8(RtcRegs::kExtendedIndexPort, EXTENDED_CMOS_CHECKSUM_LOW);
  return IoWrite8(RtcRegs::kExtendedDataPort, (UINT8)Sum);
}

UINT8 WriteExtendedCmos(UINT8 Index, UINT8 *Value) {
  if (Value == NULL) return 0;
  IoWrite8(RtcRegs::kExtendedIndexPort, Index);
  UINT8 Written = IoWrite8(RtcRegs::kExtendedDataPort, *Value);
  if (Index >= EXTENDED_CMOS_CHECKSUM_FIRST && Index <= EXTENDED_CMOS_CHECKSUM_LAST) {
    return UpdateExtendedCmosChecksum();
  }
  return Written;
}

VOID ClearCmosHotkeyRequest(VOID) {
  UINT8 Zero = 0;
  WriteExtendedCmos(EXTENDED_CMOS_HOTKEY_SCAN_CODE, &Zero);
  WriteExtendedCmos(EXTENDED_CMOS_HOTKEY_SHIFT, &Zero);
  WriteExtendedCmos(EXTENDED_CMOS_HOTKEY_CHAR, &Zero);
}
