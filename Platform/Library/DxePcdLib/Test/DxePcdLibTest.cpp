// The DXE PCD library among several PCD databases, as on firmware that
// loads the system's modules and brings a database of its own: a token
// addressed by number alone goes to the platform's database only (the one
// marked as built with the system's token numbers), however the other
// database numbers its own tokens; a token of a space goes to the database
// whose walk lists it; no database is handed a token it does not hold.
#include <DxeCore.h>
#include <Machine.h>
#include <PeiCore.h>

#include <Guid/StartupMenu.h>
#include <Guid/UiSupportPcd.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <PcdTokens.h>
#include <Protocol/Pcd.h>
#include <Protocol/PiPcd.h>
#include <Protocol/SmmBase2.h>

#include "OvmfPlatform.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace Host;

namespace {

// A token space only the firmware's own database knows.
EFI_GUID kFirmwareSpace = {0x1d0c2a4e, 0x5b6f, 0x4a71, {0x8c, 0x92, 0xa3, 0xb4, 0xc5, 0xd6, 0xe7, 0xf8}};

// A database whose members record every token that reached them outside
// the token walk. Members take no interface pointer, hence one set of
// statics per instance number.
template <int N>
struct FakeDatabase {
  using Key = std::tuple<bool, EFI_GUID, UINTN>;  // (in a space, the space, token)
  struct Less {
    bool operator()(const Key &A, const Key &B) const {
      if (std::get<0>(A) != std::get<0>(B)) return !std::get<0>(A);
      int Order = std::memcmp(&std::get<1>(A), &std::get<1>(B), sizeof(EFI_GUID));
      if (Order != 0) return Order < 0;
      return std::get<2>(A) < std::get<2>(B);
    }
  };
  static inline std::map<Key, UINT64, Less> Tokens;
  static inline std::vector<UINTN> Reached;
  static inline bool Walks = true;

  static Key K(CONST EFI_GUID *G, UINTN T) { return {G != nullptr, G != nullptr ? *G : EFI_GUID{}, T}; }
  static void Define(CONST EFI_GUID *G, UINTN T, UINT64 V) { Tokens[K(G, T)] = V; }
  static UINT64 Value(CONST EFI_GUID *G, UINTN T) { return Tokens.count(K(G, T)) ? Tokens[K(G, T)] : ~0ull; }
  static UINT64 Read(CONST EFI_GUID *G, UINTN T) {
    Reached.push_back(T);
    return Tokens[K(G, T)];  // a token it does not hold would be garbage on a real database
  }
  static EFI_STATUS Write(CONST EFI_GUID *G, UINTN T, UINT64 V) {
    Reached.push_back(T);
    if (!Tokens.count(K(G, T))) return EFI_NOT_FOUND;
    Tokens[K(G, T)] = V;
    return EFI_SUCCESS;
  }
  static UINT8 EFIAPI Get8(UINTN T) { return (UINT8)Read(nullptr, T); }
  static BOOLEAN EFIAPI GetBool(UINTN T) { return Read(nullptr, T) != 0; }
  static UINTN EFIAPI GetSize(UINTN T) { return (Read(nullptr, T), 1); }
  static EFI_STATUS EFIAPI SetBool(UINTN T, BOOLEAN V) { return Write(nullptr, T, V); }
  static BOOLEAN EFIAPI GetBoolEx(CONST EFI_GUID *G, UINTN T) { return Read(G, T) != 0; }
  static EFI_STATUS EFIAPI SetBoolEx(CONST EFI_GUID *G, UINTN T, BOOLEAN V) { return Write(G, T, V); }
  static EFI_STATUS EFIAPI CallbackOnSet(CONST EFI_GUID *, UINTN T, PCD_PPI_CALLBACK) {
    Reached.push_back(T);
    return EFI_SUCCESS;
  }
  // The tokens of one space (the local ones for NULL) ascending.
  static EFI_STATUS EFIAPI GetNextToken(CONST EFI_GUID *G, UINTN *T) {
    if (!Walks) return EFI_UNSUPPORTED;
    bool Known = false, Take = *T == 0;
    for (const auto &[Key, V] : Tokens) {
      if (std::get<0>(Key) != (G != nullptr) || (G != nullptr && !CompareGuid(G, &std::get<1>(Key)))) continue;
      Known = true;
      if (Take) {
        *T = std::get<2>(Key);
        return EFI_SUCCESS;
      }
      if (std::get<2>(Key) == *T) Take = true;
    }
    if (Known) *T = 0;
    return EFI_NOT_FOUND;
  }
  static PCD_PROTOCOL Local() {
    PCD_PROTOCOL P = {};
    P.Get8 = Get8;
    P.GetBool = GetBool;
    P.GetSize = GetSize;
    P.SetBool = SetBool;
    // A token of a space goes through EFI_PCD_PROTOCOL, never through these.
    P.GetBoolEx = nullptr;
    P.SetBoolEx = nullptr;
    P.CallbackOnSet = CallbackOnSet;
    P.GetNextToken = GetNextToken;
    return P;
  }
  static EFI_PCD_PROTOCOL Spaces() {
    EFI_PCD_PROTOCOL P = {};
    P.GetBool = GetBoolEx;
    P.SetBool = SetBoolEx;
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
// The firmware's own database (OVMF's, in the manner of its numbering) and
// the platform's, built with the system's tokens.
using Firmware = FakeDatabase<1>;
using Platform = FakeDatabase<2>;

// SMM Base2 as an SMM driver's entry sees it.
BOOLEAN gInSmm = FALSE;
EFI_STATUS EFIAPI InSmm(EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *InSmram) {
  *InSmram = gInSmm;
  return EFI_SUCCESS;
}

size_t DebugConsoleLines() {
  size_t Count = 0;
  for (const TraceEvent &E : Machine::Get().trace().Select({TraceKind::Note}))
    Count += E.Text.rfind("debug console: PcdLib", 0) == 0;
  return Count;
}

class DxePcdLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Firmware::Reset();
    Platform::Reset();
    // Dense local tokens of the firmware's own, 18 among them, and a token
    // of a space of its own.
    for (UINTN T = 1; T <= 40; ++T) Firmware::Define(nullptr, T, T == 18 || T == 12);
    Firmware::Define(&kFirmwareSpace, 7, 1);
    // The platform's: some of the system's tokens, none of the firmware's space.
    Platform::Define(nullptr, _PCD_TOKEN_PcdMemoryTypeInfoUpdate, 0);
    Platform::Define(nullptr, _PCD_TOKEN_PcdUsbHostControllersConnected, 0);
    Platform::Define(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, 0);
    NewMachine();
  }
  void TearDown() override {
    gBS = nullptr;
    gST = nullptr;
  }
  // A fresh machine: the library's images start from their initial data.
  void NewMachine() {
    Core.reset();
    Machine::Create(BoardProfile::Default());
    DxeCore::Config C;
    C.InstallPcd = false;
    Core = std::make_unique<DxeCore>(C);
    gBS = Core->BootServices();
    gST = Core->SystemTable();
  }
  void InstallFirmwareDatabase() {
    EFI_HANDLE H = nullptr;
    ASSERT_EQ(Core->InstallProtocolInterface(&H, &gPcdProtocolGuid, EFI_NATIVE_INTERFACE, &FirmwareLocal),
              EFI_SUCCESS);
    ASSERT_EQ(Core->InstallProtocolInterface(&H, &gEfiPcdProtocolGuid, EFI_NATIVE_INTERFACE, &FirmwareSpaces),
              EFI_SUCCESS);
  }
  void InstallPlatformDatabase() {
    EFI_HANDLE H = nullptr;
    ASSERT_EQ(Core->InstallProtocolInterface(&H, &gPcdProtocolGuid, EFI_NATIVE_INTERFACE, &PlatformLocal),
              EFI_SUCCESS);
    ASSERT_EQ(Core->InstallProtocolInterface(&H, &gEfiPcdProtocolGuid, EFI_NATIVE_INTERFACE, &PlatformSpaces),
              EFI_SUCCESS);
    ASSERT_EQ(Core->InstallProtocolInterface(&H, &gSystemPcdDatabaseProtocolGuid, EFI_NATIVE_INTERFACE, nullptr),
              EFI_SUCCESS);
  }
  std::unique_ptr<DxeCore> Core;
  PCD_PROTOCOL FirmwareLocal = Firmware::Local(), PlatformLocal = Platform::Local();
  EFI_PCD_PROTOCOL FirmwareSpaces = Firmware::Spaces(), PlatformSpaces = Platform::Spaces();
};

}  // namespace

// The fault on OVMF: its database, found first, has a token 18 of its own,
// and the boot manager's token 18 read it. The system's token goes to the
// platform's database, whichever was installed first and whatever else
// numbers it; a local token the platform's does not hold is its to refuse.
TEST_F(DxePcdLibTest, ALocalTokenIsThePlatformsWhereTheFirmwaresDatabaseNumbersItToo) {
  InstallFirmwareDatabase();
  InstallPlatformDatabase();
  EXPECT_FALSE(LibPcdGetBool(_PCD_TOKEN_PcdMemoryTypeInfoUpdate));
  EXPECT_EQ(LibPcdSetBoolS(_PCD_TOKEN_PcdMemoryTypeInfoUpdate, TRUE), EFI_SUCCESS);
  EXPECT_TRUE(LibPcdGetBool(_PCD_TOKEN_PcdMemoryTypeInfoUpdate));
  EXPECT_EQ(Platform::Value(nullptr, _PCD_TOKEN_PcdMemoryTypeInfoUpdate), 1u);
  EXPECT_EQ(Firmware::Value(nullptr, _PCD_TOKEN_PcdMemoryTypeInfoUpdate), 1u);  // its own, as it was
  EXPECT_EQ(LibPcdSetBoolS(12, FALSE), EFI_NOT_FOUND);
  EXPECT_EQ(LibPcdCallbackOnSet(nullptr, _PCD_TOKEN_PcdUsbHostControllersConnected, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Firmware::Reached.empty());
  EXPECT_EQ(Platform::Reached, (std::vector<UINTN>{18, 18, 18, 12, 317}));
  EXPECT_EQ(DebugConsoleLines(), 0u);
}

// Without the platform's database a local token reads its default (0) and
// cannot be set, though the firmware's database lists the same number; the
// debug console is told once.
TEST_F(DxePcdLibTest, WithoutThePlatformsDatabaseALocalTokenReadsItsDefault) {
  InstallFirmwareDatabase();
  EXPECT_FALSE(LibPcdGetBool(_PCD_TOKEN_PcdMemoryTypeInfoUpdate));
  EXPECT_EQ(LibPcdGetSize(_PCD_TOKEN_PcdMemoryTypeInfoUpdate), 0u);
  EXPECT_EQ(LibPcdSetBoolS(_PCD_TOKEN_PcdMemoryTypeInfoUpdate, TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(LibPcdCallbackOnSet(nullptr, _PCD_TOKEN_PcdHotkeyPromptShown, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(LibPcdGet8(12), 0u);
  EXPECT_TRUE(Firmware::Reached.empty());
  EXPECT_EQ(DebugConsoleLines(), 1u);
}

// A token of a space goes to the database whose walk of the space lists it,
// through EFI_PCD_PROTOCOL; one no database lists reaches none, nor does a
// space of a database that cannot walk it.
TEST_F(DxePcdLibTest, ATokenOfASpaceGoesToTheDatabaseThatListsIt) {
  InstallFirmwareDatabase();
  InstallPlatformDatabase();
  EXPECT_EQ(LibPcdSetExBoolS(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, TRUE), EFI_SUCCESS);
  EXPECT_TRUE(LibPcdGetExBool(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive));
  EXPECT_TRUE(LibPcdGetExBool(&kFirmwareSpace, 7));
  EXPECT_FALSE(LibPcdGetExBool(&gStartupMenuPcdTokenSpaceGuid, _PCD_TOKEN_PcdStartupMenuSetupHidden));
  EXPECT_EQ(LibPcdSetExBoolS(&gStartupMenuPcdTokenSpaceGuid, _PCD_TOKEN_PcdStartupMenuSetupHidden, TRUE),
            EFI_NOT_FOUND);
  EXPECT_EQ(LibPcdSetExBoolS(&kFirmwareSpace, 8, TRUE), EFI_NOT_FOUND);
  EXPECT_EQ(Platform::Reached, (std::vector<UINTN>{_PCD_TOKEN_PcdFirmwareUiActive, _PCD_TOKEN_PcdFirmwareUiActive}));
  EXPECT_EQ(Firmware::Reached, (std::vector<UINTN>{7}));

  NewMachine();
  Firmware::Reached.clear();
  Firmware::Walks = false;
  InstallFirmwareDatabase();
  EXPECT_FALSE(LibPcdGetExBool(&kFirmwareSpace, 7));
  EXPECT_TRUE(Firmware::Reached.empty());
}

// An image that looked before the platform's database was there finds it
// later while boot services run; an SMM driver keeps what it found at its
// entry (its SMI handlers call no boot services), and nothing looks once
// boot services have ended.
TEST_F(DxePcdLibTest, AnImageLooksAgainForTheDatabaseOnlyWhileBootServicesRunOutsideSmm) {
  struct Case {
    const char *Name;
    bool Smm;
    bool BootServicesEnded;
    bool FoundLater;
  } const Cases[] = {
      {"DXE driver", false, false, true},
      {"SMM driver", true, false, false},
      {"after ExitBootServices", false, true, false},
  };
  EFI_SMM_BASE2_PROTOCOL Base2 = {InSmm, nullptr};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    NewMachine();
    Platform::Define(nullptr, _PCD_TOKEN_PcdUsbHostControllersConnected, 1);
    gInSmm = C.Smm;
    EFI_HANDLE H = nullptr;
    ASSERT_EQ(Core->InstallProtocolInterface(&H, &gEfiSmmBase2ProtocolGuid, EFI_NATIVE_INTERFACE, &Base2),
              EFI_SUCCESS);
    EXPECT_FALSE(LibPcdGetBool(_PCD_TOKEN_PcdUsbHostControllersConnected));
    gInSmm = FALSE;
    EFI_BOOT_SERVICES *Services = gST->BootServices;
    if (C.BootServicesEnded) gST->BootServices = nullptr;
    InstallPlatformDatabase();
    EXPECT_EQ(LibPcdGetBool(_PCD_TOKEN_PcdUsbHostControllersConnected), C.FoundLater ? TRUE : FALSE);
    EXPECT_EQ(LibPcdSetExBoolS(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, TRUE),
              C.FoundLater ? EFI_SUCCESS : EFI_NOT_FOUND);
    gST->BootServices = Services;
    EXPECT_EQ(DebugConsoleLines(), 1u);
  }
}

// The OVMF platform fixture's database beside the firmware's own: every
// token of the user interface lives there, token 18 among them, and its
// callbacks run; the firmware's database sees none of them.
TEST_F(DxePcdLibTest, TheOvmfLayerServesTheUserInterfaceTokens) {
  InstallFirmwareDatabase();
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
  EXPECT_FALSE(LibPcdGetBool(_PCD_TOKEN_PcdMemoryTypeInfoUpdate));
  for (UINTN Token : {_PCD_TOKEN_PcdMemoryTypeInfoUpdate, _PCD_TOKEN_PcdPostErrorPointerModeSwitch,
                      _PCD_TOKEN_PcdUsbHostControllersConnected, _PCD_TOKEN_PcdPrebootAuthExpected,
                      _PCD_TOKEN_PcdHotkeyPromptShown, _PCD_TOKEN_PcdRemoteKeyboardLocked,
                      _PCD_TOKEN_PcdStorageRedirectionDeviceActive}) {
    EXPECT_EQ(LibPcdSetBoolS(Token, TRUE), EFI_SUCCESS) << Token;
    EXPECT_TRUE(LibPcdGetBool(Token)) << Token;
  }
  EXPECT_FALSE(LibPcdGetExBool(&gStartupMenuPcdTokenSpaceGuid, _PCD_TOKEN_PcdStartupMenuSetupHidden));
  // One byte each: a wider write does not fit.
  EXPECT_EQ(LibPcdSet32S(_PCD_TOKEN_PcdHotkeyPromptShown, 2), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Firmware::Reached.empty());
  EXPECT_EQ(Firmware::Value(nullptr, _PCD_TOKEN_PcdMemoryTypeInfoUpdate), 1u);
}

// The simulated machine's database is the platform's on both protocols, and
// each machine has its own: a value set on one is not on the next.
TEST_F(DxePcdLibTest, EachMachineServesItsOwnDatabase) {
  auto Start = [this] {
    Core.reset();
    Machine::Create(BoardProfile::Default());
    Core = std::make_unique<DxeCore>();
    gBS = Core->BootServices();
    gST = Core->SystemTable();
  };
  Start();
  PcdDatabase::Instance().DefineValue(nullptr, _PCD_TOKEN_PcdHotkeyPromptShown, PcdDatabase::Kind::Bool, 0);
  PcdDatabase::Instance().DefineValue(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive,
                                      PcdDatabase::Kind::Bool, 0);
  EXPECT_EQ(LibPcdSetBoolS(_PCD_TOKEN_PcdHotkeyPromptShown, TRUE), EFI_SUCCESS);
  EXPECT_EQ(LibPcdSetExBoolS(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, TRUE), EFI_SUCCESS);
  EXPECT_EQ(PcdDatabase::Instance().GetValue(nullptr, _PCD_TOKEN_PcdHotkeyPromptShown), 1u);
  EXPECT_EQ(PcdDatabase::Instance().GetValue(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive), 1u);

  Start();
  EXPECT_EQ(PcdDatabase::Instance().Find(nullptr, _PCD_TOKEN_PcdHotkeyPromptShown), nullptr);
  EXPECT_FALSE(LibPcdGetBool(_PCD_TOKEN_PcdHotkeyPromptShown));
  EXPECT_EQ(LibPcdSetBoolS(_PCD_TOKEN_PcdHotkeyPromptShown, TRUE), EFI_NOT_FOUND);
  EXPECT_FALSE(LibPcdGetExBool(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive));
}
