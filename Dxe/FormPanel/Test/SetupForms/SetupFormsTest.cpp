// The setup's own four form sets, as ConfigPagesDxe's build makes them,
// through the browser's parser, condition evaluation and stores: the
// visibility rules over store fixtures, and the board's first-boot setting
// variables as the browser's copies start from them.
#include "BrowserFixture.h"

#include <Services/BoardSettingStandIn.h>
#include <PlatformServices.h>
#include <Reporters.h>

#include "SetupFormPackages.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace {

using Blob = SetupFormBlob;
const auto &kSets = kSetupFormBlobs;

uint16_t Read16(const UINT8 *P) { return uint16_t(P[0] | P[1] << 8); }

// Calls Visit for every opcode of a form set's package (a UINT32 length, then the forms package).
void ForEachOpcode(const UINT8 *Blob, const std::function<void(const UINT8 *Op)> &Visit) {
  UINT32 Total;
  std::memcpy(&Total, Blob, 4);
  const UINT8 *P = Blob + 4;
  for (UINT32 Pos = 4; Pos + 2 <= Total - 4;) {
    const UINT8 Size = P[Pos + 1] & 0x7F;
    ASSERT_GE(Size, 2);
    Visit(P + Pos);
    Pos += Size;
  }
}

// A store as a form set declares it.
struct DeclaredStore {
  std::u16string Name;
  EFI_VARSTORE_ID Id;
  UINT16 Size;
  EFI_GUID Guid;
};

// The stores one set declares, in its order.
std::vector<DeclaredStore> StoresOf(const UINT8 *Blob) {
  std::vector<DeclaredStore> Out;
  ForEachOpcode(Blob, [&](const UINT8 *Op) {
    if (Op[0] != EFI_IFR_VARSTORE_OP) return;
    DeclaredStore S{u"", Read16(Op + 18), Read16(Op + 20), {}};
    std::memcpy(&S.Guid, Op + 2, sizeof(EFI_GUID));
    for (const UINT8 *C = Op + 22; *C != 0; ++C) S.Name.push_back(char16_t(*C));
    Out.push_back(S);
  });
  return Out;
}

// The stores the four sets declare, by name.
const std::map<std::u16string, DeclaredStore> &DeclaredStores() {
  static const std::map<std::u16string, DeclaredStore> Out = [] {
    std::map<std::u16string, DeclaredStore> M;
    for (const Blob &B : kSets)
      for (const DeclaredStore &S : StoresOf(B.Bytes)) M[S.Name] = S;
    return M;
  }();
  return Out;
}

const DeclaredStore &StoreNamed(std::string_view Name) {
  static const DeclaredStore kNone{};
  auto It = DeclaredStores().find(std::u16string(Name.begin(), Name.end()));
  if (It != DeclaredStores().end()) return It->second;
  ADD_FAILURE() << "no store " << Name;
  return kNone;
}

}  // namespace

// The four form sets loaded by the browser, each with a driver whose config
// access keeps its stores.
struct SetupForms : BrowserTest {
  void SetUp() override {
    BrowserTest::SetUp();
    Start();
    for (const Blob &B : kSets) {
      std::vector<FormDriver::Store> Stores;
      for (const DeclaredStore &Declared : StoresOf(B.Bytes)) {
        FormDriver::Store S;
        S.Guid = Declared.Guid;
        S.Name = Declared.Name;
        S.Bytes.assign(Declared.Size, 0);
        Stores.push_back(S);
      }
      FormDriver &D = NewDriver(Stores);
      std::vector<UINT8> List = SetupFormPackageList(B);
      EFI_HII_HANDLE Handle = nullptr;
      ASSERT_EQ(Hii->Database()->NewPackageList(Hii->Database(),
                                                reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data()),
                                                D.Handle, &Handle),
                EFI_SUCCESS);
      StringsHandle = Handle;
    }
    ASSERT_EQ(SetupBrowserInitialize(TRUE), EFI_SUCCESS);
    ASSERT_EQ(mFormsetCount, 4);
  }

  FORMSET_RECORD *Set(const EFI_GUID &Guid) {
    for (UINT16 K = 0; K < mFormsetCount; ++K)
      if (CompareGuid(&mFormsets[K]->FormSetGuid, &Guid)) return mFormsets[K];
    return nullptr;
  }
  FORM_RECORD *Form(const EFI_GUID &SetGuid, UINT16 Id) {
    FORMSET_RECORD *S = Set(SetGuid);
    for (UINT16 K = 0; S != nullptr && K < S->FormCount; ++K)
      if (S->Forms[K]->FormId == Id) {
        mNav.Form = S->Forms[K];
        EXPECT_EQ(LayoutPage(S->Forms[K]), EFI_SUCCESS);
        return S->Forms[K];
      }
    ADD_FAILURE() << "no form " << Id;
    return nullptr;
  }
  // The first id whose en-US text is Text, as the HII database gives the
  // setup's strings (every set carries the same strings package).
  EFI_STRING_ID EnUsString(std::string_view Text) {
    static std::map<std::string, EFI_STRING_ID> Known;
    auto [It, Added] = Known.try_emplace(std::string(Text), EFI_STRING_ID(0));
    const std::u16string Wanted(Text.begin(), Text.end());  // the prompts asked for are ASCII
    for (UINT32 Id = 1; Added && It->second == 0 && Id <= 0xFFFF; ++Id) {
      CHAR16 *S = HiiGetString(StringsHandle, EFI_STRING_ID(Id), "en-US");
      if (S == nullptr) continue;
      if (reinterpret_cast<const char16_t *>(S) == Wanted) It->second = EFI_STRING_ID(Id);
      FreePool(S);
    }
    if (It->second == 0) ADD_FAILURE() << "no setup string \"" << Text << "\"";
    return It->second;
  }
  static void Put(std::string_view Store, UINT16 Byte, UINT8 Value) {
    UINT8 *B = GetVarStoreBuffer(StoreNamed(Store).Id);
    ASSERT_NE(B, nullptr) << Store;
    B[Byte] = Value;
  }

  // One instance of a prompt as the page shows it.
  struct Seen {
    bool Hidden, Grayed;
    std::vector<std::u16string> Options;  // one-of: the option texts in order
    size_t Instance = 0;                   // its place among the prompt's instances
  };
  std::vector<Seen> Instances(FORM_RECORD *F, std::string_view Prompt) {
    const EFI_STRING_ID Id = Prompt.empty() ? EFI_STRING_ID(STR_EMPTY) : EnUsString(Prompt);
    std::vector<Seen> Out;
    for (UINT32 K = 0; K < F->StatementCount; ++K) {
      STATEMENT *S = F->Statements[K];
      if (S->Opcode == EFI_IFR_ONE_OF_OPTION_OP) continue;
      STATEMENT_INFO Info;
      if (EFI_ERROR(GetStatementInfo(S, &Info))) continue;
      if (Info.VarStoreName != nullptr) FreePool(Info.VarStoreName);
      if (Info.PromptId != Id) continue;
      STATEMENT_STATE State = {};
      EXPECT_EQ(GetStatementState(S, &State), EFI_SUCCESS);
      Seen One{bool(State.Hidden), bool(State.Grayed), {}, Out.size()};
      if (S->Opcode == EFI_IFR_ONE_OF_OP) {
        UINT8 Count = 0;
        ONE_OF_OPTION_STATEMENT **Options = nullptr;
        EXPECT_EQ(CollectOptions(S, &Count, &Options), EFI_SUCCESS);
        for (UINT8 J = 0; J < Count; ++J) One.Options.push_back(Options[J]->Option.Text);
        if (Options != nullptr) FreePool(Options);
      }
      Out.push_back(One);
    }
    EXPECT_FALSE(Out.empty()) << Prompt;
    return Out;
  }
  // The instances the page shows.
  std::vector<Seen> Shown(FORM_RECORD *F, std::string_view Prompt) {
    std::vector<Seen> Out;
    for (Seen &S : Instances(F, Prompt))
      if (!S.Hidden) Out.push_back(S);
    return Out;
  }
  bool Visible(FORM_RECORD *F, std::string_view Prompt) { return !Shown(F, Prompt).empty(); }
  bool Grayed(FORM_RECORD *F, std::string_view Prompt) {
    auto S = Shown(F, Prompt);
    return !S.empty() && S[0].Grayed;
  }

  EFI_HII_HANDLE StringsHandle = nullptr;
};

namespace {

// Whether the text line showing Value (its second string) is shown.
bool ValueShown(FORM_RECORD *F, EFI_STRING_ID Value) {
  for (UINT32 K = 0; K < F->StatementCount; ++K) {
    STATEMENT *S = F->Statements[K];
    if (S->Opcode != EFI_IFR_TEXT_OP || reinterpret_cast<TEXT_STATEMENT *>(S)->TextTwo.StringId != Value) continue;
    STATEMENT_STATE State = {};
    EXPECT_EQ(GetStatementState(S, &State), EFI_SUCCESS);
    return !State.Hidden;
  }
  ADD_FAILURE() << "no text line with value " << Value;
  return false;
}

using std::u16string;
using Options = std::vector<u16string>;

}  // namespace

// With SetupMiscMemFlags all zero, as the setup driver writes it at start:
// the edit lock greys what it covers and leaves its exceptions alone.
TEST_F(SetupForms, TheEditLockAndItsExceptions) {
  struct Case {
    const EFI_GUID *Set;
    UINT16 Form;
    const char *Prompt;
    bool Hidden, LockedGray, UnlockedGray;
  };
  const Case Cases[] = {
      {&gSetupMainFormsetGuid, 1, "Update System BIOS", false, true, false},
      {&gSetupMainFormsetGuid, 10, "BIOS Rollback Policy", false, true, false},
      {&gSetupMainFormsetGuid, 10, "Allow BIOS Updates Using a Network", false, false, false},
      {&gSetupMainFormsetGuid, 8, "Asset Tracking Number", false, true, false},
      {&gSetupSecurityFormsetGuid, 1, "Create BIOS Administrator Password", false, true, false},
      {&gSetupSecurityFormsetGuid, 1, "Change BIOS Administrator Password", true, true, false},
      {&gSetupSecurityFormsetGuid, 1, "Create POST Power-On Password", false, false, false},
      {&gSetupSecurityFormsetGuid, 1, "Password Policies", false, true, true},  // no password yet
      {&gSetupSecurityFormsetGuid, 1, "Physical Presence Interface", false, true, false},
      {&gSetupSecurityFormsetGuid, 2, "Prompt for Admin password on F9 (Boot Menu)", false, false, false},
      {&gSetupSecurityFormsetGuid, 3, "TPM Device", false, true, false},
      {&gSetupSecurityFormsetGuid, 3, "TPM State", false, true, true},  // SecurtiyMemFlags 0 is 0
      {&gSetupAdvancedFormsetGuid, 2, "Startup Delay (sec.)", false, false, false},
      {&gSetupAdvancedFormsetGuid, 2, "Fast Boot", false, true, false},
      {&gSetupAdvancedFormsetGuid, 6, "Integrated Video", true, true, true},  // no graphics bytes either
      {&gSetupAdvancedFormsetGuid, 6, "Video memory size", true, true, true},
      {&gSetupAdvancedFormsetGuid, 6, "Wake On LAN", false, true, false},
      {&gSetupAdvancedFormsetGuid, 7, "Restrict USB Devices", false, false, false},
      {&gSetupAdvancedFormsetGuid, 32773, "Deep sleep", true, true, true},  // no deep-sleep support
      {&gSetupAdvancedFormsetGuid, 32773, "Runtime Power Management", false, true, false},
      {&gSetupAdvancedFormsetGuid, 34817, "PCIE Port Enable", false, false, false},
      {&gSetupAdvancedFormsetGuid, 11, "Enable MS UEFI CA key", false, true, true},  // own condition only
  };
  for (bool Unlocked : {false, true}) {
    Put("SetupMiscMemFlags", 0, Unlocked ? 1 : 0);
    for (const Case &C : Cases) {
      FORM_RECORD *F = Form(*C.Set, C.Form);
      ASSERT_NE(F, nullptr);
      auto All = Instances(F, C.Prompt);
      const bool Hidden = std::all_of(All.begin(), All.end(), [](const Seen &S) { return S.Hidden; });
      EXPECT_EQ(Hidden, C.Hidden) << C.Prompt << (Unlocked ? " unlocked" : " locked");
      if (!Hidden)
        EXPECT_EQ(Grayed(F, C.Prompt), Unlocked ? C.UnlockedGray : C.LockedGray)
            << C.Prompt << (Unlocked ? " unlocked" : " locked");
    }
  }
}

// The byte settings that change which lines a family shows, and with which options.
TEST_F(SetupForms, FamiliesFollowTheirBytes) {
  Put("SetupMiscMemFlags", 0, 1);  // settings unlocked
  // Serial resources: ports A and B present.
  Put("PlatformSupport", 18, 1);
  Put("PlatformSupport", 19, 1);
  FORM_RECORD *Ports = Form(gSetupAdvancedFormsetGuid, 7);
  ASSERT_EQ(Shown(Ports, "I/O Address A").size(), 1u);
  EXPECT_TRUE(Shown(Ports, "I/O Address C").empty());  // port C absent
  Put("LockLegacyResources", 0, 1);                  // A at 3F8
  Ports = Form(gSetupAdvancedFormsetGuid, 7);
  auto B = Shown(Ports, "I/O Address B");
  ASSERT_EQ(B.size(), 1u);
  EXPECT_EQ(B[0].Options, (Options{u"Auto", u"2F8", u"3E8", u"2E8"}));
  Put("LockLegacyResources", 2, 2);  // B at 2F8
  Ports = Form(gSetupAdvancedFormsetGuid, 7);
  auto A = Shown(Ports, "I/O Address A");
  ASSERT_EQ(A.size(), 1u);
  EXPECT_EQ(A[0].Options, (Options{u"Auto", u"3F8", u"3E8", u"2E8"}));
  auto Irq = Shown(Ports, "Interrupt A");
  ASSERT_EQ(Irq.size(), 1u);
  EXPECT_EQ(Irq[0].Options, (Options{u"Auto", u"IRQ 3", u"IRQ 4", u"IRQ 5", u"IRQ 10"}));

  // Expansion slots: line 1 present, labelled by byte 7.
  Put("ExpansionSlotInfo", 1, 1);
  Put("ExpansionSlotInfo", 7, 6);
  FORM_RECORD *System = Form(gSetupAdvancedFormsetGuid, 5);
  auto X16 = Shown(System, "PCI Express x16 Slot 1");
  ASSERT_EQ(X16.size(), 1u);
  EXPECT_EQ(X16[0].Instance, 1u);  // the line-1 instance, which writes ExpansionSlotConfig byte 1
  EXPECT_TRUE(Shown(System, "Expansion Slot 0").empty());

  // USB: a Front group of one port shows the group and no port line; three ports show lines 1-3.
  Put("ExUsbPortImplementation2", 0, 1);
  Put("ExUsbPortImplementation2", 1, 1);
  Ports = Form(gSetupAdvancedFormsetGuid, 7);
  EXPECT_TRUE(Visible(Ports, "Front USB Ports"));
  EXPECT_FALSE(Visible(Ports, "  Front USB Port 1"));
  EXPECT_FALSE(Visible(Ports, "  Front USB Port 2"));
  Put("ExUsbPortImplementation2", 1, 3);
  Ports = Form(gSetupAdvancedFormsetGuid, 7);
  for (const char *Line : {"  Front USB Port 1", "  Front USB Port 2", "  Front USB Port 3"})
    EXPECT_TRUE(Visible(Ports, Line)) << Line;
  EXPECT_FALSE(Visible(Ports, "  Front USB Port 4"));
  EXPECT_TRUE(Grayed(Ports, "  Front USB Port 1"));  // the group is off
  Put("ExUsbPortConfig2", 0, 1);
  Ports = Form(gSetupAdvancedFormsetGuid, 7);
  EXPECT_FALSE(Grayed(Ports, "  Front USB Port 1"));

  // SATA: port 2 as mSATA.
  Put("SataPortImplemented", 2, 1);
  Put("SataPortImplemented", 3, 1);
  Put("SataPortImplemented", 6, 2);
  Ports = Form(gSetupAdvancedFormsetGuid, 7);
  EXPECT_FALSE(Visible(Ports, "SATA2"));
  EXPECT_TRUE(Visible(Ports, "SATA3"));
  auto Msata = Shown(Ports, "mSATA");
  ASSERT_EQ(Msata.size(), 1u);
  EXPECT_EQ(Msata[0].Instance, 2u);
}

TEST_F(SetupForms, VideoMemoryPowerLossAndCoverSensorInstances) {
  Put("SetupMiscMemFlags", 0, 1);
  Put("UmaVideoMemory", 1, 1);
  struct Row {
    UINT8 Code;
    Options Expected;
  };
  const Row Rows[] = {
      {1, {u"32 MB", u"64 MB"}},
      {3, {u"32 MB", u"64 MB", u"128 MB", u"256 MB"}},
      {5, {u"32 MB", u"64 MB", u"128 MB", u"256 MB", u"512 MB", u"1024 MB"}},
      {240, {u"Auto", u"128 MB", u"256 MB", u"512 MB"}},
      {129, {u"64 MB", u"128 MB", u"256 MB", u"512 MB"}},
      {7, {}},  // no instance for an unknown code
  };
  for (const Row &R : Rows) {
    Put("UmaVideoMemory", 2, R.Code);
    auto V = Shown(Form(gSetupAdvancedFormsetGuid, 6), "Video memory size");
    if (R.Expected.empty()) {
      EXPECT_TRUE(V.empty()) << int(R.Code);
    } else {
      ASSERT_EQ(V.size(), 1u) << int(R.Code);
      EXPECT_EQ(V[0].Options, R.Expected) << int(R.Code);
    }
  }

  // "After Power Loss": the single greyed "Power On" while keyboard power-on is set.
  auto Loss = Shown(Form(gSetupAdvancedFormsetGuid, 2), "After Power Loss");
  ASSERT_EQ(Loss.size(), 1u);
  EXPECT_EQ(Loss[0].Options, (Options{u"Power Off", u"Power On", u"Previous State"}));
  Put("PwrOnFromKBPort", 0, 1);
  Loss = Shown(Form(gSetupAdvancedFormsetGuid, 2), "After Power Loss");
  ASSERT_EQ(Loss.size(), 1u);
  EXPECT_EQ(Loss[0].Options, (Options{u"Power On"}));
  EXPECT_TRUE(Loss[0].Grayed);

  // "Cover Removal Sensor": hidden without a sensor; the password option needs an administrator password.
  FORM_RECORD *Cover = Form(gSetupSecurityFormsetGuid, 32800);
  EXPECT_TRUE(Shown(Cover, "Cover Removal Sensor").empty());
  Put("SmartCoverInfo", 0, 1);
  auto Sensor = Shown(Form(gSetupSecurityFormsetGuid, 32800), "Cover Removal Sensor");
  ASSERT_EQ(Sensor.size(), 1u);
  EXPECT_EQ(Sensor[0].Options, (Options{u"Disabled", u"Notify user"}));
  Put("SetupMiscMemFlags", 1, 1);
  Sensor = Shown(Form(gSetupSecurityFormsetGuid, 32800), "Cover Removal Sensor");
  ASSERT_EQ(Sensor.size(), 1u);
  EXPECT_EQ(Sensor[0].Options, (Options{u"Disabled", u"Notify user", u"Administrator password"}));
  EXPECT_TRUE(Visible(Form(gSetupSecurityFormsetGuid, 1), "Change BIOS Administrator Password"));
  EXPECT_FALSE(Grayed(Form(gSetupSecurityFormsetGuid, 1), "Password Policies"));
}

TEST_F(SetupForms, SystemInformationLines) {
  FORM_RECORD *Advanced = Form(gSetupMainFormsetGuid, 3);
  EXPECT_FALSE(ValueShown(Advanced, STR_MEMSLOT_44));
  Put("QxCpuFlags", 0, 1);
  Put("QxCpuFlags", 2, 2);
  Put("SetupMemFlags", 1, 3);
  Advanced = Form(gSetupMainFormsetGuid, 3);
  EXPECT_TRUE(ValueShown(Advanced, STR_MEMSLOT_44));
  EXPECT_TRUE(ValueShown(Advanced, STR_MEMSLOT_45));
  EXPECT_FALSE(ValueShown(Advanced, STR_MEMSLOT_46));
  EXPECT_FALSE(ValueShown(Advanced, STR_MEMSLOT_4C));  // processor 2 absent
  // Three feature-byte lines.
  EXPECT_TRUE(ValueShown(Advanced, STR_SYSINFO_0F));
  EXPECT_TRUE(ValueShown(Advanced, STR_SYSINFO_10));
  EXPECT_TRUE(ValueShown(Advanced, STR_SYSINFO_11));
  EXPECT_FALSE(ValueShown(Advanced, STR_SYSINFO_12));
  // The basic page: no feature byte, board id or CT number, and the link.
  FORM_RECORD *Basic = Form(gSetupMainFormsetGuid, 2);
  EXPECT_FALSE(ValueShown(Basic, STR_SYSINFO_0F));
  EXPECT_FALSE(ValueShown(Basic, STR_SYSINFO_16));
  EXPECT_TRUE(Visible(Basic, "Show Advanced System Information"));
  Put("SetupMemFlags", 2, 1);
  Basic = Form(gSetupMainFormsetGuid, 2);
  EXPECT_TRUE(ValueShown(Basic, STR_SYSINFO_16));
  EXPECT_FALSE(Visible(Basic, "Show Advanced System Information"));
}

namespace {

std::vector<Host::FormPackageBlob> FormBlobs() {
  std::vector<Host::FormPackageBlob> Out;
  for (const Blob &B : kSets) Out.push_back(B.Bytes);
  return Out;
}

}  // namespace

// The board stand-in's first-boot variables: each missing store of the four
// sets with attributes NV+BS+RT, its declared size, the defaults the packages
// declare and the board's bytes; variables that exist, the factory's stores
// and the display flags the setup driver writes itself are left alone, and a
// second start writes nothing.
TEST_F(SetupForms, BoardSettingVariablesCarryTheFormDefaults) {
  const UINT8 Policy = 2;
  ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(u"TpmPolicy"), &gSetupOptionsVariableGuid, 3, 1,
                             const_cast<UINT8 *>(&Policy)),
            EFI_SUCCESS);
  Host::BoardSetupSettings Board;
  Board.Variables = {{u"ExUsbPortImplementation2", 0, {1, 4}}, {u"NoSuchStore", 0, {1}}};
  Host::VariableStore &Vars = Host::Machine::Get().variables();
  const std::vector<std::u16string> Written = Host::WriteBoardSettingVariables(Vars, FormBlobs(), &Board);
  auto Read = [&](const char16_t *Name, const EFI_GUID &Guid, UINT32 *Attributes = nullptr) {
    std::vector<UINT8> Bytes(600);
    UINTN Size = Bytes.size();
    EFI_GUID G = Guid;
    if (EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(Name), &G, Attributes, &Size, Bytes.data()))) return std::vector<UINT8>();
    Bytes.resize(Size);
    return Bytes;
  };
  for (const char16_t *Name : {u"FactoryConfigFlags", u"QX_MUD", u"BuildId", u"FactoryConfig",
                                u"MeoptionsFactoryConfigFlags", u"QX_TAGS", u"SetupMiscMemFlags", u"SetupMemFlags",
                                u"SecurtiyMemFlags", u"MudAndSysIdsDisplay", u"RestoreApplyDisplay", u"PwDisplay",
                                u"PlatformSupport", u"QxCpuFlags"}) {
    EXPECT_TRUE(DeclaredStores().count(Name)) << Host::Utf16ToUtf8(Name);
    EXPECT_EQ(std::count(Written.begin(), Written.end(), Name), 0) << Host::Utf16ToUtf8(Name);
  }
  EXPECT_EQ(std::count(Written.begin(), Written.end(), u"TpmPolicy"), 0);
  EXPECT_EQ(Read(u"TpmPolicy", gSetupOptionsVariableGuid), std::vector<UINT8>{2});
  struct Expect {
    const char *Store;
    std::vector<std::pair<UINT16, UINT8>> Bytes;
  };
  const Expect Checks[] = {
      {"QX_BootOptions", {{0, 1}, {2, 0}, {4, 1}, {5, 1}}},
      {"QX_DeviceOptions", {{0, 1}, {1, 1}, {3, 0}}},
      {"LegacyPortOptions", {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}},
      {"QX_SecurityOptions", {{0, 8}, {1, 0}}},
      {"QX_UefiBootOrder", {{77, 1}}},
      {"PowerButtonOverrideConfig", {{0, 1}}},
      {"QxNetUpdateBiosViaNetwork", {{0, 1}}},
      {"QxNetBiosUpdateFrequencyType", {{0, 2}}},
      {"QxNetworkTransferOptDataTransferTimeout", {{0, 30}, {1, 0}}},
      {"ExUsbPortConfig2", {{69, 10}, {70, 0}}},
      {"ExUsbPortImplementation2", {{0, 1}, {1, 4}, {2, 0}}},
      {"ChipsetAdvancedSetupoptions", {{152, 6}, {154, 4}, {156, 8}, {158, 2}, {160, 10}, {162, 2}, {170, 2}}},
      {"MeOptions", {{12, 0}, {19, 0}}},
      {"BiosPowerOn", {{7, 0}, {9, 0}}},
  };
  for (const Expect &E : Checks) {
    SCOPED_TRACE(E.Store);
    const DeclaredStore &St = StoreNamed(E.Store);
    std::u16string Name(E.Store, E.Store + std::strlen(E.Store));
    EXPECT_EQ(std::count(Written.begin(), Written.end(), Name), 1);
    UINT32 Attributes = 0;
    std::vector<UINT8> V = Read(Name.c_str(), St.Guid, &Attributes);
    ASSERT_EQ(V.size(), St.Size);
    EXPECT_EQ(Attributes, UINT32(EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                 EFI_VARIABLE_RUNTIME_ACCESS));
    for (auto [At, Value] : E.Bytes) EXPECT_EQ(V[At], Value) << "byte " << At;
  }
  EXPECT_TRUE(Host::WriteBoardSettingVariables(Vars, FormBlobs(), &Board).empty());
}

// The real default board as the platform leaves it before its first start
// (every write the simulated platform makes then, in its order, so that one
// that wrote a setting store before the board's settings would keep them
// out), through the browser's own conditions: its every setting names a byte
// of a store the forms declare and reaches that variable, written at the
// declared size; setup then shows the processor technologies, integrated
// video and 256 MB of video memory, and the charging threshold its declared
// default.
TEST_F(SetupForms, TheDefaultBoardsSettingsReachSetup) {
  const Host::BoardDescription *Board = Host::FindBoard("default");
  ASSERT_NE(Board, nullptr);
  Host::VariableStore &Vars = Host::Machine::Get().variables();
  Host::RegisterPlatformPreBootWrites(*Board);
  Host::MachineReporters().RunPreBootWrites(Host::Machine::Get());
  const std::map<std::u16string, DeclaredStore> &Declared = DeclaredStores();
  for (const Host::BoardSettingBytes &B : Board->Setup.Variables) {
    const std::string Name(B.Variable.begin(), B.Variable.end());
    SCOPED_TRACE(Name);
    auto St = Declared.find(B.Variable);
    ASSERT_NE(St, Declared.end());
    EXPECT_LE(B.Offset + B.Bytes.size(), St->second.Size);
    const Host::VariableStore::Entry *E = Vars.Find(B.Variable, St->second.Guid);
    ASSERT_NE(E, nullptr);
    ASSERT_EQ(E->Data.size(), St->second.Size);
    EXPECT_TRUE(std::equal(B.Bytes.begin(), B.Bytes.end(), E->Data.begin() + B.Offset));
  }
  // The browser's copies start from the variables, as its extraction makes them.
  for (const Host::VariableStore::Entry &E : Vars.Entries()) {
    auto St = Declared.find(E.Name);
    if (St == Declared.end() || !CompareGuid(&St->second.Guid, &E.Guid)) continue;
    UINT8 *Buffer = GetVarStoreBuffer(St->second.Id);
    ASSERT_NE(Buffer, nullptr);
    std::memcpy(Buffer, E.Data.data(), std::min<size_t>(E.Data.size(), St->second.Size));
  }
  EXPECT_EQ(Vars.Find(u"TpmOptions", gSetupOptionsVariableGuid)->Data.size(), 4u);
  Put("SetupMiscMemFlags", 0, 1);  // no administrator password: the platform unlocks the settings

  FORM_RECORD *System = Form(gSetupAdvancedFormsetGuid, 5);
  for (const char *Line : {"Turbo-boost", "Hyperthreading", "Multi-processor", "Virtualization Technology (VTx)",
                           "Virtualization Technology for Directed I/O (VTd)"})
    EXPECT_TRUE(Visible(System, Line)) << Line;
  FORM_RECORD *Devices = Form(gSetupAdvancedFormsetGuid, 6);
  EXPECT_TRUE(Visible(Devices, "Integrated Video"));
  EXPECT_FALSE(Grayed(Devices, "Integrated Video"));
  auto Video = Shown(Devices, "Video memory size");
  ASSERT_EQ(Video.size(), 1u);
  EXPECT_EQ(Video[0].Options, (Options{u"32 MB", u"64 MB", u"128 MB", u"256 MB", u"512 MB"}));
  EXPECT_EQ(GetVarStoreBuffer(StoreNamed("UmaVideoMemory").Id)[0], 3);  // "256 MB"
  FORM_RECORD *Ports = Form(gSetupAdvancedFormsetGuid, 7);
  EXPECT_TRUE(Visible(Ports, "in sleep/off if battery below (%):"));
  const UINT8 *Usb = GetVarStoreBuffer(StoreNamed("ExUsbPortConfig2").Id);
  EXPECT_EQ(Usb[69] | Usb[70] << 8, 10);
}
