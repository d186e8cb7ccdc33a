// DriveUnlockResumeSmm on a machine with the hub and the AHCI controller on
// 0:23.0: the drive-password message and its checks, the restore list taken
// at SmmReadyToBoot, and the unlock on resume as register traces (goldens in
// Golden/, regenerated on purpose with QX_REGENERATE_GOLDEN=1).
#include <DxeCore.h>
#include <Machine.h>
#include <SmmCore.h>
#include <Devices/Hub/HubBoard.h>
#include <Register/HostBridgeRegs.h>
#include <Devices/Sa/PciFunctionModel.h>
#include <Devices/Storage/AhciController.h>
#include <Register/AhciRegs.h>
#include <Library/LockBoxLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SmmReadyToBoot.h>
#include <Protocol/SmmSxDispatch2.h>

#include "DriveUnlockResume.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

EFI_STATUS EFIAPI SmiEnableRestoreEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using namespace AhciRegs;

constexpr uint32_t kAbar = 0xFE200000u;  // where the test's platform places ABAR
constexpr uint32_t kSataAddress = 0x000B8000u;  // 0:23.0

// The sleep dispatch as far as the driver uses it: one S3-entry handler.
struct SxDispatch {
  EFI_SMM_SX_DISPATCH2_PROTOCOL Protocol{Register, UnRegister};
  static inline EFI_SMM_HANDLER_ENTRY_POINT2 S3Entry = nullptr;
  static EFI_STATUS EFIAPI Register(CONST EFI_SMM_SX_DISPATCH2_PROTOCOL *, EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                                    CONST EFI_SMM_SX_REGISTER_CONTEXT *Context, EFI_HANDLE *Handle) {
    if (Context->Type != SxS3 || Context->Phase != SxEntry) return EFI_INVALID_PARAMETER;
    S3Entry = Handler;
    *Handle = reinterpret_cast<EFI_HANDLE>(&S3Entry);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI UnRegister(CONST EFI_SMM_SX_DISPATCH2_PROTOCOL *, EFI_HANDLE) {
    S3Entry = nullptr;
    return EFI_SUCCESS;
  }
};

std::string Password(const char *Text) {
  std::string P(Text);
  P.resize(32, '\0');
  return P;
}

class DriveUnlockResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    M = &Host::Machine::Create(Host::BoardProfile::Default());
    Host::InstallHub(*M, Host::HubProfile::Named("default"));
    Ahci = &M->AddDevice<Host::AhciController>(*M);
    for (uint16_t Port : {1, 3, 4}) {
      Host::AtaDriveSpec Spec;
      Spec.Serial = "QXS000000" + std::to_string(Port);
      Spec.MasterPassword = "factory-master";
      Drives.push_back(std::make_unique<Host::AtaDrive>(Spec, std::make_shared<Host::DiskImage>(64)));
      Ahci->AttachDrive(Port, *Drives.back());
    }
    Drives[0]->SetUserPassword("user-one", false);
    Drives[1]->SetUserPassword("user-three", false);
    // The platform's PCI enumeration: ABAR placed, memory space and bus mastering on.
    M->router().PciWrite({0, 23, 0}, kCfgAbar, 4, kAbar);
    M->router().PciWrite({0, 23, 0}, 0x04, 2, 0x0006);
    M->router().PciWrite({0, 23, 0}, 0x3C, 1, 0x0B);
    // A bridge the tests name in the message (bus numbers and windows set).
    Host::PciFunctionSpec Bridge{"bridge", 28, 0, 0x8086, 0xA290, 0x060400};
    BridgeModel = Host::InstallPciFunction(*M, Bridge).Top();
    M->router().PciWrite({0, 28, 0}, 0x18, 4, 0x00020200);
    M->router().PciWrite({0, 28, 0}, 0x20, 4, 0xFE40FE30);
    M->router().PciWrite({0, 28, 0}, 0x04, 1, 0x06);

    Dxe = std::make_unique<Host::DxeCore>();
    Core = &Host::SmmCore::Create();
    gSmst = Core->Smst();
    gST = Dxe->SystemTable();
    gBS = Dxe->BootServices();
    gImageHandle = Dxe->ImageHandle();
    EFI_HANDLE Handle = nullptr;
    gSmst->SmmInstallProtocolInterface(&Handle, &gEfiSmmSxDispatch2ProtocolGuid, EFI_NATIVE_INTERFACE, &Sx.Protocol);
    ASSERT_EQ(Core->RunDriverEntry([] { return SmiEnableRestoreEntry(gImageHandle, gST); }), EFI_SUCCESS);
    ASSERT_EQ(Core->RunDriverEntry([] { return DriveUnlockResumeEntry(gImageHandle, gST); }), EFI_SUCCESS);
    // The sender's blocks are boot-services memory outside SMRAM.
    Dxe->AllocatePool(EfiBootServicesData, 8 * sizeof(DRIVE_PASSWORD_S3_DEVICE), reinterpret_cast<VOID **>(&List));
    Dxe->AllocatePool(EfiBootServicesData, DRIVE_PASSWORD_S3_BRIDGE_BLOCK_SIZE, reinterpret_cast<VOID **>(&Bridges));
    std::memset(Bridges, 0, DRIVE_PASSWORD_S3_BRIDGE_BLOCK_SIZE);
  }
  void TearDown() override {
    gSmst = nullptr;
    gBS = nullptr;
    gST = nullptr;
    Host::SmmCore::Destroy();
    Dxe.reset();
  }

  DRIVE_PASSWORD_S3_DEVICE Record(uint32_t Device, uint16_t Port, const std::string &Pw, uint32_t Flags = 0) {
    DRIVE_PASSWORD_S3_DEVICE R{};
    R.Device = Device;
    R.Port = Port;
    R.PortMultiplierPort = DRIVE_PASSWORD_S3_NO_PORT_MULTIPLIER;
    std::memcpy(R.Password, Pw.data(), 32);
    R.Flags = Flags;
    return R;
  }
  // Sends the message through SMM communication (as the platform's driver does).
  EFI_STATUS Send(const std::vector<DRIVE_PASSWORD_S3_DEVICE> &Records, uint64_t BridgeCount = 0,
                  uint64_t SizeOverride = ~0ull) {
    std::memcpy(List, Records.data(), Records.size() * sizeof(DRIVE_PASSWORD_S3_DEVICE));
    DRIVE_PASSWORD_S3_COMM Message{};
    Message.DeviceList = uintptr_t(List);
    Message.DeviceListSize = SizeOverride != ~0ull ? SizeOverride : Records.size() * sizeof(DRIVE_PASSWORD_S3_DEVICE);
    Message.BridgeList = uintptr_t(Bridges);
    Message.BridgeCount = BridgeCount;
    Message.Status = 0xA5A5;
    return Communicate(Message);
  }
  EFI_STATUS Communicate(DRIVE_PASSWORD_S3_COMM &Message, UINTN Size = sizeof(DRIVE_PASSWORD_S3_COMM)) {
    std::vector<uint8_t> Buffer(OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, Data) + Size);
    VOID *Comm = nullptr;
    Dxe->AllocatePool(EfiBootServicesData, Buffer.size(), &Comm);
    auto *Header = static_cast<EFI_SMM_COMMUNICATE_HEADER *>(Comm);
    Header->HeaderGuid = gDrivePasswordS3SmmCommGuid;
    Header->MessageLength = Size;
    std::memcpy(Header->Data, &Message, std::min<UINTN>(Size, sizeof Message));
    EFI_STATUS Status = Core->Communicate(Comm, nullptr);
    std::memcpy(&Message, Header->Data, std::min<UINTN>(Size, sizeof Message));
    Dxe->FreePool(Comm);
    return Status == EFI_SUCCESS ? EFI_STATUS(Message.Status) : Status;
  }
  int LockBoxByte() {
    UINT8 Byte = 0xEE;
    UINTN Length = 1;
    RETURN_STATUS Status = RETURN_NOT_FOUND;
    Core->RunInsideSmi([&] { Status = RestoreLockBox(&gDrivePasswordS3ListLockBoxGuid, &Byte, &Length); });
    return Status == RETURN_SUCCESS ? Byte : -1;
  }
  void ReadyToBoot() { Core->SignalReadyToBoot(); }
  // S3: the sleep SMI's entry handlers, power lost, then the resume's trigger.
  void SleepAndLosePower() {
    ASSERT_NE(SxDispatch::S3Entry, nullptr);
    Core->RunInsideSmi([] { SxDispatch::S3Entry(nullptr, nullptr, nullptr, nullptr); });
    M->Reset(Host::ResetKind::S3Resume);
  }
  void Trigger() {
    EFI_SMM_COMMUNICATE_HEADER *Header = nullptr;
    Dxe->AllocatePool(EfiBootServicesData, sizeof(EFI_SMM_COMMUNICATE_HEADER), reinterpret_cast<VOID **>(&Header));
    Header->HeaderGuid = gDriveUnlockOnResumeSmiGuid;
    Header->MessageLength = 0;
    Core->Communicate(Header, nullptr);
    Dxe->FreePool(Header);
  }
  // The accesses of the unlock, one line each, repeated lines counted: the
  // configuration cycles and the controller's registers (not the delays'
  // timer reads, which 0:31.2 and the ACPI timer port serve).
  std::string TraceOf(const std::function<void()> &Body) {
    Host::Trace &T = M->trace();
    T.EnableAll(false);
    for (Host::TraceKind K : {Host::TraceKind::Io, Host::TraceKind::Mmio, Host::TraceKind::Pci}) T.Enable(K, true);
    T.Clear();
    Body();
    std::vector<std::string> Lines;
    std::vector<size_t> Counts;
    for (const Host::TraceEvent &E : T.Events()) {
      if (E.Kind == Host::TraceKind::Io && (E.Address < 0xCF8 || E.Address > 0xCFF)) continue;
      if (E.Kind == Host::TraceKind::Pci && (E.Address >> 12) == ((0u << 8) | (31u << 3) | 2u)) continue;
      std::string Line = E.ToText();
      if (!Lines.empty() && Lines.back() == Line) {
        Counts.back()++;
      } else {
        Lines.push_back(Line);
        Counts.push_back(1);
      }
    }
    T.EnableAll(false);
    std::string Text;
    for (size_t K = 0; K < Lines.size(); K++)
      Text += Lines[K] + (Counts[K] > 1 ? " x" + std::to_string(Counts[K]) : "") + "\n";
    return Text;
  }
  void CompareGolden(const std::string &Name, const std::string &Text) {
    const std::filesystem::path File = std::filesystem::path(QX_DRIVE_UNLOCK_GOLDEN) / (Name + ".txt");
    if (const char *Regenerate = std::getenv("QX_REGENERATE_GOLDEN"); Regenerate != nullptr && *Regenerate == '1') {
      std::ofstream(File, std::ios::binary) << Text;
      return;
    }
    std::ifstream In(File, std::ios::binary);
    ASSERT_TRUE(In.good()) << File << " is missing: regenerate with QX_REGENERATE_GOLDEN=1";
    std::stringstream Golden;
    Golden << In.rdbuf();
    EXPECT_EQ(Text, Golden.str()) << "golden " << File;
  }
  uint32_t PortRegister(uint32_t Port, uint32_t Register) { return Ahci->Peek(AhciRegs::PortRegister(Port, Register)); }

  Host::Machine *M = nullptr;
  Host::AhciController *Ahci = nullptr;
  std::vector<std::unique_ptr<Host::AtaDrive>> Drives;
  Host::PciFunctionModel *BridgeModel = nullptr;
  std::unique_ptr<Host::DxeCore> Dxe;
  Host::SmmCore *Core = nullptr;
  SxDispatch Sx;
  DRIVE_PASSWORD_S3_DEVICE *List = nullptr;
  UINT32 *Bridges = nullptr;
};

// What the handler refuses, and how: the buffer untouched, or the status set.
TEST_F(DriveUnlockResumeTest, MessageChecksComeBeforeAnyCopy) {
  const auto One = std::vector<DRIVE_PASSWORD_S3_DEVICE>{Record(23, 1, Password("user-one"))};
  // A size other than 72 leaves the buffer as it was.
  for (UINTN Size : {UINTN(71), UINTN(73), UINTN(64)}) {
    DRIVE_PASSWORD_S3_COMM Message{};
    Message.Status = 0x1234;
    EXPECT_EQ(Communicate(Message, Size), 0x1234u) << Size;
  }
  // The message itself inside SMRAM: not read, not written.
  {
    auto *Inside = static_cast<DRIVE_PASSWORD_S3_COMM *>(Core->Smram().AllocatePool(sizeof(DRIVE_PASSWORD_S3_COMM)));
    std::memset(Inside, 0, sizeof *Inside);
    Inside->Status = 0x77;
    UINTN Size = sizeof *Inside;
    Core->RunInsideSmi([&] { DrivePasswordS3CommHandler(nullptr, nullptr, Inside, &Size); });
    Core->WithSmramOpenForTest([&] { EXPECT_EQ(Inside->Status, 0x77u); });
  }
  EXPECT_EQ(LockBoxByte(), -1) << "nothing was taken yet";
  // A list size that is not whole records: refused, and that was the message.
  EXPECT_EQ(Send(One, 0, 51), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Send(One), EFI_ACCESS_DENIED) << "a second message";
  EXPECT_EQ(Core->HandlerCount(&gDriveUnlockOnResumeSmiGuid), 0u);
}

TEST_F(DriveUnlockResumeTest, BlocksOutsideSmramAndWithinTheirBounds) {
  struct Case {
    const char *Name;
    std::function<void(DRIVE_PASSWORD_S3_COMM &)> Spoil;
    EFI_STATUS Expected;
  };
  const uint64_t SmramBase = Core->Smram().Base();
  const std::vector<Case> Cases = {
      {"nine bridges", [](DRIVE_PASSWORD_S3_COMM &C) { C.BridgeCount = 9; }, EFI_INVALID_PARAMETER},
      {"list in SMRAM", [&](DRIVE_PASSWORD_S3_COMM &C) { C.DeviceList = SmramBase + 0x100; }, EFI_ACCESS_DENIED},
      {"list ends in SMRAM", [&](DRIVE_PASSWORD_S3_COMM &C) { C.DeviceList = SmramBase - 52; C.DeviceListSize = 104; },
       EFI_ACCESS_DENIED},
      {"list wraps", [](DRIVE_PASSWORD_S3_COMM &C) { C.DeviceList = ~0ull - 51; C.DeviceListSize = 104; },
       EFI_ACCESS_DENIED},
      {"bridge block in SMRAM", [&](DRIVE_PASSWORD_S3_COMM &C) { C.BridgeList = SmramBase + 8; C.BridgeCount = 1; },
       EFI_ACCESS_DENIED},
      {"bridge block wraps", [](DRIVE_PASSWORD_S3_COMM &C) { C.BridgeList = ~0ull - 7; C.BridgeCount = 1; },
       EFI_ACCESS_DENIED},
  };
  for (const Case &C : Cases) {
    ASSERT_EQ(Core->RunDriverEntry([] { return DriveUnlockResumeEntry(gImageHandle, gST); }), EFI_SUCCESS);
    DRIVE_PASSWORD_S3_DEVICE R = Record(23, 1, Password("user-one"));
    std::memcpy(List, &R, sizeof R);
    DRIVE_PASSWORD_S3_COMM Message{};
    Message.DeviceList = uintptr_t(List);
    Message.DeviceListSize = sizeof R;
    Message.BridgeList = uintptr_t(Bridges);
    C.Spoil(Message);
    UINTN Size = sizeof Message;
    // Straight to the handler: the core's own check would already stop some of these.
    Core->RunInsideSmi([&] { DrivePasswordS3CommHandler(nullptr, nullptr, &Message, &Size); });
    EXPECT_EQ(EFI_STATUS(Message.Status), C.Expected) << C.Name;
    EXPECT_EQ(Core->HandlerCount(&gDriveUnlockOnResumeSmiGuid), 0u) << C.Name;
  }
}

TEST_F(DriveUnlockResumeTest, EmptyListGivesLockBoxZeroAndNoHandlers) {
  EXPECT_EQ(Send({}), EFI_SUCCESS);
  EXPECT_EQ(LockBoxByte(), 0);
  EXPECT_EQ(Core->HandlerCount(&gDriveUnlockOnResumeSmiGuid), 0u);
  ReadyToBoot();
  EXPECT_EQ(Core->HandlerCount(&gDrivePasswordS3SmmCommGuid), 0u) << "the message handler is gone";
  UINTN Count = 7;
  EXPECT_EQ(DriveUnlockRestoreList(&Count), nullptr);
  EXPECT_EQ(Count, 0u);
}

TEST_F(DriveUnlockResumeTest, NoMessageBeforeReadyToBootGivesLockBoxZeroAndRefusesLaterOnes) {
  ReadyToBoot();
  EXPECT_EQ(LockBoxByte(), 0);
  DRIVE_PASSWORD_S3_DEVICE R = Record(23, 1, Password("user-one"));
  EXPECT_EQ(Send({R}), EFI_NOT_FOUND) << "no handler takes it any more";
  DRIVE_PASSWORD_S3_COMM Message{};
  Message.DeviceList = uintptr_t(List);
  Message.DeviceListSize = sizeof R;
  UINTN Size = sizeof Message;
  Core->RunInsideSmi([&] { DrivePasswordS3CommHandler(nullptr, nullptr, &Message, &Size); });
  EXPECT_EQ(EFI_STATUS(Message.Status), EFI_ACCESS_DENIED);
}

// Bridges first, then one set per controller as the list changes controller,
// then device 23's three registers from the S3 save table.
TEST_F(DriveUnlockResumeTest, RestoreListOrder) {
  Bridges[0] = 28u << 15;
  Bridges[1] = 29u << 15;
  ASSERT_EQ(Send({Record(23, 1, Password("a")), Record(23, 3, Password("b")), Record(22, 0, Password("c"))}, 2),
            EFI_SUCCESS);
  EXPECT_EQ(LockBoxByte(), 1);
  ReadyToBoot();
  UINTN Count = 0;
  const RESUME_REGISTER_ENTRY *Entries = DriveUnlockRestoreList(&Count);
  ASSERT_EQ(Count, 9u * 2 + 9u * 2 + 3u);
  const uint32_t Bridge[9] = {0x18, 0x20, 0x3C, 0x1C, 0x24, 0x28, 0x2C, 0x30, 0x04};
  const uint32_t BridgeWidth[9] = {2, 2, 0, 1, 2, 2, 2, 2, 0};
  const uint32_t Controller[9] = {0x09, 0x3C, 0x10, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x04};
  const uint32_t ControllerWidth[9] = {0, 0, 2, 2, 2, 2, 2, 2, 0};
  for (uint32_t K = 0; K < 9; K++) {
    EXPECT_EQ(Entries[K].PciAddress, (28u << 15) + Bridge[K]) << K;
    EXPECT_EQ(Entries[K].Width, BridgeWidth[K]) << K;
    EXPECT_EQ(Entries[9 + K].PciAddress, (29u << 15) + Bridge[K]) << K;
    EXPECT_EQ(Entries[18 + K].PciAddress, kSataAddress + Controller[K]) << K;
    EXPECT_EQ(Entries[18 + K].Width, ControllerWidth[K]) << K;
    EXPECT_EQ(Entries[27 + K].PciAddress, (22u << 15) + Controller[K]) << K;
  }
  EXPECT_EQ(Entries[0].Value, 0x00020200u) << "read at SmmReadyToBoot";
  EXPECT_EQ(Entries[18 + 7].Value, kAbar);
  const uint32_t Extra[3][2] = {{0x90, 0}, {0x74, 1}, {0x92, 1}};
  for (uint32_t K = 0; K < 3; K++) {
    EXPECT_EQ(Entries[36 + K].PciAddress, kSataAddress + Extra[K][0]);
    EXPECT_EQ(Entries[36 + K].Width, Extra[K][1]);
  }
  // Messages are no longer taken.
  EXPECT_EQ(Core->HandlerCount(&gDrivePasswordS3SmmCommGuid), 0u);
}

// The whole resume on golden traces: configuration written back, each port
// opened on the engine's pages, IDENTIFY (the first drive answers only at the
// third attempt), UNLOCK, the port's registers put back.
TEST_F(DriveUnlockResumeTest, ResumeUnlocksBothDrivesAndLeavesNoPasswordBehind) {
  Bridges[0] = 28u << 15;
  Drives[0]->Faults = {{0xEC}, {0xEC}};
  ASSERT_EQ(Send({Record(23, 1, Password("user-one")), Record(23, 3, Password("factory-master"), 1)}, 1), EFI_SUCCESS);
  // What the sender does with its buffer afterwards does not matter.
  std::memset(List, 0, 2 * sizeof(DRIVE_PASSWORD_S3_DEVICE));
  ReadyToBoot();
  const uint32_t Clb = PortRegister(1, kPxClb), Cmd = PortRegister(1, kPxCmd);

  SleepAndLosePower();
  ASSERT_EQ(Drives[0]->State(), Host::AtaDrive::Security::Locked);
  ASSERT_EQ(Drives[1]->State(), Host::AtaDrive::Security::Locked);
  ASSERT_EQ(M->router().PciRead({0, 23, 0}, kCfgAbar, 4), 0u) << "power loss resets the configuration";
  const std::string Trace = TraceOf([&] { Trigger(); });
  CompareGolden("resume-unlock", Trace);

  EXPECT_EQ(Drives[0]->State(), Host::AtaDrive::Security::Unlocked);
  EXPECT_EQ(Drives[1]->State(), Host::AtaDrive::Security::Unlocked);
  ASSERT_FALSE(Drives[0]->Log.empty());
  EXPECT_EQ(Drives[0]->Log.back().Command, 0xF2);
  EXPECT_EQ(Drives[0]->Log.back().Word0, 0u) << "user password";
  EXPECT_EQ(Drives[1]->Log.back().Command, 0xF2);
  EXPECT_EQ(Drives[1]->Log.back().Word0, 1u) << "master record";
  size_t Identifies = 0;
  for (const auto &E : Drives[0]->Log) Identifies += E.Command == 0xEC;
  EXPECT_EQ(Identifies, 3u);
  EXPECT_EQ(M->router().PciRead({0, 23, 0}, kCfgAbar, 4), kAbar);
  EXPECT_EQ(M->router().PciRead({0, 28, 0}, 0x18, 4), 0x00020200u);
  EXPECT_EQ(PortRegister(1, kPxClb), Clb) << "the port's registers put back";
  EXPECT_EQ(PortRegister(1, kPxCmd), Cmd);
  // No password in the trace, none left in the pages the operating system can read.
  for (const char *Secret : {"user-one", "factory-master"}) {
    std::string Hex;
    for (const char *C = Secret; *C; C++) {
      char B[3];
      std::snprintf(B, sizeof B, "%02x", uint8_t(*C));
      Hex += B;
    }
    EXPECT_EQ(Trace.find(Secret), std::string::npos);
    EXPECT_EQ(Trace.find(Hex.substr(0, 8)), std::string::npos) << Secret;
  }
  const DRIVE_UNLOCK_PAGES *Pages = DriveUnlockPagesInUse();
  for (const uint8_t *Page : {Pages->Data, Pages->ReceivedFis, Pages->CommandList, Pages->CommandTable})
    for (size_t K = 0; K < 4096; K++)
      if (Page == Pages->Data) ASSERT_EQ(Page[K], 0) << "data page byte " << K;
  EXPECT_EQ(std::search(Pages->CommandTable, Pages->CommandTable + 4096, "user", "user" + 4),
            Pages->CommandTable + 4096);
}

// Four pages or none: a failed allocation frees the ones taken and registers nothing.
TEST_F(DriveUnlockResumeTest, EntryWithoutItsPagesRegistersNothing) {
  ReadyToBoot();  // the first entry's message handler goes away
  ASSERT_EQ(Core->HandlerCount(&gDrivePasswordS3SmmCommGuid), 0u);
  Host::MemoryRange &Pages = M->arena().Main();
  const size_t Free = Pages.FreePageCount();
  Pages.FailNthPageAllocation(3);
  EXPECT_EQ(Core->RunDriverEntry([] { return DriveUnlockResumeEntry(gImageHandle, gST); }), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Pages.FreePageCount(), Free);
  EXPECT_EQ(Core->HandlerCount(&gDrivePasswordS3SmmCommGuid), 0u);
}

// The resume writes through the AHCI base only where a controller decodes
// it: not at 0 (the restore list lost to a failed SMRAM allocation leaves
// the BAR as the power-up left it), nor inside low DRAM.
TEST_F(DriveUnlockResumeTest, AnUnassignedOrDramAhciBaseIsNeverWrittenThrough) {
  // The memory map as the resume's memory init leaves it: low DRAM up to 2 GB.
  M->dram().Configure(0x80000000ull, 0);
  auto MemoryInit = [&] { M->router().PciWrite({0, 0, 0}, HostBridgeRegs::kTopOfLowDram, 4, 0x80000000u); };
  ASSERT_EQ(Send({Record(23, 3, Password("user-three"))}), EFI_SUCCESS);
  Core->Smram().FailAllPoolAllocations(true);
  ReadyToBoot();
  Core->Smram().FailAllPoolAllocations(false);
  UINTN Count = 7;
  ASSERT_EQ(DriveUnlockRestoreList(&Count), nullptr);

  // (A write that reached DRAM would also be named as a rule violation and fail the test.)
  SleepAndLosePower();
  MemoryInit();
  ASSERT_EQ(M->router().PciRead({0, 23, 0}, kCfgAbar, 4), 0u);
  std::string Trace = TraceOf([&] { Trigger(); });
  EXPECT_EQ(Trace.find("mmio."), std::string::npos) << Trace;

  // The BAR placed inside DRAM (below the top of low DRAM) by whoever ran before.
  SleepAndLosePower();
  MemoryInit();
  M->router().PciWrite({0, 23, 0}, kCfgAbar, 4, 0x00100000u);
  Trace = TraceOf([&] { Trigger(); });
  EXPECT_EQ(Trace.find("mmio."), std::string::npos) << Trace;
  EXPECT_EQ(Drives[1]->State(), Host::AtaDrive::Security::Locked);
}

// A trigger is taken only after an S3 entry, and once.
TEST_F(DriveUnlockResumeTest, UnlockRunsOnlyOnTheResumePath) {
  ASSERT_EQ(Send({Record(23, 1, Password("user-one"))}), EFI_SUCCESS);
  ReadyToBoot();
  M->Reset(Host::ResetKind::S3Resume);  // power lost without the sleep SMI
  EXPECT_EQ(TraceOf([&] { Trigger(); }), "") << "not armed: nothing touched";
  EXPECT_EQ(Drives[0]->State(), Host::AtaDrive::Security::Locked);
  SleepAndLosePower();
  Trigger();
  EXPECT_EQ(Drives[0]->State(), Host::AtaDrive::Security::Unlocked);
  // Under the operating system a second trigger does nothing.
  EXPECT_EQ(TraceOf([&] { Trigger(); }), "");
}

// A controller that is gone or disabled is skipped; a port whose link never
// comes up keeps its drive locked and gets its registers back.
TEST_F(DriveUnlockResumeTest, SkippedControllersAndAPortThatNeverGetsReady) {
  ASSERT_EQ(Send({Record(31, 0, Password("x")), Record(23, 1, Password("user-one")), Record(23, 3, Password("user-three"))}),
            EFI_SUCCESS);
  Ahci->SetNeverReady(3, true);
  ReadyToBoot();
  const uint32_t Sctl = PortRegister(3, kPxSctl);
  SleepAndLosePower();
  const std::string Trace = TraceOf([&] { Trigger(); });
  CompareGolden("resume-never-ready", Trace);
  EXPECT_EQ(Drives[0]->State(), Host::AtaDrive::Security::Unlocked);
  EXPECT_EQ(Drives[1]->State(), Host::AtaDrive::Security::Locked);
  EXPECT_EQ(PortRegister(3, kPxSctl), Sctl);
  EXPECT_EQ(PortRegister(3, kPxClb), 0u);

  // ABAR reading all ones (memory space left off at the boot): skipped.
  ASSERT_EQ(Core->RunDriverEntry([] { return DriveUnlockResumeEntry(gImageHandle, gST); }), EFI_SUCCESS);
  M->router().PciWrite({0, 23, 0}, 0x04, 2, 0x0000);
  ASSERT_EQ(Send({Record(23, 1, Password("user-one"))}), EFI_SUCCESS);
  ReadyToBoot();
  SleepAndLosePower();
  const std::string Off = TraceOf([&] { Trigger(); });
  EXPECT_NE(Off.find("mmio.r32 fe200000 -> ffffffff (unclaimed)"), std::string::npos) << Off;
  EXPECT_EQ(Off.find("mmio.w"), std::string::npos) << Off;
  EXPECT_EQ(Drives[0]->State(), Host::AtaDrive::Security::Locked);
}

}  // namespace
