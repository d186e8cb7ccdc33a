// Stand-ins of the management engine's remote-management services.
#include "RemoteBootStandIns.h"

#include <Devices/Hub/MePeer.h>
#include <Guid/AmtHobs.h>
#include <Guid/MeBootStateHob.h>
#include <Machine.h>
#include <PeiCore.h>
#include <Pi/PiHob.h>
#include <Register/HeciRegs.h>

#include <cstddef>
#include <cstring>

namespace Host {

// ---- AMT state ----
namespace {
AmtStateScript gAmt;
AMT_STATE_PROTOCOL gAmtProtocol;

// The members share one signature and get no slot number, so each slot needs its own instantiation
// to find its answer and counter.
template <UINT32 Slot>
EFI_STATUS EFIAPI AmtAnswer(AMT_STATE_PROTOCOL *, BOOLEAN *Out) {
  // Counted before the pointer check, so a call with a NULL Out still shows up in Calls.
  gAmt.Calls[Slot]++;
  if (Out != nullptr) *Out = gAmt.Answers[Slot] ? TRUE : FALSE;
  return gAmt.Status;
}
}  // namespace

AmtStateScript &InstallAmtState(DxeCore &Core) {
  // Clears answers, counts and status left by an earlier core; a reference kept from that install
  // now sees the new script.
  gAmt = {};
  // The engine asks for a serial-over-LAN console when its policy enables
  // the SOL function it carries.
  constexpr size_t kSolRequested = offsetof(AMT_STATE_PROTOCOL, IsSolRequested) / sizeof(AMT_STATE_QUERY);
  // The member's byte offset divided by the size of one member gives its slot index. Without a
  // peer on the machine the answer stays FALSE.
  if (const MePeer *Peer = MePeer::Of(Machine::Get()))
    gAmt.Answers[kSolRequested] = (Peer->PolicyFlags() & MePeer::kPolicySol) != 0;
  // The template numbers must follow the member order of the protocol, because Answers and Calls
  // are indexed by them.
  gAmtProtocol = {AmtAnswer<0>, AmtAnswer<1>, AmtAnswer<2>,  AmtAnswer<3>,  AmtAnswer<4>,  AmtAnswer<5>, AmtAnswer<6>,
                  AmtAnswer<7>, AmtAnswer<8>, AmtAnswer<9>, AmtAnswer<10>, AmtAnswer<11>, AmtAnswer<12>};
  EFI_HANDLE Handle = nullptr;
  Core.InstallProtocolInterface(&Handle, &gAmtStateProtocolGuid, EFI_NATIVE_INTERFACE, &gAmtProtocol);
  return gAmt;
}

// ---- ASF boot options ----
namespace {
AsfBootOptionsScript gAsf;
ASF_BOOT_OPTIONS_PROTOCOL gAsfProtocol;
EFI_STATUS EFIAPI AsfReserved(ASF_BOOT_OPTIONS_PROTOCOL *) { return EFI_UNSUPPORTED; }
// Hands out a pointer to the script's own record, not a copy, so a later edit of the script or a
// new install changes what the caller holds. A scripted error wins over the NULL check and leaves
// Record unwritten.
EFI_STATUS EFIAPI AsfGetBootOptions(ASF_BOOT_OPTIONS_PROTOCOL *, ASF_BOOT_OPTIONS_RECORD **Record) {
  gAsf.Calls++;
  if (EFI_ERROR(gAsf.Status)) return gAsf.Status;
  if (Record == nullptr) return EFI_INVALID_PARAMETER;
  *Record = &gAsf.Record;
  return EFI_SUCCESS;
}
}  // namespace

AsfBootOptionsScript &InstallAsfBootOptions(DxeCore &Core) {
  gAsf = {};
  gAsfProtocol = {AsfReserved, AsfReserved, AsfReserved, AsfGetBootOptions};
  EFI_HANDLE Handle = nullptr;
  Core.InstallProtocolInterface(&Handle, &gAsfBootOptionsProtocolGuid, EFI_NATIVE_INTERFACE, &gAsfProtocol);
  return gAsf;
}

ASF_BOOT_OPTIONS_RECORD AsfBootRecord(UINT8 SpecialCommand, UINT16 BootOptions) {
  // Fields not assigned below stay zero.
  ASF_BOOT_OPTIONS_RECORD Record{};
  Record.SubCommand = ASF_BOOT_OPTIONS_PRESENT;
  Record.IanaId = 0x57010000u;
  Record.SpecialCommand = SpecialCommand;
  Record.BootOptions = BootOptions;
  return Record;
}

// ---- control table ----
namespace {
// Copies bytes because a table field need not be aligned for a 16-bit access. The caller makes
// sure that At + 2 lies within the buffer.
void Put16(std::vector<UINT8> &B, size_t At, UINT16 V) { std::memcpy(B.data() + At, &V, sizeof(V)); }
UINT16 Get16(const std::vector<UINT8> &B, size_t At) {
  UINT16 V;
  std::memcpy(&V, B.data() + At, sizeof(V));
  return V;
}
// The buffer never gets smaller than the minimum entry, but the length field takes Length as
// given. A Length of 4, if below the minimum, therefore yields a full minimum-size entry that
// declares 4 bytes, which lets a test offer a malformed entry.
std::vector<UINT8> Entry(const EFI_GUID &Tag, UINT16 Length) {
  std::vector<UINT8> E(Length < AMT_CONTROL_ENTRY_MIN_SIZE ? AMT_CONTROL_ENTRY_MIN_SIZE : Length, 0);
  Put16(E, AMT_CONTROL_ENTRY_LENGTH, Length);
  std::memcpy(E.data() + AMT_CONTROL_ENTRY_GUID, &Tag, sizeof(EFI_GUID));
  return E;
}
}  // namespace

std::vector<UINT8> AmtControlTableBytes(UINT32 Flags, UINT16 EntryLength) {
  std::vector<UINT8> Table(AMT_CONTROL_TABLE_FIRST_ENTRY, 0);
  std::vector<UINT8> E = Entry(gRemoteBootControlEntryGuid, EntryLength);
  // An entry too short to hold the whole flags dword is left without it; writing anyway would run
  // past the vector.
  if (E.size() >= REMOTE_BOOT_CONTROL_FLAGS + sizeof(UINT32))
    std::memcpy(E.data() + REMOTE_BOOT_CONTROL_FLAGS, &Flags, sizeof(Flags));
  Table.insert(Table.end(), E.begin(), E.end());
  // The total is known only once the entry is in place. It counts the bytes stored, not the length
  // the entry declares.
  Put16(Table, AMT_CONTROL_TABLE_LENGTH, UINT16(Table.size()));
  Put16(Table, AMT_CONTROL_TABLE_ENTRY_COUNT, 1);
  return Table;
}

// Copies the header, puts the new entry right behind it, then adds the old entries unchanged.
// Length and count are rewritten last: a table with count 1 comes out with count 2. Table must
// hold at least a full header.
std::vector<UINT8> WithLeadingEntry(const std::vector<UINT8> &Table, const EFI_GUID &Tag, UINT16 Length) {
  std::vector<UINT8> Out(Table.begin(), Table.begin() + AMT_CONTROL_TABLE_FIRST_ENTRY);
  std::vector<UINT8> E = Entry(Tag, Length);
  Out.insert(Out.end(), E.begin(), E.end());
  Out.insert(Out.end(), Table.begin() + AMT_CONTROL_TABLE_FIRST_ENTRY, Table.end());
  Put16(Out, AMT_CONTROL_TABLE_LENGTH, UINT16(Out.size()));
  Put16(Out, AMT_CONTROL_TABLE_ENTRY_COUNT, UINT16(Get16(Table, AMT_CONTROL_TABLE_ENTRY_COUNT) + 1));
  return Out;
}

// Returns the installed pool copy, so the caller can see what the boot code later writes into the
// table. When the pool allocation fails it returns nullptr and installs nothing.
UINT8 *InstallAmtControlTable(DxeCore &Core, const std::vector<UINT8> &Table) {
  VOID *Copy = nullptr;
  if (EFI_ERROR(Core.AllocatePool(EfiBootServicesData, Table.size(), &Copy))) return nullptr;
  std::memcpy(Copy, Table.data(), Table.size());
  EFI_HANDLE Handle = nullptr;
  Core.InstallProtocolInterface(&Handle, &gAmtControlTableProtocolGuid, EFI_NATIVE_INTERFACE, Copy);
  return static_cast<UINT8 *>(Copy);
}

// Reads at a fixed distance from the first entry without looking at its tag, so it does not fit a
// table extended by WithLeadingEntry.
UINT32 RemoteBootControlFlags(const UINT8 *Table) {
  UINT32 Flags;
  std::memcpy(&Flags, Table + AMT_CONTROL_TABLE_FIRST_ENTRY + REMOTE_BOOT_CONTROL_FLAGS, sizeof(Flags));
  return Flags;
}

// ---- host interface ----
namespace {
MeHostInterfaceScript gHeci;
ME_HOST_INTERFACE_PROTOCOL gHeciProtocol;
EFI_STATUS EFIAPI HeciUnsupported() { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI HeciSendAndReceive(UINT32, UINT32 *, UINT32, UINT32 *, UINT8, UINT8) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI HeciRead(UINT32, UINT32, UINT32 *, UINT32 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI HeciReset(UINT32) { return EFI_SUCCESS; }
// Length counts bytes, although Message is a dword pointer. The bytes are copied both to the log
// and to the peer, so the caller may reuse its buffer afterwards.
EFI_STATUS EFIAPI HeciSend(UINT32 Device, UINT32 *Message, UINT32 Length, UINT8 HostAddress, UINT8 MeAddress) {
  if (Message == nullptr) return EFI_INVALID_PARAMETER;
  const UINT8 *Bytes = reinterpret_cast<const UINT8 *>(Message);
  MeSentMessage Sent{Device, HostAddress, MeAddress, std::vector<UINT8>(Bytes, Bytes + Length)};
  gHeci.Sent.push_back(Sent);
  if (gHeci.Peer != nullptr) gHeci.Peer->Received.push_back(Sent.Bytes);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI HeciStatus(UINT32 *Status) {
  if (Status == nullptr) return EFI_INVALID_PARAMETER;
  *Status = gHeci.Status.value_or(0);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI HeciMode(UINT32 *Mode) {
  if (Mode == nullptr) return EFI_INVALID_PARAMETER;
  // A scripted mode wins. Otherwise the status register is read from the peer on every call, so a
  // change in the peer shows at once; with the mode in bits 16-19, a register value of 0x00050000
  // gives mode 5.
  if (gHeci.Mode) {
    *Mode = *gHeci.Mode;
  } else {
    UINT32 Fwsts = gHeci.Peer != nullptr ? gHeci.Peer->PciRead(MePeer::kFunction, HeciRegs::kFwsts1, 4) : 0;
    *Mode = (Fwsts >> HeciRegs::kModeShift) & HeciRegs::kFieldMask;
  }
  return EFI_SUCCESS;
}
}  // namespace

MeHostInterfaceScript &InstallMeHostInterface(DxeCore &Core) {
  gHeci = {};
  // Has to follow the reset above, which clears the peer pointer.
  gHeci.Peer = &InstallMePeer(Machine::Get());
  // Positional: the functions have to stand in the protocol's member order.
  gHeciProtocol = {HeciSendAndReceive, HeciRead, HeciSend,   HeciReset, HeciUnsupported,
                   HeciUnsupported,    HeciUnsupported, HeciStatus, HeciMode};
  EFI_HANDLE Handle = nullptr;
  Core.InstallProtocolInterface(&Handle, &gMeHostInterfaceProtocolGuid, EFI_NATIVE_INTERFACE, &gHeciProtocol);
  return gHeci;
}

// ---- USB admission filter ----
namespace {
UsbDeviceFilterRecord gFilter;
USB_DEVICE_FILTER_PROTOCOL gFilterProtocol;
EFI_STATUS EFIAPI FilterReserved() { return EFI_UNSUPPORTED; }
// Only stores the callback; nothing here calls it. Registering the same one twice stores it twice.
EFI_STATUS EFIAPI FilterRegister(USB_DEVICE_ADMIT Admit) {
  if (Admit == nullptr) return EFI_INVALID_PARAMETER;
  gFilter.Callbacks.push_back(Admit);
  return EFI_SUCCESS;
}
}  // namespace

UsbDeviceFilterRecord &InstallUsbDeviceFilter(DxeCore &Core) {
  gFilter = {};
  gFilterProtocol = {FilterReserved, FilterReserved, FilterRegister};
  EFI_HANDLE Handle = nullptr;
  Core.InstallProtocolInterface(&Handle, &gUsbDeviceFilterProtocolGuid, EFI_NATIVE_INTERFACE, &gFilterProtocol);
  return gFilter;
}

// ---- HOBs ----
void AppendGuidHob(std::vector<UINT8> &List, const EFI_GUID &Guid, const std::vector<UINT8> &Data) {
  // HOBs start on 8-byte boundaries, so the data is padded with zeros to a multiple of 8. Thirteen
  // data bytes become 16, and with the 24-byte header HobLength is 40. A reader sees the padded
  // length, not the original 13.
  size_t Padded = (Data.size() + 7) & ~size_t(7);
  EFI_HOB_GUID_TYPE Header{};
  Header.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  Header.Header.HobLength = UINT16(sizeof(Header) + Padded);
  Header.Name = Guid;
  const UINT8 *H = reinterpret_cast<const UINT8 *>(&Header);
  List.insert(List.end(), H, H + sizeof(Header));
  List.insert(List.end(), Data.begin(), Data.end());
  List.resize(List.size() + (Padded - Data.size()), 0);
}

// Call it once, after the last AppendGuidHob: a reader walking the list stops at this header.
void EndHobList(std::vector<UINT8> &List) {
  EFI_HOB_GENERIC_HEADER End{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  const UINT8 *E = reinterpret_cast<const UINT8 *>(&End);
  List.insert(List.end(), E, E + sizeof(End));
}

std::vector<UINT8> MeBootStateHobData(UINT32 AmtMode) {
  std::vector<UINT8> Data(ME_BOOT_STATE_MIN_DATA_SIZE, 0);
  // Mode bits outside the mask are dropped before the shift. With the field at bits 8-11, mode 2
  // is stored as 0x200.
  UINT32 Dword = (AmtMode & ME_BOOT_STATE_MODE_MASK) << ME_BOOT_STATE_MODE_SHIFT;
  std::memcpy(Data.data() + ME_BOOT_STATE_MODE_OFFSET, &Dword, sizeof(Dword));
  return Data;
}

std::vector<UINT8> AmtPolicyHobData(UINT8 Flags, UINT16 OsTimeout, UINT16 BiosTimeout) {
  std::vector<UINT8> Data(AMT_POLICY_MIN_DATA_SIZE, 0);
  Data[AMT_POLICY_FLAGS] = Flags;
  std::memcpy(Data.data() + AMT_POLICY_OS_WATCHDOG_TIMEOUT, &OsTimeout, sizeof(OsTimeout));
  std::memcpy(Data.data() + AMT_POLICY_BIOS_WATCHDOG_TIMEOUT, &BiosTimeout, sizeof(BiosTimeout));
  return Data;
}

}  // namespace Host

namespace Host {

namespace {
// CreateHob fills in the generic header, so just the name and the data behind it are written here.
void AddGuidHob(PeiCore &Core, const EFI_GUID &Guid, const std::vector<UINT8> &Data) {
  VOID *Hob = nullptr;
  if (Core.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, UINT16(sizeof(EFI_HOB_GUID_TYPE) + Data.size()), &Hob) !=
      EFI_SUCCESS)
    return;  // a full HOB list: the engine's record is lost, as on the real platform
  auto *Header = static_cast<EFI_HOB_GUID_TYPE *>(Hob);
  Header->Name = Guid;
  std::memcpy(Header + 1, Data.data(), Data.size());
}
}  // namespace

void BuildMeHobs(PeiCore &Core, UINT32 AmtMode, UINT8 PolicyFlags, UINT16 OsTimeout, UINT16 BiosTimeout,
                 UINT32 Fwsts) {
  // The three HOBs are independent: if one finds no room, the next is still tried.
  AddGuidHob(Core, gMeBootStateHobGuid, MeBootStateHobData(AmtMode));
  AddGuidHob(Core, gAmtPolicyHobGuid, AmtPolicyHobData(PolicyFlags, OsTimeout, BiosTimeout));
  std::vector<UINT8> Status(sizeof(Fwsts));
  std::memcpy(Status.data(), &Fwsts, sizeof(Fwsts));
  AddGuidHob(Core, gMeFirmwareStatusHobGuid, Status);
}

}  // namespace Host
