// The drive-password message from outside SMM: the 72 bytes, the device list
// and the bridge block it points to, placed in ordinary memory, inside SMRAM,
// across SMRAM's start or around the end of the address space. A message
// that is taken must give a restore list within its bounds and an unlock
// that stays within the controller's ports; SMRAM is never read as a list.
// The records name any port below 32: the unlock puts a port's saved
// registers back whether the controller has the port or not, and those of a
// port past the controller's 2 KB register window go where no device
// decodes (the target discards the violation that names such a write).
//
// Each input is one boot of the driver: its entry, the message and maybe the
// S3 entry and resume. What a boot leaves in the SMM core (the entry's
// handler and notifications, the list's copy in SMRAM) stays until the core
// goes, as on the board: a new core every few thousand inputs drops it.
//
// Input: placement (1 byte: bits 0-1 the message, 2-3 the list, 4-5 the
// bridge block, 6 run the resume), then the 72-byte message, then up to
// eight device records and the 32-byte bridge block.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include <Devices/Hub/HubBoard.h>
#include <Devices/Storage/AhciController.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/SmmSxDispatch2.h>
#include <SmmCore.h>

#include "DrivePasswordS3CommDiscards.h"
#include "DriveUnlockResume.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kMessage = sizeof(DRIVE_PASSWORD_S3_COMM);
constexpr size_t kRecord = sizeof(DRIVE_PASSWORD_S3_DEVICE);
constexpr size_t kMaxRecords = 8;
constexpr uint64_t kAbar = Fuzz::kDrivePasswordAbar;  // where the controller's registers answer

EFI_STATUS EFIAPI SxRegister(CONST EFI_SMM_SX_DISPATCH2_PROTOCOL *, EFI_SMM_HANDLER_ENTRY_POINT2,
                             CONST EFI_SMM_SX_REGISTER_CONTEXT *, EFI_HANDLE *Handle) {
  *Handle = reinterpret_cast<EFI_HANDLE>(1);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SxUnRegister(CONST EFI_SMM_SX_DISPATCH2_PROTOCOL *, EFI_HANDLE) { return EFI_SUCCESS; }
EFI_SMM_SX_DISPATCH2_PROTOCOL mSx = {SxRegister, SxUnRegister};

// Boots (inputs) one SMM core serves: few enough that its SMRAM never fills
// with the lists' copies and the registrations stay small.
constexpr uint32_t kBootsPerCore = 4096;

// The SMM core of the boots to come, with the dispatch the entry needs.
Host::SmmCore &NewCore() {
  if (Host::SmmCore::Exists()) Host::SmmCore::Destroy();
  Host::SmmCore &Core = Host::SmmCore::Create();
  gSmst = Core.Smst();
  EFI_HANDLE Handle = nullptr;
  gSmst->SmmInstallProtocolInterface(&Handle, &gEfiSmmSxDispatch2ProtocolGuid, EFI_NATIVE_INTERFACE, &mSx);
  return Core;
}

struct Bench {
  Host::SmmCore *Core;
  uint8_t *Area;  // ordinary memory for the message and its blocks
  uint32_t Boots = 0;
};

Bench &Once() {
  static Bench B = [] {
    Host::Machine &M = Fuzz::OnceMachine();
    Host::InstallHub(M, Host::HubProfile::Named("default"));
    Host::AhciController &Ahci = M.AddDevice<Host::AhciController>(M);
    Host::AtaDriveSpec Spec;
    Host::AtaDrive &Drive = Ahci.AddDrive(0, Spec, std::make_shared<Host::DiskImage>(16));
    Drive.SetUserPassword("fuzz", true);
    M.router().PciWrite({0, 23, 0}, 0x24, 4, uint32_t(kAbar));
    M.router().PciWrite({0, 23, 0}, 0x04, 2, 0x6);
    // The resume writes back whatever registers the list names, on any function.
    Fuzz::StopPciWriteLogs(M);
    Fuzz::OnceDxeCore();
    Host::SmmCore &Core = NewCore();
    VOID *Area = nullptr;
    gBS->AllocatePool(EfiBootServicesData, 4096, &Area);
    return Bench{&Core, static_cast<uint8_t *>(Area)};
  }();
  return B;
}

uint64_t Place(uint8_t How, uint64_t Ordinary, Host::SmmCore &Core, uint64_t Length) {
  const uint64_t Base = Core.Smram().Base();
  switch (How & 3) {
    case 0: return Ordinary;
    case 1: return Base + 0x40;                  // inside SMRAM
    case 2: return Base - std::min<uint64_t>(Length, 16) / 2;  // across SMRAM's start
    default: return ~0ull - (Length / 2);        // around the end of the address space
  }
}

void RunOne(const uint8_t *Data, size_t Size) {
  Bench &B = Once();
  if (Size < 1 + kMessage) return;
  if (++B.Boots % kBootsPerCore == 0) B.Core = &NewCore();
  Host::SmmCore &Core = *B.Core;
  const uint8_t How = Data[0];
  DRIVE_PASSWORD_S3_COMM Message;
  std::memcpy(&Message, Data + 1, kMessage);
  const uint8_t *Rest = Data + 1 + kMessage;
  const size_t RestSize = Size - 1 - kMessage;
  uint8_t *List = B.Area + 128;
  uint8_t *Bridges = B.Area + 128 + kMaxRecords * kRecord;
  std::memset(B.Area, 0, 4096);
  std::memcpy(List, Rest, std::min(RestSize, kMaxRecords * kRecord + 32));
  // In ordinary memory the stated size is kept within the list the area holds.
  if ((How >> 2 & 3) == 0) {
    Message.DeviceList = uintptr_t(List);
    Message.DeviceListSize %= kMaxRecords * kRecord + 1;
  } else {
    Message.DeviceList = Place(How >> 2, uintptr_t(List), Core, Message.DeviceListSize);
  }
  Message.BridgeList = Place(How >> 4, uintptr_t(Bridges), Core, 32);

  if (EFI_ERROR(Core.RunDriverEntry([] { return DriveUnlockResumeEntry(gImageHandle, gST); }))) return;
  Core.WithSmramOpenForTest([&] {
    VOID *Buffer = (How & 3) == 1 ? Core.Smram().AllocatePool(kMessage) : static_cast<VOID *>(B.Area);
    if (Buffer == nullptr) return;
    std::memcpy(Buffer, &Message, kMessage);
    UINTN CommSize = (How & 3) == 2 ? kMessage - 1 : kMessage;
    Core.RunInsideSmi([&] { DrivePasswordS3CommHandler(nullptr, nullptr, Buffer, &CommSize); });
    if (Buffer != B.Area) Core.Smram().FreePool(Buffer);
  });
  if ((How & 0x40) != 0) {
    Core.RunInsideSmi([] {
      SaveResumeRegisterList(nullptr, nullptr, nullptr);
      DriveUnlockArmOnS3Entry(nullptr, nullptr, nullptr, nullptr);
      DriveUnlockOnResume(nullptr, nullptr, nullptr, nullptr);
    });
    const DRIVE_UNLOCK_PAGES *Pages = DriveUnlockPagesInUse();
    for (size_t K = 0; K < 512; K++)
      if (Pages->Data[K] != 0) __builtin_trap();  // a password left for the operating system
  }
  const DRIVE_UNLOCK_PAGES *Pages = DriveUnlockPagesInUse();
  for (UINT8 *Page : {Pages->Data, Pages->ReceivedFis, Pages->CommandList, Pages->CommandTable})
    gBS->FreePages(uintptr_t(Page), 1);
  Fuzz::ClearLogs(Fuzz::OnceMachine());
}

Fuzz::Bytes Input(uint8_t How, uint64_t ListSize, uint64_t BridgeCount, const std::vector<DRIVE_PASSWORD_S3_DEVICE> &Records) {
  Fuzz::Bytes In(1 + kMessage, 0);
  In[0] = How;
  DRIVE_PASSWORD_S3_COMM Message{};
  Message.DeviceListSize = ListSize;
  Message.BridgeCount = BridgeCount;
  std::memcpy(In.data() + 1, &Message, kMessage);
  for (const DRIVE_PASSWORD_S3_DEVICE &R : Records) {
    const uint8_t *P = reinterpret_cast<const uint8_t *>(&R);
    In.insert(In.end(), P, P + kRecord);
  }
  UINT32 Bridge[8] = {28u << 15};
  const uint8_t *P = reinterpret_cast<const uint8_t *>(Bridge);
  In.resize(1 + kMessage + kMaxRecords * kRecord, 0);
  In.insert(In.end(), P, P + sizeof Bridge);
  return In;
}

std::vector<Fuzz::Bytes> Seeds() {
  DRIVE_PASSWORD_S3_DEVICE Drive{};
  Drive.Device = 23;
  Drive.PortMultiplierPort = 0xFFFF;
  std::memcpy(Drive.Password, "fuzz", 4);
  DRIVE_PASSWORD_S3_DEVICE Wild = Drive;
  Wild.Port = 0xFFFF;
  Wild.Bus = 0xFFFFFFFF;
  return {Input(0x40, kRecord, 1, {Drive}),         Input(0x40, 2 * kRecord, 0, {Drive, Wild}),
          Input(0x00, 51, 0, {Drive}),              Input(0x00, kRecord, 9, {Drive}),
          Input(0x04, kRecord, 0, {Drive}),         Input(0x0C, 104, 0, {Drive}),
          Input(0x10, kRecord, 1, {Drive}),         Input(0x01, kRecord, 0, {Drive}),
          Input(0x02, kRecord, 0, {Drive}),         Input(0x40, 0, 0, {})};
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"DrivePasswordS3Comm", RunOne, Seeds, nullptr,
                                    Fuzz::kDrivePasswordS3CommDiscarded};
