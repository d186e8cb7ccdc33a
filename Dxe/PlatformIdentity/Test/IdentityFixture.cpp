/*
 * Gives each identity test a fresh simulated machine with a DXE core, feeds it factory variables,
 * runs the driver's entry and reads back what that run left. SetUp must come first, since the
 * other methods use the machine and core it makes. Results come from the published SMBIOS table,
 * split into records by ParseTable, and from logs of variable writes, PCD writes and status codes.
 */
#include "IdentityFixture.h"

#include <PeiCore.h>

#include <algorithm>
#include <cstring>

using namespace Host;

std::vector<SmbiosRecord> ParseTable(const std::vector<uint8_t> &Table) {
  std::vector<SmbiosRecord> Out;
  size_t At = 0;
  while (At + 4 <= Table.size()) {
    SmbiosRecord R;
    uint8_t Length = Table[At + 1];
    R.Formatted.assign(Table.begin() + At, Table.begin() + At + Length);
    size_t S = At + Length;
    // A record without strings ends in two NULs. With strings, each text takes its own NUL and one
    // more closes the set: "a", "b" is a, 0, b, 0, 0.
    if (Table[S] == 0 && Table[S + 1] == 0) {
      S += 2;
    } else {
      while (Table[S] != 0) {
        std::string Text(reinterpret_cast<const char *>(&Table[S]));
        R.Strings.push_back(Text);
        S += Text.size() + 1;
      }
      S += 1;
    }
    // Read before the move below empties R. The end-of-table record is kept in the result, so six
    // records parse as seven.
    bool End = R.Type() == SMBIOS_TYPE_END_OF_TABLE;
    Out.push_back(std::move(R));
    At = S;
    if (End) break;
  }
  return Out;
}

std::vector<uint8_t> Bytes16(const std::u16string &Text) {
  std::vector<uint8_t> Out((Text.size() + 1) * 2, 0);
  std::memcpy(Out.data(), Text.data(), Text.size() * 2);
  return Out;
}

void IdentityTest::SetUp() {
  M = &Machine::Create(BoardProfile::Default());
  DefineIdentityPcds(0x8054, 16u << 20);
  Start(WithHii);
}

void IdentityTest::TearDown() { Stop(); }

void IdentityTest::PutVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Bytes) {
  M->variables().Put(Name, Guid,
                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                     std::move(Bytes));
}

std::vector<uint8_t> IdentityTest::Variable(const std::u16string &Name, const EFI_GUID &Guid) const {
  const VariableStore::Entry *E = M->variables().Find(Name, Guid);
  return E != nullptr ? E->Data : std::vector<uint8_t>();
}

void IdentityTest::WriteFactoryData(const FactoryData &Data) {
  PutVariable(u"QX_MUD", gFactoryDataVariableGuid, MudBytes(Data));
  PutVariable(u"QX_TAGS", gSetupOptionsVariableGuid, TagsBytes(Data.AssetTag));
  PutVariable(u"FactoryConfig", gFactoryDataVariableGuid, Text16(Data.FactoryConfig, FACTORY_CONFIG_VARIABLE_SIZE));
  PutVariable(u"BuildId", gFactoryDataVariableGuid, Text16(Data.BuildId, BUILD_ID_VARIABLE_SIZE));
}

EFI_STATUS IdentityTest::Run() {
  // Both logs are emptied first, so MudWrites and PcdWrite see this run and not the writes that
  // prepared it.
  M->trace().Clear();
  PcdDatabase::Instance().ClearWrites();
  return PlatformIdentityEntry(Core->ImageHandle(), Core->SystemTable());
}

SmbiosRecord IdentityTest::Record(uint8_t Type) const {
  std::vector<SmbiosRecord> Found;
  for (const SmbiosRecord &R : Records())
    if (R.Type() == Type) Found.push_back(R);
  EXPECT_EQ(Found.size(), 1u) << "records of type " << int(Type);
  // EXPECT_EQ does not stop the test, so a four-byte header stands in to keep Type() usable.
  return Found.empty() ? SmbiosRecord{{Type, 0, 0, 0}, {}} : Found[0];
}

size_t IdentityTest::MudWrites() const {
  size_t Count = 0;
  for (const TraceEvent &E : M->trace().Select({TraceKind::Variable}))
    if (E.Write && E.Text.find(":QX_MUD ") != std::string::npos) ++Count;
  return Count;
}

size_t IdentityTest::ErasedUuidReports() const {
  size_t Count = 0;
  for (const DxeCore::StatusCodeRecord &R : Core->StatusCodes())
    if (R.Value == QX_STATUS_CODE_SYSTEM_UUID_ERASED && (R.Type & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE) ++Count;
  return Count;
}

std::optional<std::vector<uint8_t>> IdentityTest::PcdWrite(UINTN Token) const {
  std::optional<std::vector<uint8_t>> Last;
  // Later matches replace earlier ones; failed writes and those with a token space are passed
  // over.
  for (const PcdDatabase::WriteRecord &W : PcdDatabase::Instance().Writes())
    if (!W.HasSpace && W.Token == Token && W.Status == EFI_SUCCESS) Last = W.Bytes;
  return Last;
}
