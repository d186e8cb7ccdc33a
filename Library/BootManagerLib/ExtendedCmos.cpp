// The extended CMOS bank (ports 0x72/0x73): settings bytes 0x10-0x5D under a
// 16-bit sum kept at 0x5E (high) and 0x5F (low), and the hotkey request that
// survives a warm reset at 0x6C-0x6E.
#include <Library/BootManagerLib.h>
#include <Library/IoLib.h>

UINT8 ReadExtendedCmos(UINT8 Index) {
  IoWrite8(EXTENDED_CMOS_INDEX_PORT, Index);
  return IoRead8(EXTENDED_CMOS_DATA_PORT);
}

UINT8 UpdateExtendedCmosChecksum(VOID) {
  UINT16 Sum = 0;
  for (UINT32 Index = EXTENDED_CMOS_CHECKSUM_FIRST; Index <= EXTENDED_CMOS_CHECKSUM_LAST; Index++) {
    Sum = (UINT16)(Sum + ReadExtendedCmos((UINT8)Index));
  }
  IoWrite8(EXTENDED_CMOS_INDEX_PORT, EXTENDED_CMOS_CHECKSUM_HIGH);
  IoWrite8(EXTENDED_CMOS_DATA_PORT, (UINT8)(Sum >> 8));
  IoWrite8(EXTENDED_CMOS_INDEX_PORT, EXTENDED_CMOS_CHECKSUM_LOW);
  return IoWrite8(EXTENDED_CMOS_DATA_PORT, (UINT8)Sum);
}

UINT8 WriteExtendedCmos(UINT8 Index, UINT8 *Value) {
  if (Value == NULL) return 0;
  IoWrite8(EXTENDED_CMOS_INDEX_PORT, Index);
  UINT8 Written = IoWrite8(EXTENDED_CMOS_DATA_PORT, *Value);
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
