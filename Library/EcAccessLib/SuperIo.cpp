/** @file
  Super-I/O configuration registers through the index/data pair, and the EC's
  free-running tick counter.
**/
#include <Library/EcAccessLib.h>
#include <Library/IoLib.h>

namespace {

// An SMI may land between the OS's write of the index (or of the logical-device
// number) and its data access; everything this touches is put back before return.
struct SioSelection {
  UINT8 Index;
  UINT8 Ldn;
  BOOLEAN LdnSaved;
};

SioSelection SioSave(BOOLEAN WithLdn) {
  SioSelection Saved = {};
  EcWaitReady();
  Saved.Index = IoRead8(SIO_INDEX_PORT);
  if (WithLdn) {
    IoWrite8(SIO_INDEX_PORT, SIO_LDN_SELECT_REGISTER);
    Saved.Ldn = IoRead8(SIO_DATA_PORT);
    Saved.LdnSaved = TRUE;
  }
  return Saved;
}

void SioRestore(const SioSelection &Saved) {
  if (Saved.LdnSaved) {
    IoWrite8(SIO_INDEX_PORT, SIO_LDN_SELECT_REGISTER);
    IoWrite8(SIO_DATA_PORT, Saved.Ldn);
  }
  IoWrite8(SIO_INDEX_PORT, Saved.Index);
}

void SioSelectLdn(UINT8 Ldn) {
  IoWrite8(SIO_INDEX_PORT, SIO_LDN_SELECT_REGISTER);
  IoWrite8(SIO_DATA_PORT, Ldn);
}

}  // namespace

UINT8 EFIAPI SioReadRegister(UINT8 Ldn, UINT8 Register) {
  SioSelection Saved = SioSave(TRUE);
  SioSelectLdn(Ldn);
  IoWrite8(SIO_INDEX_PORT, Register);
  UINT8 Value = IoRead8(SIO_DATA_PORT);
  SioRestore(Saved);
  return Value;
}

VOID EFIAPI SioWriteRegister(UINT8 Ldn, UINT8 Register, UINT8 Value) {
  SioSelection Saved = SioSave(TRUE);
  SioSelectLdn(Ldn);
  IoWrite8(SIO_INDEX_PORT, Register);
  IoWrite8(SIO_DATA_PORT, Value);
  SioRestore(Saved);
}

UINT8 EFIAPI SioReadGlobalRegister(UINT8 Index) {
  SioSelection Saved = SioSave(FALSE);
  IoWrite8(SIO_INDEX_PORT, Index);
  UINT8 Value = IoRead8(SIO_DATA_PORT);
  SioRestore(Saved);
  return Value;
}

VOID EFIAPI SioWriteGlobalRegister(UINT8 Index, UINT8 Value) {
  SioSelection Saved = SioSave(FALSE);
  IoWrite8(SIO_INDEX_PORT, Index);
  IoWrite8(SIO_DATA_PORT, Value);
  SioRestore(Saved);
}

EFI_STATUS EFIAPI EcStallTicks(UINT32 Ticks) {
  // Elapsed ticks in 32-bit arithmetic: a counter that wraps during the wait is
  // handled, and one that passes the target between two reads still ends it.
  UINT32 Start = IoRead32(EC_TICK_COUNTER_PORT);
  UINT32 Last = Start;
  UINT32 Unchanged = 0;
  for (;;) {
    UINT32 Now = IoRead32(EC_TICK_COUNTER_PORT);
    if ((UINT32)(Now - Start) >= Ticks) {
      return EFI_SUCCESS;
    }
    if (Now != Last) {
      Last = Now;
      Unchanged = 0;
    } else if (++Unchanged >= EC_TICK_STUCK_READS) {
      // A stopped counter, or no EC at all (the port floats to all ones).
      return Now == 0xFFFFFFFFu ? EFI_DEVICE_ERROR : EFI_TIMEOUT;
    }
  }
}
