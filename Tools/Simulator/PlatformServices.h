/** @file
  The outside platform around the system's DXE and SMM modules in the
  simulator: the stand-ins their entries look for, installed per core, the
  PCDs they read, and the board's factory data.

  DXE (one DxePlatformServices per DXE core, destroyed before it): the UUID
  generator, setup's dynamic-string setter, the fast-boot query, the audio
  alert, the platform flag byte and the platform's DXE boot table. The HII
  database and SMBIOS belong to the DXE phase itself (Simulator.cpp).
  SMM (one SmmPlatformServices per SMM core, destroyed while that core still
  exists): the EC mailbox over the board's EC model, the EC alert fan-out,
  the OS event signal, the command dispatcher, the reset and power hooks and
  the board flags.
**/
#pragma once
#include <Boards/Board.h>
#include <DxeCore.h>
#include <Machine.h>
#include <SmmCore.h>
#include <Devices/Ec/EcModel.h>
#include <Services/BoardSettingStandIn.h>
#include <Services/EcMailboxStandIn.h>
#include <Services/IdentityStandIns.h>
#include <Services/PostErrorStandIns.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Host {

// Declares the dynamic PCDs the identity driver and the shared UI routines
// read (the board id, the flash size, the UI tokens, the USB-C policy's) in the machine-wide
// database, with the board's values.
void DefinePlatformPcds(const BoardDescription &Board);
// Writes the board's factory data (its description's identity): the
// machine-unique data, the tags and the factory variables, unless the machine
// already holds machine-unique data (a saved state keeps its own).
void WriteFactoryData(Machine &M, const BoardIdentity &Identity);
// Writes the platform's "Setup" variable when the machine holds none: fast
// boot on, the board hooks' gate and S3-table bytes 1, the rest 0.
void WritePlatformSetup(Machine &M);
// Writes the board's setting variables the machine holds none of, with the
// sizes and defaults of the setup forms the build made and the board's own
// bytes (BoardSettingStandIn.h); before the first boot, so that the setting
// providers find them when they start.
void WriteBoardSettings(Machine &M, const BoardSetupSettings &Settings);
// What WriteBoardSettings writes for each setting variable on a fresh machine
// (Settings NULL: the forms' defaults alone).
std::map<std::u16string, SettingImage> BoardSettingImages(const BoardSetupSettings *Settings);
// Registers the platform's writes before the first boot with the machine's
// reporters, in this order: the PCDs, the factory data, "Setup", the board's
// setting variables, the USB-C policy's variables and the secure-erase log
// record. Board must outlive the run.
void RegisterPlatformPreBootWrites(const BoardDescription &Board);
// Writes "PlatformLang" and setup's language byte as a user who chose Tag in
// setup leaves them; false (nothing written) when Tag is not one of the 15
// user-interface languages.
bool WritePlatformLanguage(Machine &M, const std::string &Tag);

class DxePlatformServices {
 public:
  // Board NULL: no display controllers in the platform's controller table.
  // Reports: POST errors the platform's DXE producer reports at once.
  DxePlatformServices(DxeCore &Core, const BoardDescription *Board,
                      const std::vector<PostErrorReport> &Reports = {});
  ~DxePlatformServices();
  DxePlatformServices(const DxePlatformServices &) = delete;
  DxePlatformServices &operator=(const DxePlatformServices &) = delete;

  // Setup's run-time strings as the platform's setter received them.
  const SetupDynamicStringStandIn &DynamicStrings() const { return *mStrings; }

 private:
  std::unique_ptr<UuidGeneratorStandIn> mUuid;
  std::unique_ptr<SetupDynamicStringStandIn> mStrings;
};

class SmmPlatformServices {
 public:
  // Ec NULL (a machine without the board models): no EC mailbox. Devices
  // gives the board flags (NULL: all 0).
  // Reports: POST errors the SMM store holds from the start.
  SmmPlatformServices(SmmCore &Core, EmbeddedController *Ec, const BoardDevices *Devices = nullptr,
                      const std::vector<PostErrorReport> &Reports = {});
  SmmPlatformServices(const SmmPlatformServices &) = delete;
  SmmPlatformServices &operator=(const SmmPlatformServices &) = delete;

 private:
  std::unique_ptr<EcMailboxStandIn> mMailbox;
};

}  // namespace Host
