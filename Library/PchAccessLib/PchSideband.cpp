/** @file
  The sideband register window and sideband messages through P2SB.
**/
#include <Library/IoLib.h>
#include <Library/PchAccessLib.h>
#include <Library/PciExpressLib.h>
#include <IndustryStandard/Pci.h>
#include <Register/PchRootPortRegs.h>

namespace {

// An access the hardware can't make is refused before anything is touched:
// the size first (an unsupported size must never look like a successful
// read), then the alignment.
EFI_STATUS CheckAccess(UINT16 Offset, UINT32 Size) {
  // Also keeps a Size of 0 away from the modulo below, where it would divide by zero.
  if (Size != 1 && Size != 2 && Size != 4) return EFI_INVALID_PARAMETER;
  if ((Offset % Size) != 0) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

// A hidden function answers configuration reads with all ones, so a vendor id of 0xFFFF means
// hidden.
bool P2sbHidden() { return PciExpressRead16(PchPci::kP2sb + PCI_VENDOR_ID_OFFSET) == 0xFFFF; }

// Polls the busy bit; TRUE when it cleared within the bound.
bool WaitSidebandIdle() {
  // The limit counts register reads, not time, so how long a timeout takes depends on the speed of
  // a configuration read.
  for (UINT32 Poll = 0; Poll < SBI_BUSY_POLL_LIMIT; Poll++) {
    if ((PciExpressRead16(PchPci::kP2sb + P2sbRegs::kSbiStatus) & P2sbRegs::kSbiBusy) == 0) return true;
  }
  return false;
}

// The remaining accepted opcodes, GPIO lock/unlock among them, count as writes: they send *Data
// and leave it unchanged.
bool IsReadOpcode(UINT32 Opcode) {
  return Opcode == SBI_MEMORY_READ || Opcode == SBI_CONFIG_READ || Opcode == SBI_PRIVATE_CONTROL_READ;
}

// Runs one message from setup to reply. P2SB must be visible and both pointers non-null, which
// SendSidebandMessage ensures.
EFI_STATUS SendWhileVisible(UINT8 Pid, UINT32 Opcode, UINT64 Offset, UINT8 Fid, UINT32 *Data, UINT8 *Response) {
  // The registers are shared by all messages, so an earlier one must finish before they are
  // overwritten. A timeout here leaves *Response untouched; a later one leaves the no-response
  // value in it.
  if (!WaitSidebandIdle()) return EFI_DEVICE_ERROR;
  *Response = P2sbRegs::kSbiNoResponse;
  // The port goes into the top byte and the low 16 offset bits at the bottom, the rest into the
  // extended register: port 0x12 with offset 0x34567 gives 0x12004567 and 0x3.
  PciExpressWrite32(PchPci::kP2sb + P2sbRegs::kSbiAddress, ((UINT32)Pid << 24) | (UINT32)(Offset & 0xFFFF));
  PciExpressWrite32(PchPci::kP2sb + P2sbRegs::kSbiExtendedAddress, (UINT32)(Offset >> 16));
  // Read first so that the bits under the keep mask survive when the opcode is written.
  UINT16 Status = PciExpressRead16(PchPci::kP2sb + P2sbRegs::kSbiStatus);
  PciExpressWrite16(PchPci::kP2sb + P2sbRegs::kSbiStatus,
                    (UINT16)((Opcode << P2sbRegs::kSbiOpcodeShift) | (Status & P2sbRegs::kSbiStatusKeep)));
  PciExpressWrite16(PchPci::kP2sb + P2sbRegs::kSbiRouting, (UINT16)(P2sbRegs::kSbiRoutingBase | Fid));
  bool IsWrite = !IsReadOpcode(Opcode);
  PciExpressWrite32(PchPci::kP2sb + P2sbRegs::kSbiData, IsWrite ? *Data : 0);
  // Setting busy starts the transfer, so address, opcode, routing and data must all be in place by
  // now.
  PciExpressOr16(PchPci::kP2sb + P2sbRegs::kSbiStatus, P2sbRegs::kSbiBusy);
  if (!WaitSidebandIdle()) return EFI_DEVICE_ERROR;
  *Response = (UINT8)((PciExpressRead16(PchPci::kP2sb + P2sbRegs::kSbiStatus) >> P2sbRegs::kSbiResponseShift) &
                      P2sbRegs::kSbiResponseMask);
  // The device answered but refused. The caller finds the code in *Response, and *Data keeps its
  // old value.
  if (*Response != 0) return EFI_DEVICE_ERROR;
  if (!IsWrite) *Data = PciExpressRead32(PchPci::kP2sb + P2sbRegs::kSbiData);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI SidebandRead(UINT8 Pid, UINT16 Offset, UINT32 Size, VOID *Data) {
  EFI_STATUS Status = CheckAccess(Offset, Size);
  if (EFI_ERROR(Status)) return Status;
  if (Data == NULL) return EFI_INVALID_PARAMETER;
  UINTN Address = PchSidebandAddress(Pid, Offset);
  // Writes exactly Size bytes through Data, so a caller's buffer need only be that large, and a
  // wider variable has to be initialised first.
  switch (Size) {
    case 1: *(UINT8 *)Data = MmioRead8(Address); break;
    case 2: *(UINT16 *)Data = MmioRead16(Address); break;
    default: *(UINT32 *)Data = MmioRead32(Address); break;
  }
  return EFI_SUCCESS;
}

// Data wider than Size is cut to its low bytes.
EFI_STATUS EFIAPI SidebandWrite(UINT8 Pid, UINT16 Offset, UINT32 Size, UINT32 Data) {
  EFI_STATUS Status = CheckAccess(Offset, Size);
  if (EFI_ERROR(Status)) return Status;
  UINTN Address = PchSidebandAddress(Pid, Offset);
  switch (Size) {
    case 1: MmioWrite8(Address, (UINT8)Data); break;
    case 2: MmioWrite16(Address, (UINT16)Data); break;
    default: MmioWrite32(Address, Data); break;
  }
  // A read back from the fabric makes sure the posted write has landed.
  (VOID) MmioRead32(PchSidebandAddress(PchPid::kFence, P2sbRegs::kFenceRegister));
  return EFI_SUCCESS;
}

// A separate read and write, not an atomic update: a change made to the register in between is
// lost.
EFI_STATUS EFIAPI SidebandAndThenOr32(UINT8 Pid, UINT16 Offset, UINT32 AndData, UINT32 OrData) {
  UINT32 Value = 0;
  EFI_STATUS Status = SidebandRead(Pid, Offset, 4, &Value);
  if (EFI_ERROR(Status)) return Status;
  return SidebandWrite(Pid, Offset, 4, (Value & AndData) | OrData);
}

// Touches a single byte, so it works at any offset and does not rewrite the neighbouring bytes.
EFI_STATUS EFIAPI SidebandAndThenOr8(UINT8 Pid, UINT16 Offset, UINT8 AndData, UINT8 OrData) {
  UINT8 Value = 0;
  EFI_STATUS Status = SidebandRead(Pid, Offset, 1, &Value);
  if (EFI_ERROR(Status)) return Status;
  return SidebandWrite(Pid, Offset, 1, (UINT8)((Value & AndData) | OrData));
}

UINT32 EFIAPI SidebandRead32(UINT8 Pid, UINT16 Offset) {
  UINT32 Value = 0;
  // The status is dropped on purpose; Value keeps its 0 when the access is refused, so a refusal
  // looks like a register holding 0.
  SidebandRead(Pid, Offset, 4, &Value);
  return Value;
}

EFI_STATUS EFIAPI SidebandOr32(UINT8 Pid, UINT16 Offset, UINT32 Bits) {
  return SidebandAndThenOr32(Pid, Offset, 0xFFFFFFFFu, Bits);
}

EFI_STATUS EFIAPI SendSidebandMessage(UINT8 Pid, UINT32 Opcode, UINT64 Offset, UINT8 Fid, UINT32 *Data,
                                      UINT8 *Response) {
  // Opcode and pointers are checked before P2SB is unhidden, so a refused call changes no hardware
  // state.
  switch (Opcode) {
    case SBI_MEMORY_READ: case SBI_MEMORY_WRITE: case SBI_CONFIG_READ: case SBI_CONFIG_WRITE:
    case SBI_PRIVATE_CONTROL_READ: case SBI_PRIVATE_CONTROL_WRITE: case SBI_GPIO_LOCK_UNLOCK: break;
    default: return EFI_INVALID_PARAMETER;
  }
  if (Data == NULL || Response == NULL) return EFI_INVALID_PARAMETER;
  // Remembered so that the function is hidden again only if this call revealed it.
  bool WasHidden = P2sbHidden();
  if (WasHidden) PciExpressWrite8(PchPci::kP2sb + P2sbRegs::kHide, 0);
  EFI_STATUS Status = SendWhileVisible(Pid, Opcode, Offset, Fid, Data, Response);
  // Runs whether the message succeeded or failed, which is why the status is held in a variable
  // instead of being returned at once.
  if (WasHidden) PciExpressWrite8(PchPci::kP2sb + P2sbRegs::kHide, P2sbRegs::kHidden);
  return Status;
}

EFI_STATUS EFIAPI ReadRootPortConfigBySideband(UINT32 Port, UINT32 *Data) {
  if (Data == NULL) return EFI_INVALID_PARAMETER;
  // Bounds the index into the six controller rows. It does not ask how many ports this hub really
  // has.
  if (Port / PchRootPortRegs::kPortsPerController >= 6) return EFI_INVALID_PARAMETER;
  const ROOT_PORT_CONTROLLER &Controller = gRootPortControllers[Port / PchRootPortRegs::kPortsPerController];
  UINT8 Response = 0;
  // The function id packs device and function as device * 8 + function, with the port's place in
  // its controller as the function: device 0x1C and port 5 give 0xE1.
  return SendSidebandMessage(Controller.PortId, SBI_CONFIG_READ, PchRootPortRegs::kStrapConfig,
                             (UINT8)(Controller.Device * 8 + (Port & 3)), Data, &Response);
}

UINT8 EFIAPI GetRootPortLaneConfig(UINT32 Controller) {
  UINT32 Data = 0;
  // Addresses the controller through its first port. Data is filled only on success, so a failed
  // message yields 0.
  ReadRootPortConfigBySideband(Controller * PchRootPortRegs::kPortsPerController, &Data);
  return (UINT8)((Data >> PchRootPortRegs::kLaneConfigShift) & PchRootPortRegs::kLaneConfigMask);
}

EFI_STATUS EFIAPI ReadP2sbTimerConfig(UINT8 *Value) {
  if (Value == NULL) return EFI_INVALID_PARAMETER;
  bool WasHidden = P2sbHidden();
  // The timer register can be read only while P2SB is visible, so the read is bracketed by the
  // same unhide and hide as a message.
  if (WasHidden) PciExpressWrite8(PchPci::kP2sb + P2sbRegs::kHide, 0);
  *Value = PciExpressRead8(PchPci::kP2sb + P2sbRegs::kHpetConfig);
  if (WasHidden) PciExpressWrite8(PchPci::kP2sb + P2sbRegs::kHide, P2sbRegs::kHidden);
  return EFI_SUCCESS;
}

VOID EFIAPI UnhideP2sb(UINTN P2sbBase, BOOLEAN *WasVisible) {
  // The vendor id is at offset 0 of the configuration space, so the base itself is read.
  bool Visible = PciExpressRead16(P2sbBase) != 0xFFFF;
  if (WasVisible != NULL) *WasVisible = Visible ? TRUE : FALSE;
  // P2SB stays visible after this call; a caller that wants the earlier state back needs
  // WasVisible to know it.
  if (!Visible) PciExpressWrite8(P2sbBase + P2sbRegs::kHide, 0);
}
