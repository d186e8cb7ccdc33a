/** @file
  The DXE phase of one boot in the simulator: the SMM core published into
  DXE, DXE and SMM images dispatched, EndOfDxe, SmmReadyToLock, the
  boot-device selection with the platform's stand-ins, the screens and the
  operating-system phase after it, and the DXE part of the boot's summary.
**/
#pragma once
#include <Boards/Board.h>
#include <Console.h>
#include <DxeCore.h>
#include <Image.h>
#include <Services/ChipsetStandIns.h>
#include <Services/PlatformSmbiosRecords.h>
#include <Services/PostErrorStandIns.h>

#include "OsPhase.h"
#include "Simulator.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace Host {

// What the DXE phase of every boot shares: the consoles' shape, the font, the
// input script and where screens go.
struct DxeScreens {
  ConsoleConfig Consoles;
  const std::vector<uint8_t> *GlyphFont = nullptr;  // null or empty: no font protocol
  const InputScript *Script = nullptr;
  std::filesystem::path Out;
  bool PlatformStandIns = true;
  uint32_t PlatformLockDown = kPlatformLockDownAll;  // with them: the parts of the lock-down at SmmReadyToLock
  const BoardDescription *Board = nullptr;  // the board's display controllers (NULL: none)
  bool RedirectedDrive = false;  // the boot test board has the storage-redirection drive
  bool Setup = false;  // this boot's boot-device selection starts setup
  std::optional<uint16_t> StartupMenu;  // ... or the Startup Menu with this action
  std::function<void(DxeCore &)> PrepareDxe;  // the test's own DXE set-up
  std::function<void(DxeCore &)> PrepareBds;  // and its set-up when the selection starts
  PlatformSmbiosInput Smbios;  // the platform's processor and memory records
  std::vector<PostErrorReport> PostErrors;  // this boot's provoked POST error reports
  // The operating-system phase after the boot-device selection (empty: none).
  const OsScript *Os = nullptr;
  OsState *OsNow = nullptr;
  HubSmi *Smi = nullptr;
  // The first of this boot's post codes in the machine's post-code log.
  size_t PostCodeStart = 0;
  // The run's problems, where an image that still fails to load is said once (null: nowhere).
  std::vector<std::string> *Problems = nullptr;
};


class DxePhaseRun;

class DxePhase {
 public:
  DxePhase(const FirmwareVolume &Volume, VOID *HobList, std::vector<std::unique_ptr<LoadedImage>> &SmmImages,
           const DxeScreens &Screens);
  ~DxePhase();
  DxePhase(const DxePhase &) = delete;
  DxePhase &operator=(const DxePhase &) = delete;

  // Runs the phase to its end (or the reset that ends it) and fills the DXE
  // part of the summary, also when a module resets in the middle.
  void Run(BootSummary &Summary);

 private:
  std::unique_ptr<DxePhaseRun> mRun;
};

}  // namespace Host
