// Golden post-code traces of the hub step on the default board (the module
// entry, the ME PPI codes with their absent and failing variants, the hub
// policy pass), the policy pass's observable effects, and the DMI hub-side
// routines that have no caller yet. The golden lists change only on purpose.
#include "SiliconInitFixture.h"

#include <Devices/Hub/MePeer.h>
#include <Guid/HsioTableIdHob.h>
#include <Library/HobLib.h>
#include <Ppi/MeHostInterface.h>
#include <Ppi/Smbus2.h>

#include <cstdio>
#include <cstring>
#include <IndustryStandard/Pci.h>
#include <Register/HsioRegs.h>
#include <Register/LpcRegs.h>
#include <Register/PchDmiRegs.h>
#include <Register/PmcRegs.h>
#include <Register/RtcRegs.h>
#include <Register/XhciRegs.h>

namespace {

// Compares the hub step's post codes with fixed traces and checks what the step leaves in the
// hub's registers, the CMOS, the HOBs and the installed policy. The golden tests build a policy
// table, run the entry, install the table and look at the codes written after a mark. Policy
// bytes, CMOS values or power-loss flags select the variants, often with a fresh boot for each
// case. The DMI tests need the entry alone: they seed sideband registers, call a routine inside
// Run and read the registers back.
constexpr uint8_t kPidDmi = PchPid::kDmi;

class HubGoldenTest : public SiliconInitFixture {
protected:
  std::vector<uint32_t> Codes() const {
    std::vector<uint32_t> Out;
    // Codes come back in the order written, for the whole boot so far. Callers that want one
    // step's codes note the size before it and take what follows.
    for (const auto &C : M->port80().PostCodes()) if (C.Bits == 16) Out.push_back(C.Value);
    return Out;
  }
  // Four hex digits and a space for each code, so expected strings end in a space. A 16-bit code
  // takes six bytes with its terminator, which fits B.
  static std::string Text(const std::vector<uint32_t> &Codes) {
    std::string Out;
    for (uint32_t C : Codes) {
      char B[8];
      std::snprintf(B, sizeof B, "%04X ", C);
      Out += B;
    }
    return Out;
  }
  // The pre-memory policy table; Fields overrides the data of chosen blocks.
  struct Fields { EFI_GUID *Guid; std::vector<uint8_t> Data; };
  // The ME block goes first and is fixed here: an override that names its GUID has no effect,
  // because only the GUIDs in the loop are matched.
  std::vector<uint8_t> Table(const std::vector<Fields> &Overrides = {}) const {
    std::vector<uint8_t> Me(16, 0);
    Me[0] = 1;
    uint32_t Bar = 0xFE800000u;
    std::memcpy(&Me[4], &Bar, 4);
    Host::PolicyTableBuilder B;
    B.AddWithData(gMePreMemConfigGuid, Me);
    for (EFI_GUID *G : {&gPchGeneralPreMemConfigGuid, &gWatchdogPreMemConfigGuid, &gPchPreMemConfig3Guid,
                        &gPcieRootPortPreMemConfigGuid, &gPchDebugPreMemConfigGuid, &gEventTimerPreMemConfigGuid,
                        &gLpcPreMemConfigGuid, &gHsioCheckPreMemConfigGuid, &gSataHsioTuningConfigGuid,
                        &gPcieHsioTuningConfigGuid, &gPcieLinkPreMemConfigGuid}) {
      bool Done = false;
      for (const Fields &F : Overrides) {
        // Compares addresses, not GUID values, so an override has to name the same global object
        // as the list.
        if (F.Guid == G) {
          std::vector<uint8_t> Data = F.Data;
          // Pads the data so that the block, with its 28-byte header, is 256 bytes like the
          // others. An override of one byte leaves the rest zero.
          Data.resize(256 - 28, 0);
          B.AddWithData(*G, Data);
          Done = true;
        }
      }
      if (!Done) B.Add(*G, 256);
    }
    return B.Build();
  }
  // Codes written by the policy pass alone.
  std::vector<uint32_t> PolicyPass(const std::vector<Fields> &Overrides = {}) {
    // EXPECT is used because ASSERT returns without a value and cannot stand in a function that
    // returns a vector.
    EXPECT_EQ(RunEntry().Kind, Host::BootEndKind::None);
    size_t Mark = Codes().size();
    EXPECT_EQ(InstallPolicy(Table(Overrides)).Kind, Host::BootEndKind::None);
    auto All = Codes();
    return std::vector<uint32_t>(All.begin() + Mark, All.end());
  }
  // The installed policy's block named Guid (the module sees the same bytes).
  uint8_t *InstalledBlock(EFI_GUID *Guid) {
    // The pointer is to the start of the block, header included, so the first data byte is at
    // index 28. Null means that no policy is installed.
    VOID *Table = Locate<VOID>(&gSiliconInitPolicyPpiGuid);
    return Table != nullptr ? static_cast<uint8_t *>(FindPolicyBlockIn(Table, Guid)) : nullptr;
  }
  // Index of the LPC decode range that opens 0x80-0x8F, or -1.
  int PostCodeDecodeSlot() {
    for (int I = 0; I < 4; I++) {
      uint32_t V = uint32_t(H->lpc().Get(LpcRegs::kGenericDecode + 4 * I, 4));
      // Bit 0 enables the range, bits 2-15 hold its base, and bits 18-23 name the address bits to
      // ignore. 0x000C0081 matches: base 0x80 with bits 2 and 3 ignored covers 0x80-0x8F.
      if ((V & 1) && (V & 0xFFFC) == 0x80 && ((V >> 16) & 0xFC) == 0x0C) return I;
    }
    return -1;
  }
};

TEST_F(HubGoldenTest, EntryWritesItsCodesAndOpensThePostCodeDecode) {
  ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
  auto All = Codes();
  std::vector<uint32_t> Hub;
  // Keeps the codes 0x0B00-0x0BFF, so codes that other steps write during the entry do not disturb
  // the trace.
  for (uint32_t C : All) if ((C & 0xFF00) == 0x0B00) Hub.push_back(C);
  EXPECT_EQ(Text(Hub), "0B00 0B02 0B7F ");
  int Slot = PostCodeDecodeSlot();
  ASSERT_GE(Slot, 0);
  // The DMI side mirrors the LPC range so the cycles reach the hub.
  EXPECT_EQ(H->sideband().Get(kPidDmi, PchDmiRegs::kLpcDecodeMirror + 4 * Slot), uint32_t(H->lpc().Get(LpcRegs::kGenericDecode + 4 * Slot, 4)));
}

TEST_F(HubGoldenTest, MePpiInstallReportsItsCodes) {
  ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
  // The mark drops the entry's codes, and the comparison covers just the direct install call.
  size_t Mark = Codes().size();
  Run([&] { EXPECT_EQ(InstallMeHostInterfacePpi(), EFI_SUCCESS); });
  auto All = Codes();
  EXPECT_EQ(Text({All.begin() + Mark, All.end()}), "0E03 0E23 ");
  EXPECT_NE(Locate<ME_HOST_INTERFACE_PPI>(&gMeHostInterfacePpiGuid), nullptr);
}

TEST_F(HubGoldenTest, MePpiWithoutHeciReportsItsAbsence) {
  // Done before the entry, so the module finds no HECI device from the start: 0x0E83 replaces
  // 0x0E23 and no PPI appears.
  M->router().Release(H->me());
  ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
  size_t Mark = Codes().size();
  Run([&] { EXPECT_EQ(InstallMeHostInterfacePpi(), EFI_DEVICE_ERROR); });
  auto All = Codes();
  EXPECT_EQ(Text({All.begin() + Mark, All.end()}), "0E03 0E83 ");
  EXPECT_EQ(Locate<ME_HOST_INTERFACE_PPI>(&gMeHostInterfacePpiGuid), nullptr);
}

TEST_F(HubGoldenTest, MePpiInstallThatFailsReportsIt) {
  ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
  size_t Mark = Codes().size();
  // Set after the entry, which installs PPIs of its own; set earlier, the failure would hit one of
  // those and not the ME PPI.
  Core->InstallPpiFailure.FailNext(1);
  Run([&] { EXPECT_EQ(InstallMeHostInterfacePpi(), EFI_OUT_OF_RESOURCES); });
  auto All = Codes();
  EXPECT_EQ(Text({All.begin() + Mark, All.end()}), "0E03 0EA3 ");
}

// The ME PPI codes, then the hub pass up to its last code (the processor step follows).
std::string HubPart(const std::vector<uint32_t> &Pass) {
  std::vector<uint32_t> Out;
  for (uint32_t C : Pass) {
    Out.push_back(C);
    // The last hub code is kept and the rest dropped. If 0x0B55 is missing, the whole pass is
    // returned and the comparison fails with the full trace.
    if (C == 0x0B55) break;
  }
  char B[8];
  std::string T;
  for (uint32_t C : Out) {
    std::snprintf(B, sizeof B, "%04X ", C);
    T += B;
  }
  return T;
}

TEST_F(HubGoldenTest, PolicyPassGoldenTrace) {
  EXPECT_EQ(HubPart(PolicyPass()), "0E03 0E23 0B48 0B49 0B4A 0B4D 0B15 0B52 0B55 ");
}

TEST_F(HubGoldenTest, PolicyPassWithTheDebugPortReportsIt) {
  // The first data byte of the debug block turns the port on, which adds 0x0B4C between 0x0B4A and
  // 0x0B4D and leaves the other codes as they were.
  EXPECT_EQ(HubPart(PolicyPass({{&gPchDebugPreMemConfigGuid, {0x01}}})),
            "0E03 0E23 0B48 0B49 0B4A 0B4C 0B4D 0B15 0B52 0B55 ");
}

TEST_F(HubGoldenTest, SmbusIsInitializedAfterItsCode) {
  // The SMBus PPI appears only after 0x0B15: nothing of it exists at the entry's end.
  ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
  EXPECT_EQ(Locate<VOID>(&gEfiPeiSmbus2PpiGuid), nullptr);
  // The entry and the policy are run separately here, not through PolicyPass, to allow the check
  // between them.
  ASSERT_EQ(InstallPolicy(Table()).Kind, Host::BootEndKind::None);
  EXPECT_NE(Locate<VOID>(&gEfiPeiSmbus2PpiGuid), nullptr);
}

// ---- HSIO table id agreed with the ME ------------------------------------------------
TEST_F(HubGoldenTest, HsioTableIdMismatchShowsInThePcieLinkPolicy) {
  // With the check on, id 0x1234 differs from 0x2D00 and turns the link flags from 0x08 into 0x04.
  // With the check off the same id changes nothing.
  struct Case { uint16_t MeId; uint8_t Check; uint8_t Expected; };
  // Link flags start with bit 3 set: a mismatch sets bit 2 and clears bit 3.
  for (const Case &C : {Case{0x2D00, 1, 0x08}, Case{0x1234, 1, 0x04}, Case{0x1234, 0, 0x08}}) {
    SCOPED_TRACE(C.MeId);
    Boot(Host::HubProfile::Named("default"));
    // Set after Boot and before the policy pass, which is when the module asks the engine for its
    // id.
    H->me()->HsioTableId = C.MeId;
    PolicyPass({{&gHsioCheckPreMemConfigGuid, {C.Check}}, {&gPcieLinkPreMemConfigGuid, {0x08}}});
    uint8_t *Link = InstalledBlock(&gPcieLinkPreMemConfigGuid);
    ASSERT_NE(Link, nullptr);
    EXPECT_EQ(Link[28], C.Expected);
    Run([&] {
      VOID *Hob = GetFirstGuidHob(&gHsioTableIdHobGuid);
      // Without the check there is no HOB. With it, the HOB holds both ids even when they differ.
      // The return leaves just the lambda, and the loop goes on.
      if (C.Check == 0) {
        EXPECT_EQ(Hob, nullptr);
        return;
      }
      ASSERT_NE(Hob, nullptr);
      auto *Data = static_cast<HSIO_TABLE_ID_HOB_DATA *>(GET_GUID_HOB_DATA(Hob));
      EXPECT_EQ(Data->MeTableId, C.MeId);
      EXPECT_EQ(Data->HubTableId, 0x2D00);
    });
  }
}

// ---- xHCI pre-memory table -------------------------------------------------------------
TEST_F(HubGoldenTest, XhciTableRunsOnlyWhenExtendedCmos4FIsTwo) {
  for (uint8_t Value : {0, 1, 2, 3, 0xFF}) {
    SCOPED_TRACE(int(Value));
    Boot(Host::HubProfile::Named("default"));
    // Plain register files take the place of the controller. Configuration space sits at bus 0,
    // device 20, function 0, and the register space at the temporary address that the table uses.
    auto &Config = M->AddDevice<Host::RegisterFile>("xhci-config", 0x1000);
    auto &Mmio = M->AddDevice<Host::RegisterFile>("xhci-mmio", 0x10000);
    M->router().ClaimPci({0, 20, 0}, &Config);
    M->router().ClaimMmio(AddressMap::kPchXhciTempBar, AddressMap::kPchXhciMmioSize, &Mmio);
    // Index bit 7 selects the upper 128 bytes of CMOS.
    M->cmos().SetByte(0x80 | RtcRegs::kXhciPreMemSetting, Value);
    PolicyPass();
    bool Ran = Value == 2;
    // The write log tells whether the table ran; a register value alone could not, since a write
    // may store what was there already.
    EXPECT_EQ(!Mmio.Writes().empty(), Ran);
    // The high-end hub's port 0xEA bits are set again after the table.
    EXPECT_EQ(H->sideband().Get(PchPid::kHsioPhy0, HsioRegs::kPhy0XhciHold) & HsioRegs::kPhy0XhciHoldBits,
              Ran ? HsioRegs::kPhy0XhciHoldBits : 0u);
    if (Ran) {
      EXPECT_EQ(Config.Get(0x50, 4), 0x0FCE6E5Bu);
      EXPECT_EQ(Config.Get(PCI_BASE_ADDRESSREG_OFFSET, 4), 0u);          // temporary BAR removed
      EXPECT_EQ(Config.Get(PCI_COMMAND_OFFSET, 2) & XhciRegs::kCommandDecode, 0u);     // decode turned off again
    }
  }
}

// ---- Post-code decode range ------------------------------------------------------------
TEST_F(HubGoldenTest, PostCodeDecodeIsRemovedUnlessThePolicyKeepsIt) {
  for (uint8_t Keep : {0, 1}) {
    SCOPED_TRACE(int(Keep));
    Boot(Host::HubProfile::Named("default"));
    ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
    // Found before the policy pass, because a removed range can no longer be searched for. The
    // number is then used to check that both the LPC register and its DMI mirror are zero.
    int Slot = PostCodeDecodeSlot();
    ASSERT_GE(Slot, 0);
    ASSERT_EQ(InstallPolicy(Table({{&gLpcPreMemConfigGuid, {Keep}}})).Kind, Host::BootEndKind::None);
    if (Keep) {
      EXPECT_EQ(PostCodeDecodeSlot(), Slot);
    } else {
      EXPECT_EQ(PostCodeDecodeSlot(), -1);
      EXPECT_EQ(H->lpc().Get(LpcRegs::kGenericDecode + 4 * Slot, 4), 0u);
      EXPECT_EQ(H->sideband().Get(kPidDmi, PchDmiRegs::kLpcDecodeMirror + 4 * Slot), 0u);
    }
  }
}

// ---- RTC recovery after power loss -----------------------------------------------------
TEST_F(HubGoldenTest, RtcIsRecoveredOnlyAfterPowerLoss) {
  // Register A goes from 0x56 to 0x26: the divider bits 4-6 return to 2, the normal setting, and
  // the rate of 6 in the low nibble stays. Register B goes from 0x82 to 0x02: bit 7, which halts
  // clock updates, is cleared and 24-hour mode stays. Without the power-loss flag both keep their
  // values.
  struct Case { bool PowerLost; uint8_t A; uint8_t B; };
  for (const Case &C : {Case{false, 0x56, 0x82}, Case{true, 0x26, 0x02}}) {
    SCOPED_TRACE(C.PowerLost);
    Boot(Host::HubProfile::Named("default"));
    M->cmos().SetByte(RtcRegs::kRegisterA, 0x56);
    M->cmos().SetByte(RtcRegs::kRegisterB, 0x82);
    if (C.PowerLost) H->pmc().Set(PmcRegs::kGenPmCon3, 1, PmcRegs::kRtcPowerFailed);
    ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
    EXPECT_EQ(M->cmos().Byte(RtcRegs::kRegisterA) & 0x7F, C.A);  // bit 7 (update in progress) is the clock's
    EXPECT_EQ(M->cmos().Byte(RtcRegs::kRegisterB), C.B);
  }
}

// ---- DMI hub side (no caller before the system-agent step) ----------------------------
class DmiHubTest : public SiliconInitFixture {
protected:
  void SetUp() override {
    SiliconInitFixture::SetUp();
    ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
  }
  uint32_t Dmi(uint32_t Offset) { return H->sideband().Get(kPidDmi, Offset); }
  // Channel 0 is enabled with id 0 and channel 1 with id 2, while the third channel is off. The
  // map entries {1, 3} and {1, 5} put traffic classes 3 and 5 on channel 1.
  static DMI_TC_VC_CONFIG TwoChannels() {
    DMI_TC_VC_CONFIG C{};
    C.TcMap[0] = {0, 0};
    C.TcMap[1] = {1, 3};
    C.TcMap[2] = {1, 5};
    C.Vc[0] = {1, 0};
    C.Vc[1] = {1, 2};
    C.Vc[2] = {0, 0};
    return C;
  }
};

TEST_F(DmiHubTest, TcVcMappingProgramsTheEnabledChannels) {
  H->sideband().Set(kPidDmi, PchDmiRegs::kVc0Control, 0x00000001u);  // bit 0 is kept
  H->sideband().Set(kPidDmi, PchDmiRegs::kVcmControl, 0x12345678u);  // disabled channel untouched
  DMI_TC_VC_CONFIG C = TwoChannels();
  Run([&] { EXPECT_EQ(ConfigureDmiTcVcMapping(&C), EFI_SUCCESS); });
  EXPECT_EQ(Dmi(PchDmiRegs::kVc0Control), 0x80000001u);
  // Bit 31 enables the channel, id 2 sits from bit 24 up, and classes 3 and 5 set bits 3 and 5,
  // which make 0x28.
  EXPECT_EQ(Dmi(PchDmiRegs::kVc1Control), 0x82000028u);
  EXPECT_EQ(Dmi(PchDmiRegs::kVcmControl), 0x12345678u);
  Run([&] { EXPECT_EQ(ConfigureDmiTcVcMapping(nullptr), EFI_INVALID_PARAMETER); });
}

TEST_F(DmiHubTest, TcVcMappingWaitIsBoundedWhenAChannelStaysPending) {
  // VC1's negotiation-pending bit (bit 1 of 0x2026) never clears.
  H->sideband().Set(kPidDmi, PchDmiRegs::kVc1Status & ~3u, 0x00020000u);
  DMI_TC_VC_CONFIG C = TwoChannels();
  uint64_t Before = M->clock().Now();
  Run([&] { EXPECT_EQ(ConfigureDmiTcVcMapping(&C), EFI_TIMEOUT); });
  uint64_t Elapsed = M->clock().Now() - Before;
  // The wait must use up its full poll limit, counted as at least 1 microsecond a poll, and still
  // end within a second of virtual time.
  EXPECT_GE(Elapsed, DMI_VC_PENDING_POLL_LIMIT * 1000ull);
  EXPECT_LT(Elapsed, 1'000'000'000ull);
  // A pending bit on a channel that is not enabled is not waited for.
  C.Vc[1].Enable = 0;
  Run([&] { EXPECT_EQ(ConfigureDmiTcVcMapping(&C), EFI_SUCCESS); });
}

TEST_F(DmiHubTest, LinkSpeedSettings) {
  // R21BC is compared for speed 3 alone; speeds 1 and 2 must leave the presets at their seed. At
  // speed 3 the seed 0x1A0000A1 becomes 0x17000701: its first and last digits survive and the
  // fields between are rewritten.
  struct Case { uint8_t Speed; uint32_t R21BC; uint32_t R2450; };
  for (const Case &C : {Case{1, 0x10000001u, 0}, Case{2, 0x10000001u, 0}, Case{3, 0x17000701u, 0x10000u}}) {
    SCOPED_TRACE(int(C.Speed));
    // Seeded again for each speed, so that no case sees what the one before it wrote.
    for (uint32_t R : {PchDmiRegs::kGen3Preset0, PchDmiRegs::kGen3Preset1}) H->sideband().Set(kPidDmi, R, 0x1A0000A1u);
    H->sideband().Set(kPidDmi, PchDmiRegs::kGen3Equalization, 0);
    H->sideband().Set(kPidDmi, PchDmiRegs::kLinkSpeedControl, 0);
    Run([&] { SetDmiLinkSpeedSettings(C.Speed); });
    uint32_t Untouched = 0x1A0000A1u;
    EXPECT_EQ(Dmi(PchDmiRegs::kGen3Preset0), C.Speed > 2 ? C.R21BC : Untouched);
    EXPECT_EQ(Dmi(PchDmiRegs::kGen3Preset1), C.Speed > 2 ? C.R21BC : Untouched);
    EXPECT_EQ(Dmi(PchDmiRegs::kGen3Equalization), C.R2450);
    // Expected at all three speeds, unlike the preset and equalization changes.
    EXPECT_EQ(Dmi(PchDmiRegs::kLinkSpeedControl), 0x200u);
  }
}

TEST_F(DmiHubTest, Gen3TargetFollowsTheSupportedSpeed) {
  for (uint32_t Supported : {2u, 3u}) {
    H->sideband().Set(kPidDmi, PchDmiRegs::kLinkCapabilities, Supported);
    H->sideband().Set(kPidDmi, PchDmiRegs::kLinkControl2, 0xA1);
    Run([&] { EnableDmiGen3Target(); });
    // The low nibble is the target speed: 0xA1 becomes 0xA3 when speed 3 is supported and stays
    // 0xA1 when 2 is the most. The upper nibble is kept in both cases.
    EXPECT_EQ(Dmi(PchDmiRegs::kLinkControl2) & 0xFF, Supported == 3 ? 0xA3u : 0xA1u);
    EXPECT_EQ(Dmi(PchDmiRegs::kGen3Equalization) & 0x10000u, 0x10000u);
  }
}

}  // namespace
