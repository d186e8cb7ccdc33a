// Numbering, the order variables, QX_UefiBootOrder kept in step, and the
// list in boot order with its clean-up of broken entries.
#include "OptionsFixture.h"

using namespace OptionsTest;

namespace {

// The tests store raw variables, call the numbering, order and list functions, and compare the
// variables and lists that result. Failures are injected through two hooks: Hook sees variable
// reads and SetHook sees writes; a returned status replaces the result, and nullopt lets the call
// go on. A read with a null Data pointer asks for the size, so a hook can arm an allocation
// failure there that hits the buffer requested next. Lists returned by GetBootOptionList belong to
// the test and are freed with the count they came with.
struct BmBootOrder : Fixture {
  void PutOption(UINT16 Number, const std::u16string &Description, const Bytes &Optional = {}) {
    CHAR16 Name[BM_OPTION_NAME_LENGTH];
    BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, Number);
    PutGlobal((const char16_t *)Name, OptionImage(LOAD_OPTION_ACTIVE, Description, kPath, Optional, 0));
  }
  std::vector<UINTN> Numbers(BOOT_OPTION *List, UINTN Count) {
    std::vector<UINTN> N;
    for (UINTN I = 0; I < Count; I++) N.push_back(List[I].OptionNumber);
    return N;
  }
  // All options stored by PutOption share this path, so the description and the optional data are
  // what tell them apart.
  const Bytes kPath = Path({Root(), Pci(0x17, 0), Sata(0)});
};

}  // namespace

TEST_F(BmBootOrder, FreeNumberSkipsListedBootNextAndStoredOptions) {
  struct Case {
    const char *What;
    Bytes BootOrderValue, DriverOrderValue, BootNext;
    std::vector<UINT16> StoredBoot;
    const char16_t *Order;
    UINTN Expected;
  } Cases[] = {
      {"nothing stored", {}, {}, {}, {}, u"BootOrder", 0},
      {"order and BootNext", Order({0, 1}), {}, Order({2}), {}, u"BootOrder", 3},
      {"driver order ignores BootNext", {}, Order({0, 1}), Order({2}), {}, u"DriverOrder", 2},
      {"gap in the order", Order({0, 2}), {}, {}, {}, u"BootOrder", 1},
      {"an unlisted Boot#### is not free", Order({0, 1}), {}, Order({2}), {3, 4}, u"BootOrder", 5},
      {"BootNext of the wrong size is no number", Order({0}), {}, Bytes{1, 0, 0, 0}, {}, u"BootOrder", 1},
  };
  for (const Case &C : Cases) {
    // Empty values are not written at all, so without clearing the store a case would inherit the
    // variables of the one before.
    Store().Clear();
    if (!C.BootOrderValue.empty()) PutGlobal(u"BootOrder", C.BootOrderValue);
    if (!C.DriverOrderValue.empty()) PutGlobal(u"DriverOrder", C.DriverOrderValue);
    if (!C.BootNext.empty()) PutGlobal(u"BootNext", C.BootNext, 6);
    for (UINT16 N : C.StoredBoot) PutOption(N, u"kept");
    // No case expects this start value, so a call that succeeds without writing a number is
    // caught.
    UINTN Free = 0xDEAD;
    // In the fifth case 0 and 1 are listed, 2 is in BootNext and 3 and 4 are stored, which leaves
    // 5. In the last, reading the first two bytes of the four-byte BootNext as 1 would give 2
    // instead of 1.
    EXPECT_EQ(GetFreeOptionNumber((const CHAR16 *)C.Order, &Free), EFI_SUCCESS) << C.What;
    EXPECT_EQ(Free, C.Expected) << C.What;
  }
  EXPECT_EQ(GetFreeOptionNumber(u"BootOrder", nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(BmBootOrder, AppendAddsOnceAndAddRollsBackAFailedWrite) {
  EXPECT_EQ(AppendToOrderVariable(u"BootOrder", 5), EFI_SUCCESS);
  EXPECT_EQ(AppendToOrderVariable(u"BootOrder", 1), EFI_SUCCESS);
  // A number already listed is reported and not added again. The list keeps the order of the
  // calls, 5 before 1, and is not sorted.
  EXPECT_EQ(AppendToOrderVariable(u"BootOrder", 5), EFI_ALREADY_STARTED);
  EXPECT_EQ(Var(u"BootOrder"), Order({5, 1}));
  EXPECT_EQ(Attr(u"BootOrder"), kNvBsRt);

  // A BootOrder that cannot be read now is not taken for an empty one.
  Hook() = [this](const std::u16string &Name, VOID *Data) -> std::optional<EFI_STATUS> {
    if (Name == u"BootOrder" && Data == nullptr) Core->AllocatePoolFailure.FailNext(1);
    return std::nullopt;
  };
  // Taking the failed read for an empty list would write back 9 alone and lose 5 and 1.
  EXPECT_EQ(AppendToOrderVariable(u"BootOrder", 9), EFI_OUT_OF_RESOURCES);
  UINTN Unused;
  EXPECT_EQ(GetFreeOptionNumber(u"BootOrder", &Unused), EFI_OUT_OF_RESOURCES);
  Hook() = nullptr;
  EXPECT_EQ(Var(u"BootOrder"), Order({5, 1}));

  // A new option takes the smallest free number, is listed last and written.
  Option New(u"New", kPath);
  // BootOrder holds 5 and 1, so the smallest free number is 0. It is also written back into the
  // caller's option.
  ASSERT_EQ(EfiBootManagerAddLoadOptionVariable(New.get()), EFI_SUCCESS);
  EXPECT_EQ(New->OptionNumber, 0u);
  EXPECT_EQ(Var(u"BootOrder"), Order({5, 1, 0}));
  EXPECT_TRUE(Var(u"Boot0000"));

  // Its variable write fails: the number leaves BootOrder again.
  SetHook() = [](const std::u16string &Name) -> std::optional<EFI_STATUS> {
    // With 0, 1 and 5 in use the next free number is 2, so the hook refuses exactly the variable
    // the failing option will be written to.
    if (Name == u"Boot0002") return EFI_OUT_OF_RESOURCES;
    return std::nullopt;
  };
  Option Failing(u"Failing", kPath);
  EXPECT_EQ(EfiBootManagerAddLoadOptionVariable(Failing.get()), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Var(u"BootOrder"), Order({5, 1, 0}));
  EXPECT_FALSE(Var(u"Boot0002"));
  SetHook() = nullptr;

  // Driver options go to DriverOrder; unknown types and numbers are refused.
  Option Driver(u"Driver", kPath, {}, 1, 7);
  Driver->OptionType = LOAD_OPTION_TYPE_DRIVER;
  // The option brings its own number, 7, which is used as it is instead of the smallest free one.
  ASSERT_EQ(EfiBootManagerAddLoadOptionVariable(Driver.get()), EFI_SUCCESS);
  EXPECT_EQ(Var(u"DriverOrder"), Order({7}));
  EXPECT_TRUE(Var(u"Driver0007"));
  Driver->OptionType = 2;
  EXPECT_EQ(EfiBootManagerAddLoadOptionVariable(Driver.get()), EFI_INVALID_PARAMETER);
  Driver->OptionType = 0;
  // The type is valid again, so the number alone is at fault: 0x10001 does not fit in 16 bits and
  // would be cut to 1.
  Driver->OptionNumber = 0x10001;
  EXPECT_EQ(EfiBootManagerAddLoadOptionVariable(Driver.get()), EFI_INVALID_PARAMETER);
}

TEST_F(BmBootOrder, DeletingFromBootOrderCompactsQxUefiBootOrder) {
  PutGlobal(u"BootOrder", Order({1, 4, 7}));
  PutGlobal(u"DriverOrder", Order({4}));
  QxList Qx{3, {2, 3, 1}, {0x0001, 0x0004, 0x0007}, 1, {1, 0, 1}};
  PutQx(QX_UEFI_BOOT_ORDER_VARIABLE_NAME, Qx);

  // DriverOrder deletions leave the QX list alone.
  EXPECT_EQ(EfiBootManagerDeleteLoadOptionVariable(4, LOAD_OPTION_TYPE_DRIVER), EFI_SUCCESS);
  EXPECT_FALSE(Var(u"DriverOrder"));  // its last number gone
  EXPECT_EQ(Var(QX_UEFI_BOOT_ORDER_VARIABLE_NAME, gSetupOptionsVariableGuid), QxImage(Qx));

  EXPECT_EQ(EfiBootManagerDeleteLoadOptionVariable(4, LOAD_OPTION_TYPE_BOOT), EFI_SUCCESS);
  EXPECT_EQ(Var(u"BootOrder"), Order({1, 7}));
  // The entries after the deleted one move down a slot. The position bytes 2, 3, 1 become 2, 1
  // with a zero behind them, but the last number and switch keep their old values beyond the count
  // of 2. The comparison covers those leftover bytes too, so clearing them would fail here.
  QxList After{2, {2, 1, 0}, {0x0001, 0x0007, 0x0007}, 1, {1, 1, 1}};
  EXPECT_EQ(Var(QX_UEFI_BOOT_ORDER_VARIABLE_NAME, gSetupOptionsVariableGuid), QxImage(After));
  EXPECT_EQ(Attr(QX_UEFI_BOOT_ORDER_VARIABLE_NAME, gSetupOptionsVariableGuid), kNvBsRt);

  // Deleting a number that is not listed is reported, unlike deleting one whose QX list is absent,
  // which succeeds below.
  EXPECT_EQ(DeleteFromOrderVariable(u"BootOrder", 9), EFI_NOT_FOUND);
  EXPECT_EQ(EfiBootManagerDeleteLoadOptionVariable(0x10000, 0), EFI_INVALID_PARAMETER);

  // Without QX_UefiBootOrder only BootOrder changes.
  Store().Put(QX_UEFI_BOOT_ORDER_VARIABLE_NAME, gSetupOptionsVariableGuid, 0, {});
  EXPECT_EQ(DeleteFromOrderVariable(u"BootOrder", 1), EFI_SUCCESS);
  EXPECT_EQ(Var(u"BootOrder"), Order({7}));
  EXPECT_FALSE(Var(QX_UEFI_BOOT_ORDER_VARIABLE_NAME, gSetupOptionsVariableGuid));
}

TEST_F(BmBootOrder, ListPutsBootNextFirstAndFlagsItsNumberTwice) {
  EXPECT_EQ(GetBootOptionList(nullptr), nullptr);
  UINTN Count = 99;
  // With neither BootNext nor BootOrder there is no list, and the count is set to 0 instead of
  // keeping its old 99.
  EXPECT_EQ(GetBootOptionList(&Count), nullptr);
  EXPECT_EQ(Count, 0u);

  PutOption(5, u"Five");
  PutOption(3, u"Three");
  PutGlobal(u"BootNext", Order({5}), 6);
  PutGlobal(u"BootOrder", Order({5, 3}));
  BOOT_OPTION *List = GetBootOptionList(&Count);
  ASSERT_NE(List, nullptr);
  // BootNext is put in front without being taken out of its place in BootOrder. The flag goes by
  // number, so both copies of 5 carry it.
  EXPECT_EQ(Numbers(List, Count), (std::vector<UINTN>{5, 5, 3}));
  EXPECT_TRUE(List[0].IsBootNext);
  EXPECT_TRUE(List[1].IsBootNext);
  EXPECT_FALSE(List[2].IsBootNext);
  EfiBootManagerFreeLoadOptions(List, Count);

  // BootNext alone; BootNext of the wrong size is not used; an odd byte of BootOrder is no number.
  Store().Put(u"BootOrder", gEfiGlobalVariableGuid, 0, {});
  List = GetBootOptionList(&Count);
  EXPECT_EQ(Numbers(List, Count), (std::vector<UINTN>{5}));
  EfiBootManagerFreeLoadOptions(List, Count);
  PutGlobal(u"BootNext", {5, 0, 0}, 6);
  // The bytes give the number 3 and a lone 5. Boot0005 is stored, so it would turn up in the list
  // if the odd byte, or the three-byte BootNext, were used.
  PutGlobal(u"BootOrder", {3, 0, 5});
  List = GetBootOptionList(&Count);
  EXPECT_EQ(Numbers(List, Count), (std::vector<UINTN>{3}));
  EXPECT_FALSE(List[0].IsBootNext);
  EfiBootManagerFreeLoadOptions(List, Count);
}

TEST_F(BmBootOrder, OnlyMissingOrMalformedOptionsLeaveBootOrder) {
  PutOption(1, u"One");
  PutOption(3, u"Three");
  PutOption(4, u"Four");
  PutGlobal(u"Boot0006", {1, 0, 0, 0, 4, 0, 'x', 0});  // malformed: no terminator, no path
  PutGlobal(u"BootOrder", Order({1, 2, 3, 4, 6}));

  // Boot0003 cannot be read now (a store error), Boot0004 cannot get its buffer:
  // both stay listed for the next time; 2 (missing) and 6 (malformed) go.
  Hook() = [this](const std::u16string &Name, VOID *Data) -> std::optional<EFI_STATUS> {
    // The size query passes and the read of the data fails, so the variable is known to exist
    // although its content cannot be had.
    if (Name == u"Boot0003" && Data != nullptr) return EFI_DEVICE_ERROR;
    if (Name == u"Boot0004" && Data == nullptr) Core->AllocatePoolFailure.FailNext(1);
    return std::nullopt;
  };
  UINTN Count = 0;
  BOOT_OPTION *List = GetBootOptionList(&Count);
  ASSERT_NE(List, nullptr);
  EXPECT_EQ(Numbers(List, Count), (std::vector<UINTN>{1}));
  EfiBootManagerFreeLoadOptions(List, Count);
  // Only 1 was listed, yet 3 and 4 stay in the variable: a failure that may pass must not cost an
  // option its place.
  EXPECT_EQ(Var(u"BootOrder"), Order({1, 3, 4}));

  Hook() = nullptr;
  List = GetBootOptionList(&Count);
  EXPECT_EQ(Numbers(List, Count), (std::vector<UINTN>{1, 3, 4}));
  EfiBootManagerFreeLoadOptions(List, Count);

  // No room for the list itself: nothing is listed and nothing changes.
  PutGlobal(u"BootOrder", Order({1, 2}));
  Core->AllocatePoolFailure.FailAll();
  EXPECT_EQ(GetBootOptionList(&Count), nullptr);
  Core->AllocatePoolFailure.Clear();
  EXPECT_EQ(Var(u"BootOrder"), Order({1, 2}));
}

TEST_F(BmBootOrder, FindNumberPrefersTheOptionsOwnNumberThenTheList) {
  PutOption(2, u"Two");
  PutOption(3, u"Three", {7});
  PutGlobal(u"BootOrder", Order({3, 2}));
  Option Own(u"Three", kPath, {7}, LOAD_OPTION_ACTIVE, 3);
  // Boot0003 is compared with the option in full, including the optional byte 7, and the match
  // confirms its own number.
  EXPECT_EQ(FindBootOptionNumber(Own.get()), 3u);
  Option Unnumbered(u"Two", kPath);
  EXPECT_EQ(FindBootOptionNumber(Unnumbered.get()), 2u);
  Option WrongNumber(u"Two", kPath, {}, LOAD_OPTION_ACTIVE, 3);
  // The option claims 3, but Boot0003 has another description. The claim is not believed, and the
  // search through the list finds the equal option at 2.
  EXPECT_EQ(FindBootOptionNumber(WrongNumber.get()), 2u);
  Option Stranger(u"Stranger", kPath);
  EXPECT_EQ(FindBootOptionNumber(Stranger.get()), LOAD_OPTION_NUMBER_UNASSIGNED);
  EXPECT_EQ(FindBootOptionNumber(nullptr), LOAD_OPTION_NUMBER_UNASSIGNED);
}
