/** @file
  The settings service and the graphics stand-ins (see SettingsStandIns.h).
**/
#include "SettingsStandIns.h"

#include <Guid/EventGroup.h>
#include <Guid/SettingVariables.h>
#include <HostMachine.h>
#include <Machine.h>
#include <Pi/PiHob.h>
#include <Protocol/PlatformNvsMailbox.h>
#include <Depex.h>
#include <Reporters.h>

#include <cstring>
#include <stdexcept>

namespace Host {

namespace {

// Plays the SMM settings service, the processor policy services and the graphics services for code
// under test, keeping what that code registers or calls. One state object links everything: the
// protocol functions write their records and take their scripted answers there, and tests reach it
// through Settings(). Variable reads and writes are not faked but go to the machine's own variable
// store. Install functions place SMM interfaces in SMRAM and DXE records in reserved or pool
// memory, then publish them. ResetSettingsStandIns clears the state between cores, so it belongs
// before the installs, not after them.
SettingsState gState;
// The core whose SMM pool takes back the buffers that value providers return.
// InstallSettingsService sets it and ResetSettingsStandIns clears it; it is not owned, so the core
// has to outlive its use.
SmmCore *gCore = nullptr;

// A NULL string becomes an empty one, since building a u16string from NULL is undefined.
std::u16string Text(const CHAR16 *S) { return S == nullptr ? std::u16string() : std::u16string(S); }

// Allocates an interface in SMRAM, next to the SMM code that calls it. The memory is zeroed, so a
// member the installer does not fill reads as NULL. Exhaustion throws rather than handing back a
// null pointer.
template <class T> T *SmramInterface(SmmCore &Core) {
  void *Memory = Core.Smram().AllocatePool(sizeof(T));
  if (Memory == nullptr) throw std::runtime_error("SMRAM exhausted");
  std::memset(Memory, 0, sizeof(T));
  return static_cast<T *>(Memory);
}

// Puts the interface on a handle of its own. Failure throws, so a test cannot go on with a service
// silently absent.
void InstallSmm(SmmCore &Core, EFI_GUID *Guid, void *Interface) {
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(Core.Smst()->SmmInstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, Interface))) {
    throw std::runtime_error("stand-in protocol not installed");
  }
}

VariableStore &Variables() { return Machine::Get().variables(); }

// ---- the settings service ----
EFI_STATUS EFIAPI RegisterSetting(SETTING_ENTRY *Entries, SETTING_OPTION_LIST *Options, UINTN Count) {
  if (Entries == nullptr || Options == nullptr || Count == 0) return EFI_INVALID_PARAMETER;
  // Recorded before the scripted result is checked: a registration made to fail leaves its count
  // here but adds nothing to Settings.
  gState.RegisterCallCounts.push_back(uint32_t(Count));
  if (EFI_ERROR(gState.RegisterSettingResult)) return gState.RegisterSettingResult;
  for (UINTN I = 0; I < Count; I++) {
    RecordedSetting S;
    S.Name = Text(Entries[I].Name);
    S.Path = Text(Entries[I].Path);
    S.Offered = Entries[I].Offered != 0;
    S.Restricted = Entries[I].Restricted != 0;
    if (Entries[I].HandlerGuid != nullptr) S.Handler = *Entries[I].HandlerGuid;
    S.Id = Entries[I].SettingId;
    for (UINT64 O = 0; O < Options[I].Count; O++) {
      S.Options.push_back(Text(Options[I].Options[O]));
      // The text is copied above, but the original address is kept too, so a test can check where
      // the caller's string lived.
      S.OptionAddresses.push_back(uint64_t(uintptr_t(Options[I].Options[O])));
    }
    gState.Settings.push_back(std::move(S));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterDefaultsTable(SETTING_DEFAULTS_ENTRY *Entries, UINTN Count) {
  if (Entries == nullptr || Count == 0) return EFI_INVALID_PARAMETER;
  for (UINTN I = 0; I < Count; I++) {
    RecordedDefaults D;
    D.Name = Text(Entries[I].VariableName);
    if (Entries[I].VendorGuid != nullptr) D.Vendor = *Entries[I].VendorGuid;
    auto *Bytes = static_cast<const uint8_t *>(Entries[I].DefaultValue);
    // The default bytes are copied, and a NULL default leaves the vector empty. The Entry copy on
    // the next line is shallow: its pointers still lead to the caller's memory.
    if (Bytes != nullptr) D.Default.assign(Bytes, Bytes + Entries[I].Size);
    D.Entry = Entries[I];
    gState.DefaultsTables.push_back(std::move(D));
  }
  return EFI_SUCCESS;
}

// The value a slot loads: the slot's value provider when the entry has one,
// the custom copy for slot 3, else the built-in default.
std::vector<uint8_t> DefaultsValue(uint8_t Slot, VOID *Context, const SETTING_DEFAULTS_ENTRY &E) {
  // Starts from the built-in default, so each path below that finds nothing better returns it.
  // DefaultValue must point to Size readable bytes.
  std::vector<uint8_t> Value(static_cast<const uint8_t *>(E.DefaultValue),
                             static_cast<const uint8_t *>(E.DefaultValue) + E.Size);
  // Provider index by slot: slot 1 uses 0, slot 3 uses 2 and the rest use 1. DefaultsSlot asks for
  // values of slots 1 and 3 only.
  int Provider = Slot == 1 ? 0 : Slot == 3 ? 2 : 1;
  if (E.Provider[Provider] != nullptr) {
    SETTING_PROVIDER_REQUEST Request{};
    Request.Slot = Slot;
    VOID *Out = nullptr;
    // The provider allocates the result, which must hold at least Size bytes; it is copied and
    // then freed to the SMM pool. If the provider fails or returns no buffer, the built-in default
    // stands, and slot 3 does not go on to the custom copy.
    if (!EFI_ERROR(E.Provider[Provider](Context, &Request, &Out)) && Out != nullptr) {
      std::memcpy(Value.data(), Out, Value.size());
      if (gCore != nullptr) gCore->Smst()->SmmFreePool(Out);
    }
    return Value;
  }
  if (Slot == 3) {
    // For a variable named Setup the custom copy is looked up as Setup_CUSTOM_NV under the same
    // vendor GUID.
    std::u16string Custom = Text(E.VariableName) + u"_CUSTOM_NV";
    std::vector<uint8_t> Stored(E.Size);
    UINTN Size = Stored.size();
    // The stored copy counts only if its size matches exactly. A larger one fails the read because
    // the buffer is too small, a smaller one fails the size comparison, and both leave the default
    // in place.
    if (!EFI_ERROR(Variables().GetVariable(Custom.c_str(), E.VendorGuid, nullptr, &Size, Stored.data())) &&
        Size == Stored.size()) {
      Value = Stored;
    }
  }
  return Value;
}

// Common body of the four slot functions. Each entry is logged, for example as "slot3 Setup",
// before anything is written, so an entry whose write fails is in the log as well.
EFI_STATUS DefaultsSlot(uint8_t Slot, VOID *Context, SETTING_DEFAULTS_ENTRY *Entries, UINTN Count) {
  if (Entries == nullptr || Count == 0) return EFI_INVALID_PARAMETER;
  for (UINTN I = 0; I < Count; I++) {
    const SETTING_DEFAULTS_ENTRY &E = Entries[I];
    std::u16string Name = Text(E.VariableName);
    gState.DefaultsCalls.push_back("slot" + std::to_string(Slot) + " " + std::string(Name.begin(), Name.end()));
    // Slots 2 and 4 are recorded but change no variable.
    if (Slot != 1 && Slot != 3) continue;
    std::vector<uint8_t> Value = DefaultsValue(Slot, Context, E);
    EFI_STATUS Status = Variables().SetVariable(E.VariableName, E.VendorGuid, SETTING_VARIABLE_ATTRIBUTES,
                                                Value.size(), Value.data());
    // Stops at the first failed write; entries before it keep their new values.
    if (EFI_ERROR(Status)) return Status;
  }
  return EFI_SUCCESS;
}
// The slot members receive no slot number, so each needs a small function that supplies it.
EFI_STATUS EFIAPI Slot1(VOID *C, SETTING_DEFAULTS_ENTRY *E, UINTN N) { return DefaultsSlot(1, C, E, N); }
EFI_STATUS EFIAPI Slot2(VOID *C, SETTING_DEFAULTS_ENTRY *E, UINTN N) { return DefaultsSlot(2, C, E, N); }
EFI_STATUS EFIAPI Slot3(VOID *C, SETTING_DEFAULTS_ENTRY *E, UINTN N) { return DefaultsSlot(3, C, E, N); }
EFI_STATUS EFIAPI Slot4(VOID *C, SETTING_DEFAULTS_ENTRY *E, UINTN N) { return DefaultsSlot(4, C, E, N); }

// Shared front half of GetValue and SetValue: loads the whole variable into Data and checks that
// the requested range lies inside it. Attributes comes back too, because SetValue must write the
// variable with the ones it had.
EFI_STATUS ValueRange(CHAR16 *Name, EFI_GUID *Guid, UINT64 Offset, UINT32 Kind, UINT64 Size,
                      std::vector<uint8_t> &Data, UINT32 &Attributes) {
  if (Name == nullptr || Guid == nullptr) return EFI_INVALID_PARAMETER;
  if (Kind != SETTING_VALUE_KIND_BYTES) return EFI_UNSUPPORTED;
  UINTN DataSize = 0;
  // Asks for the size with an empty buffer. An existing variable with data answers
  // EFI_BUFFER_TOO_SMALL and sets DataSize; any other answer is reported as not found.
  EFI_STATUS Status = Variables().GetVariable(Name, Guid, nullptr, &DataSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_NOT_FOUND;
  Data.resize(DataSize);
  Status = Variables().GetVariable(Name, Guid, &Attributes, &DataSize, Data.data());
  if (EFI_ERROR(Status)) return Status;
  // Subtracting instead of adding Offset and Size avoids wraparound with huge values. For an
  // 8-byte variable, offset 6 with size 2 passes and size 3 fails. The Offset test has to come
  // first, or the subtraction could go below zero.
  if (Size == 0 || Offset > DataSize || Size > DataSize - Offset) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetValue(VOID *Context, CHAR16 *Name, EFI_GUID *Guid, UINT64 Offset, UINT32 Kind, UINT64 Size,
                           VOID *Out) {
  // Recorded ahead of the argument checks, so rejected calls leave their context too.
  gState.Contexts.push_back(Context);
  if (Out == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> Data;
  UINT32 Attributes = 0;
  EFI_STATUS Status = ValueRange(Name, Guid, Offset, Kind, Size, Data, Attributes);
  if (EFI_ERROR(Status)) return Status;
  std::memcpy(Out, Data.data() + Offset, Size);
  return EFI_SUCCESS;
}

// Changes part of a variable by reading all of it, patching the range and writing it back. One
// byte at offset 2 of an 8-byte variable leaves the other seven as they were. The variable must
// already exist and cannot grow this way.
EFI_STATUS EFIAPI SetValue(VOID *Context, CHAR16 *Name, EFI_GUID *Guid, UINT64 Offset, UINT32 Kind, UINT64 Size,
                           VOID *In) {
  gState.Contexts.push_back(Context);
  if (In == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> Data;
  UINT32 Attributes = 0;
  EFI_STATUS Status = ValueRange(Name, Guid, Offset, Kind, Size, Data, Attributes);
  if (EFI_ERROR(Status)) return Status;
  std::memcpy(Data.data() + Offset, In, Size);
  return Variables().SetVariable(Name, Guid, Attributes, Data.size(), Data.data());
}

EFI_STATUS EFIAPI SettingsGetVariable(VOID *Context, CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes,
                                      UINTN *DataSize, VOID *Data) {
  // Besides this record the call is a plain pass-through; the store's status and sizes reach the
  // caller unchanged.
  gState.Contexts.push_back(Context);
  return Variables().GetVariable(Name, Guid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI SettingsSetVariable(VOID *Context, CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes,
                                      UINTN DataSize, VOID *Data) {
  gState.Contexts.push_back(Context);
  return Variables().SetVariable(Name, Guid, Attributes, DataSize, Data);
}

// ---- processor services ----
BOOLEAN EFIAPI PolicyOwnsDefaults() { return gState.PolicyOwnsDefaults ? TRUE : FALSE; }

// Name and Guid are only checked for NULL: the same scripted bytes answer every variable. Without
// scripted values the result is EFI_NOT_FOUND.
EFI_STATUS EFIAPI GetFactoryValues(CHAR16 *Name, EFI_GUID *Guid, UINTN *DataSize, VOID *Data) {
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (!gState.FactoryValues) return EFI_NOT_FOUND;
  const auto &Values = *gState.FactoryValues;
  // Follows the usual UEFI two-call pattern. With 16 scripted bytes, a first call with size 0 gets
  // EFI_BUFFER_TOO_SMALL and 16, and a second call with that size gets the data.
  if (*DataSize < Values.size() || Data == nullptr) {
    *DataSize = Values.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Data, Values.data(), Values.size());
  *DataSize = Values.size();
  return EFI_SUCCESS;
}

// ---- graphics ----
void Call(uint32_t Slot, uint32_t Value) { gState.GraphicsCalls.push_back({Slot, Value}); }
// The graphics functions log their slot number with the argument they received; the getters have
// none and log 0.
EFI_STATUS EFIAPI GfxPanelState(UINT8 On) { Call(0, On); return EFI_SUCCESS; }
EFI_STATUS EFIAPI GfxSetBrightness(UINT8 Level) { Call(2, Level); return EFI_SUCCESS; }
UINT16 EFIAPI GfxGetValue3() { Call(3, 0); return gState.GraphicsValue3; }
UINT16 EFIAPI GfxGetValue4() { Call(4, 0); return gState.GraphicsValue4; }
EFI_STATUS EFIAPI GfxSetValue5(UINT16 V) { Call(5, V); return EFI_SUCCESS; }
EFI_STATUS EFIAPI GfxAction7(UINT8 V) { Call(7, V); return EFI_SUCCESS; }
EFI_STATUS EFIAPI GfxAction8(UINT8 V) { Call(8, V); return EFI_SUCCESS; }
EFI_STATUS EFIAPI GfxVideoBiosHook(UINT16 *Regs) {
  if (Regs == nullptr) return EFI_INVALID_PARAMETER;
  // Logged first, because the loop below overwrites Regs[0] with the answer. Regs must have room
  // for four values.
  Call(9, Regs[0]);
  for (int I = 0; I < 4; I++) Regs[I] = gState.VbiosAnswer[I];
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI GfxAction10(UINT8 V) { Call(10, V); return EFI_SUCCESS; }

EFI_STATUS EFIAPI RegisterMailboxCommand(UINT32 Key, SMM_MAILBOX_COMMAND_HANDLER Handler) {
  if (Handler == nullptr) return EFI_INVALID_PARAMETER;
  // The first handler for a key stays; a second registration is refused, so IssueMailboxCommand
  // finds at most one match.
  for (auto &H : gState.MailboxHandlers) {
    if (H.first == Key) return EFI_ALREADY_STARTED;
  }
  gState.MailboxHandlers.push_back({Key, Handler});
  return EFI_SUCCESS;
}

void *ReservedBelow4G(DxeCore &Dxe, size_t Bytes) {
  // Address is both input and output: it carries the highest acceptable address in and the
  // allocated one out.
  EFI_PHYSICAL_ADDRESS Address = 0xFFFFFFFFull;
  // The size is rounded up to whole 4096-byte pages, so 5000 bytes take two. Only the requested
  // bytes are zeroed below, not the rest of the last page.
  if (EFI_ERROR(Dxe.AllocatePages(AllocateMaxAddress, EfiReservedMemoryType, (Bytes + 4095) / 4096, &Address))) {
    throw std::runtime_error("no reserved memory below 4 GB");
  }
  void *Memory = reinterpret_cast<void *>(uintptr_t(Address));
  std::memset(Memory, 0, Bytes);
  return Memory;
}

// Event callback that InstallGraphicsBootRecord registers when asked to; it runs when the
// end-of-DXE event group is signalled.
void EFIAPI RaiseGraphicsStart(EFI_EVENT Event, VOID *Context) {
  // The graphics driver tells SMM that its records exist.
  Machine::Get().router().IoWrite(0xB2, 1, 0x63);
}

void InstallDxe(DxeCore &Dxe, const EFI_GUID &Guid, void *Interface) {
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(Dxe.InstallProtocolInterface(&Handle, &Guid, EFI_NATIVE_INTERFACE, Interface))) {
    throw std::runtime_error("stand-in protocol not installed");
  }
}

}  // namespace

// One line per setting registered with the settings service: name, path,
// option texts, offered and restricted.
static std::vector<std::string> SettingLines() {
  auto Narrow = [](const std::u16string &Text) {
    std::string Out;
    // Characters outside ASCII become a question mark, which keeps the summary line plain text.
    for (char16_t C : Text) Out += C < 0x80 ? char(C) : '?';
    return Out;
  };
  std::vector<std::string> Lines;
  for (const RecordedSetting &S : Settings().Settings) {
    std::string Line = "\"" + Narrow(S.Name) + "\" at " + Narrow(S.Path) + ": ";
    for (size_t I = 0; I < S.Options.size(); I++) Line += (I ? " | " : "") + ("\"" + Narrow(S.Options[I]) + "\"");
    Line += S.Offered ? "; offered" : "; not offered";
    if (S.Restricted) Line += ", restricted";
    Lines.push_back(Line);
  }
  return Lines;
}

SettingsState &Settings() { return gState; }
// Replaces the whole state, so recorded pointers such as the boot record are forgotten but their
// memory is not freed here. References from Settings() stay valid and show the cleared state.
void ResetSettingsStandIns() {
  gState = SettingsState();
  gCore = nullptr;
}

void InstallSettingsService(SmmCore &Core, const SettingsServiceParts &Parts) {
  // Set before the protocols appear, because a notification on their install may load defaults at
  // once and then needs the core to free provider buffers.
  gCore = &Core;
  // The callback reads the settings when the summary is written, not now, so registrations made
  // after this install are included. With none recorded it prints nothing.
  MachineReporters().AddSection(SummaryOrder::kSettings, "settings", [](SummaryWriter &Out) {
    const std::vector<std::string> Lines = SettingLines();
    if (!Lines.empty()) Out.Line("  settings:");
    for (const std::string &Line : Lines) Out.Line("    " + Line);
  });
  // Each protocol is optional, which lets a test run the code with part of the service absent.
  if (Parts.Registration) {
    auto *P = SmramInterface<SETTINGS_REGISTRATION_PROTOCOL>(Core);
    P->RegisterSetting = RegisterSetting;
    InstallSmm(Core, &gSettingsRegistrationProtocolGuid, P);
  }
  if (Parts.Defaults) {
    auto *P = SmramInterface<SETTINGS_DEFAULTS_PROTOCOL>(Core);
    *P = {RegisterDefaultsTable, Slot1, Slot2, Slot3, Slot4};
    InstallSmm(Core, &gSettingsDefaultsProtocolGuid, P);
  }
  if (Parts.Value) {
    auto *P = SmramInterface<SETTING_VALUE_PROTOCOL>(Core);
    *P = {GetValue, SetValue};
    InstallSmm(Core, &gSettingValueProtocolGuid, P);
  }
  if (Parts.Variable) {
    auto *P = SmramInterface<SETTINGS_VARIABLE_PROTOCOL>(Core);
    *P = {SettingsGetVariable, SettingsSetVariable};
    InstallSmm(Core, &gSettingsVariableProtocolGuid, P);
  }
}

void InstallProcessorDefaultsPolicy(SmmCore &Core, bool OwnsDefaults) {
  // The answer is stored before the protocol is published, since a notification on the install may
  // query it right away.
  gState.PolicyOwnsDefaults = OwnsDefaults;
  auto *P = SmramInterface<PROCESSOR_DEFAULTS_POLICY_PROTOCOL>(Core);
  P->ServiceLoadsDefaults = PolicyOwnsDefaults;
  InstallSmm(Core, &gProcessorDefaultsPolicyProtocolGuid, P);
}

void InstallFactoryValues(SmmCore &Core, std::optional<std::vector<uint8_t>> Values) {
  // An absent value makes the service answer EFI_NOT_FOUND, which differs from the protocol not
  // being installed at all.
  gState.FactoryValues = std::move(Values);
  auto *P = SmramInterface<FACTORY_VALUES_PROTOCOL>(Core);
  P->GetFactoryValues = GetFactoryValues;
  InstallSmm(Core, &gFactoryValuesProtocolGuid, P);
}

void InstallProcessorOptionsTrigger(SmmCore &Core, int Which) {
  // Publishes a bare GUID with no interface; its arrival alone is the signal. The install happens
  // inside an SMI, so notifications it sets off run in that context. Which selects the first
  // trigger for 1 and the second for any other value.
  Core.RunInsideSmi([&] {
    EFI_HANDLE Handle = nullptr;
    Core.Smst()->SmmInstallProtocolInterface(
        &Handle, Which == 1 ? &gProcessorOptionsTrigger1Guid : &gProcessorOptionsTrigger2Guid, EFI_NATIVE_INTERFACE,
        nullptr);
  });
}

void InstallGraphicsSmmService(SmmCore &Core, uint64_t ConfigAddress) {
  auto *P = SmramInterface<GRAPHICS_SMM_SERVICE_PROTOCOL>(Core);
  P->PanelState = GfxPanelState;
  P->SetBrightness = GfxSetBrightness;
  P->GetValue3 = GfxGetValue3;
  P->GetValue4 = GfxGetValue4;
  P->SetValue5 = GfxSetValue5;
  P->Action7 = GfxAction7;
  P->Action8 = GfxAction8;
  P->VideoBiosHook = GfxVideoBiosHook;
  P->Action10 = GfxAction10;
  P->ConfigAddress = ConfigAddress;
  P->VendorId = 0x8086;
  // Kept so that a test can reach the live interface. It is set, like the fields above, before the
  // install makes the service visible.
  gState.GraphicsService = P;
  InstallSmm(Core, &gGraphicsSmmServiceProtocolGuid, P);
}

void InstallSmmMailboxCommand(SmmCore &Core) {
  auto *P = SmramInterface<SMM_MAILBOX_COMMAND_PROTOCOL>(Core);
  P->Register = RegisterMailboxCommand;
  InstallSmm(Core, &gSmmMailboxCommandProtocolGuid, P);
}

// Runs the handler registered for Key inside an SMI and returns true. An unknown key returns false
// without entering SMM.
bool IssueMailboxCommand(SmmCore &Core, uint32_t Key) {
  for (auto &H : gState.MailboxHandlers) {
    if (H.first == Key) {
      Core.RunInsideSmi([&] { H.second(); });
      return true;
    }
  }
  return false;
}

// Builds two zeroed blocks below 4 GB: the record, which starts with a pointer to the data block,
// and the data block, which holds the brightness table at a fixed offset. The record is installed
// after the table is filled and linked, so whoever finds it can follow it at once.
uint8_t *InstallGraphicsBootRecord(DxeCore &Dxe, const BrightnessTable &Table, bool RaiseAtEndOfDxe) {
  auto *Record = static_cast<uint8_t *>(ReservedBelow4G(Dxe, GRAPHICS_BOOT_RECORD_SIZE));
  auto *Data = static_cast<uint8_t *>(ReservedBelow4G(Dxe, GRAPHICS_BRIGHTNESS_DATA_SIZE));
  uint8_t *T = Data + GRAPHICS_BRIGHTNESS_TABLE_OFFSET;
  T[GRAPHICS_BRIGHTNESS_INDIRECT_FLAG] = Table.Indirect ? GRAPHICS_BRIGHTNESS_INDIRECT : 0;
  // The map ends where the levels begin; further map entries are dropped so that they do not spill
  // into the levels.
  for (size_t I = 0; I < Table.Map.size() && I < GRAPHICS_BRIGHTNESS_LEVELS - GRAPHICS_BRIGHTNESS_MAP; I++) {
    T[GRAPHICS_BRIGHTNESS_MAP + I] = Table.Map[I];
  }
  // At most 256 levels are copied, and those not supplied stay zero.
  for (size_t I = 0; I < Table.Levels.size() && I < 256; I++) T[GRAPHICS_BRIGHTNESS_LEVELS + I] = Table.Levels[I];
  std::memcpy(Record, &Data, sizeof(Data));
  gState.BootRecord = Record;
  gState.Brightness = Data;
  InstallDxe(Dxe, gGraphicsBootRecordProtocolGuid, Record);
  if (RaiseAtEndOfDxe) {
    EFI_EVENT Event = nullptr;
    Dxe.CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, RaiseGraphicsStart, nullptr, &gEfiEndOfDxeEventGroupGuid,
                      &Event);
  }
  return Record;
}

// The table always has VGA_CONTROLLER_COUNT rows. Surplus controllers are dropped and unused rows
// stay zero, so they read as not present.
VGA_CONTROLLER_RECORD *InstallVgaControllerTable(DxeCore &Dxe, const std::vector<VgaController> &Controllers) {
  size_t Bytes = sizeof(VGA_CONTROLLER_RECORD) * VGA_CONTROLLER_COUNT;
  auto *Table = static_cast<VGA_CONTROLLER_RECORD *>(HostAllocatePool(Bytes));
  std::memset(Table, 0, Bytes);
  for (size_t I = 0; I < Controllers.size() && I < VGA_CONTROLLER_COUNT; I++) {
    const VgaController &C = Controllers[I];
    VGA_CONTROLLER_RECORD &R = Table[I];
    R.Kind = C.Kind;
    R.Present = C.Present ? 1 : 0;
    R.Bus = C.Bus;
    R.Device = C.Device;
    R.Function = C.Function;
    R.Slot = C.Slot;
    // One extra character makes room for the terminator: a three-letter name takes 8 bytes.
    auto *Name = static_cast<CHAR16 *>(HostAllocatePool((C.Name.size() + 1) * sizeof(CHAR16)));
    std::memcpy(Name, C.Name.c_str(), (C.Name.size() + 1) * sizeof(CHAR16));
    // The record holds the name as a 32-bit address, so the pool block has to lie below 4 GB.
    uint32_t Address = uint32_t(uintptr_t(Name));
    std::memcpy(&R.Name, &Address, sizeof(Address));
  }
  gState.VgaTable = Table;
  InstallDxe(Dxe, gVgaControllerTableProtocolGuid, Table);
  return Table;
}

// Builds a finished HOB list in pool memory and returns its start. An absent argument produces no
// HOB; with both absent the list is just the end marker.
void *BuildSettingHobs(const std::optional<std::vector<uint8_t>> &GraphicsPolicy,
                       const std::optional<std::vector<uint8_t>> &VideoMemoryDefault) {
  std::vector<uint8_t> Hobs;
  auto Add = [&](const EFI_GUID &Guid, const std::vector<uint8_t> &Data) {
    // Header and data are rounded up together to 8 bytes: 24 plus 5 gives 32. The next HOB thus
    // starts aligned.
    size_t Length = (sizeof(EFI_HOB_GUID_TYPE) + Data.size() + 7) & ~size_t(7);
    size_t At = Hobs.size();
    Hobs.resize(At + Length, 0);
    // Taken after the resize, which may move the vector's storage and would leave an earlier
    // pointer dangling.
    auto *Hob = reinterpret_cast<EFI_HOB_GUID_TYPE *>(&Hobs[At]);
    Hob->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
    Hob->Header.HobLength = uint16_t(Length);
    Hob->Name = Guid;
    std::memcpy(&Hobs[At + sizeof(EFI_HOB_GUID_TYPE)], Data.data(), Data.size());
  };
  if (GraphicsPolicy) Add(gGraphicsPolicyHobGuid, *GraphicsPolicy);
  if (VideoMemoryDefault) Add(gVideoMemoryDefaultHobGuid, *VideoMemoryDefault);
  Hobs.resize(Hobs.size() + 8, 0);
  auto *End = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(&Hobs[Hobs.size() - 8]);
  End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
  End->HobLength = 8;
  // The vector is gone when the function returns, so the list is copied to memory that stays.
  void *List = HostAllocatePool(Hobs.size());
  std::memcpy(List, Hobs.data(), Hobs.size());
  return List;
}

std::vector<VgaController> ProbeVgaControllers(Machine &M, std::vector<VgaController> Controllers) {
  for (VgaController &C : Controllers) {
    // A vendor ID of 0xFFFF means that no PCI device answers at that address. The probe can only
    // clear Present: a controller already marked absent stays absent and is not read.
    C.Present = C.Present && (M.router().PciRead({C.Bus, C.Device, C.Function}, 0, 2) & 0xFFFF) != 0xFFFF;
  }
  return Controllers;
}

// Makes a PEI module that leaves the graphics policy and video memory default HOBs during a
// simulated boot, in place of a list from BuildSettingHobs.
DispatchItem SettingHobStandIn() {
  DispatchItem Item;
  Item.Name = "SettingHobs";
  // Holds the entry back until permanent memory has been announced.
  Item.Dependencies = *Depex::Parse("gEfiPeiMemoryDiscoveredPpiGuid");
  Item.Entry = [](EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **Services) -> EFI_STATUS {
    auto Add = [&](const EFI_GUID &Guid, const std::vector<uint8_t> &Data) -> EFI_STATUS {
      VOID *Hob = nullptr;
      // CreateHob writes the type and length, so the name and the data right behind the header are
      // all that is left to fill in.
      EFI_STATUS Status = (*Services)->CreateHob(Services, EFI_HOB_TYPE_GUID_EXTENSION,
                                                 UINT16(sizeof(EFI_HOB_GUID_TYPE) + Data.size()), &Hob);
      if (EFI_ERROR(Status)) return Status;
      auto *GuidHob = static_cast<EFI_HOB_GUID_TYPE *>(Hob);
      GuidHob->Name = Guid;
      std::memcpy(GuidHob + 1, Data.data(), Data.size());
      return EFI_SUCCESS;
    };
    std::vector<uint8_t> Policy(GRAPHICS_POLICY_HOB_SIZE, 0);
    Policy[GRAPHICS_POLICY_HOB_UMA_ALLOWED] = 1;
    EFI_STATUS Status = Add(gGraphicsPolicyHobGuid, Policy);
    // If the policy HOB fails, the second one is not attempted and the module returns the error.
    if (EFI_ERROR(Status)) return Status;
    return Add(gVideoMemoryDefaultHobGuid, std::vector<uint8_t>(VIDEO_MEMORY_DEFAULT_HOB_SIZE, 0));
  };
  return Item;
}

}  // namespace Host
