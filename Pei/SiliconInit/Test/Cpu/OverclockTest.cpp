// Processor and system-agent overclocking: conversions, the mailbox requests,
// the watchdog armed before every voltage/frequency change, the power-control
// unit's values applied by one warm reset, and the engine's reset request.
#include "CpuFixture.h"

#include <Devices/Hub/MePeer.h>
#include <Library/IoLib.h>
#include <Register/AcpiIoRegs.h>
#include <Register/RtcRegs.h>
#include <Ppi/MeHostInterface.h>

namespace {

using Host::CpuMailboxes;
using namespace CpuMailboxRegs;

// Table writes this into the ME block of the policy, so boots through BootWith look for the
// engine's interface at this address.
constexpr uint32_t kHeciBar = 0xFE800000u;
// WatchdogArmedAt matches on this exact port, so the tests rely on the ACPI block staying at its
// default base. With another base the search would find nothing and return -1.
constexpr uint32_t kWatchdogPort = AddressMap::kPchAcpiBaseDefault + AcpiIoRegs::kWatchdog;

// Voltage/frequency word: ratio, target units, mode, offset units.
uint32_t VfWord(uint32_t Ratio, uint32_t TargetUnits, uint32_t Mode, int32_t OffsetUnits) {
  // The ratio fills bits 0-7, the target bits 8-19, the mode bit 20 and the signed offset bits
  // 21-31. The mask cuts the offset to 11 bits of two's complement: -51 becomes 0x7CD, so
  // VfWord(50, 1280, 1, -51) is 0xF9B50032.
  return Ratio | (TargetUnits << 8) | (Mode << 20) | ((uint32_t(OffsetUnits) & 0x7FF) << 21);
}

// Bit 0 of Flags enables the block and bit 2 selects voltage mode 1 with the 1250 mV target;
// without bit 2 the mode 0 target applies. The ratios and voltages stay fixed so that tests can
// state the expected words by hand.
CPU_OVERCLOCK_PREMEM_CONFIG CpuConfig(uint32_t Flags) {
  CPU_OVERCLOCK_PREMEM_CONFIG C{};
  C.Flags = Flags;
  C.CoreMaxRatio = 50;
  C.CoreTargetMode1 = 1250;
  C.CoreTargetMode0 = 1100;
  C.CoreOffsetMillivolts = -50;
  C.RingMaxRatio = 45;
  return C;
}

// Drops the 28-byte block header and returns the rest, the form in which WithBlocks takes a
// block's content.
template <class T> std::vector<uint8_t> Fields(const T &Config) {
  const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(&Config);
  return std::vector<uint8_t>(Bytes + 28, Bytes + sizeof(T));
}

// Boots a board with an ME peer and reads the results back in two ways: the mailbox model's
// command list gives what was sent, the trace gives the order of port and MSR writes.
class OverclockTest : public CpuFixture {
protected:
  void SetUp() override {
    CpuFixture::SetUp();
    Peer = &Host::InstallMePeer(*M);
  }
  // The peer is installed again after BootBoard, so that Peer points at the one on the current
  // machine and not at the one from SetUp. Settings such as ResetRequested must therefore be made
  // after this call.
  void BootBoardWithPeer(const std::string &Name, std::function<void(Host::CpuModelSettings &)> Adjust = {}) {
    BootBoard(Name, Adjust);
    Peer = &Host::InstallMePeer(*M);
  }
  // The processor's blocks, the ME block pointing at the HECI BAR and, when
  // given, the processor's overclocking block.
  std::vector<uint8_t> Table(const CPU_OVERCLOCK_PREMEM_CONFIG *Oc) {
    // Me points into T's buffer, so both fields must be written before WithBlocks replaces T.
    std::vector<uint8_t> T = PolicyWith(kMatchingFlags);
    uint8_t *Me = BlockIn(T, gMePreMemConfigGuid);
    uint32_t MeFlags = 0x1, Bar = kHeciBar;
    std::memcpy(Me + 28, &MeFlags, 4);
    std::memcpy(Me + 32, &Bar, 4);
    if (Oc != nullptr) T = WithBlocks(T, {{&gCpuOverclockPreMemConfigGuid, Fields(*Oc)}});
    return T;
  }
  // Order: SEC platform information, the policy, SiliconInitPei (the sequence
  // runs in its policy notify), the master boot mode.
  Host::BootEndRecord BootWith(const CPU_OVERCLOCK_PREMEM_CONFIG *Oc) {
    StandIn("SecPlatformInformation");
    // Installing the policy can already end the boot, because the sequence runs in its notify.
    // Each such end is returned at once, so that later steps do not run after a reset.
    Host::BootEndRecord End = InstallPolicy(Table(Oc));
    if (End.Kind != Host::BootEndKind::None) return End;
    End = RunEntry();
    if (End.Kind != Host::BootEndKind::None) return End;
    return StandIn("MasterBootMode");
  }
  // Domain can set its ratio and voltage; its current word.
  void OcDomain(uint32_t Domain, uint32_t Current) {
    // Commands read these values back by command and domain. A domain without a capabilities entry
    // is treated as not adjustable, which DomainWithoutCapabilityOrWithStatusIsSkipped uses.
    Cpu.Mailboxes->OcValues()[CpuMailboxes::OcKey(kOcReadCapabilities, Domain)] = 0x0700 | 80;
    Cpu.Mailboxes->OcValues()[CpuMailboxes::OcKey(kOcReadVoltageFrequency, Domain)] = Current;
  }
  // Matches the core settings of CpuConfig with mode bit 1.
  static uint32_t MatchingCoreWord() { return VfWord(50, 1280, 1, -51); }

  // Type 1 selects the power-control unit's requests and type 2 the overclocking mailbox's, in the
  // order they were sent.
  std::vector<CpuMailboxes::Command> Commands(uint32_t Type) const {
    std::vector<CpuMailboxes::Command> Out;
    for (const auto &C : Cpu.Mailboxes->Commands()) if (C.Type == Type) Out.push_back(C);
    return Out;
  }
  std::vector<CpuMailboxes::Command> OcWrites(uint32_t Command) const {
    std::vector<CpuMailboxes::Command> Out;
    // Only the low byte is the command; the domain sits from bit 8 up, so writes to different
    // domains all match.
    for (const auto &C : Commands(2)) if ((C.Command & 0xFF) == Command) Out.push_back(C);
    return Out;
  }
  // Index in the trace of the first arming of the watchdog for Seconds (-1: none).
  long WatchdogArmedAt(uint32_t Seconds) const {
    const auto &Events = M->trace().Events();
    for (size_t I = 0; I < Events.size(); I++) {
      const auto &E = Events[I];
      // Arming is a write with bit 31 set and the time in the low 10 bits, stored as seconds minus
      // one: 8 seconds would be looked for as 7. Writes that leave bit 31 clear do not count.
      if (E.Kind == Host::TraceKind::Io && E.Write && E.Address == kWatchdogPort && (E.Value & BIT31) &&
          (E.Value & 0x3FF) == Seconds - 1) {
        return long(I);
      }
    }
    return -1;
  }
  // Index in the trace of the first overclocking-mailbox write of Command (-1: none).
  long OcCommandAt(uint32_t Command) const {
    const auto &Events = M->trace().Events();
    for (size_t I = 0; I < Events.size(); I++) {
      const auto &E = Events[I];
      // Bit 63 marks a write that starts a command, and bits 32-39 hold the command itself. The
      // index comes from the same trace as WatchdogArmedAt's, so the two can be compared directly.
      if (E.Kind == Host::TraceKind::Msr && E.Write && E.Address == kOcMailbox && (E.Value >> 63) &&
          ((E.Value >> 32) & 0xFF) == Command) {
        return long(I);
      }
    }
    return -1;
  }
  size_t ResetQueries() const {
    size_t N = 0;
    // A message counts when its first byte is 0xF1; the empty check must come first, since R[0]
    // does not exist in an empty message.
    for (const auto &R : Peer->Received) N += !R.empty() && R[0] == 0xF1;
    return N;
  }

  Host::MePeer *Peer = nullptr;
};

TEST_F(OverclockTest, VoltageConversionsRoundAndClamp) {
  // Value is a plain int so that one table can hold both 0xFFFF for the unsigned target and
  // negative offsets. Direction 0 goes from millivolts to units of 1/1024 V, 1 goes back, and 2 is
  // unknown and gives 0.
  struct Case { int Kind; int Value; uint8_t Direction; int Result; };
  // Kind 0 target, 1 offset.
  for (const Case &C : {Case{0, 1250, 0, 1280}, Case{0, 1280, 1, 1250}, Case{0, 0, 0, 0}, Case{0, 4095, 0, 0xFFF},
                        Case{0, 0xFFFF, 0, 0xFFF}, Case{0, 1250, 2, 0}, Case{1, -50, 0, -51}, Case{1, -600, 0, -512},
                        Case{1, 600, 0, 512}, Case{1, 0x7CD, 1, -50}, Case{1, 51, 1, 50}, Case{1, 0, 1, 0}}) {
    int Result = 0;
    if (C.Kind == 0) {
      // The seed is no expected result, so the 0 wanted for direction 2 has to be written by the
      // function.
      UINT16 R = 0xAAAA;
      ScaleVoltageTarget(UINT16(C.Value), &R, C.Direction);
      Result = R;
    } else {
      INT16 R = 0x5555;
      // 1250 mV times 1.024 is 1280 units and -50 mV is -51.2, rounded to -51. -600 mV would be
      // -614 and is clamped to -512. Backwards, 0x7CD is first read as an 11-bit negative number,
      // -51, which gives -50 mV.
      ScaleVoltageOffset(INT16(C.Value), &R, C.Direction);
      Result = R;
    }
    EXPECT_EQ(Result, C.Result) << C.Kind << " " << C.Value << " dir " << int(C.Direction);
  }
  // The largest target stays inside its 12 bits: the mode bit is not touched.
  OC_VF_SETTINGS High = {0x30, 0, 0xFFFF, -600, OC_DOMAIN_CORE};
  // The target clamps to 0xFFF and the offset to -512, which is 0x600 in 11 bits, so the whole
  // word is 0xC00FFF30.
  uint32_t Word = EncodeOcVfData(&High);
  EXPECT_EQ(Word & BIT20, 0u);
  EXPECT_EQ(Word, VfWord(0x30, 0xFFF, 0, -512));
  OC_VF_SETTINGS Back = {0, 0, 0, 0, 0};
  // 1280 and -51 units must return to exactly 1250 and -50 mV; otherwise settings already in place
  // would look different from the policy and be written again.
  DecodeOcVfData(MatchingCoreWord(), &Back);
  EXPECT_EQ(Back.MaxRatio, 50);
  EXPECT_EQ(Back.VoltageMode, 1);
  EXPECT_EQ(Back.TargetMillivolts, 1250);
  EXPECT_EQ(Back.OffsetMillivolts, -50);
}

TEST_F(OverclockTest, RequestsCarryTheirParametersAndUnknownIdsAreZero) {
  OC_VF_SETTINGS Settings = {40, 1, 1250, 0, OC_DOMAIN_SA};
  OC_MAILBOX_REQUEST R;
  BuildOcRequest(&Settings, &R, kOcWriteVoltageFrequency);
  EXPECT_EQ(R.Data, VfWord(40, 1280, 1, 0));
  EXPECT_EQ(R.Command, kOcWriteVoltageFrequency);
  EXPECT_EQ(R.Param1, OC_DOMAIN_SA);
  UINT8 Byte = 0x5A;
  // This command takes a pointer to a single byte, not to settings, and carries it in Param2. R
  // still holds the previous request, so Param1 must be cleared by the call.
  BuildOcRequest(&Byte, &R, kOcCommand02);
  EXPECT_EQ(R.Command, kOcCommand02);
  EXPECT_EQ(R.Param2, 0x5A);
  EXPECT_EQ(R.Param1, 0);
  // The fill makes sure that the zeros checked below come from BuildOcRequest, which must clear
  // all 8 bytes for an id it does not build.
  std::memset(&R, 0xEE, sizeof R);
  BuildOcRequest(&Settings, &R, kOcWrite15);
  uint64_t Raw = 0xFF;
  std::memcpy(&Raw, &R, 8);
  EXPECT_EQ(Raw, 0u);
}

TEST_F(OverclockTest, SettingsAreComparedFieldByField) {
  // Same fields, different padding bytes: equal.
  OC_VF_SETTINGS A, B;
  std::memset(&A, 0xAA, sizeof A);
  std::memset(&B, 0x55, sizeof B);
  for (OC_VF_SETTINGS *S : {&A, &B}) *S = OC_VF_SETTINGS{50, 1, 1250, -50, 0};
  // The assignment above may overwrite padding too, so the bytes behind DomainId are set again; a
  // plain memcmp of the two structures could then fail.
  std::memset(reinterpret_cast<uint8_t *>(&A) + offsetof(OC_VF_SETTINGS, DomainId) + 1, 0xAA,
              sizeof A - offsetof(OC_VF_SETTINGS, DomainId) - 1);
  EXPECT_TRUE(OcVfSettingsEqual(&A, &B));
  B.OffsetMillivolts = -49;
  EXPECT_FALSE(OcVfSettingsEqual(&A, &B));
}

TEST_F(OverclockTest, DisabledOrMissingBlockDoesNothingButPost) {
  CPU_OVERCLOCK_PREMEM_CONFIG Off = CpuConfig(0);
  // The cast gives both list entries the same pointer type; a bare nullptr would leave the list's
  // type undeducible.
  for (const CPU_OVERCLOCK_PREMEM_CONFIG *Oc : {&Off, static_cast<CPU_OVERCLOCK_PREMEM_CONFIG *>(nullptr)}) {
    BootBoardWithPeer("default");
    ASSERT_EQ(BootWith(Oc).Kind, Host::BootEndKind::None);
    EXPECT_TRUE(Commands(1).empty());
    EXPECT_TRUE(Commands(2).empty());
    auto Codes = PostCodes();
    EXPECT_NE(std::find(Codes.begin(), Codes.end(), "16:0c26"), Codes.end());
  }
  // A block too short to hold its fields is not read.
  BootBoardWithPeer("default");
  std::vector<uint8_t> T = Table(nullptr);
  // The enable bit is set here, so it is the length and not a disabled block that must keep the
  // mailbox quiet. BootWith builds its own table, hence the steps are called one by one.
  std::vector<uint8_t> Short = Fields(CpuConfig(BIT0));
  Short.resize(8);
  T = WithBlocks(T, {{&gCpuOverclockPreMemConfigGuid, Short}});
  ASSERT_EQ(InstallPolicy(T).Kind, Host::BootEndKind::None);
  ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
  EXPECT_TRUE(Commands(2).empty());
}

TEST_F(OverclockTest, CoreSettingsEqualToPolicyArmNothingAndWriteNothing) {
  // The current word decodes to ratio 50, mode 1, 1250 mV and -50 mV, the same as the policy with
  // bit 2 set. Equal core settings also leave out the ring write.
  OcDomain(OC_DOMAIN_CORE, MatchingCoreWord());
  CPU_OVERCLOCK_PREMEM_CONFIG Oc = CpuConfig(BIT0 | BIT2);
  ASSERT_EQ(BootWith(&Oc).Kind, Host::BootEndKind::None);
  EXPECT_TRUE(OcWrites(kOcWriteVoltageFrequency).empty());
  EXPECT_EQ(WatchdogArmedAt(OC_WATCHDOG_SECONDS), -1);
}

TEST_F(OverclockTest, VoltageChangeIsGuardedByTheWatchdogAndWritesCoreThenRing) {
  // Only the ratio differs, 42 against 50, and that is enough to rewrite the whole word.
  OcDomain(OC_DOMAIN_CORE, VfWord(42, 1280, 1, -51));
  CPU_OVERCLOCK_PREMEM_CONFIG Oc = CpuConfig(BIT0 | BIT2);
  ASSERT_EQ(BootWith(&Oc).Kind, Host::BootEndKind::None);
  long Armed = WatchdogArmedAt(OC_WATCHDOG_SECONDS);
  long Written = OcCommandAt(kOcWriteVoltageFrequency);
  ASSERT_GE(Armed, 0);
  ASSERT_GE(Written, 0);
  // The watchdog has to run before the first new voltage or frequency, so that a processor hanging
  // on it is still reset.
  EXPECT_LT(Armed, Written);
  EXPECT_TRUE(H->acpi().WatchdogArmed());
  auto Writes = OcWrites(kOcWriteVoltageFrequency);
  ASSERT_EQ(Writes.size(), 2u);
  EXPECT_EQ(Writes[0].Command, kOcWriteVoltageFrequency | (OC_DOMAIN_CORE << 8));
  EXPECT_EQ(Writes[0].Data, MatchingCoreWord());
  EXPECT_EQ(Writes[1].Command, kOcWriteVoltageFrequency | (OC_DOMAIN_RING << 8));
  // The ring takes its own ratio, 45, but the core's target, mode and offset.
  EXPECT_EQ(Writes[1].Data, VfWord(45, 1280, 1, -51));
}

TEST_F(OverclockTest, DomainWithoutCapabilityOrWithStatusIsSkipped) {
  Cpu.Mailboxes->OcValues()[CpuMailboxes::OcKey(kOcReadVoltageFrequency, OC_DOMAIN_CORE)] = VfWord(42, 0, 0, 0);  // no caps
  CPU_OVERCLOCK_PREMEM_CONFIG Oc = CpuConfig(BIT0);
  // The ratio 42 differs from the policy's 50, so only the absent capabilities can be what
  // prevents the write.
  ASSERT_EQ(BootWith(&Oc).Kind, Host::BootEndKind::None);
  EXPECT_TRUE(OcWrites(kOcWriteVoltageFrequency).empty());
  EXPECT_EQ(WatchdogArmedAt(OC_WATCHDOG_SECONDS), -1);
}

TEST_F(OverclockTest, RingAndGlobalSettings) {
  OcDomain(OC_DOMAIN_CORE, MatchingCoreWord());
  Cpu.Mailboxes->OcValues()[CpuMailboxes::OcKey(kOcRead18, 0)] = BIT1;              // equals flag 20: flip it
  Cpu.Mailboxes->OcValues()[CpuMailboxes::OcKey(kOcRead1A, 0)] = (3u << 5) | (4u << 10);  // differs
  // The upper bits are filled to show that the update keeps them: only the low 16 bits change, to
  // 0x082D for maximum 45 and minimum 8.
  M->cpu().SetMsr(CpuMsr::kRingRatioLimit, 0xFFFF0000ull);
  CPU_OVERCLOCK_PREMEM_CONFIG Oc = CpuConfig(BIT0 | BIT2 | BIT14 | BIT20 | (7u << 9) | (9u << 15));
  Oc.RingMinRatio = 8;
  ASSERT_EQ(BootWith(&Oc).Kind, Host::BootEndKind::None);
  EXPECT_EQ(M->cpu().Msr(CpuMsr::kRingRatioLimit), 0xFFFF0000ull | 45 | (8u << 8));
  ASSERT_EQ(OcWrites(kOcWrite19).size(), 1u);
  EXPECT_EQ(OcWrites(kOcWrite19)[0].Data, 0u);
  ASSERT_EQ(OcWrites(kOcWrite1B).size(), 1u);
  // The policy's fields move on their way to the mailbox: 7 from bit 9 to bit 5 and 9 from bit 15
  // to bit 10, giving 0x24E0.
  EXPECT_EQ(OcWrites(kOcWrite1B)[0].Data, (7u << 5) | (9u << 10));
  ASSERT_EQ(OcWrites(kOcWrite15).size(), 1u);
  EXPECT_EQ(OcWrites(kOcWrite15)[0].Data, BIT2);
}

TEST_F(OverclockTest, PcuValueChangeResetsWarmOnceAndTheNextBootKeepsThem) {
  OcDomain(OC_DOMAIN_CORE, MatchingCoreWord());
  CPU_OVERCLOCK_PREMEM_CONFIG Oc = CpuConfig(BIT0 | BIT2 | (5u << 3));
  // PcuValues packs four values in 6-bit steps, which go to indices 1, 2, 4 and 6; the value for
  // index 0 comes from Flags, from bit 3 up.
  Oc.PcuValues = 11 | (12u << 6) | (13u << 12) | (14u << 18);
  Host::BootEndRecord End = BootWith(&Oc);
  EXPECT_EQ(End.Kind, Host::BootEndKind::WarmReset);
  EXPECT_EQ(PostCodes().back(), "16:0c27");
  // The reference is used again after Reboot, so the map must outlive it.
  auto &Pcu = Cpu.Mailboxes->PcuValues();
  // Indices 3 and 5 repeat the requests of 1 and 4.
  EXPECT_EQ(Pcu[CpuMailboxes::PcuKey(0)], 5u);
  EXPECT_EQ(Pcu[CpuMailboxes::PcuKey(1)], 11u);
  EXPECT_EQ(Pcu[CpuMailboxes::PcuKey(2)], 12u);
  EXPECT_EQ(Pcu[CpuMailboxes::PcuKey(4)], 13u);
  EXPECT_EQ(Pcu[CpuMailboxes::PcuKey(6)], 14u);
  // count is used because indexing the map would create the missing entry.
  EXPECT_EQ(Pcu.count(CpuMailboxes::PcuKey(3)), 0u);

  Reboot();
  // Without this the reset's post code from the first boot would still be found below.
  M->port80().Clear();
  M->trace().Clear();
  ASSERT_EQ(BootWith(&Oc).Kind, Host::BootEndKind::None);
  auto Codes = PostCodes();
  EXPECT_EQ(std::find(Codes.begin(), Codes.end(), "16:0c27"), Codes.end());
  EXPECT_EQ(Pcu[CpuMailboxes::PcuKey(0)], 5u);
  EXPECT_EQ(Pcu[CpuMailboxes::PcuKey(6)], 14u);
}

TEST_F(OverclockTest, SteppingBComparesOnlyIndexZero) {
  // The low four bits of the signature are the stepping, here 0xB.
  BootBoardWithPeer("default", [](Host::CpuModelSettings &S) { S.Signature = 0x906EB; });
  CPU_OVERCLOCK_PREMEM_CONFIG Oc = CpuConfig(BIT0 | (5u << 3));
  Oc.PcuValues = 11;
  EXPECT_EQ(BootWith(&Oc).Kind, Host::BootEndKind::WarmReset);
  std::vector<uint32_t> Pcu;
  for (const auto &C : Commands(1)) Pcu.push_back(C.Command);
  // Exactly one read and one write are expected, so the 11 meant for index 1 causes no request.
  // The mask removes bit 31, which the request constants carry but the recorded commands do not.
  EXPECT_EQ(Pcu, (std::vector<uint32_t>{PcuReadValue(0) & 0x7FFFFFFF, PcuWriteValue(0) & 0x7FFFFFFF}));
}

TEST_F(OverclockTest, PcuResetIsRefusedAtTheAttemptLimit) {
  OcDomain(OC_DOMAIN_CORE, MatchingCoreWord());
  CPU_OVERCLOCK_PREMEM_CONFIG Oc = CpuConfig(BIT0 | BIT2 | (5u << 3));
  // The reset counter in CMOS is put at its limit beforehand. The value 5 still differs and would
  // normally reset, but the boot must go on and report the loop code instead.
  Run([&] {
    IoWrite8(RtcRegs::kExtendedIndexPort, CPU_SETTING_RESET_CMOS_INDEX);
    IoWrite8(RtcRegs::kExtendedDataPort, CPU_SETTING_RESET_LIMIT);
  });
  EXPECT_EQ(BootWith(&Oc).Kind, Host::BootEndKind::None);
  EXPECT_TRUE(HasStatusCode(CPU_SETTING_RESET_LOOP_CODE));
}

// ---- The system agent's part, called directly as the system-agent step will.
class SaOverclockTest : public OverclockTest {
protected:
  // Boots without a processor overclocking block, so no mailbox commands are recorded before the
  // system agent's part runs. It empties OcValues, so OcDomain must be called after it. A failed
  // ASSERT here leaves only this helper, not the calling test.
  void Start() {
    ASSERT_EQ(BootWith(nullptr).Kind, Host::BootEndKind::None);
    ASSERT_NE(Locate<VOID>(&gMeHostInterfacePpiGuid), nullptr);
    M->trace().Clear();
    Cpu.Mailboxes->OcValues().clear();
  }
  static SA_OVERCLOCK_PREMEM_CONFIG SaConfig(uint32_t Flags) {
    SA_OVERCLOCK_PREMEM_CONFIG C{};
    // The structure is handed straight to SaOverclockInit and not through a policy table, so its
    // size is set by hand.
    C.Header.BlockSize = sizeof C;
    C.Flags = Flags;
    C.GtMaxRatio = 22;
    C.GtOffsetMillivolts = 20;
    C.GtTargetMode1 = 1000;
    C.GtTargetMode0 = 900;
    C.SaOffsetMillivolts = -10;
    C.SaTargetMode1 = 1050;
    C.SaTargetMode0 = 950;
    C.IoOffsetMillivolts = 30;
    C.SaMaxRatio = 0;
    return C;
  }
  Host::BootEndRecord RunSa(const SA_OVERCLOCK_PREMEM_CONFIG *Config) {
    // A null Config skips the overclocking settings but still leads to the question to the engine,
    // which the reset tests rely on.
    return Run([&] { SaOverclockInit(Config); });
  }
};

TEST_F(SaOverclockTest, DifferingDomainsAreWrittenUnderTheWatchdog) {
  Start();
  // Graphics differs, the system agent already matches, analog I/O differs.
  OcDomain(OC_DOMAIN_GT, VfWord(20, 0, 0, 0));
  OC_VF_SETTINGS Sa = {0, 0, 950, -10, OC_DOMAIN_SA};
  // Encoding the policy's own values gives 973 and -10 units, which decode back to 950 and -10 mV,
  // so this domain compares equal.
  OcDomain(OC_DOMAIN_SA, EncodeOcVfData(&Sa));
  OcDomain(OC_DOMAIN_IO, 0);
  SA_OVERCLOCK_PREMEM_CONFIG Config = SaConfig(BIT0 | BIT1 | BIT3);
  ASSERT_EQ(RunSa(&Config).Kind, Host::BootEndKind::None);
  // The power-control unit bit first (it read 0, the policy wants 1).
  auto Pcu = Commands(1);
  ASSERT_EQ(Pcu.size(), 2u);
  EXPECT_EQ(Pcu[0].Command, kPcuReadBit);
  EXPECT_EQ(Pcu[1].Command, kPcuWriteBit);
  EXPECT_EQ(Pcu[1].Data, 1u);
  auto Writes = OcWrites(kOcWriteVoltageFrequency);
  ASSERT_EQ(Writes.size(), 2u);
  EXPECT_EQ(Writes[0].Command, kOcWriteVoltageFrequency | (OC_DOMAIN_GT << 8));
  // Graphics uses mode 1 and its 1000 mV target, 1024 units; the 20 mV offset is 20.48 and rounds
  // down to 20.
  EXPECT_EQ(Writes[0].Data, VfWord(22, 1024, 1, 20));
  EXPECT_EQ(Writes[1].Command, kOcWriteVoltageFrequency | (OC_DOMAIN_IO << 8));
  // Analog I/O has only an offset, 30 mV or 30.72 units, rounded up to 31.
  EXPECT_EQ(Writes[1].Data, VfWord(0, 0, 0, 31));
  long Armed = WatchdogArmedAt(OC_WATCHDOG_SECONDS);
  ASSERT_GE(Armed, 0);
  EXPECT_LT(Armed, OcCommandAt(kOcWriteVoltageFrequency));
  // The engine was asked and wanted no reset.
  EXPECT_EQ(ResetQueries(), 1u);
}

TEST_F(SaOverclockTest, EngineResetRequestArmsTheWatchdogThenResetsWarm) {
  Start();
  Peer->ResetRequested = 1;
  Host::BootEndRecord End = RunSa(nullptr);
  EXPECT_EQ(End.Kind, Host::BootEndKind::WarmReset);
  EXPECT_EQ(ResetQueries(), 1u);
  EXPECT_GE(WatchdogArmedAt(OC_WATCHDOG_SECONDS), 0);
  EXPECT_TRUE(OcWrites(kOcWriteVoltageFrequency).empty());
  // The next boot: the engine is content and the count of setting resets is 1.
  Reboot();
  Peer->ResetRequested = 0;
  // The reboot starts PEI over, so the boot has to run again to install the ME interface before
  // the engine can be asked.
  Start();
  EXPECT_EQ(RunSa(nullptr).Kind, Host::BootEndKind::None);
  // The extended index port reaches the upper 128 bytes of CMOS, hence the 0x80. The value 1 shows
  // that the reset was counted and that the boot without one added nothing.
  EXPECT_EQ(M->cmos().Byte(0x80 | CPU_SETTING_RESET_CMOS_INDEX), 1);
}

TEST_F(SaOverclockTest, EngineIsNotAskedAfterAWatchdogExpiryOrOnLowPowerParts) {
  Start();
  Peer->ResetRequested = 1;
  H->acpi().SetWatchdog(H->acpi().Watchdog() | BIT23);  // the last boot ended in a watchdog reset
  EXPECT_EQ(RunSa(nullptr).Kind, Host::BootEndKind::None);
  EXPECT_EQ(ResetQueries(), 0u);

  BootBoardWithPeer("lowpower");
  Start();
  // The new board has a new peer, so the request must be made again; otherwise no reset would
  // prove nothing about low-power parts.
  Peer->ResetRequested = 1;
  EXPECT_EQ(RunSa(nullptr).Kind, Host::BootEndKind::None);
  EXPECT_EQ(ResetQueries(), 0u);
}

TEST_F(SaOverclockTest, EngineResetStopsAtTheAttemptLimitWithoutArmingTheWatchdog) {
  Start();
  Peer->ResetRequested = 1;
  // The limit is written after Start, so that it affects only the system agent's run.
  Run([&] {
    IoWrite8(RtcRegs::kExtendedIndexPort, CPU_SETTING_RESET_CMOS_INDEX);
    IoWrite8(RtcRegs::kExtendedDataPort, CPU_SETTING_RESET_LIMIT);
  });
  M->trace().Clear();
  EXPECT_EQ(RunSa(nullptr).Kind, Host::BootEndKind::None);
  EXPECT_TRUE(HasStatusCode(CPU_SETTING_RESET_LOOP_CODE));
  // The attempt count is checked before the watchdog is armed; a boot that continues is not left
  // with a timer started for a reset that never came.
  EXPECT_EQ(WatchdogArmedAt(OC_WATCHDOG_SECONDS), -1);
}

}  // namespace
