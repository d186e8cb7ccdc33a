// The two power-delivery handlers that take a buffer from outside SMM: the
// controller-table copy request (SMM communication) and the controller
// status command (the platform's command dispatcher). The caller chooses the
// buffer's address and sizes; a buffer in or reaching into SMRAM must be left
// alone and SMRAM never written, whatever else the input says.
//
// Input: a mode byte (bit 0 the status command instead of the copy request,
// bits 1-3 where the buffer lies), signature (4), communication size (2),
// in size (4), out size (4), controller index, placement offset (2), then the
// buffer's first bytes.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include "PdTable.h"
#include "PdWmi.h"

#include <HostMachine.h>
#include <SmmCore.h>
#include <Library/SmmServicesTableLib.h>
#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Pd/PdController.h>
#include <Protocol/PlatformCommandDispatch.h>
#include <Services/PlatformSmmStandIns.h>

#include <algorithm>

namespace {

constexpr size_t kWindow = 64;

struct Bench {
  Host::Machine *M;
  Host::SmmCore *Core;
  uint8_t *Os;
  uint64_t SmramBase, SmramSize;
  Host::EmbeddedController *Ec;
  Host::PdControllers *Pd;
};

Bench &Once() {
  static Bench *B = [] {
    auto *Made = new Bench{};
    Made->M = &Fuzz::OnceMachine();
    Host::InstallHub(*Made->M, Host::HubProfile::Named("default"));
    Fuzz::OnceDxeCore();
    Host::SmmConfig Config;
    Made->Core = &Host::SmmCore::Create(Config);
    Host::EcSio Board = Host::InstallEcSio(*Made->M);
    Made->Ec = Board.Ec;
    Made->Pd = &Host::InstallPdControllers(*Made->M, Board,
                               {{Host::PdController::Kind::Wide16, 0x40}, {Host::PdController::Kind::Wide16, 0x42},
                                {Host::PdController::Kind::Narrow8, 0x08}});
    Host::ResetPlatformSmmStandIns();
    gSmst = Made->Core->Smst();
    Host::InstallBoardVariantFlags(*Made->Core, 1, 0);
    Host::InstallBoardOptionFlags(*Made->Core, 0, 1);
    Host::InstallPlatformCommandDispatch(*Made->Core);
    for (auto Entry : {PdTableEntry, PdWmiEntry}) {
      if (Made->Core->RunDriverEntry([Entry] { return Entry(gImageHandle, gST); }) != EFI_SUCCESS) {
        Fuzz::Fail("a power-delivery module did not start");
      }
    }
    Made->Os = static_cast<uint8_t *>(HostAllocatePool(kWindow));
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

bool TouchesSmram(const Bench &B, uint64_t Address, uint64_t Length) {
  return Length != 0 && Address < B.SmramBase + B.SmramSize && B.SmramBase < Address + Length;
}

void RunOne(const uint8_t *Data, size_t Size) {
  Bench &B = Once();
  Fuzz::ClearLogs(*B.M);
  // What the last input's handlers did to the EC and the controllers is of
  // no use to this one: the logs stay bounded however many inputs run.
  B.Ec->ClearLogs();
  B.Pd->ClearLogs();
  Fuzz::Reader In(Data, Size);
  uint8_t Mode = In.U8();
  uint32_t Signature = In.U32();
  uint16_t CommSize = In.U16();
  uint32_t InSize = In.U32(), OutSize = In.U32();
  uint8_t Index = In.U8();
  uint16_t Offset = In.U16();
  Fuzz::Bytes Contents = In.Take(kWindow);
  Contents.resize(kWindow, 0);

  uint8_t *Buffer = nullptr;
  switch ((Mode >> 1) & 7) {
    case 2:  // inside SMRAM
      Buffer = reinterpret_cast<uint8_t *>(B.SmramBase + Offset % (B.SmramSize - kWindow));
      break;
    case 3:  // running into SMRAM from below
      Buffer = reinterpret_cast<uint8_t *>(B.SmramBase - 1 - Offset % 32);
      break;
    case 4:  // running out of SMRAM at its top
      Buffer = reinterpret_cast<uint8_t *>(B.SmramBase + B.SmramSize - 1 - Offset % 8);
      break;
    case 5:  // none
      break;
    default:  // the caller's own memory
      Buffer = B.Os;
      std::memcpy(Buffer, Contents.data(), kWindow);
      break;
  }
  bool StatusCommand = (Mode & 1) != 0;
  uint64_t Span = StatusCommand ? 4 : sizeof(PD_TABLE_COPY_REQUEST);
  bool Touches = Buffer != nullptr && TouchesSmram(B, uint64_t(uintptr_t(Buffer)), std::max<uint64_t>(Span, kWindow));
  // SMRAM around the buffer as it was.
  uint64_t From = B.SmramBase, Length = std::min<uint64_t>(B.SmramSize, 4096);
  if (Buffer != nullptr && TouchesSmram(B, uint64_t(uintptr_t(Buffer)), kWindow)) {
    From = std::max<uint64_t>(B.SmramBase, uint64_t(uintptr_t(Buffer)));
    Length = std::min<uint64_t>(kWindow, B.SmramBase + B.SmramSize - From);
  }
  Fuzz::Bytes Before = Fuzz::Observe(reinterpret_cast<void *>(From), Length);

  if (StatusCommand) {
    if (Buffer == B.Os) Buffer[0] = Index;
    UINT32 Result = 0xFFFFFFFF;
    EFI_STATUS Status = EFI_ABORTED;
    B.Core->RunInsideSmi([&] { Status = PdControllerStatusCommand(0x2000B, 3, InSize, OutSize, Buffer, &Result); });
    Fuzz::Expect(Status == EFI_SUCCESS, "the status command failed the call");
    if (Buffer == nullptr || InSize != 4 || OutSize != 4 || TouchesSmram(B, uint64_t(uintptr_t(Buffer)), 4)) {
      Fuzz::Expect(Result == PLATFORM_COMMAND_WRONG_SIZES, "a buffer it may not use was served");
    } else {
      Fuzz::Expect(Result == PLATFORM_COMMAND_DONE || Result == PLATFORM_COMMAND_REFUSED, "an unknown result");
      if (Result == PLATFORM_COMMAND_DONE) Fuzz::Expect(Buffer[0] <= 2, "an answer out of range");
    }
  } else {
    auto *Request = reinterpret_cast<PD_TABLE_COPY_REQUEST *>(Buffer);
    if (Buffer == B.Os) {
      Request->Signature = Signature;
      Request->Count = 0;
      Request->Table = nullptr;
    }
    UINTN Comm = CommSize;
    B.Core->RunInsideSmi([&] { PdTableCopyHandler(nullptr, nullptr, Buffer, (Mode & 0x10) ? nullptr : &Comm); });
    if (Buffer == B.Os && Request->Table != nullptr) {
      Fuzz::Expect(!(Mode & 0x10) && CommSize >= sizeof(PD_TABLE_COPY_REQUEST) &&
                       Signature == PD_TABLE_COPY_SIGNATURE && Request->Count == 3,
                   "a copy was made for a request that does not ask for one");
      gBS->FreePool(Request->Table);
    } else if (Buffer == B.Os) {
      Fuzz::Expect(Request->Count == 0, "a count without a copy");
    }
  }
  (void)Touches;
  Fuzz::Expect(Fuzz::Observe(reinterpret_cast<void *>(From), Length) == Before, "SMRAM was written for the caller");
}

std::vector<Fuzz::Bytes> Seeds() {
  auto Seed = [](uint8_t Mode, uint32_t Signature, uint16_t CommSize, uint32_t InSize, uint32_t OutSize,
                 uint8_t Index, uint16_t Offset) {
    Fuzz::Bytes S = {Mode};
    Fuzz::Put32(S, Signature);
    Fuzz::Put16(S, CommSize);
    Fuzz::Put32(S, InSize);
    Fuzz::Put32(S, OutSize);
    Fuzz::Put8(S, Index);
    Fuzz::Put16(S, Offset);
    return S;
  };
  return {
      Seed(0x00, PD_TABLE_COPY_SIGNATURE, sizeof(PD_TABLE_COPY_REQUEST), 0, 0, 0, 0),
      Seed(0x04, PD_TABLE_COPY_SIGNATURE, sizeof(PD_TABLE_COPY_REQUEST), 0, 0, 0, 16),
      Seed(0x06, PD_TABLE_COPY_SIGNATURE, sizeof(PD_TABLE_COPY_REQUEST), 0, 0, 0, 3),
      Seed(0x00, PD_TABLE_COPY_SIGNATURE, 8, 0, 0, 0, 0),
      Seed(0x01, 0, 0, 4, 4, 2, 0),
      Seed(0x07, 0, 0, 4, 4, 1, 2),
      Seed(0x09, 0, 0, 4, 4, 0, 5),
  };
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"PdSmramPlacement", RunOne, Seeds};
