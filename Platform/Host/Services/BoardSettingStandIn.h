/** @file
  The board's setting variables, as the platform's own drivers would leave
  them on a first boot: every store the setup form sets declare that is
  still missing (and is neither the setup driver's nor the factory data's)
  is written with attributes NV+BS+RT and its declared size, from the
  defaults the form packages declare and the board's own bytes. Setup
  saves only into variables that exist, so without these the pages could
  show but never keep a change.

  And what the platform does outside the system before it starts setup:
  SetupMiscMemFlags bytes 1 and 2 from the password store, byte 0 = 1 when
  no administrator password exists or the one asked for was right, and
  SetupMemFlags byte 2 from the board.
**/
#pragma once
#include <Boards/Board.h>
#include <DxeCore.h>

#include <map>
#include <string>
#include <vector>

namespace Host {

// A store's first-boot image: the form defaults (first default of each
// byte), the board's bytes over them.
struct SettingImage {
  EFI_GUID Guid;
  std::vector<uint8_t> Bytes;
};
// The images of every store the setup form sets declare, by name, read from
// the database's form packages; factory-data stores are left out.
std::map<std::u16string, SettingImage> SetupStoreImages(DxeCore &Core, const BoardSetupSettings *Board);

// Writes the missing ones; returns their names in write order.
std::vector<std::u16string> WriteBoardSettingVariables(DxeCore &Core, const BoardSetupSettings *Board);

// Before the setup application starts: the display flags the platform owns.
void PrepareSetupEntry(DxeCore &Core, const BoardSetupSettings *Board);

}  // namespace Host
