// The setting providers read setup and factory variables that any program
// may have written with any size. Each input writes them (or leaves them
// out), runs the providers' registrations again (as another SmmReadyToLock
// would), reads and writes settings through the three setting handlers, and
// calls the defaults handlers and value providers.
//
// Input: for each variable of kVariables a length byte (0: absent, n: n - 1
// bytes follow), then operations of three bytes each {target and slot,
// setting id, value} until the input ends.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include <DxeCore.h>
#include <SmmCore.h>
#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/SmiModel.h>
#include <Guid/FactoryData.h>
#include <Guid/HobList.h>
#include <Guid/SettingVariables.h>
#include <HiiDatabase.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/SmmReadyToLock.h>
#include <Services/ChipsetStandIns.h>
#include <Services/SettingsStandIns.h>
#include <Services/Smbios.h>

#include <cstdlib>

// Drives the setting providers on a simulated machine and SMM core that are built once and shared
// by the inputs that follow, so RunOne has to bring back a known start itself. It replaces the
// variables first, then clears the recorded settings, and only then repeats the registrations, so
// that these meet the new variables. The operations follow, each in an SMI of its own, with the
// top bits of the first byte choosing defaults handler, value provider or setting handler. Seeds
// writes the same layout by hand, so a change to the decoding or to the order of kVariables must
// be made there too.
EFI_STATUS EFIAPI ChipsetSmiDispatchEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI CpuSettingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI GraphicsSettingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI VideoSettingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

struct Variable {
  const char16_t *Name;
  const EFI_GUID *Guid;
};
// The order is part of the input format: RunOne reads one length byte per entry in this order, so
// a moved or inserted entry changes the meaning of saved inputs and of the Board seed.
const Variable kVariables[] = {
    {u"IntelTechnologiesOptions", &gSetupOptionsVariableGuid},
    {u"IntelTechnologiesOptions_FACTORY_NV", &gSetupOptionsVariableGuid},
    {u"IntelTechnologiesOptions_CUSTOM_NV", &gSetupOptionsVariableGuid},
    {u"IntelTechnologiesOptionsF10Repset", &gSetupOptionsVariableGuid},
    {u"TpmOptions", &gSetupOptionsVariableGuid},
    {u"FactoryConfigFlags", &gFactoryDataVariableGuid},
    {u"MeoptionsFactoryConfigFlags", &gFactoryDataVariableGuid},
    {u"UmaVideoMemory", &gSetupOptionsVariableGuid},
    {u"UmaVideoMemoryF10Repset", &gSetupOptionsVariableGuid},
    {u"GfxInitSetup", &gSetupOptionsVariableGuid},
    {u"IgdPolicy2Setup", &gSetupOptionsVariableGuid},
    {u"IgdPolicy2SetupF10Repset", &gSetupOptionsVariableGuid},
    {u"QxAioPanelConfigurations", &gSetupOptionsVariableGuid},
};
constexpr size_t kVariableCount = sizeof(kVariables) / sizeof(kVariables[0]);
const EFI_GUID *const kHandlers[] = {&gProcessorOptionsSettingGuid, &gVideoMemorySettingGuid,
                                     &gVideoDeviceSettingGuid};

struct Bench {
  Host::Machine *M;
  Host::DxeCore *Dxe;
  Host::SmmCore *Core;
  Host::HiiDatabase *Hii;
  Host::SmbiosService *Smbios;
};

// The function-local static runs the setup on the first call only. The bench itself is never
// freed, so the pointers in it stay usable between inputs.
Bench &Once() {
  static Bench *B = [] {
    auto *Made = new Bench{};
    Made->M = &Fuzz::OnceMachine();
    Host::Hub &H = Host::InstallHub(*Made->M, Host::HubProfile::Named("default"));
    Made->Dxe = new Host::DxeCore();
    Host::SmmConfig Config;
    Made->Core = &Host::SmmCore::Create(Config);
    // The hub's SMI model lets go of the core it gates: the core goes first at exit.
    std::atexit([] { Host::SmmCore::Destroy(); });
    Host::InstallHubSmi(*Made->M, H);
    // The globals must be set before the driver entries below run, since those are handed
    // gImageHandle and gST. Register and DefaultsHandlers later go through gSmst as well.
    gSmst = Made->Core->Smst();
    gST = Made->Dxe->SystemTable();
    gBS = Made->Dxe->BootServices();
    gImageHandle = Made->Dxe->ImageHandle();
    Host::InstallChipsetNvsArea(*Made->Dxe);
    Host::InstallPciRootBridge(*Made->Dxe);
    Made->Dxe->DxeServices()->AddIoSpace(EfiGcdIoTypeIo, 0x2000, 0x1000);
    Made->Hii = new Host::HiiDatabase(*Made->Dxe);
    Made->Smbios = new Host::SmbiosService(*Made->Dxe);
    std::vector<uint8_t> Hob(VIDEO_MEMORY_DEFAULT_HOB_SIZE, 0);
    Hob[VIDEO_MEMORY_DEFAULT_HOB_AUTO] = 1;
    Hob[VIDEO_MEMORY_DEFAULT_HOB_VALID] = 1;
    Made->Dxe->InstallConfigurationTable(&gEfiHobListGuid, Host::BuildSettingHobs(std::nullopt, Hob));
    Host::ResetSettingsStandIns();
    Host::InstallSettingsService(*Made->Core);
    Host::InstallFactoryValues(*Made->Core, std::vector<uint8_t>{1, 1, 1});
    Host::InstallVgaControllerTable(*Made->Dxe, {{1, 0, 0, 2, 0, u"Integrated"}, {2, 3, 0, 6, 0, u"Card"}});
    // The entries come last, when the HOB list, the settings service, the factory values and the
    // controller table are already installed.
    for (auto Entry : {ChipsetSmiDispatchEntry, CpuSettingEntry, GraphicsSettingEntry, VideoSettingEntry}) {
      Made->Core->RunDriverEntry([Entry] { return Entry(gImageHandle, gST); });
    }
    return Made;
  }();
  return *B;
}

// Runs the SmmReadyToLock registrations again: the marker installed anew
// (inside an SMI, as the core does) and taken away.
void Register(Bench &B) {
  B.Core->RunInsideSmi([&] {
    // A null handle asks for a new one, which the uninstall below needs to name the same marker.
    EFI_HANDLE Handle = nullptr;
    if (EFI_ERROR(gSmst->SmmInstallProtocolInterface(&Handle, &gEfiSmmReadyToLockProtocolGuid, EFI_NATIVE_INTERFACE,
                                                     nullptr))) {
      Fuzz::Fail("the ready-to-lock marker was not installed");
    }
    // Without this removal each input would leave one more marker handle in the shared core.
    gSmst->SmmUninstallProtocolInterface(Handle, &gEfiSmmReadyToLockProtocolGuid, nullptr);
  });
}

// Collects the interfaces inside an SMI and returns them for later use. If none is found, or more
// than the 16 handles that fit, the locate call fails and the list is empty, which turns the
// defaults operations into no-ops.
std::vector<SETTING_DEFAULTS_HANDLER_PROTOCOL *> DefaultsHandlers(Bench &B) {
  std::vector<SETTING_DEFAULTS_HANDLER_PROTOCOL *> Out;
  B.Core->RunInsideSmi([&] {
    EFI_HANDLE Handles[16];
    UINTN Size = sizeof(Handles);
    if (EFI_ERROR(gSmst->SmmLocateHandle(ByProtocol, &gSettingDefaultsHandlerProtocolGuid, nullptr, &Size, Handles))) {
      return;
    }
    // Size went in as the array's bytes and came back as the bytes used, so the division gives the
    // number of handles.
    for (UINTN I = 0; I < Size / sizeof(EFI_HANDLE); I++) {
      VOID *Interface = nullptr;
      if (!EFI_ERROR(gSmst->SmmHandleProtocol(Handles[I], &gSettingDefaultsHandlerProtocolGuid, &Interface))) {
        Out.push_back(static_cast<SETTING_DEFAULTS_HANDLER_PROTOCOL *>(Interface));
      }
    }
  });
  return Out;
}

void RunOne(const uint8_t *Data, size_t Size) {
  Bench &B = Once();
  Fuzz::ClearLogs(*B.M);
  Fuzz::Reader In(Data, Size);
  for (const Variable &V : kVariables) {
    uint8_t Length = In.U8();
    EFI_GUID Guid = *V.Guid;
    // Zero size and attributes delete the variable, so one left by an earlier input cannot show
    // through when this input leaves it out.
    B.M->variables().SetVariable(V.Name, &Guid, 0, 0, nullptr);
    if (Length == 0) continue;
    // A length byte of 5 takes 4 bytes; a length byte of 1 takes none and so leaves the variable
    // absent, like 0.
    Fuzz::Bytes Bytes = In.Take(Length - 1u);
    if (Bytes.empty()) continue;  // a variable holds one byte at least
    B.M->variables().SetVariable(V.Name, &Guid, SETTING_VARIABLE_ATTRIBUTES, Bytes.size(), Bytes.data());
  }
  // This has to come before Register, or it would wipe what the new registrations record.
  Host::Settings().Settings.clear();
  Host::Settings().DefaultsCalls.clear();
  Host::Settings().Contexts.clear();
  Host::Settings().RegisterCallCounts.clear();
  Register(B);
  std::vector<SETTING_DEFAULTS_HANDLER_PROTOCOL *> Defaults = DefaultsHandlers(B);
  // One or two bytes left at the end make no operation and are ignored.
  while (In.Left() >= 3) {
    uint8_t Op = In.U8(), Id = In.U8(), Value = In.U8();
    B.Core->RunInsideSmi([&] {
      // Bit 7 is tested before bit 6, so 0xC0 and above are defaults calls too.
      if (Op & 0x80) {
        if (Defaults.empty()) return;
        SETTING_DEFAULTS_HANDLER_PROTOCOL *D = Defaults[Id % Defaults.size()];
        SETTING_DEFAULTS_HANDLER Slots[] = {D->LoadFactoryDefaults, D->LoadCustomDefaults, D->DefaultsHook2,
                                            D->DefaultsHook3, D->DefaultsHook4};
        // The whole byte is reduced, flag bit included: 0x80 is 128, and 128 % 5 gives slot 3,
        // while 0x82 gives slot 0.
        Slots[Op % 5](nullptr);
        return;
      }
      if (Op & 0x40) {
        // A value provider of a registered defaults table, asked directly or in a session.
        auto &Tables = Host::Settings().DefaultsTables;
        if (Tables.empty()) return;
        SETTING_DEFAULTS_ENTRY &E = Tables[Id % Tables.size()].Entry;
        // Here too the flag bit counts: 0x40 is 64 and picks provider 1, 0x41 picks 2 and 0x42
        // picks 0.
        SETTING_VALUE_PROVIDER P = E.Provider[Op % 3];
        if (P == nullptr) return;
        SETTING_PROVIDER_REQUEST Request{};
        Request.Direct = Value & 1;
        VOID *Out = nullptr;
        // A returned value is SMM pool that the caller owns; unfreed, it would pile up in the core
        // over many inputs.
        if (!EFI_ERROR(P(nullptr, &Request, &Out)) && Out != nullptr) gSmst->SmmFreePool(Out);
        return;
      }
      // The low bits choose both handler and method: Op 5 gives 5 % 3 = 2, the video device
      // handler, and (5 >> 2) % 4 = 1, SetSetting.
      auto *H = static_cast<SETTING_HANDLER_PROTOCOL *>(B.Core->FindProtocol(*kHandlers[Op % 3]));
      if (H == nullptr) return;
      // The calls get the address of a local copy; what a get writes there is dropped, as only the
      // handlers' behaviour on the way matters.
      uint8_t Byte = Value;
      switch ((Op >> 2) % 4) {
        case 0: H->GetSetting(Id, nullptr, &Byte); break;
        case 1: H->SetSetting(Id, nullptr, &Byte); break;
        case 2: H->GetRepsetSetting(Id, nullptr, &Byte); break;
        default: H->SetRepsetSetting(Id, nullptr, &Byte); break;
      }
    });
  }
}

std::vector<Fuzz::Bytes> Seeds() {
  auto Var = [](Fuzz::Bytes &S, std::initializer_list<uint8_t> Bytes) {
    // The stored length is one more than the bytes that follow, so {1, 1} becomes 3, 1, 1. This
    // keeps 0 free for an absent variable.
    Fuzz::Put8(S, uint8_t(Bytes.size() + 1));
    S.insert(S.end(), Bytes);
  };
  auto Absent = [](Fuzz::Bytes &S) { Fuzz::Put8(S, 0); };
  Fuzz::Bytes Board;
  Var(Board, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1});  // IntelTechnologiesOptions, TXT on
  Var(Board, {0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 1, 1});
  Absent(Board);
  Var(Board, {1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1});
  Var(Board, {1, 1});
  Absent(Board);
  Var(Board, {1});
  Var(Board, {1, 1, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Var(Board, {1, 1, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Var(Board, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14});
  Var(Board, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Var(Board, {1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Var(Board, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Fuzz::Bytes Short;
  // Every variable is present but a single byte long, so providers that expect a longer record
  // meet a short one.
  for (size_t I = 0; I < kVariableCount; I++) Var(Short, {1});
  std::vector<Fuzz::Bytes> Out;
  for (const Fuzz::Bytes *Base : {&Board, &Short}) {
    Fuzz::Bytes S = *Base;
    // Sixteen values reach all twelve pairs of three handlers and four methods; for example 0 to 3
    // call GetSetting on handlers 0, 1, 2 and 0.
    for (uint8_t Op = 0; Op < 16; Op++) {
      for (uint8_t Id : {0, 1, 3, 5, 6}) {
        Fuzz::Put8(S, Op);
        Fuzz::Put8(S, Id);
        Fuzz::Put8(S, 2);
      }
    }
    for (uint8_t Slot = 0; Slot < 5; Slot++) {
      for (uint8_t Which = 0; Which < 4; Which++) {
        // Slot is not the index called: 0x80 to 0x84 reduce to 3, 4, 0, 1 and 2, which still
        // covers all five.
        Fuzz::Put8(S, uint8_t(0x80 | Slot));
        Fuzz::Put8(S, Which);
        Fuzz::Put8(S, 0);
      }
    }
    for (uint8_t Provider = 0; Provider < 3; Provider++) {
      for (uint8_t Which = 0; Which < 4; Which++) {
        Fuzz::Put8(S, uint8_t(0x40 | Provider));
        Fuzz::Put8(S, Which);
        Fuzz::Put8(S, Which & 1);
      }
    }
    Out.push_back(S);
  }
  // Thirteen zero length bytes and no operations: only the registrations run, with every variable
  // missing.
  Out.push_back(Fuzz::Bytes(kVariableCount, 0));  // nothing at all
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"SettingVariables", RunOne, Seeds};
