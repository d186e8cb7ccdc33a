/** @file
  The sideband register window and sideband messages through P2SB.
**/
#include <Library/IoLib.h>
#include <Library/PchAccessLib.h>
#include <Library/PciExpressLib.h>

namespace {

// An access the hardware can't make is refused before anything is touched:
// the size first (an unsupported size must never look like a successful
// read), then the alignment.
EFI_STATUS CheckAccess(UINT16 Offset, UINT32 Size) {
  if (Size != 1 && Size != 2 && Size != 4) return EFI_INVALID_PARAMETER;
  if ((Offset % Size) != 0) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

bool P2sbHidden() { return PciExpressRead16(PCH_P2SB_CFG + 0x00) == 0xFFFF; }

// Polls the busy bit; TRUE when it cleared within the bound.
bool WaitSidebandIdle() {
  for (UINT32 Poll = 0; Poll < SBI_BUSY_POLL_LIMIT; Poll++) {
    if ((PciExpressRead16(PCH_P2SB_CFG + P2SB_SBISTAT) & BIT0) == 0) return true;
  }
  return false;
}

bool IsReadOpcode(UINT32 Opcode) {
  return Opcode == SBI_MEMORY_READ || Opcode == SBI_CONFIG_READ || Opcode == SBI_PRIVATE_CONTROL_READ;
}

EFI_STATUS SendWhileVisible(UINT8 Pid, UINT32 Opcode, UINT64 Offset, UINT8 Fid, UINT32 *Data, UINT8 *Response) {
  if (!WaitSidebandIdle()) return EFI_DEVICE_ERROR;
  *Response = 4;
  PciExpressWrite32(PCH_P2SB_CFG + P2SB_SBIADDR, ((UINT32)Pid << 24) | (UINT32)(Offset & 0xFFFF));
  PciExpressWrite32(PCH_P2SB_CFG + P2SB_SBIEXTADDR, (UINT32)(Offset >> 16));
  UINT16 Status = PciExpressRead16(PCH_P2SB_CFG + P2SB_SBISTAT);
  PciExpressWrite16(PCH_P2SB_CFG + P2SB_SBISTAT, (UINT16)((Opcode << 8) | (Status & 0x7F)));
  PciExpressWrite16(PCH_P2SB_CFG + P2SB_SBIRID, (UINT16)(0xF000 | Fid));
  bool IsWrite = !IsReadOpcode(Opcode);
  PciExpressWrite32(PCH_P2SB_CFG + P2SB_SBIDATA, IsWrite ? *Data : 0);
  PciExpressOr16(PCH_P2SB_CFG + P2SB_SBISTAT, BIT0);
  if (!WaitSidebandIdle()) return EFI_DEVICE_ERROR;
  *Response = (UINT8)((PciExpressRead16(PCH_P2SB_CFG + P2SB_SBISTAT) >> 1) & 3);
  if (*Response != 0) return EFI_DEVICE_ERROR;
  if (!IsWrite) *Data = PciExpressRead32(PCH_P2SB_CFG + P2SB_SBIDATA);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI SidebandRead(UINT8 Pid, UINT16 Offset, UINT32 Size, VOID *Data) {
  EFI_STATUS Status = CheckAccess(Offset, Size);
  if (EFI_ERROR(Status)) return Status;
  if (Data == NULL) return EFI_INVALID_PARAMETER;
  UINTN Address = PCH_SIDEBAND_ADDRESS(Pid, Offset);
  switch (Size) {
    case 1: *(UINT8 *)Data = MmioRead8(Address); break;
    case 2: *(UINT16 *)Data = MmioRead16(Address); break;
    default: *(UINT32 *)Data = MmioRead32(Address); break;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SidebandWrite(UINT8 Pid, UINT16 Offset, UINT32 Size, UINT32 Data) {
  EFI_STATUS Status = CheckAccess(Offset, Size);
  if (EFI_ERROR(Status)) return Status;
  UINTN Address = PCH_SIDEBAND_ADDRESS(Pid, Offset);
  switch (Size) {
    case 1: MmioWrite8(Address, (UINT8)Data); break;
    case 2: MmioWrite16(Address, (UINT16)Data); break;
    default: MmioWrite32(Address, Data); break;
  }
  // A read back from the fabric makes sure the posted write has landed.
  (VOID) MmioRead32(PCH_SIDEBAND_ADDRESS(PID_SIDEBAND_FENCE, 0x3418));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SidebandAndThenOr32(UINT8 Pid, UINT16 Offset, UINT32 AndData, UINT32 OrData) {
  UINT32 Value = 0;
  EFI_STATUS Status = SidebandRead(Pid, Offset, 4, &Value);
  if (EFI_ERROR(Status)) return Status;
  return SidebandWrite(Pid, Offset, 4, (Value & AndData) | OrData);
}

EFI_STATUS EFIAPI SidebandAndThenOr8(UINT8 Pid, UINT16 Offset, UINT8 AndData, UINT8 OrData) {
  UINT8 Value = 0;
  EFI_STATUS Status = SidebandRead(Pid, Offset, 1, &Value);
  if (EFI_ERROR(Status)) return Status;
  return SidebandWrite(Pid, Offset, 1, (UINT8)((Value & AndData) | OrData));
}

EFI_STATUS EFIAPI SendSidebandMessage(UINT8 Pid, UINT32 Opcode, UINT64 Offset, UINT8 Fid, UINT32 *Data,
                                      UINT8 *Response) {
  switch (Opcode) {
    case SBI_MEMORY_READ: case SBI_MEMORY_WRITE: case SBI_CONFIG_READ: case SBI_CONFIG_WRITE:
    case SBI_PRIVATE_CONTROL_READ: case SBI_PRIVATE_CONTROL_WRITE: case SBI_GPIO_LOCK_UNLOCK: break;
    default: return EFI_INVALID_PARAMETER;
  }
  if (Data == NULL || Response == NULL) return EFI_INVALID_PARAMETER;
  bool WasHidden = P2sbHidden();
  if (WasHidden) PciExpressWrite8(PCH_P2SB_CFG + P2SB_HIDE, 0);
  EFI_STATUS Status = SendWhileVisible(Pid, Opcode, Offset, Fid, Data, Response);
  if (WasHidden) PciExpressWrite8(PCH_P2SB_CFG + P2SB_HIDE, 1);
  return Status;
}

EFI_STATUS EFIAPI ReadRootPortConfigBySideband(UINT32 Port, UINT32 *Data) {
  if (Data == NULL) return EFI_INVALID_PARAMETER;
  if (Port / 4 >= 6) return EFI_INVALID_PARAMETER;
  const ROOT_PORT_CONTROLLER &Controller = gRootPortControllers[Port / 4];
  UINT8 Response = 0;
  return SendSidebandMessage(Controller.PortId, SBI_CONFIG_READ, 0xFC,
                             (UINT8)(Controller.Device * 8 + (Port & 3)), Data, &Response);
}

UINT8 EFIAPI GetRootPortLaneConfig(UINT32 Controller) {
  UINT32 Data = 0;
  ReadRootPortConfigBySideband(Controller * 4, &Data);
  return (UINT8)((Data >> 14) & 3);
}

EFI_STATUS EFIAPI ReadP2sbTimerConfig(UINT8 *Value) {
  if (Value == NULL) return EFI_INVALID_PARAMETER;
  bool WasHidden = P2sbHidden();
  if (WasHidden) PciExpressWrite8(PCH_P2SB_CFG + P2SB_HIDE, 0);
  *Value = PciExpressRead8(PCH_P2SB_CFG + P2SB_TIMER_CONFIG);
  if (WasHidden) PciExpressWrite8(PCH_P2SB_CFG + P2SB_HIDE, 1);
  return EFI_SUCCESS;
}

VOID EFIAPI UnhideP2sb(UINTN P2sbBase, BOOLEAN *WasVisible) {
  bool Visible = PciExpressRead16(P2sbBase) != 0xFFFF;
  if (WasVisible != NULL) *WasVisible = Visible ? TRUE : FALSE;
  if (!Visible) PciExpressWrite8(P2sbBase + P2SB_HIDE, 0);
}
