/** @file
  The board's setting variables, as the platform's own drivers leave them
  before the first start: every store the setup form sets declare that is
  still missing is written with attributes NV+BS+RT and its declared size,
  from the defaults the form packages declare and the board's own bytes over
  them. This is the one writer of these variables: the setting providers read
  them when they start (the first boot included), and setup saves only into
  variables that exist. The form packages are the ones the build makes (a
  firmware build makes its default store from the forms the same way).

  Left out: the factory data's stores, the factory's asset tags (QX_TAGS,
  with the factory data) and the display flags the setup driver writes,
  volatile, at every start.

  And what the platform does outside the system before it starts setup:
  SetupMiscMemFlags bytes 1 and 2 from the password store, byte 0 = 1 when
  no administrator password exists or the one asked for was right, and
  SetupMemFlags byte 2 from the board.
**/
#pragma once
#include <Boards/Board.h>
#include <DxeCore.h>
#include <Machine.h>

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
// A form set's package as the build makes it: a UINT32 length (its own four
// bytes included), then the forms package.
using FormPackageBlob = const UINT8 *;

// The images of every store the setup form sets among Forms declare, by name
// (those left out above are not among them).
std::map<std::u16string, SettingImage> SetupStoreImages(const std::vector<FormPackageBlob> &Forms,
                                                        const BoardSetupSettings *Board);

// Writes the missing ones; returns their names in write order.
std::vector<std::u16string> WriteBoardSettingVariables(VariableStore &Store, const std::vector<FormPackageBlob> &Forms,
                                                       const BoardSetupSettings *Board);

// Before the setup application starts: the display flags the platform owns.
void PrepareSetupEntry(DxeCore &Core, const BoardSetupSettings *Board);

}  // namespace Host
