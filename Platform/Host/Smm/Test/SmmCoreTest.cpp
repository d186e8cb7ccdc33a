// The SMM core: communication checks, SMIs from port 0xB2, SmiManage rules,
// save state per CPU, SMRAM pool, the protocol database and lifecycle markers.
#include "SmmTestFixture.h"

#include <Guid/PiSmmCommunicationRegionTable.h>
#include <Library/IoLib.h>
#include <Library/SmmMemLib.h>
#include <Protocol/SmmReadyToLock.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The two GUIDs differ in their first field alone. Handlers are registered under kMessageGuid and
// none under kOtherGuid, so a message or an SmiManage call for kOtherGuid has to end in
// EFI_NOT_FOUND.
EFI_GUID kMessageGuid = {0x11111113, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
EFI_GUID kOtherGuid = {0x99999999, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};

// SMI handlers are plain function pointers without captures, so what they saw goes through a
// global. A test resets it before the first call it counts.
struct Seen {
  int Calls = 0;
  std::vector<uint8_t> Payload;
  UINTN Size = 0;
} gSeen;

// Answers in place: the reply goes into the buffer the request came in, and CommBufferSize carries
// the request's length in and the reply's length out. Both are therefore copied to gSeen before
// they are overwritten. The handler writes Bytes[0] unconditionally, so a message needs at least
// one byte of data.
EFI_STATUS EFIAPI EchoHandler(EFI_HANDLE, CONST VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  gSeen.Calls++;
  gSeen.Size = *CommBufferSize;
  auto *Bytes = static_cast<uint8_t *>(CommBuffer);
  gSeen.Payload.assign(Bytes, Bytes + *CommBufferSize);
  Bytes[0] = 0xEE;
  *CommBufferSize = 2;
  return EFI_SUCCESS;
}

// The descriptors follow the table header directly and are stepped by the table's own
// DescriptorSize, not by a C++ type's size. Index is not checked here and must be below
// NumberOfEntries; the entry's PhysicalStart is used as a host pointer.
EFI_SMM_COMMUNICATE_HEADER *RegionBuffer(Host::SmmCore &Core, uint32_t Index) {
  auto *Table = static_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(Core.CommunicationRegionTable());
  auto *Entry = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<uint8_t *>(Table + 1) +
                                                          Index * Table->DescriptorSize);
  return reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(uintptr_t(Entry->PhysicalStart));
}

TEST_F(SmmTest, CommunicationRegionTableHasDescriptorsOutsideSmram) {
  auto *Table = static_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(Core->CommunicationRegionTable());
  ASSERT_NE(Table, nullptr);
  EXPECT_EQ(Table->Version, 1u);
  EXPECT_GE(Table->NumberOfEntries, 3u);
  // A descriptor is a 4-byte Type, 4 bytes of padding and four 8-byte fields: 4 + 4 + 32 = 40. The
  // loop below steps by this number.
  EXPECT_EQ(Table->DescriptorSize, 40u);
  auto *Base = reinterpret_cast<uint8_t *>(Table + 1);
  for (uint32_t I = 0; I < Table->NumberOfEntries; I++) {
    auto *D = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Base + 40 * I);
    EXPECT_EQ(D->Type, uint32_t(EfiConventionalMemory));
    EXPECT_GE(D->NumberOfPages, 1u);
    // The whole range counts, not just its first byte: a region that starts outside SMRAM but runs
    // into it would be refused as a message buffer.
    EXPECT_FALSE(Core->OverlapsSmram(D->PhysicalStart, D->NumberOfPages * EFI_PAGE_SIZE));
  }
}

TEST_F(SmmTest, CommunicateDispatchesOutsideBufferAndRefusesSmram) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gSmst->SmiHandlerRegister(EchoHandler, &kMessageGuid, &Handle), EFI_SUCCESS);

  EFI_SMM_COMMUNICATE_HEADER *Message = RegionBuffer(*Core, 1);
  Message->HeaderGuid = kMessageGuid;
  Message->MessageLength = 3;
  std::memcpy(Message->Data, "\x01\x02\x03", 3);
  // The 24 bytes before Data are the 16-byte GUID and the 8-byte MessageLength; the payload adds
  // 3.
  UINTN Size = 24 + 3;
  gSeen = {};
  EXPECT_EQ(Core->Communicate(Message, &Size), EFI_SUCCESS);
  EXPECT_EQ(gSeen.Calls, 1);
  EXPECT_EQ(gSeen.Payload, (std::vector<uint8_t>{1, 2, 3}));
  // The reply is seen in the caller's own buffer, and both lengths follow the handler's answer:
  // MessageLength becomes 2, and Size becomes 24 + 2 = 26, header included.
  EXPECT_EQ(Message->Data[0], 0xEE);
  EXPECT_EQ(Message->MessageLength, 2u);
  EXPECT_EQ(Size, 24u + 2);
  // Through the DXE protocol, with the size taken from the header.
  Message->MessageLength = 1;
  // With no size pointer the total comes from the header, here 24 + 1. MessageLength had to be set
  // again above, as the first reply left it at 2.
  EXPECT_EQ(Core->CommunicationProtocol()->Communicate(Core->CommunicationProtocol(), Message, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(gSeen.Calls, 2);

  // A buffer in SMRAM, and one whose size runs around the address space, never reach a handler.
  auto *Inside = static_cast<EFI_SMM_COMMUNICATE_HEADER *>(Core->Smram().AllocatePool(64));
  // Header and length are valid and fit the 64 bytes (24 + 8), so the buffer's place is the one
  // reason left to refuse it. SMRAM is not locked yet, which lets the test fill it directly.
  Inside->HeaderGuid = kMessageGuid;
  Inside->MessageLength = 8;
  Size = 64;
  EXPECT_EQ(Core->Communicate(Inside, &Size), EFI_ACCESS_DENIED);
  // Message itself lies outside SMRAM, but adding MAX_UINTN to its address overflows 64 bits. A
  // check that compared just the wrapped end could take it for a harmless range.
  Size = MAX_UINTN;
  Message->MessageLength = 8;
  EXPECT_EQ(Core->Communicate(Message, &Size), EFI_ACCESS_DENIED);
  // Still 2: the refusals came before dispatch, not from the handler.
  EXPECT_EQ(gSeen.Calls, 2);

  Size = 10;
  EXPECT_EQ(Core->Communicate(nullptr, &Size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Core->Communicate(Message, &Size), EFI_INVALID_PARAMETER); // smaller than the header
  // The buffer holds 4 bytes after the header while MessageLength is still the 8 set for the
  // overflow check, so 24 + 8 = 32 exceeds 28.
  Size = 24 + 4;
  EXPECT_EQ(Core->Communicate(Message, &Size), EFI_BAD_BUFFER_SIZE); // message longer than the buffer
  Message->HeaderGuid = kOtherGuid;
  Message->MessageLength = 1;
  // 25 is exactly the header plus the one byte of data, so the size checks pass and the unknown
  // GUID decides the result.
  Size = 25;
  EXPECT_EQ(Core->Communicate(Message, &Size), EFI_NOT_FOUND);
}

// Filled by RootHandler and read after the SMI has returned. ExecutingCpu starts at 99, which is
// no CPU of this four-processor core, so a handler that did not run cannot pass for one that ran
// on CPU 0.
struct SmiSeen {
  int Calls = 0;
  EFI_SMM_SW_CONTEXT Context{};
  EFI_STATUS IoStatus[4]{};
  EFI_SMM_SAVE_STATE_IO_INFO Io{};
  UINTN ExecutingCpu = 99;
} gSmi;

// Runs inside the SMI, the one time the I/O information can be read. It asks for it on all four
// CPUs and keeps every status, so the test can tell the writing CPU from the others.
EFI_STATUS EFIAPI RootHandler(EFI_HANDLE, CONST VOID *Context, VOID *, UINTN *) {
  gSmi.Calls++;
  // Copied by value, so the test does not depend on the context living on after the SMI.
  if (Context) gSmi.Context = *static_cast<const EFI_SMM_SW_CONTEXT *>(Context);
  gSmi.ExecutingCpu = gSmst->CurrentlyExecutingCpu;
  EFI_SMM_CPU_PROTOCOL *Cpu = nullptr;
  gSmst->SmmLocateProtocol(&gEfiSmmCpuProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Cpu));
  for (UINTN I = 0; I < 4; I++) {
    EFI_SMM_SAVE_STATE_IO_INFO Io{};
    gSmi.IoStatus[I] = Cpu->ReadSaveState(Cpu, sizeof(Io), EFI_SMM_SAVE_STATE_REGISTER_IO, I, &Io);
    // Io is kept from a successful read alone; a failed read for a later CPU must not wipe the
    // writer's record.
    if (gSmi.IoStatus[I] == EFI_SUCCESS) gSmi.Io = Io;
  }
  return EFI_SUCCESS;
}

TEST_F(SmmTest, PortB2WriteRaisesSoftwareSmiWithWritersIoInformation) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gSmst->SmiHandlerRegister(RootHandler, nullptr, &Handle), EFI_SUCCESS);
  gSmi = {};
  // CPU 2 rather than 0, so that an index left at zero would show up in the checks below.
  Core->SetRunningCpu(2);
  // The data port goes first, as the write to 0xB2 raises the SMI at once and the context then
  // takes its DataPort from 0xB3.
  IoWrite8(0xB3, 0x5A);
  EXPECT_EQ(gSmi.Calls, 0); // the data port raises nothing
  IoWrite8(0xB2, 0x42);
  ASSERT_EQ(gSmi.Calls, 1);
  EXPECT_EQ(gSmi.Context.SwSmiCpuIndex, 2u);
  EXPECT_EQ(gSmi.Context.CommandPort, 0x42);
  EXPECT_EQ(gSmi.Context.DataPort, 0x5A);
  EXPECT_EQ(gSmi.ExecutingCpu, 2u);
  EXPECT_EQ(gSmi.IoStatus[0], EFI_NOT_FOUND);
  EXPECT_EQ(gSmi.IoStatus[1], EFI_NOT_FOUND);
  EXPECT_EQ(gSmi.IoStatus[2], EFI_SUCCESS);
  EXPECT_EQ(gSmi.IoStatus[3], EFI_NOT_FOUND);
  EXPECT_EQ(gSmi.Io.IoPort, 0xB2);
  EXPECT_EQ(gSmi.Io.IoData, 0x42u);
  EXPECT_EQ(gSmi.Io.IoWidth, EFI_SMM_SAVE_STATE_IO_WIDTH_UINT8);
  EXPECT_EQ(gSmi.Io.IoType, EFI_SMM_SAVE_STATE_IO_TYPE_OUTPUT);
  EXPECT_EQ(IoRead8(0xB2), 0x42);
  // The port write was one byte wide, so just the low byte of the writer's RAX is compared.
  EXPECT_EQ(Core->SaveStateRegister(2, EFI_SMM_SAVE_STATE_REGISTER_RAX) & 0xFF, 0x42u);

  // The I/O information belongs to that SMI only.
  EFI_SMM_SAVE_STATE_IO_INFO Io{};
  EXPECT_EQ(Core->CpuProtocol()->ReadSaveState(Core->CpuProtocol(), sizeof(Io), EFI_SMM_SAVE_STATE_REGISTER_IO, 2, &Io),
            EFI_NOT_FOUND);

  auto Smis = Host::Machine::Get().trace().Select({Host::TraceKind::Smi});
  // Exactly one record: the write to 0xB3 left none.
  ASSERT_EQ(Smis.size(), 1u);
  EXPECT_EQ(Smis[0].Address, 0xB2u);
  EXPECT_EQ(Smis[0].Value, 0x42u);

  // A chipset model's gate decides; a closed gate raises nothing.
  Core->SetSoftwareSmiGate([](uint8_t, uint8_t, uint32_t) { return false; });
  IoWrite8(0xB2, 0x43);
  EXPECT_EQ(gSmi.Calls, 1);
  // The gate stops the SMI but not the port write itself: 0xB2 reads back the new 0x43 while the
  // handler count stays at 1.
  EXPECT_EQ(IoRead8(0xB2), 0x43);

  ASSERT_EQ(gSmst->SmiHandlerUnRegister(Handle), EFI_SUCCESS);
  // The first call ended the handle's life, so the same value is now refused as unknown.
  EXPECT_EQ(gSmst->SmiHandlerUnRegister(Handle), EFI_INVALID_PARAMETER);
}

// Ids in the order the recorders ran. It grows across calls and has to be cleared before each
// SmiManage whose order is checked.
std::vector<int> gOrder;
// Id and Result are template arguments because a handler has to be a plain function pointer: each
// pair makes its own function, which can stand in the case table without captured state.
template <int Id, EFI_STATUS Result>
EFI_STATUS EFIAPI Recorder(EFI_HANDLE, CONST VOID *, VOID *, UINTN *) {
  gOrder.push_back(Id);
  return Result;
}

TEST_F(SmmTest, SmiManageFollowsHandlerStatuses) {
  // Root selects a null GUID for both registration and SmiManage. Ran is the expected call order,
  // which is the order of registration. In the first case handler 1 returns a pending warning, so
  // the search goes on, handler 2 succeeds and handler 3 is left out: {1, 2}. In the root case
  // with three handlers the success of 1 does not stop 2 and 3, and it still decides the combined
  // result.
  struct Case {
    std::vector<EFI_SMM_HANDLER_ENTRY_POINT2> Handlers;
    bool Root;
    EFI_STATUS Expected;
    std::vector<int> Ran;
  } Cases[] = {
      // Typed handlers stop at the first success or pending interrupt.
      {{Recorder<1, EFI_WARN_INTERRUPT_SOURCE_PENDING>, Recorder<2, EFI_SUCCESS>, Recorder<3, EFI_SUCCESS>},
       false, EFI_SUCCESS, {1, 2}},
      {{Recorder<1, EFI_INTERRUPT_PENDING>, Recorder<2, EFI_SUCCESS>}, false, EFI_INTERRUPT_PENDING, {1}},
      {{Recorder<1, EFI_WARN_INTERRUPT_SOURCE_QUIESCED>, Recorder<2, EFI_WARN_INTERRUPT_SOURCE_PENDING>}, false,
       EFI_SUCCESS, {1, 2}},
      {{Recorder<1, EFI_WARN_INTERRUPT_SOURCE_PENDING>}, false, EFI_WARN_INTERRUPT_SOURCE_PENDING, {1}},
      // Root handlers all run.
      {{Recorder<1, EFI_SUCCESS>, Recorder<2, EFI_INTERRUPT_PENDING>, Recorder<3, EFI_WARN_INTERRUPT_SOURCE_PENDING>},
       true, EFI_SUCCESS, {1, 2, 3}},
      {{Recorder<1, EFI_WARN_INTERRUPT_SOURCE_PENDING>}, true, EFI_WARN_INTERRUPT_SOURCE_PENDING, {1}},
  };
  for (auto &C : Cases) {
    std::vector<EFI_HANDLE> Handles;
    for (auto H : C.Handlers) {
      EFI_HANDLE Handle = nullptr;
      ASSERT_EQ(gSmst->SmiHandlerRegister(H, C.Root ? nullptr : &kMessageGuid, &Handle), EFI_SUCCESS);
      Handles.push_back(Handle);
    }
    gOrder.clear();
    EXPECT_EQ(gSmst->SmiManage(C.Root ? nullptr : &kMessageGuid, nullptr, nullptr, nullptr), C.Expected);
    EXPECT_EQ(gOrder, C.Ran);
    // The cases share one GUID and one root list, so a handler left registered would run in the
    // next case and spoil its order and status.
    for (auto Handle : Handles) gSmst->SmiHandlerUnRegister(Handle);
  }
  EXPECT_EQ(gSmst->SmiManage(&kOtherGuid, nullptr, nullptr, nullptr), EFI_NOT_FOUND);
  EFI_HANDLE Handle;
  EXPECT_EQ(gSmst->SmiHandlerRegister(nullptr, nullptr, &Handle), EFI_INVALID_PARAMETER);
}

TEST_F(SmmTest, SaveStatePerCpu) {
  EFI_SMM_CPU_PROTOCOL *Cpu = nullptr;
  ASSERT_EQ(gSmst->SmmLocateProtocol(&gEfiSmmCpuProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Cpu)), EFI_SUCCESS);
  EXPECT_EQ(gSmst->NumberOfCpus, 4u);
  for (UINTN I = 0; I < 4; I++) {
    // A different value per CPU, so that a read or write landing in a neighbour's save state is
    // noticed.
    UINT64 Value = 0x1000 + I;
    ASSERT_EQ(Cpu->WriteSaveState(Cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RAX, I, &Value), EFI_SUCCESS);
  }
  UINT8 Low = 0x77;
  // A one-byte write replaces the low byte and leaves the rest: CPU 1 goes from 0x1001 to 0x1077,
  // while the other three keep their values.
  ASSERT_EQ(Cpu->WriteSaveState(Cpu, 1, EFI_SMM_SAVE_STATE_REGISTER_RAX, 1, &Low), EFI_SUCCESS);
  for (UINTN I = 0; I < 4; I++) {
    UINT64 Value = 0;
    ASSERT_EQ(Cpu->ReadSaveState(Cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RAX, I, &Value), EFI_SUCCESS);
    EXPECT_EQ(Value, I == 1 ? 0x1077u : 0x1000u + I);
  }
  UINT64 Value = 0;
  UINT8 Lma = 0;
  EXPECT_EQ(Cpu->ReadSaveState(Cpu, 1, EFI_SMM_SAVE_STATE_REGISTER_LMA, 0, &Lma), EFI_SUCCESS);
  EXPECT_EQ(Lma, EFI_SMM_SAVE_STATE_REGISTER_LMA_64BIT);
  // The width has to suit the register: LMA reads as one byte and refuses two, and further down
  // RAX refuses 16.
  EXPECT_EQ(Cpu->ReadSaveState(Cpu, 2, EFI_SMM_SAVE_STATE_REGISTER_LMA, 0, &Value), EFI_INVALID_PARAMETER);
  // CPU indexes run from 0 to 3, so 4 is the first one past the end.
  EXPECT_EQ(Cpu->ReadSaveState(Cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RAX, 4, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Cpu->ReadSaveState(Cpu, 16, EFI_SMM_SAVE_STATE_REGISTER_RAX, 0, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Cpu->ReadSaveState(Cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RAX, 0, nullptr), EFI_INVALID_PARAMETER);
  // An unknown register gives EFI_UNSUPPORTED, unlike the bad arguments above, which give
  // EFI_INVALID_PARAMETER. The two writes below get the same status because CR0 and the I/O
  // information cannot be written through this protocol.
  EXPECT_EQ(Cpu->ReadSaveState(Cpu, 8, EFI_SMM_SAVE_STATE_REGISTER(99), 0, &Value), EFI_UNSUPPORTED);
  EXPECT_EQ(Cpu->WriteSaveState(Cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_CR0, 0, &Value), EFI_UNSUPPORTED);
  EXPECT_EQ(Cpu->WriteSaveState(Cpu, 24, EFI_SMM_SAVE_STATE_REGISTER_IO, 0, &Value), EFI_UNSUPPORTED);

  // The processor feature layer's hook takes the registers it knows.
  Host::SmmCpuHooks Hooks;
  // EFI_UNSUPPORTED from the hook means "not mine" and sends the read on to the core's own save
  // state. Inside the lambda Cpu is the processor index and hides the protocol pointer of the same
  // name.
  Hooks.ReadSaveState = [](UINTN Cpu, EFI_SMM_SAVE_STATE_REGISTER Reg, UINTN, void *Buffer) -> EFI_STATUS {
    if (Reg != EFI_SMM_SAVE_STATE_REGISTER_GDTBASE) return EFI_UNSUPPORTED;
    *static_cast<UINT64 *>(Buffer) = 0xABC0 + Cpu;
    return EFI_SUCCESS;
  };
  Core->SetCpuHooks(Hooks);
  // GDTBASE is answered by the hook, 0xABC0 + 3 = 0xABC3. RAX is declined by it, so the 0x1003
  // written at the start of the test comes back.
  EXPECT_EQ(Cpu->ReadSaveState(Cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_GDTBASE, 3, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0xABC3u);
  EXPECT_EQ(Cpu->ReadSaveState(Cpu, 8, EFI_SMM_SAVE_STATE_REGISTER_RAX, 3, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x1003u);
}

std::vector<uint32_t> gApRuns;
// ApCpu() holds the processor's index while a procedure runs on it, which is why it can be
// dereferenced here. Argument is the caller's counter and must not be null.
VOID EFIAPI ApProcedure(VOID *Argument) {
  gApRuns.push_back(*Host::SmmCore::Get().ApCpu());
  ++*static_cast<int *>(Argument);
}

// One of the four calls is valid. The others name the calling CPU, an index past the last CPU and
// a null procedure. Count and gApRuns are read right after the calls, so the procedure has to be
// finished when SmmStartupThisAp returns.
TEST_F(SmmTest, StartupThisApRunsOnOtherCpusOnly) {
  int Count = 0;
  EXPECT_EQ(gSmst->SmmStartupThisAp(ApProcedure, 3, &Count), EFI_SUCCESS);
  EXPECT_EQ(gSmst->SmmStartupThisAp(ApProcedure, gSmst->CurrentlyExecutingCpu, &Count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gSmst->SmmStartupThisAp(ApProcedure, 4, &Count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(gSmst->SmmStartupThisAp(nullptr, 1, &Count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Count, 1);
  EXPECT_EQ(gApRuns, std::vector<uint32_t>{3});
  // The marker is gone again after the run; left set, later code would seem to run on CPU 3.
  EXPECT_FALSE(Core->ApCpu().has_value());
}

TEST_F(SmmTest, FreedSmramIsFilledWithAf) {
  VOID *Buffer = nullptr;
  ASSERT_EQ(gSmst->SmmAllocatePool(EfiRuntimeServicesData, 40, &Buffer), EFI_SUCCESS);
  EXPECT_TRUE(Core->OverlapsSmram(uintptr_t(Buffer), 40));
  // A known pattern first, so the 0xAF read below must come from the free and not from the
  // allocation.
  std::memset(Buffer, 0x11, 40);
  ASSERT_EQ(gSmst->SmmFreePool(Buffer), EFI_SUCCESS);
  EXPECT_EQ(ReadFreed(Buffer, 8), 0xAFAFAFAFAFAFAFAFull);
  EXPECT_EQ(gSmst->SmmFreePool(Buffer), EFI_INVALID_PARAMETER);
  // SMRAM pool takes runtime memory types; a boot services type is refused even though there is
  // room.
  EXPECT_EQ(gSmst->SmmAllocatePool(EfiBootServicesData, 8, &Buffer), EFI_INVALID_PARAMETER);

  EFI_PHYSICAL_ADDRESS Pages = 0;
  ASSERT_EQ(gSmst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2, &Pages), EFI_SUCCESS);
  // Pages are given back by the exact range that was allocated. Three pages match no allocation of
  // two, and the refused call leaves the block as it was, so the correct free below still works.
  EXPECT_EQ(gSmst->SmmFreePages(Pages, 3), EFI_NOT_FOUND);
  ASSERT_EQ(gSmst->SmmFreePages(Pages, 2), EFI_SUCCESS);
  // The last byte of the second page, offset 2 * 4096 - 1 = 8191, shows that the fill reaches the
  // end of the block.
  EXPECT_EQ(ReadFreed(reinterpret_cast<uint8_t *>(uintptr_t(Pages)) + 2 * EFI_PAGE_SIZE - 1, 1), 0xAFu);
}

int gLockNotifies = 0;
EFI_HANDLE gLockHandle = nullptr;
// The handle passed in is kept so the test can compare it with the one the registration key finds.
EFI_STATUS EFIAPI OnReadyToLock(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  gLockNotifies++;
  gLockHandle = Handle;
  return EFI_SUCCESS;
}

TEST_F(SmmTest, ReadyToLockNotificationFires) {
  VOID *Registration = nullptr;
  ASSERT_EQ(gSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, OnReadyToLock, &Registration),
            EFI_SUCCESS);
  EXPECT_EQ(gLockNotifies, 0);
  EXPECT_FALSE(Core->Locked());
  Core->SignalReadyToLock();
  EXPECT_EQ(gLockNotifies, 1);
  EXPECT_TRUE(Core->Locked());
  // The registration key finds the marker once (the SMST is in SMRAM, closed now).
  Core->WithSmramOpenForTest([&] {
    // A search by registration key moves on with each hit, so the first call returns the marker's
    // handle and the second finds nothing new. Size is set to one handle, all that is expected.
    UINTN Size = sizeof(EFI_HANDLE);
    EFI_HANDLE Found = nullptr;
    EXPECT_EQ(gSmst->SmmLocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found), EFI_SUCCESS);
    EXPECT_EQ(Found, gLockHandle);
    EXPECT_EQ(gSmst->SmmLocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found), EFI_NOT_FOUND);
  });
}

// Volatile, because the read in TouchSmram throws its value away and the compiler could otherwise
// drop the access the test is about.
volatile UINT32 *gSmramCell = nullptr;
bool gTouchWrites = false;
// Serves both as a root SMI handler and as a function called directly, so the same access is tried
// inside and outside an SMI. The parameters go unused, which lets the direct call pass null for
// all of them.
EFI_STATUS EFIAPI TouchSmram(EFI_HANDLE, CONST VOID *, VOID *, UINTN *) {
  if (gTouchWrites) *gSmramCell = 0x5A5A;
  else (void)*gSmramCell;
  return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
}

// Once locked, SMRAM is out of reach outside an SMI: a touch ends the boot as
// a fault. Before the lock, and inside an SMI at any time, it is ordinary memory.
TEST_F(SmmTest, SmramOutsideAnSmiAfterLockIsAFault) {
  // Fault is true exactly where Locked is true and InsideSmi is false, whether the access reads or
  // writes.
  struct Case {
    bool Locked, InsideSmi, Write;
    bool Fault;
  } Cases[] = {
      {false, false, false, false}, {false, false, true, false}, {false, true, true, false},
      {true, true, false, false},   {true, true, true, false},   {true, false, false, true},
      {true, false, true, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Locked ? "locked" : "open") + (C.InsideSmi ? ", inside" : ", outside") +
                 (C.Write ? ", write" : ", read"));
    // Every case gets a new machine and core, so a lock from an earlier case does not carry over.
    // The core goes before the machine is replaced, and Core and gSmst are set again since they
    // pointed into the old one.
    Host::SmmCore::Destroy();
    Host::Machine &M = Host::Machine::Create(Host::BoardProfile::Default());
    Core = &Host::SmmCore::Create();
    gSmst = Core->Smst();
    VOID *Cell = nullptr;
    // Allocation and registration come before the lock: the SMST itself lies in SMRAM, so after
    // SignalReadyToLock these calls from outside an SMI would fault too.
    ASSERT_EQ(gSmst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(UINT32), &Cell), EFI_SUCCESS);
    gSmramCell = static_cast<volatile UINT32 *>(Cell);
    gTouchWrites = C.Write;
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(gSmst->SmiHandlerRegister(TouchSmram, nullptr, &Handle), EFI_SUCCESS);
    if (C.Locked) Core->SignalReadyToLock();
    // RunBoot turns a fault in its body into a record instead of ending the test. A body that runs
    // to its end gives the kind None.
    Host::BootEndRecord End = M.RunBoot([&] {
      if (C.InsideSmi) {
        IoWrite8(0xB2, 0x42);
      } else {
        (void)TouchSmram(nullptr, nullptr, nullptr, nullptr);
      }
    });
    if (!C.Fault) {
      EXPECT_EQ(End.Kind, Host::BootEndKind::None) << End.Reason;
      continue;
    }
    EXPECT_EQ(End.Kind, Host::BootEndKind::Fault);
    EXPECT_NE(End.Reason.find(C.Write ? "write to" : "read of"), std::string::npos) << End.Reason;
    EXPECT_NE(End.Reason.find("SMRAM"), std::string::npos) << End.Reason;
    // The next SMI still reaches it.
    EXPECT_EQ(M.RunBoot([] { IoWrite8(0xB2, 0x42); }).Kind, Host::BootEndKind::None);
  }
}

TEST_F(SmmTest, ProtocolDatabase) {
  EFI_GUID Guid = kOtherGuid;
  int Interface = 0;
  EFI_HANDLE Handle = nullptr;
  // A null Handle asks for a new one, which is stored back. Installing the same GUID on that
  // handle again is refused.
  ASSERT_EQ(gSmst->SmmInstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, &Interface), EFI_SUCCESS);
  EXPECT_EQ(gSmst->SmmInstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, &Interface),
            EFI_INVALID_PARAMETER);
  VOID *Found = nullptr;
  EXPECT_EQ(gSmst->SmmHandleProtocol(Handle, &Guid, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Interface);
  // A live handle without the protocol gives EFI_UNSUPPORTED; the dead handle at the end of the
  // test gives EFI_INVALID_PARAMETER.
  EXPECT_EQ(gSmst->SmmHandleProtocol(Handle, &kMessageGuid, &Found), EFI_UNSUPPORTED);
  UINTN Size = 0;
  // Asking with size 0 and no buffer is the way to learn the size needed, here one handle.
  EXPECT_EQ(gSmst->SmmLocateHandle(ByProtocol, &Guid, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(EFI_HANDLE));
  // The interface pointer has to match the installed one, so null removes nothing. The next call
  // matches, and since it takes the handle's last protocol, the handle goes with it.
  EXPECT_EQ(gSmst->SmmUninstallProtocolInterface(Handle, &Guid, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(gSmst->SmmUninstallProtocolInterface(Handle, &Guid, &Interface), EFI_SUCCESS);
  EXPECT_EQ(gSmst->SmmLocateProtocol(&Guid, nullptr, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(gSmst->SmmHandleProtocol(Handle, &Guid, &Found), EFI_INVALID_PARAMETER); // the empty handle is gone
}

// SMRAM is where the memory code reserved it (the default board's TSEG: the
// S3 block allocated, the rest the core's): the host memory there is what SMM
// allocates from, the processors' tiles sit at a fixed 32 KB boundary with
// every save-state map inside, SmmMemLib's map lists the regions, and the
// checks refuse buffers anywhere in them, the allocated block included. Under
// the sanitizer the top 64 KB below 2 GB is close to its shadow: no build maps it.
TEST(SmmSmram, TheReservedRangeIsSmramWithTheTilesInside) {
  // The fixture is not used here, as the SMRAM ranges have to be given when the core is created;
  // the test therefore also clears gSmst and destroys the core itself.
  Host::Machine::Create(Host::BoardProfile::Default());
  Host::SmmConfig Config;
  // The ranges adjoin: 0x7F800000 + 0x1000 = 0x7F801000, and 0x7F801000 + 0x7FF000 = 0x80000000,
  // together the 0x800000 expected from SmramSpan(). The flag marks the first one as already
  // allocated.
  Config.Smram = {{0x7F800000, 0x1000, true}, {0x7F801000, 0x7FF000, false}};
  Host::SmmCore &Core = Host::SmmCore::Create(Config);
  gSmst = Core.Smst();
  EXPECT_EQ(Core.SmramBase(), 0x7F800000u);
  EXPECT_EQ(Core.SmramSpan(), 0x800000u);
  EXPECT_EQ(Core.Smram().Base(), 0x7F800000u);
  EXPECT_EQ(Core.Smram().Base() + Core.Smram().Size(), Host::kHostMemoryTop);
  for (uint32_t Cpu = 0; Cpu < 4; Cpu++) {
    // The tiles overlap, 0x2000 apart, with the save state 0xFC00 above each SMBASE. For CPU 1
    // that is 0x7F808000 + 0x2000 + 0xFC00 = 0x7F819C00.
    EXPECT_EQ(uintptr_t(gSmst->CpuSaveState[Cpu]), 0x7F808000u + Cpu * 0x2000 + 0xFC00) << Cpu;
    EXPECT_EQ(Core.TileSmbase(Cpu), 0x7F808000u + Cpu * 0x2000);
  }
  // Pool and pages come from the free region, never from the S3 block or the tiles.
  for (int I = 0; I < 64; I++) {
    VOID *Buffer = nullptr;
    ASSERT_EQ(gSmst->SmmAllocatePool(EfiRuntimeServicesData, 0x100, &Buffer), EFI_SUCCESS);
    uint64_t At = uintptr_t(Buffer);
    EXPECT_TRUE(At >= 0x7F801000 && At + 0x100 <= Host::kHostMemoryTop) << std::hex << At;
    // Two ranges overlap when each starts before the other ends. The tiles reach from 0x7F808000
    // to the end of the last one, 0x7F808000 + 0x6000 + 0x10000 = 0x7F81E000.
    EXPECT_FALSE(At + 0x100 > 0x7F808000 && At < 0x7F808000 + 3 * 0x2000 + 0x10000) << std::hex << At;
  }
  // This page belongs to the range marked allocated, so a request for that very address finds no
  // free page.
  EFI_PHYSICAL_ADDRESS Block = 0x7F800000;
  EXPECT_EQ(gSmst->SmmAllocatePages(AllocateAddress, EfiRuntimeServicesData, 1, &Block), EFI_NOT_FOUND);
  EXPECT_TRUE(Core.OverlapsSmram(0x7F800000, 1));
  // The last 16 bytes below 0x80000000 count as SMRAM although host memory ends lower. The two
  // checks after it touch the bounds from outside: one range ends exactly at the base, the other
  // starts exactly at the end.
  EXPECT_TRUE(Core.OverlapsSmram(0x7FFFFFF0, 16));
  EXPECT_FALSE(Core.OverlapsSmram(0x7F7FFFF0, 16));
  EXPECT_FALSE(Core.OverlapsSmram(0x80000000, 16));
  EXPECT_FALSE(SmmIsBufferOutsideSmmValid(0x7F800800, 16));
  EXPECT_FALSE(SmmIsBufferOutsideSmmValid(0x7FFFFF00, 16));
  EXPECT_TRUE(SmmIsBufferOutsideSmmValid(0x7F7FF000, 0x1000));
  // The SMST goes away with the core, so the global pointer is cleared first.
  gSmst = nullptr;
  Host::SmmCore::Destroy();
  // The place is given back with the machine's reset; a second core maps it again.
  Host::Machine::Get().Reset(Host::ResetKind::Cold);
  Host::SmmCore &Again = Host::SmmCore::Create(Config);
  EXPECT_EQ(Again.Smram().Base(), 0x7F800000u);
  Host::SmmCore::Destroy();
}

}  // namespace
