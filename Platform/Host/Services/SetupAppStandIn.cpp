// The setup application's stand-in.
#include "SetupAppStandIn.h"

#include <cstring>

#include <Guid/FvApplications.h>
#include <HostMachine.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/SimpleTextOut.h>
#include <Protocol/SetupBrowser.h>

namespace Host {

namespace {

// Puts host-side applications into a firmware volume of a DxeCore and logs each start in
// process-wide records. AddSetupApp sets the core and volume that the entry points and
// StartSetupApp rely on, so it has to run first; AddFvApps calls it itself, and StartSetupApp does
// so when handed another core. A start goes through the core's LoadImage and StartImage, and the
// entry point then reads its load options back from the loaded-image protocol.
constexpr EFI_GUID kSetupAppVolumeGuid = {
    0x2a7f41c3, 0x6d95, 0x4e18, {0x8b, 0x0c, 0x93, 0x5e, 0x27, 0xd1, 0x6a, 0x44}};

SetupAppRecord gRecord;
DxeCore *gCore;
EFI_HANDLE gVolume;

EFI_STATUS SetupAppEntry(EFI_HANDLE Image, EFI_SYSTEM_TABLE *) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  std::string Options;
  if (gCore->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)) ==
          EFI_SUCCESS &&
      Loaded->LoadOptions != nullptr) {
    const char *Bytes = static_cast<const char *>(Loaded->LoadOptions);
    Options.assign(Bytes, Bytes + Loaded->LoadOptionsSize);
  }
  // Logged before the option check, so a refused start still leaves an entry while RunStatus keeps
  // its earlier value.
  gRecord.LoadOptions.push_back(Options);
  if (Options != "2") return EFI_UNSUPPORTED;  // system information is not part of the stand-in
  SETUP_BROWSER_PROTOCOL *Browser = nullptr;
  if (gCore->LocateProtocol(&gSetupBrowserProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Browser)) != EFI_SUCCESS)
    return EFI_NOT_FOUND;
  // Stored when Run comes back; a reset inside Run leaves the field as it was.
  gRecord.RunStatus = Browser->Run();
  return gRecord.RunStatus;
}

FvAppRecord gFvApps;

DxeImageEntry FvAppEntry(const std::string &Name) {
  // Name is captured by value because the entry runs long after FvAppEntry has returned.
  return [Name](EFI_HANDLE Image, EFI_SYSTEM_TABLE *SystemTable) -> EFI_STATUS {
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
    FvAppStart Start{Name, {}};
    if (gCore->HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded)) ==
            EFI_SUCCESS &&
        Loaded->LoadOptions != nullptr) {
      const UINT8 *Bytes = static_cast<const UINT8 *>(Loaded->LoadOptions);
      Start.Options.assign(Bytes, Bytes + Loaded->LoadOptionsSize);
    }
    std::string Note = Name + " started with " + std::to_string(Start.Options.size()) + " option bytes";
    HostTraceNote(Note.c_str());
    if (SystemTable != nullptr && SystemTable->ConOut != nullptr) {
      std::u16string Line(Note.begin(), Note.end());
      Line += u"\r\n";
      SystemTable->ConOut->OutputString(SystemTable->ConOut, const_cast<CHAR16 *>(Line.c_str()));
    }
    // Moved last, since the note above still needs the option count.
    gFvApps.Starts.push_back(std::move(Start));
    return gFvApps.Result;
  };
}

}  // namespace

FvAppRecord &AddFvApps(DxeCore &Core) {
  // Must come first: it creates gVolume, which the three images below are added to, and sets gCore
  // for their entries.
  AddSetupApp(Core);
  gFvApps = {};
  Core.AddHostImage(gVolume, "DiagnosticsApp", gDiagnosticsAppFileGuid, ImageType::UefiApplication,
                    FvAppEntry("DiagnosticsApp"));
  Core.AddHostImage(gVolume, "OptionRomManagerApp", gOptionRomManagerAppFileGuid, ImageType::UefiApplication,
                    FvAppEntry("OptionRomManagerApp"));
  Core.AddHostImage(gVolume, "FirmwareUpdateApp", gFirmwareUpdateAppFileGuid, ImageType::UefiApplication,
                    FvAppEntry("FirmwareUpdateApp"));
  return gFvApps;
}

SetupAppRecord &AddSetupApp(DxeCore &Core) {
  gRecord = {};
  gCore = &Core;
  gVolume = Core.AddVolume(FirmwareVolume{}, &kSetupAppVolumeGuid);
  Core.AddHostImage(gVolume, "SetupApp", gSetupAppFileGuid, ImageType::UefiApplication, SetupAppEntry);
  return gRecord;
}

EFI_STATUS StartSetupApp(DxeCore &Core, const std::string &Options) {
  // A core that already holds the application keeps its volume and record; a different one gets a
  // new volume and a cleared record.
  if (gCore != &Core) AddSetupApp(Core);
  std::vector<UINT8> Path = Core.FvFilePath(gVolume, gSetupAppFileGuid);
  EFI_HANDLE Image = nullptr;
  EFI_STATUS Status = Core.BootServices()->LoadImage(FALSE, Core.ImageHandle(),
                                                     reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data()),
                                                     nullptr, 0, &Image);
  if (Status != EFI_SUCCESS) return Status;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  Core.HandleProtocol(Image, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&Loaded));
  VOID *Copy = nullptr;
  // The image sees a bare pointer, so the options go into pool memory. The size excludes a
  // terminator: "2" is passed as one byte, which SetupAppEntry compares whole.
  if (Loaded != nullptr && Core.AllocatePool(EfiBootServicesData, Options.size(), &Copy) == EFI_SUCCESS) {
    std::memcpy(Copy, Options.data(), Options.size());
    Loaded->LoadOptions = Copy;
    Loaded->LoadOptionsSize = UINT32(Options.size());
  }
  return Core.BootServices()->StartImage(Image, nullptr, nullptr);
}

}  // namespace Host
