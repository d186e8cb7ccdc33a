// Pool helpers, the 1024x768 mode switch, the audio-alert setting, the USB
// host-controller connect and the pointer-mode lookup.
#include "UiFixture.h"

#include <Console.h>
#include <Guid/UiSupportPcd.h>
#include <PeiCore.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/PciIo.h>
#include <Library/MemoryAllocationLib.h>

#include <cstring>

namespace {

// Runs one Buffer variable through the allocation helpers, so the order matters: each step relies
// on Buffer being null or set as the step before left it.
TEST_F(UiTest, PoolHelpersAndBoundedCopy) {
  VOID *Buffer = nullptr;
  FreePoolAndNull(nullptr);
  FreePoolAndNull(&Buffer);  // already NULL: nothing
  EXPECT_EQ(AllocateZeroPoolInto(&Buffer, 0), EFI_INVALID_PARAMETER);
  // Two refusals, each with one bad argument: a size of zero and no place for the result.
  EXPECT_EQ(AllocateZeroPoolInto(nullptr, 4), EFI_INVALID_PARAMETER);
  ASSERT_EQ(AllocateZeroPoolInto(&Buffer, 4), EFI_SUCCESS);
  EXPECT_EQ(AllocateZeroPoolInto(&Buffer, 4), EFI_INVALID_PARAMETER);  // already set: not replaced (no leak)
  FreePoolAndNull(&Buffer);
  EXPECT_EQ(Buffer, nullptr);
  // Buffer is null again at this point, so the call gets as far as the allocation, and that is
  // what fails.
  Core->AllocatePoolFailure.FailNext(1);
  EXPECT_EQ(AllocateZeroPoolInto(&Buffer, 4), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Buffer, nullptr);

  // The x bytes make it visible how far a copy has written.
  char Dst[4] = {'x', 'x', 'x', 'x'};
  const char Src[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
  // The smaller size limits the copy: min(3, 6) = 3 bytes, so a, b and c are written and the x at
  // index 3 survives.
  EXPECT_EQ(BoundedCopy(Dst, 3, Src, 6), Dst);  // only the destination's size
  EXPECT_EQ(std::memcmp(Dst, "abcx", 4), 0);
  // Now the source is the limit: min(4, 2) = 2 bytes. They rewrite a and b with the same values,
  // and c and x stay.
  EXPECT_EQ(BoundedCopy(Dst, 4, Src, 2), Dst);
  EXPECT_EQ(std::memcmp(Dst, "abcx", 4), 0);
  EXPECT_EQ(BoundedCopy(Dst, 0, Src, 6), Src);  // nothing to copy: the source comes back
  EXPECT_EQ(BoundedCopy(nullptr, 4, Src, 6), Src);
  // Source and destination are the same buffer; the result is simply that pointer.
  EXPECT_EQ(BoundedCopy(Dst, 4, Dst, 4), Dst);
}

// ---- graphics mode ----

struct ModeCase {
  // Serves as the test-name suffix, so it must be unique and made of letters, digits and
  // underscores.
  const char *Name;
  std::vector<Host::GopModeSpec> Modes;
  // Mode the console is in before the call; the result may depend on it.
  UINT32 Start;
  std::vector<UINT32> FailingQueries;
  EFI_STATUS Expected;
  // Checked on failure as well: a refused switch must leave the start mode active.
  UINT32 ModeAfter;
};

// Each case gets its own core and console, so the mode set by one case is not seen by the next.
class ModeSwitchTest : public UiTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeSwitchTest, SwitchesToTheFirst1024x768ModeWhenNotThere) {
  const ModeCase &C = GetParam();
  Host::ConsoleConfig Config;
  Config.GopModes = C.Modes;
  Config.GopStartMode = C.Start;
  Host::Console Screen(*Core, Config);
  // Set up before the switch, so that the search meets the failing modes.
  for (UINT32 M : C.FailingQueries) Screen.FailQueryMode(M);
  EXPECT_EQ(SetGraphicsMode1024x768(Screen.Gop()), C.Expected);
  EXPECT_EQ(Screen.Gop()->Mode->Mode, C.ModeAfter);
}

// The first two rows reach 1024x768 from a smaller and from a larger mode, taking the lowest
// matching number. "already_there" starts in mode 2 and stays, although mode 0 matches too. In
// "first_answering_mode" the query of mode 1 fails, so its twin, mode 2, is chosen. Without a
// match the start mode 1 remains.
const ModeCase kModeCases[] = {
    {"smaller_mode", {{640, 480}, {800, 600}, {1024, 768}, {1024, 768}}, 0, {}, EFI_SUCCESS, 2},
    {"larger_mode", {{1920, 1080}, {1024, 768}}, 0, {}, EFI_SUCCESS, 1},
    {"already_there", {{1024, 768}, {640, 480}, {1024, 768}}, 2, {}, EFI_SUCCESS, 2},
    {"first_answering_mode", {{640, 480}, {1024, 768}, {1024, 768}}, 0, {1}, EFI_SUCCESS, 2},
    {"no_such_mode", {{640, 480}, {1280, 1024}}, 1, {}, EFI_NOT_FOUND, 1},
};

INSTANTIATE_TEST_SUITE_P(Modes, ModeSwitchTest, ::testing::ValuesIn(kModeCases),
                         [](const ::testing::TestParamInfo<ModeCase> &Info) { return Info.param.Name; });

TEST_F(UiTest, ModeSwitchWithoutGraphicsOutputIsRefused) {
  EXPECT_EQ(SetGraphicsMode1024x768(nullptr), EFI_INVALID_PARAMETER);
}

// ---- audio alert ----

void SetAlertVariable(const std::vector<UINT8> &Bytes) {
  // ASSERT needs a function that returns void, and on failure it leaves only this helper, not the
  // calling test.
  ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(AUDIO_ALERT_VARIABLE_NAME), &gSetupOptionsVariableGuid,
                             EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, Bytes.size(),
                             const_cast<UINT8 *>(Bytes.data())),
            EFI_SUCCESS);
}

// Two different causes give the same EFI_NOT_FOUND: first there is no service, then the service is
// there but the variable is not.
TEST_F(UiTest, AudioAlertWithoutTheServiceOrTheSettingIsSilent) {
  EXPECT_EQ(GetAudioAlertSetting(), EFI_NOT_FOUND);
  EXPECT_FALSE(IsAudioAlertEnabled());
  Host::AudioAlertRecord &Alert = Host::InstallAudioAlert(*Core);
  EXPECT_EQ(GetAudioAlertSetting(), EFI_NOT_FOUND);  // no variable
  EXPECT_EQ(SoundAudioAlert(FALSE), EFI_UNSUPPORTED);
  EXPECT_EQ(Alert.AlertBeeps, 0u);
}

// One byte is read successfully, so the status is EFI_SUCCESS, yet the setting counts as off
// because the second byte does not exist.
TEST_F(UiTest, AudioAlertSettingShorterThanTwoBytesNeverBeeps) {
  Host::AudioAlertRecord &Alert = Host::InstallAudioAlert(*Core);
  SetAlertVariable({1});
  EXPECT_EQ(GetAudioAlertSetting(), EFI_SUCCESS);
  EXPECT_FALSE(IsAudioAlertEnabled());
  EXPECT_EQ(SoundAudioAlert(TRUE), EFI_UNSUPPORTED);
  EXPECT_EQ(Alert.ConfirmationBeeps, 0u);
}

TEST_F(UiTest, AudioAlertBeepsWhenBothBytesAreSetAndKeepsTheFirstReading) {
  Host::AudioAlertRecord &Alert = Host::InstallAudioAlert(*Core);
  // The third byte is 0 and has no effect; only the first two decide.
  SetAlertVariable({1, 1, 0});
  EXPECT_TRUE(IsAudioAlertEnabled());
  EXPECT_EQ(SoundAudioAlert(FALSE), EFI_SUCCESS);
  EXPECT_EQ(SoundAudioAlert(TRUE), EFI_SUCCESS);
  EXPECT_EQ(Alert.AlertBeeps, 1u);
  EXPECT_EQ(Alert.ConfirmationBeeps, 1u);
  // The setting is read once and held.
  SetAlertVariable({1, 0});
  // The new value {1, 0} would mean off, so TRUE can only come from the bytes kept from the first
  // reading.
  EXPECT_TRUE(IsAudioAlertEnabled());
}

TEST_F(UiTest, AudioAlertSettingWithTheSecondByteClearIsSilent) {
  Host::InstallAudioAlert(*Core);
  SetAlertVariable({1, 0});
  // Service and variable are both present and the length is enough, so FALSE comes from the second
  // byte alone.
  EXPECT_FALSE(IsAudioAlertEnabled());
}

// ---- USB host controllers ----

// A PCI function that answers its class code and nothing else.
struct FakePci {
  // Must remain the first member: ReadConfig casts the protocol pointer back to the whole record.
  EFI_PCI_IO_PROTOCOL Io{};
  UINT8 ClassCode[3];  // programming interface, subclass, base class
};

EFI_STATUS EFIAPI ReadConfig(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                             VOID *Buffer) {
  auto *Fake = reinterpret_cast<FakePci *>(This);
  // Answers only byte reads within offsets 9 to 11. A read of 3 bytes at 9 ends at 12 and just
  // fits; a fourth byte would be refused.
  if (Width != EfiPciIoWidthUint8 || Offset < 9 || Offset + Count > 12) return EFI_UNSUPPORTED;
  // Offset 9 maps to index 0, so the array has the same order as the configuration bytes.
  std::memcpy(Buffer, Fake->ClassCode + (Offset - 9), Count);
  return EFI_SUCCESS;
}

// A driver for every PCI function; it records what it started.
std::vector<EFI_HANDLE> gStarted;
// Accepts whatever handle carries PCI I/O, the network function included. The choice of USB
// controllers is thus left entirely to the routine under test.
EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  VOID *Io = nullptr;
  return gBS->HandleProtocol(Controller, &gEfiPciIoProtocolGuid, &Io);
}
EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  gStarted.push_back(Controller);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) { return EFI_SUCCESS; }

// Reads the token from the database directly, not through the routine that depends on it.
bool UsbConnectedToken() {
  return Host::PcdDatabase::Instance().GetValue(nullptr, _PCD_TOKEN_PcdUsbHostControllersConnected) != 0;
}

struct UsbTest : UiTest {
  EFI_HANDLE AddPci(UINT8 Base, UINT8 Sub, UINT8 Interface) {
    // From the pool and not the stack, because the core keeps a pointer to Io after this function
    // returns.
    auto *Fake = static_cast<FakePci *>(AllocateZeroPool(sizeof(FakePci)));
    Fake->Io.Pci.Read = ReadConfig;
    // The arguments run from base class to interface, the array the other way round, as in
    // configuration space.
    Fake->ClassCode[0] = Interface;
    Fake->ClassCode[1] = Sub;
    Fake->ClassCode[2] = Base;
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Core->InstallProtocolInterface(&Handle, &gEfiPciIoProtocolGuid, EFI_NATIVE_INTERFACE, &Fake->Io),
              EFI_SUCCESS);
    return Handle;
  }
  void AddDriver() {
    // The two handles are still null because the handle exists only after the install.
    Binding = {Supported, Start, Stop, 0x10, nullptr, nullptr};
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Core->InstallProtocolInterface(&Handle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Binding),
              EFI_SUCCESS);
    // The core holds a pointer to Binding, so filling in the handles now is enough; no second
    // install is needed.
    Binding.ImageHandle = Binding.DriverBindingHandle = Handle;
  }
  EFI_DRIVER_BINDING_PROTOCOL Binding{};
};

// Four PCI functions, two of them USB host controllers. The SMBus entry shares base class 0x0C
// with them, so a check without the subclass would connect it too.
TEST_F(UsbTest, OnlyUsbHostControllersAreConnectedAndOnlyOnce) {
  gStarted.clear();
  AddPci(0x02, 0x00, 0x00);                         // network
  EFI_HANDLE Xhci = AddPci(0x0C, 0x03, 0x30);       // USB 3
  AddPci(0x0C, 0x05, 0x00);                         // SMBus: same base class, other subclass
  EFI_HANDLE Ehci = AddPci(0x0C, 0x03, 0x20);       // USB 2
  AddDriver();
  EXPECT_FALSE(UsbConnectedToken());
  EXPECT_EQ(ConnectUsbHostControllersOnce(), EFI_SUCCESS);
  // Compares the order as well: the controllers are started in the order in which they were added.
  EXPECT_EQ(gStarted, (std::vector<EFI_HANDLE>{Xhci, Ehci}));
  EXPECT_TRUE(UsbConnectedToken());
  EXPECT_EQ(ConnectUsbHostControllersOnce(), EFI_ALREADY_STARTED);
  // Still two, so the second call returned on the token before it connected anything.
  EXPECT_EQ(gStarted.size(), 2u);
}

TEST_F(UsbTest, FailedConnectLeavesTheTokenClearSoALaterCallRetries) {
  gStarted.clear();
  AddPci(0x0C, 0x03, 0x30);
  // The controller is found but nothing can drive it, so the status is that of the failed connect.
  EXPECT_EQ(ConnectUsbHostControllersOnce(), EFI_NOT_FOUND);  // no driver yet
  EXPECT_FALSE(UsbConnectedToken());
  AddDriver();
  EXPECT_EQ(ConnectUsbHostControllersOnce(), EFI_SUCCESS);
  EXPECT_EQ(gStarted.size(), 1u);
}

// The driver would accept the network function, so EFI_NOT_FOUND shows that no connect was tried
// on it.
TEST_F(UsbTest, NoUsbHostControllerIsNotFound) {
  AddPci(0x02, 0x00, 0x00);
  AddDriver();
  EXPECT_EQ(ConnectUsbHostControllers(), EFI_NOT_FOUND);
}

// ---- pointer mode ----

EFI_STATUS EFIAPI GetMode(UINT32 *Mode) { return Mode ? (*Mode = 1, EFI_SUCCESS) : EFI_INVALID_PARAMETER; }
EFI_STATUS EFIAPI SetMode(UINT32 *Mode) { return Mode ? EFI_SUCCESS : EFI_INVALID_PARAMETER; }

TEST_F(UiTest, PointerModeProtocolIsLocatedOnceAndKept) {
  POINTER_MODE_PROTOCOL *Found = nullptr;
  EXPECT_EQ(LocatePointerModeProtocol(nullptr), EFI_INVALID_PARAMETER);
  // A failed lookup must not be remembered, or the successful one after the install could not
  // happen.
  EXPECT_EQ(LocatePointerModeProtocol(&Found), EFI_NOT_FOUND);
  // Static, because the library keeps this pointer beyond the end of the test.
  static POINTER_MODE_PROTOCOL Mode = {GetMode, SetMode};
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Core->InstallProtocolInterface(&Handle, &gPointerModeProtocolGuid, EFI_NATIVE_INTERFACE, &Mode),
            EFI_SUCCESS);
  ASSERT_EQ(LocatePointerModeProtocol(&Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Mode);
  // With the protocol gone from the core a new lookup would fail, so the success below has to come
  // from the kept pointer.
  ASSERT_EQ(Core->UninstallProtocolInterface(Handle, &gPointerModeProtocolGuid, &Mode), EFI_SUCCESS);
  Found = nullptr;
  EXPECT_EQ(LocatePointerModeProtocol(&Found), EFI_SUCCESS);
  EXPECT_EQ(Found, &Mode);
}

}  // namespace
