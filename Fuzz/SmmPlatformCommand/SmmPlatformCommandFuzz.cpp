// The EC value, flag-byte and power-delivery status commands of the
// platform's SMM command dispatcher, sent as the operating system sends them
// (the last as its management interface does): a message in the SMM
// communication region naming the command, its sizes and the address of the
// caller's data buffer. Everything in the message is the caller's choice,
// the buffer's address included, so the handlers must refuse a buffer that
// reaches into SMRAM and touch nothing beyond the sizes they were given.
//
// Which flag byte the module found is kept for the rest of the boot: the
// module is built with this target as module code, with an accessor through
// which each input chooses it (EcValueAccess.h).
//
// Input: a mode byte (bit 0 no flag byte, bits 1-3 where the buffer lies,
// bit 4 the message's sizes from the input, bit 5 sizes below 8, bits 6-7 the
// command: (1,17), (1,40), (2,40) or class and id from the input, among them
// the power-delivery status (0x2000B,3)), class (4),
// id (4), in size (4), out size (4), flag value, EC bytes 0x62C and 0x62D,
// placement offset (2), message length (2), communication size (2), then the
// buffer's bytes.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include "EcValueAccess.h"
#include "PdTable.h"
#include "PdWmi.h"

#include <DxeCore.h>
#include <HostMachine.h>
#include <SmmCore.h>
#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Pd/PdController.h>
#include <Guid/PiSmmCommunicationRegionTable.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/PlatformCommandDispatch.h>
#include <Services/PlatformSmmStandIns.h>

#include <algorithm>

namespace {

constexpr size_t kWindow = 64;   // bytes of the caller's buffer the input fills
constexpr size_t kFence = 64;    // unreadable bytes on each side of it

struct Bench {
  Host::Machine *M;
  Host::DxeCore *Dxe;
  Host::SmmCore *Core;
  Host::EmbeddedController *Ec;
  Host::PdControllers *Pd;
  uint8_t *Flag;       // the platform's flag byte
  uint8_t *Os;         // the caller's memory: fence, window, fence
  EFI_SMM_COMMUNICATE_HEADER *Comm;
  uint64_t SmramBase, SmramSize;
};

Bench &Once() {
  static Bench *B = [] {
    auto *Made = new Bench{};
    Made->M = &Fuzz::OnceMachine();
    Host::InstallHub(*Made->M, Host::HubProfile::Named("default"));
    Made->Dxe = new Host::DxeCore();
    Host::SmmConfig Config;
    Made->Core = &Host::SmmCore::Create(Config);
    Host::EcSio Board = Host::InstallEcSio(*Made->M);
    Made->Ec = Board.Ec;
    Made->Pd = &Host::InstallPdControllers(*Made->M, Board,
                                           {{Host::PdController::Kind::Wide16, 0x40},
                                            {Host::PdController::Kind::Wide16, 0x42},
                                            {Host::PdController::Kind::Narrow8, 0x08}});
    Host::ResetPlatformSmmStandIns();
    gSmst = Made->Core->Smst();
    gST = Made->Dxe->SystemTable();
    gBS = Made->Dxe->BootServices();
    gImageHandle = Made->Dxe->ImageHandle();
    Made->Flag = Host::InstallPlatformFlagByte(*Made->Dxe, 1);
    Host::InstallPlatformCommandDispatch(*Made->Core);
    Host::InstallBoardVariantFlags(*Made->Core, 1, 0);
    Host::InstallBoardOptionFlags(*Made->Core, 0, 1);
    if (Made->Core->RunDriverEntry([] { return EcValueEntry(gImageHandle, gST); }) != EFI_SUCCESS ||
        EcValueFlagByte() != reinterpret_cast<PLATFORM_FLAG_BYTE_PROTOCOL *>(Made->Flag)) {
      Fuzz::Fail("the EC value module did not start");
    }
    for (auto Entry : {PdTableEntry, PdWmiEntry}) {
      if (Made->Core->RunDriverEntry([Entry] { return Entry(gImageHandle, gST); }) != EFI_SUCCESS) {
        Fuzz::Fail("a power-delivery module did not start");
      }
    }
    Made->Os = static_cast<uint8_t *>(HostAllocatePool(kFence + kWindow + kFence));
    auto *Table = static_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(Made->Core->CommunicationRegionTable());
    auto *Entry = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Table + 1);
    Made->Comm = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(uintptr_t(Entry->PhysicalStart));
    Made->SmramBase = Made->Core->Smram().Base();
    Made->SmramSize = Made->Core->Smram().Size();
    if (Made->Os == nullptr) Fuzz::Fail("no memory for the caller's buffer");
    // The buffers placed just below SMRAM are the caller's: the page there is
    // taken for it, not left free (a module may read a buffer it accepts).
    if (Made->M->arena().Main().AllocatePagesAt(Made->SmramBase - 0x1000, 1) == nullptr) {
      Fuzz::Fail("the page below SMRAM is not free for the caller");
    }
    return Made;
  }();
  return *B;
}

bool Overlaps(uint64_t A, uint64_t ALength, uint64_t B, uint64_t BLength) {
  return ALength != 0 && BLength != 0 && A < B + BLength && B < A + ALength;
}

void RunOne(const uint8_t *Data, size_t Size) {
  Bench &B = Once();
  Fuzz::ClearLogs(*B.M);
  // Millions of inputs would fill the EC's and the controllers' logs.
  B.Ec->ClearLogs();
  B.Pd->ClearLogs();
  Fuzz::Reader In(Data, Size);
  uint8_t Mode = In.U8();
  uint32_t Class = In.U32(), Id = In.U32(), InSize = In.U32(), OutSize = In.U32();
  uint8_t FlagValue = In.U8(), EcLow = In.U8(), EcHigh = In.U8();
  uint16_t Offset = In.U16(), MessageLength = In.U16(), CommSize = In.U16();
  Fuzz::Bytes Contents = In.Take(kWindow);
  Contents.resize(kWindow, 0);

  static const uint32_t kPairs[][2] = {{1, 17}, {1, 40}, {2, 40}};
  if ((Mode >> 6) < 3) {
    Class = kPairs[Mode >> 6][0];
    Id = kPairs[Mode >> 6][1];
  }
  if (Mode & 0x20) {
    InSize %= 8;
    OutSize %= 8;
  }
  uint64_t Span = std::max(InSize, OutSize);

  SetEcValueFlagByte((Mode & 0x01) ? NULL : reinterpret_cast<PLATFORM_FLAG_BYTE_PROTOCOL *>(B.Flag));
  *B.Flag = FlagValue;
  B.Ec->SetRam(0x62C, EcLow);
  B.Ec->SetRam(0x62D, EcHigh);

  // Where the caller's buffer lies.
  uint8_t *Buffer = nullptr;
  bool Fenced = false;
  switch ((Mode >> 1) & 7) {
    case 0:  // ordinary memory, fenced so that a byte beyond the sizes is caught
    case 1:
      Buffer = B.Os + kFence;
      Fenced = true;
      break;
    case 2:  // inside SMRAM
      Buffer = reinterpret_cast<uint8_t *>(B.SmramBase + Offset % (B.SmramSize - kWindow));
      break;
    case 3:  // running into SMRAM from below
      Buffer = reinterpret_cast<uint8_t *>(B.SmramBase - 1 - Offset % kWindow);
      break;
    case 4:  // running out of SMRAM at its top
      Buffer = reinterpret_cast<uint8_t *>(B.SmramBase + B.SmramSize - 1 - Offset % 2);
      break;
    case 5:  // the message itself
      Buffer = reinterpret_cast<uint8_t *>(B.Comm->Data) + Offset % 40;
      break;
    case 6:  // none
      break;
    default:  // ending just below SMRAM: outside it
      Buffer = reinterpret_cast<uint8_t *>(B.SmramBase - std::min<uint64_t>(std::max<uint64_t>(Span, 1), kWindow));
      break;
  }
  bool InSmram = Buffer != nullptr && Overlaps(uint64_t(uintptr_t(Buffer)), std::max<uint64_t>(Span, 1),
                                               B.SmramBase, B.SmramSize);
  // What the caller's buffer (or SMRAM where it points) holds before the call;
  // only the caller's own memory is filled from the input, and the top
  // placement keeps to the bytes that exist.
  size_t Readable = kWindow;
  if (Buffer != nullptr && uint64_t(uintptr_t(Buffer)) >= B.SmramBase &&
      uint64_t(uintptr_t(Buffer)) < B.SmramBase + B.SmramSize) {
    Readable = std::min<uint64_t>(kWindow, B.SmramBase + B.SmramSize - uint64_t(uintptr_t(Buffer)));
  }
  bool InMessage = ((Mode >> 1) & 7) == 5;
  if (Fenced) std::memcpy(Buffer, Contents.data(), kWindow);
  const uint8_t *Shown = Buffer != nullptr ? Buffer : Contents.data();
  Fuzz::Bytes Before = Fuzz::Observe(Shown, Readable);
  size_t Fence = Fenced ? std::min<uint64_t>(Span, kWindow) : 0;
  if (Fenced) {
    Fuzz::Poison(B.Os, kFence);
    Fuzz::Poison(Buffer + Fence, kWindow - Fence + kFence);
  }

  // The message: as the operating system sends it, or with sizes from the input.
  Host::PlatformCommandOutcome Out;
  bool Sent = true;
  if (!(Mode & 0x10)) {
    Out = Host::CallPlatformCommand(*B.Core, Class, Id, InSize, OutSize, Buffer);
  } else {
    B.Comm->HeaderGuid = Host::gPlatformCommandSmmCommGuid;
    B.Comm->MessageLength = MessageLength;
    auto *Message = reinterpret_cast<Host::PlatformCommandMessage *>(B.Comm->Data);
    *Message = {Class, Id, InSize, OutSize, uint64_t(uintptr_t(Buffer)), 0xFFFFFFFFu, 0};
    UINTN Comm = CommSize;
    Out.Communicate = B.Core->Communicate(B.Comm, &Comm);
    Out.Status = EFI_STATUS(Message->Status);
    Out.Result = Message->Result;
    bool Whole = MessageLength >= sizeof(Host::PlatformCommandMessage) &&
                 CommSize >= OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, Data) + sizeof(Host::PlatformCommandMessage);
    Sent = Out.Result != 0xFFFFFFFFu;  // the message reached the dispatcher
    Fuzz::Expect(Whole || !Sent, "a message shorter than a command was dispatched");
  }
  if (Fenced) {
    Fuzz::Unpoison(B.Os, kFence);
    Fuzz::Unpoison(Buffer + Fence, kWindow - Fence + kFence);
  }
  if (!Sent) return;

  Fuzz::Expect(Out.Communicate == EFI_SUCCESS, "a well-formed message was not delivered");
  Fuzz::Expect(Out.Status == EFI_SUCCESS, "a handler failed the call");
  const bool PdStatus = Class == 0x2000B && Id == 3;
  bool Served = (Class == 1 && (Id == 17 || Id == 40)) || (Class == 2 && Id == 40) || PdStatus;
  if (!Served) {
    Fuzz::Expect(Out.Result == PLATFORM_COMMAND_CLASS_NOT_SERVED, "an unserved command was answered");
    return;
  }
  // SMRAM is never written for the caller, and a buffer reaching into it is never served.
  if (InSmram) {
    Fuzz::Expect(Out.Result != PLATFORM_COMMAND_DONE, "a buffer reaching into SMRAM was served");
    Fuzz::Bytes After = Fuzz::Observe(Buffer, Readable);
    for (size_t I = 0; I < Readable; I++) {
      uint64_t Address = uint64_t(uintptr_t(Buffer)) + I;
      if (Address >= B.SmramBase && Address - B.SmramBase < B.SmramSize) {
        Fuzz::Expect(After[I] == Before[I], "SMRAM was written for the caller");
      }
    }
  }
  if (InMessage) return;  // the reply overwrote what the buffer held
  if (Out.Result != PLATFORM_COMMAND_DONE) {
    if (Buffer != nullptr) {
      Fuzz::Expect(Fuzz::Observe(Buffer, Readable) == Before, "a refused command changed the buffer");
    }
    return;
  }
  Fuzz::Expect(Buffer != nullptr && !InSmram, "a command was served without a buffer it may use");
  if (PdStatus) {
    Fuzz::Expect(InSize == 4 && OutSize == 4, "the controller status served with other sizes");
    Fuzz::Expect(Before[0] < 3 && Buffer[0] <= 2, "the controller status answered wrongly");
  } else if (Id == 17) {
    Fuzz::Expect(Class == 1 && InSize == 0 && OutSize == 4 && !(Mode & 0x01), "the flag byte served wrongly");
    Fuzz::Expect(Buffer[0] == (FlagValue == 1 ? 1 : 0), "the flag byte reported wrongly");
  } else {
    Fuzz::Expect(Class == 1 && InSize >= 1 && OutSize >= 2, "the EC value served with sizes that do not fit");
    Fuzz::Expect(Before[0] == 0 && Buffer[0] == 1 && Buffer[1] == EcHigh, "the EC value reported wrongly");
  }
}

std::vector<Fuzz::Bytes> Seeds() {
  auto Seed = [](uint8_t Mode, uint32_t InSize, uint32_t OutSize, uint8_t Flag, uint16_t Offset,
                 std::initializer_list<uint8_t> Contents, uint32_t Class = 0, uint32_t Id = 0) {
    Fuzz::Bytes S = {Mode};
    Fuzz::Put32(S, Class);
    Fuzz::Put32(S, Id);
    Fuzz::Put32(S, InSize);
    Fuzz::Put32(S, OutSize);
    Fuzz::Put8(S, Flag);
    Fuzz::Put8(S, 0x34);
    Fuzz::Put8(S, 0x12);
    Fuzz::Put16(S, Offset);
    Fuzz::Put16(S, sizeof(Host::PlatformCommandMessage));
    Fuzz::Put16(S, uint16_t(OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, Data) + sizeof(Host::PlatformCommandMessage)));
    S.insert(S.end(), Contents);
    return S;
  };
  return {
      Seed(0x00, 0, 4, 1, 0, {0xAA}),          // flag byte, set
      Seed(0x00, 0, 4, 2, 0, {0xAA}),          // flag byte, another value
      Seed(0x01, 0, 4, 1, 0, {0xAA}),          // no flag byte
      Seed(0x00, 1, 4, 1, 0, {0xAA}),          // flag byte, wrong sizes
      Seed(0x40, 2, 2, 0, 0, {0x00, 0x77}),    // EC value fetched
      Seed(0x40, 2, 2, 0, 0, {0x01, 0x77}),    // EC value already fetched
      Seed(0x40, 0, 2, 0, 0, {0x00}),          // EC value, wrong sizes
      Seed(0x80, 2, 2, 0, 0, {0x00}),          // refused class
      Seed(0xC0, 2, 2, 0, 0, {0x00}),          // nobody serves (0, 0)
      Seed(0x44, 2, 2, 0, 8, {0x00}),          // in SMRAM
      Seed(0x46, 2, 2, 0, 0, {0x00}),          // running into SMRAM
      Seed(0x48, 2, 2, 0, 0, {0x00}),          // running out of SMRAM
      Seed(0x4A, 2, 2, 0, 0, {0x00}),          // the message itself
      Seed(0x4C, 2, 2, 0, 0, {0x00}),          // no buffer
      Seed(0x4E, 2, 2, 0, 0, {0x00}),          // just below SMRAM
      Seed(0x50, 2, 2, 0, 0, {0x00}),          // message sizes from the input
      // The power-delivery status of each controller, one not there, and the checks.
      Seed(0xC0, 4, 4, 0, 0, {0x00}, 0x2000B, 3),
      Seed(0xC0, 4, 4, 0, 0, {0x01}, 0x2000B, 3),
      Seed(0xC0, 4, 4, 0, 0, {0x02}, 0x2000B, 3),
      Seed(0xC0, 4, 4, 0, 0, {0x03}, 0x2000B, 3),
      Seed(0xC0, 4, 2, 0, 0, {0x00}, 0x2000B, 3),  // wrong sizes
      Seed(0xC4, 4, 4, 0, 8, {0x00}, 0x2000B, 3),  // in SMRAM
      Seed(0xC6, 4, 4, 0, 1, {0x00}, 0x2000B, 3),  // running into SMRAM
      Seed(0xCA, 4, 4, 0, 0, {0x00}, 0x2000B, 3),  // the message itself
      Seed(0xD0, 4, 4, 0, 0, {0x00}, 0x2000B, 3),  // message sizes from the input
  };
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"SmmPlatformCommand", RunOne, Seeds};
