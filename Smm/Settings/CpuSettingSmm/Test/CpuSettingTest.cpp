// CpuSettingSmm driven as the settings service drives it: registration at
// SmmReadyToLock, reads and writes of the six settings, the defaults handler
// and the platform's two virtualization triggers.
#include <Testing/SettingsFixture.h>

#include <Protocol/SettingsService.h>

#include <cstring>

// Tests seed the simulated variable store, load the driver, signal ready-to-lock where they need
// the settings, and then call the installed protocols inside an SMI. Results are read back from
// the variables or from the service's record of calls. The order matters: the defaults handler
// exists after loading, but the get/set handler only after the lock, and availability bytes must
// be in place before it. Most 12-byte inputs are one of three base vectors with single bytes
// changed.
EFI_STATUS EFIAPI CpuSettingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

constexpr auto kIto = u"IntelTechnologiesOptions";
constexpr auto kRepset = u"IntelTechnologiesOptionsF10Repset";
// VTx, VTd, TXT, requests 3/4, TXT available, HT, HT available, turbo, turbo available, MP, MP available.
const std::vector<uint8_t> kAllOffered = {1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1};
// Differs from kAllOffered in byte 2 alone, so differing results come from TXT.
const std::vector<uint8_t> kTxtOn = {1, 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1};
// Has to match the driver's built-in default byte for byte; the registration test compares the
// two.
const std::vector<uint8_t> kBuiltIn = {0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 1, 1};

// V is a copy, so the shared base vectors stay intact and calls can be nested:
// With(With(kAllOffered, 7, 0), 11, 0) clears two bytes. Index must lie inside the vector.
std::vector<uint8_t> With(std::vector<uint8_t> V, size_t Index, uint8_t Value) {
  V[Index] = Value;
  return V;
}

class CpuSettingTest : public SettingsTest {
protected:
  void Load(bool Service = true) {
    // The service has to be there before the entry point runs, because the driver looks for the
    // defaults protocol only at load.
    if (Service) Host::InstallSettingsService(*Core);
    LoadStatus = Enter(CpuSettingEntry);
  }
  void Lock() { Core->SignalReadyToLock(); }
  // Returns null until a lock has registered the settings successfully, so tests that call through
  // it need Load and Lock first.
  SETTING_HANDLER_PROTOCOL *Handler() { return Smm<SETTING_HANDLER_PROTOCOL>(gProcessorOptionsSettingGuid); }
  SETTING_DEFAULTS_HANDLER_PROTOCOL *Defaults() {
    return Smm<SETTING_DEFAULTS_HANDLER_PROTOCOL>(gSettingDefaultsHandlerProtocolGuid);
  }
  EFI_STATUS Set(uint64_t Id, uint8_t Value, bool Repset = false) {
    return InSmi([&] {
      // Both calls take the same id and value; they differ only in whether the pending copy or the
      // live variable is written.
      return Repset ? Handler()->SetRepsetSetting(Id, nullptr, &Value) : Handler()->SetSetting(Id, nullptr, &Value);
    });
  }
  EFI_STATUS LoadStatus = EFI_NOT_STARTED;
};

// ---- registration ----

struct RegistrationCase {
  const char *Name;
  // An empty optional leaves the variable unwritten, which is a different case from one holding
  // zeros.
  std::optional<std::vector<uint8_t>> Ito;
  std::optional<std::vector<uint8_t>> FactoryFlags;
  std::optional<uint8_t> MeFlags;
  std::vector<std::u16string> Expected;
};

// These are the display names the service receives, whereas the driver uses the same identifiers
// for numeric ids.
const std::u16string kTurbo = u"Turbo-boost", kHt = u"Hyperthreading", kMp = u"Multi-processor",
                     kVtx = u"Virtualization Technology (VTx)",
                     kVtd = u"Virtualization Technology for Directed I/O (VTd)",
                     kTxt = u"Trusted Execution Technology (TXT)";

// Size varies so that cases can miss the expected 24 bytes by one. Byte4 is the flag that
// withdraws TXT, so Size must be above 4.
std::vector<uint8_t> Flags(size_t Size, uint8_t Byte4) {
  std::vector<uint8_t> F(Size, 0);
  F[4] = Byte4;
  return F;
}

class CpuRegistrationTest : public CpuSettingTest, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(CpuRegistrationTest, RegistersTheOfferedSettingsInIdOrder) {
  const auto &C = GetParam();
  if (C.Ito) SetupVar(kIto, *C.Ito);
  if (C.FactoryFlags) FactoryVar(u"FactoryConfigFlags", *C.FactoryFlags);
  if (C.MeFlags) FactoryVar(u"MeoptionsFactoryConfigFlags", {*C.MeFlags});
  Load();
  EXPECT_TRUE(Host::Settings().Settings.empty());  // nothing before the lock
  Lock();
  EXPECT_EQ(RegisteredNames(), C.Expected);
  // Withdrawn settings are no failure: the handler is installed even when some entries were
  // skipped.
  EXPECT_NE(Handler(), nullptr);
}

// Bytes 5, 7, 9 and 11 are the availability bytes. In "UnreadableOffersAll" both flag variables
// would withdraw TXT, yet it is offered, because they are consulted only after the options
// variable was read. The 11 zero bytes of the short case likewise withdraw nothing.
INSTANTIATE_TEST_SUITE_P(
    Availability, CpuRegistrationTest,
    ::testing::Values(
        RegistrationCase{"AllOffered", kAllOffered, {}, {}, {kTurbo, kHt, kMp, kVtx, kVtd, kTxt}},
        RegistrationCase{"TurboWithdrawn", With(kAllOffered, 9, 0), {}, {}, {kHt, kMp, kVtx, kVtd, kTxt}},
        RegistrationCase{"HtAndMpWithdrawn", With(With(kAllOffered, 7, 0), 11, 0), {}, {}, {kTurbo, kVtx, kVtd, kTxt}},
        RegistrationCase{"TxtUnavailable", With(kAllOffered, 5, 0), {}, {}, {kTurbo, kHt, kMp, kVtx, kVtd}},
        RegistrationCase{"FactoryFlagsWithdrawTxt", kAllOffered, Flags(24, 1), {}, {kTurbo, kHt, kMp, kVtx, kVtd}},
        RegistrationCase{"FactoryFlagsOf23BytesIgnored", kAllOffered, Flags(23, 1), {}, {kTurbo, kHt, kMp, kVtx, kVtd, kTxt}},
        RegistrationCase{"FactoryFlagsOf25BytesIgnored", kAllOffered, Flags(25, 1), {}, {kTurbo, kHt, kMp, kVtx, kVtd, kTxt}},
        RegistrationCase{"MeFlagsZeroWithdrawsTxt", kAllOffered, {}, 0, {kTurbo, kHt, kMp, kVtx, kVtd}},
        RegistrationCase{"MeFlagsOneKeepsTxt", kAllOffered, {}, 1, {kTurbo, kHt, kMp, kVtx, kVtd, kTxt}},
        RegistrationCase{"UnreadableOffersAll", std::nullopt, Flags(24, 1), 0, {kTurbo, kHt, kMp, kVtx, kVtd, kTxt}},
        RegistrationCase{"ShortVariableIsUnreadable", std::vector<uint8_t>(11, 0), {}, {}, {kTurbo, kHt, kMp, kVtx, kVtd, kTxt}}),
    [](const ::testing::TestParamInfo<RegistrationCase> &Info) { return std::string(Info.param.Name); });

TEST_F(CpuSettingTest, EntriesCarryPathOptionsHandlerAndId) {
  SetupVar(kIto, kAllOffered);
  Load();
  EXPECT_EQ(LoadStatus, EFI_SUCCESS);
  Lock();
  ASSERT_EQ(Host::Settings().Settings.size(), 6u);
  // Six calls with one entry each, rather than one call with six entries.
  EXPECT_EQ(Host::Settings().RegisterCallCounts, std::vector<uint32_t>(6, 1));
  for (uint64_t Id = 0; Id < 6; Id++) {
    // The position in the record equals the id because the driver registers in id order.
    const auto &S = Host::Settings().Settings[Id];
    EXPECT_EQ(S.Id, Id);
    EXPECT_EQ(S.Path, u"\\Advanced\\System Options");
    EXPECT_EQ(S.Options, (std::vector<std::u16string>{u"Disable", u"Enable"}));
    EXPECT_TRUE(S.Offered);
    EXPECT_FALSE(S.Restricted);
    EXPECT_EQ(std::memcmp(&S.Handler, &gProcessorOptionsSettingGuid, sizeof(EFI_GUID)), 0);
  }
  ASSERT_EQ(Host::Settings().DefaultsTables.size(), 1u);
  EXPECT_EQ(Host::Settings().DefaultsTables[0].Name, kIto);
  EXPECT_EQ(Host::Settings().DefaultsTables[0].Default, kBuiltIn);
}

TEST_F(CpuSettingTest, AFailedRegistrationInstallsNoHandler) {
  SetupVar(kIto, kAllOffered);
  // The service now refuses each registration, which shows that the loop does not stop at the
  // first error.
  Host::Settings().RegisterSettingResult = EFI_OUT_OF_RESOURCES;
  Load();
  Lock();
  EXPECT_EQ(Handler(), nullptr);
  EXPECT_EQ(Host::Settings().RegisterCallCounts.size(), 6u);  // every offered entry was tried
}

TEST_F(CpuSettingTest, WithoutTheServiceNothingIsRegisteredOrInstalled) {
  Load(false);
  EXPECT_EQ(LoadStatus, EFI_NOT_FOUND);
  EXPECT_EQ(Defaults(), nullptr);
  // The driver stays subscribed although its entry point reported an error, so the lock still runs
  // the callback, which finds no registration service.
  Lock();
  EXPECT_EQ(Handler(), nullptr);
}

// ---- reading and writing ----

struct WriteCase {
  const char *Name;
  std::optional<std::vector<uint8_t>> Ito;
  std::optional<std::vector<uint8_t>> Tpm;
  uint64_t Id;
  EFI_STATUS Expected;
};

class CpuWriteTest : public CpuSettingTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(CpuWriteTest, RefusalRulesFollowTheLiveVariables) {
  const auto &C = GetParam();
  // Registration happens with everything offered, and the case's own values are stored afterwards.
  // The rules must therefore read the variable at the time of the write.
  SetupVar(kIto, kAllOffered);
  Load();
  Lock();
  // A write of zero bytes deletes the variable.
  if (C.Ito) SetupVar(kIto, *C.Ito); else M->variables().SetVariable(kIto, &gSetupOptionsVariableGuid, 0, 0, nullptr);
  if (C.Tpm) SetupVar(u"TpmOptions", *C.Tpm);
  EXPECT_EQ(Set(C.Id, 1), C.Expected);
  if (C.Expected == EFI_SUCCESS) {
    // Maps the setting id to its byte: 3 is VTx at byte 0, 4 is VTd at byte 1, and 5 is TXT at
    // byte 2.
    EXPECT_EQ(Var(kIto)->at(C.Id == 3 ? 0 : C.Id == 4 ? 1 : 2), 1);
  } else if (C.Ito) {
    EXPECT_EQ(*Var(kIto), *C.Ito);  // untouched
  }
}

// A TPM variable that is missing or has one byte gives EFI_UNSUPPORTED, while two readable bytes
// with a zero give EFI_ACCESS_DENIED. Id 6 is one past the last setting and fails at the row
// lookup, before a rule is checked.
INSTANTIATE_TEST_SUITE_P(
    Rules, CpuWriteTest,
    ::testing::Values(WriteCase{"VtxWithTxtOn", kTxtOn, {}, 3, EFI_ACCESS_DENIED},
                      WriteCase{"VtdWithTxtOn", kTxtOn, {}, 4, EFI_ACCESS_DENIED},
                      WriteCase{"VtxWithTxtOff", With(kAllOffered, 0, 0), {}, 3, EFI_SUCCESS},
                      WriteCase{"VtxWithoutVariable", std::nullopt, {}, 3, EFI_UNSUPPORTED},
                      WriteCase{"TxtWithTpmOn", kAllOffered, std::vector<uint8_t>{1, 1}, 5, EFI_SUCCESS},
                      WriteCase{"TxtWithTpmByte1Off", kAllOffered, std::vector<uint8_t>{1, 0}, 5, EFI_ACCESS_DENIED},
                      WriteCase{"TxtWithVtdOff", With(kAllOffered, 1, 0), std::vector<uint8_t>{1, 1}, 5, EFI_ACCESS_DENIED},
                      WriteCase{"TxtWithoutTpmOptions", kAllOffered, {}, 5, EFI_UNSUPPORTED},
                      WriteCase{"TxtWithShortTpmOptions", kAllOffered, std::vector<uint8_t>{1}, 5, EFI_UNSUPPORTED},
                      WriteCase{"UnknownId", kAllOffered, {}, 6, EFI_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<WriteCase> &Info) { return std::string(Info.param.Name); });

TEST_F(CpuSettingTest, ReadsTheRowsByteThroughTheValueService) {
  // The values 7, 9 and 11 differ from each other and from the flags, so a read at a wrong offset
  // shows up as a wrong number.
  SetupVar(kIto, {1, 0, 0, 0, 0, 1, 7, 1, 9, 1, 11, 1});
  Load();
  Lock();
  uint8_t Out = 0;
  EXPECT_EQ(InSmi([&] { return Handler()->GetSetting(0, nullptr, &Out); }), EFI_SUCCESS);
  EXPECT_EQ(Out, 9);  // turbo at byte 8
  EXPECT_EQ(InSmi([&] { return Handler()->GetSetting(1, nullptr, &Out); }), EFI_SUCCESS);
  EXPECT_EQ(Out, 7);
  EXPECT_EQ(InSmi([&] { return Handler()->GetSetting(6, nullptr, &Out); }), EFI_NOT_FOUND);
  EXPECT_EQ(InSmi([&] { return Handler()->Reserved(0, nullptr, &Out); }), EFI_UNSUPPORTED);
}

TEST_F(CpuSettingTest, RepsetVariantsActOnTheirOwnVariableButCheckTheLiveOne) {
  // TXT is on in the live variable and off in the pending copy, so each result tells which of the
  // two was used.
  SetupVar(kIto, kTxtOn);
  SetupVar(kRepset, kAllOffered);
  Load();
  Lock();
  uint8_t Out = 0xFF;
  EXPECT_EQ(InSmi([&] { return Handler()->GetRepsetSetting(5, nullptr, &Out); }), EFI_SUCCESS);
  EXPECT_EQ(Out, 0);  // TXT of the pending copy
  // Id 0 is turbo, which has no refusal rule, so the write goes through and must change the
  // pending copy only.
  EXPECT_EQ(Set(0, 0, true), EFI_SUCCESS);
  EXPECT_EQ(Var(kRepset)->at(8), 0);
  EXPECT_EQ(Var(kIto)->at(8), 1);
  EXPECT_EQ(Set(3, 0, true), EFI_ACCESS_DENIED);  // TXT is on in the live variable
}

// ---- defaults ----

TEST_F(CpuSettingTest, FactoryDefaultsKeepVirtualizationOnWhileTxtIsOn) {
  SetupVar(kIto, kTxtOn);
  // Turbo is on in the built-in default and off in this copy, which proves that the factory copy
  // was the source.
  SetupVar(u"IntelTechnologiesOptions_FACTORY_NV", With(kBuiltIn, 8, 0));
  Load();
  EXPECT_EQ(InSmi([&] { return Defaults()->LoadFactoryDefaults(nullptr); }), EFI_SUCCESS);
  // The factory copy with bytes 0 to 2 forced to 1, although it holds 0 in all three.
  auto Expected = With(With(With(With(kBuiltIn, 8, 0), 0, 1), 1, 1), 2, 1);
  EXPECT_EQ(*Var(kIto), Expected);
}

TEST_F(CpuSettingTest, FactoryDefaultsTurnTxtOffWhileItIsOff) {
  SetupVar(kIto, kAllOffered);
  // The factory copy asks for TXT, but the live variable has it off, so byte 2 is cleared and the
  // result equals the built-in default.
  SetupVar(u"IntelTechnologiesOptions_FACTORY_NV", With(kBuiltIn, 2, 1));
  Load();
  EXPECT_EQ(InSmi([&] { return Defaults()->LoadFactoryDefaults(nullptr); }), EFI_SUCCESS);
  EXPECT_EQ(*Var(kIto), kBuiltIn);
}

TEST_F(CpuSettingTest, CustomDefaultsPreferTheCustomCopyOfTwelveBytes) {
  SetupVar(kIto, kAllOffered);
  // Each copy clears a different byte, 6 for factory and 10 for custom, so the stored result names
  // its source.
  SetupVar(u"IntelTechnologiesOptions_FACTORY_NV", With(kBuiltIn, 6, 0));
  SetupVar(u"IntelTechnologiesOptions_CUSTOM_NV", With(kBuiltIn, 10, 0));
  Load();
  EXPECT_EQ(InSmi([&] { return Defaults()->LoadCustomDefaults(nullptr); }), EFI_SUCCESS);
  EXPECT_EQ(*Var(kIto), With(kBuiltIn, 10, 0));
  // A custom copy of another size counts as absent: the factory copy is next.
  SetupVar(u"IntelTechnologiesOptions_CUSTOM_NV", std::vector<uint8_t>(13, 0));
  EXPECT_EQ(InSmi([&] { return Defaults()->LoadCustomDefaults(nullptr); }), EFI_SUCCESS);
  EXPECT_EQ(*Var(kIto), With(kBuiltIn, 6, 0));
  // Neither usable: the built-in default.
  SetupVar(u"IntelTechnologiesOptions_FACTORY_NV", std::vector<uint8_t>(11, 0));
  EXPECT_EQ(InSmi([&] { return Defaults()->LoadCustomDefaults(nullptr); }), EFI_SUCCESS);
  EXPECT_EQ(*Var(kIto), kBuiltIn);
}

TEST_F(CpuSettingTest, DefaultsForwardToTheServiceWhenThePolicyOwnsThemOrTheVariableIsUnreadable) {
  Host::InstallProcessorDefaultsPolicy(*Core, true);
  SetupVar(kIto, kTxtOn);
  Load();
  auto *D = Defaults();
  EXPECT_EQ(InSmi([&] { return D->LoadFactoryDefaults(nullptr); }), EFI_SUCCESS);
  EXPECT_EQ(InSmi([&] { return D->LoadCustomDefaults(nullptr); }), EFI_SUCCESS);
  EXPECT_EQ(InSmi([&] { return D->DefaultsHook2(nullptr); }), EFI_SUCCESS);
  EXPECT_EQ(InSmi([&] { return D->DefaultsHook4(nullptr); }), EFI_SUCCESS);
  // The slots come out as 1, 3, 4, 2: the two loads use slots 1 and 3, and hooks 2 and 4 are
  // crossed.
  EXPECT_EQ(Host::Settings().DefaultsCalls,
            (std::vector<std::string>{"slot1 IntelTechnologiesOptions", "slot3 IntelTechnologiesOptions",
                                      "slot4 IntelTechnologiesOptions", "slot2 IntelTechnologiesOptions"}));
  // With the policy out of the way, deleting the variable tests the other reason to forward.
  Host::Settings().PolicyOwnsDefaults = false;
  Host::Settings().DefaultsCalls.clear();
  M->variables().SetVariable(kIto, &gSetupOptionsVariableGuid, 0, 0, nullptr);
  EXPECT_EQ(InSmi([&] { return D->LoadFactoryDefaults(nullptr); }), EFI_SUCCESS);
  EXPECT_EQ(Host::Settings().DefaultsCalls, (std::vector<std::string>{"slot1 IntelTechnologiesOptions"}));
}

TEST_F(CpuSettingTest, DefaultsHook3TurnsTxtOff) {
  SetupVar(kIto, kTxtOn);
  // No lock is needed, since the entry point itself installs the defaults handler.
  Load();
  EXPECT_EQ(InSmi([&] { return Defaults()->DefaultsHook3(nullptr); }), EFI_SUCCESS);
  EXPECT_EQ(*Var(kIto), With(kTxtOn, 2, 0));
}

// ---- virtualization triggers ----

TEST_F(CpuSettingTest, TriggerOneInstalledBeforeLoadForcesVirtualizationFromTheEntry) {
  // VTx is off and byte 3 requests it. Attribute value 3 is non-volatile plus boot-service access.
  SetVar(kIto, gSetupOptionsVariableGuid, With(With(kAllOffered, 0, 0), 3, 1), 3);
  // Installed before the driver loads, so the callback runs inside the entry point instead of
  // through a notification.
  Host::InstallProcessorOptionsTrigger(*Core, 1);
  Load();
  EXPECT_EQ(LoadStatus, EFI_SUCCESS);
  UINT32 Attributes = 0;
  EXPECT_EQ(*Var(kIto, gSetupOptionsVariableGuid, &Attributes), With(kAllOffered, 3, 1));
  EXPECT_EQ(Attributes, 3u);  // written back with its own attributes
  // A 32-bit 2 in little-endian order.
  EXPECT_EQ(*Var(u"PlatformConfigurationChange", gPlatformConfigurationChangeGuid, &Attributes),
            (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(Attributes, 3u);
}

TEST_F(CpuSettingTest, TriggerTwoAfterLoadAppliesTheFactoryValues) {
  // Both technologies are off but only VTd has a request, in byte 4. The factory values turn both
  // on, so VTx staying 0 shows that the request byte decides.
  SetupVar(kIto, With(With(With(kAllOffered, 0, 0), 1, 0), 4, 1));
  Host::InstallFactoryValues(*Core, With(With(kBuiltIn, 0, 1), 1, 1));
  Load();
  // Loading alone applies nothing; the change appears only once the trigger is installed.
  EXPECT_FALSE(Var(u"PlatformConfigurationChange", gPlatformConfigurationChangeGuid));
  Host::InstallProcessorOptionsTrigger(*Core, 2);
  EXPECT_EQ(Var(kIto)->at(0), 0);  // no request in byte 3
  EXPECT_EQ(Var(kIto)->at(1), 1);
  EXPECT_TRUE(Var(u"PlatformConfigurationChange", gPlatformConfigurationChangeGuid));
}

TEST_F(CpuSettingTest, TriggerTwoFallsBackToTheBuiltInDefault) {
  // VTx starts at 1, so the 0 at the end must come from the built-in default.
  SetupVar(kIto, With(kAllOffered, 3, 1));
  Host::InstallFactoryValues(*Core, std::nullopt);
  Load();
  Host::InstallProcessorOptionsTrigger(*Core, 2);
  EXPECT_EQ(Var(kIto)->at(0), 0);
}

TEST_F(CpuSettingTest, TriggerOneWithoutRequestsWritesNothing) {
  SetupVar(kIto, kAllOffered);
  Load();
  Host::InstallProcessorOptionsTrigger(*Core, 1);
  // The absent change variable shows that the routine returned before its first write.
  EXPECT_FALSE(Var(u"PlatformConfigurationChange", gPlatformConfigurationChangeGuid));
}

TEST_F(CpuSettingTest, TriggerOneRefusesAVariableOfAnotherSize) {
  SetupVar(kIto, std::vector<uint8_t>(13, 1));
  // With the trigger present before loading, the callback's error shows up in the entry point's
  // status.
  Host::InstallProcessorOptionsTrigger(*Core, 1);
  Load();
  EXPECT_EQ(LoadStatus, EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(*Var(kIto), std::vector<uint8_t>(13, 1));
}

}  // namespace
