// String lookups with the "en-US" fallback, and the dialog service's back
// item built from the browser's own string package.
#include "UiFixture.h"

#include <HiiDatabase.h>
#include <Guid/GlobalVariable.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>

#include <UiSupportTestStrings.h>

#include <cstring>
#include <string>

namespace {

// Fixture that puts a string database on the core but leaves it empty. Each test calls AddStrings
// itself, so lookups can also be tried before any strings exist. The database is made after the
// core and released before it.
struct StringsTest : UiTest {
  void SetUp() override {
    UiTest::SetUp();
    Hii = std::make_unique<Host::HiiDatabase>(*Core);
  }
  void TearDown() override {
    Hii.reset();
    UiTest::TearDown();
  }
  EFI_HII_HANDLE AddStrings() {
    // Registered under the browser's GUID, because the browser routines take no handle and have to
    // find the list by that GUID.
    return HiiAddPackages(&gFormBrowserStringsPackageListGuid, nullptr, UiSupportTestStrings, nullptr);
  }
  void SetPlatformLang(const char *Language) {
    // The size includes the closing zero: "fr-FR" is stored as 6 bytes.
    ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid,
                               EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                               std::strlen(Language) + 1, const_cast<char *>(Language)),
              EFI_SUCCESS);
  }
  // Takes the pool string (NULL: "<null>").
  static std::u16string Take(CHAR16 *String) {
    // A marker text lets a failed lookup be compared with EXPECT_EQ like any other result.
    if (String == nullptr) return u"<null>";
    std::u16string Copy(String);
    FreePool(String);
    return Copy;
  }
  std::unique_ptr<Host::HiiDatabase> Hii;
};

// Two strings cover the cases: STR_ESC has French and English texts but no German one,
// STR_NOT_FRENCH has German and English but no French. Switching the language thus makes each of
// them hit once and fall back once.
TEST_F(StringsTest, PlatformLanguageFirstThenEnglish) {
  EFI_HII_HANDLE Handle = AddStrings();
  ASSERT_NE(Handle, nullptr);
  SetPlatformLang("fr-FR");
  EXPECT_EQ(Take(GetStringWithFallback(Handle, STR_ESC)), u"Échap");
  EXPECT_EQ(Take(GetBrowserEscString()), u"Échap");
  SetPlatformLang("de-DE");
  EXPECT_EQ(Take(GetStringWithFallback(Handle, STR_ESC)), u"Esc");
  EXPECT_EQ(Take(GetStringWithFallback(Handle, STR_NOT_FRENCH)), u"Nicht französisch");
  SetPlatformLang("fr-FR");
  EXPECT_EQ(Take(GetStringWithFallback(Handle, STR_NOT_FRENCH)), u"Not French");
  // An id without a string in either language gives null, and so does a null handle.
  EXPECT_EQ(Take(GetStringWithFallback(Handle, 0x77)), u"<null>");
  EXPECT_EQ(Take(GetStringWithFallback(nullptr, STR_ESC)), u"<null>");
}

TEST_F(StringsTest, EscItemIsBuiltOnceIntoTheFirstEntry) {
  AddStrings();
  DIALOG_ITEM *Items[2] = {nullptr, nullptr};
  UINTN Count = 0;
  EXPECT_EQ(AppendEscItem(nullptr, &Count), EFI_INVALID_PARAMETER);
  EXPECT_EQ(AppendEscItem(Items, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(AppendEscItem(Items, &Count), EFI_SUCCESS);
  EXPECT_EQ(Count, 1u);
  ASSERT_NE(Items[0], nullptr);
  EXPECT_EQ(std::u16string(Items[0]->Text), u"Esc");
  EXPECT_EQ(Items[0]->Value, 0u);

  // A second call refuses and frees nothing: not the item it built before,
  // and not the caller's entry behind it.
  DIALOG_ITEM *First = Items[0];
  // Fills the entry behind the built item with a live block, so a wrong free during the refused
  // call would be noticed.
  Items[1] = static_cast<DIALOG_ITEM *>(AllocateZeroPool(sizeof(DIALOG_ITEM)));
  const size_t Live = Core->LiveAllocations().size();
  EXPECT_EQ(AppendEscItem(Items, &Count), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Count, 1u);
  EXPECT_EQ(Items[0], First);
  EXPECT_EQ(Core->LiveAllocations().size(), Live);
  // The map is keyed by address, so this checks that very block, where the total above could hide
  // one free and one allocation.
  EXPECT_EQ(Core->LiveAllocations().count(reinterpret_cast<UINT64>(Items[1])), 1u);
  FreePool(Items[1]);
  // The text before its record, since the record holds the pointer to it.
  FreePool(Items[0]->Text);
  FreePoolAndNull(reinterpret_cast<VOID **>(&Items[0]));
}

TEST_F(StringsTest, EscItemWithoutTheStringsOrMemoryLeavesNothingBehind) {
  DIALOG_ITEM *Items[1] = {nullptr};
  UINTN Count = 0;
  const size_t Live = Core->LiveAllocations().size();
  EXPECT_EQ(GetBrowserEscString(), nullptr);
  EXPECT_EQ(AppendEscItem(Items, &Count), EFI_NOT_FOUND);
  EXPECT_EQ(Items[0], nullptr);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(Core->LiveAllocations().size(), Live);

  AddStrings();
  // A new baseline, as the strings just added may hold pool blocks of their own.
  const size_t WithStrings = Core->LiveAllocations().size();
  // Only the next pool allocation fails, so the strings are found but the item cannot be
  // completed.
  Core->AllocatePoolFailure.FailNext(1);
  EXPECT_EQ(AppendEscItem(Items, &Count), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Items[0], nullptr);
  EXPECT_EQ(Count, 0u);
  EXPECT_EQ(Core->LiveAllocations().size(), WithStrings);
}

}  // namespace
