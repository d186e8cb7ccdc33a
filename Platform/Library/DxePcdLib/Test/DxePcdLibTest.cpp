// The DXE PCD library finds, among the PCD databases of the machine, the one
// that holds a token, and never hands a token to a database without it (a
// platform database built without the system's tokens may call through
// garbage for one it does not hold).
#include <DxeCore.h>
#include <Machine.h>

#include <Guid/StartupMenu.h>
#include <Guid/UiSupportPcd.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <PcdTokens.h>
#include <Protocol/Pcd.h>

#include "OvmfPlatform.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

using namespace Host;

namespace {

EFI_GUID kPlatformSpace = {0x1d0c2a4e, 0x5b6f, 0x4a71, {0x8c, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8}};

// A database whose members record every token that reached them outside
// the token walk. Members take no interface pointer, hence one set of
// statics per instance number.
template <int N>
struct FakeDatabase {
  static inline std::map<std::pair<bool, UINTN>, UINT64> Tokens;  // (in kPlatformSpace, token) -> value
  static inline std::vector<UINTN> Reached;
  static inline bool Walks = true;

  static std::pair<bool, UINTN> Key(CONST EFI_GUID *G, UINTN T) { return {G != nullptr, T}; }
  static UINT64 Read(CONST EFI_GUID *G, UINTN T) {
    Reached.push_back(T);
    return Tokens[Key(G, T)];  // a token it does not hold would be garbage on a real database
  }
  static EFI_STATUS Write(CONST EFI_GUID *G, UINTN T, UINT64 V) {
    Reached.push_back(T);
    Tokens[Key(G, T)] = V;
    return EFI_SUCCESS;
  }
  static UINT8 EFIAPI Get8(UINTN T) { return (UINT8)Read(nullptr, T); }
  static BOOLEAN EFIAPI GetBool(UINTN T) { return Read(nullptr, T) != 0; }
  static BOOLEAN EFIAPI GetBoolEx(CONST EFI_GUID *G, UINTN T) { return Read(G, T) != 0; }
  static EFI_STATUS EFIAPI SetBool(UINTN T, BOOLEAN V) { return Write(nullptr, T, V); }
  static EFI_STATUS EFIAPI SetBoolEx(CONST EFI_GUID *G, UINTN T, BOOLEAN V) { return Write(G, T, V); }
  static EFI_STATUS EFIAPI CallbackOnSet(CONST EFI_GUID *, UINTN T, PCD_PPI_CALLBACK) {
    Reached.push_back(T);
    return EFI_SUCCESS;
  }
  // Local tokens ascending, then the tokens of kPlatformSpace.
  static EFI_STATUS EFIAPI GetNextToken(CONST EFI_GUID *G, UINTN *T) {
    if (!Walks) return EFI_UNSUPPORTED;
    if (G != nullptr && !CompareGuid(G, &kPlatformSpace)) return EFI_NOT_FOUND;
    bool Take = *T == 0;
    for (const auto &[K, V] : Tokens) {
      if (K.first != (G != nullptr)) continue;
      if (Take) {
        *T = K.second;
        return EFI_SUCCESS;
      }
      if (K.second == *T) Take = true;
    }
    *T = 0;
    return EFI_NOT_FOUND;
  }
  static PCD_PROTOCOL Protocol() {
    PCD_PROTOCOL P = {};
    P.Get8 = Get8;
    P.GetBool = GetBool;
    P.GetBoolEx = GetBoolEx;
    P.SetBool = SetBool;
    P.SetBoolEx = SetBoolEx;
    P.CallbackOnSet = CallbackOnSet;
    P.GetNextToken = GetNextToken;
    return P;
  }
  static void Reset() {
    Tokens.clear();
    Reached.clear();
    Walks = true;
  }
};
using Platform = FakeDatabase<1>;
using Second = FakeDatabase<2>;

class DxePcdLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Machine::Create(BoardProfile::Default());
    DxeCore::Config C;
    C.InstallPcd = false;
    Core = std::make_unique<DxeCore>(C);
    gBS = Core->BootServices();
    gST = Core->SystemTable();
    Platform::Reset();
    Second::Reset();
    // A platform database in the manner of OVMF's: dense local tokens of its
    // own, none of the system's.
    for (UINTN T = 1; T <= 40; ++T) Platform::Tokens[{false, T}] = 0;
    Platform::Tokens[{true, 7}] = 1;
  }
  void TearDown() override { gBS = nullptr; }
  void Install(PCD_PROTOCOL *P) {
    EFI_HANDLE H = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&H, &gPcdProtocolGuid, EFI_NATIVE_INTERFACE, P), EFI_SUCCESS);
  }
  std::unique_ptr<DxeCore> Core;
  PCD_PROTOCOL PlatformPcd = Platform::Protocol();
  PCD_PROTOCOL SecondPcd = Second::Protocol();
};

}  // namespace

// The fault on OVMF: the first dialog set PcdFirmwareUiActive through a
// database that does not hold it. Neither that set nor a local token beyond
// the database's own reaches it; reads give 0 and sets EFI_NOT_FOUND.
TEST_F(DxePcdLibTest, ATokenNoDatabaseHoldsNeverReachesOne) {
  Install(&PlatformPcd);
  EXPECT_EQ(LibPcdSetExBoolS(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, TRUE), EFI_NOT_FOUND);
  EXPECT_FALSE(LibPcdGetExBool(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive));
  EXPECT_EQ(LibPcdSetBoolS(_PCD_TOKEN_PcdUsbHostControllersConnected, TRUE), EFI_NOT_FOUND);
  EXPECT_FALSE(LibPcdGetBool(_PCD_TOKEN_PcdPostErrorPointerModeSwitch));
  EXPECT_EQ(LibPcdCallbackOnSet(nullptr, _PCD_TOKEN_PcdHotkeyPromptShown, nullptr), EFI_NOT_FOUND);
  EXPECT_TRUE(Platform::Reached.empty());
  // What it does hold still reaches it.
  EXPECT_TRUE(LibPcdGetExBool(&kPlatformSpace, 7));
  EXPECT_EQ(LibPcdSetBoolS(12, TRUE), EFI_SUCCESS);
  EXPECT_EQ(Platform::Reached, (std::vector<UINTN>{7, 12}));
}

// Each token goes to the first database that holds it: the platform's own
// where it has the token, the second one for the rest.
TEST_F(DxePcdLibTest, EachTokenGoesToTheFirstDatabaseHoldingIt) {
  Install(&PlatformPcd);
  Install(&SecondPcd);
  Second::Tokens[{false, 12}] = 1;   // the platform has 12 too: it wins
  Second::Tokens[{false, 317}] = 0;
  EXPECT_EQ(LibPcdSetBoolS(317, TRUE), EFI_SUCCESS);
  EXPECT_TRUE(LibPcdGetBool(317));
  EXPECT_FALSE(LibPcdGetBool(12));
  EXPECT_EQ(Platform::Reached, (std::vector<UINTN>{12}));
  EXPECT_EQ(Second::Reached, (std::vector<UINTN>{317, 317}));
}

// A database that cannot say which tokens it holds is not trusted with any.
TEST_F(DxePcdLibTest, ADatabaseThatDoesNotWalkItsTokensIsNotAsked) {
  Platform::Walks = false;
  Install(&PlatformPcd);
  EXPECT_EQ(LibPcdSetBoolS(12, TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(LibPcdGet8(12), 0);
  EXPECT_TRUE(Platform::Reached.empty());
}

// The OVMF platform fixture's database beside a platform database without
// the UI's tokens: the UI's flags live there, and its callbacks run.
TEST_F(DxePcdLibTest, TheOvmfLayerServesTheUserInterfaceTokens) {
  Install(&PlatformPcd);
  ASSERT_EQ(InstallUiPcdDatabase(), EFI_SUCCESS);
  static std::vector<std::pair<UINTN, UINT8>> Calls;
  Calls.clear();
  PCD_CALLBACK Note = [](CONST GUID *, UINTN Token, VOID *Data, UINTN Size) {
    Calls.emplace_back(Token, Size == 1 ? *(UINT8 *)Data : 0xFF);
  };
  EXPECT_EQ(LibPcdCallbackOnSet(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, Note), EFI_SUCCESS);
  EXPECT_EQ(LibPcdSetExBoolS(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, TRUE), EFI_SUCCESS);
  EXPECT_TRUE(LibPcdGetExBool(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive));
  EXPECT_EQ(Calls, (std::vector<std::pair<UINTN, UINT8>>{{_PCD_TOKEN_PcdFirmwareUiActive, 1}}));
  for (UINTN Token : {_PCD_TOKEN_PcdPostErrorPointerModeSwitch, _PCD_TOKEN_PcdUsbHostControllersConnected,
                      _PCD_TOKEN_PcdPrebootAuthExpected, _PCD_TOKEN_PcdHotkeyPromptShown}) {
    EXPECT_EQ(LibPcdSetBoolS(Token, TRUE), EFI_SUCCESS) << Token;
    EXPECT_TRUE(LibPcdGetBool(Token)) << Token;
  }
  EXPECT_FALSE(LibPcdGetExBool(&gStartupMenuPcdTokenSpaceGuid, _PCD_TOKEN_PcdStartupMenuSetupHidden));
  // One byte each: a wider write does not fit.
  EXPECT_EQ(LibPcdSet32S(_PCD_TOKEN_PcdHotkeyPromptShown, 2), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Platform::Reached.empty());
}
