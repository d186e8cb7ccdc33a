// The SMBIOS protocol stand-in through its protocol, and the published table.
#include <Services/Smbios.h>

#include <Machine.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace Host;

namespace {

// Builds a raw type 1 record, the 27-byte formatted area followed by its strings. Manufacturer and
// ProductName are set to string numbers 1 and 2 whatever is passed, so a one-string record such as
// {"x"} still refers to a second string.
std::vector<uint8_t> Type1(const std::vector<std::string> &Strings) {
  SMBIOS_TABLE_TYPE1 R{};
  R.Hdr = {SMBIOS_TYPE_SYSTEM_INFORMATION, sizeof(R), 0};
  R.Manufacturer = 1;
  R.ProductName = 2;
  std::vector<uint8_t> Out(sizeof(R));
  std::memcpy(Out.data(), &R, sizeof(R));
  for (const std::string &S : Strings) {
    Out.insert(Out.end(), S.begin(), S.end());
    Out.push_back(0);
  }
  // The string area has to end in two zero bytes. With strings, the last one's own terminator is
  // the first of them, so {"x"} gives 'x', 0, 0; with none, both zeros must be added here.
  if (Strings.empty()) Out.push_back(0);
  Out.push_back(0);
  return Out;
}

struct Smbios : ::testing::Test {
  void SetUp() override {
    Machine::Create(BoardProfile::Default());
    Core = std::make_unique<DxeCore>();
    Service = std::make_unique<SmbiosService>(*Core);
    VOID *Interface = nullptr;
    ASSERT_EQ(Core->LocateProtocol(&gEfiSmbiosProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
    P = static_cast<EFI_SMBIOS_PROTOCOL *>(Interface);
  }
  void TearDown() override {
    // The service was built on the core, so it has to go first.
    Service.reset();
    Core.reset();
  }
  // Passing SMBIOS_HANDLE_PI_RESERVED lets the service choose the handle, which it writes back
  // through the pointer.
  EFI_SMBIOS_HANDLE Add(std::vector<uint8_t> Record, EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED) {
    EXPECT_EQ(P->Add(P, nullptr, &Handle, (EFI_SMBIOS_TABLE_HEADER *)Record.data()), EFI_SUCCESS);
    return Handle;
  }
  std::unique_ptr<DxeCore> Core;
  std::unique_ptr<SmbiosService> Service;
  EFI_SMBIOS_PROTOCOL *P = nullptr;
};

TEST_F(Smbios, AddUpdateStringRemoveAndGetNext) {
  EFI_SMBIOS_HANDLE First = Add(Type1({"Maker", "Desk"}));
  SMBIOS_TABLE_TYPE11 Oem{{SMBIOS_TYPE_OEM_STRINGS, sizeof(SMBIOS_TABLE_TYPE11), 0}, 1};
  std::vector<uint8_t> OemBytes((uint8_t *)&Oem, (uint8_t *)&Oem + sizeof(Oem));
  // The explicit length of 5 keeps both zeros; a plain literal would stop after "oem" and leave
  // the record unterminated.
  for (char C : std::string("oem\0\0", 5)) OemBytes.push_back((uint8_t)C);
  EFI_SMBIOS_HANDLE Second = Add(OemBytes);
  EXPECT_NE(First, Second);
  // A handle already in use, and records whose strings never end or run too long, are refused.
  EFI_SMBIOS_HANDLE Taken = First;
  auto Record = Type1({"x"});
  EXPECT_EQ(P->Add(P, nullptr, &Taken, (EFI_SMBIOS_TABLE_HEADER *)Record.data()), EFI_ALREADY_STARTED);
  auto Long = Type1({std::string(SMBIOS_STRING_MAX_LENGTH + 1, 'L')});
  // A free choice of handle leaves the overlong string as the reason for the refusal.
  EFI_SMBIOS_HANDLE Any = SMBIOS_HANDLE_PI_RESERVED;
  EXPECT_EQ(P->Add(P, nullptr, &Any, (EFI_SMBIOS_TABLE_HEADER *)Long.data()), EFI_INVALID_PARAMETER);

  // String numbers start at 1, so 2 is "Desk"; the record has two strings, so 3 is not found.
  UINTN Number = 2;
  EXPECT_EQ(P->UpdateString(P, &First, &Number, (CHAR8 *)"Desktop Mini"), EFI_SUCCESS);
  Number = 3;
  EXPECT_EQ(P->UpdateString(P, &First, &Number, (CHAR8 *)"x"), EFI_NOT_FOUND);

  // GetNext walks in Add order, filtered by type.
  EFI_SMBIOS_HANDLE Walk = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TABLE_HEADER *Found = nullptr;
  EFI_SMBIOS_TYPE Type = SMBIOS_TYPE_OEM_STRINGS;
  ASSERT_EQ(P->GetNext(P, &Walk, &Type, &Found, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Walk, Second);
  // Walk now holds the handle just found, so the search resumes after it and finds no other type
  // 11 record.
  EXPECT_EQ(P->GetNext(P, &Walk, &Type, &Found, nullptr), EFI_NOT_FOUND);
  Walk = SMBIOS_HANDLE_PI_RESERVED;
  ASSERT_EQ(P->GetNext(P, &Walk, nullptr, &Found, nullptr), EFI_SUCCESS);
  // The strings start at Length; "Maker" and its zero take 6 bytes, so string 2 begins there.
  EXPECT_EQ(std::string((char *)Found + Found->Length + 6), "Desktop Mini");

  // The published table: entry point with a valid checksum, records, type 127.
  const SMBIOS_TABLE_3_0_ENTRY_POINT *Entry = Service->EntryPoint();
  // An 8-bit sum wraps at 256, as the entry point's checksum expects.
  uint8_t Sum = 0;
  for (size_t K = 0; K < sizeof(*Entry); ++K) Sum += ((const uint8_t *)Entry)[K];
  EXPECT_EQ(Sum, 0);
  std::vector<uint8_t> Table = Service->TableBytes();
  EXPECT_EQ(Entry->TableMaximumSize, Table.size());
  EXPECT_EQ(std::memcmp((void *)(uintptr_t)Entry->TableAddress, Table.data(), Table.size()), 0);
  std::string Dump = SmbiosDumpText(Table);
  EXPECT_NE(Dump.find("type 1 handle 0x0000 length 0x1B"), std::string::npos) << Dump;
  EXPECT_NE(Dump.find("string 2: Desktop Mini"), std::string::npos) << Dump;
  EXPECT_NE(Dump.find("type 127"), std::string::npos) << Dump;

  EXPECT_EQ(P->Remove(P, First), EFI_SUCCESS);
  EXPECT_EQ(P->Remove(P, First), EFI_INVALID_PARAMETER);
  // The trailing space keeps the remaining type 11 and type 127 records from matching.
  EXPECT_EQ(SmbiosDumpText(Service->TableBytes()).find("type 1 "), std::string::npos);
}

}  // namespace
