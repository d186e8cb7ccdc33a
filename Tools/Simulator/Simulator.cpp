/** @file
  The simulator command's work: one machine, one PEI core per boot, fresh
  image copies per boot, resets followed up to a bound.
**/
#include "Simulator.h"

#include <Ppi/Capsule.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/Pcd.h>
#include <Ppi/ReadOnlyVariable2.h>
#include <Ppi/Reset2.h>
#include <Ppi/SecPlatformInformation.h>
#include <Ppi/Smbus2.h>
#include <Ppi/TpmInitialized.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Host {

namespace {

// The system's PEIMs that must run in this order, ahead of any other.
const char *const kFixedPeiOrder[] = {"SiliconInitPei", "BoardHooksEarlyPei", "BoardHooksLatePei"};

std::string PpiName(const EFI_GUID &Guid) {
  static const struct {
    const EFI_GUID *Guid;
    const char *Name;
  } kKnown[] = {
      {&gPcdPpiGuid, "PCD"},
      {&gEfiPeiReadOnlyVariable2PpiGuid, "ReadOnlyVariable2"},
      {&gEfiPeiMasterBootModePpiGuid, "MasterBootMode"},
      {&gEfiSecPlatformInformationPpiGuid, "SecPlatformInformation"},
      {&gSiliconInitPolicyPpiGuid, "SiliconInitPolicy"},
      {&gPeiTpmInitializedPpiGuid, "TpmInitialized"},
      {&gPeiTpmInitializationDonePpiGuid, "TpmInitializationDone"},
      {&gEfiEndOfPeiSignalPpiGuid, "EndOfPei"},
      {&gEfiPeiReset2PpiGuid, "Reset2"},
      {&gEfiPeiResetPpiGuid, "Reset"},
      {&gEfiPeiMemoryDiscoveredPpiGuid, "MemoryDiscovered"},
  };
  for (const auto &Entry : kKnown) {
    if (SameGuid(*Entry.Guid, Guid)) return Entry.Name;
  }
  return FormatGuid(Guid);
}

std::string HobText(const EFI_HOB_GENERIC_HEADER *Header) {
  static const struct {
    UINT16 Type;
    const char *Name;
  } kTypes[] = {
      {EFI_HOB_TYPE_HANDOFF, "handoff"},
      {EFI_HOB_TYPE_MEMORY_ALLOCATION, "memory-allocation"},
      {EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, "resource"},
      {EFI_HOB_TYPE_GUID_EXTENSION, "guid"},
      {EFI_HOB_TYPE_FV, "fv"},
      {EFI_HOB_TYPE_CPU, "cpu"},
      {EFI_HOB_TYPE_MEMORY_POOL, "pool"},
      {EFI_HOB_TYPE_FV2, "fv2"},
      {EFI_HOB_TYPE_UEFI_CAPSULE, "capsule"},
      {EFI_HOB_TYPE_FV3, "fv3"},
      {EFI_HOB_TYPE_UNUSED, "unused"},
  };
  std::string Text;
  for (const auto &Entry : kTypes) {
    if (Entry.Type == Header->HobType) Text = Entry.Name;
  }
  if (Text.empty()) {
    char Hex[16];
    std::snprintf(Hex, sizeof(Hex), "type-%04x", Header->HobType);
    Text = Hex;
  }
  if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header->HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
    Text += " " + FormatGuid(reinterpret_cast<const EFI_HOB_GUID_TYPE *>(Header)->Name);
  }
  return Text + " " + std::to_string(Header->HobLength);
}

std::string StatusText(EFI_STATUS Status) {
  if (Status == EFI_SUCCESS) return "EFI_SUCCESS";
  char Hex[24];
  std::snprintf(Hex, sizeof(Hex), "0x%llX", static_cast<unsigned long long>(Status));
  return Hex;
}

std::string EndText(const BootEndRecord &End) {
  if (End.Kind == BootEndKind::None) return "end of PEI (hand-off)";
  std::string Text = BootEndName(End.Kind);
  if (!End.Reason.empty()) Text += " (" + End.Reason + ")";
  return Text;
}

void Summarize(PeiCore &Core, BootSummary &Summary) {
  Summary.Dispatched = Core.DispatchLog();
  for (const auto &Record : Core.Ppis()) {
    Summary.Ppis.push_back(PpiName(*Record.Descriptor->Guid) + " by " + Record.InstalledBy);
  }
  EFI_PEI_HOB_POINTERS Hob;
  Hob.Raw = static_cast<UINT8 *>(Core.HobList());
  // Bounded walk: a module that broke a HOB header must not hang the report.
  for (size_t Count = 0; Count < 100000 && !END_OF_HOB_LIST(Hob.Raw); ++Count) {
    Summary.Hobs.push_back(HobText(Hob.Header));
    if (Hob.Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) {
      Summary.Hobs.push_back("(broken HOB: length below 8)");
      break;
    }
    Hob.Raw = static_cast<UINT8 *>(GET_NEXT_HOB(Hob.Raw));
  }
}

void WriteFile(const std::filesystem::path &File, const std::string &Text) {
  std::ofstream Out(File, std::ios::binary);
  Out << Text;
  if (!Out) throw std::runtime_error("cannot write " + File.string());
}

}  // namespace

std::optional<BoardProfile> BoardByName(const std::string &Name) {
  if (Name == "default") return BoardProfile::Default();
  return std::nullopt;
}

PeiPlatformData PeiDataForBoard(const BoardProfile &) {
  // The default board boots with full configuration, a clean BIST record and
  // an empty silicon policy; board issues add their own data.
  return PeiPlatformData();
}

std::vector<const ModuleDescriptor *> PeiDispatchOrder(const FirmwareVolume &Volume) {
  std::vector<const ModuleDescriptor *> Order;
  for (const char *Name : kFixedPeiOrder) {
    const ModuleDescriptor *Module = Volume.FindByName(Name);
    if (Module != nullptr && Module->Type == ImageType::Peim) Order.push_back(Module);
  }
  // The volume is sorted by name.
  for (const ModuleDescriptor &Module : Volume.Modules()) {
    if (Module.Type != ImageType::Peim) continue;
    if (std::find(Order.begin(), Order.end(), &Module) == Order.end()) Order.push_back(&Module);
  }
  return Order;
}

SimulatorResult RunSimulator(const SimulatorOptions &Options) {
  std::optional<BoardProfile> Board = BoardByName(Options.Board);
  if (!Board) throw std::runtime_error("unknown board " + Options.Board);
  std::error_code Ec;
  std::filesystem::create_directories(Options.Out, Ec);
  if (Ec) throw std::runtime_error("cannot create " + Options.Out.string());

  SimulatorResult Result;
  Machine &M = Machine::Create(*Board);
  if (Options.State && std::filesystem::exists(*Options.State)) {
    M.LoadState(*Options.State);
  }
  PcdDatabase::Instance().Clear();
  if (Options.Prepare) Options.Prepare(M);
  PcdDatabase::Instance().SaveDefaults();

  FirmwareVolume Volume = FirmwareVolume::FromFolder(Options.Images);
  Result.Problems = Volume.Problems();
  std::vector<const ModuleDescriptor *> Order = PeiDispatchOrder(Volume);
  PeiPlatformData PeiData = PeiDataForBoard(*Board);

  std::string Trace;
  unsigned MaxBoots = std::max(1u, Options.MaxBoots);
  for (unsigned Number = 1; Number <= MaxBoots; ++Number) {
    BootSummary Summary;
    Summary.Number = Number;
    size_t TraceStart = M.trace().Events().size();
    size_t PostCodeStart = M.port80().PostCodes().size();
    // Dynamic PCDs start each boot from the board's values.
    PcdDatabase::Instance().ResetToDefaults();

    // A boot gets fresh copies of every image, as after a real reset.
    std::vector<std::unique_ptr<LoadedImage>> Loaded;
    std::vector<DispatchItem> Items;
    for (const std::string &Name : DefaultPlatformStandInOrder()) {
      Items.push_back(*PlatformStandIn(Name, PeiData));
    }
    for (const ModuleDescriptor *Module : Order) {
      std::unique_ptr<LoadedImage> Image;
      std::string Error;
      if (EFI_ERROR(LoadImage(*Module, Image, &Error))) {
        if (Number == 1) Result.Problems.push_back(Error);
        continue;
      }
      Items.push_back({Module->Name, Module->FileGuid, Image->EntryAs<EFI_PEIM_ENTRY_POINT2>()});
      Loaded.push_back(std::move(Image));
    }

    std::unique_ptr<PeiCore> Core;
    PeiCore::Config Config;
    Config.BootMode = PeiData.BootMode;
    Summary.End = M.RunBoot([&] {
      Core = std::make_unique<PeiCore>(Config);
      Core->Dispatch(Items);
    });
    if (Core) Summarize(*Core, Summary);
    Core.reset();
    Loaded.clear();

    const auto &Codes = M.port80().PostCodes();
    for (size_t Index = std::min(PostCodeStart, Codes.size()); Index < Codes.size(); ++Index) {
      Summary.PostCodes.push_back(Codes[Index].ToText());
    }
    const auto &Events = M.trace().Events();
    Trace += "== boot " + std::to_string(Number) + " ==\n";
    for (size_t Index = std::min(TraceStart, Events.size()); Index < Events.size(); ++Index) {
      Trace += Events[Index].ToText() + "\n";
    }
    Result.Boots.push_back(std::move(Summary));

    if (Result.Boots.back().End.Kind == BootEndKind::None || Number == MaxBoots) break;
    M.Reboot();
  }

  if (Options.State) M.SaveState(*Options.State);
  WriteFile(Options.Out / "trace.txt", Trace);
  WriteFile(Options.Out / "summary.txt", SummaryText(Options, Result));
  return Result;
}

std::string SummaryText(const SimulatorOptions &Options, const SimulatorResult &Result) {
  std::ostringstream Out;
  Out << "board: " << Options.Board << "\n";
  Out << "images: " << Options.Images.string() << "\n";
  Out << "boots: " << Result.Boots.size() << "\n";
  for (const std::string &Problem : Result.Problems) Out << "problem: " << Problem << "\n";
  for (const BootSummary &Boot : Result.Boots) {
    Out << "\nboot " << Boot.Number << ": " << EndText(Boot.End) << "\n";
    Out << "  dispatched:";
    for (const auto &Record : Boot.Dispatched) Out << " " << Record.Name << "=" << StatusText(Record.Status);
    Out << "\n  post codes:";
    for (const std::string &Code : Boot.PostCodes) Out << " " << Code;
    Out << "\n  ppis:\n";
    for (const std::string &Ppi : Boot.Ppis) Out << "    " << Ppi << "\n";
    Out << "  hobs:\n";
    for (const std::string &Hob : Boot.Hobs) Out << "    " << Hob << "\n";
  }
  return Out.str();
}

}  // namespace Host
