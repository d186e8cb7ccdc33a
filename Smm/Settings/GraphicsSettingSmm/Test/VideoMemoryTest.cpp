// The "Video Memory Size" provider: the range-code table, the defaults
// tables, the fix-up at SmmReadyToLock and its SMBIOS record.
#include "GraphicsFixture.h"

#include <Register/HostBridgeRegs.h>

#include <cstring>

namespace {

constexpr auto kUma = u"UmaVideoMemory";

// Lays out the 13 bytes the provider works on: byte 0 the stored size, byte 1 the offered flag,
// byte 2 the range code, the rest zero. Thirteen is the exact size the fix-up accepts, so a test
// that needs a mismatch appends a byte to this.
Bytes Uma(uint8_t Value, uint8_t Offered, uint8_t Code) {
  Bytes B(13, 0);
  B[0] = Value;
  B[1] = Offered;
  B[2] = Code;
  return B;
}

class VideoMemoryTest : public GraphicsSmmTest {
protected:
  // Looked up afresh on each call and null when the provider did not install it. Get and Set
  // dereference it unchecked, so the tests use them after Load and SignalReadyToLock with the
  // variable in place.
  SETTING_HANDLER_PROTOCOL *Handler() { return Smm<SETTING_HANDLER_PROTOCOL>(gVideoMemorySettingGuid); }
  EFI_STATUS Get(uint8_t &Out) { return InSmi([&] { return Handler()->GetSetting(0, nullptr, &Out); }); }
  EFI_STATUS Set(uint8_t Index) { return InSmi([&] { return Handler()->SetSetting(0, nullptr, &Index); }); }
  // The type-10 records of the published table: their description strings.
  std::vector<std::string> OnboardDevices() {
    std::vector<std::string> Texts;
    std::vector<uint8_t> T = Smbios->TableBytes();
    size_t At = 0;
    // An SMBIOS structure is a formatted area of Length bytes followed by its strings, closed by
    // two zero bytes. Four bytes is the smallest header worth reading.
    while (At + 4 <= T.size()) {
      uint8_t Type = T[At], Length = T[At + 1];
      // Begins just past the formatted area. The scan halts on the first double zero, so the next
      // structure starts two bytes after End.
      size_t End = At + Length;
      while (End + 1 < T.size() && !(T[End] == 0 && T[End + 1] == 0)) End++;
      if (Type == 10) {
        EXPECT_EQ(Length, 6);
        EXPECT_EQ(T[At + 4], 0x83);
        EXPECT_EQ(T[At + 5], 1);
        // String number 1 starts right behind the formatted area, which is why the text can be
        // taken from At + Length without counting strings.
        Texts.emplace_back(reinterpret_cast<const char *>(&T[At + Length]));
      }
      // Type 127 is the end-of-table structure; bytes behind it are not records.
      if (Type == 127) break;
      At = End + 2;
    }
    return Texts;
  }
};

// ---- the range-code table ----

struct RangeCase {
  const char *Name;
  uint8_t Code;
  // Empty when the code must register no setting at all.
  std::vector<std::u16string> Options;
};

class RangeOptionsTest : public VideoMemoryTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(RangeOptionsTest, RegistersTheCodesOptions) {
  SetupVar(kUma, Uma(1, 1, GetParam().Code));
  Load();
  Core->SignalReadyToLock();
  // Code 0 has a row without options and 0x42 has no row. Both end with no registered setting.
  if (GetParam().Options.empty()) {
    EXPECT_TRUE(Host::Settings().Settings.empty());
  } else {
    ASSERT_EQ(Host::Settings().Settings.size(), 1u);
    const auto &S = Host::Settings().Settings[0];
    EXPECT_EQ(S.Name, u"Video Memory Size");
    EXPECT_EQ(S.Path, u"\\Advanced\\GFX");
    EXPECT_EQ(S.Options, GetParam().Options);
    EXPECT_TRUE(S.Offered);
    EXPECT_FALSE(S.Restricted);
  }
  EXPECT_NE(Handler(), nullptr);  // installed whether or not the code registers
}

INSTANTIATE_TEST_SUITE_P(
    Codes, RangeOptionsTest,
    ::testing::Values(RangeCase{"Code0", 0, {}},
                      RangeCase{"Code1", 1, {u"32 MB", u"64 MB"}},
                      RangeCase{"Code4", 4, {u"32 MB", u"64 MB", u"128 MB", u"256 MB", u"512 MB"}},
                      RangeCase{"Code5", 5, {u"32 MB", u"64 MB", u"128 MB", u"256 MB", u"512 MB", u"1024 MB"}},
                      RangeCase{"Code81", 0x81, {u"64 MB", u"128 MB", u"256 MB", u"512 MB"}},
                      RangeCase{"CodeF0", 0xF0, {u"Auto", u"128 MB", u"256 MB", u"512 MB"}},
                      RangeCase{"Unknown", 0x42, {}}),
    [](const ::testing::TestParamInfo<RangeCase> &Info) { return std::string(Info.param.Name); });

TEST_F(VideoMemoryTest, IndexesMapToTheCodesStoredValues) {
  SetupVar(kUma, Uma(1, 1, 0xF0));
  Load();
  Core->SignalReadyToLock();
  // Starts at a value that is not an option index, so the later comparison proves Get wrote it.
  uint8_t Out = 0xEE;
  EXPECT_EQ(Get(Out), EFI_SUCCESS);
  EXPECT_EQ(Out, 0);  // stored 1 is "Auto"
  EXPECT_EQ(Set(2), EFI_SUCCESS);
  // Code 0xF0 stores 1 to 4 for its four options, so index 2 is written as 3.
  EXPECT_EQ(Var(kUma)->at(0), 3);
  EXPECT_EQ(Set(4), EFI_INVALID_PARAMETER);  // no fifth size for this code
  // Index 6 lies past the six columns of the table, while index 4 hits an unused column; both must
  // leave the variable as it was.
  EXPECT_EQ(Set(6), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Var(kUma)->at(0), 3);
  // Changed without a reload: the handler reads the range code on each call, so the new code
  // counts at once.
  SetupVar(kUma, Uma(4, 1, 0x81));
  EXPECT_EQ(Get(Out), EFI_NOT_FOUND);  // code 0x81 stores 0-3 only
  // Setting id 0 is the only one the handler knows.
  EXPECT_EQ(InSmi([&] { return Handler()->GetSetting(1, nullptr, &Out); }), EFI_NOT_FOUND);
}

// The Repset call writes the variable with the F10Repset suffix, while the range code that
// translates the index still comes from UmaVideoMemory. Under code 4 index 3 is stored as 3, and
// the current variable keeps its 1.
TEST_F(VideoMemoryTest, RepsetVariantsWriteThePendingCopy) {
  SetupVar(kUma, Uma(1, 1, 4));
  SetupVar(u"UmaVideoMemoryF10Repset", Uma(1, 1, 4));
  Load();
  Core->SignalReadyToLock();
  uint8_t Index = 3;
  EXPECT_EQ(InSmi([&] { return Handler()->SetRepsetSetting(0, nullptr, &Index); }), EFI_SUCCESS);
  EXPECT_EQ(Var(u"UmaVideoMemoryF10Repset")->at(0), 3);
  EXPECT_EQ(Var(kUma)->at(0), 1);
}

// ---- fix-up and the SMBIOS record ----

struct FixUpCase {
  const char *Name;
  // An unset Igd or Panel leaves that variable absent, and an unset Policy passes no policy data
  // to Load.
  std::optional<Bytes> Igd, Panel, Policy;
  bool Offered;
};

// All other bytes are 1, so byte 184 alone can forbid the setting.
Bytes Policy(uint8_t Byte184) {
  Bytes B(185, 1);
  B[184] = Byte184;
  return B;
}
// A Size of 4 or less drops Byte4. The fix-up reads seven bytes, so such a value cannot be read at
// all.
Bytes Igd(uint8_t Byte0, uint8_t Byte4, size_t Size = 17) {
  Bytes B(Size, 0);
  B[0] = Byte0;
  if (Size > 4) B[4] = Byte4;
  return B;
}

class FixUpTest : public VideoMemoryTest, public ::testing::WithParamInterface<FixUpCase> {};

TEST_P(FixUpTest, DecidesWhetherTheSettingIsOffered) {
  const auto &C = GetParam();
  // The flag starts at 0, so an expected 1 can only come from the fix-up having written it.
  SetupVar(kUma, Uma(1, 0, 4));
  if (C.Igd) SetupVar(u"IgdPolicy2Setup", *C.Igd);
  if (C.Panel) SetupVar(u"QxAioPanelConfigurations", *C.Panel);
  Load(C.Policy);
  Core->SignalReadyToLock();
  EXPECT_EQ(Var(kUma)->at(1), C.Offered ? 1 : 0);
  ASSERT_EQ(Host::Settings().Settings.size(), 1u);
  // The registered entry must show the flag as the fix-up left it, not the 0 stored before Load.
  // This pins the order of fix-up first, registration second.
  EXPECT_EQ(Host::Settings().Settings[0].Offered, C.Offered);
  EXPECT_EQ(Host::Settings().Settings[0].Restricted, !C.Offered);
  EXPECT_EQ(OnboardDevices().size(), C.Offered ? 1u : 0u);
}

// The short inputs hold values that would forbid the setting if they were read: a panel byte 0 of
// 1, a policy of 184 zero bytes. They must count as absent and leave the setting offered.
INSTANTIATE_TEST_SUITE_P(
    Inputs, FixUpTest,
    ::testing::Values(FixUpCase{"Nothing", {}, {}, {}, true},
                      FixUpCase{"IgdOffWithAPort", Igd(0, 1), {}, {}, false},
                      FixUpCase{"IgdOn", Igd(1, 1), {}, {}, true},
                      FixUpCase{"IgdShortIsUnreadable", Igd(0, 1, 4), {}, {}, true},
                      FixUpCase{"PanelByte1", {}, Bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, false},
                      FixUpCase{"PanelShortIsUnreadable", {}, Bytes{1}, {}, true},
                      FixUpCase{"PolicyForbids", {}, {}, Policy(0), false},
                      FixUpCase{"PolicyAllows", {}, {}, Policy(1), true},
                      FixUpCase{"ShortPolicyHobIgnored", {}, {}, Bytes(184, 0), true}),
    [](const ::testing::TestParamInfo<FixUpCase> &Info) { return std::string(Info.param.Name); });

struct GmsCase {
  uint16_t Gms;
  const char *Text;
};

class GmsTextTest : public VideoMemoryTest, public ::testing::WithParamInterface<GmsCase> {};

TEST_P(GmsTextTest, NamesThePreallocatedMemory) {
  SetupVar(kUma, Uma(1, 1, 4));
  // Keeps the low byte of the register, so that only bits 8-15 change. It has to be set before
  // ready-to-lock, when the record is built.
  uint16_t Ggc = uint16_t(M->router().PciRead(kHostBridge, HostBridgeRegs::kGraphicsControl, 2) & 0xFF);
  M->router().PciWrite(kHostBridge, HostBridgeRegs::kGraphicsControl, 2, Ggc | uint16_t(GetParam().Gms << 8));
  Load();
  Core->SignalReadyToLock();
  EXPECT_EQ(OnboardDevices(), std::vector<std::string>{GetParam().Text});
}

// Codes 0x01 to 0x10 count 32 MB steps, so 0x09 gives 9 * 32 = 288 MB. 0x00 and 0x11 fall outside
// the known codes and show the fallback text.
INSTANTIATE_TEST_SUITE_P(Codes, GmsTextTest,
                         ::testing::Values(GmsCase{0x00, "64 MB"}, GmsCase{0x01, "32 MB"}, GmsCase{0x09, "288 MB"},
                                           GmsCase{0x10, "512 MB"}, GmsCase{0x11, "64 MB"},
                                           GmsCase{0x20, "1024 MB"}));

// One byte too many makes the fix-up's exact-size read fail, so it returns before both the write
// and the SMBIOS record. The offered flag therefore stays 0.
TEST_F(VideoMemoryTest, AVariableOfAnotherSizeIsNotRewritten) {
  Bytes Long = Uma(1, 0, 4);
  Long.push_back(0x5A);
  SetupVar(kUma, Long);
  Load();
  Core->SignalReadyToLock();
  EXPECT_EQ(*Var(kUma), Long);
  EXPECT_TRUE(OnboardDevices().empty());
}

TEST_F(VideoMemoryTest, WithoutTheVariableNothingIsRegistered) {
  Load();
  Core->SignalReadyToLock();
  EXPECT_TRUE(Host::Settings().Settings.empty());
  // Registration gives up before installing the handler when the variable cannot be read, unlike
  // the case of a code without options.
  EXPECT_EQ(Handler(), nullptr);
  EXPECT_TRUE(OnboardDevices().empty());
}

// ---- defaults ----

TEST_F(VideoMemoryTest, TheHobAskingForAutoDeletesAVariableOfAnotherCode) {
  SetupVar(kUma, Uma(2, 1, 4));
  // Byte 38 marks the data as valid and byte 37 asks for Auto. Together they select code 0xF0,
  // which differs from the stored code 4, so the variable is deleted.
  Bytes Hob(39, 0);
  Hob[37] = 1;
  Hob[38] = 1;
  Load(std::nullopt, Hob);
  EXPECT_FALSE(Var(kUma));
  ASSERT_EQ(Host::Settings().DefaultsTables.size(), 2u);
  EXPECT_EQ(Host::Settings().DefaultsTables[0].Name, kUma);
  EXPECT_EQ(Host::Settings().DefaultsTables[0].Default, Uma(1, 1, 0xF0));
  EXPECT_EQ(Host::Settings().DefaultsTables[1].Name, u"GfxInitSetup");
  EXPECT_EQ(Host::Settings().DefaultsTables[1].Default, Bytes(14, 0));
}

TEST_F(VideoMemoryTest, AHobThatIsNotValidKeepsCodeFour) {
  SetupVar(kUma, Uma(2, 1, 0xF0));
  Bytes Hob(39, 0);
  // Without byte 38 the request in byte 37 is ignored: the variable survives with its code 0xF0,
  // and the table registered is that of code 4.
  Hob[37] = 1;
  Load(std::nullopt, Hob);
  EXPECT_TRUE(Var(kUma));
  EXPECT_EQ(Host::Settings().DefaultsTables[0].Default, Uma(0, 1, 4));
}

TEST_F(VideoMemoryTest, DefaultsFollowTheCurrentRangeCode) {
  SetupVar(kUma, Uma(3, 1, 0x81));
  Load();
  auto *Handlers = Smm<SETTING_DEFAULTS_HANDLER_PROTOCOL>(gSettingDefaultsHandlerProtocolGuid);
  ASSERT_NE(Handlers, nullptr);
  // The first handler installed is UmaVideoMemory's: custom defaults keep the
  // current bytes 0-2 over the code's default.
  SetupVar(kUma, [] { auto B = Uma(3, 1, 0x81); B[5] = 9; return B; }());
  EXPECT_EQ(InSmi([&] { return Handlers->LoadCustomDefaults(nullptr); }), EFI_SUCCESS);
  // Byte 5 went back from 9 to the default 0, while size 3, flag 1 and code 0x81 were carried
  // over.
  EXPECT_EQ(*Var(kUma), Uma(3, 1, 0x81));
  // Factory defaults load code 4's table.
  EXPECT_EQ(InSmi([&] { return Handlers->LoadFactoryDefaults(nullptr); }), EFI_SUCCESS);
  EXPECT_EQ(*Var(kUma), Uma(0, 1, 4));
  // The fourth slot is the unsupported stub.
  EXPECT_EQ(InSmi([&] { return Handlers->DefaultsHook3(nullptr); }), EFI_UNSUPPORTED);
}

TEST_F(VideoMemoryTest, GfxInitDefaultsKeepTheFirstWord) {
  SetupVar(u"GfxInitSetup", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  Load();
  auto &Table = Host::Settings().DefaultsTables[1];
  VOID *Value = nullptr;
  SETTING_PROVIDER_REQUEST Request{};
  // Direct set to 1 makes the provider read from the SMM variable service, so no session context
  // is needed.
  Request.Direct = 1;
  ASSERT_EQ(InSmi([&] { return Table.Entry.Provider[0](nullptr, &Request, &Value); }), EFI_SUCCESS);
  Bytes Got(static_cast<uint8_t *>(Value), static_cast<uint8_t *>(Value) + 14);
  EXPECT_EQ(Got, (Bytes{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The provider hands out a pool copy that its caller must free.
  InSmi([&] { return Core->Smst()->SmmFreePool(Value); });
  // A zero size deletes the variable. The provider must then answer with zeros instead of failing.
  M->variables().SetVariable(u"GfxInitSetup", &gSetupOptionsVariableGuid, 0, 0, nullptr);
  ASSERT_EQ(InSmi([&] { return Table.Entry.Provider[2](nullptr, &Request, &Value); }), EFI_SUCCESS);
  EXPECT_EQ(Bytes(static_cast<uint8_t *>(Value), static_cast<uint8_t *>(Value) + 14),
            Bytes(14, 0));
  InSmi([&] { return Core->Smst()->SmmFreePool(Value); });
}

TEST_F(VideoMemoryTest, WithoutTheDefaultsServiceTheHandlersAnswerNotStarted) {
  SetupVar(kUma, Uma(1, 1, 4));
  Host::InstallSettingsService(*Core, {true, false, true, true});
  Load(std::nullopt, std::nullopt, false);
  EXPECT_TRUE(Host::Settings().DefaultsTables.empty());
  // Registration returns before it installs a handler when the defaults protocol is not found, so
  // there is nothing to locate.
  EXPECT_EQ(Smm<SETTING_DEFAULTS_HANDLER_PROTOCOL>(gSettingDefaultsHandlerProtocolGuid), nullptr);
}

}  // namespace
