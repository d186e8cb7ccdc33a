// Boot####/Driver#### images: exact bytes with the trailer, parsing of
// either-case names, rejection of malformed images, comparisons, and the
// status code of a failed variable write.
#include "OptionsFixture.h"

using namespace OptionsTest;

namespace {

// Adds nothing to Fixture; it gives these tests a suite name of their own, and each TEST_F still
// gets a new machine, core and variable store from Fixture::SetUp.
struct BmLoadOption : Fixture {};

// 80 bytes with its end node: 12 for the root, 6 for PCI, 10 for SATA, 48 for the file node (4 of
// header, 21 characters and a NUL at 2 bytes each) and 4 for the end. The size checks below use
// size(), so the path can be changed without touching them.
const Bytes kDiskPath = Path({Root(), Pci(0x17, 0), Sata(0), File(u"\\EFI\\BOOT\\BOOTX64.EFI")});

std::u16string Str(const CHAR16 *S) { return S ? std::u16string(S) : u"<null>"; }
// Copies the whole path, end node included, so that it can be compared byte for byte with what
// Path() built.
Bytes PathBytes(const EFI_DEVICE_PATH_PROTOCOL *P) {
  return Bytes((const UINT8 *)P, (const UINT8 *)P + GetDevicePathSize(P));
}

}  // namespace

TEST_F(BmLoadOption, WrittenImageHasTheTrailerLastAndReadsBack) {
  const Bytes Optional{0xA1, 0xB2, 0xC3};
  // Number 0x000A has a hex letter in it, so the variable name shows which case the writer uses.
  // Flags 0x11 are non-zero, so a trailer that was dropped and replaced by a default would be
  // noticed.
  Option O(u"Windows Boot Manager", kDiskPath, Optional, LOAD_OPTION_ACTIVE, 0x000A, 0x11);
  O->Trailer.Signature = 0;  // forced back by the writer
  ASSERT_EQ(EfiBootManagerLoadOptionToVariable(O.get()), EFI_SUCCESS);

  // Upper-case hex in the name, attributes 7, the trailer as the last 8 bytes.
  EXPECT_FALSE(Var(u"Boot000a"));
  // The store tells Boot000a from Boot000A, which is why the lower-case spelling can be expected
  // to be absent while this one is found.
  auto Image = Var(u"Boot000A");
  ASSERT_TRUE(Image);
  EXPECT_EQ(*Image, OptionImage(LOAD_OPTION_ACTIVE, u"Windows Boot Manager", kDiskPath, Optional, 0x11));
  // The description has 20 characters of 2 bytes. The 16 are 4 for the attributes, 2 for the path
  // length, 2 for the description's NUL and 8 for the trailer: 40 + 80 + 3 + 16 = 139 bytes.
  // Checked apart from the comparison above, so that an error in OptionImage itself does not pass
  // unseen.
  EXPECT_EQ(Image->size(), 2 * 20 + kDiskPath.size() + Optional.size() + 16);
  EXPECT_EQ(Attr(u"Boot000A"), kNvBsRt);
  // The writer also repairs the caller's record, not just the bytes it stores: the signature was
  // set to 0 above.
  EXPECT_EQ(O->Trailer.Signature, BOOT_OPTION_TRAILER_SIGNATURE);

  BOOT_OPTION Read{};
  ASSERT_EQ(LoadBootOptionByNumber(0x000A, &Read), EFI_SUCCESS);
  EXPECT_EQ(Read.OptionNumber, 0x000Au);
  EXPECT_EQ(Read.OptionType, LOAD_OPTION_TYPE_BOOT);
  EXPECT_EQ(Read.Attributes, LOAD_OPTION_ACTIVE);
  EXPECT_EQ(Str(Read.Description), u"Windows Boot Manager");
  EXPECT_EQ(PathBytes(Read.FilePath), kDiskPath);
  // Three bytes again: the reader takes the 8 trailer bytes off the tail and does not count them
  // in OptionalDataSize.
  EXPECT_EQ(Bytes(Read.OptionalData, Read.OptionalData + Read.OptionalDataSize), Optional);
  EXPECT_EQ(Read.Trailer.Flags, 0x11u);
  EXPECT_EQ(Read.Trailer.Signature, BOOT_OPTION_TRAILER_SIGNATURE);
  EXPECT_FALSE(Read.IsBootNext);
  // Read holds pool copies of the description, path and data, and the record itself is on the
  // stack, so only its contents are released.
  EfiBootManagerFreeLoadOption(&Read);

  // A driver option and a NULL description (written as one NUL).
  Option D(u"x", kDiskPath, {}, LOAD_OPTION_ACTIVE, 0x00FE);
  // Option's constructor makes boot options; the type is changed afterwards, and the writer then
  // derives the prefix Driver from it.
  D->OptionType = LOAD_OPTION_TYPE_DRIVER;
  // The description is pool memory owned by the record. It has to be set to NULL after it is
  // freed, or the destructor of D would free it a second time.
  FreePool(D->Description);
  D->Description = nullptr;
  ASSERT_EQ(EfiBootManagerLoadOptionToVariable(D.get()), EFI_SUCCESS);
  // No trailer was passed when D was made, yet one with flags 0 is expected: the writer puts a
  // trailer on options of both types.
  EXPECT_EQ(Var(u"Driver00FE"), OptionImage(LOAD_OPTION_ACTIVE, u"", kDiskPath, {}, 0));
  // Type 0 is a boot option and 1 a driver option; 2 has no name prefix, so the write must fail
  // instead of inventing a name.
  D->OptionType = 2;
  EXPECT_EQ(EfiBootManagerLoadOptionToVariable(D.get()), EFI_INVALID_PARAMETER);
}

TEST_F(BmLoadOption, PlainLoadOptionKeepsAllItsOptionalData) {
  // Nine bytes, one more than a trailer, so the size alone does not rule a trailer out. The last
  // eight are 'b' to 'i', and the signature would have to be in 'f' to 'i'; as it is not there,
  // the data must stay whole.
  const Bytes Optional{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
  PutGlobal(u"Boot0003", OptionImage(LOAD_OPTION_ACTIVE, u"Plain", kDiskPath, Optional));
  BOOT_OPTION Read{};
  ASSERT_EQ(LoadBootOptionByNumber(3, &Read), EFI_SUCCESS);
  EXPECT_EQ(Bytes(Read.OptionalData, Read.OptionalData + Read.OptionalDataSize), Optional);
  // A variable without a trailer gives flags 0, and the record still gets a valid signature, so
  // code that uses the record need not know which form was stored.
  EXPECT_EQ(Read.Trailer.Flags, 0u);
  EXPECT_EQ(Read.Trailer.Signature, BOOT_OPTION_TRAILER_SIGNATURE);
  // Freed here because the same record is filled again below; loading over it would lose the first
  // set of buffers.
  EfiBootManagerFreeLoadOption(&Read);

  // No optional data at all: NULL and 0.
  PutGlobal(u"Boot0004", OptionImage(LOAD_OPTION_ACTIVE, u"Bare", kDiskPath, {}, 0x08));
  ASSERT_EQ(LoadBootOptionByNumber(4, &Read), EFI_SUCCESS);
  // The trailer is the whole tail of this variable. Once it is taken off nothing is left, which
  // must give a NULL pointer and not an empty allocation.
  EXPECT_EQ(Read.OptionalData, nullptr);
  EXPECT_EQ(Read.OptionalDataSize, 0u);
  EXPECT_EQ(Read.Trailer.Flags, 0x08u);
  EfiBootManagerFreeLoadOption(&Read);
}

TEST_F(BmLoadOption, SignatureThatOverlapsThePathIsNotATrailer) {
  // Four bytes of optional data "ISXQ": the last 8 bytes of the variable are the
  // path's end node and that data. Taken as a trailer, the optional-data size
  // would run below zero.
  const Bytes Optional{'I', 'S', 'X', 'Q'};
  // The image has 104 bytes: 6 of header, 14 of description, 80 of path and 4 of data. A trailer
  // would begin at 96, but the path runs to 100, so the signature may count only if the 8 bytes
  // lie wholly behind the path.
  PutGlobal(u"Boot0005", OptionImage(LOAD_OPTION_ACTIVE, u"Tricky", kDiskPath, Optional));
  BOOT_OPTION Read{};
  ASSERT_EQ(LoadBootOptionByNumber(5, &Read), EFI_SUCCESS);
  EXPECT_EQ(Read.OptionalDataSize, 4u);
  EXPECT_EQ(Bytes(Read.OptionalData, Read.OptionalData + 4), Optional);
  EXPECT_EQ(Read.Trailer.Flags, 0u);
  EfiBootManagerFreeLoadOption(&Read);
}

TEST_F(BmLoadOption, NamesParseWithDigitsOfEitherCase) {
  // Type and number are expected from the name alone: the prefix gives the type, the last four
  // characters the number. DriverBeeF mixes the cases within one number. Boot00G1 must give 1, so
  // a character that is no hex digit does not make the call fail.
  struct Case {
    const char16_t *Name;
    UINT32 Type;
    UINTN Number;
  } Cases[] = {{u"Boot000a", 0, 10},     {u"Boot000A", 0, 10},   {u"Driver000a", 1, 10},
               {u"DriverBeeF", 1, 0xBEEF}, {u"BootFfFf", 0, 0xFFFF}, {u"Boot00G1", 0, 1}};
  for (const Case &C : Cases) {
    // Stored under the exact spelling of the case, since Boot000a and Boot000A are two variables
    // to the store.
    PutGlobal(C.Name, OptionImage(LOAD_OPTION_ACTIVE, u"n", kDiskPath));
    BOOT_OPTION Read{};
    ASSERT_EQ(EfiBootManagerVariableToLoadOption((const CHAR16 *)C.Name, &Read, &gEfiGlobalVariableGuid), EFI_SUCCESS)
        << Host::Utf16ToUtf8(C.Name);
    EXPECT_EQ(Read.OptionType, C.Type) << Host::Utf16ToUtf8(C.Name);
    EXPECT_EQ(Read.OptionNumber, C.Number) << Host::Utf16ToUtf8(C.Name);
    EfiBootManagerFreeLoadOption(&Read);
  }
  // A name too short to hold four digits is refused, not read past its end.
  PutGlobal(u"Boot1", OptionImage(LOAD_OPTION_ACTIVE, u"n", kDiskPath));
  BOOT_OPTION Read{};
  // The stored image is well formed, so the refusal can come only from the name: Boot1 has five
  // characters where the prefix and four digits need eight.
  EXPECT_EQ(EfiBootManagerVariableToLoadOption(u"Boot1", &Read, &gEfiGlobalVariableGuid), EFI_INVALID_PARAMETER);

  // The buffer size is passed in bytes (sizeof), not in characters. The name is returned as a
  // pointer, so the call can stand inside an expression.
  CHAR16 Name[BM_OPTION_NAME_LENGTH];
  EXPECT_EQ(Str(BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, 0xABCD)), u"BootABCD");
  // The number is padded to four digits and written in upper case, whatever the literal looks
  // like: 0x00ef becomes 00EF.
  EXPECT_EQ(Str(BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_DRIVER, 0x00ef)), u"Driver00EF");
}

TEST_F(BmLoadOption, MalformedImagesAreRejected) {
  // The valid image that most cases are derived from by one change: 6 bytes of header, 6 of
  // description, 80 of path, 2 of data and an 8-byte trailer, 102 in all.
  const Bytes Good = OptionImage(LOAD_OPTION_ACTIVE, u"ok", kDiskPath, {1, 2}, 0);
  // Offset 12: 4 bytes of attributes and 2 of path length, then three CHAR16 for "ok" and its NUL.
  // It must follow the description if that changes, or the node lengths are patched in the wrong
  // place.
  const UINTN PathAt = 6 + 6;  // after "ok" and its NUL
  // Overwrites the path length at offset 4, low byte first, and leaves the image size alone, so
  // the two contradict each other.
  auto WithPathLength = [&](UINT16 Length) {
    Bytes B = Good;
    B[4] = UINT8(Length);
    B[5] = UINT8(Length >> 8);
    return B;
  };
  // Bytes 2 and 3 of a node header hold the node's length, which is what a walk adds to reach the
  // next node.
  auto WithFirstNodeLength = [&](UINT16 Length) {
    Bytes B = Good;
    B[PathAt + 2] = UINT8(Length);
    B[PathAt + 3] = UINT8(Length >> 8);
    return B;
  };
  // Attributes 1, path length 4, then "ab" up to the last byte with no NUL: a search for the
  // terminator must stop at the end of the variable.
  Bytes Unterminated = {1, 0, 0, 0, 4, 0, 'a', 0, 'b', 0};
  // The path length is right and the single PCI node is sound; what is wrong is that the path ends
  // without an end node.
  Bytes NoEnd = OptionImage(LOAD_OPTION_ACTIVE, u"ok", Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 0x17}));
  Bytes LongEnd = OptionImage(LOAD_OPTION_ACTIVE, u"ok", Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {0}));
  // A node length of 0 would keep a walk on the same node forever, and 2 or 3 would step into the
  // middle of a header. 0x200 is more than the 80 bytes of the path, and a path length of 102 from
  // offset 12 leaves the variable. A path cut to 76 bytes loses just its end node.
  struct Case {
    const char *What;
    Bytes Image;
  } Cases[] = {
      {"six bytes", Bytes(Good.begin(), Good.begin() + 6)},
      {"description not terminated", Unterminated},
      {"path length 0", WithPathLength(0)},
      {"path beyond the variable", WithPathLength(UINT16(Good.size()))},
      {"node of length 0", WithFirstNodeLength(0)},
      {"node of length 2", WithFirstNodeLength(2)},
      {"node of length 3", WithFirstNodeLength(3)},
      {"node past the path", WithFirstNodeLength(0x200)},
      {"no end node", NoEnd},
      {"end node of 5 bytes", LongEnd},
      {"path cut before its end node", WithPathLength(UINT16(kDiskPath.size() - 4))},
  };
  for (const Case &C : Cases) {
    // The validator is asked directly and then through the loader, so a loader that forgot to
    // validate would fail the second check even if the first one holds.
    EXPECT_FALSE(BmValidateOption(C.Image.data(), C.Image.size())) << C.What;
    PutGlobal(u"Boot0007", C.Image);
    BOOT_OPTION Read{};
    EXPECT_EQ(LoadBootOptionByNumber(7, &Read), EFI_INVALID_PARAMETER) << C.What;
  }
  // The unchanged image passes, which shows that the rejections above are due to the single change
  // made in a case.
  EXPECT_TRUE(BmValidateOption(Good.data(), Good.size()));
  EXPECT_FALSE(BmValidateOption(nullptr, 100));

  BOOT_OPTION Read{};
  // An absent variable is told apart from a malformed one: EFI_NOT_FOUND here,
  // EFI_INVALID_PARAMETER above.
  EXPECT_EQ(LoadBootOptionByNumber(0x0999, &Read), EFI_NOT_FOUND);
  EXPECT_EQ(EfiBootManagerVariableToLoadOption(u"Boot0007", &Read, nullptr), EFI_INVALID_PARAMETER);
  // A good image is put back first, so that the NULL record is the one thing left to refuse.
  PutGlobal(u"Boot0007", Good);
  EXPECT_EQ(EfiBootManagerVariableToLoadOption(u"Boot0007", nullptr, &gEfiGlobalVariableGuid), EFI_INVALID_PARAMETER);
}

TEST_F(BmLoadOption, InitializerChecksItsArgumentsAndOwnsCopies) {
  BOOT_OPTION O{};
  UINT8 Data[2] = {1, 2};
  // The arguments are record, number, type, attributes, description, path, data, data size and
  // trailer. The description and the path are required; the data and the trailer may be absent.
  EXPECT_EQ(EfiBootManagerInitializeLoadOption(&O, 1, 0, 1, nullptr, Dp(kDiskPath), nullptr, 0, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(EfiBootManagerInitializeLoadOption(&O, 1, 0, 1, u"d", nullptr, nullptr, 0, nullptr), EFI_INVALID_PARAMETER);
  // Data pointer and size must agree: NULL with size 2 is refused, and so is a real pointer with
  // size 0 in the next call.
  EXPECT_EQ(EfiBootManagerInitializeLoadOption(&O, 1, 0, 1, u"d", Dp(kDiskPath), nullptr, 2, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(EfiBootManagerInitializeLoadOption(&O, 1, 0, 1, u"d", Dp(kDiskPath), Data, 0, nullptr),
            EFI_INVALID_PARAMETER);
  // Changed in a copy, as kDiskPath is shared by the tests. Byte 2 is the low byte of the first
  // node's length, which goes from 12 to 1.
  Bytes Broken = kDiskPath;
  Broken[2] = 1;  // a node shorter than its header
  EXPECT_EQ(EfiBootManagerInitializeLoadOption(&O, 1, 0, 1, u"d", Dp(Broken), nullptr, 0, nullptr),
            EFI_INVALID_PARAMETER);

  // The caller's flags are kept while its signature 0xDEAD is replaced, so a caller cannot produce
  // a record with a bad signature.
  BOOT_OPTION_TRAILER T{0x123, 0xDEAD};
  ASSERT_EQ(EfiBootManagerInitializeLoadOption(&O, 1, 0, 1, u"d", Dp(kDiskPath), Data, 2, &T), EFI_SUCCESS);
  // Different addresses prove that the record holds its own copies; the caller's path and data may
  // go away after the call.
  EXPECT_NE((const void *)O.FilePath, (const void *)kDiskPath.data());
  EXPECT_NE(O.OptionalData, Data);
  EXPECT_EQ(O.Trailer.Flags, 0x123u);
  EXPECT_EQ(O.Trailer.Signature, BOOT_OPTION_TRAILER_SIGNATURE);

  // Freeing takes the exit data of the last boot too.
  size_t Before = Core->LiveAllocations().size();
  // Before was taken with three buffers live: description, path and data. This adds a fourth, and
  // freeing the record releases all four, hence Before - 3 below.
  ASSERT_EQ(gBS->AllocatePool(EfiBootServicesData, 8, (VOID **)&O.ExitData), EFI_SUCCESS);
  O.ExitDataSize = 8;
  EXPECT_EQ(EfiBootManagerFreeLoadOption(&O), EFI_SUCCESS);
  EXPECT_EQ(Core->LiveAllocations().size(), Before - 3);
  // The pointers are cleared as well as freed, so a second free of the same record finds nothing
  // to release.
  EXPECT_EQ(O.Description, nullptr);
  EXPECT_EQ(O.ExitData, nullptr);
  EXPECT_EQ(EfiBootManagerFreeLoadOption(nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(EfiBootManagerFreeLoadOptions(nullptr, 3), EFI_NOT_FOUND);
}

TEST_F(BmLoadOption, FindComparesTypeDescriptionPathDataAndOptionallyAttributes) {
  const Bytes Short = Path({Root(), Pci(0x17, 0)});
  const Bytes Long = Path({Root(), Pci(0x17, 0), Sata(0)});
  // Taken from the pool and zeroed, because the list is handed to EfiBootManagerFreeLoadOptions at
  // the end of the test.
  BOOT_OPTION *List = (BOOT_OPTION *)AllocateZeroPool(4 * sizeof(BOOT_OPTION));
  UINT8 Data[] = {9};
  // The four entries share the description and differ from the key below in one respect each:
  // path, data, attributes, and type. Their numbers 1 to 4 show later which entry has moved where.
  ASSERT_EQ(EfiBootManagerInitializeLoadOption(&List[0], 1, 0, 1, u"Disk", Dp(Short), nullptr, 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(EfiBootManagerInitializeLoadOption(&List[1], 2, 0, 1, u"Disk", Dp(Long), Data, 1, nullptr), EFI_SUCCESS);
  ASSERT_EQ(EfiBootManagerInitializeLoadOption(&List[2], 3, 0, 0, u"Disk", Dp(Long), nullptr, 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(EfiBootManagerInitializeLoadOption(&List[3], 4, 1, 1, u"Disk", Dp(Long), nullptr, 0, nullptr), EFI_SUCCESS);

  // The key has no assigned number and still matches entry 2, whose number is 3: the number takes
  // no part in the comparison.
  Option Key(u"Disk", Long, {}, 1);
  EXPECT_EQ(EfiBootManagerFindLoadOption(Key.get(), List, 4, FALSE), 2);  // 0: shorter path, 1: data differs
  EXPECT_EQ(EfiBootManagerFindLoadOption(Key.get(), List, 4, TRUE), -1);  // 2 has attributes 0, 3 is a driver
  Option ShortKey(u"Disk", Short, {}, 1);
  // The search starts at List + 1 to leave out entry 0, which would match. What remains has paths
  // that merely begin with the key's path.
  EXPECT_EQ(EfiBootManagerFindLoadOption(ShortKey.get(), List + 1, 3, FALSE), -1);  // longer paths never match
  // Only the case of the first letter differs, so descriptions are compared exactly.
  Option OtherName(u"disk", Long);
  EXPECT_EQ(EfiBootManagerFindLoadOption(OtherName.get(), List, 4, FALSE), -1);
  EXPECT_EQ(EfiBootManagerFindLoadOption(nullptr, List, 4, FALSE), -1);

  // Remove closes the gap and counts down; Drop leaves the count to its caller.
  UINTN Count = 4;
  // Entry 1 (number 2) goes; the list reads 1, 3, 4 and Count is 3.
  EXPECT_EQ(RemoveLoadOptionAt(List, &Count, 1), EFI_SUCCESS);
  EXPECT_EQ(Count, 3u);
  EXPECT_EQ(List[1].OptionNumber, 3u);
  EXPECT_EQ(List[2].OptionNumber, 4u);
  // Count is passed by value and stays 3 although two options remain, 3 and 4. The slot that falls
  // free at the end is cleared, so it does not share buffers with the entry that was moved down.
  EXPECT_EQ(DropLoadOptionAt(List, Count, 0), EFI_SUCCESS);
  EXPECT_EQ(List[0].OptionNumber, 3u);
  EXPECT_EQ(List[2].Description, nullptr);
  // Index 3 equals Count, one past the last valid index.
  EXPECT_EQ(RemoveLoadOptionAt(List, &Count, 3), EFI_INVALID_PARAMETER);
  // 2 and not Count, since DropLoadOptionAt did not lower it.
  EXPECT_EQ(EfiBootManagerFreeLoadOptions(List, 2), EFI_SUCCESS);
}

TEST_F(BmLoadOption, FailedWriteIsReportedWithTheVariableRecord) {
  const UINT8 Data[] = {0x34, 0x12};
  // Just one write fails, so the same call can be repeated at the end of the test and succeed.
  Store().FailNextWrites(1, EFI_WRITE_PROTECTED);
  // The error comes back to the caller unchanged; the report is made in addition to it.
  EXPECT_EQ(BmSetVariableAndReportStatusCodeOnError(u"BootCurrent", &gEfiGlobalVariableGuid, 6, sizeof(Data), Data),
            EFI_WRITE_PROTECTED);
  ASSERT_EQ(Core->StatusCodes().size(), 1u);
  const auto &R = Core->StatusCodes()[0];
  EXPECT_EQ(R.Type, EFI_ERROR_CODE);
  EXPECT_EQ(R.Value, 0x03058002u);
  // Asserted, as the caller GUID is compared next; it is the one SetUp passed to
  // BootManagerLibSetImageContext.
  ASSERT_TRUE(R.HasCallerId);
  EXPECT_TRUE(Host::SameGuid(R.CallerId, Fixture::kCallerId));
  EXPECT_TRUE(Host::SameGuid(R.DataType, gSetVariableErrorDataGuid));
  // The expected record is built field by field: 16 bytes of GUID, then name size, data size and
  // status at 8 bytes each. The name size is 24, from 11 characters and a NUL at 2 bytes each, and
  // is written as a low and a high half.
  Bytes Expected((const UINT8 *)&gEfiGlobalVariableGuid, (const UINT8 *)&gEfiGlobalVariableGuid + 16);
  Put32(Expected, 24);  // name size, UINTN
  Put32(Expected, 0);
  Put32(Expected, 2);  // data size
  Put32(Expected, 0);
  UINT64 St = EFI_WRITE_PROTECTED;
  // Pushes the status low byte first; the error bit at the top of a 64-bit EFI_STATUS lands in the
  // last of the 8 bytes.
  for (int I = 0; I < 8; I++) Expected.push_back(UINT8(St >> (8 * I)));
  // The 32-bit attributes and four zero bytes bring the fixed part to 48. The name and the data
  // follow without a gap, 48 + 24 + 2 = 74 bytes.
  Put32(Expected, 6);
  Put32(Expected, 0);
  Bytes Name = Ucs2(u"BootCurrent");
  Expected.insert(Expected.end(), Name.begin(), Name.end());
  Expected.insert(Expected.end(), {0x34, 0x12});
  EXPECT_EQ(R.Data, Expected);

  // A successful write reports nothing.
  EXPECT_EQ(BmSetVariableAndReportStatusCodeOnError(u"BootCurrent", &gEfiGlobalVariableGuid, 6, sizeof(Data), Data),
            EFI_SUCCESS);
  // Still the one report from the failed write.
  EXPECT_EQ(Core->StatusCodes().size(), 1u);
}
