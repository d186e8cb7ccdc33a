/** @file
  The eSPI SMI dispatch protocol: per-source callback lists under two group
  records of the database, and the slave-SMI record.
**/
#include "ChipsetSmiDispatch.h"

#include <Register/LpcRegs.h>
#include <Register/PmcRegs.h>

#include <Library/MemoryAllocationLib.h>
#include <Library/PciExpressLib.h>
#include <Library/SmmServicesTableLib.h>

namespace {

// Lets several callbacks share each of nine eSPI and LPC BIOS-control sources, using only two
// records of the SMI database. The first registration in a group adds a group record whose
// callback is GroupDispatch; that routine finds the active sources, runs their lists and clears
// them. When the last callback of a group is removed, its group record goes too. The slave SMI
// bypasses the lists: it has its own database record and stays registered. InstallEspiProtocol
// must set up the list heads before any other routine runs.
constexpr UINTN kSources = 9;
constexpr UINT8 kEspiPort = PchPid::kEspi;
#define ESPI_SMI_RECORD_SIGNATURE SIGNATURE_32('E', 'S', 'R', 'C')

// One callback in a source's list. The address of Link is the handle given to the caller.
struct ESPI_SMI_RECORD {
  UINT32 Signature;
  LIST_ENTRY Link;
  CHIPSET_SMI_CALLBACK Callback;
};

// Describes how to test and change one source. Each write is (value & And) | Or. The And masks
// drop status bits that would be cleared by writing back a 1, and Mask joins the source's status
// and enable bits.
struct ESPI_SOURCE {
  bool Lpc;  // LPC BIOS control, else a register of the eSPI port
  UINT16 Register;
  UINT32 Mask, ClearAnd, ClearOr, EnableAnd, EnableOr, DisableAnd;
  bool HasDisable;
};

// In the third row Mask 0x7000 is status bit 12 with enable bits 13 and 14. Clearing writes 1 to
// bit 12 and 0 to bit 4, the status of the next row, so that row's event survives. Enabling writes
// both status bits as 0 and sets 0x6000.
constexpr ESPI_SOURCE kEspiSources[kSources] = {
    {true, LpcRegs::kBiosControl, 0x102, 0xFFFFFBFF, 0x100, 0xFFFFFAFF, 0x2, 0, false},
    {true, LpcRegs::kBiosControl, 0xC00, 0xFFFFFEFF, 0x400, 0xFFFFFAFF, 0x800, 0, false},
    {false, EspiRegs::kPeripheralChannel0, 0x7000, 0xFEFFFFEF, 0x1000, 0xFEFFEFEF, 0x6000, 0xFEFF8FEF, true},
    {false, EspiRegs::kPeripheralChannel0, 0x70, 0xFEFFEFFF, 0x10, 0xFEFFEFEF, 0x60, 0xFEFFEF8F, true},
    {false, EspiRegs::kPeripheralChannel1, 0x7000, 0xFFFFFFEF, 0x1000, 0xFFFFEFEF, 0x6000, 0xFFFF8FEF, true},
    {false, EspiRegs::kPeripheralChannel1, 0x70, 0xFFFFEFFF, 0x10, 0xFFFFEFEF, 0x60, 0xFFFFEF8F, true},
    {false, EspiRegs::kPeripheralChannel2, 0x7000, 0xFFFFFFEF, 0x1000, 0xFFFFEFEF, 0x6000, 0xFFFF8FEF, true},
    {false, EspiRegs::kPeripheralChannel2, 0x70, 0xFFFFEFFF, 0x10, 0xFFFFEFEF, 0x60, 0xFFFFEF8F, true},
    // Removing the last link-error record clears its enables (bits 21-22) as well.
    {false, EspiRegs::kPeripheralChannel3, 0x700000, 0x7FFFFFFF, 0x100000, 0x7FEFFFFF, 0x600000, 0x7F8FFFFF, true},
};

constexpr SMI_SOURCE_DESCRIPTOR kSlaveSource = {0, {SMI_EN_BIT(28), SMI_BIT_NONE}, SMI_STS_BIT(28), SMI_STS_BIT(28)};

LIST_ENTRY mLists[kSources];
// Kept equal to the length of the matching list; a group is empty when all its counts are 0.
UINT64 mCounts[kSources];
EFI_HANDLE mGroupRoot[2];
EFI_HANDLE mSlaveHandle;
// The entry GroupDispatch will visit next, or NULL outside a walk. EspiUnRegister moves it on if
// that entry is removed by a callback.
LIST_ENTRY *mEspiWalkNext = NULL;

// Only source 0 has a group of its own. Source 1 lies in the same LPC register but is reported
// with the serial-IRQ group.
UINTN GroupOf(UINTN Source) { return Source == 0 ? 0 : 1; }

UINT32 ReadSource(CONST ESPI_SOURCE &S) {
  if (S.Lpc) return PciExpressRead32((PchPci::kLpc + S.Register));
  // Starts at 0, so a read that stores nothing matches no Mask and the source counts as inactive.
  UINT32 Value = 0;
  SidebandRead(kEspiPort, S.Register, 4, &Value);
  return Value;
}

VOID WriteSource(CONST ESPI_SOURCE &S, UINT32 And, UINT32 Or) {
  if (S.Lpc) {
    PciExpressWrite32((PchPci::kLpc + S.Register), (PciExpressRead32((PchPci::kLpc + S.Register)) & And) | Or);
  } else {
    SidebandAndOr32(kEspiPort, S.Register, And, Or);
  }
}

VOID EFIAPI GroupDispatch(EFI_HANDLE RootHandle) {
  SMI_DATABASE_RECORD *Root = FindSmiRecord(RootHandle);
  if (Root == NULL) return;
  UINTN First, Last;
  // The index of the group record selects the sources to test, as one routine serves both groups.
  if (Root->SourceIndex == CHIPSET_INDEX_LPC_BIOS_WRITE) {
    First = Last = 0;
  } else if (Root->SourceIndex == CHIPSET_INDEX_SERIAL_IRQ) {
    First = 1;
    Last = 8;
  } else {
    return;
  }
  for (UINTN Source = First; Source <= Last; Source++) {
    CONST ESPI_SOURCE &S = kEspiSources[Source];
    // Status and enables must all be set. For the last source 0x100000 alone, a status without its
    // enables, differs from 0x700000 and is skipped.
    if ((ReadSource(S) & S.Mask) != S.Mask) continue;
    for (LIST_ENTRY *Link = GetFirstNode(&mLists[Source]); !IsNull(&mLists[Source], Link); Link = mEspiWalkNext) {
      // Saved before the call, because the callback may unregister and free its own record.
      mEspiWalkNext = GetNextNode(&mLists[Source], Link);
      ESPI_SMI_RECORD *Record = BASE_CR(Link, ESPI_SMI_RECORD, Link);
      Record->Callback(&Record->Link);
    }
    mEspiWalkNext = NULL;
    // Cleared after the callbacks, so they can still read the status that caused the call.
    WriteSource(S, S.ClearAnd, S.ClearOr);
  }
}

EFI_STATUS RegisterSource(UINTN Source, CHIPSET_SMI_CALLBACK Callback, EFI_HANDLE *DispatchHandle) {
  if (mLocked) return EFI_ACCESS_DENIED;
  if (Callback == NULL || DispatchHandle == NULL) return EFI_INVALID_PARAMETER;
  UINTN Group = GroupOf(Source);
  // Only the first registration in a group adds the database record; later ones join the lists
  // below it.
  if (mGroupRoot[Group] == NULL) {
    CONST SMI_SOURCE_DESCRIPTOR *Descriptor = Group == 0 ? &mLpcBiosWriteGroupSource : &mSerialIrqSource;
    INT32 Index = Group == 0 ? CHIPSET_INDEX_LPC_BIOS_WRITE : CHIPSET_INDEX_SERIAL_IRQ;
    EFI_STATUS Status = AddChipsetSmiRecord(Descriptor, (VOID *)GroupDispatch, Index, &mGroupRoot[Group]);
    if (EFI_ERROR(Status)) return Status;
    // The BIOS-write group also has to clear the TCO summary bit, which TcoDefaultClear does.
    if (Group == 0) FindSmiRecord(mGroupRoot[0])->ClearSource = TcoDefaultClear;
  }
  ESPI_SMI_RECORD *Record = (ESPI_SMI_RECORD *)AllocateRuntimeZeroPool(sizeof(ESPI_SMI_RECORD));
  if (Record == NULL) return EFI_OUT_OF_RESOURCES;
  Record->Signature = ESPI_SMI_RECORD_SIGNATURE;
  Record->Callback = Callback;
  // Added at the tail, so callbacks of a source run in the order they were registered.
  InsertTailList(&mLists[Source], &Record->Link);
  CONST ESPI_SOURCE &S = kEspiSources[Source];
  // Old status is cleared before the enables are set. A later registration on the same source
  // repeats both writes, which leaves the enables as they were.
  WriteSource(S, S.ClearAnd, S.ClearOr);
  WriteSource(S, S.EnableAnd, S.EnableOr);
  mCounts[Source]++;
  *DispatchHandle = &Record->Link;
  return EFI_SUCCESS;
}

#define ESPI_MEMBER(Name, Source)                                                                      \
  EFI_STATUS EFIAPI Name(CHIPSET_ESPI_SMI_DISPATCH_PROTOCOL *This, CHIPSET_SMI_CALLBACK Callback,      \
                         EFI_HANDLE *DispatchHandle) {                                                  \
    return RegisterSource(Source, Callback, DispatchHandle);                                           \
  }
// The number is the row in kEspiSources and the index of the list and count, so the order of that
// table is fixed by these uses.
ESPI_MEMBER(RegisterBiosWriteProtect, 0)
ESPI_MEMBER(RegisterBiosWriteReport, 1)
ESPI_MEMBER(RegisterPeripheralNonFatal, 2)
ESPI_MEMBER(RegisterPeripheralFatal, 3)
ESPI_MEMBER(RegisterVirtualWireNonFatal, 4)
ESPI_MEMBER(RegisterVirtualWireFatal, 5)
ESPI_MEMBER(RegisterFlashNonFatal, 6)
ESPI_MEMBER(RegisterFlashFatal, 7)
ESPI_MEMBER(RegisterLinkType1Error, 8)

EFI_STATUS EFIAPI RegisterSlaveSmi(CHIPSET_ESPI_SMI_DISPATCH_PROTOCOL *This, CHIPSET_SMI_CALLBACK Callback,
                                   EFI_HANDLE *DispatchHandle) {
  // The slave source is also refused once the SMI lock bit is set, and a successful call sets it
  // below. A second registration therefore fails.
  if (mLocked || (PciExpressRead32(PchPci::kPmc + PmcRegs::kGenPmCon1) & PmcRegs::kSmiLock)) return EFI_ACCESS_DENIED;
  if (Callback == NULL || DispatchHandle == NULL) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = AddChipsetSmiRecord(&kSlaveSource, (VOID *)Callback, CHIPSET_INDEX_ESPI_SLAVE, DispatchHandle);
  // The source and its lock are set only with a record: an armed source without one is never cleared.
  if (EFI_ERROR(Status)) return Status;
  ClearSourceStatus(&kSlaveSource);
  EnableSmiSource(&kSlaveSource);
  // The lock comes last, after the record and the enable are in place.
  PciExpressOr32(PchPci::kPmc + PmcRegs::kGenPmCon1, PmcRegs::kSmiLock);
  // Remembered so that EspiUnRegister can refuse this handle, which is in none of the lists.
  mSlaveHandle = *DispatchHandle;
  return EFI_SUCCESS;
}

// The list and record behind Handle when it is a live eSPI record; nothing is read from other handles.
ESPI_SMI_RECORD *FindEspiRecord(EFI_HANDLE Handle, UINTN *Source) {
  for (UINTN Index = 0; Index < kSources; Index++) {
    for (LIST_ENTRY *Link = GetFirstNode(&mLists[Index]); !IsNull(&mLists[Index], Link);
         Link = GetNextNode(&mLists[Index], Link)) {
      // Only addresses are compared, so a stale or foreign handle is never dereferenced.
      if (Link != (LIST_ENTRY *)Handle) continue;
      ESPI_SMI_RECORD *Record = BASE_CR(Link, ESPI_SMI_RECORD, Link);
      if (Record->Signature != ESPI_SMI_RECORD_SIGNATURE) return NULL;
      *Source = Index;
      return Record;
    }
  }
  return NULL;
}

EFI_STATUS EFIAPI EspiUnRegister(CHIPSET_ESPI_SMI_DISPATCH_PROTOCOL *This, EFI_HANDLE DispatchHandle) {
  if (DispatchHandle == NULL) return EFI_INVALID_PARAMETER;
  if (mLocked) return EFI_ACCESS_DENIED;
  if (DispatchHandle == mSlaveHandle) return EFI_ACCESS_DENIED;
  UINTN Source = 0;
  ESPI_SMI_RECORD *Record = FindEspiRecord(DispatchHandle, &Source);
  if (Record == NULL) return EFI_INVALID_PARAMETER;
  // If a callback removes the entry due next, the walk continues with the one after it. With A, B,
  // C listed and A removing B, C runs next.
  if (mEspiWalkNext == &Record->Link) mEspiWalkNext = Record->Link.ForwardLink;
  RemoveEntryList(&Record->Link);
  mCounts[Source]--;
  CONST ESPI_SOURCE &S = kEspiSources[Source];
  // The enables are shared by all callbacks of the source, so they go off only with the last one.
  // The two LPC rows have no disable step and keep their enables.
  if (mCounts[Source] == 0 && S.HasDisable) WriteSource(S, S.DisableAnd, 0);
  // The signature is wiped before the memory is freed, so the old contents no longer pass as a
  // record.
  Record->Signature = 0;
  FreePool(Record);
  for (UINTN Group = 0; Group < 2; Group++) {
    UINTN First = Group == 0 ? 0 : 1, Last = Group == 0 ? 0 : 8;
    bool Empty = true;
    for (UINTN Index = First; Index <= Last; Index++) {
      if (mCounts[Index] != 0) Empty = false;
    }
    // Setting the group handle to NULL makes the next RegisterSource add a new group record.
    if (Empty && mGroupRoot[Group] != NULL) {
      SMI_DATABASE_RECORD *Root = FindSmiRecord(mGroupRoot[Group]);
      if (Root != NULL) RemoveValidSmiRecord(Root);
      mGroupRoot[Group] = NULL;
    }
  }
  return EFI_SUCCESS;
}

CHIPSET_ESPI_SMI_DISPATCH_PROTOCOL mEspi = {1,
                                            EspiUnRegister,
                                            RegisterBiosWriteProtect,
                                            RegisterBiosWriteReport,
                                            RegisterPeripheralNonFatal,
                                            RegisterPeripheralFatal,
                                            RegisterVirtualWireNonFatal,
                                            RegisterVirtualWireFatal,
                                            RegisterFlashNonFatal,
                                            RegisterFlashFatal,
                                            RegisterLinkType1Error,
                                            RegisterSlaveSmi};

}  // namespace

EFI_STATUS InstallEspiProtocol(VOID) {
  // An empty list head points to itself. This must precede the install, since a driver may
  // register as soon as the protocol is present.
  for (LIST_ENTRY &List : mLists) InitializeListHead(&List);
  EFI_HANDLE Handle = NULL;
  return gSmst->SmmInstallProtocolInterface(&Handle, &gChipsetEspiSmiDispatchProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &mEspi);
}
