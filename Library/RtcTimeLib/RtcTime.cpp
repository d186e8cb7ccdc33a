/** @file
  The RTC read (see RtcTimeLib.h).
**/
#include <Library/RtcTimeLib.h>

#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Register/RtcRegs.h>

namespace {

// Reads the clock one CMOS register at a time: write the index port, then read the data port,
// which returns the register selected last. The wait loop selects register A, so the wanted index
// is written again afterwards.
UINT8 ReadCmos(UINT8 Index) {
  IoWrite8(RtcRegs::kIndexPort, Index);
  return IoRead8(RtcRegs::kDataPort);
}

UINT8 ReadClockRegister(UINT8 Index) {
  for (UINT32 Poll = 0; Poll < RTC_UPDATE_WAIT_POLLS; Poll++) {
    if ((ReadCmos(RtcRegs::kRegisterA) & RtcRegs::kUpdateInProgress) == 0) break;
  }
  UINT8 Bcd = ReadCmos(Index);
  // High nibble is tens, low nibble units: 0x59 gives 5 * 10 + 9 = 59.
  return UINT8((Bcd >> 4) * 10 + (Bcd & 0x0F));
}

}  // namespace

VOID EFIAPI RtcReadTime(OUT EFI_TIME *Time) {
  ZeroMem(Time, sizeof(*Time));
  Time->Second = ReadClockRegister(RtcRegs::kSeconds);
  Time->Minute = ReadClockRegister(RtcRegs::kMinutes);
  Time->Hour = ReadClockRegister(RtcRegs::kHours);
  Time->Day = ReadClockRegister(RtcRegs::kDayOfMonth);
  Time->Month = ReadClockRegister(RtcRegs::kMonth);
  Time->Year = UINT16(2000 + ReadClockRegister(RtcRegs::kYear));
}
