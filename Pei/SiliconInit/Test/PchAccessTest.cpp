// The hub access library against the hub models.
#include "SiliconInitFixture.h"

#include <Library/PchAccessLib.h>
#include <Register/LpcRegs.h>
#include <Register/PchDmiRegs.h>
#include <Register/PchRootPortRegs.h>
#include <Register/PchSidebandPorts.h>

namespace {

// Exercises the hub access library against register models of the sideband, P2SB bridge, LPC
// bridge and GPIO pads. A typical test seeds a model register, calls the library and reads the
// register back; where a call must be refused before it touches hardware, the access trace or
// write list is cleared first and expected to stay empty. Tests that need a hidden P2SB or a
// low-power hub call Boot with another profile before anything else. The identity test stays
// outside this fixture, because it creates a machine of its own in each child process.
class PchAccessTest : public SiliconInitFixture {};

TEST(PchIdentityTest, DeviceIdsGiveSeriesGenerationAndCounts) {
  struct Case { uint16_t Id; uint8_t Revision; UINT32 Series, Generation, Stepping, RootPorts; };
  // 0xA2C8 appears twice: revision 0x00 gives stepping 0x40 and 0x10 gives 0x41, with the other
  // answers unchanged. The series 3 ids report no root ports.
  for (const Case &C : {Case{0xA2C8, 0x00, 1, 2, 0x40, 24}, Case{0x9D50, 0x21, 2, 1, 0x26, 12},
                        Case{0xA14E, 0x31, 1, 1, 4, 20}, Case{0xA2C2, 0x00, 3, 3, 0x41, 0},
                        Case{0xA2CB, 0x00, 3, 3, 0x41, 0}, Case{0xA2C8, 0x10, 1, 2, 0x41, 24}}) {
    // Each image has its own caches; a fresh machine alone doesn't reset them,
    // so this runs each case in a child process.
    EXPECT_EXIT(
        {
          Host::HubProfile P = Host::HubProfile::Named("default");
          P.LpcDeviceId = C.Id;
          P.LpcRevision = C.Revision;
          Host::Machine &M = Host::Machine::Create(Host::BoardProfile::Default());
          Host::InstallHub(M, P);
          bool Ok = GetPchSeries() == C.Series && GetPchGeneration() == C.Generation &&
                    GetPchSteppingCode() == C.Stepping && GetPcieRootPortCount() == C.RootPorts;
          std::exit(Ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << std::hex << C.Id << " rev " << int(C.Revision);
  }
}

TEST_F(PchAccessTest, SidebandAccessChecksSizeThenAlignment) {
  H->sideband().Set(PchPid::kDmi, 0x3410, 0x11223344);
  // Drops what setup traced, so that an empty trace below proves the refused calls made no access.
  M->trace().Clear();
  UINT32 Value = 0xDEADBEEF;
  // 0x3412 is not a multiple of 4; the same offset is accepted further down with a width of 2.
  EXPECT_EQ(SidebandRead(0xEF, 0x3412, 4, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SidebandRead(0xEF, 0x3410, 3, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SidebandRead(0xEF, 0x3411, 8, &Value), EFI_INVALID_PARAMETER);  // size first
  EXPECT_EQ(SidebandWrite(0xEF, 0x3410, 0, 1), EFI_INVALID_PARAMETER);
  // A refused read leaves the caller's variable as it was.
  EXPECT_EQ(Value, 0xDEADBEEFu);
  EXPECT_TRUE(M->trace().Events().empty());
  EXPECT_EQ(SidebandRead(0xEF, 0x3412, 2, &Value), EFI_SUCCESS);
  // Offset 0x3412 is the upper half of the register at 0x3410, so 0x11223344 yields 0x1122.
  EXPECT_EQ(Value & 0xFFFF, 0x1122u);
  // The AND keeps 0x11220000 and the OR then adds 0x55.
  EXPECT_EQ(SidebandAndThenOr32(0xEF, 0x3410, 0xFFFF0000, 0x55), EFI_SUCCESS);
  EXPECT_EQ(H->sideband().Get(PchPid::kDmi, 0x3410), 0x11220055u);
}

TEST_F(PchAccessTest, SidebandMessagesThroughAHiddenP2sb) {
  Boot(Host::HubProfile::Named("default").WithP2sbHidden());
  // 28 * 8 is the PCI device/function number of device 28, function 0.
  H->p2sb().Config(PchPid::kRootPortController0, 28 * 8, PchRootPortRegs::kStrapConfig) = 3u << PchRootPortRegs::kLaneConfigShift;
  EXPECT_EQ(GetRootPortLaneConfig(0), 3);
  // The bridge must be hidden again after use, here and after the failed message at the end.
  EXPECT_TRUE(H->p2sb().Hidden());
  ASSERT_EQ(H->p2sb().Messages().size(), 1u);
  EXPECT_EQ(H->p2sb().Messages()[0].Opcode, 4);

  UINT32 Data = 0xAB;
  UINT8 Response = 0;
  EXPECT_EQ(SendSidebandMessage(0xC4, 0x02, 0, 0, &Data, &Response), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SendSidebandMessage(0xC4, 0x01, 0x12340, 0, &Data, &Response), EFI_SUCCESS);
  // Only the low 16 bits of offset 0x12340 select the register, so the data lands at 0x2340.
  EXPECT_EQ(H->sideband().Get(0xC4, 0x2340), 0xABu);
  H->p2sb().SetResponse(1);
  EXPECT_EQ(SendSidebandMessage(0xC4, 0x00, 0x40, 0, &Data, &Response), EFI_DEVICE_ERROR);
  // On a device error the raw response code still reaches the caller.
  EXPECT_EQ(Response, 1);
  EXPECT_TRUE(H->p2sb().Hidden());
}

TEST_F(PchAccessTest, SidebandBusyThatNeverClearsIsBounded) {
  Boot(Host::HubProfile::Named("default").WithP2sbHidden());
  M->trace().EnableAll(false);  // 0x0FFFFFFF polls: keep them cheap
  H->p2sb().SetBusyForever(true);
  UINT32 Data = 0;
  UINT8 Response = 0;
  EXPECT_EQ(SendSidebandMessage(0xC4, 0x00, 0, 0, &Data, &Response), EFI_DEVICE_ERROR);
  EXPECT_TRUE(H->p2sb().Hidden());
  // The wait comes before the message is sent, so a bridge that stays busy never receives one.
  EXPECT_TRUE(H->p2sb().Messages().empty());
}

TEST_F(PchAccessTest, AcpiAndPwrmBases) {
  UINT16 Base = 0;
  ASSERT_EQ(GetAcpiIoBase(&Base), EFI_SUCCESS);
  EXPECT_EQ(Base, AddressMap::kPchAcpiBaseDefault);
  // 0x1880 is not a multiple of 0x100 and is refused; 0x1800 is accepted.
  EXPECT_EQ(SetAcpiIoBase(0x1880), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SetAcpiIoBase(0x1800), EFI_SUCCESS);
  EXPECT_EQ(H->sideband().Get(PchPid::kDmi, PchDmiRegs::kAcpiDecode), 0x00FC0001u + 0x1800);
  EXPECT_EQ(H->sideband().Get(PchPid::kDmi, PchDmiRegs::kAcpiDecodeTarget), 0x23A8u);
  // Set only after a successful change, because the lock blocks both base setters from here on.
  // The getters below still work.
  H->sideband().Set(PchPid::kDmi, PchDmiRegs::kDecodeLock, PchDmiRegs::kDecodeLocked);
  EXPECT_EQ(SetAcpiIoBase(0x1C00), EFI_UNSUPPORTED);
  EXPECT_EQ(SetPwrmBase(), EFI_UNSUPPORTED);
  UINT32 Pwrm = 0;
  ASSERT_EQ(GetPwrmBase(&Pwrm), EFI_SUCCESS);
  EXPECT_EQ(Pwrm, AddressMap::kPchPwrmBase);
  EXPECT_EQ(GetAcpiIoBase(nullptr), EFI_INVALID_PARAMETER);
  UINT32 Timer = 0;
  ASSERT_EQ(GetEventTimerBase(&Timer), EFI_SUCCESS);
  EXPECT_EQ(Timer, AddressMap::kHpetBase);
}

TEST_F(PchAccessTest, LpcDecodeRanges) {
  M->router();
  // Range 2 already decodes 0x80-0x8F: nothing written.
  H->lpc().Set(LpcRegs::kGenericDecode + 8, 4, (0x0Cu << 16) | 0x80 | 1);
  // Forgets the seeding, so Writes() lists only what the library does.
  H->lpc().ClearWrites();
  EXPECT_EQ(AddLpcDecodeRange(0x80, 0x10), EFI_SUCCESS);
  EXPECT_TRUE(H->lpc().Writes().empty());
  // Range 1 decodes 0x88-0x97: widened to 0x80-0x97.
  H->lpc().Set(LpcRegs::kGenericDecode + 8, 4, 0);
  H->lpc().Set(LpcRegs::kGenericDecode + 4, 4, (0x0Cu << 16) | 0x88 | 1);
  EXPECT_EQ(AddLpcDecodeRange(0x80, 0x10), EFI_SUCCESS);
  UINT32 Range[4];
  GetLpcDecodeRanges(Range);
  // The result carries a length, not the register's mask: 0x80 to 0x97 is 0x18 bytes.
  EXPECT_EQ(Range[1], 0x80000000u | (0x18u << 16) | 0x80);
  EXPECT_EQ(AddLpcDecodeRange(0x2E, 2), EFI_INVALID_PARAMETER);
}

TEST_F(PchAccessTest, GpioPadsOnAHighEndHub) {
  // The first argument must match the hub: 1 is valid here, while the low-power hub takes 2. Pad
  // 13 and group 10 are out of range.
  GPIO_PAD_ID Valid = GPIO_PAD_ID_OF(1, 4, 0);
  EXPECT_TRUE(IsGpioPadValid(Valid));
  EXPECT_FALSE(IsGpioPadValid(GPIO_PAD_ID_OF(1, 4, 13)));
  EXPECT_FALSE(IsGpioPadValid(GPIO_PAD_ID_OF(2, 0, 0)));
  EXPECT_FALSE(IsGpioPadValid(GPIO_PAD_ID_OF(1, 10, 0)));

  M->trace().Clear();
  // A level other than 0 or 1 is refused before any register is read.
  EXPECT_EQ(GpioSetOutputLevel(Valid, 2), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(M->trace().Events().empty());

  // Group 4 (port 0xAE): ownership at 0x038, pad configuration at 0x580.
  H->sideband().Set(PchPid::kGpioCommunity1, 0x580, 0x44000200);
  EXPECT_EQ(GpioSetOutputLevel(Valid, 1), EFI_SUCCESS);
  // Only bit 0 changes; the rest of the pad configuration is kept.
  EXPECT_EQ(H->sideband().Get(PchPid::kGpioCommunity1, 0x580), 0x44000201u);
  EXPECT_EQ(GpioSetOutputLevel(Valid, 0), EFI_SUCCESS);
  EXPECT_EQ(H->sideband().Get(PchPid::kGpioCommunity1, 0x580), 0x44000200u);

  for (UINT32 Owner : {1u, 2u, 3u}) {
    H->sideband().Set(PchPid::kGpioCommunity1, 0x038, Owner);
    // Any non-zero owner value blocks the write. The pad is at level 0 and 1 is requested, so a
    // write that slipped through would show below.
    EXPECT_EQ(GpioSetOutputLevel(Valid, 1), EFI_UNSUPPORTED) << Owner;
    EXPECT_EQ(H->sideband().Get(PchPid::kGpioCommunity1, 0x580), 0x44000200u);
  }
}

TEST_F(PchAccessTest, GpioPadsOnALowPowerHub) {
  Boot(Host::HubProfile::Named("lowpower"));
  EXPECT_TRUE(IsGpioPadValid(GPIO_PAD_ID_OF(2, 7, 11)));
  EXPECT_FALSE(IsGpioPadValid(GPIO_PAD_ID_OF(1, 0, 0)));
  // 0x200 is 2 in the high byte, as in the valid pad above, and group 0 in the low byte.
  EXPECT_EQ(GetGpioMinGroupId(), 0x200u);
}

}  // namespace
