/** @file
  The outside platform's stand-ins as the simulator sets them up per core.
**/
#include "PlatformServices.h"

#include <Boards/BoardDrives.h>
#include <Devices/Ec/UsbcEc.h>
#include <Guid/BoardHookRecords.h>
#include <Guid/FactoryData.h>
#include <Services/BoardConfigStandIns.h>
#include <Services/BoardSettingStandIn.h>
#include <Services/InputPollStandIns.h>
#include <Services/MenuStandIns.h>
#include <Services/SetupAppStandIn.h>
#include <Services/BootStandIns.h>
#include <Services/ChipsetStandIns.h>
#include <Services/PlatformSmmStandIns.h>
#include <Services/RemoteBootStandIns.h>
#include <Services/SettingsStandIns.h>
#include <Services/SetupUiStrings.h>
#include <Services/UiStandIns.h>
#include <Services/SetupFormStandIns.h>
#include <Services/WarningStandIns.h>
#include <Guid/GlobalVariable.h>
#include <Guid/HoodSensorVariable.h>
#include <PcdTokens.h>
#include <Reporters.h>
// The setup form packages the build made (their stores' sizes and defaults).
#include <SetupAdvancedForms.h>
#include <SetupMainForms.h>
#include <SetupSecurityForms.h>
#include <SetupUefiDriversForms.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace Host {

namespace {

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A UCS-2 field as setup writes it: NUL padded, a full field without its NUL.
void PutText(std::vector<uint8_t> &Bytes, size_t Offset, size_t Chars, const std::u16string &Text) {
  const size_t Count = std::min(Text.size(), Chars);
  std::memcpy(Bytes.data() + Offset, Text.data(), Count * sizeof(char16_t));
}

std::vector<uint8_t> TextVariable(const std::u16string &Text, size_t Bytes) {
  std::vector<uint8_t> Out(Bytes, 0);
  PutText(Out, 0, Bytes / sizeof(char16_t), Text);
  return Out;
}

}  // namespace

void RegisterPlatformPreBootWrites(const BoardDescription &Board) {
  Reporters &R = MachineReporters();
  const BoardDescription *B = &Board;
  R.AddPreBootWrite(PreBootOrder::kPlatformPcds, "platform PCDs", [B](Machine &) { DefinePlatformPcds(*B); });
  R.AddPreBootWrite(PreBootOrder::kFactoryData, "factory data", [B](Machine &M) { WriteFactoryData(M, B->Identity); });
  R.AddPreBootWrite(PreBootOrder::kPlatformSetup, "platform setup", [](Machine &M) { WritePlatformSetup(M); });
  R.AddPreBootWrite(PreBootOrder::kBoardSettings, "board settings", [B](Machine &M) { WriteBoardSettings(M, B->Setup); });
  R.AddPreBootWrite(PreBootOrder::kUsbcVariables, "usb-c variables",
                    [B](Machine &M) { WriteUsbcVariables(M.variables(), B->Devices.Usbc); });
  R.AddPreBootWrite(PreBootOrder::kSecureEraseLog, "secure-erase log record",
                    [B](Machine &M) { WriteSecureEraseLogRecord(M, B->Devices); });
}

void DefinePlatformPcds(const BoardDescription &Board) {
  DefineIdentityPcds(Board.Identity.SmbiosBoardId, static_cast<uint32_t>(Board.Numbers.FlashSize));
  DefineUiPcdTokens();
  // The board asks for the pointer-mode switch around booting from a BitLocker disk.
  PcdDatabase::Instance().DefineValue(nullptr, _PCD_TOKEN_PcdPostErrorPointerModeSwitch, PcdDatabase::Kind::Bool,
                                      Board.Devices.PointerModeSwitch ? 1 : 0);
  DefineStartupMenuPcd(false);
  DefineBoardConfigPcds(BOARD_ID_RECORD{Board.Identity.BoardHookId, Board.Identity.BoardHookRevision});
  DefineUsbcPcds(Board.Devices.Usbc);
  // The warning drivers' PCDs: the cover driver sets 322 and 327, the SMM
  // hardware monitor reads 327-329.
  PcdDatabase &Db = PcdDatabase::Instance();
  using Kind = PcdDatabase::Kind;
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdCoverWarnNeedsPassword, Kind::Bool, 0);
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdHoodSensorMonitor, Kind::Bool, 0);
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdEcTemperatureSensor1, Kind::Uint8, Board.Devices.TemperatureSensor1);
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdEcTemperatureSensor2, Kind::Uint8, Board.Devices.TemperatureSensor2);
  // The remote-management boot's PCDs.
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdRemoteKeyboardLocked, Kind::Bool, 0);
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdStorageRedirectionDeviceActive, Kind::Bool, 0);
}

namespace {
const std::vector<FormPackageBlob> kSetupForms = {SetupMainForms, SetupSecurityForms, SetupAdvancedForms,
                                                  SetupUefiDriversForms};
}  // namespace

void WriteBoardSettings(Machine &M, const BoardSetupSettings &Settings) {
  WriteBoardSettingVariables(M.variables(), kSetupForms, &Settings);
}

std::map<std::u16string, SettingImage> BoardSettingImages(const BoardSetupSettings *Settings) {
  return SetupStoreImages(kSetupForms, Settings);
}

bool WritePlatformLanguage(Machine &M, const std::string &Tag) { return WriteChosenLanguage(M.variables(), Tag); }

void WriteFactoryData(Machine &M, const BoardIdentity &Identity) {
  VariableStore &Store = M.variables();
  if (Store.Find(QX_MUD_VARIABLE_NAME, gFactoryDataVariableGuid) != nullptr) return;
  std::vector<uint8_t> Mud(sizeof(QX_MUD), 0);
  PutText(Mud, offsetof(QX_MUD, SerialNumber), QX_MUD_SERIAL_NUMBER_CHARS, Identity.Serial);
  PutText(Mud, offsetof(QX_MUD, SkuNumber), QX_MUD_SKU_NUMBER_CHARS, Identity.Sku);
  PutText(Mud, offsetof(QX_MUD, Family), QX_MUD_FAMILY_CHARS, Identity.Family);
  PutText(Mud, offsetof(QX_MUD, BoardSerialNumber), QX_MUD_BOARD_SERIAL_NUMBER_CHARS, Identity.BoardSerial);
  PutText(Mud, offsetof(QX_MUD, ProductName), QX_MUD_PRODUCT_NAME_CHARS, Identity.Product);
  std::memcpy(Mud.data() + offsetof(QX_MUD, SystemUuid), &Identity.SystemUuid, sizeof(EFI_GUID));
  Store.Put(QX_MUD_VARIABLE_NAME, gFactoryDataVariableGuid, kNvBsRt, std::move(Mud));

  std::vector<uint8_t> Tags(sizeof(QX_TAGS), 0);
  PutText(Tags, offsetof(QX_TAGS, AssetTag), QX_TAGS_ASSET_TAG_CHARS, Identity.AssetTag);
  Store.Put(QX_TAGS_VARIABLE_NAME, gSetupOptionsVariableGuid, kNvBsRt, std::move(Tags));
  Store.Put(FACTORY_CONFIG_VARIABLE_NAME, gFactoryDataVariableGuid, kNvBsRt,
            TextVariable(Identity.FactoryConfig, FACTORY_CONFIG_VARIABLE_SIZE));
  Store.Put(BUILD_ID_VARIABLE_NAME, gFactoryDataVariableGuid, kNvBsRt,
            TextVariable(Identity.BuildId, BUILD_ID_VARIABLE_SIZE));
}

void WritePlatformSetup(Machine &M) {
  VariableStore &Store = M.variables();
  if (Store.Find(u"Setup", gSetupVariableGuid) != nullptr) return;
  std::vector<uint8_t> Setup(SETUP_VARIABLE_SIZE, 0);
  Setup[SETUP_OFFSET_FAST_BOOT] = 1;
  // The board hooks' gates and S3 table: the values they assume when the bytes are missing.
  for (size_t Offset : {SETUP_OFFSET_GATE_A, SETUP_OFFSET_GATE_B, SETUP_OFFSET_GATE_C, SETUP_OFFSET_S3_TABLE})
    Setup[Offset] = 1;
  Store.Put(u"Setup", gSetupVariableGuid, kNvBsRt, std::move(Setup));
}

DxePlatformServices::DxePlatformServices(DxeCore &Core, const BoardDescription *Board,
                                         const std::vector<PostErrorReport> &Reports) {
  mUuid = std::make_unique<UuidGeneratorStandIn>(Core);
  mStrings = std::make_unique<SetupDynamicStringStandIn>(Core);
  InstallFastBootQuery(Core);
  InstallAudioAlert(Core);
  // The setup browser's texts and one pump of each kind for its pointer polls.
  InstallSetupUiStrings(Core);
  InstallInputDevicePoll(Core);
  InstallInputDevicePoll2(Core);
  // The byte the EC value commands report (the SMM driver reads it from boot-services memory).
  InstallPlatformFlagByte(Core, 0);
  // The area shared with the OS's ACPI code that the power-delivery events and
  // the graphics services post in.
  InstallPlatformNvsMailbox(Core);
  // The platform's boot table, which the boot-flow integration fills; no
  // description is protected until it says so.
  InstallPlatformBdsTable(Core);
  // The management engine's remote-management services: no remote request
  // this boot, the ASF watchdog allowed in the control table.
  InstallAmtState(Core);
  InstallAsfBootOptions(Core);
  InstallAmtControlTable(Core, AmtControlTableBytes(REMOTE_BOOT_CONTROL_ASF_WATCHDOG));
  InstallMeHostInterface(Core);
  InstallUsbDeviceFilter(Core);
  // What the chipset SMM drivers find of the platform: the NVS areas, the
  // platform facts (the handoff runs at ACPI enable) and MMIO space for
  // their register windows.
  InstallChipsetNvsArea(Core);
  InstallAcpiNvsAreas(Core);
  InstallPlatformInfo(Core, 1);
  AddChipsetMmioSpace(Core);
  // The graphics driver's records (it raises the graphics SMI at EndOfDxe;
  // the ACPI mailbox above is shared with it) and the display controllers it found.
  InstallGraphicsBootRecord(Core, BrightnessTable{}, true);
  std::vector<VgaController> Displays;
  if (Board != nullptr) {
    for (const BoardDisplay &D : Board->Devices.Displays) {
      Displays.push_back({D.Kind, D.Slot, D.Function.Bus, D.Function.Device, D.Function.Function, D.Name});
    }
  }
  InstallVgaControllerTable(Core, ProbeVgaControllers(Machine::Get(), Displays));
  // What the setup form sets find of the platform: the callback dispatcher,
  // the feature record (all zero), manufacturing mode (off), the defaults
  // service, the password store and its dialog, and the change notification.
  InstallCallbackDispatch(Core);
  InstallPlatformFeatureInfo(Core);
  InstallManufacturingMode(Core);
  InstallSetupDefaults(Core);
  InstallPasswordStore(Core);
  // The password prompts and button boxes ask the user through the dialog service.
  InstallPasswordDialog(Core).ThroughDialogService = true;
  InstallPasswordChangeNotify(Core);
  // What the pre-boot menus find: the administrator gate (it lets everything
  // through), the language switch, the file picker, and the firmware-volume
  // applications they start (setup, diagnostics, option ROMs, BIOS update).
  InstallAdminPasswordGate(Core);
  InstallKeyboardLayout(Core);
  // The prompts of the start-up keys the boot-device selection shows.
  InstallHotkeyPromptStrings(Core);
  InstallFileBrowser(Core);
  AddFvApps(Core);
  // What the POST error screens find: the DXE reports' list, the OS's named
  // buffers and the guard around modal messages.
  InstallPostErrorList(Core, Reports);
  InstallAcpiNamedBuffer(Core);
  InstallModalMessageGuard(Core);
  // The warning drivers' view of the board: its fan slots and the hood sensor
  // over the EC's hardware monitor.
  if (Board != nullptr && Board->Devices.EcSio) {
    InstallFanConfig(Core, Board->Devices.FanKinds);
    HoodSensorScript &Hood = InstallHoodSensor(Core);
    Hood.Protocol->CoverLockSupported = Board->Devices.CoverLock ? TRUE : FALSE;
  }
}

DxePlatformServices::~DxePlatformServices() {
  mStrings.reset();
  mUuid.reset();
}

SmmPlatformServices::SmmPlatformServices(SmmCore &Core, EmbeddedController *Ec, const BoardDevices *Devices,
                                         const std::vector<PostErrorReport> &Reports) {
  // The stand-ins keep one state per process: every SMM core starts it afresh.
  ResetPlatformSmmStandIns();
  InstallEcEventRegistration(Core);
  InstallOsEventSignal(Core);
  InstallPlatformCommandDispatch(Core);
  InstallPlatformResetHook(Core);
  InstallPlatformPowerHook(Core);
  // The board's flags: which power-delivery controllers it carries.
  const BoardDevices NoDevices;
  const BoardDevices &Flags = Devices != nullptr ? *Devices : NoDevices;
  InstallBoardVariantFlags(Core, Flags.VariantFlags[0], Flags.VariantFlags[1]);
  InstallBoardOptionFlags(Core, Flags.OptionFlags[0], Flags.OptionFlags[1]);
  if (Ec != nullptr) mMailbox = std::make_unique<EcMailboxStandIn>(Core, *Ec);
  // The settings service and the services around its providers; the
  // graphics service reaches the integrated graphics' memory BAR.
  ResetSettingsStandIns();
  InstallSettingsService(Core);
  InstallProcessorDefaultsPolicy(Core, false);
  InstallFactoryValues(Core, std::vector<uint8_t>{1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1});
  InstallGraphicsSmmService(Core, 0xF8010010ull);
  InstallSmmMailboxCommand(Core);
  // Setup's platform query and factory-data write.
  InstallSetupSmmHandlers(Core);
  // The boards carry no USB controller behind a root port: an empty list.
  InstallUsbHostControllerList(Core, {});
  // The store of the POST errors reported in SMM, handed out over communication.
  InstallPostErrorSmmHandler(Core, Reports);
}

}  // namespace Host
