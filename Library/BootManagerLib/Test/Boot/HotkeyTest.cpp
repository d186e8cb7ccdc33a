// The extended CMOS bank's checksum and the hotkey service: matching key
// sequences, the prompt on the last console row, the pending hotkey boot and
// the CMOS hotkey request kept across a warm reset during a fast boot.
#include "BootFixture.h"

#include <Guid/HotkeyPromptHii.h>
#include <Library/PcdLib.h>

namespace BootTest {
namespace {

UINT8 Ext(UINT8 Index) { return Host::Machine::Get().cmos().Byte(0x80 | Index); }
void SetExt(UINT8 Index, UINT8 Value) { Host::Machine::Get().cmos().SetByte(0x80 | Index, Value); }

TEST_F(Fixture, CmosChecksumCoversOnlyTheSettingsBytes) {
  for (UINT8 I = 0x10; I <= 0x5D; I++) SetExt(I, 0xFF);
  struct Case {
    UINT8 Index;
    bool Checksummed;
  };
  for (const Case &C : {Case{0x20, true}, Case{0x10, true}, Case{0x5D, true}, Case{0x6B, false}, Case{0x6D, false},
                        Case{0x0F, false}}) {
    SCOPED_TRACE(int(C.Index));
    SetExt(0x5E, 0x12);
    SetExt(0x5F, 0x34);
    UINT8 Value = C.Index >= 0x10 && C.Index <= 0x5D ? 0xFF : 0x01;
    WriteExtendedCmos(C.Index, &Value);
    EXPECT_EQ(Ext(C.Index), Value);
    // 78 bytes of 0xFF sum to 0x4DB2: high byte at 0x5E, low at 0x5F.
    EXPECT_EQ(Ext(0x5E), C.Checksummed ? 0x4D : 0x12);
    EXPECT_EQ(Ext(0x5F), C.Checksummed ? 0xB2 : 0x34);
  }
  UINT8 Zero = 0;
  WriteExtendedCmos(0x30, &Zero);
  EXPECT_EQ((Ext(0x5E) << 8) | Ext(0x5F), 0x4DB2 - 0xFF);
}

struct HotkeyTest : Fixture {
  void SetUp() override {
    Fixture::SetUp();
    Host::InstallHotkeyPromptStrings(*Core);
    Store().Put(u"PlatformLang", gEfiGlobalVariableGuid, 7, {'e', 'n', '-', 'U', 'S', 0});
    ASSERT_EQ(gBS->HandleProtocol(Con->KeyboardHandles()[0], &gEfiSimpleTextInputExProtocolGuid, (VOID **)&TextInEx),
              EFI_SUCCESS);
  }
  // Arms one sequence the way an arming step would: an entry in the list and
  // a key notification per key on the keyboard.
  BOOT_HOTKEY *Arm(std::initializer_list<EFI_KEY_DATA> Keys, UINT16 BootOption, BOOLEAN IsContinue = FALSE) {
    auto *Hotkey = (BOOT_HOTKEY *)AllocateZeroPool(sizeof(BOOT_HOTKEY));
    Hotkey->Signature = BOOT_HOTKEY_SIGNATURE;
    Hotkey->IsContinue = IsContinue;
    Hotkey->BootOption = BootOption;
    for (const EFI_KEY_DATA &K : Keys) Hotkey->KeyData[Hotkey->CodeCount++] = K;
    InsertTailList(BmHotkeyList(), &Hotkey->Link);
    for (UINT8 K = 0; K < Hotkey->CodeCount; K++) {
      VOID *Notify = nullptr;
      EXPECT_EQ(TextInEx->RegisterKeyNotify(TextInEx, &Hotkey->KeyData[K], HotkeyKeyNotify, &Notify), EFI_SUCCESS);
    }
    return Hotkey;
  }
  static EFI_KEY_DATA Key(UINT16 Scan, CHAR16 Char = 0, UINT32 Shift = 0) {
    EFI_KEY_DATA K{};
    K.Key.ScanCode = Scan;
    K.Key.UnicodeChar = Char;
    K.KeyState.KeyShiftState = Shift;
    return K;
  }
  // A key typed on the keyboard: the console calls the matching notifications.
  void Type(UINT16 Scan, CHAR16 Char = 0, UINT32 Shift = 0) {
    UINT64 Now = Host::Machine::Get().clock().Now();
    Con->QueueKey(Now, Key(Scan, Char, Shift));
    gBS->Stall(1000);
  }
  std::string LastRow() {
    std::string Text = Con->TextCapture();
    Text.pop_back();
    return Text.substr(Text.rfind('\n') + 1);
  }
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *TextInEx = nullptr;
};

TEST_F(HotkeyTest, CompletedKeyMakesItsOptionPendingAndPrintsThePrompt) {
  SetExt(0x6C, 9);
  SetExt(0x6D, 9);
  SetExt(0x6E, 9);
  Arm({Key(0x14)}, 2);  // F10 -> Boot0002
  Type(0x14);
  EXPECT_EQ(BmPendingHotkeyBoot()->OptionNumber, 2u);
  EXPECT_EQ(std::u16string(BmPendingHotkeyBoot()->Description), u"NVMe loader");
  // Handled without fast boot: the CMOS request is cleared.
  EXPECT_EQ(Ext(0x6C), 0);
  EXPECT_EQ(Ext(0x6D), 0);
  EXPECT_EQ(Ext(0x6E), 0);
  EXPECT_EQ(LastRow().rfind("Entering Setup Menu...", 0), 0u) << LastRow();
  EXPECT_TRUE(LibPcdGetBool(320));
}

TEST_F(HotkeyTest, SequencesRestartOnAMismatch) {
  // A, A, B does not complete A B: the second A is compared with B.
  Arm({Key(0, u'a'), Key(0, u'b')}, 1);
  Type(0, u'a');
  Type(0, u'a');
  Type(0, u'b');
  EXPECT_EQ(BmPendingHotkeyBoot()->OptionNumber, LOAD_OPTION_NUMBER_UNASSIGNED);
  Type(0, u'a');
  Type(0, u'b');
  EXPECT_EQ(BmPendingHotkeyBoot()->OptionNumber, 1u);
}

TEST_F(HotkeyTest, ShiftStateMatchesWhenValidOrAbsent) {
  const UINT32 CtrlValid = EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED;
  struct Case {
    UINT32 Pressed;
    bool Matches;
  };
  for (const Case &C : {Case{CtrlValid, true}, Case{0, true}, Case{EFI_SHIFT_STATE_VALID | EFI_LEFT_ALT_PRESSED, false}}) {
    SCOPED_TRACE(C.Pressed);
    BmStopHotkeyService(nullptr, nullptr);
    BmPendingHotkeyBoot()->OptionNumber = LOAD_OPTION_NUMBER_UNASSIGNED;
    Arm({Key(0x13, 0, CtrlValid)}, 4);
    EFI_KEY_DATA Pressed = Key(0x13, 0, C.Pressed);
    HotkeyKeyNotify(&Pressed);
    EXPECT_EQ(BmPendingHotkeyBoot()->OptionNumber, C.Matches ? 4u : LOAD_OPTION_NUMBER_UNASSIGNED);
  }
}

TEST_F(HotkeyTest, FastBootKeepsTheKeyInCmosAcrossAWarmReset) {
  SetExt(0x6B, 0x01);  // fast boot on; no full-boot marker, no query protocol
  SetExt(0x5E, 0xAA);
  SetExt(0x5F, 0x55);
  const UINT32 CtrlAlt = EFI_SHIFT_STATE_VALID | EFI_LEFT_CONTROL_PRESSED | EFI_LEFT_ALT_PRESSED;
  Arm({Key(0x14, 0, CtrlAlt)}, 2);
  auto &M = Host::Machine::Get();
  M.trace().Clear();
  auto End = M.RunBoot([&] {
    EFI_KEY_DATA Pressed = Key(0x14, 0, CtrlAlt);
    HotkeyKeyNotify(&Pressed);
  });
  EXPECT_EQ(End.Kind, Host::BootEndKind::WarmReset);
  // The three request bytes, in the order 0x6D, 0x6C, 0x6E, and no checksum write.
  std::vector<uint64_t> Indexes;
  for (auto &E : M.trace().Select({Host::TraceKind::Io}))
    if (E.Write && E.Address == 0x72) Indexes.push_back(E.Value);
  std::vector<uint64_t> Requests;
  for (uint64_t I : Indexes)
    if (I == 0x6C || I == 0x6D || I == 0x6E || I == 0x5E || I == 0x5F) Requests.push_back(I);
  EXPECT_EQ(Requests, (std::vector<uint64_t>{0x6D, 0x6C, 0x6E}));
  M.Reboot();
  EXPECT_EQ(Ext(0x6C), 4);
  EXPECT_EQ(Ext(0x6D), 0x14);
  EXPECT_EQ(Ext(0x6E), 0);
  EXPECT_EQ(Ext(0x5E), 0xAA);
  EXPECT_EQ(Ext(0x5F), 0x55);
}

TEST_F(HotkeyTest, PromptTableAndPackageStrings) {
  struct Case {
    UINT16 Scan;
    UINT16 Id;
  };
  for (const Case &C : {Case{0x17, 6}, Case{0x0B, 10}, Case{0x0C, 9}, Case{0x0D, 7}, Case{0x13, 3}, Case{0x14, 5},
                        Case{0x15, 8}, Case{0x16, 4}, Case{0x00, 11}}) {
    EFI_KEY_DATA K = Key(C.Scan, C.Scan == 0 ? u'x' : 0);
    CHAR16 *Prompt = GetHotkeyPromptString(&K);
    ASSERT_NE(Prompt, nullptr) << C.Scan;
    EXPECT_EQ(std::u16string(Prompt), Host::HotkeyPromptText(C.Id));
    FreePool(Prompt);
  }
  EFI_KEY_DATA Unknown = Key(0x01);
  EXPECT_EQ(GetHotkeyPromptString(&Unknown), nullptr);
  EXPECT_EQ(GetHotkeyPromptString(nullptr), nullptr);
  // Another platform language of the package; one it lacks falls to its first.
  Store().Put(u"PlatformLang", gEfiGlobalVariableGuid, 7, {'f', 'r', '-', 'F', 'R', 0});
  CHAR16 *French = GetPackageListString(&gHotkeyPromptHiiGuid, 3);
  ASSERT_NE(French, nullptr);
  EXPECT_EQ(std::u16string(French), Host::HotkeyPromptText(3, "fr-FR"));
  FreePool(French);
  Store().Put(u"PlatformLang", gEfiGlobalVariableGuid, 7, {'d', 'e', '-', 'D', 'E', 0});
  CHAR16 *First = GetPackageListString(&gHotkeyPromptHiiGuid, 3);
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(std::u16string(First), Host::HotkeyPromptText(3, "en-US"));
  FreePool(First);
}

}  // namespace
}  // namespace BootTest
