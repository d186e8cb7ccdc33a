// The platform configuration table as the board's variant and option flags shape it.
#include <Testing/PlatformSmmFixture.h>

#include <Protocol/PlatformConfigTable.h>

#include <cstring>

// Installs board flags with chosen values, enters the driver and compares the published table byte
// by byte with the expected contents. Each Case names the kinds that should fill the table from
// entry 0; the entries after them must still hold their load contents. The flags have to be
// installed before the entry runs, because it reads them only then.
EFI_STATUS EFIAPI PlatformConfigTableEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

enum class Kind { A, B, C };

// The 20 bytes of each kind, as platform code reads them.
std::vector<uint8_t> Bytes(Kind K) {
  // The 32-bit fields are little-endian: in kind A, 0x04011400 appears at bytes 12-15 as 00 14 01
  // 04.
  switch (K) {
  case Kind::A: return {9, 0, 0, 0, 60, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x14, 0x01, 0x04, 0x00, 0x00, 0x00, 0x01};
  case Kind::B: return {25, 0, 0, 0, 60, 0, 2, 0, 0, 0, 0, 0, 0x00, 0x14, 0x01, 0x01, 0x00, 0x00, 0x01, 0x01};
  case Kind::C: return {9, 0, 0, 0, 60, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x1C, 0x00, 0x01, 0x00, 0x00, 0x01, 0x02};
  }
  return {};
}

// Copies the raw bytes, so a change in the entry's layout fails the comparison as well as a wrong
// value.
std::vector<uint8_t> EntryBytes(const PLATFORM_CONFIG_TABLE &T, size_t Index) {
  const auto *P = reinterpret_cast<const uint8_t *>(&T.Entries[Index]);
  return {P, P + sizeof(PLATFORM_CONFIG_ENTRY)};
}

// An entry as loaded: zero except byte 17, which is 1 for entries 0-5.
std::vector<uint8_t> LoadBytes(size_t Index) {
  std::vector<uint8_t> B(20, 0);
  if (Index < 6) B[17] = 1;
  return B;
}

struct Case {
  const char *Name;
  uint32_t V0, V1, O;
  std::vector<Kind> Filled;
  friend void PrintTo(const Case &C, std::ostream *Os) { *Os << C.Name; }
};

class PlatformTableTest : public PlatformSmmTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PlatformTableTest, FillsTheFlaggedKindsFromEntryZeroAndCountsExactlyThose) {
  const Case &C = GetParam();
  Host::InstallBoardVariantFlags(*Core, C.V0, C.V1);
  // The driver reads only Flag1 of the option flags, which is the value O; the other is fixed at
  // 0.
  Host::InstallBoardOptionFlags(*Core, 0, C.O);
  ASSERT_EQ(Enter(PlatformConfigTableEntry), EFI_SUCCESS);
  auto *Protocol = Smm<PLATFORM_CONFIG_TABLE_PROTOCOL>(gPlatformConfigTableProtocolGuid);
  ASSERT_NE(Protocol, nullptr);
  const PLATFORM_CONFIG_TABLE &T = *Protocol->Table;
  EXPECT_EQ(T.Capacity, 20u);
  ASSERT_EQ(T.Count, C.Filled.size());
  // Goes through the full capacity, not just Count. A filled entry replaces the default mark too:
  // byte 17 is 0 in all three kinds.
  for (size_t I = 0; I < 20; I++) {
    if (I < C.Filled.size()) {
      EXPECT_EQ(EntryBytes(T, I), Bytes(C.Filled[I])) << "entry " << I;
    } else {
      EXPECT_EQ(EntryBytes(T, I), LoadBytes(I)) << "entry " << I;
    }
  }
}

// SecondVariantOnly and VariantTwoWithOption show that a kind has no fixed slot: B or C lands in
// entry 0 when nothing before it is filled.
INSTANTIATE_TEST_SUITE_P(
    Flags, PlatformTableTest,
    ::testing::Values(Case{"VariantAndOption", 1, 0, 1, {Kind::A, Kind::C}}, Case{"None", 0, 0, 0, {}},
                      Case{"All", 1, 1, 1, {Kind::A, Kind::B, Kind::C}}, Case{"SecondVariantOnly", 0, 1, 0, {Kind::B}},
                      // A flag value other than 1 fills no entry, so it is not counted either.
                      Case{"VariantValueTwo", 2, 2, 2, {}}, Case{"VariantTwoWithOption", 2, 0, 1, {Kind::C}}),
    [](const ::testing::TestParamInfo<Case> &Info) { return std::string(Info.param.Name); });

TEST_F(PlatformSmmTest, WithoutTheBoardFlagsTheTableKeepsItsLoadContents) {
  // The variant flags alone would select kinds A and B, but the driver fills nothing unless it
  // finds both protocols. It still publishes the table, with Count 0.
  Host::InstallBoardVariantFlags(*Core, 1, 1);  // the option flags are missing
  ASSERT_EQ(Enter(PlatformConfigTableEntry), EFI_SUCCESS);
  auto *Protocol = Smm<PLATFORM_CONFIG_TABLE_PROTOCOL>(gPlatformConfigTableProtocolGuid);
  ASSERT_NE(Protocol, nullptr);
  EXPECT_EQ(Protocol->Table->Count, 0u);
  for (size_t I = 0; I < 20; I++) EXPECT_EQ(EntryBytes(*Protocol->Table, I), LoadBytes(I)) << "entry " << I;
}

}  // namespace
