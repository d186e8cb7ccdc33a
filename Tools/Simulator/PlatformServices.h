/** @file
  The outside platform around the system's DXE and SMM modules in the
  simulator: the stand-ins their entries look for, installed per core, the
  PCDs they read, and the board's factory data.

  DXE (one DxePlatformServices per DXE core, destroyed before it): the UUID
  generator, setup's dynamic-string setter, the fast-boot query, the audio
  alert and the platform flag byte. The HII database and SMBIOS belong to the
  DXE phase itself (Simulator.cpp).
  SMM (one SmmPlatformServices per SMM core, destroyed while that core still
  exists): the EC mailbox over the board's EC model, the EC alert fan-out,
  the OS event signal, the command dispatcher, the reset and power hooks and
  the board flags.
**/
#pragma once
#include <DxeCore.h>
#include <Machine.h>
#include <SmmCore.h>
#include <Devices/Ec/EcModel.h>
#include <Services/EcMailboxStandIn.h>
#include <Services/IdentityStandIns.h>

#include <cstdint>
#include <memory>
#include <string>

namespace Host {

// What identifies a board beyond its silicon: the SMBIOS board id and the
// factory data written at manufacture.
struct BoardIdentity {
  uint16_t SmbiosBoardId = 0x8054;
  std::u16string Serial = u"QXSIM00001";
  std::u16string Sku = u"QX600-SIM";
  std::u16string Family = u"QX Desk";
  std::u16string BoardSerial = u"QXBRD0000001";
  std::u16string Product = u"QX Desk 600";
  EFI_GUID SystemUuid = {0x51D0C0DE, 0x6000, 0x4001, {0x80, 0x00, 0x51, 0x4D, 0x00, 0x00, 0x00, 0x01}};
  std::u16string AssetTag = u"SIM-ASSET-0001";
  std::u16string FactoryConfig = u"SIMFEATURES";
  std::u16string BuildId = u"QXSIM#001";
};
BoardIdentity IdentityForBoard(const BoardProfile &Board);

// Declares the dynamic PCDs the identity driver and the shared UI routines
// read (the board id, the flash size, the UI tokens) in the machine-wide
// database, with the board's values.
void DefinePlatformPcds(const BoardProfile &Board);
// Writes the machine-unique data, the tags and the factory variables unless
// the machine already holds machine-unique data (a saved state keeps its own).
void WriteFactoryData(Machine &M, const BoardIdentity &Identity);

class DxePlatformServices {
 public:
  explicit DxePlatformServices(DxeCore &Core);
  ~DxePlatformServices();
  DxePlatformServices(const DxePlatformServices &) = delete;
  DxePlatformServices &operator=(const DxePlatformServices &) = delete;

 private:
  std::unique_ptr<UuidGeneratorStandIn> mUuid;
  std::unique_ptr<SetupDynamicStringStandIn> mStrings;
};

class SmmPlatformServices {
 public:
  // Ec NULL (a machine without the board models): no EC mailbox.
  SmmPlatformServices(SmmCore &Core, EmbeddedController *Ec);
  SmmPlatformServices(const SmmPlatformServices &) = delete;
  SmmPlatformServices &operator=(const SmmPlatformServices &) = delete;

 private:
  std::unique_ptr<EcMailboxStandIn> mMailbox;
};

}  // namespace Host
