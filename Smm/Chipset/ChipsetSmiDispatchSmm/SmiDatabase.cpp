/** @file
  The SMI database, the register paths of source descriptors, the root SMI
  handler and the driver entry.
**/
#include "ChipsetSmiDispatch.h"

#include <IndustryStandard/Pci.h>
#include <Register/PchDmiRegs.h>
#include <Register/PmcRegs.h>
#include <Register/RtcRegs.h>

#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PciExpressLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/SmmReadyToLock.h>

// Both I/O bases are filled in by ChipsetSmiDispatchEntry, and the ACPI and TCO register accesses
// here add an offset to one of them, so they must be set before a source is touched or the root
// handler runs. The database holds one record per registration, linked through its Link member.
// The address of that link is the handle a caller gets back, which is why handles can be checked
// by walking the list.
UINT16 mAcpiBase = 0;
UINT16 mTcoBase = 0;
EFI_SMM_CPU_PROTOCOL *mSmmCpu = NULL;
LIST_ENTRY mSmiDatabase = INITIALIZE_LIST_HEAD_VARIABLE(mSmiDatabase);
// Set by OnSmmReadyToLock and not reset in this file; from then on RemoveSmiRecord refuses to
// unlink a record.
BOOLEAN mLocked = FALSE;
EFI_HANDLE mImageHandle = NULL;

namespace {

// The entry the root handler's walk visits next; moved on when it is unlinked.
LIST_ENTRY *mWalkNext = NULL;

// Bounds the work done in one SMI: if the end-of-SMI bit still does not read back as set after the
// third pass, the root handler stops trying and returns.
constexpr UINTN kMaxPasses = 3;

// Unpacks a descriptor's PCI address: bus in bits 24-31, device in 19-23, function in 16-18,
// register offset in 0-15. For example 0x00FD00DC gives bus 0, device 31, function 5, register
// 0xDC.
UINT64 PciAddress(UINT64 Address) {
  UINT32 Value = (UINT32)Address;
  UINT32 Bus = (Value >> 24) & 0xFF, Device = (Value >> 19) & 0x1F, Function = (Value >> 16) & 0x7;
  return PchPci::Cfg(Bus, Device, Function) + (Value & 0xFFFF);
}

// The port ID sits in bits 16-23 and the register offset in bits 0-15, so 0x00E10040 means offset
// 0x40 of port 0xE1.
UINT64 SidebandAddress(UINT64 Address) {
  return ChipsetSidebandAddress((Address >> 16) & 0xFF, Address & 0xFFFF);
}

// Sizes other than 1 and 2 fall through to the dword width; the callers rely on IoTarget having
// refused anything but 1, 2 and 4 beforehand.
EFI_SMM_IO_WIDTH IoWidth(UINT8 Size) {
  return Size == 1 ? SMM_IO_UINT8 : Size == 2 ? SMM_IO_UINT16 : SMM_IO_UINT32;
}

// The port, access size and bit an I/O descriptor reaches (8-byte registers are read as their dwords).
bool IoTarget(CONST SMI_BIT_DESCRIPTOR *Bit, UINT64 *Port, UINT8 *Size, UINT8 *BitNumber) {
  // Any kind other than ACPI I/O is taken as TCO, so this may be called for those two kinds only.
  UINT16 Base = Bit->Kind == SmiBitAcpiIo ? mAcpiBase : mTcoBase;
  *Port = Base + Bit->Address;
  *Size = Bit->SizeInBytes;
  *BitNumber = Bit->Bit;
  // Bit 40 of an 8-byte register at offset 0x90 becomes bit 8 of the dword at offset 0x94, while
  // bit 31 stays in the dword at 0x90.
  if (*Size == 8) {
    *Size = 4;
    if (*BitNumber >= 32) {
      *Port += 4;
      *BitNumber -= 32;
    }
  }
  return *Size == 1 || *Size == 2 || *Size == 4;
}

// Reads the register that holds the bit. BitNumber returns the bit's position within the value
// actually read, which differs from Bit->Bit for the upper half of an 8-byte I/O register, so
// callers must shift by BitNumber. Ok turns false for an unknown kind, an unsupported size or a
// failed sideband read; the returned 0 then says nothing about the hardware.
UINT64 ReadRegister(CONST SMI_BIT_DESCRIPTOR *Bit, UINT8 *BitNumber, bool *Ok) {
  *Ok = true;
  *BitNumber = Bit->Bit;
  switch (Bit->Kind) {
    case SmiBitAcpiIo:
    case SmiBitTcoIo: {
      UINT64 Port;
      UINT8 Size;
      if (!IoTarget(Bit, &Port, &Size, BitNumber)) break;
      // Starts at zero because a 1- or 2-byte read fills only the low bytes of this dword.
      UINT32 Value = 0;
      gSmst->SmmIo.Io.Read(&gSmst->SmmIo, IoWidth(Size), Port, 1, &Value);
      return Value;
    }
    case SmiBitMemory:
    case SmiBitMemory2:
      switch (Bit->SizeInBytes) {
        case 1: return MmioRead8((UINTN)Bit->Address);
        case 2: return MmioRead16((UINTN)Bit->Address);
        case 4: return MmioRead32((UINTN)Bit->Address);
        case 8: return MmioRead64((UINTN)Bit->Address);
        default: break;
      }
      break;
    case SmiBitPciConfig:
      switch (Bit->SizeInBytes) {
        case 1: return PciExpressRead8((UINTN)PciAddress(Bit->Address));
        case 2: return PciExpressRead16((UINTN)PciAddress(Bit->Address));
        case 4: return PciExpressRead32((UINTN)PciAddress(Bit->Address));
        default: break;
      }
      break;
    case SmiBitSideband: {
      UINT64 Address = SidebandAddress(Bit->Address);
      // Single bytes are read straight through the sideband's memory window; 2- and 4-byte
      // registers go through SidebandRead, which can report an error.
      if (Bit->SizeInBytes == 1) return MmioRead8((UINTN)Address);
      if (Bit->SizeInBytes == 2 || Bit->SizeInBytes == 4) {
        UINT32 Value = 0;
        if (!EFI_ERROR(SidebandRead((UINT8)(Bit->Address >> 16), (UINT16)Bit->Address, Bit->SizeInBytes, &Value))) {
          return Value;
        }
      }
      break;
    }
    default: break;
  }
  *Ok = false;
  return 0;
}

}  // namespace

UINT32 AcpiRead32(UINT32 Offset) { return IoRead32(mAcpiBase + Offset); }
VOID AcpiWrite32(UINT32 Offset, UINT32 Value) { IoWrite32(mAcpiBase + Offset, Value); }
UINT16 AcpiRead16(UINT32 Offset) { return IoRead16(mAcpiBase + Offset); }
VOID AcpiWrite16(UINT32 Offset, UINT16 Value) { IoWrite16(mAcpiBase + Offset, Value); }

// An unused, missing or unreadable descriptor gives FALSE, the same answer as a clear bit, so a
// caller cannot tell the two apart.
BOOLEAN ReadSourceBit(CONST SMI_BIT_DESCRIPTOR *Bit) {
  if (Bit == NULL || Bit->Kind == SmiBitUnused) return FALSE;
  bool Ok = false;
  UINT8 BitNumber = 0;
  UINT64 Value = ReadRegister(Bit, &BitNumber, &Ok);
  if (!Ok || BitNumber >= 64) return FALSE;
  return ((Value >> BitNumber) & 1) ? TRUE : FALSE;
}

// Read-modify-write of one bit. With the register at 0x28 and bit 3 set to 1, normal mode writes
// 0x28 back and keeps its neighbour, bit 5, while status mode writes only 0x08. Normal mode is
// therefore for enable bits and status mode for write-one-to-clear bits. If the register cannot be
// read, nothing is written.
VOID WriteSourceBit(CONST SMI_BIT_DESCRIPTOR *Bit, UINT8 Value, BOOLEAN StatusMode) {
  if (Bit == NULL || Bit->Kind == SmiBitUnused) return;
  bool Ok = false;
  UINT8 BitNumber = 0;
  UINT64 Old = ReadRegister(Bit, &BitNumber, &Ok);
  if (!Ok || BitNumber >= 64) return;
  UINT64 Mask = 1ull << BitNumber;
  // Status mode writes 0 to every other bit so that no other write-one-to-clear status is lost.
  UINT64 New = (StatusMode ? (Old & Mask) : (Old & ~Mask)) | ((UINT64)(Value & 1) << BitNumber);
  switch (Bit->Kind) {
    case SmiBitAcpiIo:
    case SmiBitTcoIo: {
      UINT64 Port;
      UINT8 Size, Unused;
      // Repeats the split made by the read, so that the write lands on the same dword from which
      // New was computed. The bit number is not needed again, since New already has the bit in
      // place.
      if (!IoTarget(Bit, &Port, &Size, &Unused)) return;
      UINT32 Data = (UINT32)New;
      gSmst->SmmIo.Io.Write(&gSmst->SmmIo, IoWidth(Size), Port, 1, &Data);
      return;
    }
    case SmiBitMemory:
    case SmiBitMemory2:
      switch (Bit->SizeInBytes) {
        case 1: MmioWrite8((UINTN)Bit->Address, (UINT8)New); break;
        case 2: MmioWrite16((UINTN)Bit->Address, (UINT16)New); break;
        case 4: MmioWrite32((UINTN)Bit->Address, (UINT32)New); break;
        case 8: MmioWrite64((UINTN)Bit->Address, New); break;
        default: break;
      }
      return;
    case SmiBitPciConfig:
      switch (Bit->SizeInBytes) {
        case 1: PciExpressWrite8((UINTN)PciAddress(Bit->Address), (UINT8)New); break;
        case 2: PciExpressWrite16((UINTN)PciAddress(Bit->Address), (UINT16)New); break;
        case 4: PciExpressWrite32((UINTN)PciAddress(Bit->Address), (UINT32)New); break;
        default: break;
      }
      return;
    case SmiBitSideband: {
      UINT8 Port = (UINT8)(Bit->Address >> 16);
      UINT16 Offset = (UINT16)Bit->Address;
      if (Bit->SizeInBytes == 1) {
        MmioWrite8((UINTN)SidebandAddress(Bit->Address), (UINT8)New);
      } else if (Bit->SizeInBytes == 2) {
        // A 16-bit sideband write is made only at an even offset; at an odd one the call returns
        // without writing.
        if ((Offset & 1) == 0) MmioWrite16((UINTN)SidebandAddress(Bit->Address), (UINT16)New);
      } else if (Bit->SizeInBytes == 4) {
        SidebandWrite32(Port, Offset, (UINT32)New);
      }
      return;
    }
    default: return;
  }
}

namespace {
// Compares the low 32 bits of the address and leaves the access size out, so two descriptors of
// the same bit match even when they reach it with different widths.
bool SameBit(CONST SMI_BIT_DESCRIPTOR &A, CONST SMI_BIT_DESCRIPTOR &B) {
  return A.Kind == B.Kind && (UINT32)A.Address == (UINT32)B.Address && A.Bit == B.Bit;
}
}  // namespace

// Two records count as the same source when both enables and the status match. The top-level
// status and the flags are not compared. The root handler uses this to find the records that share
// one event.
BOOLEAN SourcesEqual(CONST SMI_SOURCE_DESCRIPTOR *A, CONST SMI_SOURCE_DESCRIPTOR *B) {
  return SameBit(A->Enable[0], B->Enable[0]) && SameBit(A->Enable[1], B->Enable[1]) && SameBit(A->Status, B->Status)
             ? TRUE
             : FALSE;
}

// A source with no bit at all could neither be armed nor detected, so AddChipsetSmiRecord refuses
// it.
BOOLEAN SourceIsEmpty(CONST SMI_SOURCE_DESCRIPTOR *Source) {
  return Source->Enable[0].Kind == SmiBitUnused && Source->Enable[1].Kind == SmiBitUnused &&
                 Source->Status.Kind == SmiBitUnused && Source->TopLevelStatus.Kind == SmiBitUnused
             ? TRUE
             : FALSE;
}

// The status is cleared after the enables are set, which drops an event latched before the source
// was armed.
VOID EnableSmiSource(CONST SMI_SOURCE_DESCRIPTOR *Source) {
  for (CONST SMI_BIT_DESCRIPTOR &Enable : Source->Enable) {
    if (Enable.Kind != SmiBitUnused) WriteSourceBit(&Enable, 1, FALSE);
  }
  if (Source->Status.Kind != SmiBitUnused) WriteSourceBit(&Source->Status, 1, TRUE);
}

// Leaves the status alone; a caller that also wants a pending event dropped has to call
// ClearSourceStatus itself.
VOID DisableSmiSource(CONST SMI_SOURCE_DESCRIPTOR *Source) {
  for (CONST SMI_BIT_DESCRIPTOR &Enable : Source->Enable) {
    if (Enable.Kind != SmiBitUnused) WriteSourceBit(&Enable, 0, FALSE);
  }
}

VOID ClearSourceStatus(CONST SMI_SOURCE_DESCRIPTOR *Source) {
  if (Source->Status.Kind != SmiBitUnused) WriteSourceBit(&Source->Status, 1, TRUE);
}

// Polls a limited number of times so that a status the hardware never lets go cannot hang SMM;
// FALSE tells the caller that the bit was still set at the last read. An unreadable bit counts as
// clear, as ReadSourceBit returns FALSE for it.
BOOLEAN WaitSourceBitClear(CONST SMI_BIT_DESCRIPTOR *Bit) {
  for (UINTN Poll = 0; Poll < SMI_STATUS_CLEAR_POLL_LIMIT; Poll++) {
    if (!ReadSourceBit(Bit)) return TRUE;
  }
  return FALSE;
}

// Only records the source: neither mLocked nor the enable registers are looked at here, so both
// are left to the caller. The source is copied, so the caller's descriptor may go away afterwards.
EFI_STATUS AddChipsetSmiRecord(CONST SMI_SOURCE_DESCRIPTOR *Source, VOID *Callback, INT32 SourceIndex,
                               EFI_HANDLE *Handle) {
  if (Source == NULL || SourceIsEmpty(Source)) return EFI_INVALID_PARAMETER;
  SMI_DATABASE_RECORD *Record = (SMI_DATABASE_RECORD *)AllocateRuntimeZeroPool(sizeof(SMI_DATABASE_RECORD));
  if (Record == NULL) return EFI_OUT_OF_RESOURCES;
  Record->Signature = SMI_DATABASE_RECORD_SIGNATURE;
  Record->Source = *Source;
  Record->Type = SmiTypeChipset;
  Record->ChipsetCallback = Callback;
  Record->SourceIndex = SourceIndex;
  // Added at the tail, so records sharing a source are called in the order they were registered.
  InsertTailList(&mSmiDatabase, &Record->Link);
  if (Handle != NULL) *Handle = &Record->Link;
  return EFI_SUCCESS;
}

// The handle is compared with the links in the list and is dereferenced only after a match, so a
// stale or foreign pointer simply yields NULL.
SMI_DATABASE_RECORD *FindSmiRecord(EFI_HANDLE Handle) {
  if (Handle == NULL) return NULL;
  for (LIST_ENTRY *Link = GetFirstNode(&mSmiDatabase); !IsNull(&mSmiDatabase, Link);
       Link = GetNextNode(&mSmiDatabase, Link)) {
    if (Link == (LIST_ENTRY *)Handle) {
      SMI_DATABASE_RECORD *Record = RECORD_FROM_LINK(Link);
      return Record->Signature == SMI_DATABASE_RECORD_SIGNATURE ? Record : NULL;
    }
  }
  return NULL;
}

// Keeps the root handler's walk valid while handlers unregister records. With A, B and C on one
// source, if A's handler removes B, the walk's next entry moves from B to C. If the last entry
// goes, the next one becomes the list head, which ends the walk.
VOID NoteListEntryRemoved(LIST_ENTRY *Entry) {
  if (mWalkNext == Entry) mWalkNext = Entry->ForwardLink;
}

EFI_STATUS RemoveValidSmiRecord(SMI_DATABASE_RECORD *Record) {
  // Has to come before the unlink and the free, because it reads the entry's forward link.
  NoteListEntryRemoved(&Record->Link);
  // Unlinked before the search for sharers below; otherwise the record would find its own enables
  // and nothing would ever be switched off.
  RemoveEntryList(&Record->Link);
  for (CONST SMI_BIT_DESCRIPTOR &Enable : Record->Source.Enable) {
    if (Enable.Kind == SmiBitUnused) continue;
    // An enable bit may serve several records, so it is cleared only when no remaining record
    // names it. With two records on one bit, removing the first leaves it set and removing the
    // second clears it.
    bool Shared = false;
    for (LIST_ENTRY *Link = GetFirstNode(&mSmiDatabase); !IsNull(&mSmiDatabase, Link) && !Shared;
         Link = GetNextNode(&mSmiDatabase, Link)) {
      SMI_DATABASE_RECORD *Other = RECORD_FROM_LINK(Link);
      for (CONST SMI_BIT_DESCRIPTOR &OtherEnable : Other->Source.Enable) {
        if (SameBit(OtherEnable, Enable)) Shared = true;
      }
    }
    if (!Shared) WriteSourceBit(&Enable, 0, FALSE);
  }
  Record->Signature = 0;
  FreePool(Record);
  return EFI_SUCCESS;
}

EFI_STATUS RemoveSmiRecord(EFI_HANDLE Handle) {
  // Tested before the lock, so a NULL handle is reported as an invalid parameter even after the
  // lock.
  if (Handle == NULL) return EFI_INVALID_PARAMETER;
  if (mLocked) return EFI_ACCESS_DENIED;
  // Only a live record of the database is unlinked; nothing is read from any other handle.
  SMI_DATABASE_RECORD *Record = FindSmiRecord(Handle);
  if (Record == NULL) return EFI_INVALID_PARAMETER;
  return RemoveValidSmiRecord(Record);
}

// ---- root handler -------------------------------------------------------------------------------
namespace {

// Register values taken once at the start of a pass, so that every record is judged against the
// same moment.
struct SMI_SNAPSHOT {
  UINT32 Pm1Control, SmiEnable, SmiStatus;
};

bool IsAcpiRegister(CONST SMI_BIT_DESCRIPTOR &Bit, UINT32 Offset) {
  return Bit.Kind == SmiBitAcpiIo && Bit.Address == Offset;
}

// Decides whether a source raised this SMI. Bits found in the snapshot are tested first and can
// rule a source out without touching its own registers; what remains is confirmed by live reads.
// Every used enable must be set, and the status too if the source has one.
bool SourceFired(CONST SMI_SOURCE_DESCRIPTOR &Source, CONST SMI_SNAPSHOT &Snap) {
  // With SCI_EN set, these events are reported to the operating system as SCIs, so they are left
  // pending instead of being served here.
  if (Source.Flags == SMI_SOURCE_FLAG_SCI_ROUTED && (Snap.Pm1Control & AcpiIoRegs::kSciEnable)) return false;
  if (IsAcpiRegister(Source.TopLevelStatus, AcpiIoRegs::kSmiStatus) && Source.TopLevelStatus.Bit < 32 &&
      ((Snap.SmiStatus >> Source.TopLevelStatus.Bit) & 1) == 0) {
    return false;
  }
  for (CONST SMI_BIT_DESCRIPTOR &Enable : Source.Enable) {
    if (Enable.Kind == SmiBitUnused) continue;
    if (IsAcpiRegister(Enable, AcpiIoRegs::kSmiEnable) && Enable.Bit < 32 && ((Snap.SmiEnable >> Enable.Bit) & 1) == 0) {
      return false;
    }
    if (!ReadSourceBit(&Enable)) return false;
  }
  // With no status bit to ask, the enables and the top-level status are all the evidence there is.
  if (Source.Status.Kind == SmiBitUnused) return true;
  if (IsAcpiRegister(Source.Status, AcpiIoRegs::kSmiStatus) && Source.Status.Bit < 32) {
    if (((Snap.SmiStatus >> Source.Status.Bit) & 1) == 0) return false;
  }
  // The live read drops a source whose status was cleared after the snapshot was taken.
  return ReadSourceBit(&Source.Status) != FALSE;
}

// Runs one record's handler, if its context fits. The context is worked on in a local copy, so the
// values given at registration stay unchanged for the next SMI.
void CallRecord(SMI_DATABASE_RECORD *Record, bool *SxFired) {
  EFI_HANDLE Handle = &Record->Link;
  UINT8 Context[16];
  CopyMem(Context, Record->Context, sizeof(Context));
  if (Record->GetContext != NULL) {
    Record->GetContext(Record, Context);
    // GetContext puts the current event into the copy, and a record registered for a different
    // event is skipped. A record with GetContext but no CompareContext is never called.
    if (Record->CompareContext == NULL || !Record->CompareContext(Context, Record->Context)) return;
  }
  if (Record->Type == SmiTypeChipset) {
    INT32 Index = Record->SourceIndex;
    if (Index >= CHIPSET_INDEX_ROOT_PORT_FIRST && Index <= CHIPSET_INDEX_ROOT_PORT_LAST) {
      // The port's device and function are taken from the address of its enable bit: 0x00E200D8
      // gives device 0x1C, function 2.
      UINT32 Address = (UINT32)Record->Source.Enable[0].Address;
      ROOT_PORT_SMI_CONTEXT PortContext = {};
      PortContext.Bus = 0;
      PortContext.Device = (UINT8)((Address >> 19) & 0x1F);
      PortContext.Function = (UINT8)((Address >> 16) & 0x7);
      UINTN PortIndex = 0;
      GetRootPortIndex(PortContext.Device, PortContext.Function, &PortIndex);
      PortContext.RootPortIndex = (UINT8)PortIndex;
      if (Record->ChipsetCallback != NULL) {
        ((CHIPSET_ROOT_PORT_SMI_CALLBACK)Record->ChipsetCallback)(Handle, &PortContext);
      }
    } else if (Index >= 0 && Index <= 21) {
      if (Record->ChipsetCallback != NULL) ((CHIPSET_SMI_CALLBACK)Record->ChipsetCallback)(Handle);
    }
    return;
  }
  if (Record->DispatchFunction == NULL) return;
  VOID *Buffer = NULL;
  UINTN Size = 0;
  // Read before the dispatch, because the handler may unregister its own record and free it.
  bool IsSx = Record->Type == SmiTypeSx;
  if (Record->GetCommBuffer != NULL) Record->GetCommBuffer(Record, &Buffer, &Size);
  Record->DispatchFunction(Handle, Context, Buffer, &Size);
  if (IsSx) *SxFired = true;
}

bool IsApmStatus(CONST SMI_BIT_DESCRIPTOR &Bit) { return IsAcpiRegister(Bit, AcpiIoRegs::kSmiStatus) && Bit.Bit == 5; }

// TRUE when a record waits for the software-SMI port.
bool HasApmRecord() {
  for (LIST_ENTRY *Link = GetFirstNode(&mSmiDatabase); !IsNull(&mSmiDatabase, Link);
       Link = GetNextNode(&mSmiDatabase, Link)) {
    if (IsApmStatus(RECORD_FROM_LINK(Link)->Source.Status)) return true;
  }
  return false;
}

// ApmServed: this pass dispatched the software-SMI source. A software SMI that
// another source's pass got to first stays pending for its own pass; only one
// that nobody waits for is dropped here.
void FinishSmiPass(UINT32 SmiStatus, bool ApmServed) {
  // Done for any TCO event, whether or not a record was served in this pass.
  if (SmiStatus & AcpiIoRegs::kSmiTco) HandleNewCentury();
  if (AcpiRead16(AcpiIoRegs::kPm1Status) & AcpiIoRegs::kPm1PowerButtonOverride) {
    // Writes just the override bit, so other PM1 events that are pending stay latched.
    AcpiWrite16(AcpiIoRegs::kPm1Status, AcpiIoRegs::kPm1PowerButtonOverride);
  }
  if ((SmiStatus & AcpiIoRegs::kSmiApm) && (ApmServed || !HasApmRecord())) {
    AcpiWrite32(AcpiIoRegs::kSmiStatus, AcpiIoRegs::kSmiApm);
  }
}

}  // namespace

EFI_STATUS EFIAPI ChipsetRootSmiHandler(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                        UINTN *CommBufferSize) {
  // The SMI may have hit code between its write of a CMOS index and its access to the data port.
  // Both indexes are saved here and put back at the end, so that code goes on with the register it
  // had selected.
  UINT8 CmosIndex76 = IoRead8(RtcRegs::kIndexReadback);
  UINT8 CmosIndex74 = IoRead8(RtcRegs::kAltIndexPort);
  if (IsListEmpty(&mSmiDatabase)) {
    // Even with nothing registered the hub must be allowed to raise the next SMI.
    IoOr32(mAcpiBase + AcpiIoRegs::kSmiEnable, AcpiIoRegs::kEndOfSmi);
  } else {
    bool SxFired = false;
    // Each pass serves one source and then sets the end-of-SMI bit. If the bit reads back as set,
    // the handler is done; if not, a new snapshot is taken and the next source is looked for.
    for (UINTN Pass = 0; Pass < kMaxPasses; Pass++) {
      SMI_SNAPSHOT Snap = {AcpiRead32(AcpiIoRegs::kPm1Control), AcpiRead32(AcpiIoRegs::kSmiEnable), AcpiRead32(AcpiIoRegs::kSmiStatus)};
      SMI_DATABASE_RECORD *Fired = NULL;
      bool ApmServed = false;
      for (LIST_ENTRY *Link = GetFirstNode(&mSmiDatabase); !IsNull(&mSmiDatabase, Link);
           Link = GetNextNode(&mSmiDatabase, Link)) {
        SMI_DATABASE_RECORD *Record = RECORD_FROM_LINK(Link);
        if (SourceFired(Record->Source, Snap)) {
          Fired = Record;
          break;
        }
      }
      if (Fired != NULL) {
        // Everything needed after the handlers is taken now: a handler may unregister the record.
        SMI_SOURCE_DESCRIPTOR Current = Fired->Source;
        SMI_CLEAR_SOURCE Clear = Fired->ClearSource;
        // Noted as soon as the sleep source fires, even if no record's context matches: the sleep
        // request was trapped and SxEntryPath still has to complete it.
        if (Fired->Type == SmiTypeSx) SxFired = true;
        ApmServed = IsApmStatus(Current.Status);
        LIST_ENTRY *Link = &Fired->Link;
        while (!IsNull(&mSmiDatabase, Link)) {
          // Fetched before the call because the handler may free this record; NoteListEntryRemoved
          // moves it on if the next record is removed as well.
          mWalkNext = GetNextNode(&mSmiDatabase, Link);
          SMI_DATABASE_RECORD *Record = RECORD_FROM_LINK(Link);
          if (SourcesEqual(&Record->Source, &Current)) CallRecord(Record, &SxFired);
          Link = mWalkNext;
        }
        // Outside a walk there is nothing to keep valid, and a leftover pointer could match an
        // entry removed later.
        mWalkNext = NULL;
        // Cleared once, after all the sharers have run, so that each of them still finds the
        // status set. The local copy is used because the record may be gone.
        if (Clear != NULL) {
          Clear(&Current);
        } else {
          ClearSourceStatus(&Current);
        }
      }
      FinishSmiPass(Snap.SmiStatus, ApmServed);
      IoOr32(mAcpiBase + AcpiIoRegs::kSmiEnable, AcpiIoRegs::kEndOfSmi);
      if (AcpiRead32(AcpiIoRegs::kSmiEnable) & AcpiIoRegs::kEndOfSmi) break;
    }
    // Comes after the passes because it returns only from S1; for the other sleep types the
    // processor stays in there and the index ports below are not restored.
    if (SxFired) SxEntryPath();
  }
  IoWrite8(RtcRegs::kIndexReadback, CmosIndex76);
  IoWrite8(RtcRegs::kAltIndexPort, CmosIndex74);
  return EFI_SUCCESS;
}

// ---- entry --------------------------------------------------------------------------------------
namespace {

// Drops events left over from before this driver, so they do not show up as SMIs nobody registered
// for. The detailed GPIO and TCO statuses are cleared before SMI_STS, since a status still set
// below could raise its summary bit again.
VOID InitializeSmiSources() {
  // Once SCI_EN is set, the PM1 and GPE0 events belong to the operating system and must not be
  // discarded.
  if ((AcpiRead32(AcpiIoRegs::kPm1Control) & AcpiIoRegs::kSciEnable) == 0) {
    AcpiWrite16(AcpiIoRegs::kPm1Status,
                (UINT16)(AcpiRead16(AcpiIoRegs::kPm1Status) | AcpiIoRegs::kPm1StatusClearAtStart));
    AcpiWrite32(AcpiIoRegs::kGpe0Status, AcpiRead32(AcpiIoRegs::kGpe0Status) | AcpiIoRegs::kGpe0StatusClearAtStart);
  }
  UINT32 SmiStatus = AcpiRead32(AcpiIoRegs::kSmiStatus);
  UINT16 ExtraSmiStatus = AcpiRead16(AcpiIoRegs::kExtraSmiStatus);
  UINT16 Tco1Status = IoRead16(mTcoBase + TcoRegs::kTco1Status);
  UINTN Count = 0;
  CONST CHIPSET_GPIO_GROUP_INFO *Groups = GetGpioGroupTable(&Count);
  for (UINTN Group = 0; Group < Count; Group++) {
    for (UINTN Register = 0; Register <= Groups[Group].PadCount / GpioRegs::kPadsPerEventRegister; Register++) {
      ClearGpioGroupSmiStatus(Group, Register);
    }
  }
  HandleNewCentury();
  IoWrite16(mTcoBase + TcoRegs::kTco1Status, (UINT16)(Tco1Status | TcoRegs::kTco1StatusClearAtStart));
  IoWrite16(mTcoBase + TcoRegs::kTco2Status, TcoRegs::kTco2StatusClearAtStart);
  AcpiWrite32(AcpiIoRegs::kSmiStatus, SmiStatus | AcpiIoRegs::kSmiStatusClearAtStart);
  AcpiWrite16(AcpiIoRegs::kExtraSmiStatus, (UINT16)(ExtraSmiStatus | AcpiIoRegs::kExtraSmiStatusClearAtStart));
  IoOr32(mAcpiBase + AcpiIoRegs::kSmiEnable, AcpiIoRegs::kEndOfSmi);
  AcpiRead32(AcpiIoRegs::kSmiEnable);
}

EFI_STATUS EFIAPI OnSmmReadyToLock(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  mLocked = TRUE;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI ChipsetSmiDispatchEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  mImageHandle = ImageHandle;
  // A vendor ID of 0xFFFF means that no device answers; the base then stays 0.
  if (PciExpressRead16(PchPci::kPmc + PCI_VENDOR_ID_OFFSET) != 0xFFFF) {
    mAcpiBase = (UINT16)(PciExpressRead32(PchPci::kPmc + PmcRegs::kAcpiBase) & PmcRegs::kAcpiBaseMask);
  }
  UINT16 Tco = 0;
  SidebandRead(PchPid::kDmi, PchDmiRegs::kTcoBase, 2, &Tco);
  mTcoBase = (UINT16)(Tco & PchDmiRegs::kTcoBaseMask);

  gSmst->SmmLocateProtocol(&gEfiSmmCpuProtocolGuid, NULL, (VOID **)&mSmmCpu);

  EFI_HANDLE RootHandle = NULL;
  // A NULL handler type registers a root handler, which is called for every SMI and not for one
  // communication GUID.
  gSmst->SmiHandlerRegister(ChipsetRootSmiHandler, NULL, &RootHandle);
  // Must be done before the protocols are installed, as emptying the list later would lose
  // records.
  InitializeListHead(&mSmiDatabase);

  // Clears once before the global enable, so that old statuses do not raise an SMI the moment it
  // is set, and once after it for events that arrived in between.
  InitializeSmiSources();
  IoOr32(mAcpiBase + AcpiIoRegs::kSmiEnable, AcpiIoRegs::kGlobalSmiEnable);
  InitializeSmiSources();

  EFI_HANDLE PiHandle = NULL;
  // Installed only now because a consumer may register at once, which needs the bases, the list
  // and the cleared sources.
  InstallPiDispatchProtocols(&PiHandle);
  EFI_HANDLE ChipsetHandle = NULL;
  InstallChipsetDispatchProtocols(&ChipsetHandle);
  InstallIoTrapProtocols();
  InstallEspiProtocol();
  InstallPeriodicTimerControl(&PiHandle);

  VOID *Registration = NULL;
  gSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, OnSmmReadyToLock, &Registration);
  return EFI_SUCCESS;
}
