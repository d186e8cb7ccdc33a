// LinkPowerSmm on a machine with a root port at 0:28.0 and an endpoint below
// it: requests through SMM communication, the boot script they leave and what
// a resume puts back; buffers in SMRAM and looping capability lists.
#include <DxeCore.h>
#include <HostMachine.h>
#include <Machine.h>
#include <SmmCore.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Sa/PciFunctionModel.h>
#include <Guid/PcieAspmSmmComm.h>
#include <Guid/PiSmmCommunicationRegionTable.h>
#include <Library/PciExpressLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SmmCommunication.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

EFI_STATUS EFIAPI LinkPowerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI PcieAspmHandler(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                  UINTN *CommBufferSize);

namespace {

constexpr Host::PciFunction kPort = {0, 28, 0};
constexpr Host::PciFunction kEndpoint = {2, 0, 0};
constexpr uint32_t kPortLinkControl = 0x60;      // capability at 0x50
constexpr uint32_t kEndpointLinkControl = 0x90;  // capability at 0x80

class LinkPowerTest : public ::testing::Test {
protected:
  void SetUp() override {
    M = &Host::Machine::Create(Host::BoardProfile::Default());
    Host::InstallHub(*M, Host::HubProfile::Named("default"));
    Host::PciFunctionSpec Endpoint{"nic", 0, 0, 0x8086, 0x1539, 0x020000};
    Host::PciFunctionSpec Port{"rp", 28, 0, 0x8086, 0x9D10, 0x060400};
    Port.Below = {Endpoint};
    Host::InstallPciFunction(*M, Port);
    Pci(kPort, 0x19, 1, 2);
    Pci(kPort, 0x1A, 1, 2);
    // Port: power management at 0x40, PCI Express at 0x50.
    Capabilities(kPort, {{0x40, 0x01, 0x50}, {0x50, 0x10, 0x00}});
    Pci(kPort, kPortLinkControl, 2, 0x0040);
    // Endpoint: PCI Express at 0x80 first.
    Capabilities(kEndpoint, {{0x80, 0x10, 0x00}});
    Pci(kEndpoint, kEndpointLinkControl, 2, 0x0101);

    Dxe = std::make_unique<Host::DxeCore>();
    Core = &Host::SmmCore::Create();
    gSmst = Core->Smst();
    gST = Dxe->SystemTable();
    gBS = Dxe->BootServices();
    gImageHandle = Dxe->ImageHandle();
    ASSERT_EQ(Core->RunDriverEntry([] { return LinkPowerEntry(gImageHandle, gST); }), EFI_SUCCESS);
  }
  void TearDown() override {
    gSmst = nullptr;
    gBS = nullptr;
    gST = nullptr;
    Host::SmmCore::Destroy();
    Dxe.reset();
  }

  uint32_t Pci(Host::PciFunction F, uint32_t Register, uint32_t Width) {
    return M->router().PciRead(F, Register, Width);
  }
  void Pci(Host::PciFunction F, uint32_t Register, uint32_t Width, uint32_t Value) {
    M->router().PciWrite(F, Register, Width, Value);
  }
  struct Cap {
    uint8_t At, Id, Next;
  };
  void Capabilities(Host::PciFunction F, std::initializer_list<Cap> List) {
    Pci(F, 0x06, 2, 0x0010);
    Pci(F, 0x34, 1, List.begin()->At);
    for (const Cap &C : List) {
      Pci(F, C.At, 1, C.Id);
      Pci(F, C.At + 1u, 1, C.Next);
    }
  }

  // A request sent through SMM communication from a buffer outside SMRAM.
  EFI_STATUS Send(uint8_t Device, uint8_t Function, uint8_t Aspm) {
    auto *Table = static_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(Core->CommunicationRegionTable());
    auto *Entry = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Table + 1);
    auto *Message = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(uintptr_t(Entry->PhysicalStart));
    Message->HeaderGuid = gPcieAspmSmmCommGuid;
    Message->MessageLength = sizeof(PCIE_ASPM_REQUEST);
    const uint8_t Bytes[3] = {Device, Function, Aspm};
    std::memcpy(Message->Data, Bytes, 3);
    UINTN Size = OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, Data) + 3;
    return Core->Communicate(Message, &Size);
  }

  // Boot-script entries as {address, byte}.
  std::vector<std::pair<uint64_t, uint8_t>> Script() const {
    std::vector<std::pair<uint64_t, uint8_t>> Out;
    for (const auto &E : Core->BootScript()) {
      EXPECT_EQ(E.Header.OpCode, uint32_t(EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE));
      EXPECT_EQ(E.Header.Width, uint32_t(EfiBootScriptWidthUint8));
      Out.emplace_back(E.Header.Address, E.Data.empty() ? 0xEE : E.Data[0]);
    }
    return Out;
  }
  static uint64_t Mmcfg(Host::PciFunction F, uint32_t Register) {
    return PCI_EXPRESS_BASE_ADDRESS + PCI_EXPRESS_LIB_ADDRESS(F.Bus, F.Device, F.Function, Register);
  }

  Host::Machine *M = nullptr;
  std::unique_ptr<Host::DxeCore> Dxe;
  Host::SmmCore *Core = nullptr;
};

TEST_F(LinkPowerTest, L1RequestSetsPortAndDeviceAndResumePutsThemBack) {
  // The operating system is in the middle of its own configuration cycle.
  M->router().IoWrite(0xCF8, 4, 0x8000F840u);
  ASSERT_EQ(Send(0x1C, 0, 0x0A), EFI_SUCCESS);
  EXPECT_EQ(M->router().IoRead(0xCF8, 4), 0x8000F840u);
  EXPECT_EQ(Pci(kPort, kPortLinkControl, 2), 0x0042u);
  EXPECT_EQ(Pci(kEndpoint, kEndpointLinkControl, 2), 0x0102u);
  using Entry = std::pair<uint64_t, uint8_t>;
  EXPECT_EQ(Script(), (std::vector<Entry>{{Mmcfg(kPort, kPortLinkControl), 0x42},
                                          {Mmcfg(kPort, 0x19), 2},
                                          {Mmcfg(kPort, 0x1A), 2},
                                          {Mmcfg(kEndpoint, kEndpointLinkControl), 0x02}}));

  // A resume finds the bus numbers gone and the links at power-on values.
  Pci(kEndpoint, kEndpointLinkControl, 2, 0x0100);
  Pci(kPort, kPortLinkControl, 2, 0x0040);
  Pci(kPort, 0x19, 2, 0);
  EXPECT_EQ(Core->ReplayBootScript(), 4u);
  EXPECT_EQ(Pci(kPort, kPortLinkControl, 2), 0x0042u);
  EXPECT_EQ(Pci(kPort, 0x19, 2), 0x0202u);
  EXPECT_EQ(Pci(kEndpoint, kEndpointLinkControl, 2), 0x0102u);
}

TEST_F(LinkPowerTest, PortWithoutSecondaryBusGetsOnlyItsOwnWrite) {
  Pci(kPort, 0x19, 2, 0);
  ASSERT_EQ(Send(28, 0, 0x0C), EFI_SUCCESS);
  EXPECT_EQ(Pci(kPort, kPortLinkControl, 2), 0x0043u);
  ASSERT_EQ(Core->BootScript().size(), 1u);
  EXPECT_EQ(Core->BootScript()[0].Header.Address, Mmcfg(kPort, kPortLinkControl));
}

// Lists without the capability, or that loop, leave the function alone.
TEST_F(LinkPowerTest, NoCapabilityOrLoopingListChangesNothing) {
  struct Case {
    const char *Name;
    uint16_t Status;
    uint8_t Pointer, Next;
  } Cases[] = {{"no capability list", 0x0000, 0x40, 0x50},
               {"pointer into the header", 0x0010, 0x3C, 0x00},
               {"unaligned pointer", 0x0010, 0x41, 0x00},
               {"looping list", 0x0010, 0x40, 0x40},
               {"all ones", 0x0010, 0xFF, 0xFF}};
  for (const Case &C : Cases) {
    TearDown();  // a fresh machine per case
    SetUp();
    Pci(kPort, 0x19, 2, 0);
    Pci(kPort, 0x06, 2, C.Status);
    Pci(kPort, 0x34, 1, C.Pointer);
    Pci(kPort, 0x40, 1, 0x01);
    Pci(kPort, 0x41, 1, C.Next);
    ASSERT_EQ(Send(28, 0, 0x0C), EFI_SUCCESS) << C.Name;
    EXPECT_EQ(Pci(kPort, kPortLinkControl, 2), 0x0040u) << C.Name;
    EXPECT_TRUE(Core->BootScript().empty()) << C.Name;
  }
}

// Requests the handler must not act on: a buffer in SMRAM or too short, a
// function that is not a root port. Device and function are masked to their bits.
TEST_F(LinkPowerTest, RefusesSmramBuffersShortRequestsAndOtherFunctions) {
  auto *Inside = static_cast<uint8_t *>(Core->Smram().AllocatePool(3));
  std::memcpy(Inside, "\x1c\x00\x0c", 3);
  UINTN Size = 3;
  EXPECT_EQ(PcieAspmHandler(nullptr, nullptr, Inside, &Size), EFI_SUCCESS);
  // Ending inside SMRAM, or running around the address space: never read.
  for (uint64_t Start : {Core->Smram().Base() - 2, Core->Smram().Base() + Core->Smram().Size() - 1}) {
    UINTN Long = Start < Core->Smram().Base() ? 3 : MAX_UINTN;
    EXPECT_EQ(PcieAspmHandler(nullptr, nullptr, reinterpret_cast<void *>(uintptr_t(Start)), &Long), EFI_SUCCESS);
  }
  auto *Outside = static_cast<uint8_t *>(HostAllocatePool(3));
  std::memcpy(Outside, "\x1c\x00\x0c", 3);
  Size = 2;
  EXPECT_EQ(PcieAspmHandler(nullptr, nullptr, Outside, &Size), EFI_SUCCESS);
  EXPECT_EQ(PcieAspmHandler(nullptr, nullptr, nullptr, &Size), EFI_SUCCESS);
  EXPECT_EQ(PcieAspmHandler(nullptr, nullptr, Outside, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Pci(kPort, kPortLinkControl, 2), 0x0040u);

  // The endpoint's own device number on bus 0 is no root port.
  ASSERT_EQ(Send(0, 0, 0x0F), EFI_SUCCESS);
  EXPECT_TRUE(Core->BootScript().empty());
  // Bits above the device and function numbers are dropped.
  Pci(kPort, 0x19, 2, 0);
  ASSERT_EQ(Send(0xFC, 0xF8, 0x04), EFI_SUCCESS);
  EXPECT_EQ(Pci(kPort, kPortLinkControl, 2), 0x0041u);
}

}  // namespace
