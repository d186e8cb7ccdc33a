// The machine's variable store.
#include <Machine.h>

#include <gtest/gtest.h>

using namespace Host;

namespace {

// Its text form, 1b2c3d4e-5f60-7182-93a4-b5c6d7e8f90a, is spelled out in the trace and load-damage
// texts expected further down, so changing a byte here means changing those strings too.
const EFI_GUID kVendor = {0x1b2c3d4e, 0x5f60, 0x7182, {0x93, 0xa4, 0xb5, 0xc6, 0xd7, 0xe8, 0xf9, 0x0a}};
// A second namespace: a variable is identified by name and GUID together, so a name stored under
// kVendor is not found under this one.
const EFI_GUID kOther = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// Comes to 0x3, which the expected trace prints as attr 00000003. Non-volatile alone is refused,
// so boot-service access is part of the set.
constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kNvBsRt = kNvBs | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Reads a variable whole for the tests that care only about its bytes or status. The caller must
// pass a Status to fill; Attributes may stay null.
std::vector<uint8_t> Get(VariableStore &S, const char16_t *Name, const EFI_GUID &Guid, EFI_STATUS *Status,
                         UINT32 *Attributes = nullptr) {
  std::vector<uint8_t> Data(256);
  // In and out: the buffer's capacity going in, the variable's size coming back.
  UINTN Size = Data.size();
  *Status = S.GetVariable(Name, &Guid, Attributes, &Size, Data.data());
  // Any failure gives an empty vector, even "too small", where Size holds the size needed rather
  // than bytes delivered.
  Data.resize(*Status == EFI_SUCCESS ? Size : 0);
  return Data;
}

} // namespace

// Follows one four-byte variable through the outcomes of a read: too small a buffer, no buffer,
// success, wrong GUID, and missing arguments.
TEST(MachineVariables, SetGetAndBufferTooSmall) {
  VariableStore &S = Machine::Create(BoardProfile::Default()).variables();
  const uint32_t Value = 0x01020304;
  EXPECT_EQ(S.SetVariable(u"Setup", &kVendor, kNvBsRt, sizeof Value, &Value), EFI_SUCCESS);

  UINT32 Attributes = 0;
  uint8_t Small[2];
  // Two bytes for a four-byte variable, so the read must fail and report 4 through Size without
  // copying.
  UINTN Size = sizeof Small;
  EXPECT_EQ(S.GetVariable(u"Setup", &kVendor, &Attributes, &Size, Small), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 4u);
  Size = 4;
  // The size is now sufficient, so the store gets past its size check and the null buffer itself
  // is the error. With a smaller size the same null would give Buffer Too Small.
  EXPECT_EQ(S.GetVariable(u"Setup", &kVendor, &Attributes, &Size, nullptr), EFI_INVALID_PARAMETER);
  uint32_t Out = 0;
  EXPECT_EQ(S.GetVariable(u"Setup", &kVendor, &Attributes, &Size, &Out), EFI_SUCCESS);
  EXPECT_EQ(Out, Value);
  EXPECT_EQ(Attributes, kNvBsRt);
  EXPECT_EQ(S.GetVariable(u"Setup", &kOther, nullptr, &Size, &Out), EFI_NOT_FOUND);
  // An empty name is a name that no variable has, hence Not Found; a null pointer is a bad
  // argument, as the next lines expect.
  EXPECT_EQ(S.GetVariable(u"", &kVendor, nullptr, &Size, &Out), EFI_NOT_FOUND);
  EXPECT_EQ(S.GetVariable(nullptr, &kVendor, nullptr, &Size, &Out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(S.GetVariable(u"Setup", nullptr, nullptr, &Size, &Out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(S.GetVariable(u"Setup", &kVendor, nullptr, nullptr, &Out), EFI_INVALID_PARAMETER);
}

// Runs a table of writes against one store. The rows depend on their order: the refused ones must
// leave "A" absent, the first success creates it, and the rows after that try to rewrite it.
TEST(MachineVariables, SetVariableArgumentAndAttributeRules) {
  VariableStore &S = Machine::Create(BoardProfile::Default()).variables();
  const uint8_t Byte = 1;
  struct Case {
    const char16_t *Name;
    UINT32 Attributes;
    UINTN Size;
    const void *Data;
    EFI_STATUS Expected;
  };
  // The row that creates "A" with boot-service access is the base for the last three: adding
  // non-volatile or runtime access is refused, while the same attributes are accepted again.
  const Case Cases[] = {
      {u"", kBs, 1, &Byte, EFI_INVALID_PARAMETER},
      {u"A", kBs, 1, nullptr, EFI_INVALID_PARAMETER},
      {u"A", EFI_VARIABLE_NON_VOLATILE, 1, &Byte, EFI_INVALID_PARAMETER},   // NV needs BS
      {u"A", EFI_VARIABLE_RUNTIME_ACCESS, 1, &Byte, EFI_INVALID_PARAMETER}, // RT needs BS
      {u"A", kNvBs | EFI_VARIABLE_HARDWARE_ERROR_RECORD, 1, &Byte, EFI_INVALID_PARAMETER},
      {u"A", kBs | 0x100, 1, &Byte, EFI_INVALID_PARAMETER},
      {u"A", kBs | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, 1, &Byte, EFI_UNSUPPORTED},
      {u"Missing", kBs, 0, nullptr, EFI_NOT_FOUND},  // deleting what isn't there
      {u"Missing", 0, 0, nullptr, EFI_NOT_FOUND},
      {u"A", kBs, 1, &Byte, EFI_SUCCESS},
      {u"A", kNvBs, 1, &Byte, EFI_INVALID_PARAMETER},  // attributes never change on rewrite
      {u"A", kBs | EFI_VARIABLE_RUNTIME_ACCESS, 1, &Byte, EFI_INVALID_PARAMETER},
      {u"A", kBs, 1, &Byte, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    // The message names the row by variable and attributes, since a failing comparison inside a
    // loop would not tell which row it came from.
    EXPECT_EQ(S.SetVariable(C.Name, &kVendor, C.Attributes, C.Size, C.Data), C.Expected)
        << Utf16ToUtf8(C.Name) << " attr " << C.Attributes;
  }
  // Null names stay out of the table because its failure message converts the name to a string,
  // which needs a real pointer.
  EXPECT_EQ(S.SetVariable(nullptr, &kVendor, kBs, 1, &Byte), EFI_INVALID_PARAMETER);
  EXPECT_EQ(S.SetVariable(u"A", nullptr, kBs, 1, &Byte), EFI_INVALID_PARAMETER);
  // The data alone just fits the limit, but the name counts as well: "Big" with its terminator
  // adds 4 * 2 = 8 bytes, which takes the variable over.
  std::vector<uint8_t> Big(S.GetLimits().MaxVariableSize);
  EXPECT_EQ(S.SetVariable(u"Big", &kVendor, kBs, Big.size(), Big.data()), EFI_INVALID_PARAMETER);
}

// Covers appending, the two ways to delete, and the name walk, whose expected order relies on the
// deletes and the late insertion made before it.
TEST(MachineVariables, DeleteAppendAndEnumerate) {
  VariableStore &S = Machine::Create(BoardProfile::Default()).variables();
  const uint8_t One[] = {1}, Two[] = {2, 3};
  ASSERT_EQ(S.SetVariable(u"First", &kVendor, kBs, 1, One), EFI_SUCCESS);
  ASSERT_EQ(S.SetVariable(u"Second", &kOther, kNvBs, 1, One), EFI_SUCCESS);
  ASSERT_EQ(S.SetVariable(u"Third", &kVendor, kBs, 1, One), EFI_SUCCESS);
  // The append flag belongs to this request only. The variable keeps plain kNvBs, so the flag does
  // not count as a change of attributes, and 2, 3 land after the stored 1.
  EXPECT_EQ(S.SetVariable(u"Second", &kOther, kNvBs | EFI_VARIABLE_APPEND_WRITE, 2, Two), EFI_SUCCESS);
  EFI_STATUS Status;
  EXPECT_EQ(Get(S, u"Second", kOther, &Status), (std::vector<uint8_t>{1, 2, 3}));

  // Size 0 deletes; so do attributes 0.
  EXPECT_EQ(S.SetVariable(u"First", &kVendor, kBs, 0, nullptr), EFI_SUCCESS);
  // Called for its status; the returned bytes are of no interest here.
  Get(S, u"First", kVendor, &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  // One byte of data is passed, yet attributes of 0 still make this a delete.
  EXPECT_EQ(S.SetVariable(u"Third", &kVendor, 0, 1, One), EFI_SUCCESS);
  // Added after the two deletes, so it stands behind "Second" in the store and in the walk.
  ASSERT_EQ(S.SetVariable(u"Fourth", &kVendor, kBs, 1, One), EFI_SUCCESS);

  std::vector<std::string> Names;
  // An empty name asks for the first variable; after that the buffer carries the name just
  // returned into the next call.
  char16_t Name[64] = u"";
  EFI_GUID Guid = {};
  for (;;) {
    // Set anew in every round, because a successful call overwrites it with the size of the name
    // it returned.
    UINTN Size = sizeof Name;
    Status = S.GetNextVariableName(&Size, Name, &Guid);
    if (Status != EFI_SUCCESS) {
      break;
    }
    Names.push_back(Utf16ToUtf8(Name));
  }
  // Not Found is the regular end of a walk; another status would mean that it broke off early.
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  EXPECT_EQ(Names, (std::vector<std::string>{"Second", "Fourth"}));

  // Two units hold only an empty string, so this starts over at "Second", which needs 7 * 2 = 14
  // bytes. The call must report that size.
  char16_t Tiny[2] = u"";
  UINTN Size = sizeof Tiny;
  EXPECT_EQ(S.GetNextVariableName(&Size, Tiny, &Guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(u"Second"));
  // A walk can continue only from a variable that exists, so an unknown name is an error and not a
  // restart.
  char16_t Unknown[16] = u"Nope";
  Size = sizeof Unknown;
  EXPECT_EQ(S.GetNextVariableName(&Size, Unknown, &Guid), EFI_INVALID_PARAMETER);
  // No terminator within the four bytes described, so the store must refuse the name instead of
  // reading past them.
  char16_t Unterminated[2] = {u'S', u'e'};
  Size = sizeof Unterminated;
  EXPECT_EQ(S.GetNextVariableName(&Size, Unterminated, &Guid), EFI_INVALID_PARAMETER);
}

// Checks that injected failures hit only writes that pass the argument checks, and that the trace
// gets a line for refused writes as well.
TEST(MachineVariables, WriteFailureInjectionAndTrace) {
  Machine &M = Machine::Create(BoardProfile::Default());
  VariableStore &S = M.variables();
  const uint8_t One[] = {1};
  // Drops whatever creating the machine may have recorded, as the whole trace text is compared
  // below.
  M.trace().Clear();
  // Two failures are armed. The call with attributes 0x100 is refused earlier and uses up neither,
  // so the first and third calls fail and the fourth succeeds.
  S.FailNextWrites(2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(S.SetVariable(u"V", &kVendor, kNvBs, 1, One), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(S.SetVariable(u"V", &kVendor, 0x100, 1, One), EFI_INVALID_PARAMETER);  // checks come first
  EXPECT_EQ(S.SetVariable(u"V", &kVendor, kNvBs, 1, One), EFI_OUT_OF_RESOURCES);
  // An injected failure must leave the store untouched, without a half-made entry.
  EXPECT_EQ(S.Find(u"V", kVendor), nullptr);
  EXPECT_EQ(S.SetVariable(u"V", &kVendor, kNvBs, 1, One), EFI_SUCCESS);
  EXPECT_EQ(M.trace().ToText(),
            "var set 1b2c3d4e-5f60-7182-93a4-b5c6d7e8f90a:V attr 00000003 size 1 -> Out of Resources\n"
            "var set 1b2c3d4e-5f60-7182-93a4-b5c6d7e8f90a:V attr 00000100 size 1 -> Invalid Parameter\n"
            "var set 1b2c3d4e-5f60-7182-93a4-b5c6d7e8f90a:V attr 00000003 size 1 -> Out of Resources\n"
            "var set 1b2c3d4e-5f60-7182-93a4-b5c6d7e8f90a:V attr 00000003 size 1 -> Success\n");
}

// Once the store is at runtime, a variable without runtime access reads as if it did not exist,
// though it is still held.
TEST(MachineVariables, RuntimeHidesBootServiceOnlyVariables) {
  VariableStore &S = Machine::Create(BoardProfile::Default()).variables();
  const uint8_t One[] = {1};
  ASSERT_EQ(S.SetVariable(u"BootOnly", &kVendor, kNvBs, 1, One), EFI_SUCCESS);
  ASSERT_EQ(S.SetVariable(u"Both", &kVendor, kNvBsRt, 1, One), EFI_SUCCESS);
  S.SetRuntime(true);
  EFI_STATUS Status;
  Get(S, u"BootOnly", kVendor, &Status);
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  Get(S, u"Both", kVendor, &Status);
  EXPECT_EQ(Status, EFI_SUCCESS);
  // Creating a variable that could not be seen at runtime is refused as a bad argument.
  EXPECT_EQ(S.SetVariable(u"New", &kVendor, kBs, 1, One), EFI_INVALID_PARAMETER);
}

// A saved store read back: whole, damaged at its end or in its middle (every
// entry before the damage kept, where it starts named), or no store at all
// (nothing changed).
TEST(MachineVariables, LoadKeepsEveryEntryBeforeTheDamage) {
  // Built without a machine; the store works by itself, so the image can be made and loaded in
  // isolation.
  VariableStore Saved;
  // Names of 5, 6 and 5 letters give entries of 42, 44 and 42 bytes. The first and third being
  // equal is what lets one replace the other below.
  for (const char16_t *Name : {u"First", u"Second", u"Third"}) {
    const std::vector<uint8_t> Data = {1, 2, 3, 4};
    ASSERT_EQ(Saved.SetVariable(Name, &kVendor, kNvBs, Data.size(), Data.data()), EFI_SUCCESS);
  }
  // Must not show up in the image, which holds non-volatile variables only; the size check below
  // would catch it.
  ASSERT_EQ(Saved.SetVariable(u"Volatile", &kVendor, kBs, 1, "v"), EFI_SUCCESS);
  const std::vector<uint8_t> Whole = Saved.Image();
  // Each entry: 28 bytes of header and GUID, the name, 4 bytes of data.
  const size_t Second = 12 + 28 + 10 + 4, Third = Second + 28 + 12 + 4;
  // With the 12-byte header, Second is 54, Third is 98 and the whole image 140 bytes. The damage
  // cases below are placed by these offsets.
  ASSERT_EQ(Whole.size(), Third + 28 + 10 + 4);
  // Copies the image with one 32-bit field replaced. Within an entry, attributes are at offset 0,
  // the name length at 4 and the data length at 8; in the file header, the version is at 4 and the
  // count at 8.
  auto With = [&](size_t At, uint32_t Value) {
    std::vector<uint8_t> File = Whole;
    memcpy(File.data() + At, &Value, 4);
    return File;
  };
  auto Cut = [&](size_t Size) { return std::vector<uint8_t>(Whole.begin(), Whole.begin() + Size); };
  std::vector<uint8_t> Trailing = Whole;
  Trailing.push_back(0);
  // The third entry replaced by a copy of the first (same size: both names
  // have five letters), byte for byte or with other data.
  std::vector<uint8_t> Repeated = Cut(Third);
  // Bytes 12 to 54 are the first entry. They take the place of the 42 cut off, so length and count
  // still fit and only the repetition is wrong.
  Repeated.insert(Repeated.end(), Whole.begin() + 12, Whole.begin() + Second);
  std::vector<uint8_t> RepeatedOtherData = Repeated;
  RepeatedOtherData.back() ^= 0xFF;
  using Outcome = VariableStore::LoadReport::Outcome;
  // Kept counts the entries that survive, Offset is where the damage starts, and Damage is a part
  // of the message to look for; an empty one matches any message.
  struct Case {
    const char *What;
    std::vector<uint8_t> File;
    Outcome Result;
    size_t Kept, Offset;
    const char *Damage;
  } Cases[] = {
      {"whole", Whole, Outcome::Whole, 3, 0, ""},
      {"cut in the last entry", Cut(Whole.size() - 10), Outcome::Damaged, 2, Third, "entry 3 of 3 runs past the end"},
      {"cut in an entry's header", Cut(Third + 5), Outcome::Damaged, 2, Third, "entry 3 of 3 is cut short"},
      {"a middle entry's name length", With(Second + 4, 0x7FFFFFFF), Outcome::Damaged, 1, Second, "runs past the end"},
      {"a middle entry's attributes", With(Second, 0), Outcome::Damaged, 1, Second, "has attributes 0x0"},
      {"a middle entry's name empty", With(Second + 4, 0), Outcome::Damaged, 1, Second, "entry 2 of 3 has no name"},
      {"a middle entry's data empty", With(Second + 8, 0), Outcome::Damaged, 1, Second, "has no data"},
      {"a count past the entries", With(8, 4), Outcome::Damaged, 3, Whole.size(), "entry 4 of 4 is cut short"},
      {"bytes after the last entry", Trailing, Outcome::Damaged, 3, Whole.size(), "1 bytes follow its last entry"},
      {"an entry stored twice", Repeated, Outcome::Damaged, 2, Third,
       "entry 3 of 3 repeats entry 1 (1b2c3d4e-5f60-7182-93a4-b5c6d7e8f90a:First)"},
      {"a name stored twice with other data", RepeatedOtherData, Outcome::Damaged, 2, Third, "repeats entry 1"},
      {"cut in the header", Cut(6), Outcome::Damaged, 0, 0, "the header is cut short"},
      {"cut in the mark", Cut(2), Outcome::Damaged, 0, 0, "the header is cut short"},
      {"another mark", With(0, 0x4B4E554A), Outcome::NotAStore, 0, 0, "does not start with \"QXVS\""},
      {"another version", With(4, 2), Outcome::NotAStore, 0, 0, "version 2"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    VariableStore S;
    // One variable of each kind is there before loading, to show which of them the load replaces.
    ASSERT_EQ(S.SetVariable(u"Before", &kOther, kNvBs, 1, "b"), EFI_SUCCESS);
    ASSERT_EQ(S.SetVariable(u"Volatile", &kOther, kBs, 1, "v"), EFI_SUCCESS);
    const VariableStore::LoadReport Report = S.Load(C.File);
    EXPECT_EQ(Report.Result, C.Result);
    EXPECT_NE(Report.What.find(C.Damage), std::string::npos) << Report.What;
    EXPECT_EQ(Report.Offset, C.Offset);
    EXPECT_EQ(Report.Kept, C.Kept);
    // A store that is none leaves what the machine held; any other replaces
    // its non-volatile set with what it holds, in order.
    std::vector<std::u16string> Names;
    for (const VariableStore::Entry &E : S.Entries()) Names.push_back(E.Name);
    std::vector<std::u16string> Expected = {u"First", u"Second", u"Third"};
    // Kept entries are always the first ones of the file, so shortening the full list gives the
    // expected names.
    Expected.resize(C.Kept);
    if (C.Result == Outcome::NotAStore) Expected = {u"Before"};
    // The volatile variable survives every outcome and comes last, because loaded entries are put
    // in front of it.
    Expected.push_back(u"Volatile");
    EXPECT_EQ(Names, Expected);
  }
}

// A walk of the names ends on any store: one that holds a name and GUID
// twice (here a volatile variable and a loaded non-volatile one of the same
// name) lists it once, at the entry GetVariable reads, and goes on past it.
TEST(MachineVariables, NameWalkEndsOverANameHeldTwice) {
  VariableStore Saved;
  ASSERT_EQ(Saved.SetVariable(u"Twice", &kVendor, kNvBs, 1, "n"), EFI_SUCCESS);
  ASSERT_EQ(Saved.SetVariable(u"After", &kVendor, kNvBs, 1, "a"), EFI_SUCCESS);
  VariableStore S;
  ASSERT_EQ(S.SetVariable(u"Twice", &kVendor, kBs, 1, "v"), EFI_SUCCESS);
  ASSERT_EQ(S.Load(Saved.Image()).Result, VariableStore::LoadReport::Outcome::Whole);
  // The store now holds "Twice" and "After" from the image, then the volatile "Twice": the same
  // name and GUID at both ends.
  ASSERT_EQ(S.Entries().size(), 3u);
  std::vector<std::u16string> Walk;
  CHAR16 Name[64] = {0};
  EFI_GUID Guid{};
  EFI_STATUS Status = EFI_SUCCESS;
  // Bounded, so a walk that circles between the two entries fails the test rather than hanging it.
  for (int Step = 0; Step < 10; ++Step) {
    UINTN Size = sizeof Name;
    Status = S.GetNextVariableName(&Size, Name, &Guid);
    if (Status != EFI_SUCCESS) break;
    Walk.push_back(Name);
  }
  // If the ten steps run out, Status is still Success from the last call, which this tells apart
  // from a proper end.
  EXPECT_EQ(Status, EFI_NOT_FOUND) << "the walk did not end";
  EXPECT_EQ(Walk, (std::vector<std::u16string>{u"Twice", u"After"}));
}
