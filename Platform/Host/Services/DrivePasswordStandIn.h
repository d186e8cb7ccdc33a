/** @file
  The platform's drive-password driver and the resume code's part of the
  drive unlock over S3 (both outside the system).

  At every full boot, before SmmReadyToBoot, the driver places the SATA
  controller's ABAR (as the platform's PCI code would), unlocks each board
  drive that has a user password with the board's password, freezes the
  drives the board has frozen, and sends DriveUnlockResumeSmm the list of
  password-protected drives once (no bridge: the controller is on bus 0).
  Its password copies are secret pool blocks, wiped before they are freed.

  On an S3 resume, after the boot-script replay, the resume code raises the
  unlock SMI (gDriveUnlockOnResumeSmiGuid).

  Summary lines never carry a password.
**/
#pragma once
#include <Boards/Board.h>
#include <DxeCore.h>

#include <string>
#include <vector>

namespace Host {

// Sends the list. The boot's summary shows, in its "drive password" section,
// the unlocks, what was sent and the handler's status, and the lock box.
void SendDrivePasswordList(DxeCore &Core, const BoardDevices &Devices);
// Adds to that section (when the list was sent at this boot) the restore
// list DriveUnlockResumeSmm took at SmmReadyToBoot, as its configuration
// reads in the ready-to-boot SMI of the trace from event From on.
void AddDriveRestoreList(size_t From);
// The resume code: the unlock SMI, then each SATA drive's state.
void RaiseDriveUnlockSmi(std::vector<std::string> &Lines);

}  // namespace Host
