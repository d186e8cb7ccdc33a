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
  uint64_t Base = Core->Smram().Base(), Size = Core->Smram().Size();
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
  void *Buffer = AllocateZeroPool(32);
  ASSERT_NE(Buffer, nullptr);
  EXPECT_TRUE(Core->OverlapsSmram(uintptr_t(Buffer), 32));
  EXPECT_EQ(SmmIsBufferOutsideSmmValid(uintptr_t(Buffer), 32), FALSE);
  FreePool(Buffer);
  EXPECT_EQ(ReadFreed(Buffer, 1), 0xAFu);
}

EFI_GUID kBoxGuid = {0xabcdef01, 0x1234, 0x5678, {9, 8, 7, 6, 5, 4, 3, 2}};

TEST_F(SmmTest, LockBoxSaveUpdateRestoreAndResume) {
  auto *Original = static_cast<uint8_t *>(HostAllocatePool(8));
  std::memcpy(Original, "ABCDEFGH", 8);
  ASSERT_EQ(SaveLockBox(&kBoxGuid, Original, 8), RETURN_SUCCESS);
  EXPECT_EQ(SaveLockBox(&kBoxGuid, Original, 8), RETURN_ALREADY_STARTED);
  EXPECT_EQ(SaveLockBox(&kBoxGuid, nullptr, 8), RETURN_INVALID_PARAMETER);
  uint8_t Patch[2] = {'x', 'y'};
  EXPECT_EQ(UpdateLockBox(&kBoxGuid, 6, Patch, 2), RETURN_SUCCESS);
  EXPECT_EQ(UpdateLockBox(&kBoxGuid, 7, Patch, 2), RETURN_BUFFER_TOO_SMALL);

  uint8_t Out[8] = {};
  UINTN Length = 4;
  EXPECT_EQ(RestoreLockBox(&kBoxGuid, Out, &Length), RETURN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Length, 8u);
  EXPECT_EQ(RestoreLockBox(&kBoxGuid, Out, &Length), RETURN_SUCCESS);
  EXPECT_EQ(std::memcmp(Out, "ABCDEFxy", 8), 0);
  EXPECT_EQ(RestoreLockBox(&kBoxGuid, nullptr, nullptr), RETURN_WRITE_PROTECTED);
  EXPECT_EQ(RestoreLockBox(&kBoxGuid, Out, nullptr), RETURN_INVALID_PARAMETER);

  ASSERT_EQ(SetLockBoxAttributes(&kBoxGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE), RETURN_SUCCESS);
  std::memset(Original, 0, 8);
  EXPECT_EQ(RestoreAllLockBoxInPlace(), RETURN_SUCCESS);
  EXPECT_EQ(std::memcmp(Original, "ABCDEFxy", 8), 0);

  ASSERT_EQ(SetLockBoxAttributes(&kBoxGuid, LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY), RETURN_SUCCESS);
  EXPECT_EQ(RestoreLockBox(&kBoxGuid, Out, &Length), RETURN_ACCESS_DENIED);
  EXPECT_EQ(SetLockBoxAttributes(&kBoxGuid, BIT5), RETURN_INVALID_PARAMETER);

  // SMRAM survives S3: the next boot's core still has the box, and may restore it.
  Host::Machine::Get().Reset(Host::ResetKind::S3Resume);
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

int gDispatched = 0;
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
  Mmio.SetReadOnlyMask(0x10, 4, 0x80000000u);
  Mmio.SetFixed(0x20, 0x3);

  uint8_t Bytes[2] = {0x12, 0x34};
  ASSERT_EQ(S3BootScriptSaveIoWrite(S3BootScriptWidthUint8, 0x600, 2, Bytes), RETURN_SUCCESS);
  uint32_t Or = 0x0000A000, And = 0xFFFF00FF;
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
  static int Context = 5;
  ASSERT_EQ(S3BootScriptSaveDispatch2(reinterpret_cast<void *>(ResumeHook), &Context), RETURN_SUCCESS);
  EXPECT_EQ(S3BootScriptSaveIoWrite(S3_BOOT_SCRIPT_LIB_WIDTH(42), 0x600, 1, Bytes), RETURN_INVALID_PARAMETER);
  EXPECT_EQ(S3BootScriptSaveMemWrite(S3BootScriptWidthUint8, 0x600, 1, nullptr), RETURN_INVALID_PARAMETER);
  ASSERT_EQ(Core->BootScript().size(), 7u);
  EXPECT_EQ(Core->BootScript()[0].Data, (std::vector<uint8_t>{0x12, 0x34}));

  // Suspend and resume: the registers lose their values, the script puts them back.
  M.Reset(Host::ResetKind::S3Resume);
  Core = &Host::SmmCore::Restart(Host::ResetKind::S3Resume);
  gSmst = Core->Smst();
  Io.Set(4, 4, 0x33334444);
  M.trace().Clear();
  uint64_t Before = M.clock().Now();
  EXPECT_EQ(Core->ReplayBootScript(), 7u);
  EXPECT_EQ(Io.Get(0, 1), 0x12u);
  EXPECT_EQ(Io.Get(1, 1), 0x34u);
  EXPECT_EQ(Io.Get(4, 4), 0x3333A044u);
  EXPECT_EQ(Pci.Get(0x40, 4), 0xCAFE0001u);
  EXPECT_EQ(Mmio.Get(0x10, 4) & 0x7FFFFFFF, 0x4AFE0001u);
  EXPECT_GE(M.clock().Now() - Before, 250'000u);
  EXPECT_EQ(gDispatched, 5);
  EXPECT_FALSE(M.trace().Select({Host::TraceKind::Io}).empty());

  // A cold boot starts with an empty script.
  M.Reset(Host::ResetKind::Cold);
  Core = &Host::SmmCore::Restart(Host::ResetKind::Cold);
  EXPECT_TRUE(Core->BootScript().empty());
}

} // namespace
