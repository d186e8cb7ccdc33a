// The chipset driver's I/O traps as the operating system reaches them: the
// link-programming trap whose address the driver publishes (any width, any
// byte of it, any value) and the read trap of port 0x61 (any processor, the
// port's own bits set by the operating system's writes), with the NVS bytes
// the handlers read (which links of device 23 to program and with what, and
// whether the port-0x61 trap stays paused) and the PWRM base the operating
// system wrote into the power manager (PMC 0x48, which the link programming
// reads for its LTR control) taken from the input. A zero write programs the
// links once until the next S3 entry and nothing else does; each processor's
// byte reads of port 0x61 see bit 4 toggle from its own bit, and nothing else
// changes that bit; a PWRM base over SMRAM or below the top of low DRAM (the
// memory code's, set before the driver's entry) is left alone (the machine
// names an SMM register access inside SMRAM, or a write to DRAM through a
// window no device decodes, which stops the run). Above that top the power
// manager's registers decode where the base puts them (nothing has locked
// the hub's decodes here, as before the platform's lock-down), so the LTR
// control's write reaches them; over a range another device decodes they
// decode nowhere and that device keeps the range. The target discards
// nothing.
//
// Each input starts from the trap state it chooses (the links programmed or
// not) with the port-0x61 trap running; the toggle bits carry on.
//
// Input: flags (bit 0 the links were programmed since the last S3 entry),
// the PWRM base's bits 16-31 (2; the firmware's is 0xFE00),
// NVS 0x1DD-0x1E5 (9), NVS 0x261, then up to eight operations: a kind byte
// (bits 0-1: 0 a write to the link trap, then width (1), byte (1) and value
// (4); 1 a byte read of port 0x61 by processor bits 2-7; 2 a write of the
// next byte to port 0x61; 3 nothing).
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include "ChipsetInitAccess.h"

#include <DxeCore.h>
#include <HostMachine.h>
#include <SmmCore.h>
#include <Devices/Hub/Device23Model.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/PcieRootPort.h>
#include <Devices/Hub/SmiModel.h>
#include <Guid/ChipsetConfigHob.h>
#include <Guid/HobList.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/PcieLinkTrapAddress.h>
#include <Register/AddressMap.h>
#include <Register/HostBridgeRegs.h>
#include <Register/PchRootPortRegs.h>
#include <Register/PchSidebandPorts.h>
#include <Register/PmcRegs.h>
#include <Register/SataRegs.h>
#include <Services/ChipsetStandIns.h>
#include <Services/RemoteBootStandIns.h>

#include <cstdlib>
#include <iterator>

EFI_STATUS EFIAPI ChipsetSmiDispatchEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

constexpr uint32_t kNvsLinkEnables = 0x1DD, kNvsLinkValues = 0x1E3, kNvsPort61Paused = 0x261;
constexpr uint32_t kLinkValueBias = 0x10;
constexpr size_t kMaxOperations = 8;
constexpr uint8_t kToggle = 0x10;
constexpr Host::PciFunction kPmc{0, 31, 2};
constexpr Host::PciFunction kHostBridge{0, 0, 0};

struct Bench {
  Host::Machine *M;
  Host::SmmCore *Core;
  Host::HubSmi *Smi;
  Host::Device23Model *Device23;
  Host::PcieRootPort *Root;
  uint8_t *Nvs;
  uint16_t TrapPort;
};

// The function numbers of the four ports of each root-port controller (0-3, then 4-7).
uint32_t Strap(uint32_t First) {
  uint32_t Value = 0;
  for (uint32_t N = 0; N < 4; N++) Value |= (First + N) << (4 * N);
  return Value;
}

uint32_t LowDramTop(Host::Machine &M) { return uint32_t(M.Board().DramBelow4G) & HostBridgeRegs::kTopOfLowDramMask; }

Bench &Once() {
  static Bench *B = [] {
    auto *Made = new Bench{};
    Made->M = &Fuzz::OnceMachine();
    Host::HubProfile Profile = Host::HubProfile::Named("default");
    const uint8_t Controllers[] = {PchPid::kRootPortController0, PchPid::kRootPortController1,
                                   PchPid::kRootPortController2, PchPid::kRootPortController3,
                                   PchPid::kRootPortController4, PchPid::kRootPortController5};
    for (size_t I = 0; I < 6; I++) {
      Profile.Sideband.push_back({Controllers[I], PchRootPortRegs::kControllerStrap, Strap(I % 2 ? 4 : 0)});
    }
    Host::Hub &H = Host::InstallHub(*Made->M, Profile);
    Host::DxeCore &Dxe = Fuzz::OnceDxeCore();
    Made->Core = &Host::SmmCore::Create();
    // The hub's SMI model lets go of the core it gates: the core goes first at exit.
    std::atexit([] { Host::SmmCore::Destroy(); });
    Made->Smi = &Host::InstallHubSmi(*Made->M, H);
    gSmst = Made->Core->Smst();
    Made->Nvs = Host::InstallChipsetNvsArea(Dxe).Area;
    Host::InstallPciRootBridge(Dxe);
    Dxe.DxeServices()->AddIoSpace(EfiGcdIoTypeIo, 0x2000, 0x1000);
    Dxe.DxeServices()->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xD0000000, 0x1000000, 0);
    Made->Device23 = new Host::Device23Model(*Made->M);

    // A root port with a device below it, whose links the trap programs.
    Host::PcieCapabilities RootCaps;
    RootCaps.DeviceCaps = 0x8001;
    RootCaps.LinkCaps = 0x00040C03;
    RootCaps.SlotCaps = PchRootPortRegs::kSlotHotPlugCapable;
    RootCaps.L1Caps = 0x1F | (0x28u << 8) | (1u << 16) | (5u << 19);
    RootCaps.Ltr = false;
    Host::PciFunctionSpec Port{"rp0", 28, 0, 0x8086, 0xA290, 0x060400};
    Port.MultiFunction = true;
    Port.Below = {Host::PciFunctionSpec{"ep0", 0, 0, 0x8086, 0x1539, 0x020000}};
    Host::PcieRootPort *Root = Made->Root = new Host::PcieRootPort(*Made->M, *Made->Smi, Port, RootCaps);
    Host::PcieCapabilities EndpointCaps;
    EndpointCaps.DeviceCaps = 0x8FC0;
    EndpointCaps.L1Caps = 0x1F | (0x32u << 8) | (2u << 16) | (3u << 19);
    Host::AddPcieCapabilities(*Root->Tree().Functions[1], EndpointCaps);
    // The device below answers only while the programming gives it a bus.
    for (Host::PciFunctionModel *F : Root->Tree().Functions) F->KeepWriteLog(false);

    // The platform's configuration HOBs: every port's policy, port-0x61 emulation on.
    uint8_t Config[1600] = {};
    ROOT_PORT_PM_POLICY Policies[CHIPSET_CONFIG_ROOT_PORT_POLICY_COUNT] = {};
    for (ROOT_PORT_PM_POLICY &P : Policies) {
      P.Flags0 = ROOT_PORT_POLICY_FLAGS0_SMM_HOT_PLUG;
      P.Aspm = ROOT_PORT_ASPM_AUTO;
      P.LtrEnable = 1;
      P.DefaultSnoopLatency = P.DefaultNonSnoopLatency = 0x1003;
    }
    std::memcpy(&Config[CHIPSET_CONFIG_ROOT_PORT_POLICY_OFFSET], Policies, sizeof Policies);
    Config[CHIPSET_CONFIG_PORT61_FLAGS_OFFSET] = CHIPSET_CONFIG_PORT61_EMULATION;
    uint8_t Pcie[32] = {};
    Pcie[CHIPSET_PCIE_CONFIG_TEMP_SECONDARY_BUS_OFFSET] = 0x20;
    Pcie[CHIPSET_PCIE_CONFIG_TEMP_SUBORDINATE_BUS_OFFSET] = 0x22;
    std::vector<UINT8> Hobs;
    Host::AppendGuidHob(Hobs, gChipsetConfigHobGuid, std::vector<UINT8>(std::begin(Config), std::end(Config)));
    Host::AppendGuidHob(Hobs, gChipsetPcieConfigHobGuid, std::vector<UINT8>(std::begin(Pcie), std::end(Pcie)));
    Host::EndHobList(Hobs);
    void *List = HostAllocatePool(Hobs.size());
    std::memcpy(List, Hobs.data(), Hobs.size());
    Dxe.InstallConfigurationTable(&gEfiHobListGuid, List);

    // The top of low DRAM as the memory code leaves it, before the driver's entry.
    Made->M->router().PciWrite(kHostBridge, HostBridgeRegs::kTopOfLowDram, 4, LowDramTop(*Made->M));

    if (Made->Core->RunDriverEntry([] { return ChipsetSmiDispatchEntry(gImageHandle, gST); }) != EFI_SUCCESS ||
        Made->Core->RunDriverEntry([] { return ChipsetInitEntry(gImageHandle, gST); }) != EFI_SUCCESS) {
      Fuzz::Fail("the chipset driver did not start");
    }
    PCIE_LINK_TRAP_ADDRESS_PROTOCOL *Address = nullptr;
    if (gBS->LocateProtocol(&gPcieLinkTrapAddressProtocolGuid, nullptr, (VOID **)&Address) != EFI_SUCCESS ||
        Address == nullptr || *Address == 0 || !ResumeChipsetInitPort61Trap()) {
      Fuzz::Fail("the driver's traps are not there");
    }
    Made->TrapPort = *Address;
    Fuzz::StopPciWriteLogs(*Made->M);
    // The power manager's LTR control is written whenever the links are programmed.
    const uint64_t Pwrm = Made->M->router().PciRead(kPmc, PmcRegs::kPwrmBase, 4) & PmcRegs::kPwrmBaseMask;
    if (auto *Ltr = dynamic_cast<Host::RegisterFile *>(Made->M->router().MmioOwner(Pwrm + PwrmRegs::kLtrControl))) {
      Ltr->KeepWriteLog(false);
    }
    return Made;
  }();
  return *B;
}

void RunOne(const uint8_t *Data, size_t Size) {
  Bench &B = Once();
  Host::Machine &M = *B.M;
  Host::SmmCore &Core = *B.Core;
  Fuzz::ClearLogs(M);
  // A PWRM base over DRAM has the link programming write plain DRAM, whose
  // pages the model keeps: none carries over to the next input.
  M.dram().Clear();
  Fuzz::Reader In(Data, Size);
  const uint8_t Flags = In.U8();
  const uint32_t Pwrm = uint32_t(In.U16()) << 16;
  const uint32_t PwrmRegister = M.router().PciRead(kPmc, PmcRegs::kPwrmBase, 4);
  M.router().PciWrite(kPmc, PmcRegs::kPwrmBase, 4, Pwrm | (PwrmRegister & PmcRegs::kPwrmBaseKeep));
  for (uint32_t I = kNvsLinkEnables; I < kNvsLinkValues + 3; I++) B.Nvs[I] = In.U8();
  B.Nvs[kNvsPort61Paused] = In.U8();
  bool Programmed = (Flags & 1) != 0;
  SetChipsetInitLinksProgrammed(Programmed);
  ResumeChipsetInitPort61Trap();
  for (uint32_t Link = 0; Link < 3; Link++) B.Device23->SetBanked(Link, SataRegs::kLinkValue, 0);

  bool Paused = false;
  bool ProgrammedHere = false;
  for (size_t Op = 0; Op < kMaxOperations && In.Left() > 0; Op++) {
    const uint8_t Kind = In.U8();
    switch (Kind & 3) {
      case 0: {  // the operating system asks for the links through the trap
        static const uint32_t kWidths[] = {1, 2, 4};
        const uint32_t Width = kWidths[In.U8() % 3];
        const uint32_t Byte = In.U8() % (5 - Width);
        const uint32_t Value = In.U32() & uint32_t((uint64_t(1) << (8 * Width)) - 1);
        M.router().IoWrite(B.TrapPort + Byte, Width, Value);
        if (Value == 0 && !Programmed) Programmed = ProgrammedHere = true;
        Fuzz::Expect(ChipsetInitLinksProgrammed() == (Programmed ? TRUE : FALSE),
                     Value == 0 ? "a zero write to the link trap did not program the links once"
                                : "a non-zero write to the link trap programmed the links");
        break;
      }
      case 1: {  // a processor reads port 0x61
        const uint32_t Cpu = (Kind >> 2) % Core.Config().NumberOfCpus;
        const uint64_t Mask = ChipsetInitPort61Mask();
        const uint8_t Port = B.Smi->Port61();
        Core.SetRunningCpu(Cpu);
        const uint32_t Read = M.router().IoRead(AddressMap::kNmiStatusControlPort, 1);
        Core.SetRunningCpu(0);
        if (Paused) {
          Fuzz::Expect(ChipsetInitPort61Mask() == Mask, "a read past the paused trap toggled a bit");
          break;
        }
        Fuzz::Expect(ChipsetInitPort61Mask() == (Mask ^ (uint64_t(1) << Cpu)), "the read toggled another bit");
        const uint8_t Expected = uint8_t((Port & ~kToggle) | (((Mask >> Cpu) & 1) == 0 ? kToggle : 0));
        Fuzz::Expect(Read == Expected, "port 0x61 read back wrongly");
        Paused = B.Nvs[kNvsPort61Paused] != 0;
        break;
      }
      case 2:  // the operating system drives the speaker bits
        M.router().IoWrite(AddressMap::kNmiStatusControlPort, 1, In.U8());
        break;
      default:
        break;
    }
  }
  // Device 23's links: the ones the NVS enables, with its value; the others untouched.
  for (uint32_t Link = 0; Link < 3 && ProgrammedHere; Link++) {
    const uint32_t Expected = B.Nvs[kNvsLinkEnables + Link] != 0 ? B.Nvs[kNvsLinkValues + Link] + kLinkValueBias : 0;
    Fuzz::Expect(B.Device23->Banked(Link, SataRegs::kLinkValue) == Expected, "a link of device 23 programmed wrongly");
  }
}

std::vector<Fuzz::Bytes> Seeds() {
  auto Seed = [](uint8_t Flags, Fuzz::Bytes Nvs, uint8_t Paused, Fuzz::Bytes Ops,
                 uint32_t Pwrm = AddressMap::kPchPwrmBase) {
    Fuzz::Bytes S = {Flags};
    Fuzz::Put16(S, uint16_t(Pwrm >> 16));
    Nvs.resize(9, 0);
    S.insert(S.end(), Nvs.begin(), Nvs.end());
    S.push_back(Paused);
    S.insert(S.end(), Ops.begin(), Ops.end());
    return S;
  };
  const Fuzz::Bytes Links = {1, 0, 1, 0, 0, 0, 5, 6, 7};
  std::vector<Fuzz::Bytes> Out;
  Out.push_back(Seed(0, Links, 0, {0, 2, 0, 0, 0, 0, 0}));                         // a dword zero write
  Out.push_back(Seed(0, Links, 0, {0, 0, 3, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));   // a byte of 5, then a zero byte
  Out.push_back(Seed(1, Links, 0, {0, 1, 2, 0, 0, 0, 0}));                        // programmed already
  Out.push_back(Seed(0, {}, 0, {2, 0x03, 1, 1, 1, 5, 1}));                         // reads by processors 0, 0, 1
  Out.push_back(Seed(0, {}, 1, {1, 1, 1}));                                        // the NVS pauses the trap
  Out.push_back(Seed(0, Links, 0, {1, 0, 2, 0, 0, 0, 0, 0x0D}));
  Out.push_back(Seed(0, Links, 0, {0, 2, 0, 0, 0, 0, 0}, 0x90000000u));          // PWRM moved above low DRAM
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"ChipsetInitTraps", RunOne, Seeds};
