// The identity stand-ins through their protocols, and the build record every
// simulated flash starts with.
#include "IdentityFixture.h"

#include <Library/PhysMemLib.h>

#include <cstring>

using namespace Host;

namespace {

using StandIns = IdentityTest;

TEST_F(StandIns, UuidGeneratorGivesDistinctVersion4UuidsUntilToldToFail) {
  AddUuidGenerator();
  UUID_GENERATOR_PROTOCOL *P = nullptr;
  ASSERT_EQ(Core->LocateProtocol(&gUuidGeneratorProtocolGuid, nullptr, (VOID **)&P), EFI_SUCCESS);
  EFI_GUID A{}, B{};
  ASSERT_EQ(P->Generate(P, &A), EFI_SUCCESS);
  ASSERT_EQ(P->Generate(P, &B), EFI_SUCCESS);
  EXPECT_NE(std::memcmp(&A, &B, sizeof(A)), 0);
  // The top four bits of Data3 are the UUID version, 4 for random; the next check wants binary 10
  // in the top two bits of Data4[0], the standard variant.
  EXPECT_EQ(A.Data3 >> 12, 4);
  EXPECT_EQ(A.Data4[0] & 0xC0, 0x80);
  EXPECT_EQ(P->Generate(P, nullptr), EFI_INVALID_PARAMETER);
  Uuid->Status = EFI_DEVICE_ERROR;
  EFI_GUID Kept{};
  EXPECT_EQ(P->Generate(P, &Kept), EFI_DEVICE_ERROR);
  EFI_GUID Zero{};
  // A failing generator leaves the caller's buffer as it was, here still zero.
  EXPECT_EQ(std::memcmp(&Kept, &Zero, sizeof(Kept)), 0);
  // Only A and B count; the null call and the refused one are not recorded.
  EXPECT_EQ(Uuid->Generated.size(), 2u);
  Uuid.reset();
  EXPECT_EQ(Core->LocateProtocol(&gUuidGeneratorProtocolGuid, nullptr, (VOID **)&P), EFI_NOT_FOUND);
}

TEST_F(StandIns, DynamicStringSetterKeepsTheLastTextPerIndex) {
  AddDynamicStrings();
  SETUP_DYNAMIC_STRING_PROTOCOL *P = nullptr;
  ASSERT_EQ(Core->LocateProtocol(&gSetupDynamicStringProtocolGuid, nullptr, (VOID **)&P), EFI_SUCCESS);
  EXPECT_EQ(P->SetDynamicString(115, u"0041"), EFI_SUCCESS);
  EXPECT_EQ(P->SetDynamicString(115, u"0042"), EFI_SUCCESS);
  EXPECT_EQ(P->SetDynamicString(111, nullptr), EFI_INVALID_PARAMETER);
  Strings->Status = EFI_NOT_FOUND;
  EXPECT_EQ(P->SetDynamicString(12, u"x"), EFI_NOT_FOUND);
  // The two texts for 115 and the refused "x" are logged, but the null text is not. Only accepted
  // texts are stored, and the second for 115 replaces the first, leaving one entry.
  EXPECT_EQ(Strings->Calls.size(), 3u);
  EXPECT_EQ(Strings->Strings.size(), 1u);
  EXPECT_EQ(Strings->Strings[115], u"0042");
  // Once the stand-in is gone, a caller holding the member gets an error, not a crash.
  SETUP_DYNAMIC_STRING_SET Set = P->SetDynamicString;
  Strings.reset();
  EXPECT_EQ(Set(115, u"x"), EFI_NOT_READY);
  EXPECT_EQ(Core->LocateProtocol(&gSetupDynamicStringProtocolGuid, nullptr, (VOID **)&P), EFI_NOT_FOUND);
}

TEST_F(StandIns, EveryNewFlashHoldsTheDefaultBuildRecord) {
  FIRMWARE_BUILD_INFO Info;
  PhysCopyFrom(&Info, FIRMWARE_BUILD_INFO_ADDRESS, sizeof(Info));
  EXPECT_EQ(std::string(Info.Name, 3), "Q01");
  EXPECT_EQ(Info.Name[3], 0);
  EXPECT_EQ(Info.Year, 2026u);
  EXPECT_EQ(Info.Month, 11);
  EXPECT_EQ(Info.Day, 20);
  EXPECT_EQ(Info.MajorVersion, 2);
  EXPECT_EQ(Info.MinorVersion, 15);
  EXPECT_EQ(Info.BuildNumber, 42);
  // A flash too small to reach the record's address holds none.
  BoardProfile Small = BoardProfile::Default();
  Small.FlashSize = 2u << 20;
  // The core goes before its machine is replaced.
  TearDown();
  Machine::Create(Small);
  // Every byte still reads 0xFF, the erased state, so nothing was written anywhere in the 2 MiB.
  EXPECT_EQ(std::count(Machine::Get().flash().Data().begin(), Machine::Get().flash().Data().end(), 0xFF),
            std::ptrdiff_t(Small.FlashSize));
  // Creating the small machine replaced the one M points to. The default machine and a running
  // core are restored for the fixture's own TearDown.
  SetUp();
}

}  // namespace
