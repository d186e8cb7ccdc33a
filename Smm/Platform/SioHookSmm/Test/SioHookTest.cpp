// The Super-I/O hook as platform code calls it.
#include <Testing/PlatformSmmFixture.h>

#include <Protocol/SioPlatformHook.h>

// Loads the driver into the simulated SMM, looks up the hook protocol it installed and runs its
// one action against seeded Super-I/O and EC registers.
EFI_STATUS EFIAPI SioHookEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

using SioHookTest = PlatformSmmTest;

TEST_F(SioHookTest, ApplySetsTheHookBitsAndKeepsTheOthers) {
  ASSERT_EQ(Enter(SioHookEntry), EFI_SUCCESS);
  auto *Hook = Smm<SIO_PLATFORM_HOOK_PROTOCOL>(gSioPlatformHookProtocolGuid);
  ASSERT_NE(Hook, nullptr);
  // The seeds mix bits the hook changes with bits it must keep: 0x05 | 0x50 gives 0x55, and 0xC3 &
  // 0x3F gives 0x03.
  Sio->SetGlobal(0x14, 0x05);
  Sio->SetGlobal(0x1C, 0xC3);
  Ec->SetHostRegister(0x1D, 0x01);
  // This register is overwritten, not OR-ed: 0x7E | 0x01 would read back as 0x7F.
  Ec->SetHostRegister(0x10, 0x7E);
  Ec->SetHostRegister(0x19, 0x02);

  Hook->Apply();

  EXPECT_EQ(Sio->Global(0x14), 0x55);
  EXPECT_EQ(Sio->Global(0x1C), 0x03);
  EXPECT_EQ(Ec->HostRegister(0x1D), 0x21);
  EXPECT_EQ(Ec->HostRegister(0x10), 0x01);
  EXPECT_EQ(Ec->HostRegister(0x19), 0x22);
  EXPECT_EQ(PortWrites(0xA10), (std::vector<uint32_t>{0x01}));
}

}  // namespace
