/** @file
  PdTableSmm: decides which power-delivery controllers the board carries,
  reads their identifying registers and publishes the table in SMM. Until
  SMM ReadyToBoot, a DXE sender may ask for a boot-services copy of it
  through SMM communication.
**/
#include "PdTable.h"

#include <Library/BaseMemoryLib.h>
#include <Library/PdControllerLib.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/BoardOptionFlags.h>
#include <Protocol/BoardVariantFlags.h>
#include <Protocol/PdControllerTable.h>
#include <Protocol/SmmReadyToBoot.h>
#include <Register/PdControllerRegs.h>

namespace {

// Describes one controller the board may carry. FillRecord copies the fixed values into the
// published record; when ReadIdentity is FALSE the version, last port index and info fields keep
// the zeros from AllocateAndBuild.
struct ControllerRow {
  UINT8 RegisterWidth;
  UINT16 Id;
  UINT8 Address;
  UINT8 Address7;
  BOOLEAN ReadIdentity;  // the 16-bit kind answers the identifying reads
};
// In each row Address is Address7 shifted left by one with bit 0 set: 0x40 gives 0x81, 0x42 gives
// 0x85 and 0x08 gives 0x11. Keep the pair in step when changing a row.
constexpr ControllerRow kFirst = {PD_REGISTER_WIDTH_16, 0xCF9E, 0x81, 0x40, TRUE};
constexpr ControllerRow kSecond = {PD_REGISTER_WIDTH_16, 0xCF8E, 0x85, 0x42, TRUE};
constexpr ControllerRow kExtra = {PD_REGISTER_WIDTH_8, 0xCF8E, 0x11, 0x08, FALSE};

// SMM pool owned by this driver. PdGetTable hands out this very pointer, so a rebuild invalidates
// what earlier callers hold.
PD_CONTROLLER_RECORD *mTable = NULL;
UINTN mCount = 0;
BOOLEAN mSecond = FALSE;
BOOLEAN mExtra = FALSE;
EFI_HANDLE mCopyHandler = NULL;

// Sets both flags afresh on each call; a protocol that cannot be located counts as the controller
// being absent.
VOID ReadPresence() {
  BOARD_VARIANT_FLAGS_PROTOCOL *Variant = NULL;
  BOARD_OPTION_FLAGS_PROTOCOL *Option = NULL;
  mSecond = !EFI_ERROR(gSmst->SmmLocateProtocol(&gBoardVariantFlagsProtocolGuid, NULL, (VOID **)&Variant)) &&
            Variant != NULL && Variant->Flag0() == 1;
  // Both option flags matter: Flag0 = 0 with Flag1 = 1 adds the extra controller, while 1 and 1
  // leaves it out.
  mExtra = !EFI_ERROR(gSmst->SmmLocateProtocol(&gBoardOptionFlagsProtocolGuid, NULL, (VOID **)&Option)) &&
           Option != NULL && Option->Flag0() != 1 && Option->Flag1() == 1;
}

// Expects a zeroed record. The fixed fields are filled first because PdReadStatusRegister is
// handed the record itself.
VOID FillRecord(PD_CONTROLLER_RECORD *Record, const ControllerRow &Row) {
  Record->RegisterWidth = Row.RegisterWidth;
  Record->Id = Row.Id;
  Record->Address = Row.Address;
  Record->AlertLine = 1;
  Record->AlertIoOffset = PdSioRegs::kAlertIoOffset;
  Record->AlertMask = PdSioRegs::kAlertMask;
  Record->Address7 = Row.Address7;
  Record->NewAddress7 = Row.Address7;
  Record->Reserved1 = 1;
  Record->AlertKind = PD_ALERT_KIND_BIT6;
  if (!Row.ReadIdentity) return;
  // Fields whose read fails stay 0.
  UINT8 Version[PdRegs::kVersionLength];
  if (!EFI_ERROR(EcSmbusRead16(Row.Address7, PdRegs::kVersion, sizeof Version, Version))) {
    Record->Version = Version[7];
  }
  UINT8 Status = 0;
  if (!EFI_ERROR(PdReadStatusRegister(Record, &Status))) {
    Record->LastPortIndex = UINT8((Status >> PdRegs::kStatusLastPortShift) & PdRegs::kStatusLastPortMask);
  }
  UINT8 Info[PdRegs::kInfoLength];
  if (!EFI_ERROR(EcSmbusRead16(Row.Address7, PdRegs::kInfo, sizeof Info, Info))) {
    // Low byte first: bytes 0x34, 0x12 become 0x1234.
    Record->Info0 = UINT32(Info[0] | Info[1] << 8);
    Record->Info1 = UINT32(Info[2] | Info[3] << 8);
  }
}

EFI_STATUS AllocateAndBuild() {
  // Must count by the same flags as BuildPdControllerTable, which writes without a bound; one to
  // three records result.
  UINTN Count = 1 + (mSecond ? 1 : 0) + (mExtra ? 1 : 0);
  PD_CONTROLLER_RECORD *Table = NULL;
  if (EFI_ERROR(gSmst->SmmAllocatePool(EfiRuntimeServicesData, Count * sizeof(PD_CONTROLLER_RECORD),
                                       (VOID **)&Table)) ||
      Table == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  SetMem(Table, Count * sizeof(PD_CONTROLLER_RECORD), 0);
  // mCount is still 0 here, so PdGetTable answers EFI_NOT_FOUND until the records are filled.
  mTable = Table;
  mCount = BuildPdControllerTable(Table);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI PdGetTable(UINTN *Count, PD_CONTROLLER_RECORD **Table) {
  if (Count == NULL || Table == NULL) return EFI_INVALID_PARAMETER;
  if (mTable == NULL || mCount == 0) return EFI_NOT_FOUND;
  *Count = mCount;
  *Table = mTable;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PdRebuildTable() {
  // The pointer and count are cleared right after the free, so a failed allocation leaves an empty
  // table, not a dangling one.
  if (mTable != NULL) gSmst->SmmFreePool(mTable);
  mTable = NULL;
  mCount = 0;
  ReadPresence();
  return AllocateAndBuild();
}

namespace {

PD_CONTROLLER_TABLE_PROTOCOL mProtocol = {PdGetTable, PdRebuildTable};

EFI_STATUS EFIAPI UnregisterCopyHandler(CONST EFI_GUID *, VOID *, EFI_HANDLE) {
  // Boot-services memory is the operating system's from here on.
  if (mCopyHandler != NULL) gSmst->SmiHandlerUnRegister(mCopyHandler);
  // Clearing the handle makes a repeated notification do nothing.
  mCopyHandler = NULL;
  return EFI_SUCCESS;
}

}  // namespace

// Records are packed without gaps, so an index depends on what is present: the extra controller is
// at 2 after the second one, but at 1 without it.
UINTN BuildPdControllerTable(PD_CONTROLLER_RECORD *Table) {
  UINTN Count = 0;
  FillRecord(&Table[Count++], kFirst);
  if (mSecond) FillRecord(&Table[Count++], kSecond);
  if (mExtra) FillRecord(&Table[Count++], kExtra);
  return Count;
}

// Returns EFI_SUCCESS even when it refuses; the sender can tell only because its Count and Table
// fields were not written.
EFI_STATUS EFIAPI PdTableCopyHandler(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                     UINTN *CommBufferSize) {
  if (CommBuffer == NULL || CommBufferSize == NULL) return EFI_SUCCESS;
  // The request comes from outside SMM: it must be whole and lie outside SMRAM
  // before anything is read from or written into it.
  UINTN Size = *CommBufferSize;
  // Only the request structure is checked because nothing beyond it is touched; a larger buffer is
  // accepted.
  if (Size < sizeof(PD_TABLE_COPY_REQUEST) ||
      !SmmIsBufferOutsideSmmValid(PHYSICAL_ADDRESS(UINTN(CommBuffer)), sizeof(PD_TABLE_COPY_REQUEST))) {
    return EFI_SUCCESS;
  }
  // One read of the caller's request into SMRAM: the caller may change its
  // buffer meanwhile, and need not align it.
  PD_TABLE_COPY_REQUEST Request;
  CopyMem(&Request, CommBuffer, sizeof Request);
  if (Request.Signature != PD_TABLE_COPY_SIGNATURE || mTable == NULL || mCount == 0) return EFI_SUCCESS;
  UINTN Bytes = mCount * sizeof(PD_CONTROLLER_RECORD);
  VOID *Copy = NULL;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Bytes, &Copy)) || Copy == NULL) return EFI_SUCCESS;
  CopyMem(Copy, mTable, Bytes);
  Request.Count = mCount;
  Request.Table = (PD_CONTROLLER_RECORD *)Copy;
  // Writes back from Count onward, out of the SMRAM copy, leaving the sender's signature as it
  // was.
  CopyMem((UINT8 *)CommBuffer + OFFSET_OF(PD_TABLE_COPY_REQUEST, Count), &Request.Count,
          sizeof Request - OFFSET_OF(PD_TABLE_COPY_REQUEST, Count));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PdTableEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BOARD_VARIANT_FLAGS_PROTOCOL *Variant = NULL;
  // Only tests that the protocol exists: without it the driver fails to load, although
  // ReadPresence would tolerate its absence.
  EFI_STATUS Status = gSmst->SmmLocateProtocol(&gBoardVariantFlagsProtocolGuid, NULL, (VOID **)&Variant);
  if (EFI_ERROR(Status)) return Status;
  ReadPresence();
  // Built before the protocol is installed, so a consumer that locates it finds a filled table.
  Status = AllocateAndBuild();
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Handle = NULL;
  Status = gSmst->SmmInstallProtocolInterface(&Handle, &gPdControllerTableProtocolGuid, EFI_NATIVE_INTERFACE,
                                              &mProtocol);
  if (EFI_ERROR(Status)) return Status;
  Status = gSmst->SmiHandlerRegister(PdTableCopyHandler, &gPdControllerTableProtocolGuid, &mCopyHandler);
  if (EFI_ERROR(Status)) return Status;
  VOID *Registration = NULL;
  Status = gSmst->SmmRegisterProtocolNotify(&gSmmReadyToBootProtocolGuid, UnregisterCopyHandler, &Registration);
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Marker = NULL;
  // The DXE-side install has a NULL interface and so only signals presence. It comes last, when
  // the copy handler is already registered to answer requests.
  return gBS->InstallProtocolInterface(&Marker, &gPdControllerTableProtocolGuid, EFI_NATIVE_INTERFACE, NULL);
}
