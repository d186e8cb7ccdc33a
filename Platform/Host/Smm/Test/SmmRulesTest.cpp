// Rules of real firmware the SMM core enforces: boot services are gone for
// SMM code once ExitBootServices has been seen, and SmiManage takes a handler
// status outside the four it knows as a fault.
#include "SmmTestFixture.h"

#include <DxeCore.h>
#include <MemoryGuard.h>
#include <RuleViolations.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

EFI_GUID kTypeGuid = {0x6e1d0001, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// What an SMM driver keeps from its entry: the boot-services table it was started with.
EFI_BOOT_SERVICES *gDriverBs;
EFI_STATUS gPoolStatus;

EFI_STATUS EFIAPI AllocatingHandler(EFI_HANDLE, CONST VOID *, VOID *, UINTN *) {
  VOID *Buffer = nullptr;
  gPoolStatus = gDriverBs->AllocatePool(EfiRuntimeServicesData, 16, &Buffer);
  if (gPoolStatus == EFI_SUCCESS) gDriverBs->FreePool(Buffer);
  return EFI_SUCCESS;
}

// What a resident handler finds in SMRAM after the machine resumed.
volatile UINT64 *gKept;
UINT64 gRulesSeen;
EFI_STATUS EFIAPI ReadingHandler(EFI_HANDLE, CONST VOID *, VOID *, UINTN *) {
  gRulesSeen = *gKept;
  return EFI_SUCCESS;
}

// A handler that reads a freed page, writes a page it owns, then writes the
// freed one (a buffer it kept past its free, say).
volatile UINT32 *gFreedPage;
volatile UINT32 *gOwnedPage;
UINT32 gFreedRead;
EFI_STATUS EFIAPI FreePageWriter(EFI_HANDLE, CONST VOID *, VOID *, UINTN *) {
  gFreedRead = gFreedPage[1];
  gOwnedPage[1] = 0x0A;
  gFreedPage[4] = 0x5A;
  gFreedPage[5] = 0x5B;  // the same page: named once
  return EFI_SUCCESS;
}

template <EFI_STATUS Result>
EFI_STATUS EFIAPI Answer(EFI_HANDLE, CONST VOID *, VOID *, UINTN *) {
  return Result;
}

}  // namespace

TEST_F(SmmTest, BootServicesFromAnSmiAfterExitBootServicesAreViolations) {
  Host::DxeCore Dxe;
  gDriverBs = Dxe.BootServices();
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gSmst->SmiHandlerRegister(AllocatingHandler, nullptr, &Handle), EFI_SUCCESS);
  struct Step {
    const char *What;
    void (*Do)(Host::SmmCore &);
    bool InSmi;
    EFI_STATUS Expected;
    bool Violation;
  } Steps[] = {
      // Before ExitBootServices some SMM drivers use boot services by design.
      {"SMI before ExitBootServices", [](Host::SmmCore &C) { C.SoftwareSmi(0x40, 0); }, true, EFI_SUCCESS, false},
      {"exit boot services", [](Host::SmmCore &C) { C.SignalExitBootServices(); }, true, EFI_SUCCESS, false},
      {"SMI after ExitBootServices", [](Host::SmmCore &C) { C.SoftwareSmi(0x40, 0); }, true, EFI_UNSUPPORTED, true},
      // The table itself is fine outside an SMI (the DXE side is not SMM code).
      {"outside an SMI", [](Host::SmmCore &) { AllocatingHandler(nullptr, nullptr, nullptr, nullptr); }, false,
       EFI_SUCCESS, false},
  };
  for (const Step &S : Steps) {
    SCOPED_TRACE(S.What);
    gPoolStatus = EFI_NOT_STARTED;
    S.Do(*Core);
    EXPECT_EQ(gPoolStatus, S.Expected);
    std::vector<std::string> Got = Host::TakeRuleViolations();
    if (S.Violation) {
      ASSERT_EQ(Got.size(), 1u);
      EXPECT_EQ(Got[0], "AllocatePool called through boot services from SMM after ExitBootServices");
    } else {
      EXPECT_TRUE(Got.empty()) << Got.front();
    }
  }
  EXPECT_TRUE(Core->BootServicesGone());
}

// SMM resident over an S3 resume keeps the table of a DXE phase that has ended:
// a call through it from an SMI is refused and reported, not run on no core.
TEST_F(SmmTest, BootServicesOfAnEndedDxePhaseAreRefusedInAnSmi) {
  auto Dxe = std::make_unique<Host::DxeCore>();
  gDriverBs = Dxe->BootServices();
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gSmst->SmiHandlerRegister(AllocatingHandler, nullptr, &Handle), EFI_SUCCESS);
  Core->SignalExitBootServices();
  Dxe.reset();
  gPoolStatus = EFI_NOT_STARTED;
  Core->SoftwareSmi(0x40, 0);
  EXPECT_EQ(gPoolStatus, EFI_UNSUPPORTED);
  std::vector<std::string> Got = Host::TakeRuleViolations();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0], "AllocatePool called through boot services from SMM after its DXE phase ended");
}

// The same core over an S3 resume: SMRAM's contents and the handlers stay,
// the lock guards SMRAM again, and the S3-resume state holds.
TEST_F(SmmTest, ACoreResidentOverS3KeepsSmramAndItsHandlers) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gSmst->SmiHandlerRegister(ReadingHandler, nullptr, &Handle), EFI_SUCCESS);
  Core->RunInsideSmi([&] {
    gKept = static_cast<UINT64 *>(Core->Smram().AllocatePool(sizeof(UINT64)));
    *gKept = 0x5153334B;
  });
  Core->SignalReadyToLock();
  Host::Machine::Get().Reset(Host::ResetKind::S3Resume);
  Core->ResumeResident();
  EXPECT_TRUE(Core->S3Resume());
  gRulesSeen = 0;
  Core->SoftwareSmi(0x40, 0);
  EXPECT_EQ(gRulesSeen, 0x5153334Bu);
  auto Fault = Host::MemoryGuard::Get().Catch([&] { gRulesSeen = *gKept; });
  EXPECT_TRUE(Fault.has_value()) << "SMRAM is closed outside an SMI after the resume too";
}

TEST_F(SmmTest, SmiManageTakesStatusesOutsideTheFourAsFaults) {
  struct Case {
    EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
    bool Root;
    bool Fault;
  } Cases[] = {
      {Answer<EFI_SUCCESS>, false, false},
      {Answer<EFI_WARN_INTERRUPT_SOURCE_PENDING>, false, false},
      {Answer<EFI_WARN_INTERRUPT_SOURCE_QUIESCED>, true, false},
      {Answer<EFI_INTERRUPT_PENDING>, true, false},
      {Answer<EFI_NOT_FOUND>, false, true},
      {Answer<EFI_UNSUPPORTED>, true, true},
      {Answer<EFI_INVALID_PARAMETER>, false, true},
      {Answer<EFI_WARN_BUFFER_TOO_SMALL>, true, true},
  };
  for (const Case &C : Cases) {
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(gSmst->SmiHandlerRegister(C.Handler, C.Root ? nullptr : &kTypeGuid, &Handle), EFI_SUCCESS);
    gSmst->SmiManage(C.Root ? nullptr : &kTypeGuid, nullptr, nullptr, nullptr);
    std::vector<std::string> Got = Host::TakeRuleViolations();
    if (C.Fault) {
      ASSERT_EQ(Got.size(), 1u);
      EXPECT_NE(Got[0].find("not one of the four SMI handler statuses"), std::string::npos) << Got[0];
    } else {
      EXPECT_TRUE(Got.empty()) << Got.front();
    }
    gSmst->SmiHandlerUnRegister(Handle);
  }
}

// Outside SMRAM an SMI handler writes device registers, never DRAM through an
// MMIO window no device decodes (an AHCI base read as 0, say): such a write is
// named. The same write outside an SMI, or one a device decodes, is not.
TEST_F(SmmTest, AnSmiWritingWhatNoDeviceDecodesIsAViolation) {
  Host::Machine *M = &Host::Machine::Get();
  M->dram().Configure(0x80000000ull, 0);
  M->router().MmioWrite(0x104, 4, 1);  // not SMM code
  EXPECT_TRUE(Host::TakeRuleViolations().empty());
  Core->RunInsideSmi([&] { M->router().MmioWrite(0x104, 4, 0x80000000u); });
  std::vector<std::string> Violations = Host::TakeRuleViolations();
  ASSERT_EQ(Violations.size(), 1u);
  EXPECT_EQ(Violations[0], "SMM wrote DRAM at 0x104 through MMIO (32 bits) that no device decodes (a BAR not assigned?)");
  // Outside DRAM a write nobody decodes goes nowhere: the same rule, port or MMIO.
  M->router().IoWrite(0x4F0, 1, 1);
  M->router().MmioWrite(0xF7000020ull, 4, 1);
  EXPECT_TRUE(Host::TakeRuleViolations().empty());
  Core->RunInsideSmi([&] {
    M->router().IoWrite(0x4F0, 2, 1);
    M->router().MmioWrite(0xF7000020ull, 4, 1);
  });
  EXPECT_EQ(Host::TakeRuleViolations(),
            (std::vector<std::string>{"SMM wrote I/O port 0x4F0 (16 bits) that no device decodes",
                                      "SMM wrote MMIO 0xF7000020 (32 bits) that no device decodes"}));
  auto &Device = M->AddDevice<Host::RegisterFile>("decoded", 0x1000);
  M->router().ClaimMmio(0xFED40000ull, 0x1000, &Device);
  Core->RunInsideSmi([&] { M->router().MmioWrite(0xFED40010ull, 4, 1); });
  EXPECT_TRUE(Host::TakeRuleViolations().empty());
}

// No device register lies in SMRAM: an MMIO access of SMM code there is what a
// register base moved over SMRAM looks like, named whether a device claims
// the address or not (a claim the router found a moment ago, answered inline,
// included), and one no device claims reaches SMRAM itself. The same accesses
// from code outside SMM, and SMM's accesses around SMRAM, are not named.
TEST_F(SmmTest, SmmRegisterAccessesInsideSmramAreViolations) {
  Host::Machine &M = Host::Machine::Get();
  Host::Router &R = M.router();
  auto *Block = static_cast<UINT32 *>(Core->Smram().AllocatePool(16));
  ASSERT_NE(Block, nullptr);
  Block[0] = 0x11111111u;
  Block[1] = 0x22222222u;
  const uint64_t At = uintptr_t(Block);
  const uint64_t Base = Core->SmramBase(), End = Base + Core->SmramSpan();
  auto &Inside = M.AddDevice<Host::RegisterFile>("registers-in-smram", 0x10);
  const uint64_t InsideAt = End - 0x10;
  R.ClaimMmio(InsideAt, 0x10, &Inside);
  Inside.Set(0, 4, 0xA5A5A5A5u);
  auto &Outside = M.AddDevice<Host::RegisterFile>("registers", 0x10);
  R.ClaimMmio(0xFED40000ull, 0x10, &Outside);

  R.MmioRead(InsideAt, 4);  // not SMM code
  R.MmioRead(At, 4);
  EXPECT_TRUE(Host::TakeRuleViolations().empty());

  uint64_t Read = 0, ReadInside = 0;
  Core->RunInsideSmi([&] {
    R.MmioWrite(At, 4, 0x5A5A5A5Au);
    Read = R.MmioRead(At + 4, 4);
    ReadInside = R.MmioRead(InsideAt, 4);
    R.MmioWrite(InsideAt, 4, 0x12345678u);
    R.MmioRead(Base - 4, 8);  // reaching into SMRAM from below
    R.MmioRead(Base - 8, 8);
    R.MmioRead(End, 4);
    R.MmioWrite(0xFED40000ull, 4, 1);
  });
  auto Named = [](const char *Access, uint64_t Address, const char *Claimed) {
    char Text[160];
    std::snprintf(Text, sizeof Text, "SMM register access inside SMRAM: %s at 0x%llX%s", Access,
                  static_cast<unsigned long long>(Address), Claimed);
    return std::string(Text);
  };
  const char *kDecoded = " (a device decodes it)";
  EXPECT_EQ(Host::TakeRuleViolations(),
            (std::vector<std::string>{Named("32-bit MMIO write", At, ""), Named("32-bit MMIO read", At + 4, ""),
                                      Named("32-bit MMIO read", InsideAt, kDecoded),
                                      Named("32-bit MMIO write", InsideAt, kDecoded),
                                      Named("64-bit MMIO read", Base - 4, "")}));
  EXPECT_EQ(Block[0], 0x5A5A5A5Au) << "an access no device claims reaches SMRAM";
  EXPECT_EQ(Read, 0x22222222u);
  EXPECT_EQ(ReadInside, 0xA5A5A5A5u);
  EXPECT_EQ(Inside.Get(0, 4), 0x12345678u) << "a device's register is written as before";
  EXPECT_EQ(Outside.Get(0, 4), 1u);

  // A driver's entry is SMM code too.
  Core->RunDriverEntry([&] {
    R.MmioRead(InsideAt, 4);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(Host::TakeRuleViolations(), std::vector<std::string>{Named("32-bit MMIO read", InsideAt, kDecoded)});
}

// Outside SMRAM an SMI handler never writes memory nobody owns: a write into
// a free page of the arena is named, with the handler and the SMI, and goes
// on (reads of free memory are no breach). Pages allocated or freed while the
// SMI runs are watched as they are then.
TEST_F(SmmTest, AnSmiWritingFreeMemoryIsAViolation) {
  Host::MemoryRange &Arena = Host::Machine::Get().arena().Main();
  auto *Owned = static_cast<UINT32 *>(Arena.AllocatePages(1));
  auto *Freed = static_cast<UINT32 *>(Arena.AllocatePages(1));
  ASSERT_TRUE(Owned != nullptr && Freed != nullptr);
  ASSERT_TRUE(Arena.FreePages(Freed, 1));
  gOwnedPage = Owned;
  gFreedPage = Freed;
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gSmst->SmiHandlerRegister(FreePageWriter, nullptr, &Handle), EFI_SUCCESS);
  Core->SoftwareSmi(0x40, 0);
  std::vector<std::string> Got = Host::TakeRuleViolations();
  ASSERT_EQ(Got.size(), 1u);
  char Prefix[96];
  std::snprintf(Prefix, sizeof Prefix, "SMM wrote free memory at 0x%llX (handler %p",
                static_cast<unsigned long long>(uintptr_t(Freed) + 16), reinterpret_cast<void *>(FreePageWriter));
  EXPECT_EQ(Got[0].rfind(Prefix, 0), 0u) << Got[0];
  EXPECT_NE(Got[0].find(", software SMI)"), std::string::npos) << Got[0];
  EXPECT_EQ(gFreedRead, 0xAFAFAFAFu) << "a read of free memory sees the freed pattern";
  EXPECT_EQ(Owned[1], 0x0Au);
  EXPECT_EQ(ReadFreed(Freed + 4, 4), 0x5Au) << "the write went through";
  gSmst->SmiHandlerUnRegister(Handle);

  // Inside an SMI: a page taken is writable at once, a page given back is not.
  Core->RunInsideSmi([&] {
    auto *Taken = static_cast<volatile UINT32 *>(Arena.AllocatePages(2));
    Taken[0] = 1;
    Taken[1024] = 2;
    ASSERT_TRUE(Arena.FreePages(Owned, 1));
    Owned[2] = 3;
  });
  Got = Host::TakeRuleViolations();
  ASSERT_EQ(Got.size(), 1u);
  std::snprintf(Prefix, sizeof Prefix, "SMM wrote free memory at 0x%llX (inside an SMI)",
                static_cast<unsigned long long>(uintptr_t(Owned) + 8));
  EXPECT_EQ(Got[0], Prefix);
  // After the SMI the allocator owns its free pages again.
  auto *Again = static_cast<UINT32 *>(Arena.AllocatePages(1));
  ASSERT_NE(Again, nullptr);
  Again[0] = 4;
  EXPECT_TRUE(Host::TakeRuleViolations().empty());
}

// An SMI opens only the free pages it touches, and each closes again when the
// SMI ends: a page it read is a use of free memory for code outside the SMI
// once more; a page it wrote stays readable (what was written can be looked
// at), and the next SMI writing it is named again.
TEST_F(SmmTest, AnSmiOpensOnlyTheFreePagesItTouches) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Host::MemoryRange &Arena = Host::Machine::Get().arena().Main();
  auto *Pages = static_cast<volatile UINT32 *>(Arena.AllocatePages(2));
  ASSERT_NE(Pages, nullptr);
  ASSERT_TRUE(Arena.FreePages((void *)Pages, 2));
  volatile UINT32 *Read = Pages, *Written = Pages + 1024;
  UINT32 Seen = 0;
  Core->RunInsideSmi([&] {
    Seen = Read[3];
    Written[1] = 0x11;
  });
  EXPECT_EQ(Seen, 0xAFAFAFAFu);
  ASSERT_EQ(Host::TakeRuleViolations().size(), 1u);
  EXPECT_DEATH((void)Read[3], "read of 0x[0-9a-f]+, a free page of the allocation arena: a use of free memory");
  EXPECT_EQ(Written[1], 0x11u);
  EXPECT_DEATH(Written[1] = 0x22, "write to 0x[0-9a-f]+, a free page of the allocation arena: a use of free memory");
  Core->RunInsideSmi([&] { Written[2] = 0x33; });
  std::vector<std::string> Got = Host::TakeRuleViolations();
  char Expected[96];
  std::snprintf(Expected, sizeof Expected, "SMM wrote free memory at 0x%llX (inside an SMI)",
                static_cast<unsigned long long>(uintptr_t(Written + 2)));
  EXPECT_EQ(Got, std::vector<std::string>{Expected});
}
