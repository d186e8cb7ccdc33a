// System address decode and DRAM address encode over register values: round
// trips for each memory type and mapping mode, the remap window and MMIO hole,
// the channel hash, unequal channels and the encode's range checks.
#include <gtest/gtest.h>

#include <Register/MchBarRegs.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "MemoryMap/AddressDecode.h"

namespace {

using namespace MchBarRegs;

// Each Config row describes a memory population in gigabytes, and Registers turns it into the
// register set that MapSystemToDram and MapDramToSystem take as an argument, so the first group of
// tests needs no machine. Tests with a special case borrow a row by its index and alter their own
// copy of the row or of the registers. The fixture at the end writes such a register set into the
// machine and checks that DecodeSystemAddress and EncodeDramAddress, which take no register
// argument, agree with the two functions above.
constexpr uint64_t kGb = 1ull << 30;
// Type codes as they go unshifted into the low bits of MAD_INTER_CHANNEL and into
// SelectAddressLayout.
constexpr uint32_t kDdr4 = 0, kDdr3 = 1, kLpddr3 = 2;
constexpr uint32_t kHighOrderRankInterleave = BIT24;

struct DimmSpec {
  // Goes unshifted into the low bits of the DIMM's field; 0 stands for an empty slot.
  uint32_t SizeGb;
  uint32_t WidthCode;   // 0 x8, 1 x16, 2 x32
  bool TwoRanks;
  bool Is8Gb;
};

uint32_t DimmField(DimmSpec D) {
  return D.SizeGb | (D.WidthCode << kMadDimmWidthShift) | (D.TwoRanks ? kMadDimmTwoRanks : 0) |
         (D.Is8Gb ? kMadDimm8Gb : 0);
}
// L fills the low field and S the one at kMadDimmSmallShift. Leaving S out gives an all-zero
// field, so the second slot is empty.
uint32_t MadDimmValue(DimmSpec L, DimmSpec S = {}) { return DimmField(L) | (DimmField(S) << kMadDimmSmallShift); }

struct Config {
  std::string Name;
  uint32_t Type;
  uint32_t MadDimm[2];
  uint32_t MadIntra;        // both channels
  // Index of the channel that plays channel L, 0 or 1; the other one has SmallChannelGb.
  uint32_t LargeChannel;
  uint32_t SmallChannelGb;
  // Must equal the sum of both channels, because Registers derives TOM and the remap window from
  // it. In the second row 8 + 4 GB on channel 0 and 4 GB on channel 1 make 16.
  uint32_t TotalGb;
  uint32_t Hash;            // CHANNEL_HASH value (0 = off)
  uint32_t Stacked;         // stacked-mode bits of MAD_INTER_CHANNEL
  int Ranks;                // ranks in the system: the round trip must reach each
};

// TOLUD at 2 GB; the 2 GB hidden below 4 GB reappear above TOM.
ADDRESS_DECODE_REGISTERS Registers(const Config &C) {
  ADDRESS_DECODE_REGISTERS R = {};
  R.Tolud = 0x80000000u;
  R.Tom = (uint64_t)C.TotalGb * kGb;
  R.RemapBase = R.Tom;
  // The limit names the last megabyte of the window, hence the 1 MB taken off. With 16 GB the base
  // is 0x400000000 and the limit 0x47FF00000, so the window ends just below 18 GB.
  R.RemapLimit = R.Tom + 2 * kGb - (1u << 20);
  R.MadInterChannel = C.Type | (C.LargeChannel ? kMadInterLargeIsChannel1 : 0) |
                      (C.SmallChannelGb << kMadInterSmallSizeShift) | C.Stacked;
  for (int Ch = 0; Ch < 2; Ch++) {
    // Both channels share the interleave bits; only their DIMMs can differ.
    R.MadIntra[Ch] = C.MadIntra;
    R.MadDimm[Ch] = C.MadDimm[Ch];
  }
  R.ChannelHash = C.Hash;
  return R;
}

constexpr uint32_t kRi = kMadIntraRankInterleave, kEi = kMadIntraEnhancedInterleave;
// Hash on system address bits 6-19 with its low bit at address bit 8.
constexpr uint32_t kHash = kChannelHashEnable | (2u << kChannelHashLowBitShift) | (0x2C5Bu << kChannelHashMaskShift);

// The table is a function-local static, so the references that tests keep to its rows stay valid.
const std::vector<Config> &RoundTripConfigs() {
  // Other tests pick rows 0, 1, 3, 5 and 7 by position and rely on their contents, so add new rows
  // at the end and keep the order.
  static const std::vector<Config> Configs = {
      {"Ddr4HashEnhanced", kDdr4, {MadDimmValue({8, 0, true, false}), MadDimmValue({8, 0, true, false})}, kRi | kEi, 0, 8,
       16, kHash, 0, 4},
      {"Ddr4TwoDimmsUnequalChannels", kDdr4,
       {MadDimmValue({8, 0, true, false}, {4, 0, false, false}), MadDimmValue({4, 1, true, false})}, kRi | kEi, 0, 4, 16,
       kHash, 0, 5},
      {"Ddr4X16TwoDimms", kDdr4,
       {MadDimmValue({4, 1, true, false}, {4, 1, true, false}), MadDimmValue({4, 1, true, false}, {4, 1, true, false})},
       kRi, 1, 8, 16, 0, 0, 8},
      {"Ddr3StackedRankInterleave", kDdr3, {MadDimmValue({4, 0, true, false}), MadDimmValue({4, 0, true, false})},
       kRi | kEi, 0, 4, 8, 0, kMadInterStacked | (2u << kMadInterStackSizeShift), 4},
      {"Ddr3StackedSwapped", kDdr3, {MadDimmValue({4, 0, true, false}), MadDimmValue({4, 0, true, false})}, kRi, 1, 4,
       8, 0, kMadInterStacked | BIT9 | (2u << kMadInterStackSizeShift), 4},
      {"Ddr3TwoDimmsNoInterleave", kDdr3,
       {MadDimmValue({4, 0, true, false}, {2, 0, false, false}), MadDimmValue({4, 0, true, false}, {2, 0, false, false})},
       0, 0, 6, 12, kHash, 0, 6},
      {"Ddr38GbX8", kDdr3, {MadDimmValue({16, 0, true, true}), MadDimmValue({16, 0, true, true})}, kRi | kEi, 0, 16, 32,
       0, 0, 4},
      {"Lpddr3X32Hash", kLpddr3, {MadDimmValue({4, 2, true, false}), MadDimmValue({4, 2, true, false})}, kRi | kEi, 0, 4,
       8, kHash, 0, 4},
      {"Lpddr3X16", kLpddr3, {MadDimmValue({2, 1, false, false}), MadDimmValue({2, 1, false, false})}, kRi, 0, 2, 4, 0,
       0, 2},
  };
  return Configs;
}

// A linear congruential generator modulo 2^64 with its state held by the caller, so a fixed seed
// repeats the same addresses on each run. The shift drops the low bits, which have short periods
// in such a generator.
uint64_t Next(uint64_t &State) {
  State = State * 6364136223846793005ull + 1442695040888963407ull;
  return State >> 11;
}

TEST(AddressDecodeTest, DecodeThenEncodeGivesTheAddressBack) {
  for (const Config &C : RoundTripConfigs()) {
    SCOPED_TRACE(C.Name);
    ADDRESS_DECODE_REGISTERS R = Registers(C);
    uint64_t State = 1;
    int Failures = 0;
    std::set<int> Seen;
    // First address past the remap window: filling the low 20 bits of the limit and adding 1 gives
    // 18 GB for a 16 GB configuration.
    const uint64_t Top = (R.RemapLimit | 0xFFFFF) + 1;
    // Stopping after five failures keeps one broken configuration from flooding the log, while the
    // remaining ones still run.
    for (int Sample = 0; Sample < 20000 && Failures < 5; Sample++) {
      // The column counts 8-byte units, so the low three address bits are lost in the decode; they
      // are cleared here to let the encode return the exact address.
      uint64_t Address = (Next(State) % Top) & ~7ull;
      // With 16 GB, addresses from 4 GB up to RemapBase are ordinary DRAM and must be tested, so
      // the skipped range ends at 4 GB.
      if (Address >= R.Tolud && Address < R.RemapBase && Address < 4 * kGb) continue;   // the hole
      DRAM_ADDRESS D;
      EFI_STATUS Status = MapSystemToDram(&R, Address, &D);
      if (Status != EFI_SUCCESS) {
        ADD_FAILURE() << std::hex << "decode of 0x" << Address;
        Failures++;
        continue;
      }
      // Gives each channel, DIMM and rank combination its own number from 0 to 7; channel 1, DIMM
      // 0, rank 1 is 5.
      Seen.insert(D.Channel * 4 + D.Dimm * 2 + D.Rank);
      uint64_t Back = 0;
      Status = MapDramToSystem(&R, &D, &Back);
      if (Status != EFI_SUCCESS || Back != Address) {
        // The unary plus promotes the small fields to int, so that a byte prints as a number and
        // not as a character.
        ADD_FAILURE() << std::hex << "0x" << Address << " -> ch " << +D.Channel << " dimm " << +D.Dimm << " rank "
                      << +D.Rank << " bg " << +D.BankGroup << " bank " << +D.Bank << " row 0x" << D.Row << " col 0x"
                      << D.Column << " -> 0x" << Back << " status " << Status;
        Failures++;
      }
    }
    // Guards against a decode that round-trips but leaves a rank unused. The second row expects 5:
    // two ranks and one rank on channel 0, two on channel 1.
    EXPECT_EQ((int)Seen.size(), C.Ranks);
  }
}

TEST(AddressDecodeTest, RemapWindowAliasesLowDramAndTheHoleFails) {
  ADDRESS_DECODE_REGISTERS R = Registers(RoundTripConfigs()[0]);
  // The offsets run from the first byte of the window to its last 8-byte unit, 2 GB - 8.
  for (uint64_t Offset : std::vector<uint64_t>{0, 0x1238, kGb + 0x40, 2 * kGb - 8}) {
    DRAM_ADDRESS High, Low;
    ASSERT_EQ(MapSystemToDram(&R, R.RemapBase + Offset, &High), EFI_SUCCESS);
    ASSERT_EQ(MapSystemToDram(&R, R.Tolud + Offset, &Low), EFI_UNSUPPORTED);   // MMIO
    DRAM_ADDRESS Direct;
    // The window's DRAM is what the hole hides: it decodes like TOLUD + offset would without the hole.
    ADDRESS_DECODE_REGISTERS NoRemap = R;
    // A limit below the base closes the window, and with it the hole: TOLUD + offset now decodes
    // as plain DRAM.
    NoRemap.RemapLimit = 0;
    ASSERT_EQ(MapSystemToDram(&NoRemap, R.Tolud + Offset, &Direct), EFI_SUCCESS);
    EXPECT_EQ(0, memcmp(&High, &Direct, sizeof(High)));
  }
  DRAM_ADDRESS D;
  EXPECT_EQ(MapSystemToDram(&R, (R.RemapLimit | 0xFFFFF) + 1, &D), EFI_UNSUPPORTED);   // above TOM once remapped
}

// Flips one address bit at a time against a fixed reference. A bit that takes part in the hash
// changes the parity and so the channel; any other bit from 6 to 19 must leave the channel alone.
TEST(AddressDecodeTest, HashSelectsTheChannelByParityOfTheMaskedBits) {
  ADDRESS_DECODE_REGISTERS R = Registers(RoundTripConfigs()[0]);
  const uint64_t Base = 0x12345640;
  DRAM_ADDRESS Reference;
  ASSERT_EQ(MapSystemToDram(&R, Base, &Reference), EFI_SUCCESS);
  for (uint32_t Bit = 6; Bit < 20; Bit++) {
    DRAM_ADDRESS D;
    ASSERT_EQ(MapSystemToDram(&R, Base ^ (1ull << Bit), &D), EFI_SUCCESS);
    // Mask bit 0 stands for address bit 6. The term 1 << 2 adds address bit 8, the hash's low bit,
    // which is absent from 0x2C5B but takes part too. The channel thus flips for bits 6 to 10, 12,
    // 16, 17 and 19.
    bool InMask = ((0x2C5Bu | (1u << 2)) >> (Bit - 6)) & 1;
    EXPECT_EQ(D.Channel != Reference.Channel, InMask) << "bit " << Bit;
  }
}

TEST(AddressDecodeTest, AboveTwiceTheSmallChannelEverythingIsChannelL) {
  const Config &C = RoundTripConfigs()[1];   // channel 0: 12 GB, channel 1: 4 GB
  ADDRESS_DECODE_REGISTERS R = Registers(C);
  uint64_t State = 7;
  for (int Sample = 0; Sample < 2000; Sample++) {
    // The two channels share the first 8 GB, twice the 4 GB of the small one. The sum is formed
    // before the mask is applied, giving aligned addresses from 8 GB up to 16 GB, clear of both
    // the hole and the remap window.
    uint64_t Address = 8 * kGb + (Next(State) % (8 * kGb)) & ~7ull;
    DRAM_ADDRESS D;
    ASSERT_EQ(MapSystemToDram(&R, Address, &D), EFI_SUCCESS);
    EXPECT_EQ(D.Channel, C.LargeChannel);
  }
}

// DDR3 has eight banks and no bank groups, so the bank number is split: its low two bits in Bank,
// the third in BankGroup. The flag proves that the upper four banks are reached, which the two
// upper bounds alone would not show.
TEST(AddressDecodeTest, Ddr3ReportsBankBit2InBankGroup) {
  const Config &C = RoundTripConfigs()[3];
  ADDRESS_DECODE_REGISTERS R = Registers(C);
  bool SawBankGroup = false;
  for (uint64_t Address = 0; Address < (1u << 20); Address += 64) {
    DRAM_ADDRESS D;
    ASSERT_EQ(MapSystemToDram(&R, Address, &D), EFI_SUCCESS);
    EXPECT_LE(D.BankGroup, 1);
    EXPECT_LE(D.Bank, 3);
    SawBankGroup |= D.BankGroup == 1;
  }
  EXPECT_TRUE(SawBankGroup);
}

TEST(AddressDecodeTest, ColumnLowBitsComeFromAddressBits3To5) {
  ADDRESS_DECODE_REGISTERS R = Registers(RoundTripConfigs()[0]);
  DRAM_ADDRESS A, B, Next8;
  // Bits 3 to 5 of 0x40000010 hold 2, the expected low column bits. 0x40000017 lies in the same
  // 8-byte unit, and 0x40000018 starts the next one, column 3 in those bits.
  ASSERT_EQ(MapSystemToDram(&R, 0x40000010, &A), EFI_SUCCESS);
  ASSERT_EQ(MapSystemToDram(&R, 0x40000017, &B), EFI_SUCCESS);
  ASSERT_EQ(MapSystemToDram(&R, 0x40000018, &Next8), EFI_SUCCESS);
  EXPECT_EQ(0, memcmp(&A, &B, sizeof(A)));
  EXPECT_EQ(A.Column & 7, 2);
  EXPECT_EQ(Next8.Column, A.Column + 1);
}

TEST(AddressDecodeTest, EncodeRejectsCoordinatesOutsideTheConfiguration) {
  const Config &C = RoundTripConfigs()[1];   // channel 0 DIMM S is one-rank
  ADDRESS_DECODE_REGISTERS R = Registers(C);
  DRAM_ADDRESS Good = {0, 0, 0, 1, 3, 3, 0x3F8, 0x1234};
  uint64_t Address;
  // The unchanged coordinates must encode, otherwise the rejections below would prove nothing
  // about the single change each case makes.
  ASSERT_EQ(MapDramToSystem(&R, &Good, &Address), EFI_SUCCESS);
  struct Case {
    const char *Name;
    void (*Change)(DRAM_ADDRESS &);
  } Cases[] = {
      {"rank 1 on a one-rank DIMM", [](DRAM_ADDRESS &D) { D.Dimm = 1; }},
      {"channel 2", [](DRAM_ADDRESS &D) { D.Channel = 2; }},
      {"bank 8", [](DRAM_ADDRESS &D) { D.Bank = 8; }},
      {"dimm 2", [](DRAM_ADDRESS &D) { D.Dimm = 2; }},
      {"empty slot", [](DRAM_ADDRESS &D) { D.Channel = 1, D.Dimm = 1, D.Rank = 0; }},
      {"column beyond 10 bits", [](DRAM_ADDRESS &D) { D.Column = 0x400; }},
      {"row beyond the DIMM", [](DRAM_ADDRESS &D) { D.Row = 0x8000; }},
      {"bank group 2 on x16", [](DRAM_ADDRESS &D) { D.Channel = 1, D.BankGroup = 2; }},
  };
  for (const Case &K : Cases) {
    // Each case starts from a fresh copy, so changes do not add up. Row 0x8000 is the first one
    // outside: an 8 GB DIMM of two x8 ranks has 4 GB per rank, which leaves 15 row bits beside 2
    // bank group, 2 bank, 10 column and 3 byte bits.
    DRAM_ADDRESS D = Good;
    K.Change(D);
    EXPECT_EQ(MapDramToSystem(&R, &D, &Address), EFI_UNSUPPORTED) << K.Name;
  }
}

TEST(AddressDecodeTest, TwoRankDimmOfUnsupportedSizeWithoutInterleaveFails) {
  // A copy, because the table is shared with the other tests.
  Config C = RoundTripConfigs()[5];
  C.MadDimm[0] = MadDimmValue({6, 0, true, false});
  ADDRESS_DECODE_REGISTERS R = Registers(C);
  // Only channel 0 has the altered DIMM. Address 0x1000 has bit 12 set, which is in the hash mask
  // and would switch the channel, so the hash is turned off.
  R.ChannelHash = 0;
  DRAM_ADDRESS D;
  EXPECT_EQ(MapSystemToDram(&R, 0x1000, &D), EFI_UNSUPPORTED);
}

// Pins the layout key for each combination of inputs. Neighbouring rows differ in one input where
// possible: for the same DDR3 DIMM, rank interleave alone turns 42 into 2. Combinations without a
// layout, such as LPDDR3 x8 or an empty MAD_DIMM, give 0.
TEST(AddressDecodeTest, LayoutKeysFollowTheConfiguration) {
  struct Case {
    uint32_t Type;
    uint32_t MadDimm;
    bool RankInterleave, Interleaved;
    uint8_t Key;
  } Cases[] = {
      {kDdr3, MadDimmValue({4, 0, true, false}), false, true, 42},
      {kDdr3, MadDimmValue({4, 0, true, false}), true, true, 2},
      {kDdr3, MadDimmValue({4, 0, true, false}, {2, 0, false, false}), true, true, 4},
      {kDdr3, MadDimmValue({4, 0, true, false}, {2, 0, false, false}), true, false, 2},
      {kDdr3, MadDimmValue({16, 0, true, true}), true, true, 8},
      {kDdr3, MadDimmValue({16, 0, true, true}, {4, 0, false, false}), true, true, 18},
      {kDdr4, MadDimmValue({8, 0, true, false}), false, true, 40},
      {kDdr4, MadDimmValue({8, 0, true, false}), true, true, 22},
      {kDdr4, MadDimmValue({8, 1, false, false}, {8, 1, false, false}), true, true, 27},
      {kDdr4, MadDimmValue({8, 0, true, false}, {4, 1, false, false}), true, true, 36},
      {kLpddr3, MadDimmValue({4, 2, true, false}), true, true, 45},
      {kLpddr3, MadDimmValue({4, 1, false, false}), true, true, 46},
      {kLpddr3, MadDimmValue({4, 0, false, false}), true, true, 0},
      {kDdr4, 0, true, true, 0},
  };
  for (const Case &K : Cases) {
    EXPECT_EQ(SelectAddressLayout(K.Type, K.MadDimm, K.RankInterleave, K.Interleaved), K.Key)
        << K.Type << " " << std::hex << K.MadDimm;
  }
}

TEST(AddressDecodeTest, ThreeQuarterLpddr3RejectsTheMissingRows) {
  // LPDDR3 x32, 4 GB of two ranks per channel, of which three quarters are there.
  ADDRESS_DECODE_REGISTERS R = Registers(RoundTripConfigs()[7]);
  // The DIMMs add up to 8 GB, so a TOM of 6 GB is what marks them as three-quarter parts.
  R.Tom = 6 * kGb;
  R.RemapLimit = 0;   // no remap: the whole channel space is visible
  int Rejected = 0, Accepted = 0;
  for (uint64_t Address = 0; Address < 8 * kGb; Address += 0x100000) {
    DRAM_ADDRESS D;
    EFI_STATUS Status = MapSystemToDram(&R, Address, &D);
    if (Status == EFI_SUCCESS) {
      Accepted++;
      // Rows with bits 13 and 14 both set form the top quarter of the 15-bit row range, the part
      // that is not there; no accepted address may land in it.
      EXPECT_NE(D.Row & 0x6000, 0x6000u);
    } else {
      Rejected++;
    }
  }
  // Both counts must be non-zero, or the row check could pass without having tested anything.
  EXPECT_GT(Accepted, 0);
  EXPECT_GT(Rejected, 0);
}

}  // namespace

// The exports read the registers from the machine: the host bridge's windows
// through 0xCF8/0xCFC, the map through the PCIe window, the layout at MCHBAR.
#include "MemoryInitFixture.h"

#include <Library/IoLib.h>
#include <Register/AddressMap.h>
#include <Register/HostBridgeRegs.h>

namespace {

class AddressDecodeExportTest : public MemoryInitFixture {
protected:
  static void HostBridgeWrite(uint32_t Register, uint32_t Value) {
    // The address port selects the register for the data port, so it has to be written first. Bit
    // 31 enables the configuration cycle, and the zero bus, device and function bits address the
    // host bridge.
    IoWrite32(AddressMap::kPciConfigAddressPort, 0x80000000u | Register);
    IoWrite32(AddressMap::kPciConfigDataPort, Value);
  }
  // Programs the registers of R and opens (or leaves closed) the two windows.
  static void Program(const ADDRESS_DECODE_REGISTERS &R, bool MchBarOn, bool PcieOn) {
    using namespace HostBridgeRegs;
    // Both windows are opened first whatever the caller asked for, since the MMIO writes below go
    // through them.
    HostBridgeWrite(kMchBar, AddressMap::kMchBarDefault | 1);
    HostBridgeWrite(kPciExBar, AddressMap::kPciExpressBase | 1);
    const UINTN Pcie = AddressMap::kPciExpressBase, Mch = AddressMap::kMchBarDefault;
    MmioWrite32(Pcie + kTopOfLowDram, R.Tolud);
    MmioWrite64(Pcie + kRemapBase, R.RemapBase);
    MmioWrite64(Pcie + kRemapLimit, R.RemapLimit);
    MmioWrite64(Pcie + kTom, R.Tom);
    MmioWrite32(Mch + kMadInterChannel, R.MadInterChannel);
    for (uint32_t Ch = 0; Ch < 2; Ch++) {
      MmioWrite32(Mch + MadIntra(Ch), R.MadIntra[Ch]);
      MmioWrite32(Mch + MadDimm(Ch), R.MadDimm[Ch]);
    }
    MmioWrite32(Mch + kChannelHash, R.ChannelHash);
    // The requested state comes last and goes through the I/O ports, which work with the windows
    // closed. The map and layout values are already in place by then.
    HostBridgeWrite(kMchBar, AddressMap::kMchBarDefault | (MchBarOn ? 1 : 0));
    HostBridgeWrite(kPciExBar, AddressMap::kPciExpressBase | (PcieOn ? 1 : 0));
  }
};

TEST_F(AddressDecodeExportTest, ExportsTranslateWithTheLiveRegistersAndNeedBothWindows) {
  const ADDRESS_DECODE_REGISTERS R = Registers(RoundTripConfigs()[0]);
  // Above 4 GB, below TOM and a multiple of 8, so it decodes as plain DRAM and the encode can
  // return it unchanged.
  const uint64_t Address = 0x123456788;
  DRAM_ADDRESS Expected;
  ASSERT_EQ(MapSystemToDram(&R, Address, &Expected), EFI_SUCCESS);
  Run([&] {
    Program(R, true, true);
    DRAM_ADDRESS D;
    ASSERT_EQ(DecodeSystemAddress(Address, &D), EFI_SUCCESS);
    EXPECT_EQ(0, memcmp(&D, &Expected, sizeof(D)));
    uint64_t Back = 0;
    ASSERT_EQ(EncodeDramAddress(&D, &Back), EFI_SUCCESS);
    EXPECT_EQ(Back, Address);
  });
  // Opens exactly one window per pass, first PCIe and then MCHBAR, so each missing window has to
  // cause the failure by itself.
  for (bool MchBarOn : {false, true}) {
    Run([&] {
      Program(R, MchBarOn, !MchBarOn);
      DRAM_ADDRESS D;
      uint64_t Back = 0;
      EXPECT_EQ(DecodeSystemAddress(Address, &D), EFI_UNSUPPORTED);
      EXPECT_EQ(EncodeDramAddress(&Expected, &Back), EFI_UNSUPPORTED);
    });
  }
}

}  // namespace
