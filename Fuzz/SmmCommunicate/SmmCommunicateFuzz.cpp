// SMM communication buffers: the DXE side and the operating system fill
// them, SMM code trusts them. A fuzzed buffer goes through the SMM core's
// Communicate to handlers like those of the core's tests, which check what
// the core guarantees them (a buffer outside SMRAM and a message that fits
// the buffer the caller gave), and to the system's own handlers, registered
// by their drivers' entries: the drive-password list and the resume unlock,
// the power-delivery table copy, the PCIe ASPM request and the platform's
// command dispatcher with the EC value and power-delivery status commands.
// The addresses a message carries point into a caller's scratch area (sizes
// kept within it) or anywhere in SMRAM, as the message's bytes say.
//
// The resume unlock exists only once a boot's drive-password list was taken:
// an input for it is a boot of the drive-password driver of its own (its
// entry, the list through Communicate, the S3 entry if the input says so),
// then the resume's SMI. What those boots leave in the SMM core (the
// handlers, notifications and the lists' copies in SMRAM) stays with it, so
// the target takes a new core every few thousand such boots.
//
// Input: selector, MessageLength (2 or 8 bytes), CommSize (2 or 8 bytes),
// GUID (16 bytes, used by selector 3: its first byte modulo 8 names one of
// the system's five handlers, 5-7 the GUID as it stands), then, for the
// resume unlock, the boot (a byte: bit 0 the S3 entry arms the unlock; the
// 72-byte drive-password message, its addresses placed as for a message of
// its own; a 2-byte count, then that many bytes of the caller's scratch area
// the list and bridge block are read from), then the message bytes.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include <DxeCore.h>
#include <HostMachine.h>
#include <SmmCore.h>
#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Pd/PdController.h>
#include <Devices/Sa/PciFunctionModel.h>
#include <Guid/DrivePasswordS3.h>
#include <Guid/PcieAspmSmmComm.h>
#include <Guid/PiSmmCommunicationRegionTable.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/PdControllerTable.h>
#include <Protocol/SmmSxDispatch2.h>
#include <Services/PlatformSmmStandIns.h>

#include "DriveUnlockResume.h"

#include <algorithm>
#include <functional>
#include <optional>

EFI_STATUS EFIAPI DriveUnlockResumeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI PdTableEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI PdWmiEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI LinkPowerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI EcValueEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

EFI_GUID kEchoGuid = {0x5C5C5C5C, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
EFI_GUID kCheckedGuid = {0x6D6D6D6D, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
EFI_GUID kUnknownGuid = {0x7E7E7E7E, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};

// The system's handlers, as selector 3 names them.
enum class System { DrivePassword, DriveUnlock, PdTableCopy, PcieAspm, PlatformCommand, Count };
const EFI_GUID *SystemGuid(System Which) {
  switch (Which) {
    case System::DrivePassword: return &gDrivePasswordS3SmmCommGuid;
    case System::DriveUnlock: return &gDriveUnlockOnResumeSmiGuid;
    case System::PdTableCopy: return &gPdControllerTableProtocolGuid;
    case System::PcieAspm: return &gPcieAspmSmmCommGuid;
    default: return &Host::gPlatformCommandSmmCommGuid;
  }
}

constexpr size_t kScratch = 1024;  // the caller's memory the message's addresses point into
// The longest message of the system's handlers that carries an address.
constexpr size_t kLongestMessage = sizeof(DRIVE_PASSWORD_S3_COMM);
static_assert(kLongestMessage >= sizeof(Host::PlatformCommandMessage) && kLongestMessage >= sizeof(PD_TABLE_COPY_REQUEST));

// Boots of the drive-password driver one SMM core serves: few enough that
// its SMRAM never fills with the lists' copies and its handler list stays short.
constexpr uint32_t kDriveBootsPerCore = 2048;

struct Bench {
  Host::Machine *M;
  Host::SmmCore *Core;
  uint8_t *Region;      // a communication region of the core, outside SMRAM
  size_t RegionSize;
  uint8_t *InSmram;     // a buffer inside SMRAM
  uint8_t *Scratch;     // the caller's own memory
  Host::EmbeddedController *Ec;
  Host::PdControllers *Pd;
  uint8_t *FlagByte;    // the platform's flag byte (boot-services memory, kept across cores)
  uint32_t DriveBoots = 0;
};

// The drive-password driver's S3-entry registration: the handler the sleep
// dispatch would run on the way into S3, run by the input's boot.
struct SleepHandler {
  EFI_SMM_HANDLER_ENTRY_POINT2 Handler = nullptr;
  EFI_SMM_SX_REGISTER_CONTEXT Context{};
} gS3Entry;

EFI_STATUS EFIAPI SxRegister(CONST EFI_SMM_SX_DISPATCH2_PROTOCOL *, EFI_SMM_HANDLER_ENTRY_POINT2 Handler,
                             CONST EFI_SMM_SX_REGISTER_CONTEXT *Context, EFI_HANDLE *Handle) {
  if (Context != nullptr && Context->Type == SxS3 && Context->Phase == SxEntry) gS3Entry = {Handler, *Context};
  *Handle = reinterpret_cast<EFI_HANDLE>(1);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SxUnRegister(CONST EFI_SMM_SX_DISPATCH2_PROTOCOL *, EFI_HANDLE) { return EFI_SUCCESS; }
EFI_SMM_SX_DISPATCH2_PROTOCOL mSx = {SxRegister, SxUnRegister};

// What the current input really gave the handlers: the message bytes after the
// header that exist in memory, and whether the caller stated a size.
struct Given {
  const uint8_t *Buffer = nullptr;
  size_t Bytes = 0;
  bool SizeStated = false;
  size_t StatedMessage = 0;
  int Calls = 0;
  const uint8_t *End = nullptr;  // the end of the caller's buffer (the region's)
} gGiven;

Bench &Once();

void CheckHandlerView(const VOID *CommBuffer, const UINTN *CommBufferSize) {
  Bench &B = Once();
  gGiven.Calls++;
  Fuzz::Expect(CommBuffer != nullptr && CommBufferSize != nullptr, "handler without a buffer");
  Fuzz::Expect(!B.Core->OverlapsSmram(uintptr_t(CommBuffer), *CommBufferSize), "handler given SMRAM");
  Fuzz::Expect(static_cast<const uint8_t *>(CommBuffer) == gGiven.Buffer + SMM_COMMUNICATE_HEADER_SIZE,
               "handler given another buffer");
  if (gGiven.SizeStated) {
    Fuzz::Expect(*CommBufferSize <= gGiven.StatedMessage, "message longer than the buffer stated");
  }
}

EFI_STATUS EFIAPI EchoHandler(EFI_HANDLE, CONST VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  CheckHandlerView(CommBuffer, CommBufferSize);
  // A handler reads the message it was given (as far as the input really has it).
  auto *Bytes = static_cast<uint8_t *>(CommBuffer);
  size_t Readable = std::min<size_t>(*CommBufferSize, gGiven.Bytes);
  volatile uint8_t Sum = 0;
  for (size_t I = 0; I < Readable; I++) Sum = Sum + Bytes[I];
  if (*CommBufferSize > 0 && gGiven.Bytes > 0) Bytes[0] = 0xEE;
  if (*CommBufferSize > 2) *CommBufferSize = 2;
  return EFI_SUCCESS;
}

// A handler written as SMM drivers are: its own check, then a fixed record.
EFI_STATUS EFIAPI CheckedHandler(EFI_HANDLE, CONST VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  CheckHandlerView(CommBuffer, CommBufferSize);
  if (*CommBufferSize < 16 || !SmmIsBufferOutsideSmmValid(uintptr_t(CommBuffer), *CommBufferSize)) {
    return EFI_SUCCESS;
  }
  if (gGiven.Bytes < 16) return EFI_SUCCESS;  // a caller that lied about its size: not the core's fault
  UINT64 Record[2];
  std::memcpy(Record, CommBuffer, sizeof Record);
  Record[1] = Record[0] ^ 0x5A5A5A5A5A5A5A5Aull;
  std::memcpy(CommBuffer, Record, sizeof Record);
  return EFI_SUCCESS;
}

// Called before each of the system's handlers (registered before their
// drivers): checks what the core hands them, and makes every byte past the
// size they are told unreadable, so that a handler reading past it is caught.
EFI_STATUS EFIAPI SpyHandler(EFI_HANDLE, CONST VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  CheckHandlerView(CommBuffer, CommBufferSize);
  const uint8_t *Told = static_cast<const uint8_t *>(CommBuffer);
  if (Told < gGiven.End && *CommBufferSize < size_t(gGiven.End - Told)) {
    Fuzz::Poison(Told + *CommBufferSize, size_t(gGiven.End - Told) - *CommBufferSize);
  }
  return EFI_WARN_INTERRUPT_SOURCE_PENDING;  // the next handler runs
}

// The SMM side of the bench: a new core with the platform's SMM pieces, the
// spies, the system's drivers and the core tests' handlers.
void StartCore(Bench &B) {
  if (Host::SmmCore::Exists()) Host::SmmCore::Destroy();
  B.Core = &Host::SmmCore::Create(Host::SmmConfig{});
  gSmst = B.Core->Smst();
  Host::ResetPlatformSmmStandIns();
  Host::PlatformSmm().FlagByte = B.FlagByte;
  Host::InstallPlatformCommandDispatch(*B.Core);
  Host::InstallBoardVariantFlags(*B.Core, 1, 0);
  Host::InstallBoardOptionFlags(*B.Core, 0, 1);
  EFI_HANDLE Sx = nullptr;
  gSmst->SmmInstallProtocolInterface(&Sx, &gEfiSmmSxDispatch2ProtocolGuid, EFI_NATIVE_INTERFACE, &mSx);
  for (int Which = 0; Which < int(System::Count); Which++) {
    EFI_HANDLE Spy = nullptr;
    gSmst->SmiHandlerRegister(SpyHandler, SystemGuid(System(Which)), &Spy);
  }
  for (auto Entry : {DriveUnlockResumeEntry, PdTableEntry, PdWmiEntry, LinkPowerEntry, EcValueEntry}) {
    if (B.Core->RunDriverEntry([Entry] { return Entry(gImageHandle, gST); }) != EFI_SUCCESS) {
      Fuzz::Fail("a driver with a communication handler did not start");
    }
  }
  auto *Table = static_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(B.Core->CommunicationRegionTable());
  auto *Entry = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Table + 1);
  B.Region = reinterpret_cast<uint8_t *>(uintptr_t(Entry->PhysicalStart));
  B.RegionSize = size_t(Entry->NumberOfPages) * EFI_PAGE_SIZE;
  B.InSmram = static_cast<uint8_t *>(B.Core->Smram().AllocatePool(256));
  EFI_HANDLE Handle = nullptr;
  gSmst->SmiHandlerRegister(EchoHandler, &kEchoGuid, &Handle);
  Handle = nullptr;
  gSmst->SmiHandlerRegister(CheckedHandler, &kCheckedGuid, &Handle);
}

Bench &Once() {
  static Bench *B = [] {
    auto *Made = new Bench{};
    Made->M = &Fuzz::OnceMachine();
    Host::InstallHub(*Made->M, Host::HubProfile::Named("default"));
    Host::InstallPciFunction(*Made->M, Host::PciFunctionSpec{"rp", 28, 0, 0x8086, 0xA290, 0x060400});
    Fuzz::StopPciWriteLogs(*Made->M);
    Host::DxeCore &Dxe = Fuzz::OnceDxeCore();
    Host::EcSio Board = Host::InstallEcSio(*Made->M);
    Made->Ec = Board.Ec;
    Made->Pd = &Host::InstallPdControllers(*Made->M, Board,
                                           {{Host::PdController::Kind::Wide16, 0x40},
                                            {Host::PdController::Kind::Wide16, 0x42},
                                            {Host::PdController::Kind::Narrow8, 0x08}});
    Made->FlagByte = Host::InstallPlatformFlagByte(Dxe, 1);
    Made->Scratch = static_cast<uint8_t *>(HostAllocatePool(kScratch));
    if (Made->Scratch == nullptr) Fuzz::Fail("no memory for the caller's scratch area");
    StartCore(*Made);
    return Made;
  }();
  return *B;
}

// The caller's memory at the input's offset, or SMRAM anywhere (top bit of
// the value); Span the bytes the handler is told lie there, kept within the
// scratch area (a caller owns no more than it has).
uint64_t Place(Bench &B, uint64_t Value, uint64_t *Span, uint64_t Fixed = 0) {
  if (Value >> 63) return B.Core->SmramBase() + Value % B.Core->SmramSpan();
  const uint64_t Offset = Value % (kScratch - Fixed + 1);
  if (Span != nullptr) *Span %= kScratch - Offset + 1;
  return uint64_t(uintptr_t(B.Scratch)) + Offset;
}

template <class T> void Field(Fuzz::Bytes &Message, size_t At, const std::function<T(T)> &Change) {
  if (At + sizeof(T) > Message.size()) return;
  T Value;
  std::memcpy(&Value, &Message[At], sizeof Value);
  Value = Change(Value);
  std::memcpy(&Message[At], &Value, sizeof Value);
}

// The addresses a message for one of the system's handlers carries.
void PlaceAddresses(Bench &B, System Which, Fuzz::Bytes &Message) {
  switch (Which) {
    case System::DrivePassword: {
      uint64_t ListSize = 0;
      if (Message.size() >= OFFSET_OF(DRIVE_PASSWORD_S3_COMM, DeviceListSize) + 8) {
        std::memcpy(&ListSize, &Message[OFFSET_OF(DRIVE_PASSWORD_S3_COMM, DeviceListSize)], 8);
      }
      Field<uint64_t>(Message, OFFSET_OF(DRIVE_PASSWORD_S3_COMM, DeviceList),
                      [&](uint64_t V) { return Place(B, V, &ListSize); });
      Field<uint64_t>(Message, OFFSET_OF(DRIVE_PASSWORD_S3_COMM, DeviceListSize), [&](uint64_t) { return ListSize; });
      Field<uint64_t>(Message, OFFSET_OF(DRIVE_PASSWORD_S3_COMM, BridgeList),
                      [&](uint64_t V) { return Place(B, V, nullptr, DRIVE_PASSWORD_S3_BRIDGE_BLOCK_SIZE); });
      break;
    }
    case System::PlatformCommand: {
      uint64_t Span = 0;
      Field<uint32_t>(Message, OFFSET_OF(Host::PlatformCommandMessage, InSize), [&](uint32_t V) {
        Span = V;
        return V;
      });
      Field<uint32_t>(Message, OFFSET_OF(Host::PlatformCommandMessage, OutSize), [&](uint32_t V) {
        Span = std::max<uint64_t>(Span, V);
        return V;
      });
      const uint64_t Stated = Span;
      Field<uint64_t>(Message, OFFSET_OF(Host::PlatformCommandMessage, Buffer),
                      [&](uint64_t V) { return Place(B, V, &Span); });
      if (Span != Stated) {
        Field<uint32_t>(Message, OFFSET_OF(Host::PlatformCommandMessage, InSize),
                        [&](uint32_t V) { return uint32_t(std::min<uint64_t>(V, Span)); });
        Field<uint32_t>(Message, OFFSET_OF(Host::PlatformCommandMessage, OutSize),
                        [&](uint32_t V) { return uint32_t(std::min<uint64_t>(V, Span)); });
      }
      break;
    }
    case System::PdTableCopy:  // the handler fills the address in
      Field<uint64_t>(Message, OFFSET_OF(PD_TABLE_COPY_REQUEST, Table), [](uint64_t) { return uint64_t(0); });
      break;
    default:
      break;
  }
}

// A boot of the drive-password driver up to the resume's SMI: its entry, the
// list through Communicate as its caller sends it, and the S3 entry if the
// input asks for it.
void BootDrivePasswordDriver(Bench &B, Fuzz::Reader &In) {
  const uint8_t Boot = In.U8();
  Fuzz::Bytes List = In.Take(sizeof(DRIVE_PASSWORD_S3_COMM));
  List.resize(sizeof(DRIVE_PASSWORD_S3_COMM), 0);
  const Fuzz::Bytes Caller = In.Take(In.U16() % (kScratch + 1));

  // The last boot's pages go with it; the entry takes new ones.
  const DRIVE_UNLOCK_PAGES *Pages = DriveUnlockPagesInUse();
  for (UINT8 *Page : {Pages->Data, Pages->ReceivedFis, Pages->CommandList, Pages->CommandTable}) {
    if (Page != nullptr) gBS->FreePages(uintptr_t(Page), 1);
  }
  gS3Entry = {};
  if (++B.DriveBoots % kDriveBootsPerCore == 0) {
    StartCore(B);  // the new core's entries are this boot's
  } else if (B.Core->RunDriverEntry([] { return DriveUnlockResumeEntry(gImageHandle, gST); }) != EFI_SUCCESS) {
    Fuzz::Fail("the drive-password driver did not start");
  }
  std::memset(B.Scratch, 0, kScratch);
  if (!Caller.empty()) std::memcpy(B.Scratch, Caller.data(), Caller.size());
  PlaceAddresses(B, System::DrivePassword, List);

  auto *Header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(B.Region);
  Header->HeaderGuid = gDrivePasswordS3SmmCommGuid;
  Header->MessageLength = List.size();
  std::memcpy(Header->Data, List.data(), List.size());
  UINTN CommSize = SMM_COMMUNICATE_HEADER_SIZE + List.size();
  gGiven = {};
  gGiven.Buffer = B.Region;
  gGiven.Bytes = List.size();
  gGiven.SizeStated = true;
  gGiven.StatedMessage = List.size();
  gGiven.End = B.Region + B.RegionSize;
  const EFI_STATUS Status = B.Core->Communicate(B.Region, &CommSize);
  Fuzz::Unpoison(B.Region + SMM_COMMUNICATE_HEADER_SIZE, B.RegionSize - SMM_COMMUNICATE_HEADER_SIZE);
  Fuzz::Expect(Status == EFI_SUCCESS && gGiven.Calls == 1, "the drive-password list did not reach its handler");

  if ((Boot & 1) != 0) {
    Fuzz::Expect(gS3Entry.Handler != nullptr, "the drive-password driver has no S3-entry handler");
    B.Core->RunInsideSmi([] {
      gS3Entry.Handler(reinterpret_cast<EFI_HANDLE>(1), &gS3Entry.Context, nullptr, nullptr);
    });
  }
}

void RunOne(const uint8_t *Data, size_t Size) {
  Bench &B = Once();
  Fuzz::ClearLogs(*B.M);
  B.Ec->ClearLogs();
  B.Pd->ClearLogs();
  Fuzz::Reader In(Data, Size);
  uint8_t Select = In.U8();
  UINT64 MessageLength = (Select & 0x40) ? In.U64() : In.U16();
  UINT64 StatedSize = (Select & 0x80) ? In.U64() : In.U16();
  Fuzz::Bytes GuidBytes = In.Take(16);
  GuidBytes.resize(16, 0);

  EFI_GUID Guid;
  std::optional<System> Which;
  switch (Select & 3) {
    case 0: Guid = kEchoGuid; break;
    case 1: Guid = kCheckedGuid; break;
    case 2: Guid = kUnknownGuid; break;
    default:
      if (GuidBytes[0] % 8 < uint8_t(System::Count)) {
        Which = System(GuidBytes[0] % 8);
        Guid = *SystemGuid(*Which);
      } else {
        std::memcpy(&Guid, GuidBytes.data(), 16);
      }
      break;
  }
  // A GUID as it stands may name one of the system's handlers too.
  for (int K = 0; K < int(System::Count) && !Which; K++) {
    if (std::memcmp(&Guid, SystemGuid(System(K)), sizeof Guid) == 0) Which = System(K);
  }
  if (Which == System::DriveUnlock) BootDrivePasswordDriver(B, In);
  Fuzz::Bytes Message = In.Take(B.RegionSize - SMM_COMMUNICATE_HEADER_SIZE);
  bool Smram = (Select & 0x0C) == 0x0C;
  uint8_t *Buffer = Smram ? B.InSmram : B.Region;
  size_t Room = Smram ? 256 : B.RegionSize;
  if (Message.size() > Room - SMM_COMMUNICATE_HEADER_SIZE) Message.resize(Room - SMM_COMMUNICATE_HEADER_SIZE);

  auto *Header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(Buffer);
  Header->HeaderGuid = Guid;
  Header->MessageLength = UINTN(MessageLength);
  if (!Message.empty()) std::memcpy(Header->Data, Message.data(), Message.size());
  // The rest of the caller's buffer holds nothing from an earlier input.
  if (!Smram) std::memset(Header->Data + Message.size(), 0, Room - SMM_COMMUNICATE_HEADER_SIZE - Message.size());
  // The addresses the handler will read, also in bytes past what the input wrote.
  if (Which && !Smram) {
    Fuzz::Bytes View(Header->Data, Header->Data + kLongestMessage);
    PlaceAddresses(B, *Which, View);
    std::memcpy(Header->Data, View.data(), View.size());
  }

  // The caller's size: the exact message, a size from the input, or none.
  UINTN CommSize = 0;
  UINTN *CommSizePointer = &CommSize;
  switch ((Select >> 4) & 3) {
    case 0: CommSize = SMM_COMMUNICATE_HEADER_SIZE + Message.size(); break;
    case 1: CommSize = UINTN(StatedSize); break;
    case 2: CommSizePointer = nullptr; break;
    default: CommSize = SMM_COMMUNICATE_HEADER_SIZE + UINTN(StatedSize % 0x100); break;
  }
  // Bytes past what the caller has are off limits to the core and the handlers.
  size_t Real = SMM_COMMUNICATE_HEADER_SIZE + Message.size();
  if (CommSizePointer != nullptr && CommSize >= SMM_COMMUNICATE_HEADER_SIZE && CommSize < Real) Real = CommSize;
  gGiven = {};
  gGiven.Buffer = Buffer;
  gGiven.Bytes = Real - SMM_COMMUNICATE_HEADER_SIZE;
  gGiven.SizeStated = CommSizePointer != nullptr;
  gGiven.StatedMessage = CommSize >= SMM_COMMUNICATE_HEADER_SIZE ? CommSize - SMM_COMMUNICATE_HEADER_SIZE : 0;
  gGiven.End = Buffer + Room;
  // The stand-ins may read only what the caller wrote; the system's handlers
  // what they are told (the spy in front of them sees to it).
  if (!Smram && !Which) Fuzz::Poison(Buffer + Real, Room - Real);

  UINTN SizeBefore = CommSize;
  EFI_STATUS Status = B.Core->Communicate(Buffer, CommSizePointer);
  if (!Smram) Fuzz::Unpoison(Buffer + SMM_COMMUNICATE_HEADER_SIZE, Room - SMM_COMMUNICATE_HEADER_SIZE);

  if (Smram) {
    Fuzz::Expect(Status == EFI_ACCESS_DENIED && gGiven.Calls == 0, "a buffer in SMRAM reached a handler");
  }
  // A table copy is boot-services pool the caller frees.
  if (Which == System::PdTableCopy && !Smram) {
    PD_TABLE_COPY_REQUEST Reply;
    std::memcpy(&Reply, Header->Data, sizeof Reply);
    if (Reply.Table != nullptr) gBS->FreePool(Reply.Table);
  }
  if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
    Fuzz::Expect(gGiven.Calls == 0, "a refused buffer reached a handler");
    Fuzz::Expect(CommSize == SizeBefore, "a refused call changed the size");
  }
  if (gGiven.Calls != 0 && CommSizePointer != nullptr) {
    Fuzz::Expect(CommSize == SMM_COMMUNICATE_HEADER_SIZE + Header->MessageLength, "size and header disagree");
    Fuzz::Expect(CommSize <= SizeBefore, "the reply grew past the caller's buffer");
  }
}

std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Out;
  auto Seed = [&](uint8_t Select, uint16_t Length, uint16_t Stated, size_t Bytes) {
    Fuzz::Bytes B = {Select};
    Fuzz::Put16(B, Length);
    Fuzz::Put16(B, Stated);
    B.resize(B.size() + 16, 0x11);
    for (size_t I = 0; I < Bytes; I++) B.push_back(uint8_t(I + 1));
    Out.push_back(B);
  };
  Seed(0x00, 3, 0, 3);           // echo, exact size
  Seed(0x01, 16, 0, 16);         // checked handler, its record
  Seed(0x21, 16, 0, 16);         // size from the header only
  Seed(0x10, 8, 24 + 4, 8);      // message longer than the buffer stated
  Seed(0x02, 1, 0, 1);           // nobody handles it
  Seed(0x0C, 8, 0, 8);           // in SMRAM
  Seed(0x10, 1, 10, 1);          // smaller than a header
  // The system's handlers, each with a message as its caller sends it.
  auto SystemSeed = [&](System Which, uint8_t Select, const Fuzz::Bytes &Message) {
    Fuzz::Bytes B = {uint8_t(Select | 0x03)};
    Fuzz::Put16(B, uint16_t(Message.size()));
    Fuzz::Put16(B, 0);
    B.push_back(uint8_t(Which));
    B.resize(B.size() + 15, 0);
    B.insert(B.end(), Message.begin(), Message.end());
    Out.push_back(B);
  };
  auto Words = [](std::initializer_list<uint64_t> Values, size_t Width) {
    Fuzz::Bytes M;
    for (uint64_t V : Values) Width == 8 ? Fuzz::Put64(M, V) : Fuzz::Put32(M, uint32_t(V));
    return M;
  };
  DRIVE_PASSWORD_S3_COMM Drive{};
  Drive.DeviceList = 0x10;
  Drive.DeviceListSize = sizeof(DRIVE_PASSWORD_S3_DEVICE);
  Drive.BridgeList = 0x100;
  Drive.BridgeCount = 1;
  Fuzz::Bytes DriveMessage(sizeof Drive);
  std::memcpy(DriveMessage.data(), &Drive, sizeof Drive);
  SystemSeed(System::DrivePassword, 0, DriveMessage);
  // The resume unlock after a boot that handed over one drive behind one
  // bridge (armed by the S3 entry or not), and after one that handed over none.
  auto UnlockSeed = [&](uint8_t Boot, uint64_t ListSize) {
    DRIVE_PASSWORD_S3_COMM List{};
    List.DeviceList = 0x10;
    List.DeviceListSize = ListSize;
    List.BridgeList = 0x100;
    List.BridgeCount = 1;
    DRIVE_PASSWORD_S3_DEVICE Drive{};
    Drive.Device = 23;
    Drive.PortMultiplierPort = DRIVE_PASSWORD_S3_NO_PORT_MULTIPLIER;
    std::memcpy(Drive.Password, "fuzz", 4);
    Fuzz::Bytes Caller(0x120, 0);
    std::memcpy(&Caller[0x10], &Drive, sizeof Drive);
    Fuzz::Bytes Bridge = Words({28u << 15}, 4);
    std::copy(Bridge.begin(), Bridge.end(), Caller.begin() + 0x100);
    Fuzz::Bytes Tail = {Boot};
    Fuzz::PutBytes(Tail, &List, sizeof List);
    Fuzz::Put16(Tail, uint16_t(Caller.size()));
    Tail.insert(Tail.end(), Caller.begin(), Caller.end());
    Fuzz::Bytes B = {0x03};
    Fuzz::Put16(B, 8);  // the resume's message: nothing the handler reads
    Fuzz::Put16(B, 0);
    B.push_back(uint8_t(System::DriveUnlock));
    B.resize(B.size() + 15, 0);
    B.insert(B.end(), Tail.begin(), Tail.end());
    B.resize(B.size() + 8, 0);
    Out.push_back(B);
  };
  UnlockSeed(1, sizeof(DRIVE_PASSWORD_S3_DEVICE));
  UnlockSeed(0, sizeof(DRIVE_PASSWORD_S3_DEVICE));
  UnlockSeed(1, 0);
  SystemSeed(System::PdTableCopy, 0, Words({PD_TABLE_COPY_SIGNATURE, 0, 0, 0, 0, 0}, 4));
  SystemSeed(System::PdTableCopy, 0x0C, Words({PD_TABLE_COPY_SIGNATURE, 0, 0, 0, 0, 0}, 4));
  SystemSeed(System::PcieAspm, 0, {0x1C, 0x00, 0x0A});
  SystemSeed(System::PcieAspm, 0, {0x1C, 0x00});  // shorter than a request
  DriveMessage.pop_back();                          // one byte short of the message
  SystemSeed(System::DrivePassword, 0, DriveMessage);
  Fuzz::Bytes Command = Words({1, 40, 2, 2}, 4);
  Fuzz::Put64(Command, 0x20);
  Command.resize(sizeof(Host::PlatformCommandMessage), 0);
  SystemSeed(System::PlatformCommand, 0, Command);
  Command = Words({0x2000B, 3, 4, 4}, 4);
  Fuzz::Put64(Command, 0x40);
  Command.resize(sizeof(Host::PlatformCommandMessage), 0);
  SystemSeed(System::PlatformCommand, 0, Command);
  Command = Words({1, 17, 0, 4}, 4);
  Fuzz::Put64(Command, 1ull << 63);  // in SMRAM
  Command.resize(sizeof(Host::PlatformCommandMessage), 0);
  SystemSeed(System::PlatformCommand, 0, Command);
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"SmmCommunicate", RunOne, Seeds};
