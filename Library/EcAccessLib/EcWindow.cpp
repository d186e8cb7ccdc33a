/** @file
  The paged EC RAM window: readiness, byte read and byte write.
**/
#include <Library/EcAccessLib.h>
#include <Library/IoLib.h>

// Once the EC has reported the window ready, this image never polls again.
static UINT8 mEcWindowReady;

VOID EFIAPI EcWaitReady(VOID) {
  if (mEcWindowReady != 0) {
    return;
  }
  for (UINT32 Poll = 0; Poll < EC_WINDOW_READY_POLLS && mEcWindowReady != EC_WINDOW_READY_BIT; ++Poll) {
    IoWrite8(EC_WINDOW_PAGE_PORT, 0);
    mEcWindowReady = (UINT8)(IoRead8(EC_WINDOW_READY_PORT) & EC_WINDOW_READY_BIT);
  }
  // Not ready after all polls: the access goes ahead anyway and the next one polls again.
}

namespace {

// The port of Address's byte in the window, with its page selected. An address
// whose low byte is 0xFF has no window port (that port is the page register).
BOOLEAN SelectEcPage(UINT16 Address, UINTN *Port) {
  EcWaitReady();
  IoWrite8(EC_WINDOW_PAGE_PORT, (UINT8)((Address >> 8) & 0x0F));
  *Port = EC_WINDOW_BASE_PORT + (Address & 0xFF);
  return (Address & 0xFF) != 0xFF;
}

// The EC firmware and the OS expect the page the EC publishes at 0xA03.
void RestoreEcPage() { IoWrite8(EC_WINDOW_PAGE_PORT, (UINT8)(IoRead8(EC_WINDOW_RESTORE_PAGE_PORT) & 0x0F)); }

}  // namespace

UINT8 EFIAPI EcReadByte(UINT16 Address) {
  UINTN Port;
  UINT8 Value = 0xFF;
  if (SelectEcPage(Address, &Port)) {
    Value = IoRead8(Port);
  }
  RestoreEcPage();
  return Value;
}

VOID EFIAPI EcWriteByte(UINT16 Address, UINT8 Value) {
  UINTN Port;
  if (SelectEcPage(Address, &Port)) {
    IoWrite8(Port, Value);
  }
  RestoreEcPage();
}
