// Ends of boot and reboots with what survives them; saved state between runs.
#include <Machine.h>
#include <Library/IoLib.h>
#include <Library/PhysMemLib.h>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace Host;

namespace {

const EFI_GUID kRebootVendor = {0x0a0b0c0d, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
// The two attribute sets differ only in the non-volatile bit, so that bit alone decides which
// variable the next boot still finds.
constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS;

// What one boot leaves behind, written the way firmware would.
void FirstBoot(Machine &M) {
  IoWrite8(0x70, 0x50);
  IoWrite8(0x71, 0x99);
  PhysWrite32(0x100000, 0xCAFEF00D);
  const uint8_t Data[] = {7};
  // A failed ASSERT_EQ returns from this helper only; the test that called it carries on.
  ASSERT_EQ(M.variables().SetVariable(u"Kept", &kRebootVendor, kNv, 1, Data), EFI_SUCCESS);
  ASSERT_EQ(M.variables().SetVariable(u"Lost", &kRebootVendor, kVolatile, 1, Data), EFI_SUCCESS);
  IoWrite8(0x80, 0x55);
}

} // namespace

TEST(MachineReboot, ResetPortEndsTheBootAndTheNextBootSeesWhatSurvives) {
  struct Case {
    uint8_t Cf9;
    BootEndKind End;
    ResetKind Next;
    bool DramKept;
  };
  // The two reset values differ in bit 3 alone: 0x06 | 0x08 = 0x0E, which turns the warm reset
  // into a cold one and costs the DRAM contents.
  for (Case C : {Case{0x06, BootEndKind::WarmReset, ResetKind::Warm, true},
                 Case{0x0E, BootEndKind::ColdReset, ResetKind::Cold, false}}) {
    Machine &M = Machine::Create(BoardProfile::Default());
    bool AfterReset = false;
    BootEndRecord End = M.RunBoot([&] {
      FirstBoot(M);
      // 0x02 lacks bit 2 (0x04), which both reset values carry, so the write is only latched and
      // reads back.
      IoWrite8(0xCF9, 0x02);  // prepare: no reset yet
      EXPECT_EQ(IoRead8(0xCF9), 0x02);
      IoWrite8(0xCF9, C.Cf9);
      AfterReset = true;
    });
    // The write that resets never returns to the boot's code, so the line after it does not run.
    EXPECT_FALSE(AfterReset);
    EXPECT_EQ(End.Kind, C.End);
    EXPECT_EQ(M.LastBootEnd().Kind, C.End);
    // Searching for both lines as one string also proves that nothing is traced between the port
    // write and the end of the boot.
    EXPECT_NE(M.trace().ToText().find(std::string("io.w8 0cf9 <- ") + (C.Cf9 == 6 ? "06" : "0e") +
                                      "\nboot-end " + BootEndName(C.End)),
              std::string::npos);

    // Reboot picks the reset from the recorded end of boot, so it has to follow RunBoot.
    M.Reboot();
    EXPECT_EQ(M.LastReset(), C.Next);
    EXPECT_EQ(M.BootNumber(), 2u);
    BootEndRecord Second = M.RunBoot([&] {
      IoWrite8(0x70, 0x50);
      EXPECT_EQ(IoRead8(0x71), 0x99);  // CMOS is battery-backed
      EXPECT_EQ(PhysRead32(0x100000), C.DramKept ? 0xCAFEF00Du : 0u);
      EFI_STATUS Status;
      uint8_t Byte;
      UINTN Size = 1;
      Status = M.variables().GetVariable(u"Kept", &kRebootVendor, nullptr, &Size, &Byte);
      EXPECT_EQ(Status, EFI_SUCCESS);
      // GetVariable takes the buffer size in and passes the data size out through Size, so it is
      // set afresh before each call.
      Size = 1;
      Status = M.variables().GetVariable(u"Lost", &kRebootVendor, nullptr, &Size, &Byte);
      EXPECT_EQ(Status, EFI_NOT_FOUND);
      EXPECT_EQ(IoRead8(0xCF9), 0);
    });
    // A boot whose code simply returns ends as None.
    EXPECT_EQ(Second.Kind, BootEndKind::None);
  }
}

TEST(MachineReboot, GlobalResetHookAndHostEndBoot) {
  Machine &M = Machine::Create(BoardProfile::Default());
  // The hook's return value replaces the decoded kind: 0x06 alone would be a WarmReset.
  M.resetControl().SetHook([](BootEndKind) { return BootEndKind::GlobalReset; });
  EXPECT_EQ(M.RunBoot([] { IoWrite8(0xCF9, 0x06); }).Kind, BootEndKind::GlobalReset);
  EXPECT_EQ(ResetAfter(BootEndKind::GlobalReset), ResetKind::Global);
  // No Reboot came between, so this end replaces the GlobalReset one and the Reboot below resumes
  // from S3.
  EXPECT_EQ(M.RunBoot([] { HostEndBoot(HOST_BOOT_END_SLEEP_S3, "SLP_EN"); }).Kind, BootEndKind::SleepS3);
  EXPECT_EQ(M.LastBootEnd().Reason, "SLP_EN");
  PhysWrite8(0x2000, 0x3C);
  M.Reboot();
  EXPECT_EQ(M.LastReset(), ResetKind::S3Resume);
  EXPECT_EQ(PhysRead8(0x2000), 0x3C);  // DRAM self-refreshed through S3
}

TEST(MachineReboot, StateFolderKeepsCmosFlashAndNonVolatileVariables) {
  // The process id keeps parallel runs apart, and clearing the folder first makes the LoadState
  // below find nothing.
  std::filesystem::path Folder =
      std::filesystem::temp_directory_path() / ("qx-machine-state-" + std::to_string(getpid()));
  std::filesystem::remove_all(Folder);
  {
    Machine &M = Machine::Create(BoardProfile::Default());
    EXPECT_FALSE(M.LoadState(Folder));
    M.RunBoot([&] { FirstBoot(M); });
    // Sixteen bytes below the flash end is 0xFFFFFFF0 under 4 GB and 0xFFFF0 under 1 MB, the two
    // addresses read after loading.
    M.flash().Data()[M.flash().Data().size() - 16] = 0xEA;
    M.cmos().SetRtcSeconds(1'000'000);
    M.SaveState(Folder);
  }
  Machine &M = Machine::Create(BoardProfile::Default());
  // The new machine starts without the old byte, so the 0x99 seen later can only come from the
  // folder.
  EXPECT_EQ(M.cmos().Byte(0x50), 0x00);
  ASSERT_TRUE(M.LoadState(Folder));
  EXPECT_EQ(M.cmos().Byte(0x50), 0x99);
  EXPECT_EQ(M.cmos().RtcSeconds(), 1'000'000u);
  EXPECT_EQ(MmioRead8(0xFFFFFFF0), 0xEA);
  EXPECT_EQ(PhysRead8(0xFFFF0), 0xEA);  // the F-segment shadows the flash top
  EXPECT_NE(M.variables().Find(u"Kept", kRebootVendor), nullptr);
  EXPECT_EQ(M.variables().Find(u"Lost", kRebootVendor), nullptr);
  EXPECT_EQ(PhysRead32(0x100000), 0u);  // DRAM is not saved
  std::filesystem::remove_all(Folder);
}

TEST(MachineFaults, AssertPrintsWhereAndStopsTheRun) {
  Machine::Create(BoardProfile::Default());  // the default handler: abort
  // The death test runs the assert in a child process, so the abort does not end this one.
  EXPECT_DEATH(DebugAssert("Module.cpp", 12, "Pointer != NULL"), "Module.cpp:12: Pointer != NULL");
  // A test may observe asserts instead (the handler must not return).
  Machine::Get().SetAssertHandler([](const char *, size_t Line, const char *) { throw int(Line); });
  EXPECT_THROW(DebugAssert("Module.cpp", 34, "FALSE"), int);
}
