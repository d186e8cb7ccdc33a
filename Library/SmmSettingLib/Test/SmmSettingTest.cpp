// The shared SMM setting routines: reads that give nothing away on failure,
// the call-now-or-later registration, and the pending-copy name.
#include <Testing/SettingsFixture.h>

#include <Library/MemoryAllocationLib.h>
#include <Library/SmmSettingLib.h>

namespace {

// Exercises the shared SMM routines against the fixture's simulated core. Variables are seeded
// with SetupVar, and this GUID stands for a protocol that is absent until a test installs it.
// Count serves as the callback, and its global counter shows whether and when a notification ran.
// Output variables start with marker values, so a test can tell a written result from an untouched
// one.
EFI_GUID kProbeGuid = {0x3c2a7f10, 0x5b6e, 0x4d81, {0x9a, 0x44, 0x0e, 0x71, 0x2d, 0xc3, 0x58, 0x6b}};
int gCalls = 0;
EFI_STATUS EFIAPI Count(CONST EFI_GUID *, VOID *, EFI_HANDLE) {
  gCalls++;
  return EFI_SUCCESS;
}

class SmmSettingLibTest : public SettingsTest {
protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // The counter outlives each test object, so it is cleared here to keep one test's calls out of
    // the next.
    gCalls = 0;
  }
  // Installs the probe protocol from within an SMI, with no interface, since the tests only need
  // its arrival to trigger Count.
  void InstallProbe() {
    Core->RunInsideSmi([&] {
      EFI_HANDLE Handle = nullptr;
      gSmst->SmmInstallProtocolInterface(&Handle, &kProbeGuid, EFI_NATIVE_INTERFACE, nullptr);
    });
  }
};

TEST_F(SmmSettingLibTest, GetVariableAllocReadsTheWholeVariableOrNothing) {
  SetupVar(u"Probe", {1, 2, 3, 4, 5});
  VOID *Buffer = reinterpret_cast<VOID *>(1);
  UINTN Size = 99;
  EXPECT_EQ(SmmGetVariableAlloc((CHAR16 *)u"Probe", &gSetupOptionsVariableGuid, &Buffer, &Size), EFI_SUCCESS);
  ASSERT_NE(Buffer, nullptr);
  EXPECT_EQ(Size, 5u);
  // The returned buffer must lie in SMRAM, not merely hold the right bytes.
  EXPECT_TRUE(Core->OverlapsSmram(uint64_t(uintptr_t(Buffer)), Size));
  EXPECT_EQ(Bytes(static_cast<uint8_t *>(Buffer), static_cast<uint8_t *>(Buffer) + 5), (Bytes{1, 2, 3, 4, 5}));
  FreePool(Buffer);
  // Buffer still holds the freed address and Size still holds 5, so the NULL and 0 below prove
  // that a failed read clears both outputs.
  EXPECT_EQ(SmmGetVariableAlloc((CHAR16 *)u"Missing", &gSetupOptionsVariableGuid, &Buffer, &Size), EFI_NOT_FOUND);
  EXPECT_EQ(Buffer, nullptr);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(SmmGetVariableAlloc(nullptr, &gSetupOptionsVariableGuid, &Buffer, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(SmmGetVariableAlloc((CHAR16 *)u"Probe", &gSetupOptionsVariableGuid, nullptr, nullptr),
            EFI_INVALID_PARAMETER);
}

TEST_F(SmmSettingLibTest, ByteReadsRefuseVariablesThatHoldTooLittle) {
  SetupVar(u"Probe", {1, 2, 3});
  uint8_t Out[4] = {9, 9, 9, 9};
  EXPECT_EQ(SmmGetVariableBytes((CHAR16 *)u"Probe", &gSetupOptionsVariableGuid, nullptr, Out, 4, FALSE),
            EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Out[0], 9);  // untouched
  // Two of the three stored bytes are asked for: refused with Exact, accepted by the next call
  // without it.
  EXPECT_EQ(SmmGetVariableBytes((CHAR16 *)u"Probe", &gSetupOptionsVariableGuid, nullptr, Out, 2, TRUE),
            EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(SmmGetVariableBytes((CHAR16 *)u"Probe", &gSetupOptionsVariableGuid, nullptr, Out, 2, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Out[1], 2);
  // The variable's third byte is 3, so the remaining 9 shows that no more than the requested two
  // bytes were copied.
  EXPECT_EQ(Out[2], 9);
  Host::InstallSettingsService(*Core);
  auto *Variables = Smm<SETTINGS_VARIABLE_PROTOCOL>(gSettingsVariableProtocolGuid);
  EXPECT_EQ(SettingsGetVariableBytes(Variables, nullptr, (CHAR16 *)u"Probe", &gSetupOptionsVariableGuid, Out, 3, TRUE),
            EFI_SUCCESS);
  EXPECT_EQ(SettingsGetVariableBytes(Variables, nullptr, (CHAR16 *)u"Probe", &gSetupOptionsVariableGuid, Out, 4,
                                     FALSE),
            EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(SettingsGetVariableBytes(nullptr, nullptr, (CHAR16 *)u"Probe", &gSetupOptionsVariableGuid, Out, 1, FALSE),
            EFI_NOT_FOUND);
}

TEST_F(SmmSettingLibTest, CallOrNotifyCallsNowOrOnceInstalled) {
  VOID *Registration = nullptr;
  // The protocol is not installed yet, so success here means registered, and the count stays 0.
  EXPECT_EQ(CallOrNotifyOnProtocol(&kProbeGuid, Count, &Registration), EFI_SUCCESS);
  EXPECT_EQ(gCalls, 0);
  // A registration already in use is refused rather than overwritten.
  EXPECT_EQ(CallOrNotifyOnProtocol(&kProbeGuid, Count, &Registration), EFI_INVALID_PARAMETER);
  // With no place to store a registration, waiting is impossible and the call is refused.
  EXPECT_EQ(CallOrNotifyOnProtocol(&kProbeGuid, Count, nullptr), EFI_INVALID_PARAMETER);
  InstallProbe();
  // One call, from the first registration; the two refused attempts added none.
  EXPECT_EQ(gCalls, 1);
  VOID *Second = nullptr;
  // The protocol now exists, so Count runs at once and Second stays NULL because nothing was
  // registered.
  EXPECT_EQ(CallOrNotifyOnProtocol(&kProbeGuid, Count, &Second), EFI_SUCCESS);
  EXPECT_EQ(gCalls, 2);
  EXPECT_EQ(Second, nullptr);
}

TEST_F(SmmSettingLibTest, RepsetNameFollowsTheVariableName) {
  CHAR16 *Name = BuildRepsetVariableName(u"UmaVideoMemory");
  ASSERT_NE(Name, nullptr);
  EXPECT_EQ(std::u16string(Name), u"UmaVideoMemoryF10Repset");
  EXPECT_TRUE(Core->OverlapsSmram(uint64_t(uintptr_t(Name)), 2));
  FreePool(Name);
  EXPECT_EQ(BuildRepsetVariableName(nullptr), nullptr);
}

}  // namespace
