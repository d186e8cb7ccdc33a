/** @file
  The DXE phase of one boot and the DXE part of its summary.
**/
#include "DxePhase.h"

#include "PlatformServices.h"
#include "SummaryFormat.h"

#include <Boards/BoardDrives.h>
#include <Boards/BootTestBoard.h>
#include <Bus/Usb.h>
#include <Guid/BootManagerVariables.h>
#include <Guid/GlobalVariable.h>
#include <Guid/PlatformBootManager.h>
#include <Guid/SetupApplication.h>
#include <Guid/SetupFormsets.h>
#include <Guid/SetupOptionsVariable.h>
#include <Guid/StartupMenu.h>
#include <HiiDatabase.h>
#include <Protocol/AcpiNamedBuffer.h>
#include <Protocol/AcpiNvsAreas.h>
#include <Protocol/AudioAlert.h>
#include <Protocol/BlockIo.h>
#include <Protocol/BootFlowMarkers.h>
#include <Protocol/ChipsetNvsArea.h>
#include <Protocol/CoverCheckDone.h>
#include <Protocol/DevicePath.h>
#include <Protocol/DialogService.h>
#include <Protocol/DiskIo.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/FanConfig.h>
#include <Protocol/FastBootQuery.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/HoodSensor.h>
#include <Protocol/InputDevicePoll.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/ModalMessageGuard.h>
#include <Protocol/MultiListDialog.h>
#include <Protocol/Pcd.h>
#include <Protocol/PiPcd.h>
#include <Protocol/PciIo.h>
#include <Protocol/PciRootBridgeIo.h>
#include <Protocol/PcieLinkTrapAddress.h>
#include <Protocol/PdControllerTable.h>
#include <Protocol/PlatformBdsTable.h>
#include <Protocol/PlatformFlagByte.h>
#include <Protocol/PlatformInfo.h>
#include <Protocol/PlatformNvsMailbox.h>
#include <Protocol/PointerInputSwitch.h>
#include <Protocol/PointerMode.h>
#include <Protocol/PostErrorList.h>
#include <Protocol/PostMessageProvider.h>
#include <Protocol/ReportStatusCodeHandler.h>
#include <Protocol/SetupBrowser.h>
#include <Protocol/SetupExitPrompt.h>
#include <Protocol/SetupFormsetHandle.h>
#include <Protocol/SetupUiStrings.h>
#include <Protocol/SimpleFileSystem.h>
#include <Protocol/Smbios.h>
#include <Protocol/SmbiosIdentityDone.h>
#include <Protocol/SmmAccess2.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmCommunication.h>
#include <Protocol/SmmReadyToLock.h>
#include <Protocol/StatusCode.h>
#include <Services/Bds.h>
#include <Services/BoardSettingStandIn.h>
#include <Services/ChipsetStandIns.h>
#include <Services/DrivePasswordStandIn.h>
#include <Services/LegacyBiosStandIn.h>
#include <Services/SettingsStandIns.h>
#include <Services/SetupFormStandIns.h>
#include <Services/Smbios.h>
#include <Services/SmmAccessStandIn.h>
#include <SmmCore.h>
#include <Storage/Storage.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Host {

namespace {

std::string ProtocolName(const EFI_GUID &Guid) {
  static const struct {
    const EFI_GUID *Guid;
    const char *Name;
  } kKnown[] = {
      {&gEfiLoadedImageProtocolGuid, "LoadedImage"},
      {&gEfiLoadedImageDevicePathProtocolGuid, "LoadedImageDevicePath"},
      {&gEfiDevicePathProtocolGuid, "DevicePath"},
      {&gEfiFirmwareVolume2ProtocolGuid, "FirmwareVolume2"},
      {&gEfiDriverBindingProtocolGuid, "DriverBinding"},
      {&gEfiBlockIoProtocolGuid, "BlockIo"},
      {&gEfiDiskIoProtocolGuid, "DiskIo"},
      {&gEfiSimpleFileSystemProtocolGuid, "SimpleFileSystem"},
      {&gEfiSmbiosProtocolGuid, "Smbios"},
      {&gChipsetNvsAreaProtocolGuid, "ChipsetNvsArea"},
      {&gAcpiNvsArea1ProtocolGuid, "AcpiNvsArea1"},
      {&gAcpiNvsArea2ProtocolGuid, "AcpiNvsArea2"},
      {&gAcpiNvsArea3ProtocolGuid, "AcpiNvsArea3"},
      {&gPlatformInfoProtocolGuid, "PlatformInfo"},
      {&gPlatformNvsMailboxProtocolGuid, "PlatformNvsMailbox"},
      {&gGraphicsBootRecordProtocolGuid, "GraphicsBootRecord"},
      {&gVgaControllerTableProtocolGuid, "VgaControllerTable"},
      {&gPcieLinkTrapAddressProtocolGuid, "PcieLinkTrapAddress"},
      {&gEfiSmmBase2ProtocolGuid, "SmmBase2"},
      {&gEfiSmmCommunicationProtocolGuid, "SmmCommunication"},
      {&gEfiSmmAccess2ProtocolGuid, "SmmAccess2"},
      {&gEfiDxeSmmReadyToLockProtocolGuid, "DxeSmmReadyToLock"},
      {&gEfiStatusCodeRuntimeProtocolGuid, "StatusCodeRuntime"},
      {&gEfiRscHandlerProtocolGuid, "RscHandler"},
      {&gPcdProtocolGuid, "PCD"},
      {&gEfiPcdProtocolGuid, "PiPcd"},
      {&gSystemPcdDatabaseProtocolGuid, "SystemPcdDatabase"},
      {&gEfiGraphicsOutputProtocolGuid, "GraphicsOutput"},
      {&gEfiSimpleTextOutProtocolGuid, "SimpleTextOut"},
      {&gEfiSimpleTextInProtocolGuid, "SimpleTextIn"},
      {&gEfiSimpleTextInputExProtocolGuid, "SimpleTextInputEx"},
      {&gEfiSimplePointerProtocolGuid, "SimplePointer"},
      {&gEfiAbsolutePointerProtocolGuid, "AbsolutePointer"},
      {&gEfiBootLogoProtocolGuid, "BootLogo"},
      {&gGlyphFontProtocolGuid, "GlyphFont"},
      {&gEfiHiiDatabaseProtocolGuid, "HiiDatabase"},
      {&gEfiHiiStringProtocolGuid, "HiiString"},
      {&gEfiHiiConfigRoutingProtocolGuid, "HiiConfigRouting"},
      {&gEfiFormBrowser2ProtocolGuid, "FormBrowser2"},
      {&gUuidGeneratorProtocolGuid, "UuidGenerator"},
      {&gSetupDynamicStringProtocolGuid, "SetupDynamicString"},
      {&gSmbiosIdentityDoneProtocolGuid, "SmbiosIdentityDone"},
      {&gFastBootQueryProtocolGuid, "FastBootQuery"},
      {&gAudioAlertProtocolGuid, "AudioAlert"},
      {&gSetupUiStringsProtocolGuid, "SetupUiStrings"},
      {&gInputDevicePollProtocolGuid, "InputDevicePoll"},
      {&gInputDevicePoll2ProtocolGuid, "InputDevicePoll2"},
      {&gSolConsoleActiveProtocolGuid, "SolConsoleActive"},
      {&gEfiLegacyBiosProtocolGuid, "LegacyBios"},
      {&gSetupBrowserProtocolGuid, "SetupBrowser"},
      {&gSetupExitPromptProtocolGuid, "SetupExitPrompt"},
      {&gDialogServiceProtocolGuid, "DialogService"},
      {&gMultiListDialogProtocolGuid, "MultiListDialog"},
      {&gPointerModeProtocolGuid, "PointerMode"},
      {&gPointerInputSwitchProtocolGuid, "PointerInputSwitch"},
      {&gPlatformFlagByteProtocolGuid, "PlatformFlagByte"},
      {&gPlatformNvsMailboxProtocolGuid, "PlatformNvsMailbox"},
      {&gPdControllerTableProtocolGuid, "PdControllerTable (SMM table marker)"},
      {&gPlatformBdsTableProtocolGuid, "PlatformBdsTable"},
      {&gPostErrorListProtocolGuid, "PostErrorList"},
      {&gAcpiNamedBufferProtocolGuid, "AcpiNamedBuffer"},
      {&gModalMessageGuardProtocolGuid, "ModalMessageGuard"},
      {&gPreBootPromptReadyProtocolGuid, "PreBootPromptReady"},
      {&gFanConfigProtocolGuid, "FanConfig"},
      {&gHoodSensorProtocolGuid, "HoodSensor"},
      {&gCoverCheckDoneProtocolGuid, "CoverCheckDone"},
      {&gPostMessageProviderProtocolGuid, "PostMessageProvider"},
      {&gEfiPciRootBridgeIoProtocolGuid, "PciRootBridgeIo"},
      {&gEfiPciIoProtocolGuid, "PciIo"},
  };
  for (const auto &Entry : kKnown) {
    if (SameGuid(*Entry.Guid, Guid)) return Entry.Name;
  }
  return FormatGuid(Guid);
}

// Writes the screen captures of one DXE phase. Scheduled captures hold it
// weakly: one that comes due after its phase has ended does nothing.
struct ScreenWriter {
  Console &Screen;
  std::filesystem::path Out;
  BootSummary &Summary;
  UINT64 StartNs;
  // The script's captures taken so far: they come due in the script's order,
  // so these are its first ones.
  size_t ScriptCaptures = 0;

  void Capture(const std::string &Name) {
    // A capture runs from the clock, possibly inside a module's stall: a
    // file that cannot be written is noted (the run fails on it once every
    // output is written) instead of unwinding through the module. The
    // other file of the pair is written all the same.
    std::string Failed;
    auto Save = [&](const std::function<void()> &Write) {
      try {
        Write();
      } catch (const std::exception &Error) {
        Failed += (Failed.empty() ? "" : "; ") + std::string(Error.what());
        Summary.ScreenFailures.push_back(Error.what());
      }
    };
    Save([&] { Screen.SavePng(Out / (Name + ".png")); });
    Save([&] { Screen.SaveText(Out / (Name + ".txt")); });
    if (!Failed.empty()) {
      Summary.Captures.push_back(Name + " failed: " + Failed);
      return;
    }
    const UINT64 Ms = (Machine::Get().clock().Now() - StartNs) / 1'000'000;
    Summary.Captures.push_back(Name + " at " + std::to_string(Ms) + " ms");
  }
};

std::string Milliseconds(UINT64 Ns) { return std::to_string(Ns / 1'000'000) + " ms"; }

// The input script's lines that this phase never played (the boot ended
// before their time) or whose keys or pointer events no one took, in line
// order. Unread is the console's untaken input (tags are step
// indices); the first CapturesTaken capture steps were taken; times are
// counted from StartNs, the phase ended at EndNs.
std::vector<BootSummary::ScriptLine> ScriptLinesLeft(const InputScript &Script, const std::vector<Console::UnreadInput> &Unread,
                                         size_t CapturesTaken, UINT64 StartNs, UINT64 EndNs) {
  enum class Fate { Taken, Unread, Unplayed };
  const std::vector<InputScriptStep> &Steps = Script.Steps;
  std::vector<Fate> Fates(Steps.size(), Fate::Taken);
  for (const Console::UnreadInput &Input : Unread)
    if (Input.Tag < Steps.size()) Fates[Input.Tag] = Input.AtNs <= EndNs ? Fate::Unread : Fate::Unplayed;
  size_t Captures = 0;
  for (size_t Index = 0; Index < Steps.size(); ++Index)
    if (Steps[Index].What == InputScriptStep::Kind::Capture && Captures++ >= CapturesTaken) Fates[Index] = Fate::Unplayed;
  std::vector<BootSummary::ScriptLine> Lines;
  // A line's steps are next to each other (a "type" line gives one per character).
  for (size_t First = 0, Last = 0; First < Steps.size(); First = Last) {
    size_t Unplayed = 0, UnreadCount = 0;
    UINT64 UnplayedAt = 0, UnreadAt = 0;
    for (Last = First; Last < Steps.size() && Steps[Last].Line == Steps[First].Line; ++Last) {
      if (Fates[Last] == Fate::Unplayed && Unplayed++ == 0) UnplayedAt = Steps[Last].AtNs;
      if (Fates[Last] == Fate::Unread && UnreadCount++ == 0) UnreadAt = Steps[Last].AtNs;
    }
    if (Unplayed == 0 && UnreadCount == 0) continue;
    const size_t Count = Last - First;
    auto Part = [Count](size_t Of) { return Of < Count ? std::to_string(Of) + " of " + std::to_string(Count) + " " : ""; };
    std::string What;
    if (Unplayed != 0)
      What = Part(Unplayed) + "never played (due at " + Milliseconds(UnplayedAt) + "; the boot ended at " +
             Milliseconds(EndNs - StartNs) + ")";
    if (UnreadCount != 0)
      What += (What.empty() ? "" : "; ") + Part(UnreadCount) + "never read (due at " + Milliseconds(UnreadAt) + ")";
    Lines.push_back({Steps[First].Line, Steps[First].Text + ": " + What});
  }
  return Lines;
}

// How far a boot-device selection that never returned came: the application
// it was in (the innermost one started that never returned, named as the
// user knows it where it is one of the platform's menus) and the chain of
// them, or, with none running, the step it was in.
std::string BdsStopText(const std::string &Stage, const std::vector<DxeCore::UnreturnedImage> &Images) {
  if (Images.empty()) return "at " + Stage;
  static const struct {
    const EFI_GUID *File;
    const char *What;
  } kKnown[] = {
      {&gPrebootChooserAppFileGuid, "the Startup Menu"},
      {&gDeviceChooserAppFileGuid, "the Boot Menu"},
      {&gSetupAppFileGuid, "setup"},
      {&gPlatformBootManagerFileGuid, "the platform's boot manager"},
  };
  std::string Chain;
  for (const DxeCore::UnreturnedImage &Image : Images) Chain += (Chain.empty() ? "" : " > ") + Image.Name;
  std::string Where = Images.back().Name;
  for (const auto &Known : kKnown)
    if (SameGuid(*Known.File, Images.back().FileGuid)) Where = Known.What;
  return "in " + Where + " (" + Chain + ")";
}

}  // namespace

class DxePhaseRun {
 public:
  DxePhaseRun(const FirmwareVolume &Volume, VOID *HobList, std::vector<std::unique_ptr<LoadedImage>> &SmmImages,
           const DxeScreens &Screens)
      : mVolume(Volume), mSmmImages(SmmImages), mScreens(Screens) {
    DxeCore::Config Config;
    Config.HobList = HobList;
    mCore = std::make_unique<DxeCore>(Config);
    mStorage = std::make_unique<Storage>(*mCore);
    mUsb = std::make_unique<UsbBus>(*mCore);
    mSmbios = std::make_unique<SmbiosService>(*mCore);
    mHii = std::make_unique<HiiDatabase>(*mCore);
    mHobList = HobList;
    if (Screens.PlatformStandIns) {
      mPlatform = std::make_unique<DxePlatformServices>(*mCore, Screens.Board, Screens.PostErrors);
      InstallSmmAccess2(*mCore);
    }
    // The consoles and the font are there before the first driver runs, as
    // the platform's own drivers would have put them.
    mConsole = std::make_unique<Console>(*mCore, Screens.Consoles);
    if (Screens.GlyphFont != nullptr && !Screens.GlyphFont->empty()) InstallGlyphFont(*mCore, *Screens.GlyphFont);
    if (Screens.PrepareDxe) Screens.PrepareDxe(*mCore);
    AddSections();
  }
  ~DxePhaseRun() {
    for (const char *Name : {kBootFlowSection, kPostMessagesSection, kSetupSection}) MachineReporters().RemoveSection(Name);
    mLegacyBios.reset();
    mBootBoard.reset();
    mDrives.reset();
    mWriter.reset();
    mConsole.reset();
    mPlatform.reset();
    mHii.reset();
    mSmbios.reset();
    mUsb.reset();
    mStorage.reset();
    mCore.reset();
  }

  void Run(BootSummary &Summary) {
    DxeCore &Core = *mCore;
    Clock &Clk = Machine::Get().clock();
    mWriter = std::make_shared<ScreenWriter>(ScreenWriter{*mConsole, mScreens.Out, Summary, Clk.Now()});
    UINT64 ScriptEnd = Clk.Now();
    if (mScreens.Script != nullptr) {
      std::weak_ptr<ScreenWriter> Writer = mWriter;
      PlayInputScript(*mConsole, *mScreens.Script, Clk.Now(), [Writer](const std::string &Name) {
        if (auto W = Writer.lock()) {
          ++W->ScriptCaptures;
          W->Capture(Name);
        }
      });
      ScriptEnd += mScreens.Script->EndNs;
      Summary.ScriptPlayed = true;
    }
    SmmCore &Smm = SmmCore::Get();
    Smm.PublishToDxe(
        [&](const EFI_GUID &Guid, void *Interface) {
          EFI_HANDLE Handle = nullptr;
          Core.InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface);
        },
        [&](const EFI_GUID &Guid, void *Table) { Core.InstallConfigurationTable(&Guid, Table); });
    DxePhaseHooks Hooks;
    Hooks.DispatchSmm = [&](DxeCore &, const FirmwareVolume &Volume) { return DispatchSmm(Volume, Summary); };
    Hooks.SmmReadyToLock = [&](DxeCore &) {
      Smm.SignalEndOfDxe();
      EFI_HANDLE Handle = nullptr;
      Core.InstallProtocolInterface(&Handle, &gEfiDxeSmmReadyToLockProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
      Smm.SignalReadyToLock();
      if (mScreens.PlatformStandIns && mScreens.Smi != nullptr) PlatformLockDown(mScreens.PlatformLockDown);
    };
    Hooks.BootDeviceSelection = [&](DxeCore &) {
      // The platform's processor and memory records are in place when boot-device
      // selection starts, and it says so to setup's system information.
      if (mScreens.PlatformStandIns) {
        AddPlatformSmbiosRecords(*mSmbios, mScreens.Smbios);
        InstallSystemInfoReady(Core);
        // (Setup only) the display flags the platform sets before it starts setup.
        const BoardSetupSettings *Settings = mScreens.Board != nullptr ? &mScreens.Board->Setup : nullptr;
        if (mScreens.Setup) PrepareSetupEntry(Core, Settings);
        // The board's add-in cards, legacy ROM files and CSM join before
        // anything enumerates the PCI bus.
        if (mScreens.Board != nullptr) JoinLegacyRoms(Core, mScreens.Board->Devices);
        // The platform's drive-password driver, before SmmReadyToBoot.
        if (mScreens.Board != nullptr) SendDrivePasswordList(Core, mScreens.Board->Devices);
        // The platform's storage drivers present the board's drives to setup.
        if (mScreens.Setup && mScreens.Board != nullptr)
          mDrives = std::make_unique<BoardDrives>(Core, *mStorage, mScreens.Board->Devices);
        // Outside setup, the boot test board's drives, sticks, network card and
        // loaders join the phase, so the selection has something to boot.
        if (!mScreens.Setup) JoinBootTestBoard(Core);
      }
      if (mScreens.PrepareBds) mScreens.PrepareBds(Core);
      const size_t ReadyToBootFrom = Machine::Get().trace().Events().size();
      mBdsStarted = true;
      BdsResult Bds = RunBootDeviceSelection(Core, mScreens.Setup, mScreens.StartupMenu, &mBdsStage);
      Summary.BdsOutcome = Bds.Outcome;
      mBootFlow = Bds.Lines;
      if (mLegacyBios != nullptr)
        for (const std::string &Line : mLegacyBios->RomLog) mBootFlow.push_back("legacy BIOS: " + Line);
      AddDriveRestoreList(ReadyToBootFrom);
      // Say on the console how the boot ended, as a platform's boot manager
      // would (a loader that took over has the console now).
      EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = Core.SystemTable()->ConOut;
      if (Out != nullptr && !Bds.HandedOff) {
        std::u16string Line = u"Boot device selection: ";
        Line.append(Summary.BdsOutcome.begin(), Summary.BdsOutcome.end());
        Line += u"\r\n";
        Out->OutputString(Out, const_cast<CHAR16 *>(Line.c_str()));
      }
    };
    // Summarize also when a module ends the boot (a reset) in the middle of DXE.
    struct Finally {
      DxePhaseRun &Phase;
      BootSummary &Summary;
      ~Finally() { Phase.Summarize(Summary); }
    } Guard{*this, Summary};
    Summary.DxeRan = true;
    RunDxePhase(Core, mVolume, Hooks);
    // Nothing is left to read the input: the machine idles (virtual time)
    // until the script's last command, so its remaining captures are taken.
    // (Advance(0) still takes what came due at the current time.)
    if (mScreens.Script != nullptr) Clk.Advance(Clk.Now() < ScriptEnd ? ScriptEnd - Clk.Now() : 0);
    mWriter->Capture(kFinalScreen);
    if (mScreens.Os != nullptr && mScreens.OsNow != nullptr && mScreens.OsNow->Next < mScreens.Os->Steps.size())
      RunOperatingSystem(Summary);
    else if (Core.ExitBootServicesCalled())
      AuditLockDown();
  }

 private:
  static constexpr const char *kBootFlowSection = "boot flow";
  static constexpr const char *kPostMessagesSection = "post messages";
  static constexpr const char *kSetupSection = "setup form sets";

  // The phase's own sections, there also without the platform's stand-ins:
  // what the boot-device selection said, the POST messages and setup's form sets.
  void AddSections() {
    Reporters &Registry = MachineReporters();
    Registry.AddSection(SummaryOrder::kBootFlow, kBootFlowSection, [this](SummaryWriter &Out) {
      for (const std::string &Line : mBootFlow) Out.Line("    " + Line);
    });
    Registry.AddSection(SummaryOrder::kPostMessages, kPostMessagesSection, [this](SummaryWriter &Out) {
      const std::vector<std::string> Lines = mPlatform != nullptr ? PostMessageSummary(mHobList) : std::vector<std::string>{};
      Out.Line(std::string("  post messages:") + (Lines.empty() ? " none" : ""));
      for (const std::string &Line : Lines) Out.Line("    " + Line);
    });
    Registry.AddSection(SummaryOrder::kSetupForms, kSetupSection, [this](SummaryWriter &Out) { WriteSetupSection(Out); });
  }

  // What a platform with a compatibility support module gives the boot
  // hooks' option-ROM steps: the add-in cards with their ROMs, the legacy
  // ROM files in a firmware volume, and the Legacy BIOS protocol, which
  // takes legacy images from the caller or from the device's own ROM.
  void JoinLegacyRoms(DxeCore &Core, const BoardDevices &Devices) {
    InstallAddInCards(Machine::Get(), Devices);
    if (!Devices.LegacyRomFiles.empty()) {
      EFI_HANDLE Volume = Core.AddVolume(FirmwareVolume{});
      for (const auto &[Guid, Image] : Devices.LegacyRomFiles) Core.AddDataFile(Volume, Guid, {{EFI_SECTION_RAW, Image}});
    }
    // One Legacy BIOS: a test that brought its own keeps it.
    VOID *Existing = nullptr;
    if (Devices.LegacyBios && Core.LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &Existing) != EFI_SUCCESS) {
      mLegacyBios = std::make_unique<LegacyBiosStandIn>(Core);
      mLegacyBios->AnswerFromPciRom = true;
    }
  }

  // The boot test board on the phase's storage, USB bus and PCI functions.
  // Its boot options and policy variables are defaults: each fills what the
  // machine lacks, and never replaces what setup or the firmware stored.
  // Only where the board's options join a machine for the first time (no
  // BootOrder yet) do its lists take the place of the forms' first-boot
  // defaults the platform wrote (a setting saved in setup on that first boot
  // differs from them, and stays).
  void JoinBootTestBoard(DxeCore &Core) {
    BootTestBoardConfig Config;
    Config.WriteVariables = false;
    Config.PhaseStorage = mStorage.get();
    Config.PhaseUsb = mUsb.get();
    Config.InstallEndpoints = false;
    Config.HandOffToOs = true;
    Config.RedirectedDrive = mScreens.RedirectedDrive;
    mBootBoard = std::make_unique<BootTestBoard>(Core, Config);
    std::map<std::u16string, SettingImage> FirstBootDefaults;
    if (Machine::Get().variables().Find(u"BootOrder", gEfiGlobalVariableGuid) == nullptr)
      FirstBootDefaults = BoardSettingImages(mScreens.Board != nullptr ? &mScreens.Board->Setup : nullptr);
    mBootBoard->WriteVariables([&](const std::u16string &Name, const EFI_GUID &Guid, const std::vector<UINT8> &Stored) {
      auto Default = FirstBootDefaults.find(Name);
      return Default != FirstBootDefaults.end() && std::memcmp(&Default->second.Guid, &Guid, sizeof(EFI_GUID)) == 0 &&
             Default->second.Bytes == Stored;
    });
  }

  // The operating system takes over: it keeps the link trap's port (as its
  // ACPI code would), exits boot services (DXE, then SMM) unless a loader
  // already did, and plays its lines.
  void RunOperatingSystem(BootSummary &Summary) {
    DxeCore &Core = *mCore;
    UINT16 *TrapPort = nullptr;
    if (!EFI_ERROR(Core.LocateProtocol(&gPcieLinkTrapAddressProtocolGuid, nullptr, reinterpret_cast<VOID **>(&TrapPort))) &&
        TrapPort != nullptr)
      mScreens.OsNow->LinkTrapPort = *TrapPort;
    if (Core.ExitBootServicesCalled()) {
      // The loader left boot services already (the core records only a call that succeeded).
      Summary.OsPhase.push_back("ExitBootServices: " + StatusText(EFI_SUCCESS));
    } else {
      UINTN Size = 0, Key = 0, DescriptorSize = 0;
      UINT32 Version = 0;
      Core.GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
      std::vector<UINT8> Map(Size + 4 * sizeof(EFI_MEMORY_DESCRIPTOR));
      Size = Map.size();
      Core.GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key, &DescriptorSize, &Version);
      EFI_STATUS Status = Core.ExitBootServices(Core.ImageHandle(), Key);
      Summary.OsPhase.push_back("ExitBootServices: " + StatusText(Status));
      if (SmmCore::Exists()) SmmCore::Get().SignalExitBootServices();
    }
    AuditLockDown();
    PlayOsSteps(*mScreens.Os, *mScreens.OsNow, Summary.OsPhase, mScreens.Smi);
  }

  // The operating system has the machine: what the platform locked down must hold.
  void AuditLockDown() {
    if (mScreens.PlatformStandIns && mScreens.Smi != nullptr) mScreens.Smi->AuditLockDown("at the hand-off");
  }

  // Hands the volume's SMM drivers to the SMM core once, then lets it start
  // those whose expressions hold (over the SMM and the DXE databases).
  bool DispatchSmm(const FirmwareVolume &Volume, BootSummary &Summary) {
    SmmCore &Smm = SmmCore::Get();
    if (!mSmmDriversAdded) {
      mSmmDriversAdded = true;
      for (const ModuleDescriptor &Module : Volume.Modules()) {
        if (Module.Type != ImageType::DxeSmmDriver) continue;
        Smm.AddDriver(Module.Name, Module.FileGuid, Module.Dependencies, [this, &Module, &Summary] {
          EFI_STATUS Status = StartSmmDriver(Module);
          Summary.SmmDispatched.push_back({Module.Name, Status});
          return Status;
        });
      }
    }
    DxeCore &Core = *mCore;
    return Smm.DispatchDrivers([&Core](const EFI_GUID &Guid) { return Core.ProtocolInstalled(Guid); }) != 0;
  }

  EFI_STATUS StartSmmDriver(const ModuleDescriptor &Module) {
    DxeCore &Core = *mCore;
    std::unique_ptr<LoadedImage> Image;
    std::string Error;
    EFI_STATUS Status = LoadImage(Module, Image, &Error);
    if (EFI_ERROR(Status)) {
      HostTraceNote(("SMM image " + Module.Name + ": " + Error).c_str());
      mSmmLoadFailures.push_back(Error);
      return Status;
    }
    // The image handle carries Loaded Image, as for any other image.
    VOID *Memory = nullptr;
    if (EFI_ERROR(Core.AllocatePool(EfiBootServicesData, sizeof(EFI_LOADED_IMAGE_PROTOCOL), &Memory))) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::memset(Memory, 0, sizeof(EFI_LOADED_IMAGE_PROTOCOL));
    auto *Li = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Memory);
    Li->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    Li->ParentHandle = Core.ImageHandle();
    Li->SystemTable = Core.SystemTable();
    Li->ImageBase = Image->EntryPoint();
    Li->ImageCodeType = EfiRuntimeServicesCode;
    Li->ImageDataType = EfiRuntimeServicesData;
    EFI_HANDLE Handle = nullptr;
    Core.InstallProtocolInterface(&Handle, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, Li);
    auto Entry = Image->EntryAs<EFI_IMAGE_ENTRY_POINT>();
    mSmmImages.push_back(std::move(Image));
    HostTraceNote(("SMM StartImage " + Module.Name).c_str());
    return SmmCore::Get().RunDriverEntry([&] { return Entry(Handle, Core.SystemTable()); });
  }

  void Summarize(BootSummary &Summary) {
    DxeCore &Core = *mCore;
    // An image the run's check passed can still fail its load (no entry
    // point, more memory than the host gives): said with why, as for a PEIM,
    // once however many boots tried it.
    if (mScreens.Problems != nullptr) {
      std::vector<std::string> Failures = Core.LoadFailures();
      Failures.insert(Failures.end(), mSmmLoadFailures.begin(), mSmmLoadFailures.end());
      std::vector<std::string> &Problems = *mScreens.Problems;
      for (const std::string &Failure : Failures)
        if (std::find(Problems.begin(), Problems.end(), Failure) == Problems.end()) Problems.push_back(Failure);
    }
    // A boot that ended inside the selection (a reset, a hang) leaves the
    // applications it was in unreturned.
    if (mBdsStarted && Summary.BdsOutcome.empty()) Summary.BdsStop = BdsStopText(mBdsStage, Core.UnreturnedImages());
    if (mScreens.Script != nullptr && mWriter != nullptr)
      Summary.ScriptLeft = ScriptLinesLeft(*mScreens.Script, mConsole->UnreadInputs(), mWriter->ScriptCaptures,
                                           mWriter->StartNs, Machine::Get().clock().Now());
    Summary.DxeDispatched = Core.DispatchLog();
    Summary.DxeNotDispatched = Core.NeverDispatched();
    if (SmmCore::Exists()) {
      Summary.SmmNotDispatched =
          SmmCore::Get().NeverDispatched([&Core](const EFI_GUID &Guid) { return Core.ProtocolInstalled(Guid); });
    }
    std::vector<std::pair<std::string, size_t>> Counts;
    for (EFI_HANDLE Handle : Core.Handles()) {
      EFI_GUID **Guids = nullptr;
      UINTN Count = 0;
      if (EFI_ERROR(Core.ProtocolsPerHandle(Handle, &Guids, &Count))) continue;
      for (UINTN K = 0; K < Count; ++K) {
        std::string Name = ProtocolName(*Guids[K]);
        auto It = std::find_if(Counts.begin(), Counts.end(), [&](auto &P) { return P.first == Name; });
        if (It == Counts.end()) {
          Counts.push_back({Name, 1});
        } else {
          ++It->second;
        }
      }
      Core.FreePool(Guids);
    }
    for (auto &[Name, Count] : Counts) Summary.Protocols.push_back(Name + " x" + std::to_string(Count));
    for (const auto &Code : Core.StatusCodes()) Summary.StatusCodes.push_back(CodeText("dxe", Code.Type, Code.Value));
    if (SmmCore::Exists()) {
      for (const auto &Code : SmmCore::Get().StatusCodes())
        Summary.StatusCodes.push_back(CodeText("smm", Code.Type, Code.Value));
      Summary.RootSmiHandlers = SmmCore::Get().HandlerCount(nullptr);
    }
    // What the board's models, the platform's stand-ins and this phase show of themselves.
    const std::vector<ReportedSection> Sections =
        MachineReporters().Collect(mScreens.PostCodeStart, SummaryOrder::kDxePhase);
    Summary.Sections.insert(Summary.Sections.end(), Sections.begin(), Sections.end());
    const std::vector<uint8_t> Table = mSmbios->TableBytes();
    Summary.Smbios = SmbiosDumpText(Table);
    EFI_SMBIOS_PROTOCOL *Smbios = mSmbios->Protocol();
    Summary.SmbiosDump = SmbiosDumpImage(Table, Smbios->MajorVersion, Smbios->MinorVersion);
  }

  // Setup's form sets (those installed, by name), PlatformSupport's bytes and
  // the system-information strings ("index: text"); nothing without form sets.
  void WriteSetupSection(SummaryWriter &Out) {
    DxeCore &Core = *mCore;
    std::string Formsets;
    SETUP_FORMSET_HANDLE_PROTOCOL *Lookup = nullptr;
    if (!EFI_ERROR(Core.LocateProtocol(&gSetupFormsetHandleProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Lookup)))) {
      const std::pair<EFI_GUID *, const char *> Known[] = {{&gSetupUefiDriversFormsetGuid, "UEFI Drivers"},
                                                           {&gSetupAdvancedFormsetGuid, "Advanced"},
                                                           {&gSetupSecurityFormsetGuid, "Security"},
                                                           {&gSetupMainFormsetGuid, "Main"}};
      for (auto &[Guid, Name] : Known)
        if (Lookup->GetFormsetHiiHandle(Guid) != nullptr) Formsets += std::string(" ") + Name + ";";
    }
    if (Formsets.empty()) return;
    std::string PlatformSupport;
    if (const VariableStore::Entry *E = Machine::Get().variables().Find(u"PlatformSupport", gSetupOptionsVariableGuid)) {
      char Hex[4];
      for (uint8_t B : E->Data) {
        std::snprintf(Hex, sizeof(Hex), "%02x", B);
        if (!PlatformSupport.empty()) PlatformSupport += ' ';
        PlatformSupport += Hex;
      }
    }
    std::vector<std::string> Strings;
    if (mPlatform != nullptr) {
      for (const auto &[Index, Text] : mPlatform->DynamicStrings().Strings) {
        std::string Line = std::to_string(Index) + ": ";
        for (char16_t C : Text) Line += C < 0x80 ? char(C) : '?';
        Strings.push_back(Line);
      }
    }
    Out.Line("  setup form sets:" + Formsets);
    Out.Line("    PlatformSupport: " + PlatformSupport);
    Out.Line("    system-information strings: " + std::to_string(Strings.size()));
    for (const std::string &Line : Strings) Out.Line("      " + Line);
  }

  const FirmwareVolume &mVolume;
  std::vector<std::unique_ptr<LoadedImage>> &mSmmImages;
  std::unique_ptr<DxeCore> mCore;
  std::unique_ptr<Storage> mStorage;
  std::unique_ptr<UsbBus> mUsb;
  std::unique_ptr<BootTestBoard> mBootBoard;
  std::unique_ptr<LegacyBiosStandIn> mLegacyBios;
  std::unique_ptr<BoardDrives> mDrives;
  std::unique_ptr<SmbiosService> mSmbios;
  std::unique_ptr<HiiDatabase> mHii;
  std::unique_ptr<DxePlatformServices> mPlatform;
  VOID *mHobList = nullptr;
  const DxeScreens &mScreens;
  std::unique_ptr<Console> mConsole;
  std::shared_ptr<ScreenWriter> mWriter;
  // What this phase's boot-device selection said (its start-up key, the
  // remote-boot control flags after its hooks, the legacy ROMs it ran).
  std::vector<std::string> mBootFlow;
  bool mSmmDriversAdded = false;
  std::vector<std::string> mSmmLoadFailures;  // "NAME: why" of each SMM driver that could not be loaded
  bool mBdsStarted = false;  // the boot-device selection began (it may not have returned)
  std::string mBdsStage;     // and the step it is in
};

DxePhase::DxePhase(const FirmwareVolume &Volume, VOID *HobList, std::vector<std::unique_ptr<LoadedImage>> &SmmImages,
                   const DxeScreens &Screens)
    : mRun(std::make_unique<DxePhaseRun>(Volume, HobList, SmmImages, Screens)) {}

DxePhase::~DxePhase() = default;

void DxePhase::Run(BootSummary &Summary) { mRun->Run(Summary); }

}  // namespace Host
