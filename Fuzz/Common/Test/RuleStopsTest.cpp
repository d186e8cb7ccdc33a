// A fuzz run stops on every rule violation but those its target discards by
// design. The program's input entry, as libFuzzer calls it, runs a target
// whose input byte picks what an SMI handler does: write a port nobody
// decodes (the one the target discards, or another), free memory, memory
// the operating system owns after ExitBootServices, DRAM through a window
// nobody decodes, MMIO nobody decodes, or a register inside SMRAM; or which
// SMI source storms. What only a firmware fault makes ends the run with the
// rule's text as the machine names it; the discarded port does not, and
// leaves nothing behind for the next input.
//
// The target discards too what every other target's own filter discards
// (the same lists, built from their own files): each is held to its edge,
// a violation just inside what it discards going on, one just outside it
// (another port, an address one past the window, a storm the target's own
// source holds up) stopping the run.
#include "FuzzMachine.h"
#include "FuzzTarget.h"

#include "AcpiEnable/AcpiEnableDiscards.h"
#include "DrivePasswordS3Comm/DrivePasswordS3CommDiscards.h"
#include "HwMonitorQuery/HwMonitorQueryDiscards.h"
#include "PdControllerReplies/PdControllerRepliesDiscards.h"

#include <DxeCore.h>
#include <Machine.h>
#include <RuleViolations.h>
#include <SmmCore.h>
#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Pd/PdController.h>
#include <Register/AhciRegs.h>
#include <Register/HwMonitorEcRegs.h>
#include <Register/SmbusRegs.h>
#include <Services/PlatformSmmStandIns.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size);

namespace {

constexpr uint16_t kDiscardedPort = 0x4F0, kOtherPort = 0x4F4;
constexpr uint64_t kDramNobodyDecodes = 0x20000104ull;
constexpr uint64_t kMmioNobodyDecodes = 0xFEB00104ull;
constexpr char kStormingSource[] = "a source no target serves";

enum Injection : uint8_t {
  kNothing,
  kPort,
  kOtherPortWrite,
  kFreeMemory,
  kOsMemory,
  kDram,
  kSmramRegister,
  kMmio,
  kStorm,
  // With an operand (the 8 bytes after the kind): a byte write to that port,
  // a dword write to that address, from an SMI; a storm of the EC's alert.
  kPortAt,
  kMmioAt,
  kEcAlertStorm,
};

Host::SmmCore &Core() {
  static Host::SmmCore *Made = [] {
    Fuzz::OnceDxeCore();
    Host::SmmCore *Core = &Host::SmmCore::Create();
    std::atexit([] { Host::SmmCore::Destroy(); });
    return Core;
  }();
  return *Made;
}

// The machine state the other targets' filters read: the SMBus function's
// base register (no SMBus decodes it), the EC and three power-delivery
// controllers behind it.
struct Filters {
  Host::RegisterFile *SmbusConfig;
  Host::EmbeddedController *Ec;
  Host::PdControllers *Pd;
};

Filters &Installed() {
  static Filters *Made = [] {
    Host::Machine &M = Fuzz::OnceMachine();
    auto *F = new Filters{};
    F->SmbusConfig = &M.AddDevice<Host::RegisterFile>("smbus-config", 0x100);
    M.router().ClaimPci({0, 31, 4}, F->SmbusConfig);
    Host::EcSio Board = Host::InstallEcSio(M);
    F->Ec = Board.Ec;
    F->Pd = &Host::InstallPdControllers(M, Board,
                                        {{Host::PdController::Kind::Wide16, 0x40},
                                         {Host::PdController::Kind::Wide16, 0x42},
                                         {Host::PdController::Kind::Narrow8, 0x08}});
    return F;
  }();
  return *Made;
}

// The operating system takes over: boot services end with their memory its.
void ExitBootServices() {
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  gBS->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  std::vector<UINT8> Map(Size + 4 * DescriptorSize);
  Size = Map.size();
  if (gBS->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key, &DescriptorSize,
                        &Version) != EFI_SUCCESS ||
      gBS->ExitBootServices(gImageHandle, Key) != EFI_SUCCESS) {
    Fuzz::Fail("ExitBootServices failed");
  }
}

// A source asserted SMI after SMI with nothing changing: the machine's watch names the storm.
void Storm(const char *Source) {
  Host::SmiStormWatch Watch(Source);
  while (Watch.Again("held")) {
  }
}

void RunOne(const uint8_t *Data, size_t Size) {
  Host::SmmCore &Smm = Core();
  Host::Router &R = Host::Machine::Get().router();
  Fuzz::Reader In(Data, Size);
  const uint8_t What = In.U8();
  const uint64_t Operand = In.U64();
  switch (Size == 0 ? kNothing : What) {
    case kPort: Smm.RunInsideSmi([&] { R.IoWrite(kDiscardedPort, 1, 1); }); break;
    case kOtherPortWrite: Smm.RunInsideSmi([&] { R.IoWrite(kOtherPort, 1, 1); }); break;
    case kFreeMemory: {
      Host::MemoryRange &Arena = Host::Machine::Get().arena().Main();
      auto *Page = static_cast<volatile uint32_t *>(Arena.AllocatePages(1));
      Arena.FreePages((void *)Page, 1);
      Smm.RunInsideSmi([&] { Page[2] = 1; });
      break;
    }
    case kOsMemory: {
      void *Buffer = nullptr;
      gBS->AllocatePool(EfiBootServicesData, 64, &Buffer);
      ExitBootServices();
      Smm.RunInsideSmi([&] { static_cast<volatile uint8_t *>(Buffer)[8] = 1; });
      break;
    }
    case kDram: Smm.RunInsideSmi([&] { R.MmioWrite(kDramNobodyDecodes, 4, 1); }); break;
    case kSmramRegister: Smm.RunInsideSmi([&] { R.MmioRead(Smm.SmramBase(), 4); }); break;
    case kMmio: Smm.RunInsideSmi([&] { R.MmioWrite(kMmioNobodyDecodes, 4, 1); }); break;
    case kStorm: Storm(kStormingSource); break;
    case kPortAt: Smm.RunInsideSmi([&] { R.IoWrite(uint32_t(Operand), 1, 0xFF); }); break;
    case kMmioAt: Smm.RunInsideSmi([&] { R.MmioWrite(Operand, 4, 0); }); break;
    case kEcAlertStorm: Storm(Host::kEcAlertSmiSource); break;
    default: break;
  }
}

std::vector<Fuzz::Bytes> Seeds() { return {{kNothing}}; }

bool AtDiscardedPort(const std::string &Text) {
  return Fuzz::ViolationAddress(Text, Host::kSmmUndecodedIoWriteRule) == kDiscardedPort;
}

// Its own port, then every other target's list as that target has it.
const Fuzz::DiscardedViolation kDiscarded[] = {
    {Host::kSmmUndecodedIoWriteRule, "the inputs write this port on purpose", AtDiscardedPort},
    Fuzz::kAcpiEnableDiscarded[0],
    Fuzz::kDrivePasswordS3CommDiscarded[0],
    Fuzz::kHwMonitorQueryDiscarded[0],
    Fuzz::kPdControllerRepliesDiscarded[0],
};

void Feed(Injection What, uint64_t Operand = 0) {
  Fuzz::Bytes Input = {What};
  Fuzz::Put64(Input, Operand);
  LLVMFuzzerTestOneInput(Input.data(), Input.size());
}

class FuzzRuleStops : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FuzzRuleStops, ViolationsOnlyAFaultMakesStopTheRunWithTheRule) {
  const struct {
    Injection What;
    const char *Said;
  } kCases[] = {
      {kFreeMemory, "rule violation: SMM wrote free memory at 0x[0-9A-F]+ \\(inside an SMI\\)"},
      {kOsMemory, "rule violation: SMM wrote boot-services data at 0x[0-9A-F]+ after ExitBootServices: memory the "
                  "operating system owns"},
      {kDram, "rule violation: SMM wrote DRAM at 0x20000104 through MMIO \\(32 bits\\) that no device decodes"},
      {kSmramRegister, "rule violation: SMM register access inside SMRAM: 32-bit MMIO read at 0x"},
      {kOtherPortWrite, "rule violation: SMM wrote I/O port 0x4F4 \\(8 bits\\) that no device decodes"},
      {kMmio, "rule violation: SMM wrote MMIO 0xFEB00104 \\(32 bits\\) that no device decodes"},
      {kStorm, "rule violation: SMI storm: a source no target serves still asserted after 6 SMIs in a row"},
  };
  for (const auto &C : kCases) {
    SCOPED_TRACE(C.Said);
    EXPECT_EXIT(Feed(C.What), ::testing::KilledBySignal(SIGABRT), std::string("fuzz target RuleStops: ") + C.Said);
  }
}

TEST_F(FuzzRuleStops, WhatTheTargetDiscardsGoesOn) {
  for (int Again = 0; Again < 3; Again++) EXPECT_EQ(LLVMFuzzerTestOneInput(nullptr, 0), 0);
  const uint8_t Port = kPort;
  for (int Again = 0; Again < 3; Again++) EXPECT_EQ(LLVMFuzzerTestOneInput(&Port, 1), 0);
  EXPECT_TRUE(Host::RuleViolations().empty()) << "nothing left for the next input";
}

// Each target's own filter, at its edges. Every row sets all the state the
// filters read, so that only the row's own filter can match.
TEST_F(FuzzRuleStops, EachTargetsFilterDiscardsOnlyWhatItsFixtureMakes) {
  using namespace HwMonitorEcRegs;
  using Host::PdController;
  constexpr uint16_t kSmbusBase = 0xEFA0;
  constexpr uint64_t kAbar = Fuzz::kDrivePasswordAbar;
  constexpr uint64_t kPastThePorts = kAbar + AhciRegs::PortRegister(Fuzz::kDrivePasswordRecordPorts, 0);
  constexpr uint8_t kForeign = 0x02;   // an alert status bit no handler of the monitor serves
  constexpr uint8_t kNoSource = 0x08;  // an interrupt bit no controller's source has
  struct EcBytes {
    uint8_t AlertStatus, AlertEnable, SummaryStatus, SummaryEnable;
  };
  struct Edge {
    const char *Name;
    Injection What;
    uint64_t Operand;
    EcBytes Ec;
    std::array<uint8_t, 3> Interrupts;
    const char *Stops;  // nullptr: discarded
  };
  const Edge kEdges[] = {
      // AcpiEnable: the SMBus base the input set, and nothing beside it.
      {"the SMBus base", kPortAt, kSmbusBase, {}, {}, nullptr},
      {"the port above the SMBus base", kPortAt, kSmbusBase + 1, {}, {},
       "SMM wrote I/O port 0xEFA1 \\(8 bits\\) that no device decodes"},
      {"the port below the SMBus base", kPortAt, kSmbusBase - 1, {}, {},
       "SMM wrote I/O port 0xEF9F \\(8 bits\\) that no device decodes"},
      // DrivePasswordS3Comm: from the controller's window's end to the first port a record cannot name.
      {"just past the controller's window", kMmioAt, kAbar + AhciRegs::kAbarSize, {}, {}, nullptr},
      {"the last port a record names", kMmioAt, kPastThePorts - 4, {}, {}, nullptr},
      {"the end of the controller's window", kMmioAt, kAbar + AhciRegs::kAbarSize - 4, {}, {},
       "SMM wrote MMIO 0xFE2007FC \\(32 bits\\) that no device decodes"},
      {"one past the ports a record names", kMmioAt, kPastThePorts, {}, {},
       "SMM wrote MMIO 0xFE201100 \\(32 bits\\) that no device decodes"},
      // HwMonitorQuery: the alert held up by a bit in force that is not the monitor's.
      {"a foreign alert in force", kEcAlertStorm, 0, {kForeign, kAlertToSmm | kForeign, 0, 0}, {}, nullptr},
      {"the summary of another source", kEcAlertStorm, 0,
       {kAlertSummary, kAlertToSmm | kAlertSummary, 0x02, 0x03}, {}, nullptr},
      {"the hood, the monitor's own", kEcAlertStorm, 0, {kAlertHood, kAlertToSmm | kAlertHood, 0, 0}, {},
       "SMI storm: the EC alert still asserted"},
      {"the summary of the monitor", kEcAlertStorm, 0,
       {kAlertSummary, kAlertToSmm | kAlertSummary, kSummaryHwMonitor, kSummaryHwMonitor}, {},
       "SMI storm: the EC alert still asserted"},
      {"a foreign alert not enabled", kEcAlertStorm, 0, {kForeign, kAlertToSmm | kAlertHood, 0, 0}, {},
       "SMI storm: the EC alert still asserted"},
      // PdControllerReplies: a controller asserting a bit no source has.
      {"a bit no source has", kEcAlertStorm, 0, {}, {kNoSource, 0, 0}, nullptr},
      {"a bit no source has, on the third controller", kEcAlertStorm, 0, {}, {0, 0, 0x40}, nullptr},
      {"a port's own source", kEcAlertStorm, 0, {}, {PdController::kSourcePort0, 0, 0},
       "SMI storm: the EC alert still asserted"},
      {"every source of a controller", kEcAlertStorm, 0, {},
       {PdController::kSourceController | PdController::kSourcePort0 | PdController::kSourcePort1 |
            PdController::kSourceStatusOnly,
        0, 0},
       "SMI storm: the EC alert still asserted"},
  };
  Filters &F = Installed();
  for (const Edge &E : kEdges) {
    SCOPED_TRACE(E.Name);
    F.SmbusConfig->Set(SmbusRegs::kIoBase, 2, kSmbusBase | 1);  // the I/O space indicator
    F.Ec->SetRam(kAlertStatus, E.Ec.AlertStatus);
    F.Ec->SetRam(kAlertEnable, E.Ec.AlertEnable);
    F.Ec->SetRam(kSummaryStatus, E.Ec.SummaryStatus);
    F.Ec->SetRam(kSummaryEnable, E.Ec.SummaryEnable);
    for (size_t I = 0; I < E.Interrupts.size(); I++) F.Pd->At(I).SetInterrupt(E.Interrupts[I]);
    if (E.Stops == nullptr) {
      // In a process of its own too, so that a filter that lets it through fails this row alone.
      auto GoesOn = [&] {
        Feed(E.What, E.Operand);
        std::_Exit(Host::RuleViolations().empty() ? 0 : 1);  // nothing left for the next input
      };
      EXPECT_EXIT(GoesOn(), ::testing::ExitedWithCode(0), "");
    } else {
      EXPECT_EXIT(Feed(E.What, E.Operand), ::testing::KilledBySignal(SIGABRT),
                  std::string("fuzz target RuleStops: rule violation: ") + E.Stops);
    }
  }
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"RuleStops", RunOne, Seeds, nullptr, kDiscarded};
