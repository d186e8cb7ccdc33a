// A machine with a DXE core, the HII database, the consoles, the platform
// font and the UI stand-ins, FormPanelDxe's entry run, and helpers that put
// form sets built with the IFR builder into the HII database, each with a
// driver whose config access keeps its stores in test memory, routes and
// records what the browser sends and records its callbacks.
#pragma once
#include <Console.h>
#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>
#include <PeiCore.h>
#include <Services/SetupUiStrings.h>
#include <Services/UiStandIns.h>
#include <Testing/UiDxeMachine.h>

#include <Guid/GlobalVariable.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/BootFlowMarkers.h>
#include <Protocol/DevicePath.h>
#include <Protocol/HiiConfigRouting.h>
#include <Protocol/HiiDatabase.h>

#include "FormBrowser.h"
#include "IfrBuilder.h"

#include <FormBrowserFont.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using Strings = std::map<EFI_STRING_ID, std::map<std::string, std::u16string>>;

// A driver of form sets: its config access keeps one buffer per store.
struct FormDriver {
  EFI_HII_CONFIG_ACCESS_PROTOCOL Access;  // first: the callbacks find the driver through it
  EFI_HANDLE Handle = nullptr;
  struct Store {
    EFI_GUID Guid;
    std::u16string Name;
    // Its size bounds both conversions between block and config string.
    std::vector<UINT8> Bytes;
    int Extracts = 0;
    int Routes = 0;
  };
  std::vector<Store> Stores;
  // An error here makes Extract fail before it looks for a store, so no extract is counted. Route
  // does not consult it.
  EFI_STATUS ExtractStatus = EFI_SUCCESS;
  std::vector<UINT16> Callbacks;
  std::function<void(UINT16)> OnCallback;
  // Not owned: the vector must outlive the calls. Several drivers can share one to show how their
  // events interleave.
  std::vector<std::string> *Events = nullptr;  // shared order of events, when a test records one

  // Matches on the config header, which combines GUID, name and the handle's device path. Two
  // drivers can therefore both keep a "Setup" store with one GUID and still be told apart. The
  // result points into Stores and is valid until that vector changes.
  Store *Find(CONST CHAR16 *Config) {
    for (auto &S : Stores) {
      CHAR16 *Header = HiiConstructConfigHdr(&S.Guid, S.Name.c_str(), Handle);
      // Only the header's length is compared, since the offsets and values of the request follow
      // it.
      bool Match = Header != nullptr && StrnCmp(Config, Header, StrLen(Header)) == 0;
      // The library allocates a header for each store tried, so it is released before either
      // outcome.
      if (Header != nullptr) FreePool(Header);
      if (Match) return &S;
    }
    return nullptr;
  }
  static FormDriver *Of(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This) {
    // The const is cast away because the callbacks update counters and stores.
    return reinterpret_cast<FormDriver *>(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(This));
  }
  static EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() {
    EFI_HII_CONFIG_ROUTING_PROTOCOL *R = nullptr;
    gBS->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&R));
    return R;
  }
  static EFI_STATUS EFIAPI Extract(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Request,
                                   EFI_STRING *Progress, EFI_STRING *Results) {
    FormDriver *D = Of(This);
    *Progress = Request;
    if (EFI_ERROR(D->ExtractStatus)) return D->ExtractStatus;
    Store *S = Request != nullptr ? D->Find(Request) : nullptr;
    if (S == nullptr) return EFI_NOT_FOUND;
    // Counted before the conversion, so a request that then fails to convert still counts.
    ++S->Extracts;
    if (D->Events != nullptr) D->Events->push_back("extract");
    // On success this replaces the Progress set above, and the caller owns the allocated Results
    // string.
    return Routing()->BlockToConfig(Routing(), Request, S->Bytes.data(), S->Bytes.size(), Results, Progress);
  }
  static EFI_STATUS EFIAPI Route(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Config,
                                 EFI_STRING *Progress) {
    FormDriver *D = Of(This);
    *Progress = Config;
    Store *S = D->Find(Config);
    if (S == nullptr) return EFI_NOT_FOUND;
    ++S->Routes;
    if (D->Events != nullptr) D->Events->push_back("route");
    UINTN Size = S->Bytes.size();
    // Writes only the bytes named in Config, in place; the rest of the store keeps its values.
    // Size is passed by address because the protocol also returns a value through it.
    return Routing()->ConfigToBlock(Routing(), Config, S->Bytes.data(), &Size, Progress);
  }
  static EFI_STATUS EFIAPI Callback(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                    EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                    EFI_BROWSER_ACTION_REQUEST *Request) {
    (void)Action, (void)Type, (void)Value, (void)Request;
    FormDriver *D = Of(This);
    // The action is not recorded, so a question called back for two actions appears twice.
    // Recording comes before the hook, so the hook already sees its own entry.
    D->Callbacks.push_back(QuestionId);
    if (D->Events != nullptr) D->Events->push_back("callback");
    if (D->OnCallback) D->OnCallback(QuestionId);
    return EFI_SUCCESS;
  }
};

struct BrowserTest : ::testing::Test, Host::UiDxeMachine {
  // Runs before the fixture's members are destroyed, so the drivers still exist while the machine
  // is released.
  void TearDown() override { ReleaseMachine(); }

  void Start(bool Text = false) {
    StartUiConsoles(FormBrowserFont, FormBrowserFont_SIZE, Text);
    Host::InstallAudioAlert(*Core);
    Host::InstallFastBootQuery(*Core);
    SetLanguage("en-US");
    ASSERT_EQ(SetupBrowserEntry(Core->ImageHandle(), Core->SystemTable()), EFI_SUCCESS);
  }

  // A failed ASSERT leaves only this function; the caller carries on with the failure recorded.
  void SetLanguage(const char *Language) { ASSERT_EQ(SetPlatformLanguage(Language), EFI_SUCCESS); }

  // A driver handle with a vendor device path and the driver's config access.
  FormDriver &NewDriver(std::vector<FormDriver::Store> Stores = {}) {
    auto D = std::make_unique<FormDriver>();
    D->Access = {FormDriver::Extract, FormDriver::Route, FormDriver::Callback};
    D->Stores = std::move(Stores);
    struct {
      VENDOR_DEVICE_PATH Vendor;
      EFI_DEVICE_PATH_PROTOCOL End;
    } Path = {};
    // The length is stored low byte first: 20 bytes, a 4-byte header and a 16-byte GUID.
    Path.Vendor.Header = {HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}};
    // The driver's number ends the GUID (0 for the first, 1 for the second), which keeps the
    // device paths, and so the config headers, distinct.
    Path.Vendor.Guid = {0x51f0a7c2, 0x3e6b, 0x4d81, {0x9a, 0x07, 0x2c, 0x5e, 0x11, 0x84, 0x6d, UINT8(Drivers.size())}};
    Path.End = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {4, 0}};
    // The handle database keeps the pointer it is given, so the path must not stay on the stack.
    VOID *PathCopy = AllocateCopyPool(sizeof(Path), &Path);
    // Handle is still null here, so this call creates the handle; the next one adds config access
    // to it.
    EXPECT_EQ(Core->InstallProtocolInterface(&D->Handle, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, PathCopy),
              EFI_SUCCESS);
    EXPECT_EQ(Core->InstallProtocolInterface(&D->Handle, &gEfiHiiConfigAccessProtocolGuid, EFI_NATIVE_INTERFACE,
                                             &D->Access),
              EFI_SUCCESS);
    Drivers.push_back(std::move(D));
    return *Drivers.back();
  }

  // A package list: the strings (en-US and fr-FR), then the forms package.
  EFI_HII_HANDLE AddFormSet(const std::vector<uint8_t> &Forms, const Strings &Texts, FormDriver *Driver,
                            EFI_GUID ListGuid = {0x6c1b9a33, 0x2f40, 0x4e7d, {0x81, 0x5a, 0x0b, 0x9e, 0x3d, 0x72, 0xc4, 0}}) {
    // Overwrites the last byte even of a GUID the caller passed: the first list gets 1, the second
    // 2.
    ListGuid.Data4[7] = UINT8(++ListCount);
    std::vector<UINT8> List =
        Host::WithFormsPackage(Host::BuildStringPackageList(ListGuid, {"en-US", "fr-FR"}, Texts), Forms);
    EFI_HII_HANDLE Handle = nullptr;
    // With no driver the list has no handle, and the browser finds no config access for it. On
    // failure the test continues with a null handle.
    EXPECT_EQ(Hii->Database()->NewPackageList(Hii->Database(),
                                              reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data()),
                                              Driver != nullptr ? Driver->Handle : nullptr, &Handle),
              EFI_SUCCESS);
    return Handle;
  }

  static std::vector<UINT8> Stream(FORM_RECORD *Form) {
    return std::vector<UINT8>(Form->Opcodes, Form->Opcodes + Form->OpcodesLength);
  }
  // Reads one console row and trims trailing spaces only: "  Boot  " gives "  Boot", and a blank
  // row gives an empty string.
  std::u16string Row(UINTN R) {
    std::u16string Out;
    for (UINTN C = 0; C < Con->Columns(); ++C) Out.push_back(Con->Cell(C, R).Char);
    while (!Out.empty() && Out.back() == u' ') Out.pop_back();
    return Out;
  }
  static constexpr UINT64 kMs = 1'000'000;
  // The delay counts from the clock at the time of the call, not from the previous key. Keys
  // queued together with 10 and 30 arrive 20 ms apart.
  void Key(UINT64 AfterMs, UINT16 Scan, CHAR16 Char = 0) { Con->QueueKey(Now() + AfterMs * kMs, Scan, Char); }

  // Held by pointer because the installed protocol and the references from NewDriver point into
  // each driver, and must stay valid as the vector grows.
  std::vector<std::unique_ptr<FormDriver>> Drivers;
  int ListCount = 0;
};

// Strings with the same text in both languages unless a French one is given.
inline Strings Texts(std::initializer_list<std::pair<EFI_STRING_ID, std::u16string>> List) {
  Strings Out;
  // If an id is repeated, the later text replaces the earlier one.
  for (auto &[Id, Text] : List) Out[Id] = {{"en-US", Text}, {"fr-FR", Text}};
  return Out;
}

// The tests use these three interchangeably for stores and form sets; what matters is that they
// differ.
constexpr EFI_GUID kStoreGuid = {0x2d8e4b61, 0x7a3c, 0x4f19, {0x8b, 0x52, 0x6e, 0x0d, 0x91, 0xa4, 0x37, 0xc8}};
constexpr EFI_GUID kMainFormSetGuid = {0x9a41c7e3, 0x58d2, 0x4b6f, {0xa0, 0x1e, 0x7c, 0x93, 0x2b, 0x45, 0xd8, 0x16}};
constexpr EFI_GUID kOtherFormSetGuid = {0x4f7d2e90, 0x1b6a, 0x4c38, {0x95, 0xe1, 0x3a, 0x8c, 0x60, 0x2f, 0x7b, 0xd4}};
