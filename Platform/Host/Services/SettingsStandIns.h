/** @file
  Stand-ins for the platform's SMM settings service and the services around
  the setting providers:

  - the settings service (registration, defaults, value and variable
    protocols): registrations and option lists are recorded; defaults slots
    1-4 load the factory or custom defaults into the variable, calling the
    entry's value providers; Get/SetValue act on a byte range of a variable;
    Get/SetVariable act on the machine's variables, the context recorded;
  - the processor defaults policy and factory values (scripted);
  - the two processor trigger GUIDs (installed whenever a test wants);
  - the graphics SMM service (records every slot's call), the SMM
    mailbox-command service (runs the handler of a key as ACPI code would),
    the platform NVS mailbox;
  - in DXE: the graphics boot record with its brightness data in reserved
    memory below 4 GB, raising software SMI 0x63 at EndOfDxe, and the VGA
    controller table (five 79-byte records from board data).

  The protocols carry no This pointer, so the stand-ins keep one shared state
  per process (Settings()); ResetSettingsStandIns() starts it afresh.
**/
#pragma once
#include <DxeCore.h>
#include <PeiCore.h>
#include <SmmCore.h>
#include <Protocol/GraphicsSmmServices.h>
#include <Protocol/ProcessorSettingsPolicy.h>
#include <Protocol/SettingsService.h>
#include <Services/PlatformSmmStandIns.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Host {

struct RecordedSetting {
  std::u16string Name, Path;
  std::vector<std::u16string> Options;
  std::vector<uint64_t> OptionAddresses;  // where each text was handed over
  bool Offered = false, Restricted = false;
  EFI_GUID Handler{};
  uint64_t Id = 0;
};

struct RecordedDefaults {
  std::u16string Name;
  EFI_GUID Vendor{};
  std::vector<uint8_t> Default;
  SETTING_DEFAULTS_ENTRY Entry{};  // as registered (the provider's pointers)
};

struct GraphicsServiceCall {
  uint32_t Slot;
  uint32_t Value;  // the argument (slot 9: AX)
};

struct SettingsState {
  // ---- the settings service ----
  std::vector<RecordedSetting> Settings;       // every RegisterSetting entry, in order
  std::vector<uint32_t> RegisterCallCounts;    // Count of each RegisterSetting call
  EFI_STATUS RegisterSettingResult = EFI_SUCCESS;
  std::vector<RecordedDefaults> DefaultsTables;
  std::vector<std::string> DefaultsCalls;      // "slot1 IntelTechnologiesOptions", ...
  std::vector<void *> Contexts;                // contexts seen by the value and variable members
  // ---- processor services ----
  bool PolicyOwnsDefaults = false;
  std::optional<std::vector<uint8_t>> FactoryValues;  // nullopt: member 0 fails
  // ---- graphics ----
  std::vector<GraphicsServiceCall> GraphicsCalls;
  uint16_t GraphicsValue3 = 0x1234, GraphicsValue4 = 0x5678;
  uint16_t VbiosAnswer[4] = {0x004F, 0, 0, 0};  // what slot 9 leaves in {AX, BX, CX, DX}
  std::vector<std::pair<uint32_t, SMM_MAILBOX_COMMAND_HANDLER>> MailboxHandlers;
  GRAPHICS_SMM_SERVICE_PROTOCOL *GraphicsService = nullptr;  // arena memory once installed
  uint8_t *BootRecord = nullptr;     // GRAPHICS_BOOT_RECORD_SIZE bytes, reserved memory
  uint8_t *Brightness = nullptr;     // GRAPHICS_BRIGHTNESS_DATA_SIZE bytes, reserved memory
  VGA_CONTROLLER_RECORD *VgaTable = nullptr;
};

SettingsState &Settings();
void ResetSettingsStandIns();

// ---- SMM -----------------------------------------------------------------------------------
struct SettingsServiceParts {
  bool Registration = true, Defaults = true, Value = true, Variable = true;
};
void InstallSettingsService(SmmCore &Core, const SettingsServiceParts &Parts = {});
void InstallProcessorDefaultsPolicy(SmmCore &Core, bool OwnsDefaults);
void InstallFactoryValues(SmmCore &Core, std::optional<std::vector<uint8_t>> Values);
// Trigger 1 or 2 (a NULL interface on a new handle).
void InstallProcessorOptionsTrigger(SmmCore &Core, int Which);
void InstallGraphicsSmmService(SmmCore &Core, uint64_t ConfigAddress);
void InstallSmmMailboxCommand(SmmCore &Core);
// ACPI code issues mailbox command Key: one SMI that runs the key's handler.
// FALSE when nobody registered the key.
bool IssueMailboxCommand(SmmCore &Core, uint32_t Key);

// ---- DXE -----------------------------------------------------------------------------------
// PLATFORM_NVS_MAILBOX_PROTOCOL: InstallPlatformNvsMailbox of the platform SMM stand-ins.
// The graphics boot record and its brightness data in reserved memory below
// 4 GB; with RaiseAtEndOfDxe, software SMI 0x63 is raised when EndOfDxe is signalled.
struct BrightnessTable {
  bool Indirect = false;
  std::vector<uint8_t> Levels = {5, 10, 20, 35, 50, 70, 90, 120, 160, 200, 255};
  std::vector<uint8_t> Map = {};  // indirect: index -> level position
};
uint8_t *InstallGraphicsBootRecord(DxeCore &Dxe, const BrightnessTable &Table, bool RaiseAtEndOfDxe);
struct VgaController {
  uint8_t Kind = 0;       // 1 integrated
  uint8_t Slot = 0;       // 0 integrated, 1-5 add-in slots
  uint8_t Bus = 0, Device = 0, Function = 0;
  std::u16string Name;
  bool Present = true;
};
VGA_CONTROLLER_RECORD *InstallVgaControllerTable(DxeCore &Dxe, const std::vector<VgaController> &Controllers);
// Marks each controller present only when its function answers on the PCI
// bus now (the platform's table describes what it found).
std::vector<VgaController> ProbeVgaControllers(Machine &M, std::vector<VgaController> Controllers);

// ---- the simulated board's platform -----------------------------------------------------
// PEI: the graphics policy HOB (the video-memory setting allowed) and the
// video-memory default HOB (not asking for "Auto").
DispatchItem SettingHobStandIn();

// The graphics policy and video-memory default HOBs (NULL data: not built).
// Returns the HOB list to install as the DXE configuration table.
void *BuildSettingHobs(const std::optional<std::vector<uint8_t>> &GraphicsPolicy,
                       const std::optional<std::vector<uint8_t>> &VideoMemoryDefault);

}  // namespace Host
