/** @file
  IO-trap dispatch and control: registrations mapped onto the hub's four
  I/O-trap slots, each programmed slot a chipset record of the database.
**/
#include "ChipsetSmiDispatch.h"

#include <Register/IoTrapRegs.h>
#include <Register/PchDmiRegs.h>

#include <Library/BaseMemoryLib.h>
#include <Library/DebugConsoleLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/S3BootScriptLib.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Pi/PiDxeCis.h>

namespace {

// Slot registers are read through the first port only. WriteSlot sends each value to both ports,
// so code that changes a slot must go through it or the two copies drift apart.
constexpr UINT8 kTrapPort = PchPid::kIoTrap, kTrapMirrorPort = PchPid::kDmi;
constexpr UINTN kSlots = 4;
// This is the size of a range allocated for callers that pass address 0, and also the largest
// length CheckContext accepts. It encodes as (256 - 1) >> 2 = 63, which just fits the six-bit
// length mask of a slot.
constexpr UINT32 kDynamicRange = 256;

#define IO_TRAP_RECORD_SIGNATURE SIGNATURE_32('I', 'T', 'R', 'C')
#define IO_TRAP_PRIVATE_SIGNATURE SIGNATURE_32('I', 'O', 'T', 'P')

// One record exists per registration. The handle given to the caller is the address of Link, and
// Context.Address holds the final address, which for a dynamic request is the one that was
// assigned.
struct IO_TRAP_RECORD {
  UINT32 Signature;
  LIST_ENTRY Link;
  EFI_SMM_IO_TRAP_REGISTER_CONTEXT Context;
  EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction;
};

EFI_STATUS EFIAPI IoTrapRegister(CONST EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL *This,
                                 EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                 EFI_SMM_IO_TRAP_REGISTER_CONTEXT *RegisterContext, EFI_HANDLE *DispatchHandle);
EFI_STATUS EFIAPI IoTrapUnRegister(CONST EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL *This, EFI_HANDLE DispatchHandle);
EFI_STATUS EFIAPI IoTrapPause(CHIPSET_IO_TRAP_CONTROL_PROTOCOL *This, EFI_HANDLE DispatchHandle);
EFI_STATUS EFIAPI IoTrapResume(CHIPSET_IO_TRAP_CONTROL_PROTOCOL *This, EFI_HANDLE DispatchHandle);

struct IO_TRAP_PRIVATE {
  UINT32 Signature;
  EFI_HANDLE Handle;
  EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL Dispatch;
  LIST_ENTRY Records;
  CHIPSET_IO_TRAP_CONTROL_PROTOCOL Control;
  EFI_HANDLE ImageHandle;
  UINT8 *NvsArea;
  // Bytes handed out from the start of an allocated range, and so also the offset of the next
  // registration in it. Unregistering one sharer does not lower it; FreeSlot resets it with the
  // whole range.
  UINT32 UsedBytes[kSlots];
  // Database handle of the slot's chipset record, kept so that FreeSlot can find and remove it.
  EFI_HANDLE SlotRecord[kSlots];
  // TRUE when the caller chose the address. Such a slot is not shared with dynamic requests, and
  // it is the kind that can be paused.
  BOOLEAN Fixed[kSlots];
  // TRUE while the range is owned through AllocateIoSpace and has to be given back on release.
  BOOLEAN Allocated[kSlots];
};

// Records is left zeroed here, which is not a valid empty list. InstallIoTrapProtocols initialises
// it before the protocols are published.
IO_TRAP_PRIVATE mIoTrap = {IO_TRAP_PRIVATE_SIGNATURE, NULL, {IoTrapRegister, IoTrapUnRegister}, {}, {IoTrapPause, IoTrapResume}};


UINT16 LowRegister(UINTN Slot) { return IoTrapRegs::SlotLow((UINT32)Slot); }
UINT16 HighRegister(UINTN Slot) { return IoTrapRegs::SlotHigh((UINT32)Slot); }

UINT32 ReadSlot(UINT16 Register) {
  UINT32 Value = 0;
  SidebandRead(kTrapPort, Register, 4, &Value);
  return Value;
}

// Returns NULL without a system table or a matching entry. Registration then fails with
// EFI_OUT_OF_RESOURCES for a dynamic request, while the release paths skip the give-back.
DXE_SERVICES *DxeServices() {
  if (gST == NULL) return NULL;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    CONST EFI_GUID &Guid = gST->ConfigurationTable[Index].VendorGuid;
    if (CompareGuid(&Guid, &gEfiDxeServicesTableGuid)) return (DXE_SERVICES *)gST->ConfigurationTable[Index].VendorTable;
  }
  return NULL;
}

VOID ScriptWrite(UINT8 Port, UINT16 Register, UINT32 Value) {
  UINT64 Address = ChipsetSidebandAddress(Port, Register);
  UINT32 Mask = 0xFFFFFFFFu;
  S3BootScriptSaveMemWrite(S3BootScriptWidthUint32, Address, 1, &Value);
  // The poll follows the write in the script and compares all 32 bits with the value just written,
  // so the replay checks that the register took it.
  S3BootScriptSaveMemPoll(S3BootScriptWidthUint32, Address, &Mask, &Value, 1, 1);
}

// Writes a slot register and its mirror; registration changes are also kept in the S3 boot script.
VOID WriteSlot(UINT16 Register, UINT32 Value, bool Script) {
  SidebandWrite32(kTrapPort, Register, Value);
  // The mirror keeps the slot registers in the same layout, so the offset from the first slot
  // register carries over unchanged.
  UINT16 Mirror = (UINT16)(PchDmiRegs::kIoTrapMirror + (Register - IoTrapRegs::kSlotLow0));
  SidebandWrite32(kTrapMirrorPort, Mirror, Value);
  // Pause and resume pass false, so the script keeps the state left by registration: an S3 replay
  // brings a paused slot back enabled.
  if (Script) {
    ScriptWrite(kTrapPort, Register, Value);
    ScriptWrite(kTrapMirrorPort, Mirror, Value);
  }
}

// Ties the slot to its SMI source: the enable is bit 0 of the slot's low register, and the status
// is the bit numbered like the slot, so slot 2 reports in bit 2. The four slots share top-level
// status bit 21.
SMI_SOURCE_DESCRIPTOR SlotSource(UINTN Slot) {
  SMI_SOURCE_DESCRIPTOR Source = {0,
                                  {SMI_BIT_SIDEBAND(kTrapPort, LowRegister(Slot), 4, 0), SMI_BIT_NONE},
                                  SMI_BIT_SIDEBAND(kTrapPort, IoTrapRegs::kStatus, 1, (UINT8)Slot),
                                  SMI_STS_BIT(21)};
  return Source;
}

// Stores the low byte first, one byte at a time, so Offset needs no alignment. Without an NVS area
// the call does nothing.
VOID NvsWrite16(UINTN Offset, UINT16 Value) {
  if (mIoTrap.NvsArea == NULL) return;
  mIoTrap.NvsArea[Offset] = (UINT8)Value;
  mIoTrap.NvsArea[Offset + 1] = (UINT8)(Value >> 8);
}
VOID NvsWrite8(UINTN Offset, UINT8 Value) {
  if (mIoTrap.NvsArea != NULL) mIoTrap.NvsArea[Offset] = Value;
}

// Serves all four slots. The handle is not used, because the cycle register describes the trapped
// access and the registration is found by address.
VOID EFIAPI SlotCallback(EFI_HANDLE DispatchHandle) {
  if (IsListEmpty(&mIoTrap.Records)) return;
  UINT32 Cycle = 0, WriteData = 0;
  SidebandRead(kTrapPort, IoTrapRegs::kCycle, 4, &Cycle);
  SidebandRead(kTrapPort, IoTrapRegs::kWriteData, 4, &WriteData);
  UINT32 Address = Cycle & IoTrapRegs::kCycleAddressMask;
  UINT32 Enables = (Cycle >> IoTrapRegs::kCycleEnablesShift) & IoTrapRegs::kCycleEnablesMask;
  // With no byte enabled the two scans below would find no set bit to stop at.
  if (Enables == 0) return;
  UINT32 Lowest = 0, Highest = 3;
  while (((Enables >> Lowest) & 1) == 0) Lowest++;
  while (((Enables >> Highest) & 1) == 0) Highest--;
  // The enables narrow the dword to the bytes accessed. With address 0x800 and enables 0110,
  // Lowest is 1 and Highest is 2, giving 0x801 to 0x802.
  UINT32 First = Address + Lowest, Last = Address + Highest;
  UINT32 Direction = (Cycle & IoTrapRegs::kCycleRead) ? ReadTrap : WriteTrap;
  for (LIST_ENTRY *Link = GetFirstNode(&mIoTrap.Records); !IsNull(&mIoTrap.Records, Link);
       Link = GetNextNode(&mIoTrap.Records, Link)) {
    IO_TRAP_RECORD *Record = BASE_CR(Link, IO_TRAP_RECORD, Link);
    // The whole access must lie inside one registration; an access that runs across the end of a
    // record does not match it.
    if (Record->Context.Address <= First && Last < (UINT32)Record->Context.Address + Record->Context.Length) {
      // A slot shared by read and write registrations traps both directions, so the record's own
      // type is checked here. A mismatch ends the search without a call.
      if (Record->Context.Type == ReadWriteTrap || (UINT32)Record->Context.Type == Direction) {
        EFI_SMM_IO_TRAP_CONTEXT Context = {WriteData};
        // The function returns right after this call and does not touch Link again, so a handler
        // may unregister itself.
        Record->DispatchFunction(&Record->Link, &Context, NULL, NULL);
      }
      return;
    }
  }
}

// Accepts 3 and the powers of two: 4 & 3 is 0 and passes, 6 & 5 is 4 and fails.
bool ValidLength(UINT32 Length) { return Length == 3 || (Length != 0 && (Length & (Length - 1)) == 0); }

// Address 0 passes the alignment tests and later means that an address is to be assigned.
EFI_STATUS CheckContext(CONST EFI_SMM_IO_TRAP_REGISTER_CONTEXT *Context) {
  if ((UINT32)Context->Type > ReadWriteTrap) return EFI_INVALID_PARAMETER;
  if (Context->Length == 0 || Context->Length > kDynamicRange || !ValidLength(Context->Length)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Context->Length < 4) {
    // A short trap is expressed as byte enables of one dword, so it may not cross into the next.
    // Length 2 at 0x62 gives 2 + 2 = 4 and passes; length 3 there gives 5 and fails.
    if ((Context->Address & 3u) + Context->Length > 4) return EFI_INVALID_PARAMETER;
  } else if ((Context->Address & 3u) != 0 || (Context->Address % Context->Length) != 0) {
    // Longer traps must be aligned to their own length, because the slot encodes them as an
    // address mask: length 16 at 0x818 leaves a remainder of 8 and is refused.
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Places the registration in the first slot, in index order, that is free or is an allocated range
// with enough room. A fixed address always needs a free slot. On success the final address is
// written back to the caller's context.
EFI_STATUS EFIAPI IoTrapRegister(CONST EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL *This,
                                 EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
                                 EFI_SMM_IO_TRAP_REGISTER_CONTEXT *RegisterContext, EFI_HANDLE *DispatchHandle) {
  if (RegisterContext == NULL || DispatchFunction == NULL || DispatchHandle == NULL) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = CheckContext(RegisterContext);
  if (EFI_ERROR(Status)) return Status;
  if (mLocked) return EFI_ACCESS_DENIED;

  // The record comes first: a slot is never programmed for a registration that could not be kept.
  IO_TRAP_RECORD *Record = (IO_TRAP_RECORD *)AllocateRuntimeZeroPool(sizeof(IO_TRAP_RECORD));
  if (Record == NULL) return EFI_OUT_OF_RESOURCES;
  UINT16 Address = RegisterContext->Address;
  UINT32 Length = RegisterContext->Length;
  UINT32 Type = RegisterContext->Type;
  bool Placed = false;
  for (UINTN Slot = 0; Slot < kSlots && !Placed; Slot++) {
    UINT32 Low = ReadSlot(LowRegister(Slot));
    // Zero address bits mark a free slot. The enable bit would not do, since a paused slot has it
    // clear but is still owned.
    if ((Low & 0xFFFC) == 0) {
      UINT32 Base, TrapLength;
      bool Dynamic = Address == 0;
      if (!Dynamic) {
        Base = Address & 0xFFFCu;
        TrapLength = Length;
      } else {
        DXE_SERVICES *Ds = DxeServices();
        EFI_PHYSICAL_ADDRESS Range = 0;
        // The alignment argument is a power of two, so 8 asks for a 256-byte boundary, matching
        // the size of the range.
        if (Ds == NULL || EFI_ERROR(Ds->AllocateIoSpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdIoTypeIo, 8,
                                                         kDynamicRange, &Range, mImageHandle, NULL))) {
          FreePool(Record);
          return EFI_OUT_OF_RESOURCES;
        }
        Base = (UINT32)Range;
        Address = (UINT16)Range;
        TrapLength = kDynamicRange;
      }
      EFI_HANDLE SlotHandle = NULL;
      SMI_SOURCE_DESCRIPTOR Source = SlotSource(Slot);
      Status = AddChipsetSmiRecord(&Source, (VOID *)SlotCallback, CHIPSET_INDEX_IO_TRAP, &SlotHandle);
      if (EFI_ERROR(Status)) {
        // The range is not yet noted in mIoTrap at this point, so it must be returned here or it
        // would be lost.
        if (Dynamic) {
          DXE_SERVICES *Ds = DxeServices();
          if (Ds != NULL) Ds->FreeIoSpace(Base, kDynamicRange);
        }
        FreePool(Record);
        return Status;
      }
      if (Dynamic) {
        mIoTrap.UsedBytes[Slot] = Length;
        mIoTrap.Allocated[Slot] = TRUE;
        NvsWrite16(CHIPSET_NVS_IO_TRAP_ADDRESS(Slot), (UINT16)Base);
        NvsWrite8(CHIPSET_NVS_IO_TRAP_ENABLED(Slot), 1);
      }
      mIoTrap.SlotRecord[Slot] = SlotHandle;
      // Status left from an earlier event is cleared before the slot is enabled, so that it does
      // not raise an SMI for the new registration.
      ClearSourceStatus(&Source);
      // The slot's enable bit is set with its programming below: the record exists before the trap can fire.
      UINT32 High = TrapLength > 3 ? (Type << 16) | 0xF0
                                   : (Type << 16) | ((((1u << TrapLength) - 1) << ((Address & 3u) + 4)) & 0xF0);
      // The high register goes first because the low one carries the enable bit: the type and byte
      // enables must be in place when the trap goes live.
      WriteSlot(HighRegister(Slot), High, true);
      // The length is stored as a dword mask from bit 18: 16 bytes give 15 >> 2 = 3, and anything
      // up to 4 bytes gives 0.
      WriteSlot(LowRegister(Slot), (((TrapLength - 1) >> 2) << 18) | Base | 1, true);
      mIoTrap.Fixed[Slot] = Dynamic ? FALSE : TRUE;
      Placed = true;
    } else if (Address == 0 && !mIoTrap.Fixed[Slot] && ((Low >> 18) & 0x3F) == 0x3F &&
               mIoTrap.UsedBytes[Slot] < kDynamicRange && Length < kDynamicRange - mIoTrap.UsedBytes[Slot]) {
      // The new registration starts right behind the bytes already handed out: base 0x1000 with 16
      // used gives 0x1010.
      Address = (UINT16)((Low & 0xFFFC) + mIoTrap.UsedBytes[Slot]);
      mIoTrap.UsedBytes[Slot] += Length;
      UINT32 High = ReadSlot(HighRegister(Slot));
      // When the slot traps one direction and the new type differs, it is widened to both by
      // setting bit 17 and clearing bit 16. SlotCallback then filters by each record's type.
      if ((High & BIT17) == 0 && ((High >> 16) & 1) != Type) {
        WriteSlot(HighRegister(Slot), (High & ~BIT16) | BIT17, true);
      }
      Placed = true;
    }
  }
  if (!Placed) {
    // Nothing has been programmed or allocated on this path, so the record is all there is to
    // undo.
    FreePool(Record);
    return EFI_OUT_OF_RESOURCES;
  }
  Record->Signature = IO_TRAP_RECORD_SIGNATURE;
  Record->Context = *RegisterContext;
  Record->Context.Address = Address;
  Record->DispatchFunction = DispatchFunction;
  InsertTailList(&mIoTrap.Records, &Record->Link);
  RegisterContext->Address = Address;
  *DispatchHandle = &Record->Link;
  return EFI_SUCCESS;
}

// The handle is only compared with links in the list and is not followed before it matches, so a
// handle that was already unregistered gives NULL.
IO_TRAP_RECORD *FindTrapRecord(EFI_HANDLE Handle) {
  if (Handle == NULL) return NULL;
  for (LIST_ENTRY *Link = GetFirstNode(&mIoTrap.Records); !IsNull(&mIoTrap.Records, Link);
       Link = GetNextNode(&mIoTrap.Records, Link)) {
    if (Link == (LIST_ENTRY *)Handle) {
      IO_TRAP_RECORD *Record = BASE_CR(Link, IO_TRAP_RECORD, Link);
      return Record->Signature == IO_TRAP_RECORD_SIGNATURE ? Record : NULL;
    }
  }
  return NULL;
}

// Shifting by 16 instead of 18 leaves the mask multiplied by four. Base 0x800 with mask 3 gives
// 0x800 + 12 + 4 = 0x810, the first address past the slot.
UINT32 SlotEnd(UINT32 Low) { return (Low & 0xFFFC) + ((Low >> 16) & 0xFC) + 4; }

// Base is passed in by the caller, who has read it from the low register. That register is cleared
// last, because zero address bits are what make the slot available again.
VOID FreeSlot(UINTN Slot, UINT32 Base) {
  if (mIoTrap.SlotRecord[Slot] != NULL) {
    SMI_DATABASE_RECORD *SlotRecord = FindSmiRecord(mIoTrap.SlotRecord[Slot]);
    if (SlotRecord != NULL) RemoveValidSmiRecord(SlotRecord);
    mIoTrap.SlotRecord[Slot] = NULL;
  }
  WriteSlot(HighRegister(Slot), 0, true);
  if (mIoTrap.Allocated[Slot]) {
    DXE_SERVICES *Ds = DxeServices();
    if (Ds != NULL) Ds->FreeIoSpace(Base, kDynamicRange);
    mIoTrap.Allocated[Slot] = FALSE;
    NvsWrite8(CHIPSET_NVS_IO_TRAP_ENABLED(Slot), 0);
  }
  WriteSlot(LowRegister(Slot), 0, true);
  mIoTrap.Fixed[Slot] = FALSE;
  mIoTrap.UsedBytes[Slot] = 0;
}

EFI_STATUS EFIAPI IoTrapUnRegister(CONST EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL *This, EFI_HANDLE DispatchHandle) {
  if (DispatchHandle == NULL) return EFI_INVALID_PARAMETER;
  if (mLocked) return EFI_ACCESS_DENIED;
  IO_TRAP_RECORD *Record = FindTrapRecord(DispatchHandle);
  if (Record == NULL) return EFI_INVALID_PARAMETER;
  UINT32 Address = Record->Context.Address, Length = Record->Context.Length;
  UINT32 End = Address + Length;
  for (UINTN Slot = 0; Slot < kSlots; Slot++) {
    UINT32 Low = ReadSlot(LowRegister(Slot));
    UINT32 Base = Low & 0xFFFC;
    if (Base == 0) continue;
    if (mIoTrap.Allocated[Slot]) {
      // A shared range is given back when its last registration goes.
      if (Address < Base || Address >= Base + kDynamicRange) continue;
      bool Others = false;
      for (LIST_ENTRY *Link = GetFirstNode(&mIoTrap.Records); !IsNull(&mIoTrap.Records, Link);
           Link = GetNextNode(&mIoTrap.Records, Link)) {
        IO_TRAP_RECORD *Other = BASE_CR(Link, IO_TRAP_RECORD, Link);
        if (Other != Record && Other->Context.Address >= Base && Other->Context.Address < Base + kDynamicRange) {
          Others = true;
        }
      }
      // While another registration still lives in the range, the slot stays as it is and the bytes
      // of the departing one are not handed out again.
      if (!Others) FreeSlot(Slot, Base);
      break;
    }
    // A sub-dword fixed registration traps its dword: the slot spans that dword.
    UINT32 RegistrationBase = Length < 4 ? (Address & ~3u) : Address;
    // Length 2 at 0x62 becomes 0x60 to 0x64, which is where SlotEnd puts a slot with base 0x60 and
    // mask 0.
    UINT32 RegistrationEnd = Length < 4 ? RegistrationBase + 4 : End;
    if (SlotEnd(Low) != RegistrationEnd) continue;
    if (Base == RegistrationBase) {
      FreeSlot(Slot, Base);
    } else {
      UINT32 SlotLength = ((Low >> 16) & 0xFC) + 4;
      UINT32 Shrunk = SlotLength - Length;
      if (Shrunk == 1 || Shrunk == 2 || Shrunk == 3 || Shrunk == 4 || Shrunk == 8 || Shrunk == 16 || Shrunk == 32 ||
          Shrunk == 64 || Shrunk == 128 || Shrunk == 256) {
        UINT32 Mask = ((Low >> 18) & 0x3F) - Length / 4;
        WriteSlot(LowRegister(Slot), (Mask << 18) | Base | 1, true);
      }
    }
    break;
  }
  RemoveEntryList(&Record->Link);
  // FindTrapRecord tests the signature, so it is wiped before the memory goes back to the pool.
  Record->Signature = 0;
  FreePool(Record);
  return EFI_SUCCESS;
}

// The fixed slot whose trapped bytes are exactly the registration's.
INTN FixedSlotOf(CONST IO_TRAP_RECORD *Record) {
  for (UINTN Slot = 0; Slot < kSlots; Slot++) {
    // Shared ranges are passed over, since switching one off would silence its other registrations
    // too.
    if (!mIoTrap.Fixed[Slot]) continue;
    UINT32 Low = ReadSlot(LowRegister(Slot));
    UINT32 High = ReadSlot(HighRegister(Slot));
    UINT32 Enables = (High >> 4) & 0xF;
    UINT32 Start, Length;
    if (Enables == 0xF) {
      Start = Low & 0xFFFC;
      Length = ((Low >> 16) & 0xFC) + 4;
    } else if (Enables != 0) {
      UINT32 Lowest = 0, Highest = 3;
      while (((Enables >> Lowest) & 1) == 0) Lowest++;
      while (((Enables >> Highest) & 1) == 0) Highest--;
      // This reverses the byte-enable encoding: enables 1100 on base 0x60 give start 0x62 and
      // length 2.
      Start = (Low & 0xFFFC) + Lowest;
      Length = Highest - Lowest + 1;
    } else {
      continue;
    }
    if (Start == Record->Context.Address && Length == Record->Context.Length) return (INTN)Slot;
  }
  return -1;
}

// Works on fixed registrations only; one living in an allocated range finds no slot and gets
// EFI_INVALID_PARAMETER. mLocked is not consulted, so this still works after registration is
// closed.
EFI_STATUS PauseOrResume(EFI_HANDLE Handle, bool Resume) {
  IO_TRAP_RECORD *Record = FindTrapRecord(Handle);
  if (Record == NULL || Record->Context.Address == 0 || Record->Context.Length == 0) return EFI_INVALID_PARAMETER;
  INTN Slot = FixedSlotOf(Record);
  if (Slot < 0) return EFI_INVALID_PARAMETER;
  UINT32 Low = ReadSlot(LowRegister((UINTN)Slot));
  // A slot already in the requested state is refused, so pausing twice returns EFI_ACCESS_DENIED
  // the second time.
  if (((Low & BIT0) != 0) == Resume) return EFI_ACCESS_DENIED;
  // Only bit 0 changes. The address bits stay, so IoTrapRegister still sees the slot as taken.
  WriteSlot(LowRegister((UINTN)Slot), Resume ? (Low | BIT0) : (Low & ~BIT0), false);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI IoTrapPause(CHIPSET_IO_TRAP_CONTROL_PROTOCOL *This, EFI_HANDLE DispatchHandle) {
  return PauseOrResume(DispatchHandle, false);
}
EFI_STATUS EFIAPI IoTrapResume(CHIPSET_IO_TRAP_CONTROL_PROTOCOL *This, EFI_HANDLE DispatchHandle) {
  return PauseOrResume(DispatchHandle, true);
}

}  // namespace

EFI_STATUS InstallIoTrapProtocols(VOID) {
  // Must come before the protocols are installed, because a registration appends to this list.
  InitializeListHead(&mIoTrap.Records);
  mIoTrap.ImageHandle = mImageHandle;
  CHIPSET_NVS_AREA_PROTOCOL *Nvs = NULL;
  if (gBS != NULL && !EFI_ERROR(gBS->LocateProtocol(&gChipsetNvsAreaProtocolGuid, NULL, (VOID **)&Nvs)) &&
      Nvs != NULL) {
    mIoTrap.NvsArea = Nvs->Area;
  }
  // Registrations write the allocated trap ranges through this pointer, which
  // comes from outside SMM: an area reaching into SMRAM is not used.
  if (mIoTrap.NvsArea != NULL &&
      !SmmIsBufferOutsideSmmValid((PHYSICAL_ADDRESS)(UINTN)mIoTrap.NvsArea, CHIPSET_NVS_AREA_SIZE)) {
    DebugConsoleWrite("ChipsetSmiDispatchSmm: the chipset NVS area overlaps SMRAM; left unused");
    // With a NULL pointer the NVS writers do nothing, and registration works on without publishing
    // its ranges there.
    mIoTrap.NvsArea = NULL;
  }
  // The handle starts as NULL, so this call creates it and the next one adds the control protocol
  // to the same handle.
  gSmst->SmmInstallProtocolInterface(&mIoTrap.Handle, &gEfiSmmIoTrapDispatch2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                     &mIoTrap.Dispatch);
  return gSmst->SmmInstallProtocolInterface(&mIoTrap.Handle, &gChipsetIoTrapControlProtocolGuid,
                                            EFI_NATIVE_INTERFACE, &mIoTrap.Control);
}
