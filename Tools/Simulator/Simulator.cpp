/** @file
  The simulator command's work: one machine, one PEI core per boot, fresh
  image copies per boot, resets followed up to a bound.
**/
#include "Simulator.h"

#include "DxePhase.h"
#include "OsPhase.h"
#include "PeiSummary.h"
#include "PlatformServices.h"
#include "RunChecks.h"
#include "RunOutputs.h"
#include "SummaryFormat.h"

#include <BootVariableRules.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/MePeer.h>
#include <Devices/Hub/SmiModel.h>
#include <Devices/Memory/MemoryBoard.h>
#include <Guid/AmtHobs.h>
#include <IndustryStandard/SmBios.h>
#include <Register/AddressMap.h>
#include <Register/HeciRegs.h>
#include <Register/HpetRegs.h>
#include <RuleViolations.h>
#include <Services/BoardConfigStandIns.h>
#include <Services/ChipsetStandIns.h>
#include <Services/RemoteBootStandIns.h>
#include <Services/MenuStandIns.h>
#include <Services/SettingsStandIns.h>
#include <TraceText.h>

#if QX_SIMULATOR_GLYPH_FONT
#include <QxSimulatorGlyphFont.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace Host {

std::optional<BoardProfile> BoardByName(const std::string &Name) {
  const BoardDescription *Board = FindBoard(Name);
  if (Board == nullptr) return std::nullopt;
  return Board->Numbers;
}

const BoardDescription &BoardFor(const SimulatorOptions &Options) {
  if (Options.Description) return *Options.Description;
  const BoardDescription *Board = FindBoard(Options.Board);
  if (Board == nullptr) {
    throw UsageError("unknown board " + Options.Board + " (known boards: " + KnownBoardNames() + ")");
  }
  return *Board;
}

ConsoleConfig ConsoleForBoard(const BoardProfile &) {
  ConsoleConfig Config;
  Config.GopStartMode = 2;  // 1024x768 in the default mode list
  return Config;
}

std::vector<uint8_t> SimulatorGlyphFont() {
#if QX_SIMULATOR_GLYPH_FONT
  return std::vector<uint8_t>(QxSimulatorGlyphFont, QxSimulatorGlyphFont + QxSimulatorGlyphFont_SIZE);
#else
  return {};
#endif
}

PeiPlatformData PeiDataForBoard(const BoardProfile &) {
  // Full configuration, a clean BIST record, and a silicon policy that holds
  // every block the silicon code looks up, all fields zero.
  PeiPlatformData Data;
  Data.SiliconPolicy = PolicyTableBuilder::DefaultTable();
  return Data;
}

FirmwareVolume WithoutTestFixtures(const FirmwareVolume &Volume, const std::vector<std::string> &Keep) {
  FirmwareVolume Out;
  for (const ModuleDescriptor &Module : Volume.Modules()) {
    if (Module.Name.rfind("QxTest", 0) != 0 || std::find(Keep.begin(), Keep.end(), Module.Name) != Keep.end())
      Out.Add(Module);
  }
  return Out;
}

std::vector<const ModuleDescriptor *> VolumeModules(const FirmwareVolume &Volume, ImageType Type) {
  std::vector<const ModuleDescriptor *> Modules;
  for (const ModuleDescriptor &Module : Volume.Modules()) {
    if (Module.Type == Type) Modules.push_back(&Module);
  }
  return Modules;
}

std::vector<uint8_t> SmbiosDumpImage(const std::vector<uint8_t> &Table, uint8_t Major, uint8_t Minor) {
  constexpr size_t kTableOffset = 0x20;
  SMBIOS_TABLE_3_0_ENTRY_POINT Entry{};
  std::memcpy(Entry.AnchorString, SMBIOS_3_0_ANCHOR, 5);
  Entry.EntryPointLength = sizeof(Entry);
  Entry.MajorVersion = Major;
  Entry.MinorVersion = Minor;
  Entry.EntryPointRevision = 1;
  Entry.TableMaximumSize = static_cast<UINT32>(Table.size());
  Entry.TableAddress = kTableOffset;
  UINT8 Sum = 0;
  for (size_t K = 0; K < sizeof(Entry); ++K) Sum += reinterpret_cast<const UINT8 *>(&Entry)[K];
  Entry.EntryPointStructureChecksum = static_cast<UINT8>(0 - Sum);
  static_assert(sizeof(Entry) <= kTableOffset, "the entry point fits before the table");
  std::vector<uint8_t> Image(kTableOffset, 0);
  std::memcpy(Image.data(), &Entry, sizeof(Entry));
  Image.insert(Image.end(), Table.begin(), Table.end());
  return Image;
}

namespace {

// What the fixtures left for the next boot to show: their variables and the clock.
std::vector<std::string> FixtureLines() {
  std::vector<std::string> Lines;
  for (const VariableStore::Entry &Entry : Machine::Get().variables().Entries()) {
    if (Entry.Name.rfind(u"QxTest", 0) != 0) continue;
    std::string Line(Entry.Name.begin(), Entry.Name.end());
    Line += ":";
    char Hex[4];
    for (UINT8 Byte : Entry.Data) {
      std::snprintf(Hex, sizeof(Hex), " %02x", Byte);
      Line += Hex;
    }
    Lines.push_back(Line);
  }
  uint64_t Seconds = Machine::Get().cmos().RtcSeconds();
  unsigned Year = 2000;
  uint64_t Days = Seconds / 86400;
  auto Leap = [](unsigned Y) { return (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0; };
  while (Days >= (Leap(Year) ? 366u : 365u)) Days -= Leap(Year++) ? 366 : 365;
  static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  unsigned Month = 0;
  while (Days >= kDays[Month] + (Month == 1 && Leap(Year) ? 1u : 0u)) Days -= kDays[Month] + (Month == 1 && Leap(Year) ? 1 : 0), ++Month;
  char Clock[64];
  std::snprintf(Clock, sizeof(Clock), "rtc: %04u-%02u-%02u %02u:%02u:%02u", Year, Month + 1, unsigned(Days + 1),
                unsigned(Seconds % 86400 / 3600), unsigned(Seconds % 3600 / 60), unsigned(Seconds % 60));
  Lines.push_back(Clock);
  return Lines;
}

// What every boot of one run shares: the board, the input script, the DXE
// phase's set-up, the volume, and the SMM core's images and platform
// services that outlive a sleep to S3.
struct Run {
  const SimulatorOptions &Options;
  BoardDescription Description;
  InputScript Script;
  OsScript Os;
  OsState OsNow;
  std::vector<uint8_t> Font;
  DxeScreens Screens;
  InstalledBoard Models;
  FirmwareVolume Volume;
  std::vector<const ModuleDescriptor *> Peims;
  PeiPlatformData PeiData;
  // SMM images stay mapped until the SMM core that holds their handlers is replaced.
  std::vector<std::unique_ptr<LoadedImage>> SmmImages, OldSmmImages;
  // The platform's SMM services of this boot's SMM core.
  std::unique_ptr<SmmPlatformServices> SmmPlatform;
  // The last boot went to S3 with its SMM in place: the next one resumes with it.
  bool SmmResident = false;
  std::string Trace;
  // --full-trace: the trace goes to its file as it is recorded (the machine's
  // trace hands its events over whenever it reaches its cap, and at the end
  // of every boot), with the unclaimed accesses kept aside for the boot's list.
  std::ofstream FullTrace;
  int FullTraceError = 0;  // why its first write that failed did (a full disk)
  std::vector<TraceEvent> SpilledUnclaimed;
  // The phase the boot under way is in, for a run an error stops there, and
  // where the stopped boot was, said on stderr and in the summary.
  const char *Phase = "PEI";
  std::string StoppedIn;

  Run(const SimulatorOptions &Opts, BoardDescription Board) : Options(Opts), Description(std::move(Board)) {}
};

void SetUpScreens(Run &R) {
  const SimulatorOptions &Options = R.Options;
  const BoardDescription &Description = R.Description;
  DxeScreens &Screens = R.Screens;
  Screens.Consoles = Options.Consoles ? *Options.Consoles : ConsoleForBoard(Description.Numbers);
  if (Options.Sol && !Options.Consoles) Screens.Consoles.Graphics = false;
  Screens.GlyphFont = &R.Font;
  Screens.Script = Options.Input ? &R.Script : nullptr;
  Screens.Out = Options.Out;
  Screens.PlatformStandIns = Options.PlatformStandIns;
  Screens.PlatformLockDown = Options.PlatformLockDown;
  Screens.RedirectedDrive = Options.RedirectedDrive;
  Screens.Board = Options.BoardModels ? &Description : nullptr;
  Screens.Smbios = PlatformSmbiosInputOf(Description);
}

// The machine's state before the first boot: a saved state, the board's
// pre-boot writes, the faults asked for, the language and the test's own.
// What can refuse the run is judged before the state folder is touched.
void PrepareMachine(Run &R, Machine &M) {
  const SimulatorOptions &Options = R.Options;
  for (const std::string &Fault : Options.Faults) {
    if (Fault == "txt-wake-error" ? R.Models.Cpu.Txt == nullptr || R.Models.Cpu.Tpm == nullptr
                                  : R.Models.Monitor == nullptr) {
      throw std::runtime_error("--fault " + Fault + (Fault == "txt-wake-error" ? ": the board has no TXT and TPM models"
                                                                               : ": the board has no EC"));
    }
  }
  if (Options.State) {
    M.LoadState(*Options.State);
    for (const std::string &Damage : M.StateDamage()) std::cerr << "qxsim: " << Damage << "\n";
  }
  if (Options.PlatformStandIns) RegisterPlatformPreBootWrites(R.Description);
  MachineReporters().RunPreBootWrites(M);
  for (const std::string &Fault : Options.Faults) {
    if (Fault == "txt-wake-error") {
      // A measured environment ran (the TPM keeps its launch) when the platform was reset.
      R.Models.Cpu.Tpm->settings().Established = true;
      R.Models.Cpu.Txt->RaiseWakeError();
      continue;
    }
    if (Fault == "fan-missing") R.Models.Monitor->FailFan(1);
    if (Fault == "cover-opened") R.Models.Monitor->OpenHood();
    if (Fault == "thermal-shutdown") R.Models.Monitor->ThermalShutdown();
  }
  if (Options.Language) WritePlatformLanguage(M, *Options.Language);
  if (Options.Prepare) Options.Prepare(M);
  PcdDatabase::Instance().SaveDefaults();
}

bool VolumeHas(const FirmwareVolume &Volume, const char *Name) {
  return std::any_of(Volume.Modules().begin(), Volume.Modules().end(),
                     [Name](const ModuleDescriptor &Module) { return Module.Name == Name; });
}

// What one boot's PEI core dispatches: the platform's PEIMs first, then the
// system's with fresh copies of their images (as after a real reset); their
// expressions decide who runs when.
std::vector<DispatchItem> PeiItems(Run &R, const PeiPlatformData &BootData, unsigned Number,
                                   std::vector<std::unique_ptr<LoadedImage>> &Loaded, SimulatorResult &Result) {
  std::vector<DispatchItem> Items;
  for (const std::string &Name : DefaultPlatformStandInOrder()) {
    // The board's memory half brings the memory blocks and the stored training record.
    MemoryBoard *Memory = Name == "SiliconPolicy" ? MemoryBoard::Current() : nullptr;
    Items.push_back(Memory != nullptr ? Memory->PolicyStandIn() : *PlatformStandIn(Name, BootData));
    Items.back().Dependencies = PlatformStandInDependencies(Name);
  }
  // The platform's silicon code calls the board-hook dispatchers the
  // modules publish, when they are in the volume.
  if (R.Options.PlatformStandIns) {
    for (DispatchItem &Item : BoardConfigStandIns()) {
      bool Present = std::any_of(R.Peims.begin(), R.Peims.end(), [&](const ModuleDescriptor *Module) {
        return Item.Dependencies.OrderTarget() == Module->Name;
      });
      if (Present) Items.push_back(std::move(Item));
    }
    // The chipset configuration HOBs, when the volume has their reader.
    if (!VolumeModules(R.Volume, ImageType::DxeSmmDriver).empty() && VolumeHas(R.Volume, "ChipsetInitSmm")) {
      Items.push_back(ChipsetHobStandIn());
    }
    // The graphics HOBs, when the volume has the graphics settings provider.
    if (VolumeHas(R.Volume, "GraphicsSettingSmm")) Items.push_back(SettingHobStandIn());
  }
  for (const ModuleDescriptor *Module : R.Peims) {
    std::unique_ptr<LoadedImage> Image;
    std::string Error;
    if (EFI_ERROR(LoadImage(*Module, Image, &Error))) {
      if (Number == 1) Result.Problems.push_back(Error);
      continue;
    }
    Items.push_back({Module->Name, Module->FileGuid, Image->EntryAs<EFI_PEIM_ENTRY_POINT2>(), Image.get(),
                     Module->Dependencies});
    Loaded.push_back(std::move(Image));
  }
  return Items;
}

// The SMM core of a boot with a DXE phase, over the SMRAM the memory code
// reserved (the smram-reserve HOB), as the SMM IPL loads it.
// EFI_SMM_CPU_PROTOCOL comes once the processor layer has the CPUs relocated.
void StartSmm(Run &R, const PeiCore &Pei, unsigned Number) {
  const SimulatorOptions &Options = R.Options;
  SmmConfig SmmSetup;
  SmmSetup.CpuProtocolAtStart = false;
  SmmSetup.Smram = ReservedSmram(Pei.HobList());
  SmmCore::Start(SmmSetup);
  if (R.Models.Smi != nullptr) R.Models.Smi->AttachSmmCore();
  const std::vector<PostErrorReport> NoReports;
  if (Options.PlatformStandIns)
    R.SmmPlatform = std::make_unique<SmmPlatformServices>(SmmCore::Get(), R.Models.EcAndSio.Ec, &R.Description.Devices,
                                                          Number == 1 ? Options.PostErrors : NoReports);
  if (Options.PlatformStandIns)
    InstallSmmCpuPolicyStandIns(SmmCore::Get(), Options.StatusCodePolicy, Options.SmmCpuFeatureFlag);
}

// The resume stand-in at the end of PEI, then the operating system again.
void ResumeFromS3(Run &R, BootSummary &Summary, size_t SmmCodesStart, size_t PostCodeStart) {
  struct Codes {
    BootSummary &Summary;
    size_t Start;
    ~Codes() {
      const auto &All = SmmCore::Get().StatusCodes();
      for (size_t I = std::min(Start, All.size()); I < All.size(); I++)
        Summary.StatusCodes.push_back(CodeText("smm", All[I].Type, All[I].Value));
    }
  } Collect{Summary, SmmCodesStart};
  RunS3Resume(R.SmmImages, Summary.Resume, R.Options.PlatformStandIns ? R.Models.Smi : nullptr,
              R.Options.PlatformLockDown);
  // The processors as the resume left them, as the full boot lists them.
  const std::vector<ReportedSection> Cpus =
      MachineReporters().Collect(PostCodeStart, SummaryOrder::kSmmCpus, SummaryOrder::kSmmCpus + 1);
  Summary.Sections.insert(Summary.Sections.end(), Cpus.begin(), Cpus.end());
  // The operating system runs again: what the sleep found must be back, and
  // SMRAM closed to it on every processor.
  if (R.Models.Smi != nullptr) R.Models.Smi->CheckS3Restore();
  SmmCore::Get().CpuFrame().CheckSmrrAtHandOff();
  PlayOsSteps(R.Os, R.OsNow, Summary.OsPhase, R.Models.Smi);
}

// One boot from reset to its end: PEI, then either the S3 resume or the
// DXE phase (with SMM) and the operating system after it.
void RunPhases(Run &R, Machine &M, BootSummary &Summary, std::vector<DispatchItem> &Items, size_t PostCodeStart) {
  const SimulatorOptions &Options = R.Options;
  const unsigned Number = Summary.Number;
  const bool Resume = Summary.S3Resume;
  std::unique_ptr<PeiCore> Core;
  std::unique_ptr<DxePhase> Dxe;
  PeiCore::Config Config;
  Config.BootMode = Resume ? BOOT_ON_S3_RESUME : R.PeiData.BootMode;
  size_t SmmCodesStart = 0;
  if (Resume) {
    // SMM stayed in SMRAM through the sleep: same core, images and stand-ins.
    SmmCore::Get().ResumeResident();
    if (R.Models.Smi != nullptr) R.Models.Smi->AttachSmmCore();
    SmmCodesStart = SmmCore::Get().StatusCodes().size();
  } else if (Options.RunDxe) {
    // The last boot's SMM went with its reset (lock boxes and the boot
    // script survive what keeps DRAM); this boot's core starts with its DXE
    // phase, in the SMRAM its memory code reserves.
    SmmCore::Retire(Number == 1 ? ResetKind::PowerOn : M.LastReset());
    R.OldSmmImages.clear();
  }
  bool PeiSummarized = false;
  R.Phase = "PEI";
  Summary.End = M.RunBoot([&] {
    Core = std::make_unique<PeiCore>(Config);
    // The provoked reports come once: a boot that a POST screen reset finds none.
    if (Options.PlatformStandIns)
      InstallPeiPostErrorReporter(*Core, Number == 1 ? Options.PostErrors : std::vector<PostErrorReport>{});
    Core->Dispatch(Items);
    // The management engine's records for DXE: normal mode, remote
    // management on, no ASF watchdog, and the firmware status it shows.
    if (Options.PlatformStandIns && !Resume) {
      UINT32 Fwsts = Options.BoardModels ? InstallMePeer(M).PciRead(MePeer::kFunction, HeciRegs::kFwsts1, 4) : 0;
      BuildMeHobs(*Core, 0, AMT_POLICY_REMOTE_FEATURES, 0, 0, Fwsts);
    }
    if (!Options.RunDxe) return;
    SummarizePei(*Core, Summary, PostCodeStart);
    PeiSummarized = true;
    if (Resume) {
      R.Phase = "the S3 resume";
      ResumeFromS3(R, Summary, SmmCodesStart, PostCodeStart);
      return;
    }
    R.Phase = "the DXE phase";
    StartSmm(R, *Core, Number);
    DxeScreens &Screens = R.Screens;
    Screens.Setup = Options.Setup && Number == 1;
    Screens.StartupMenu = Number == 1 ? Options.StartupMenu : std::nullopt;
    Screens.PrepareDxe = Options.PrepareDxe;
    Screens.PrepareBds = Options.PrepareBds;
    Screens.PostErrors = Number == 1 ? Options.PostErrors : std::vector<PostErrorReport>{};
    Screens.PostCodeStart = PostCodeStart;
    Dxe = std::make_unique<DxePhase>(R.Volume, Core->HobList(), R.SmmImages, Screens);
    Dxe->Run(Summary);
  });
  if (Core && !PeiSummarized) SummarizePei(*Core, Summary, PostCodeStart);
  Dxe.reset();
  // A sleep to S3 leaves SMM where it is (core, images, stand-ins) for the resume.
  R.SmmResident = Options.RunDxe && SmmCore::Exists() && Summary.End.Kind == BootEndKind::SleepS3 &&
                  (Summary.DxeRan || Resume);
  if (!R.SmmResident) {
    // The SMM stand-ins leave with their boot, while their core is whole (a
    // reset below takes the memory its tables live in).
    R.SmmPlatform.reset();
    for (auto &Image : R.SmmImages) R.OldSmmImages.push_back(std::move(Image));
    R.SmmImages.clear();
  }
  Core.reset();
}

// Where the boot's records start in the machine's logs.
struct BootStart {
  size_t Trace, PostCodes, Violations, Dropped;
};

// The boot's rule violations, post codes, unclaimed accesses, trace and fixtures.
void CloseBoot(Run &R, Machine &M, BootSummary &Summary, const BootStart &Start) {
  // Copied, not taken: a test that boots the simulator still fails on them.
  const auto &Violations = RuleViolations();
  Summary.RuleViolations.assign(Violations.begin() + std::min(Start.Violations, Violations.size()), Violations.end());
  const auto &Codes = M.port80().PostCodes();
  for (size_t Index = std::min(Start.PostCodes, Codes.size()); Index < Codes.size(); ++Index) {
    Summary.PostCodes.push_back(Codes[Index].ToText());
  }
  M.trace().CloseLoop();
  const BoardDescription *Board = R.Options.BoardModels ? &R.Description : nullptr;
  if (R.Options.FullTrace) {
    // Every event of the boot is in the file now; its unclaimed ones were kept aside.
    M.trace().Spill();
    Summary.Unclaimed = CollectUnclaimed(R.SpilledUnclaimed, 0, Board);
    R.SpilledUnclaimed.clear();
  } else {
    const auto &Events = M.trace().Events();
    Summary.Unclaimed = CollectUnclaimed(Events, Start.Trace, Board);
    R.Trace += "== boot " + std::to_string(Summary.Number) + " ==\n";
    R.Trace.reserve(R.Trace.size() + 40 * (Events.size() - std::min(Start.Trace, Events.size())));
    for (size_t Index = std::min(Start.Trace, Events.size()); Index < Events.size(); ++Index) {
      AppendTraceText(Events[Index], R.Trace);
      R.Trace += '\n';
    }
  }
  // Events past the trace's cap are counted, never silently lost.
  Summary.TraceDropped = M.trace().Dropped() - Start.Dropped;
  if (Summary.TraceDropped != 0) {
    R.Trace += "note " + std::to_string(Summary.TraceDropped) + " trace events of this boot dropped: the trace keeps at most " +
               std::to_string(M.trace().Cap()) + " (--full-trace keeps every one)\n";
  }
  if (R.Options.WithTestFixtures) Summary.Fixtures = FixtureLines();
}

// The summary's first lines for a boot an error stopped: the error, and how
// far the boot had come (its phase, the virtual time, its last post code).
std::string StoppedText(Run &R, Machine &M, const BootSummary &Boot, const std::string &Error) {
  R.StoppedIn = R.Phase;
  if (!Boot.OsPhase.empty()) {
    R.StoppedIn = "the operating system's lines, after " + std::to_string(Boot.OsPhase.size()) + " of them";
  } else if (Boot.DxeRan && !Boot.BdsOutcome.empty()) {
    R.StoppedIn += ", after the boot-device selection (" + Boot.BdsOutcome + ")";
  }
  std::string Text = "stopped by an error: " + Error + "\n";
  Text += "how far: boot " + std::to_string(Boot.Number) + ", in " + R.StoppedIn + ", at " +
          std::to_string(M.clock().Now() / 1'000'000) + " ms of the run's virtual time, last post code " +
          (Boot.PostCodes.empty() ? std::string("none") : Boot.PostCodes.back()) + "; ";
  Text += Boot.Number == 1   ? std::string("no boot before it")
          : Boot.Number == 2 ? std::string("the boot before it is below")
                             : "the " + std::to_string(Boot.Number - 1) + " boots before it are below";
  if (R.Options.State) Text += "; the state was not saved";
  return Text + "\n\n";
}

BootSummary RunOneBoot(Run &R, Machine &M, unsigned Number, SimulatorResult &Result) {
  BootSummary Summary;
  Summary.Number = Number;
  Summary.S3Resume = R.SmmResident && M.LastReset() == ResetKind::S3Resume;
  PeiPlatformData BootData = R.PeiData;
  if (Summary.S3Resume) BootData.BootMode = BOOT_ON_S3_RESUME;
  const BootStart Start{M.trace().Events().size(), M.port80().PostCodes().size(), RuleViolations().size(),
                        M.trace().Dropped()};
  if (R.Options.FullTrace) R.FullTrace << "== boot " << Number << " ==\n";
  BootVariableWatch BootVariables(M);
  // Dynamic PCDs start each boot from the board's values.
  PcdDatabase::Instance().ResetToDefaults();
  std::vector<std::unique_ptr<LoadedImage>> Loaded;
  std::vector<DispatchItem> Items = PeiItems(R, BootData, Number, Loaded, Result);
  try {
    RunPhases(R, M, Summary, Items, Start.PostCodes);
  } catch (const std::exception &Error) {
    // The boot's trace so far goes with the run's; the summary says how far it came.
    CloseBoot(R, M, Summary, Start);
    Result.Stopped = StoppedText(R, M, Summary, Error.what());
    throw;
  }
  Loaded.clear();
  BootVariables.Check();
  CloseBoot(R, M, Summary, Start);
  return Summary;
}

}  // namespace

SimulatorResult RunSimulator(const SimulatorOptions &Options) {
  Run R{Options, BoardFor(Options)};
  // Serial-over-LAN is the engine's: the board's engine policy enables its
  // SOL function (with remote IDE), so the board carries both and the engine
  // asks for the SOL console; the remote-boot service then sets it up.
  if (Options.Sol) R.Description.Hub.MePolicyFlags |= MePeer::kPolicySol | MePeer::kPolicyRemoteIde;
  SimulatorResult Result;
  // Everything that can refuse the run is judged before anything is
  // deleted, written or booted: a refused run leaves the earlier run's
  // outputs and state as they were.
  CheckOptions(Options);
  R.Volume = VolumeToBoot(Options);
  SetUpScreens(R);
  ReadInputScript(Options, R.Screens.Consoles, R.Script, R.Os);
  CheckOutFolder(Options, OutputNames(R.Script));
  if (Options.GlyphFont) R.Font = SimulatorGlyphFont();
  R.Screens.Problems = &Result.Problems;

  StartMemoryEngineCapture();
  Machine &M = Machine::Create(R.Description.Numbers);
  M.trace().SetFoldLoops(!Options.FullTrace);
  M.trace().SetCap(Options.TraceCap);
  if (Options.BoardModels) R.Models = InstallBoard(M, R.Description);
  // Without the board's models the memory section shows the host bridge's map as the bus answers it.
  else RegisterMemorySummary();
  // Every bounded wait polls the timer's counter (half of a cold boot's
  // accesses): those reads stay out of the trace, as the test engine's do.
  for (UINT32 Page = 0; Page < AddressMap::kHpetPageCount; ++Page)
    M.trace().Exclude(TraceKind::Mmio, AddressMap::HpetPage(Page) + HpetRegs::kMainCounter,
                      AddressMap::HpetPage(Page) + HpetRegs::kMainCounterHigh + 3);
  R.Screens.Os = &R.Os;
  R.Screens.OsNow = &R.OsNow;
  R.Screens.Smi = R.Models.Smi;
  // The EC alert reaches the platform's SMM fan-out of the SMM core of the moment.
  if (Options.PlatformStandIns && R.Models.EcAndSio.Ec != nullptr) ConnectEcAlert(*R.Models.EcAndSio.Ec);
  PrepareMachine(R, M);

  std::error_code Ec;
  std::filesystem::create_directories(Options.Out, Ec);
  if (Ec) throw std::runtime_error("cannot create " + Options.Out.string() + " (" + Ec.message() + ")");
  RemoveEarlierOutputs(Options, R.Script);
  if (Options.FullTrace) {
    R.FullTrace.open(Options.Out / "trace.txt", std::ios::binary | std::ios::trunc);
    if (!R.FullTrace)
      throw std::runtime_error("cannot write " + (Options.Out / "trace.txt").string() + " (" + std::strerror(errno) + ")");
    // Handed over at most a million events at a time: the trace in memory stays small.
    M.trace().SetCap(std::min<size_t>(Options.TraceCap, 1'000'000));
    M.trace().SetSpill([&R](const std::vector<TraceEvent> &Events) {
      std::string Text;
      Text.reserve(48 * Events.size());
      for (const TraceEvent &E : Events) {
        AppendTraceText(E, Text);
        Text += '\n';
        if (E.Unclaimed) R.SpilledUnclaimed.push_back(E);
      }
      R.FullTrace.write(Text.data(), std::streamsize(Text.size()));
      if (!R.FullTrace && R.FullTraceError == 0) R.FullTraceError = errno != 0 ? errno : EIO;
    });
  }

  if (Options.GlyphFont && R.Font.empty()) Result.Problems.push_back("no glyph font: the simulator was built without one");
  R.Peims = VolumeModules(R.Volume, ImageType::Peim);
  R.PeiData = PeiDataForBoard(R.Description.Numbers);

  const unsigned MaxBoots = std::max(1u, Options.MaxBoots);
  // An error that stops a boot (a model or stand-in that throws) stops the
  // run: what it can still write says so, and the state is not saved from a
  // machine left in the middle of a boot.
  std::string Stop;
  try {
    for (unsigned Number = 1; Number <= MaxBoots; ++Number) {
      Result.Boots.push_back(RunOneBoot(R, M, Number, Result));
      if (Result.Boots.back().End.Kind == BootEndKind::None || Number == MaxBoots) break;
      M.Reboot();
    }
  } catch (const std::exception &Error) {
    if (!Result.Stopped.empty()) {
      Stop = "boot " + std::to_string(Result.Boots.size() + 1) + " stopped by an error in " + R.StoppedIn + ": " +
             Error.what();
    } else {
      // Between two boots (a reset the machine could not take).
      Stop = "the run stopped by an error after boot " + std::to_string(Result.Boots.size()) + ": " + Error.what();
      Result.Stopped = Stop + "\n\n";
    }
  }

  // The operating-system lines the run never came to (the boot limit, or
  // boots that never reached the operating system) belong to no one boot:
  // the last one names them.
  if (!Result.Boots.empty() && R.OsNow.Next < R.Os.Steps.size()) {
    std::vector<BootSummary::ScriptLine> &Left = Result.Boots.back().ScriptLeft;
    for (size_t Index = R.OsNow.Next; Index < R.Os.Steps.size(); ++Index)
      Left.push_back({R.Os.Steps[Index].Line, "os " + R.Os.Steps[Index].Text +
                                                  ": never played (the run ended before the operating system came to it)"});
    std::stable_sort(Left.begin(), Left.end(), [](const auto &A, const auto &B) { return A.Line < B.Line; });
  }

  if (Options.RunDxe) SmmCore::Destroy();
  R.OldSmmImages.clear();
  // The state is saved before the outputs are written, and a save that
  // failed fails the run once they are: neither waits on the other.
  std::string SaveFailure;
  if (Options.State && Stop.empty()) {
    try {
      M.SaveState(*Options.State);
    } catch (const std::runtime_error &Error) {
      SaveFailure = Error.what();
    }
  }
  std::vector<std::string> Failures = WriteOutputs(Options, Result, R.Trace);
  M.trace().SetSpill(nullptr);
  // The trace written as the boots went: a write that failed on the way (a
  // full disk), or its close, is said, with why.
  if (Options.FullTrace) {
    errno = 0;
    R.FullTrace.close();
    if (R.FullTrace.fail() && R.FullTraceError == 0) R.FullTraceError = errno != 0 ? errno : EIO;
  }
  if (R.FullTraceError != 0)
    Failures.insert(Failures.begin(), "cannot write " + (Options.Out / "trace.txt").string() + " (" +
                                          std::strerror(R.FullTraceError) + ")");
  // A screen or capture that could not be written (said once, however many boots met it).
  for (const BootSummary &Boot : Result.Boots)
    for (const std::string &Failure : Boot.ScreenFailures)
      if (std::find(Failures.begin(), Failures.end(), Failure) == Failures.end()) Failures.push_back(Failure);
  if (!SaveFailure.empty()) Failures.push_back(SaveFailure);
  if (!Stop.empty()) Failures.insert(Failures.begin(), Stop + " (" + (Options.Out / "summary.txt").string() +
                                                           " says how far the run came)");
  if (!Failures.empty()) {
    std::string Text;
    for (const std::string &Failure : Failures) Text += (Text.empty() ? "" : "; ") + Failure;
    throw std::runtime_error(Text);
  }
  return Result;
}

}  // namespace Host
