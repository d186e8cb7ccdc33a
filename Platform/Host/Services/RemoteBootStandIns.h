/** @file
  Stand-ins for the management engine's remote-management services the
  remote boot calls: the AMT state, the ASF boot options, the control table,
  the DXE host interface (over the ME peer model), the USB admission filter,
  and the GUID HOBs the engine's PEI services leave. Each is scriptable and
  records its calls; one instance of each per DXE core (their members take
  no interface pointer or ignore it, so a second install replaces the script).
**/
#pragma once
#include <DxeCore.h>
#include <Protocol/AmtControlTable.h>
#include <Protocol/AmtState.h>
#include <Protocol/AsfBootOptions.h>
#include <Protocol/MeHostInterface.h>
#include <Protocol/UsbDeviceFilter.h>

#include <array>
#include <optional>
#include <vector>

namespace Host {

class MePeer;

// AMT_STATE_PROTOCOL: one scripted answer per slot (0-12) and a call count.
// The answers start at FALSE, but for serial-over-LAN requested (slot 12):
// TRUE when the machine's engine enables its SOL function (the board's
// engine policy; --sol), as the engine's own state would say.
struct AmtStateScript {
  std::array<bool, AMT_STATE_SLOTS> Answers{};
  std::array<UINT32, AMT_STATE_SLOTS> Calls{};
  EFI_STATUS Status = EFI_SUCCESS;  // every member's status (the answer is still written)
};
AmtStateScript &InstallAmtState(DxeCore &Core);

// ASF_BOOT_OPTIONS_PROTOCOL: GetBootOptions hands out Record (owned by the stand-in).
struct AsfBootOptionsScript {
  ASF_BOOT_OPTIONS_RECORD Record{};
  EFI_STATUS Status = EFI_SUCCESS;
  UINT32 Calls = 0;
};
AsfBootOptionsScript &InstallAsfBootOptions(DxeCore &Core);
// A record asking for a boot: sub-command 0x16 and the special command.
ASF_BOOT_OPTIONS_RECORD AsfBootRecord(UINT8 SpecialCommand, UINT16 BootOptions = 0);

// AMT_CONTROL_TABLE_PROTOCOL: the table bytes in pool, installed as the interface.
// The header (36 bytes) and one remote-boot entry of EntryLength bytes with Flags.
std::vector<UINT8> AmtControlTableBytes(UINT32 Flags, UINT16 EntryLength = REMOTE_BOOT_CONTROL_ENTRY_MIN_SIZE);
// Appends an entry (tag and length) to a table made by AmtControlTableBytes, before the others.
std::vector<UINT8> WithLeadingEntry(const std::vector<UINT8> &Table, const EFI_GUID &Tag, UINT16 Length);
UINT8 *InstallAmtControlTable(DxeCore &Core, const std::vector<UINT8> &Table);
// The remote-boot entry's flags in an installed table made by AmtControlTableBytes.
UINT32 RemoteBootControlFlags(const UINT8 *Table);

// ME_HOST_INTERFACE_PROTOCOL over the ME peer: SendMessage delivers the bytes
// to the peer (MePeer::Received); the mode and status are the peer's FWSTS
// fields unless scripted.
struct MeSentMessage {
  UINT32 Device;
  UINT8 HostAddress, MeAddress;
  std::vector<UINT8> Bytes;
};
struct MeHostInterfaceScript {
  std::optional<UINT32> Mode;    // GetMeMode's answer (none: FWSTS1 bits 16-19)
  std::optional<UINT32> Status;  // GetMeStatus's answer (none: 0)
  std::vector<MeSentMessage> Sent;
  MePeer *Peer = nullptr;
};
MeHostInterfaceScript &InstallMeHostInterface(DxeCore &Core);

// USB_DEVICE_FILTER_PROTOCOL: the callbacks registered.
struct UsbDeviceFilterRecord {
  std::vector<USB_DEVICE_ADMIT> Callbacks;
};
UsbDeviceFilterRecord &InstallUsbDeviceFilter(DxeCore &Core);

// A GUID HOB (type 4) with Data appended to a HOB list under construction
// (the list is ended by EndHobList).
void AppendGuidHob(std::vector<UINT8> &List, const EFI_GUID &Guid, const std::vector<UINT8> &Data);
void EndHobList(std::vector<UINT8> &List);
// The data of the engine's boot-state HOB with the AMT mode in bits 8-11 of dword 0x1C.
std::vector<UINT8> MeBootStateHobData(UINT32 AmtMode);
// The AMT policy HOB's data: flags byte and the OS and BIOS watchdog time-outs.
std::vector<UINT8> AmtPolicyHobData(UINT8 Flags, UINT16 OsTimeout, UINT16 BiosTimeout);

}  // namespace Host

namespace Host {

class PeiCore;

// The management engine's PEI services leave their three HOBs at the end of
// PEI: the boot state with AmtMode (0 normal), the AMT policy (Flags and the
// two watchdog time-outs) and the firmware status word Fwsts.
void BuildMeHobs(PeiCore &Core, UINT32 AmtMode, UINT8 PolicyFlags, UINT16 OsTimeout, UINT16 BiosTimeout,
                 UINT32 Fwsts);

}  // namespace Host
