// The chipset SMM library on the hub profiles: identity, root ports, sideband
// access and the GPIO tables.
#include "Handlers.h"

#include <Library/ChipsetSmmLib.h>
#include <Register/PchSidebandPorts.h>

namespace {

using ChipsetSmmLibTest = ChipsetSmiTest;

TEST_F(ChipsetSmmLibTest, DefaultHubIsDesktopSecondGeneration) {
  EXPECT_EQ(DetectPchSeries(), PCH_SERIES_DESKTOP);
  EXPECT_EQ(DetectPchGeneration(), 2u);
  EXPECT_EQ(DetectPchStepping(), 0x40u);
  EXPECT_EQ(GetRootPortCount(), 24u);
  // Port 20 is the first of ports 20 to 23, so its function number comes from the lowest hex
  // digit: 0x0005 gives function 5.
  H->sideband().Set(0xC9, 0, 0x0005);
  UINTN Device = 0, Function = 0, Index = 0;
  ASSERT_EQ(GetRootPortDevFn(20, &Device, &Function), EFI_SUCCESS);
  EXPECT_EQ(Device, 0x1Bu);
  EXPECT_EQ(Function, 5u);
  // Port indexes start at 0, so with 24 ports the last valid one is 23.
  EXPECT_EQ(GetRootPortDevFn(24, &Device, &Function), EFI_INVALID_PARAMETER);
  // The reverse lookup searches the digits: function 2 stands in digit 2 of 0x3210, and 16 + 2
  // gives port 18.
  H->sideband().Set(0xE4, 0, 0x3210);
  ASSERT_EQ(GetRootPortIndex(0x1B, 2, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 18u);
  EXPECT_EQ(GetRootPortIndex(0x1A, 0, &Index), EFI_INVALID_PARAMETER);
  // PCI functions run from 0 to 7, so 8 is refused even on a root port device.
  EXPECT_EQ(GetRootPortIndex(0x1C, 8, &Index), EFI_INVALID_PARAMETER);
}

TEST_F(ChipsetSmmLibTest, FirstGenerationDesktopHasTwentyPorts) {
  Host::HubProfile Profile = Host::HubProfile::Named("default");
  // The profile has to be changed before Boot, which installs the hub from it; this second boot
  // replaces the default one made by SetUp.
  Profile.LpcDeviceId = 0xA143;
  Profile.LpcRevision = 0x31;
  Boot(Profile);
  EXPECT_EQ(DetectPchGeneration(), 1u);
  EXPECT_EQ(DetectPchStepping(), 4u);
  UINTN Device = 0, Function = 0;
  // Index 20 is valid on the default hub but is the first one past the end here.
  EXPECT_EQ(GetRootPortDevFn(20, &Device, &Function), EFI_INVALID_PARAMETER);
}

TEST_F(ChipsetSmmLibTest, MobileHub) {
  Boot("lowpower");
  EXPECT_EQ(DetectPchSeries(), PCH_SERIES_MOBILE);
  EXPECT_EQ(DetectPchStepping(), 0x26u);
  EXPECT_EQ(GetRootPortCount(), 12u);
  UINTN Count = 0;
  GetGpioGroupTable(&Count);
  EXPECT_EQ(Count, 8u);
  EXPECT_FALSE(IsGpioPadValid(0x01000000));  // a desktop pad id
  // Pad 11 is accepted and pad 12 refused, which pins the end of this group.
  EXPECT_TRUE(IsGpioPadValid(0x02070000 | 11));
  EXPECT_FALSE(IsGpioPadValid(0x02070000 | 12));
}

TEST_F(ChipsetSmmLibTest, GpiNumberMapsToPadAndRegisters) {
  UINT32 Pad = 0;
  UINT8 Bit = 0;
  UINT64 Enable = 0, Status = 0;
  // Number 24 lands on pad 0 of group 1, hence bit 0. The enable address is 0xFD000000 + (0xAF <<
  // 16) + 0x1A4, and the status register lies 0x20 below it.
  ASSERT_EQ(GetGpiPadRegisters(24, &Pad, &Bit, &Enable, &Status), EFI_SUCCESS);
  EXPECT_EQ(Pad, 0x01010000u);
  EXPECT_EQ(Bit, 0);
  EXPECT_EQ(Enable, 0xFDAF01A4u);
  EXPECT_EQ(Status, 0xFDAF0184u);
  EXPECT_EQ(GetGpiPadRegisters(192, &Pad, &Bit, &Enable, &Status), EFI_INVALID_PARAMETER);
}

TEST_F(ChipsetSmmLibTest, SidebandAccessChecksWidthAndAlignment) {
  UINT32 Value = 0;
  H->sideband().Set(PchPid::kIoTrap, 0x1E80, 0x11223344);
  EXPECT_EQ(SidebandRead(0x89, 0x1E80, 3, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SidebandRead(0x89, 0x1E81, 2, &Value), EFI_INVALID_PARAMETER);
  // A two-byte read at 0x1E82 returns the upper half of the dword at 0x1E80, so 0x11223344 gives
  // 0x1122. Width 3 and the odd offset 0x1E81 were refused above.
  ASSERT_EQ(SidebandRead(0x89, 0x1E82, 2, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x1122u);
  EXPECT_EQ(SidebandWrite32(0xEE, 0x4022, 1), EFI_INVALID_PARAMETER);
  // The AND mask is applied before the OR value: the upper half is kept, which is zero here, and
  // the lower half becomes 5.
  ASSERT_EQ(SidebandAndOr32(0xEE, 0x4020, 0xFFFF0000u, 0x5), EFI_SUCCESS);
  EXPECT_EQ(H->sideband().Get(PchPid::kEspi, 0x4020), 5u);
}

TEST_F(ChipsetSmmLibTest, PadHelpers) {
  // Desktop group 1 pad 3: ownership nibble 3 of offset 0x2C, DW0 at 0x4C0 + 24 of port 0xAF.
  H->sideband().Set(PchPid::kGpioCommunity0, 0x2C, 0x1000);
  H->sideband().Set(PchPid::kGpioCommunity0, 0x4D8, 0x00000C00);
  UINT32 Owner = 0, Mode = 0;
  ASSERT_EQ(GetGpioPadOwnership(0x01010003, &Owner), EFI_SUCCESS);
  EXPECT_EQ(Owner, 1u);
  // A pad with a nonzero owner is not the host's to read, so the mode is refused until the
  // ownership digit is cleared below.
  EXPECT_EQ(GetGpioPadMode(0x01010003, &Mode), EFI_UNSUPPORTED);
  H->sideband().Set(PchPid::kGpioCommunity0, 0x2C, 0);
  ASSERT_EQ(GetGpioPadMode(0x01010003, &Mode), EFI_SUCCESS);
  // 0xC00 sets bits 10 and 11, a mode field of 3. The result carries it shifted left by one with
  // bit 0 set, which makes 7.
  EXPECT_EQ(Mode, (3u << 1) | 1u);
  ASSERT_EQ(SetGpioPadResetConfig(0x01010003, 0x80000000u), EFI_SUCCESS);
  // Only the reset bits at the top change; the mode bits 0xC00 have to survive the update.
  EXPECT_EQ(H->sideband().Get(PchPid::kGpioCommunity0, 0x4D8), 0x80000C00u);
  EXPECT_EQ(ClearGpioGroupSmiStatus(9, 0), EFI_UNSUPPORTED);
}

}  // namespace
