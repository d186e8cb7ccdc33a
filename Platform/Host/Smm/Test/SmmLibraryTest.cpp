// The SMM libraries over the simulated core: SmmMemLib's SMRAM check, lock
// boxes across a resume, and the S3 boot script recorded then replayed.
#include "SmmTestFixture.h"

#include <Library/LockBoxLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/S3BootScriptLib.h>
#include <Library/SmmMemLib.h>

#include <cstring>

namespace {

TEST_F(SmmTest, BufferOutsideSmramEdgeCases) {
  // The bounds come from the running core, so the cases hold wherever its SMRAM was placed.
  uint64_t Base = Core->Smram().Base(), Size = Core->Smram().Size();
  // The end of a range is exclusive: Base - 0x100 with length 0x100 stops just short of SMRAM,
  // while Base - 0x10 with 0x11 takes in its first byte. For an empty range the address alone
  // decides. The wrapping cases matter because 0xFFFFFFFFFFFFF000 + 0x2000 comes out as 0x1000, an
  // end that looks as if it lay far below SMRAM.
  struct Case {
    uint64_t Buffer, Length;
    bool Valid;
  } Cases[] = {
      {Base - 0x100, 0x100, true},          // ends right below SMRAM
      {Base + Size, 0x100, true},           // starts right after it
      {Base - 0x100, 0, true},              // empty, outside
      {Base, 0, false},                     // empty, inside
      {Base + 0x10, 0x10, false},           // inside
      {Base - 0x10, 0x11, false},           // overlaps the start
      {Base + Size - 1, 0x10, false},       // overlaps the end
      {Base - 0x10, Size + 0x20, false},    // covers all of it
      {0xFFFFFFFFFFFFF000ull, 0x2000, false}, // wraps around
      {0x1000, MAX_UINT64, false},          // wraps around
  };
  for (auto &C : Cases) {
    EXPECT_EQ(SmmIsBufferOutsideSmmValid(C.Buffer, C.Length), C.Valid ? TRUE : FALSE)
        << std::hex << C.Buffer << " + " << C.Length;
  }
}

TEST_F(SmmTest, MemoryAllocationComesFromSmram) {
  // The library call has to end in the SMRAM pool: the block overlaps SMRAM, is refused as an
  // outside buffer, and gets the 0xAF fill when freed.
  void *Buffer = AllocateZeroPool(32);
  ASSERT_NE(Buffer, nullptr);
  EXPECT_TRUE(Core->OverlapsSmram(uintptr_t(Buffer), 32));
  EXPECT_EQ(SmmIsBufferOutsideSmmValid(uintptr_t(Buffer), 32), FALSE);
  FreePool(Buffer);
  EXPECT_EQ(ReadFreed(Buffer, 1), 0xAFu);
}

// The GUID is the box's only name. After a restart the test finds the saved data again by it
// alone.
EFI_GUID kBoxGuid = {0xabcdef01, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};

// The steps build on one another: the box saved first is patched, restored, given attributes and
// then carried over a resume, so moving a step changes what the later ones see.
TEST_F(SmmTest, LockBoxSaveUpdateRestoreAndResume) {
  // The box remembers this address besides the data, and the in-place restore writes there, so the
  // buffer has to stay allocated until then.
  auto *Original = static_cast<uint8_t *>(HostAllocatePool(8));
  std::memcpy(Original, "ABCDEFGH", 8);
  ASSERT_EQ(SaveLockBox(&kBoxGuid, Original, 8), RETURN_SUCCESS);
  // A second save under the same GUID does not replace the box; new data goes in through
  // UpdateLockBox. With a null buffer the bad argument is reported rather than the duplicate.
  EXPECT_EQ(SaveLockBox(&kBoxGuid, Original, 8), RETURN_ALREADY_STARTED);
  EXPECT_EQ(SaveLockBox(&kBoxGuid, nullptr, 8), RETURN_INVALID_PARAMETER);
  uint8_t Patch[2] = {'x', 'y'};
  // Offset 6 plus 2 bytes ends exactly at the box's 8, giving ABCDEFxy. Offset 7 would end at 9
  // and is refused without a partial write, as the comparison below shows.
  EXPECT_EQ(UpdateLockBox(&kBoxGuid, 6, Patch, 2), RETURN_SUCCESS);
  EXPECT_EQ(UpdateLockBox(&kBoxGuid, 7, Patch, 2), RETURN_BUFFER_TOO_SMALL);

  uint8_t Out[8] = {};
  // Too small on purpose. The failed call stores the needed 8 in Length, and the later restores
  // rely on that value.
  UINTN Length = 4;
  EXPECT_EQ(RestoreLockBox(&kBoxGuid, Out, &Length), RETURN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Length, 8u);
  EXPECT_EQ(RestoreLockBox(&kBoxGuid, Out, &Length), RETURN_SUCCESS);
  EXPECT_EQ(std::memcmp(Out, "ABCDEFxy", 8), 0);
  // No buffer and no length means a restore to the original address, which is refused while the
  // box lacks the in-place attribute. A buffer without a length is a plain argument error.
  EXPECT_EQ(RestoreLockBox(&kBoxGuid, nullptr, nullptr), RETURN_WRITE_PROTECTED);
  EXPECT_EQ(RestoreLockBox(&kBoxGuid, Out, nullptr), RETURN_INVALID_PARAMETER);

  ASSERT_EQ(SetLockBoxAttributes(&kBoxGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE), RETURN_SUCCESS);
  // Wiped first, so the match below proves that the restore wrote the data, the earlier patch
  // included.
  std::memset(Original, 0, 8);
  EXPECT_EQ(RestoreAllLockBoxInPlace(), RETURN_SUCCESS);
  EXPECT_EQ(std::memcmp(Original, "ABCDEFxy", 8), 0);

  ASSERT_EQ(SetLockBoxAttributes(&kBoxGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY), RETURN_SUCCESS);
  // The same call worked a moment ago; the attribute now keeps the box closed until a resume.
  EXPECT_EQ(RestoreLockBox(&kBoxGuid, Out, &Length), RETURN_ACCESS_DENIED);
  EXPECT_EQ(SetLockBoxAttributes(&kBoxGuid, BIT5), RETURN_INVALID_PARAMETER);

  // SMRAM survives S3: the next boot's core still has the box, and may restore it.
  Host::Machine::Get().Reset(Host::ResetKind::S3Resume);
  // The machine is reset first and the core restarted with the same kind of reset, which decides
  // whether boxes are carried over. Core and gSmst are taken again, as the old core is replaced.
  Core = &Host::SmmCore::Restart(Host::ResetKind::S3Resume);
  gSmst = Core->Smst();
  std::memset(Out, 0, 8);
  EXPECT_EQ(RestoreLockBox(&kBoxGuid, Out, &Length), RETURN_SUCCESS);
  EXPECT_EQ(std::memcmp(Out, "ABCDEFxy", 8), 0);

  // A cold reset loses it.
  Host::Machine::Get().Reset(Host::ResetKind::Cold);
  Core = &Host::SmmCore::Restart(Host::ResetKind::Cold);
  gSmst = Core->Smst();
  EXPECT_EQ(RestoreLockBox(&kBoxGuid, Out, &Length), RETURN_NOT_FOUND);
}

// Sums the contexts instead of counting calls, so the result shows both that the hook ran and
// which context it got.
int gDispatched = 0;
// Reads through Context without a check, so an entry that is to be replayed needs a context of its
// own.
EFI_STATUS EFIAPI ResumeHook(EFI_HANDLE, VOID *Context) {
  gDispatched += *static_cast<int *>(Context);
  return EFI_SUCCESS;
}

TEST_F(SmmTest, BootScriptRecordedAtBootIsReplayedOnResume) {
  Host::Machine &M = Host::Machine::Get();
  auto &Io = M.AddDevice<Host::RegisterFile>("script-io", 16);
  M.router().ClaimIo(0x600, 16, &Io);
  auto &Pci = M.AddDevice<Host::RegisterFile>("script-pci", 0x1000);
  M.router().ClaimPci({0, 0x1F, 2}, &Pci);
  auto &Mmio = M.AddDevice<Host::RegisterFile>("script-mmio", 0x100);
  M.router().ClaimMmio(0xFED40000, 0x100, &Mmio);
  // Bit 31 at offset 0x10 ignores writes, so the replayed value cannot come back whole. Offset
  // 0x20 stays at 3, which lets the recorded poll succeed without waiting for a change.
  Mmio.SetReadOnlyMask(0x10, 4, 0x80000000u);
  Mmio.SetFixed(0x20, 0x3);

  uint8_t Bytes[2] = {0x12, 0x34};
  ASSERT_EQ(S3BootScriptSaveIoWrite(S3BootScriptWidthUint8, 0x600, 2, Bytes), RETURN_SUCCESS);
  uint32_t Or = 0x0000A000, And = 0xFFFF00FF;
  // The value at recording time differs on purpose from the one set before the replay. A script
  // that stored the computed result would give 0x1111A022 instead of 0x3333A044.
  Io.Set(4, 4, 0x11112222);
  ASSERT_EQ(S3BootScriptSaveIoReadWrite(S3BootScriptWidthUint32, 0x604, &Or, &And), RETURN_SUCCESS);
  uint32_t Dword = 0xCAFE0001;
  ASSERT_EQ(S3BootScriptSavePciCfgWrite(S3BootScriptWidthUint32, S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(0, 0x1F, 2, 0x40), 1,
                                        &Dword),
            RETURN_SUCCESS);
  ASSERT_EQ(S3BootScriptSaveMemWrite(S3BootScriptWidthUint32, 0xFED40010, 1, &Dword), RETURN_SUCCESS);
  uint32_t Mask = 0x3, Value = 0x3;
  ASSERT_EQ(S3BootScriptSaveMemPoll(S3BootScriptWidthUint32, 0xFED40020, &Mask, &Value, 10, 100), RETURN_SUCCESS);
  ASSERT_EQ(S3BootScriptSaveStall(250), RETURN_SUCCESS);
  // The entry passes this pointer to the hook at replay, so the int has to be alive then.
  static int Context = 5;
  ASSERT_EQ(S3BootScriptSaveDispatch2(reinterpret_cast<void *>(ResumeHook), &Context), RETURN_SUCCESS);
  // Neither refused call may leave an entry behind: the count below is still the seven successful
  // ones.
  EXPECT_EQ(S3BootScriptSaveIoWrite(S3_BOOT_SCRIPT_LIB_WIDTH(42), 0x600, 1, Bytes), RETURN_INVALID_PARAMETER);
  EXPECT_EQ(S3BootScriptSaveMemWrite(S3BootScriptWidthUint8, 0x600, 1, nullptr), RETURN_INVALID_PARAMETER);
  ASSERT_EQ(Core->BootScript().size(), 7u);
  EXPECT_EQ(Core->BootScript()[0].Data, (std::vector<uint8_t>{0x12, 0x34}));

  // Suspend and resume: the registers lose their values, the script puts them back.
  M.Reset(Host::ResetKind::S3Resume);
  Core = &Host::SmmCore::Restart(Host::ResetKind::S3Resume);
  gSmst = Core->Smst();
  // Set after the reset, so the read-modify-write has to work on this value: 0x33334444 &
  // 0xFFFF00FF = 0x33330044, and with 0xA000 added in 0x3333A044.
  Io.Set(4, 4, 0x33334444);
  // Emptied so that the I/O records found at the end can come from the replay alone.
  M.trace().Clear();
  uint64_t Before = M.clock().Now();
  EXPECT_EQ(Core->ReplayBootScript(), 7u);
  EXPECT_EQ(Io.Get(0, 1), 0x12u);
  EXPECT_EQ(Io.Get(1, 1), 0x34u);
  EXPECT_EQ(Io.Get(4, 4), 0x3333A044u);
  EXPECT_EQ(Pci.Get(0x40, 4), 0xCAFE0001u);
  // Bit 31 is read-only in this register and left out of the comparison: 0xCAFE0001 without it is
  // 0x4AFE0001.
  EXPECT_EQ(Mmio.Get(0x10, 4) & 0x7FFFFFFF, 0x4AFE0001u);
  // The stall of 250 microseconds is 250,000 on the clock, which counts nanoseconds. It is a lower
  // bound, as other entries may take time too.
  EXPECT_GE(M.clock().Now() - Before, 250'000u);
  EXPECT_EQ(gDispatched, 5);
  EXPECT_FALSE(M.trace().Select({Host::TraceKind::Io}).empty());

  // A cold boot starts with an empty script.
  M.Reset(Host::ResetKind::Cold);
  Core = &Host::SmmCore::Restart(Host::ResetKind::Cold);
  EXPECT_TRUE(Core->BootScript().empty());
}

} // namespace

namespace {

// One recorder call of a test script, and how an entry of the stored script reads.
using Record = std::function<void()>;
// Returns the call instead of making it: the case table is built before any case restarts the
// core, and recording at that point would go into the wrong script. Values are captured by copy,
// then copied again into a local because the library takes a pointer to data that is not const. A
// failed ASSERT_EQ leaves the lambda, not the test.
Record ScriptIo8(uint64_t Port, uint8_t Value) {
  return [=] {
    uint8_t Byte = Value;
    ASSERT_EQ(S3BootScriptSaveIoWrite(S3BootScriptWidthUint8, Port, 1, &Byte), RETURN_SUCCESS);
  };
}
// The order is Or, then And, as in the library call. At replay the And mask is applied first and
// the Or bits are set after it.
Record ScriptIoRmw32(uint64_t Port, uint32_t Or, uint32_t And) {
  return [=] {
    uint32_t O = Or, A = And;
    ASSERT_EQ(S3BootScriptSaveIoReadWrite(S3BootScriptWidthUint32, Port, &O, &A), RETURN_SUCCESS);
  };
}
Record ScriptPci32(uint8_t Bus, uint8_t Device, uint8_t Function, uint32_t Register, uint32_t Value) {
  return [=] {
    uint32_t V = Value;
    ASSERT_EQ(S3BootScriptSavePciCfgWrite(S3BootScriptWidthUint32,
                                          S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(Bus, Device, Function, Register), 1, &V),
              RETURN_SUCCESS);
  };
}
Record ScriptMem8(uint64_t Address, uint8_t Value) {
  return [=] {
    uint8_t Byte = Value;
    ASSERT_EQ(S3BootScriptSaveMemWrite(S3BootScriptWidthUint8, Address, 1, &Byte), RETURN_SUCCESS);
  };
}
// Records no context, which ResumeHook could not stand at replay. These scripts are compared as
// stored and not replayed.
Record ScriptDispatch() {
  return [] { ASSERT_EQ(S3BootScriptSaveDispatch(reinterpret_cast<void *>(ResumeHook)), RETURN_SUCCESS); };
}

// Turns an entry into one line of text, so a whole script can be compared as a list and a mismatch
// is readable. Numbers are bare hex: a byte 0x0A written to port 0x70 reads "io 70 = a".
std::string Describe(const Host::BootScriptEntry &Entry) {
  const QX_BOOT_SCRIPT_ENTRY &E = Entry.Header;
  char Text[96];
  uint64_t Value = 0;
  // At most 8 bytes go into a Value that starts at zero, so shorter data is zero-extended and
  // longer data shows its first 8 bytes. A read-modify-write keeps its operands in the header, not
  // in Data.
  std::memcpy(&Value, Entry.Data.data(), std::min<size_t>(Entry.Data.size(), sizeof Value));
  switch (E.OpCode) {
  case EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE:
    std::snprintf(Text, sizeof Text, "io %llx |= %llx & %llx", (unsigned long long)E.Address,
                  (unsigned long long)E.Value, (unsigned long long)E.Mask);
    break;
  case EFI_BOOT_SCRIPT_DISPATCH_OPCODE:
    return "dispatch";
  // What is neither an I/O nor a memory write is printed as "pci", which holds for the entries the
  // recorders above can make. A new kind of recorder needs its own case here.
  default:
    std::snprintf(Text, sizeof Text, "%s %llx = %llx",
                  E.OpCode == EFI_BOOT_SCRIPT_IO_WRITE_OPCODE    ? "io"
                  : E.OpCode == EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE ? "mem"
                                                                 : "pci",
                  (unsigned long long)E.Address, (unsigned long long)Value);
  }
  return Text;
}

}  // namespace

// What a recorder appends again after an earlier entry with the same opcode,
// width and address takes that entry's place where the replay's effect stays
// the same, so that the script after many sleeps is no longer than after
// one; where an entry between could depend on the order (an index and its
// data, a bridge's bus numbers, the configuration ports, code the script
// dispatches) both are kept.
TEST_F(SmmTest, AnEntryRecordedAgainReplacesTheEarlierOneWhereTheOrderDoesNotMatter) {
  const uint64_t Ecam = Host::Machine::Get().router().PciExpressBase();
  // Built with register 0, so the expected texts can add a register below 0x100 as a plain offset.
  const uint64_t Pmc = S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(0, 31, 2, 0), Smbus = S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(0, 31, 4, 0);
  const uint64_t Device = S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(2, 0, 0, 0x50);
  auto Hex = [](uint64_t Value) {
    char Text[24];
    std::snprintf(Text, sizeof Text, "%llx", (unsigned long long)Value);
    return std::string(Text);
  };
  // Script is recorded in order and Kept is what must remain. For the port pair 0x70 and 0x71,
  // repeating the same two writes leaves two entries, but a new index 0x0B keeps all four, as the
  // data belongs to another register. With read-modify-writes, (x | 0x21) & 2 | 0x2031 equals x &
  // 2 | 0x2031, so the earlier entry can go; with Or 0x1 and then 0x20 under a full And mask,
  // dropping the first would lose bit 0.
  struct Case {
    const char *Name;
    std::vector<Record> Script;
    std::vector<std::string> Kept;
  } Cases[] = {
      {"a sleep's saves again, the SMI enables between",
       {ScriptPci32(0, 31, 2, 0x04, 0), ScriptPci32(0, 31, 2, 0x10, 0), ScriptPci32(0, 31, 4, 0x04, 1),
        ScriptIoRmw32(0x1830, 0x2031, 2), ScriptPci32(0, 31, 2, 0x04, 0), ScriptPci32(0, 31, 2, 0x10, 0),
        ScriptPci32(0, 31, 4, 0x04, 1)},
       {"pci " + Hex(Pmc + 4) + " = 0", "pci " + Hex(Pmc + 0x10) + " = 0", "pci " + Hex(Smbus + 4) + " = 1",
        "io 1830 |= 2031 & 2"}},
      {"an index and its data again", {ScriptIo8(0x70, 0x0A), ScriptIo8(0x71, 1), ScriptIo8(0x70, 0x0A), ScriptIo8(0x71, 1)},
       {"io 70 = a", "io 71 = 1"}},
      {"the same data for another index",
       {ScriptIo8(0x70, 0x0A), ScriptIo8(0x71, 1), ScriptIo8(0x70, 0x0B), ScriptIo8(0x71, 1)},
       {"io 70 = a", "io 71 = 1", "io 70 = b", "io 71 = 1"}},
      {"a new value with nothing between", {ScriptPci32(0, 31, 2, 0x10, 0x1000), ScriptPci32(0, 31, 2, 0x10, 0x2000)},
       {"pci " + Hex(Pmc + 0x10) + " = 2000"}},
      {"SMI enables recorded exactly over the load's", {ScriptIoRmw32(0x1830, 0x21, ~0u), ScriptIoRmw32(0x1830, 0x2031, 2)},
       {"io 1830 |= 2031 & 2"}},
      {"a read-modify-write that keeps what the earlier one set",
       {ScriptIoRmw32(0x1830, 0x1, ~0u), ScriptIoRmw32(0x1830, 0x20, ~0u)},
       {"io 1830 |= 1 & ffffffff", "io 1830 |= 20 & ffffffff"}},
      {"a bridge's bus numbers changed between",
       {ScriptPci32(2, 0, 0, 0x50, 2), ScriptPci32(0, 28, 0, 0x18, 0x030300), ScriptPci32(2, 0, 0, 0x50, 2)},
       {"pci " + Hex(Device) + " = 2", "pci " + Hex(S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(0, 28, 0, 0x18)) + " = 30300",
        "pci " + Hex(Device) + " = 2"}},
      {"the bus numbers and the device below them again",
       {ScriptPci32(0, 28, 0, 0x18, 0x020200), ScriptPci32(2, 0, 0, 0x50, 2), ScriptPci32(0, 28, 0, 0x18, 0x020200),
        ScriptPci32(2, 0, 0, 0x50, 2)},
       {"pci " + Hex(S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(0, 28, 0, 0x18)) + " = 20200", "pci " + Hex(Device) + " = 2"}},
      {"code dispatched between", {ScriptPci32(0, 31, 2, 0x04, 0), ScriptDispatch(), ScriptPci32(0, 31, 2, 0x04, 0)},
       {"pci " + Hex(Pmc + 4) + " = 0", "dispatch", "pci " + Hex(Pmc + 4) + " = 0"}},
      {"configuration through the window again, an I/O write between",
       {ScriptMem8(Ecam + (28u << 15) + 0x50, 2), ScriptIo8(0x80, 1), ScriptMem8(Ecam + (28u << 15) + 0x50, 2)},
       {"mem " + Hex(Ecam + (28u << 15) + 0x50) + " = 2", "io 80 = 1"}},
      {"configuration again, the configuration ports between",
       {ScriptPci32(0, 31, 2, 0x04, 0), ScriptIo8(0xCF8, 0), ScriptPci32(0, 31, 2, 0x04, 0)},
       {"pci " + Hex(Pmc + 4) + " = 0", "io cf8 = 0", "pci " + Hex(Pmc + 4) + " = 0"}},
      {"an I/O write again, configuration between",
       {ScriptIo8(0x80, 1), ScriptPci32(0, 31, 2, 0x40, 0x1801), ScriptIo8(0x80, 1)},
       {"io 80 = 1", "pci " + Hex(Pmc + 0x40) + " = 1801", "io 80 = 1"}},
  };
  // Every case starts from a cold restart, which empties the script; otherwise entries of the case
  // before could be replaced or counted here.
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Host::Machine::Get().Reset(Host::ResetKind::Cold);
    Core = &Host::SmmCore::Restart(Host::ResetKind::Cold);
    gSmst = Core->Smst();
    // Runs after the restart, so the recorders write to the new core's script.
    for (const Record &R : C.Script) R();
    std::vector<std::string> Got;
    for (const Host::BootScriptEntry &E : Core->BootScript()) Got.push_back(Describe(E));
    // Compares content, order and length together, so an entry that is kept but moved fails as
    // well.
    EXPECT_EQ(Got, C.Kept);
  }
}
