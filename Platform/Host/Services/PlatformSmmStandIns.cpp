/** @file
  Platform SMM service stand-ins (see PlatformSmmStandIns.h).
**/
#include "PlatformSmmStandIns.h"

#include <Guid/PiSmmCommunicationRegionTable.h>
#include <Devices/Ec/EcSioBoard.h>
#include <HostMachine.h>
#include <Protocol/BoardOptionFlags.h>
#include <Protocol/BoardVariantFlags.h>
#include <Protocol/OsEventSignal.h>
#include <Protocol/PlatformFlagByte.h>
#include <Protocol/PlatformNvsMailbox.h>
#include <Protocol/PlatformPowerHook.h>
#include <Protocol/PlatformResetHook.h>
#include <Protocol/SmmCommunication.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

namespace Host {

namespace {

PlatformSmmState gState;

// Protocol interfaces handed to the drivers live in SMRAM, as the platform's would.
template <class T> T *SmramInterface(SmmCore &Core) {
  void *Memory = Core.Smram().AllocatePool(sizeof(T));
  if (Memory == nullptr) throw std::runtime_error("SMRAM exhausted");
  // Zeroed so that a member the installer does not fill stays NULL: a power hook install offering
  // only 1 leaves BeforePowerOff NULL.
  std::memset(Memory, 0, sizeof(T));
  return static_cast<T *>(Memory);
}

void InstallSmm(SmmCore &Core, EFI_GUID *Guid, void *Interface) {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = Core.Smst()->SmmInstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, Interface);
  if (EFI_ERROR(Status)) throw std::runtime_error("stand-in protocol not installed");
}

void RecordHook(const std::string &Name) {
  // Recorded before OnHook runs, so the observer finds its own call as the last entry of
  // HookCalls.
  gState.HookCalls.push_back(Name);
  if (gState.OnHook) gState.OnHook(Name);
}

// ---- EC alert ----
EFI_STATUS EFIAPI RegisterEcEvent(EC_EVENT_CALLBACK Callback, UINT8 Context) {
  if (Callback == nullptr) return EFI_INVALID_PARAMETER;
  if (gState.EcCallbacks.size() >= 16) return EFI_OUT_OF_RESOURCES;
  // Duplicates are not filtered: a callback registered twice runs twice per alert, in order of
  // registration. The 17th registration is refused.
  gState.EcCallbacks.emplace_back(Callback, Context);
  return EFI_SUCCESS;
}

// Serves one latched alert: drops the latch, checks that the line is still asserted, runs the
// callbacks, then reads the line again to decide whether another SMI must follow.
EFI_STATUS EFIAPI EcAlertRootHandler(EFI_HANDLE, CONST VOID *, VOID *, UINTN *) {
  if (!gState.EcAlertPending) return EFI_INTERRUPT_PENDING;  // not ours
  // Dropped before the callbacks run, because RaiseEcAlert ignores edges while the latch is set.
  // An edge that a callback causes can then latch the next SMI.
  gState.EcAlertPending = false;
  // The alert is a level: one that went away while its SMI waited (a driver
  // cleared the status in the meantime) has nothing to dispatch.
  const EcSio *Line = InstalledEcSio();
  // Without a board or controller there is no level to read, and the callbacks run on the latch
  // alone. An alert that has lapsed is not counted as served.
  if (Line != nullptr && Line->Ec != nullptr && !Line->Ec->AlertAsserted()) return EFI_SUCCESS;
  gState.EcAlertsServed++;
  // A copy: a callback may register another one, which runs from the next alert.
  auto Callbacks = gState.EcCallbacks;
  for (auto &[Callback, Context] : Callbacks) Callback(Context);
  // The line is a level: what the callbacks left asserted (a second
  // controller waiting, say) is served by the next alert.
  const EcSio *Board = InstalledEcSio();
  if (Board == nullptr || Board->Ec == nullptr) return EFI_SUCCESS;
  // A released line resets the storm tracking. A line still asserted is put to the tracker with
  // its present alert state, and only its consent lets another SMI follow.
  if (!Board->Ec->AlertAsserted()) {
    gState.EcStorm.Quiet();
  } else if (!gState.EcStorm.Again(Board->Ec->AlertState())) {
    gState.EcAlertPending = false;  // a storm: an alert latched meanwhile finds nothing to do
  } else if (!gState.EcAlertPending) {
    // A callback's edge may already have latched the next SMI through ConnectEcAlert, so this
    // raises one only when nothing is pending.
    RaiseEcAlert(SmmCore::Get());
  }
  return EFI_SUCCESS;
}

// ---- OS event signal ----
EFI_STATUS EFIAPI OsArm() {
  // Arming only counts the call. OsIsArmed answers from OsEventArmed, which stays as it was.
  gState.ArmCalls++;
  return EFI_SUCCESS;
}
BOOLEAN EFIAPI OsIsArmed() { return gState.OsEventArmed ? TRUE : FALSE; }
EFI_STATUS EFIAPI OsNotify(UINT32 Value) {
  gState.Notifications.push_back(Value);
  return EFI_SUCCESS;
}

// ---- command dispatcher ----
EFI_STATUS EFIAPI RegisterCommand(PLATFORM_COMMAND_DISPATCH_PROTOCOL *, UINT32 Class, UINT32 Id, UINTN Reserved,
                                  PLATFORM_COMMAND_HANDLER Handler) {
  if (Handler == nullptr || Reserved != 0) return EFI_INVALID_PARAMETER;
  auto Key = std::make_pair(uint32_t(Class), uint32_t(Id));
  // The first handler of a class and id pair keeps it. This test precedes the capacity test, so a
  // duplicate gets EFI_ALREADY_STARTED even when all 64 places are taken.
  if (gState.Commands.count(Key) != 0) return EFI_ALREADY_STARTED;
  if (gState.Commands.size() >= 64) return EFI_OUT_OF_RESOURCES;
  gState.Commands[Key] = Handler;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CommandCommHandler(EFI_HANDLE, CONST VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  SmmCore &Core = SmmCore::Get();
  // The size is tested before the buffer is read as a message, and a buffer touching SMRAM is
  // refused because the answer is written back into it.
  if (CommBuffer == nullptr || CommBufferSize == nullptr || *CommBufferSize < sizeof(PlatformCommandMessage) ||
      Core.OverlapsSmram(uint64_t(uintptr_t(CommBuffer)), *CommBufferSize)) {
    // Refused untouched; a handler answers only with an SMI-handler status,
    // and "not handled" leaves the caller's Communicate unanswered.
    return EFI_WARN_INTERRUPT_SOURCE_PENDING;
  }
  auto *Message = static_cast<PlatformCommandMessage *>(CommBuffer);
  auto It = gState.Commands.find({Message->Class, Message->Id});
  // An unknown pair is still an answered call: Status is success and only Result tells the caller
  // that nobody serves it.
  if (It == gState.Commands.end()) {
    Message->Result = PLATFORM_COMMAND_CLASS_NOT_SERVED;
    Message->Status = EFI_SUCCESS;
    return EFI_SUCCESS;
  }
  // Preset to the value CallPlatformCommand also puts in the message, so a handler that sets no
  // result leaves 0xFFFFFFFF.
  UINT32 Result = 0xFFFFFFFF;
  EFI_STATUS Status = It->second(Message->Class, Message->Id, Message->InSize, Message->OutSize,
                                 reinterpret_cast<UINT8 *>(uintptr_t(Message->Buffer)), &Result);
  Message->Result = Result;
  // The handler's own status travels in the message. The SMI status returned below says only that
  // the message was dealt with, even when the command failed.
  Message->Status = Status;
  return EFI_SUCCESS;
}

// ---- hooks ----
template <uint32_t N> VOID EFIAPI ResetHook() { RecordHook("reset-hook-" + std::to_string(N)); }
// A hook receives no index, so each table slot needs a function of its own. Expanding the sequence
// 0 to N-1 instantiates one per slot, and slot 3 records "reset-hook-3".
template <uint32_t... N>
constexpr auto MakeResetHooks(std::integer_sequence<uint32_t, N...>) {
  return std::array<PLATFORM_RESET_HOOK_FUNCTION, sizeof...(N)>{ResetHook<N>...};
}
constexpr auto kAllResetHooks = MakeResetHooks(std::make_integer_sequence<uint32_t, PLATFORM_RESET_HOOK_COUNT>());

VOID EFIAPI PowerHook0() { RecordHook("power-hook-0"); }
VOID EFIAPI PowerHook1() { RecordHook("power-hook-1"); }

// ---- board flags ----
UINT32 EFIAPI Variant0() { return gState.Variant[0]; }
UINT32 EFIAPI Variant1() { return gState.Variant[1]; }
UINT32 EFIAPI Option0() { return gState.Option[0]; }
UINT32 EFIAPI Option1() { return gState.Option[1]; }

// The memory descriptors follow directly behind the table header, so Table + 1 is the first entry,
// and its start address is the buffer used for messages.
EFI_SMM_COMMUNICATE_HEADER *CommunicationBuffer(SmmCore &Core) {
  auto *Table = static_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(Core.CommunicationRegionTable());
  auto *Entry = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Table + 1);
  return reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(uintptr_t(Entry->PhysicalStart));
}

}  // namespace

PlatformSmmState &PlatformSmm() { return gState; }

// Only the records and scripts go back to their defaults; protocols and SMI handlers already
// installed in a core stay there. A command dispatcher still installed then answers "not served"
// until handlers register again.
void ResetPlatformSmmStandIns() { gState = PlatformSmmState(); }

void InstallEcEventRegistration(SmmCore &Core) {
  auto *Protocol = SmramInterface<EC_EVENT_REGISTRATION_PROTOCOL>(Core);
  Protocol->RegisterEcEvent = RegisterEcEvent;
  InstallSmm(Core, &gEcEventRegistrationProtocolGuid, Protocol);
  EFI_HANDLE Handle = nullptr;
  // A null handler type registers a root handler, which is not tied to one source and is also
  // called for other SMIs. That is why it first looks at the pending latch.
  if (EFI_ERROR(Core.Smst()->SmiHandlerRegister(EcAlertRootHandler, nullptr, &Handle))) {
    throw std::runtime_error("EC alert root handler not registered");
  }
  // Set only once the registration has succeeded, since RaiseEcAlert discards alerts until then.
  gState.EcAlertHandlerInstalled = true;
}

void InstallOsEventSignal(SmmCore &Core) {
  auto *Protocol = SmramInterface<OS_EVENT_SIGNAL_PROTOCOL>(Core);
  *Protocol = {OsArm, OsIsArmed, OsNotify};
  InstallSmm(Core, &gOsEventSignalProtocolGuid, Protocol);
}

void InstallPlatformCommandDispatch(SmmCore &Core) {
  auto *Protocol = SmramInterface<PLATFORM_COMMAND_DISPATCH_PROTOCOL>(Core);
  Protocol->RegisterCommand = RegisterCommand;
  InstallSmm(Core, &gPlatformCommandDispatchProtocolGuid, Protocol);
  EFI_HANDLE Handle = nullptr;
  // Registered under the GUID that CallPlatformCommand writes into its header, which is how
  // Communicate finds this handler.
  if (EFI_ERROR(Core.Smst()->SmiHandlerRegister(CommandCommHandler, &gPlatformCommandSmmCommGuid, &Handle))) {
    throw std::runtime_error("command handler not registered");
  }
}

void InstallPlatformResetHook(SmmCore &Core, std::vector<uint32_t> Offered) {
  auto *Protocol = SmramInterface<PLATFORM_RESET_HOOK_PROTOCOL>(Core);
  for (uint32_t Index : Offered) {
    // Hooks not offered stay NULL, and an index outside the table is ignored.
    if (Index < PLATFORM_RESET_HOOK_COUNT) Protocol->Hook[Index] = kAllResetHooks[Index];
  }
  InstallSmm(Core, &gPlatformResetHookProtocolGuid, Protocol);
}

void InstallPlatformPowerHook(SmmCore &Core, std::vector<uint32_t> Offered) {
  auto *Protocol = SmramInterface<PLATFORM_POWER_HOOK_PROTOCOL>(Core);
  for (uint32_t Index : Offered) {
    if (Index == 0) Protocol->BeforePowerOff = PowerHook0;
    if (Index == 1) Protocol->VendorPowerMessage = PowerHook1;
  }
  InstallSmm(Core, &gPlatformPowerHookProtocolGuid, Protocol);
}

void InstallBoardVariantFlags(SmmCore &Core, uint32_t Flag0, uint32_t Flag1) {
  // The flag functions read the state at each call, so changing Variant later, or resetting the
  // state, changes what drivers see without a new install.
  gState.Variant[0] = Flag0;
  gState.Variant[1] = Flag1;
  auto *Protocol = SmramInterface<BOARD_VARIANT_FLAGS_PROTOCOL>(Core);
  *Protocol = {Variant0, Variant1};
  InstallSmm(Core, &gBoardVariantFlagsProtocolGuid, Protocol);
}

void InstallBoardOptionFlags(SmmCore &Core, uint32_t Flag0, uint32_t Flag1) {
  gState.Option[0] = Flag0;
  gState.Option[1] = Flag1;
  auto *Protocol = SmramInterface<BOARD_OPTION_FLAGS_PROTOCOL>(Core);
  *Protocol = {Option0, Option1};
  InstallSmm(Core, &gBoardOptionFlagsProtocolGuid, Protocol);
}

// The interface pointer is the byte itself, not a structure. A write through the returned pointer
// is therefore seen by whoever located the protocol.
uint8_t *InstallPlatformFlagByte(DxeCore &Dxe, uint8_t Value) {
  auto *Byte = static_cast<uint8_t *>(HostAllocatePool(1));
  if (Byte == nullptr) throw std::runtime_error("arena exhausted");
  *Byte = Value;
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(Dxe.InstallProtocolInterface(&Handle, &gPlatformFlagByteProtocolGuid, EFI_NATIVE_INTERFACE, Byte))) {
    throw std::runtime_error("flag byte not installed");
  }
  gState.FlagByte = Byte;
  return Byte;
}

uint8_t *InstallPlatformNvsMailbox(DxeCore &Dxe, size_t Size) {
  // ACPI NVS: the operating system reads what SMM writes there.
  auto *Area = static_cast<uint8_t *>(HostAllocatePoolOfType(EfiACPIMemoryNVS, Size));
  if (Area == nullptr) throw std::runtime_error("arena exhausted");
  // The area is itself the interface and starts out all zero. Nothing in it tells its size, so its
  // users must know the length.
  std::memset(Area, 0, Size);
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(Dxe.InstallProtocolInterface(&Handle, &gPlatformNvsMailboxProtocolGuid, EFI_NATIVE_INTERFACE, Area))) {
    throw std::runtime_error("NVS mailbox not installed");
  }
  gState.NvsMailbox = Area;
  return Area;
}

// Alerts before the root handler is installed are dropped, because nothing would clear their latch
// and it would block all later ones.
void RaiseEcAlert(SmmCore &Core) {
  // One alert SMI latched at a time, as the line's SMI is: edges while it
  // waits (an SMM driver's entry holds SMIs) do not add more.
  if (gState.EcAlertPending || !gState.EcAlertHandlerInstalled) return;
  // Set before the SMI is raised: if the handler runs inside RaiseSmi, it must find the latch set
  // or it would disown the alert.
  gState.EcAlertPending = true;
  SmiSource Source;
  Source.Reason = "ec-alert";
  Core.RaiseSmi(Source);
}

// The callback captures nothing and looks up the SMM core at each edge, so the controller can be
// connected before that core exists. Falling edges are ignored here, as the root handler reads the
// level itself.
void ConnectEcAlert(EmbeddedController &Ec) {
  Ec.OnAlertChanged([](bool Asserted) {
    if (!Asserted) return;
    // An edge inside an alert SMI is that SMI's to judge when it returns.
    if (!SmmCore::Exists() || !SmmCore::Get().InSmi()) gState.EcStorm.Quiet();
    if (SmmCore::Exists()) RaiseEcAlert(SmmCore::Get());
  });
}

// Sends one command through the shared communication buffer and reads the answer from the same
// place. Each call overwrites the previous message, so the outcome is copied out before returning.
PlatformCommandOutcome CallPlatformCommand(SmmCore &Core, uint32_t Class, uint32_t Id, uint32_t InSize,
                                           uint32_t OutSize, void *Buffer) {
  EFI_SMM_COMMUNICATE_HEADER *Header = CommunicationBuffer(Core);
  Header->HeaderGuid = gPlatformCommandSmmCommGuid;
  Header->MessageLength = sizeof(PlatformCommandMessage);
  auto *Message = reinterpret_cast<PlatformCommandMessage *>(Header->Data);
  *Message = {Class, Id, InSize, OutSize, uint64_t(uintptr_t(Buffer)), 0xFFFFFFFFu, 0};
  // Counted up to Data rather than with sizeof, which would add the one-byte Data array and its
  // padding: with 64-bit UINTN the header proper is 24 bytes, its sizeof 32.
  UINTN Size = OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, Data) + sizeof(PlatformCommandMessage);
  PlatformCommandOutcome Outcome;
  // Look at Communicate first. If no handler took the message, Status and Result still hold the
  // presets 0 and 0xFFFFFFFF, and that 0 reads as success.
  Outcome.Communicate = Core.Communicate(Header, &Size);
  Outcome.Status = EFI_STATUS(Message->Status);
  Outcome.Result = Message->Result;
  return Outcome;
}

}  // namespace Host
