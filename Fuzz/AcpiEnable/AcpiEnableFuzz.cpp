// The ACPI-enable software SMI (0xF0) as the operating system raises it,
// with the USB handoff and the NVS flags the platform asks for. What the
// operating system controls: the USB controller's BAR (anywhere: over SMRAM,
// just below it, zero, far above 4 GB) and command byte, the controller's
// registers behind that BAR (the capability list may loop or run off the
// window, the controller may never halt), the SMBus I/O base, the address in
// 0xCF8 of a configuration cycle it had begun, the shadowed video ROM and
// the contents of the NVS areas. A controller whose window reaches into
// SMRAM or DRAM (below the top of low DRAM, or from 4 GB up to the top of
// upper DRAM, as the memory code left them before the driver's entry), or is
// not assigned, must be left alone, any other handed off, 0xCF8 given back,
// and the NVS areas written only at the fields the handoff owns. The SMBus
// base is the input's too: the handoff's write to it goes nowhere where no
// device decodes the port, and the target discards the violation that names
// it. Whether the
// platform asks for the handoff at all is the input's too (the driver read it
// at its entry): without it, ACPI mode comes on and neither the controller
// nor the NVS areas are touched.
//
// Input: mode (bits 0-2 where the BAR lies: the controller's window, inside
// SMRAM, just below SMRAM, across SMRAM's top, the input's value, zero; bit
// 3 the controller halts when told to; bit 4 ACPI disable after; bit 5 the
// platform asks for no handoff), the
// raising processor, the BAR (8), the command byte, the capability length,
// HCCPARAMS (4), USBSTS (4), USBCMD (4), the SMBus base (2; 0 leaves it where
// the board put it), 0xCF8 (4), the video ROM's data-structure pointer (2),
// vendor (2) and device (2), the NVS fill byte, a count, then that many
// {offset (2), value (4)} controller register writes. The controller's
// registers answer at its BAR wherever no other device decodes.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include <DxeCore.h>
#include <SmmCore.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/SmiModel.h>
#include <Devices/Sa/PciFunctionModel.h>
#include <Devices/Sa/VideoRom.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/AcpiNvsAreas.h>
#include <Register/AcpiIoRegs.h>
#include <Register/AddressMap.h>
#include <Register/HostBridgeRegs.h>
#include <Services/ChipsetStandIns.h>

#include <cstdlib>
#include <stdexcept>

#include "AcpiEnableDiscards.h"
#include "AcpiPowerAccess.h"

EFI_STATUS EFIAPI ChipsetSmiDispatchEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

constexpr uint64_t kWindow = 0x10000;           // the controller's register window
constexpr uint64_t kUsbBar = 0xD1000000;        // where its registers answer
constexpr Host::PciFunction kUsb{1, 0, 0};
constexpr Host::PciFunction kSmbus{0, 31, 4};
constexpr Host::PciFunction kHostBridge{0, 0, 0};
constexpr uint64_t kFourGb = 0x100000000ull;
constexpr size_t kMaxWrites = 32;

struct Bench {
  Host::Machine *M;
  Host::Hub *H;
  Host::SmmCore *Core;
  Host::PciFunctionModel *Usb;
  Host::RegisterFile *Mmio;
  uint64_t MmioAt = kUsbBar;  // where its registers answer now
  Host::RegisterFile *Rom;
  Host::AcpiNvsAreasStandIn Areas;
  uint32_t Operational = 0;   // this input's operational base (the capability length)
  bool Halts = false;         // this input's controller halts when told to
  uint64_t LowDramTop = 0, HighDramTop = 0;  // the board's DRAM: below the first, from 4 GB to the second
};

Bench &Once() {
  static Bench *B = [] {
    auto *Made = new Bench{};
    Made->M = &Fuzz::OnceMachine();
    Made->H = &Host::InstallHub(*Made->M, Host::HubProfile::Named("default"));
    Host::DxeCore &Dxe = Fuzz::OnceDxeCore();
    Made->Core = &Host::SmmCore::Create();
    // The hub's SMI model lets go of the core it gates: the core goes first at exit.
    std::atexit([] { Host::SmmCore::Destroy(); });
    Host::InstallHubSmi(*Made->M, *Made->H);
    gSmst = Made->Core->Smst();
    Host::InstallChipsetNvsArea(Dxe);
    Host::InstallPciRootBridge(Dxe);
    Host::InstallPlatformInfo(Dxe, 1);
    Made->Areas = Host::InstallAcpiNvsAreas(Dxe);

    Host::InstallPciFunction(*Made->M, Host::PciFunctionSpec{"igd", 2, 0, 0x8086, 0x3E92, 0x030000});
    Made->Rom = &Host::InstallLegacyVideoRom(*Made->M, 0x8086, 0x0104);
    Made->Rom->KeepWriteLog(false);
    Host::PciFunctionSpec Xhci{"usb", 0, 0, 0x8086, 0x15B5, 0x0C0330};
    Xhci.Bars = {{0x10, kWindow, Host::PciBarSpec::Kind::Mem64}};
    Host::PciFunctionSpec Port{"rp", 28, 0, 0x8086, 0xA290, 0x060400};
    Port.Below = {Xhci};
    Host::PciSubtree Tree = Host::InstallPciFunction(*Made->M, Port);
    Made->Usb = Tree.Find("usb");
    Made->M->router().PciWrite({0, 28, 0}, 0x18, 4, 0x00010100);
    // Only the controller's log is read (cleared for each input); the SMBus
    // keeps its configuration in a file of its own.
    Fuzz::StopPciWriteLogs(*Made->M);
    Made->Usb->KeepWriteLog(true);
    if (Made->H->smbus() != nullptr) Made->H->smbus()->Config().KeepWriteLog(false);
    Made->Mmio = &Made->M->AddDevice<Host::RegisterFile>("usb-mmio", kWindow);
    Made->Mmio->KeepWriteLog(false);
    Made->M->router().ClaimMmio(kUsbBar, kWindow, Made->Mmio);
    // USBCMD is where the capability length says: a controller that halts
    // does so when its run bit is cleared, wherever that register lies.
    for (uint32_t At = 0; At < 0x100; At++) {
      Made->Mmio->OnWrite(At, [Made, At](uint64_t, uint32_t, uint64_t Value) {
        if (At != Made->Operational || (Value & 1) != 0 || !Made->Halts) return;
        Made->Mmio->Set(At + 4, 4, Made->Mmio->Get(At + 4, 4) | 1);
      });
    }
    // The memory map as the memory code leaves it, before the driver's entry.
    Made->LowDramTop = Made->M->Board().DramBelow4G & HostBridgeRegs::kTopOfLowDramMask;
    Made->HighDramTop = (kFourGb + Made->M->Board().DramAbove4G) & HostBridgeRegs::kHighMapMask;
    Made->M->router().PciWrite(kHostBridge, HostBridgeRegs::kTopOfLowDram, 4, uint32_t(Made->LowDramTop));
    Made->M->router().PciWrite(kHostBridge, HostBridgeRegs::kTouud, 4, uint32_t(Made->HighDramTop));
    Made->M->router().PciWrite(kHostBridge, HostBridgeRegs::kTouud + 4, 4, uint32_t(Made->HighDramTop >> 32));
    // Listed by the platform: the controller, one on bus 0 (skipped) and one that is not there.
    Host::InstallUsbHostControllerList(*Made->Core, {kUsb, {0, 20, 0}, {2, 0, 0}});
    if (Made->Core->RunDriverEntry([] { return ChipsetSmiDispatchEntry(gImageHandle, gST); }) != EFI_SUCCESS ||
        Made->Core->RunDriverEntry([] { return AcpiPowerEntry(gImageHandle, gST); }) != EFI_SUCCESS) {
      Fuzz::Fail("ACPI power management did not start");
    }
    return Made;
  }();
  return *B;
}

// The bytes of the NVS areas the handoff writes (with integrated graphics present).
bool HandoffField(size_t Area, size_t Offset) {
  switch (Area) {
    case 0: return Offset == ACPI_NVS_AREA1_OS_HANDOFF;
    case 1: return Offset == ACPI_NVS_AREA2_OS_HANDOFF;
    default:
      return Offset == ACPI_NVS_AREA3_OS_HANDOFF || Offset == ACPI_NVS_AREA3_GFX_LEGACY_ROM ||
             Offset == ACPI_NVS_AREA3_GFX_10 || Offset == ACPI_NVS_AREA3_GFX_15 || Offset == ACPI_NVS_AREA3_GFX_80 ||
             (Offset >= ACPI_NVS_AREA3_GFX_DEVICE_IDS && Offset < ACPI_NVS_AREA3_GFX_DEVICE_IDS + 20);
  }
}

void RunOne(const uint8_t *Data, size_t Size) {
  Bench &B = Once();
  Host::Machine &M = *B.M;
  Host::SmmCore &Core = *B.Core;
  Fuzz::ClearLogs(M);
  Core.ClearStatusCodes();
  Fuzz::Reader In(Data, Size);
  const uint8_t Mode = In.U8();
  const uint32_t Cpu = In.U8() % Core.Config().NumberOfCpus;
  uint64_t Bar = In.U64();
  const uint8_t Command = In.U8();
  const uint8_t CapLength = In.U8();
  const uint32_t HccParams = In.U32(), UsbStatus = In.U32(), UsbCommand = In.U32();
  const uint16_t SmbusBase = In.U16();
  const uint32_t Cf8 = In.U32();
  const uint16_t RomPointer = In.U16(), RomVendor = In.U16(), RomDevice = In.U16();
  const uint8_t Fill = In.U8();
  const size_t Writes = In.U8() % (kMaxWrites + 1);

  // Where the operating system put the controller (the BAR keeps 64 KB alignment).
  const uint64_t SmramBase = Core.SmramBase(), SmramTop = SmramBase + Core.SmramSpan();
  switch (Mode & 7) {
    case 1: Bar = (SmramBase + Bar % Core.SmramSpan()) & ~(kWindow - 1); break;
    case 2: Bar = (SmramBase & ~(kWindow - 1)) - kWindow; break;
    case 3: Bar = (SmramTop - 1) & ~(kWindow - 1); break;
    case 4: break;
    case 5: Bar = 0; break;
    default: Bar = kUsbBar; break;
  }
  Bar &= ~(kWindow - 1);
  M.router().PciWrite(kUsb, 0x10, 4, uint32_t(Bar) | 4);
  M.router().PciWrite(kUsb, 0x14, 4, uint32_t(Bar >> 32));
  M.router().PciWrite(kUsb, 0x04, 1, Command);
  const uint32_t CommandBefore = M.router().PciRead(kUsb, 0x04, 1);
  Bar = (uint64_t(M.router().PciRead(kUsb, 0x14, 4)) << 32 | M.router().PciRead(kUsb, 0x10, 4)) & ~uint64_t(0xF);
  // The window's last byte (the BAR keeps it from wrapping past 2^64).
  const uint64_t Last = Bar + (kWindow - 1);
  const bool InDram = Bar < B.LowDramTop || (Last >= kFourGb && Bar < B.HighDramTop);
  const bool Usable = Bar != 0 && !(Bar < SmramTop && Last >= SmramBase) && !InDram;
  // The controller's registers answer where its BAR says, unless another
  // device already decodes there.
  if (Usable && Bar != B.MmioAt) {
    M.router().Release(B.Mmio);
    try {
      M.router().ClaimMmio(Bar, kWindow, B.Mmio);
      B.MmioAt = Bar;
    } catch (const std::logic_error &) {
      M.router().ClaimMmio(kUsbBar, kWindow, B.Mmio);
      B.MmioAt = kUsbBar;
    }
  }

  // The controller's registers.
  for (uint64_t At = 0; At < kWindow; At += 8) B.Mmio->Set(At, 8, 0);
  B.Mmio->Set(0x00, 1, CapLength);
  B.Mmio->Set(0x10, 4, HccParams);
  for (size_t K = 0; K < Writes; K++) {
    uint16_t At = In.U16();
    B.Mmio->Set(At & 0xFFFC, 4, In.U32());
  }
  B.Operational = CapLength;
  B.Halts = (Mode & 0x08) != 0;
  B.Mmio->Set(CapLength + 4, 4, UsbStatus);
  B.Mmio->Set(CapLength, 4, UsbCommand);

  // The SMBus decodes where the operating system put it (0: where the board did).
  if (SmbusBase != 0) {
    M.router().PciWrite(kSmbus, 0x04, 1, 0);
    M.router().PciWrite(kSmbus, 0x20, 2, SmbusBase);
    try {
      M.router().PciWrite(kSmbus, 0x04, 1, 1);
    } catch (const std::logic_error &) {
      // Another device decodes those ports: they are its, the SMBus decodes none.
    }
  }
  B.Rom->Set(0x18, 2, RomPointer);
  if (RomPointer + 8u <= Host::kLegacyVideoRomSize) {
    B.Rom->Set(RomPointer + 4u, 2, RomVendor);
    B.Rom->Set(RomPointer + 6u, 2, RomDevice);
  }
  Fuzz::Bytes Areas[3];
  for (size_t A = 0; A < 3; A++) {
    for (size_t I = 0; I < ACPI_NVS_AREA_SIZE; I++) B.Areas.Area[A][I] = uint8_t(Fill ^ (I * 7) ^ A);
    Areas[A].assign(B.Areas.Area[A], B.Areas.Area[A] + ACPI_NVS_AREA_SIZE);
  }

  // The operating system was in the middle of a configuration cycle.
  M.router().IoWrite(AddressMap::kPciConfigAddressPort, 4, Cf8);
  const uint32_t Cf8Before = M.router().IoRead(AddressMap::kPciConfigAddressPort, 4);
  B.Usb->ClearWrites();  // what the handler writes from here on
  const bool Handoff = (Mode & 0x20) == 0;
  SetAcpiPowerHandoff(Handoff);
  Core.SetRunningCpu(Cpu);
  M.router().IoWrite(AddressMap::kApmControlPort, 1, 0xF0);
  Core.SetRunningCpu(0);
  Fuzz::Expect(M.router().IoRead(AddressMap::kPciConfigAddressPort, 4) == Cf8Before, "0xCF8 was not given back");

  const uint32_t AcpiBase = B.H->Profile().AcpiBase;
  Fuzz::Expect((M.router().IoRead(AcpiBase + AcpiIoRegs::kPm1Control, 4) & AcpiIoRegs::kSciEnable) != 0,
               "ACPI mode is not on");
  bool CommandWritten = false;
  for (const auto &W : B.Usb->Writes()) CommandWritten |= W.Offset <= 0x04 && W.Offset + W.Width > 0x04;
  if (!Usable) Fuzz::Expect(!CommandWritten, "a controller over SMRAM or DRAM, or unassigned, was enabled");
  if (Usable && Handoff) Fuzz::Expect(CommandWritten, "a controller clear of SMRAM and DRAM was not handed off");
  if (!Handoff) Fuzz::Expect(B.Usb->Writes().empty(), "the controller was handed off though the platform asks for no handoff");
  Fuzz::Expect(M.router().PciRead(kUsb, 0x04, 1) == CommandBefore, "the controller's command byte was not put back");
  for (size_t A = 0; A < 3; A++) {
    for (size_t I = 0; I < ACPI_NVS_AREA_SIZE; I++) {
      if (!Handoff) {
        Fuzz::Expect(B.Areas.Area[A][I] == Areas[A][I], "an NVS byte changed though the platform asks for no handoff");
      } else if (!HandoffField(A, I)) {
        Fuzz::Expect(B.Areas.Area[A][I] == Areas[A][I], "an NVS byte outside the handoff changed");
      }
    }
  }
  if (Handoff) {
    Fuzz::Expect(B.Areas.Area[0][ACPI_NVS_AREA1_OS_HANDOFF] == 1 && B.Areas.Area[1][ACPI_NVS_AREA2_OS_HANDOFF] == 1 &&
                     B.Areas.Area[2][ACPI_NVS_AREA3_OS_HANDOFF] == 1,
                 "the handoff flags are not set");
  }
  if (Mode & 0x10) {
    M.router().IoWrite(AddressMap::kApmControlPort, 1, 0xF1);
    Fuzz::Expect((M.router().IoRead(AcpiBase + AcpiIoRegs::kPm1Control, 4) & AcpiIoRegs::kSciEnable) == 0,
                 "ACPI mode is still on");
  }
}

std::vector<Fuzz::Bytes> Seeds() {
  auto Seed = [](uint8_t Mode, uint32_t HccParams, std::vector<std::pair<uint16_t, uint32_t>> Registers,
                 uint16_t SmbusBase = 0) {
    Fuzz::Bytes S = {Mode, 1};
    Fuzz::Put64(S, 0);
    Fuzz::Put8(S, 0x00);                 // command byte: decode off
    Fuzz::Put8(S, 0x80);                 // capability length
    Fuzz::Put32(S, HccParams);
    Fuzz::Put32(S, 0);                   // USBSTS: running
    Fuzz::Put32(S, 1);                   // USBCMD: run
    Fuzz::Put16(S, SmbusBase);
    Fuzz::Put32(S, 0x8000F840u);         // 0xCF8
    Fuzz::Put16(S, Host::kLegacyVideoRomPcirOffset);
    Fuzz::Put16(S, 0x8086);
    Fuzz::Put16(S, 0x160C);
    Fuzz::Put8(S, 0x3C);
    Fuzz::Put8(S, uint8_t(Registers.size()));
    for (auto [At, Value] : Registers) {
      Fuzz::Put16(S, At);
      Fuzz::Put32(S, Value);
    }
    return S;
  };
  const std::vector<std::pair<uint16_t, uint32_t>> Legacy = {{0x400, 0x00010401u}, {0x410, 0x00000002u}};
  std::vector<Fuzz::Bytes> Out;
  for (uint8_t Place = 0; Place < 6; Place++) Out.push_back(Seed(uint8_t(Place | 0x08), 0x0100u << 16, Legacy));
  Out.push_back(Seed(0x00, 0x0100u << 16, Legacy));                        // never halts
  Out.push_back(Seed(0x18, 0x0100u << 16, {{0x400, 0x00000402u}}));        // a capability pointing at itself
  Out.push_back(Seed(0x08, 0xFFFFu << 16, {}));                            // the list starts at the window's end
  Out.push_back(Seed(0x08, 0xFFFFFFFFu, {{0xFFFC, 0xFFFFFFFFu}}));
  Out.push_back(Seed(0x08, 0x0100u << 16, Legacy, 0xEFA0));                // the SMBus where the OS put it
  Out.push_back(Seed(0x28, 0x0100u << 16, Legacy));                        // the platform asks for no handoff
  Out.push_back(Seed(0x38, 0x0100u << 16, Legacy, 0xEFA0));                // no handoff, then ACPI disable
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"AcpiEnable", RunOne, Seeds, nullptr, Fuzz::kAcpiEnableDiscarded};
