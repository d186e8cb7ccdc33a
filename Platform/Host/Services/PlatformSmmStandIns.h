/** @file
  Stand-ins for the platform's SMM services that the platform SMM drivers
  (and the hardware-monitor and USB-C drivers) call: the EC alert fan-out,
  the OS event signal, the command dispatcher of the operating system's
  management interface, the platform flag byte, the reset and power hooks
  and the board variant and option flags.

  Each Install* puts one protocol in place, so a test chooses which exist.
  The protocols' members carry no This pointer, so the stand-ins keep one
  shared state per process (PlatformSmm()); ResetPlatformSmmStandIns() starts
  it afresh (tests call it with every new SMM core).
**/
#pragma once
#include <Guid/PlatformCommandSmmComm.h>
#include <DxeCore.h>
#include <SmmCore.h>
#include <Devices/Ec/EcModel.h>
#include <Protocol/EcEventRegistration.h>
#include <Protocol/PlatformCommandDispatch.h>
#include <Protocol/PlatformNvsMailbox.h>
#include <RuleViolations.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Host {

// The platform's mailbox area shared with the OS's ACPI code (its fields end below this).
constexpr size_t kPlatformNvsMailboxSize = PLATFORM_NVS_MAILBOX_SIZE;

// The EC's alert line as an SMI source: the name its storms go by.
constexpr const char kEcAlertSmiSource[] = "the EC alert";

struct PlatformSmmState {
  // ---- EC_EVENT_REGISTRATION_PROTOCOL ----
  std::vector<std::pair<EC_EVENT_CALLBACK, uint8_t>> EcCallbacks;
  bool EcAlertHandlerInstalled = false;  // the alert SMI has someone to serve it
  bool EcAlertPending = false;
  uint32_t EcAlertsServed = 0;
  // Alerts raised because the last one ended with the EC's line still
  // asserted: a storm once the handlers stop changing what the EC reports.
  SmiStormWatch EcStorm{kEcAlertSmiSource};
  // ---- OS_EVENT_SIGNAL_PROTOCOL ----
  bool OsEventArmed = true;          // what IsOsEventArmed answers
  std::vector<uint32_t> Notifications;  // Notify values, in order
  uint32_t ArmCalls = 0;
  // ---- PLATFORM_COMMAND_DISPATCH_PROTOCOL ----
  std::map<std::pair<uint32_t, uint32_t>, PLATFORM_COMMAND_HANDLER> Commands;
  // ---- hooks: every call is recorded ("reset-hook-20", "power-hook-0", "power-hook-1") ----
  std::vector<std::string> HookCalls;
  std::function<void(const std::string &)> OnHook;  // runs inside the hook (may inspect hardware)
  // ---- board flags: what members 0 and 1 return ----
  uint32_t Variant[2] = {0, 0};
  uint32_t Option[2] = {0, 0};
  // ---- the flag byte (arena memory; NULL until installed) ----
  uint8_t *FlagByte = nullptr;
  // ---- the NVS mailbox area (arena memory; NULL until installed) ----
  uint8_t *NvsMailbox = nullptr;
};

PlatformSmmState &PlatformSmm();
void ResetPlatformSmmStandIns();

// Each installs its protocol in the SMM database on a new handle.
// The EC alert stand-in also registers a root SMI handler that runs the
// callbacks, in registration order, in the SMI raised by RaiseEcAlert.
void InstallEcEventRegistration(SmmCore &Core);
void InstallOsEventSignal(SmmCore &Core);
void InstallPlatformCommandDispatch(SmmCore &Core);
// Hooks listed in Offered are present (the others NULL): reset hooks 0-20, power hooks 0-1.
void InstallPlatformResetHook(SmmCore &Core, std::vector<uint32_t> Offered = {20});
void InstallPlatformPowerHook(SmmCore &Core, std::vector<uint32_t> Offered = {0, 1});
void InstallBoardVariantFlags(SmmCore &Core, uint32_t Flag0, uint32_t Flag1);
void InstallBoardOptionFlags(SmmCore &Core, uint32_t Flag0, uint32_t Flag1);
// PLATFORM_FLAG_BYTE_PROTOCOL in the boot-services database; returns the byte.
uint8_t *InstallPlatformFlagByte(DxeCore &Dxe, uint8_t Value);
// PLATFORM_NVS_MAILBOX_PROTOCOL in the boot-services database: a zeroed area
// of Size bytes outside SMRAM (the interface is the area); returns it.
uint8_t *InstallPlatformNvsMailbox(DxeCore &Dxe, size_t Size = kPlatformNvsMailboxSize);

// The EC raises its alert: one SMI in which every registered callback runs
// (latched behind an SMI that is running, as the hardware would).
void RaiseEcAlert(SmmCore &Core);
// Wires the EC model's alert line to the stand-in: each rising edge raises the
// alert SMI of the core that exists at that moment, and so does the end of an
// alert SMI while the line is still asserted, until the handlers stop making
// progress: that is an SMI storm, recorded as a rule violation (a status bit
// nobody clears would hold a real machine in SMM for ever).
void ConnectEcAlert(EmbeddedController &Ec);

// ---- the operating system's side of the command dispatcher ----------------------
// The message the OS sends through SMM communication: the command, its sizes,
// and the address of the data buffer, which the dispatcher hands to the
// handler in place (handlers check it lies outside SMRAM).
using ::gPlatformCommandSmmCommGuid;
#pragma pack(push, 1)
struct PlatformCommandMessage {
  uint32_t Class;
  uint32_t Id;
  uint32_t InSize;
  uint32_t OutSize;
  uint64_t Buffer;   // address of the caller's data
  uint32_t Result;   // handler's outcome (PLATFORM_COMMAND_*); 4 when nobody serves the pair
  uint64_t Status;   // the handler's EFI_STATUS
};
#pragma pack(pop)

struct PlatformCommandOutcome {
  EFI_STATUS Communicate = EFI_SUCCESS;  // of the SMM communication itself
  EFI_STATUS Status = EFI_SUCCESS;       // the handler's
  uint32_t Result = 0;
};
// Sends one command as the OS would (a message in the communication region).
PlatformCommandOutcome CallPlatformCommand(SmmCore &Core, uint32_t Class, uint32_t Id, uint32_t InSize,
                                           uint32_t OutSize, void *Buffer);

}  // namespace Host
