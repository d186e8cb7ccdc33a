/** @file
  PdAccessSmm: one protocol for the per-port registers of every controller
  of the table, whatever its register map, so that the other
  power-delivery drivers need not know the two kinds. Works on a private
  SMRAM copy of the table.
**/
#include "PdAccess.h"

#include <Library/BaseMemoryLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/PdControllerTable.h>
#include <Register/PdControllerRegs.h>

namespace {

// Gives callers a controller index and a port, and turns these into one register transfer. The
// entry point copies the controller table and publishes the protocol; after that each read or
// command goes through Locate, which picks the record and register, and then through the
// controller library. mTable and mCount describe the same copy and are set before the protocol is
// installed, since a caller may use it right away.
PD_CONTROLLER_RECORD *mTable = NULL;
UINTN mCount = 0;

// Waited out after a successful command so that the next access finds the controller settled.
constexpr UINT32 kCommandSettleTicks = 200;

// The record for Ctrl and the register for Port; refusals need no transfer.
EFI_STATUS Locate(UINT8 Ctrl, UINT8 Port, UINT16 WideOffset, UINT8 Narrow, const PD_CONTROLLER_RECORD **Record,
                  UINT16 *Register) {
  // Indexes run from 0 to mCount - 1; with three controllers, 3 is refused.
  if (mTable == NULL || Ctrl >= mCount) return EFI_INVALID_PARAMETER;
  const PD_CONTROLLER_RECORD *R = &mTable[Ctrl];
  // The 8-bit map has one register set, so Port is ignored: port 5 reads the same register as port
  // 0.
  if (R->RegisterWidth == PD_REGISTER_WIDTH_8) {
    *Register = Narrow;
  } else {
    // The wide map has a register block for ports 0 and 1 only. Port status is at 0x2008 for port
    // 1, and the power object is at 0x1010 for port 0.
    if (Port > 1) return EFI_UNSUPPORTED;
    *Register = PdRegs::PortRegister(Port, WideOffset);
  }
  *Record = R;
  return EFI_SUCCESS;
}

EFI_STATUS ReadPort(UINT8 Ctrl, UINT8 Port, UINT16 WideOffset, UINT8 Narrow, UINT8 Length, VOID *Value) {
  if (Value == NULL) return EFI_INVALID_PARAMETER;
  const PD_CONTROLLER_RECORD *Record = NULL;
  UINT16 Register = 0;
  EFI_STATUS Status = Locate(Ctrl, Port, WideOffset, Narrow, &Record, &Register);
  if (EFI_ERROR(Status)) return Status;
  // The transfer lands in a local buffer, so a failed read leaves the caller's value untouched.
  // Length must not exceed these four bytes; the callers below pass 1 or 4.
  UINT8 Bytes[4] = {};
  Status = PdReadRegister(Record, Register, Length, Bytes);
  if (EFI_ERROR(Status)) return Status;
  CopyMem(Value, Bytes, Length);
  return EFI_SUCCESS;
}

EFI_STATUS Command(UINT8 Ctrl, UINT8 Port, UINT8 Value) {
  const PD_CONTROLLER_RECORD *Record = NULL;
  UINT16 Register = 0;
  EFI_STATUS Status = Locate(Ctrl, Port, PdRegs::kPortCommand, PdRegs::kNarrowCommand, &Record, &Register);
  if (EFI_ERROR(Status)) return Status;
  Status = PdWriteRegister(Record, Register, 1, &Value);
  // A failed write returns at once, without the wait.
  if (!EFI_ERROR(Status)) EcStallTicks(kCommandSettleTicks);
  return Status;
}

}  // namespace

EFI_STATUS EFIAPI ReadPortStatus(UINT8 Ctrl, UINT8 Port, UINT32 *Status) {
  return ReadPort(Ctrl, Port, PdRegs::kPortStatus, PdRegs::kNarrowPortStatus, 4, Status);
}
EFI_STATUS EFIAPI ReadPortStatusByte(UINT8 Ctrl, UINT8 Port, UINT8 *Status) {
  return ReadPort(Ctrl, Port, PdRegs::kPortStatusByte, PdRegs::kNarrowPortStatusByte, 1, Status);
}
EFI_STATUS EFIAPI ReadPowerObject(UINT8 Ctrl, UINT8 Port, UINT32 *Pdo) {
  return ReadPort(Ctrl, Port, PdRegs::kPortPowerObject, PdRegs::kNarrowPowerObject, 4, Pdo);
}
EFI_STATUS EFIAPI ReadPortData(UINT8 Ctrl, UINT8 Port, UINT32 *Data) {
  return ReadPort(Ctrl, Port, PdRegs::kPortData, PdRegs::kNarrowPortData, 4, Data);
}
EFI_STATUS EFIAPI IssueCommand0A(UINT8 Ctrl, UINT8 Port) { return Command(Ctrl, Port, PdRegs::kCommandNegotiateA); }
EFI_STATUS EFIAPI IssueCommand0B(UINT8 Ctrl, UINT8 Port) { return Command(Ctrl, Port, PdRegs::kCommandNegotiateB); }
// The valid controller indexes are those below this count.
UINTN EFIAPI GetControllerCount(VOID) { return mCount; }
// Hands out the driver's own copy, not a duplicate: a change made through this pointer affects
// later transfers, and the caller must not free it.
PD_CONTROLLER_RECORD *EFIAPI GetControllerTable(VOID) { return mTable; }

namespace {
// The order must follow the protocol's members, since callers reach the functions by position.
PD_REGISTER_ACCESS_PROTOCOL mProtocol = {ReadPortStatus, ReadPortStatusByte, ReadPowerObject, ReadPortData,
                                         IssueCommand0A, IssueCommand0B, GetControllerCount, GetControllerTable};
}  // namespace

EFI_STATUS EFIAPI PdAccessEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  PD_CONTROLLER_TABLE_PROTOCOL *TableProtocol = NULL;
  EFI_STATUS Status = gSmst->SmmLocateProtocol(&gPdControllerTableProtocolGuid, NULL, (VOID **)&TableProtocol);
  // A missing table protocol passes its own status on, while an empty or unreadable table becomes
  // EFI_UNSUPPORTED.
  if (EFI_ERROR(Status)) return Status;
  UINTN Count = 0;
  PD_CONTROLLER_RECORD *Table = NULL;
  if (TableProtocol == NULL || EFI_ERROR(TableProtocol->GetTable(&Count, &Table)) || Count == 0 || Table == NULL) {
    return EFI_UNSUPPORTED;
  }
  VOID *Copy = NULL;
  if (EFI_ERROR(gSmst->SmmAllocatePool(EfiRuntimeServicesData, Count * sizeof(PD_CONTROLLER_RECORD), &Copy)) ||
      Copy == NULL) {
    return EFI_UNSUPPORTED;
  }
  // From here on the driver depends only on the copy, not on the memory the table's owner
  // returned.
  CopyMem(Copy, Table, Count * sizeof(PD_CONTROLLER_RECORD));
  mTable = (PD_CONTROLLER_RECORD *)Copy;
  mCount = Count;
  EFI_HANDLE Handle = NULL;
  return gSmst->SmmInstallProtocolInterface(&Handle, &gPdRegisterAccessProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &mProtocol);
}
