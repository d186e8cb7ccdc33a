/** @file
  ChipsetSmiDispatchSmm: the SMI database, its records and source descriptors,
  the root handler and the dispatch protocols built on them.
**/
#pragma once
#include <Uefi.h>
#include <Pi/PiSmmCis.h>
#include <Library/BaseLib.h>
#include <Library/ChipsetSmmLib.h>
#include <Protocol/SmmCpu.h>
#include <Protocol/SmmSwDispatch2.h>
#include <Protocol/SmmSxDispatch2.h>
#include <Protocol/SmmPowerButtonDispatch2.h>
#include <Protocol/SmmPeriodicTimerDispatch2.h>
#include <Protocol/SmmGpiDispatch2.h>
#include <Protocol/SmmUsbDispatch2.h>
#include <Protocol/SmmIoTrapDispatch2.h>
#include <Protocol/ChipsetPeriodicTimerControl.h>
#include <Protocol/ChipsetIoTrapControl.h>
#include <Protocol/ChipsetSmiDispatch.h>
#include <Protocol/ChipsetEspiSmiDispatch.h>
#include <Protocol/ChipsetNvsArea.h>

#include <Register/AcpiIoRegs.h>
#include <Register/PchPciDevices.h>
#include <Register/PchSidebandPorts.h>

// ---- source descriptors ----
typedef enum : INT32 {
  SmiBitUnused = -1,
  SmiBitAcpiIo = 0,
  SmiBitTcoIo = 1,
  SmiBitMemory = 2,
  SmiBitMemory2 = 3,
  SmiBitPciConfig = 4,
  SmiBitSideband = 5,
} SMI_BIT_KIND;

typedef struct {
  INT32 Kind;
  UINT64 Address;
  UINT8 SizeInBytes;
  UINT8 Bit;
} SMI_BIT_DESCRIPTOR;

typedef struct {
  UINT64 Flags;
  SMI_BIT_DESCRIPTOR Enable[2];
  SMI_BIT_DESCRIPTOR Status;
  SMI_BIT_DESCRIPTOR TopLevelStatus;
} SMI_SOURCE_DESCRIPTOR;

#define SMI_SOURCE_FLAG_SCI_ROUTED 1

#define SMI_BIT_NONE {SmiBitUnused, 0, 0, 0}
#define SMI_BIT_ACPI(Offset, Size, BitNumber) {SmiBitAcpiIo, (Offset), (Size), (BitNumber)}
#define SMI_BIT_TCO(Offset, BitNumber) {SmiBitTcoIo, (Offset), 2, (BitNumber)}
#define SMI_BIT_PCI(Device, Function, Register, Size, BitNumber) \
  {SmiBitPciConfig, ((UINT64)(Device) << 19) | ((UINT64)(Function) << 16) | (Register), (Size), (BitNumber)}
#define SMI_BIT_SIDEBAND(Port, Offset, Size, BitNumber) \
  {SmiBitSideband, ((UINT64)(Port) << 16) | (Offset), (Size), (BitNumber)}
#define SMI_STS_BIT(BitNumber) SMI_BIT_ACPI(AcpiIoRegs::kSmiStatus, 4, BitNumber)
#define SMI_EN_BIT(BitNumber) SMI_BIT_ACPI(AcpiIoRegs::kSmiEnable, 4, BitNumber)

typedef enum : UINT32 {
  SmiTypeUsb = 0,
  SmiTypeSx = 1,
  SmiTypeSw = 2,
  SmiTypeGpi = 3,
  SmiTypePowerButton = 4,
  SmiTypePeriodicTimer = 5,
  SmiTypeChipset = 6,
} SMI_DISPATCH_TYPE;

#define SMI_PI_TYPE_COUNT 6

typedef struct _SMI_DATABASE_RECORD SMI_DATABASE_RECORD;
typedef VOID (*SMI_CLEAR_SOURCE)(CONST SMI_SOURCE_DESCRIPTOR *Source);
typedef VOID (*SMI_GET_CONTEXT)(SMI_DATABASE_RECORD *Record, UINT8 *Context);
typedef BOOLEAN (*SMI_COMPARE_CONTEXT)(CONST UINT8 *Current, CONST UINT8 *Registered);
typedef VOID (*SMI_GET_COMM_BUFFER)(SMI_DATABASE_RECORD *Record, VOID **Buffer, UINTN *Size);

#define SMI_DATABASE_RECORD_SIGNATURE SIGNATURE_32('D', 'B', 'R', 'C')

struct _SMI_DATABASE_RECORD {
  UINT32 Signature;
  LIST_ENTRY Link;
  SMI_SOURCE_DESCRIPTOR Source;
  EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction;
  UINT8 Context[16];
  SMI_CLEAR_SOURCE ClearSource;
  SMI_GET_CONTEXT GetContext;
  SMI_COMPARE_CONTEXT CompareContext;
  SMI_GET_COMM_BUFFER GetCommBuffer;
  UINT32 Type;
  UINT64 ElapsedTime;
  VOID *ChipsetCallback;  // CHIPSET_SMI_CALLBACK or CHIPSET_ROOT_PORT_SMI_CALLBACK by SourceIndex
  INT32 SourceIndex;
};

#define RECORD_FROM_LINK(L) BASE_CR((L), SMI_DATABASE_RECORD, Link)

// Chipset source indexes shared by the chipset, IO-trap and eSPI protocols.
#define CHIPSET_INDEX_LPC_BIOS_WRITE 6
#define CHIPSET_INDEX_ROOT_PORT_FIRST 8
#define CHIPSET_INDEX_ROOT_PORT_LAST 10
#define CHIPSET_INDEX_ESPI_SLAVE 16
#define CHIPSET_INDEX_SERIAL_IRQ 17
#define CHIPSET_INDEX_IO_TRAP 21

// ---- module state (SmiDatabase.cpp) ----
extern UINT16 mAcpiBase;
extern UINT16 mTcoBase;
extern EFI_SMM_CPU_PROTOCOL *mSmmCpu;
extern LIST_ENTRY mSmiDatabase;
extern BOOLEAN mLocked;
extern EFI_HANDLE mImageHandle;

// ---- database operations ----
BOOLEAN ReadSourceBit(CONST SMI_BIT_DESCRIPTOR *Bit);
VOID WriteSourceBit(CONST SMI_BIT_DESCRIPTOR *Bit, UINT8 Value, BOOLEAN StatusMode);
BOOLEAN SourcesEqual(CONST SMI_SOURCE_DESCRIPTOR *A, CONST SMI_SOURCE_DESCRIPTOR *B);
BOOLEAN SourceIsEmpty(CONST SMI_SOURCE_DESCRIPTOR *Source);
VOID EnableSmiSource(CONST SMI_SOURCE_DESCRIPTOR *Source);
VOID DisableSmiSource(CONST SMI_SOURCE_DESCRIPTOR *Source);
VOID ClearSourceStatus(CONST SMI_SOURCE_DESCRIPTOR *Source);
EFI_STATUS AddChipsetSmiRecord(CONST SMI_SOURCE_DESCRIPTOR *Source, VOID *Callback, INT32 SourceIndex,
                               EFI_HANDLE *Handle);
// The database record behind Handle when it is a live record, else NULL (nothing is read from Handle).
SMI_DATABASE_RECORD *FindSmiRecord(EFI_HANDLE Handle);
EFI_STATUS RemoveSmiRecord(EFI_HANDLE Handle);
// Unlinks and frees a record the caller has validated.
EFI_STATUS RemoveValidSmiRecord(SMI_DATABASE_RECORD *Record);
// Keeps a list walk valid while the entry it will visit next is unlinked.
VOID NoteListEntryRemoved(LIST_ENTRY *Entry);

UINT32 AcpiRead32(UINT32 Offset);
VOID AcpiWrite32(UINT32 Offset, UINT32 Value);
UINT16 AcpiRead16(UINT32 Offset);
VOID AcpiWrite16(UINT32 Offset, UINT16 Value);

// ---- PI dispatch2 protocols (PiDispatch.cpp) ----
EFI_STATUS InstallPiDispatchProtocols(EFI_HANDLE *Handle);
EFI_STATUS InstallPeriodicTimerControl(EFI_HANDLE *Handle);
VOID ProgramPeriodicTimers(CONST SMI_SOURCE_DESCRIPTOR *Source);
extern CONST SMI_SOURCE_DESCRIPTOR mSxSource;

// ---- sleep entry (SxEntry.cpp) ----
VOID SxEntryPath(VOID);

// ---- chipset protocols (ChipsetDispatch.cpp) ----
EFI_STATUS InstallChipsetDispatchProtocols(EFI_HANDLE *Handle);
VOID HandleNewCentury(VOID);
VOID TcoDefaultClear(CONST SMI_SOURCE_DESCRIPTOR *Source);
extern CONST SMI_SOURCE_DESCRIPTOR mSerialIrqSource;
extern CONST SMI_SOURCE_DESCRIPTOR mLpcBiosWriteGroupSource;

// ---- IO trap (IoTrap.cpp) ----
EFI_STATUS InstallIoTrapProtocols(VOID);

// ---- eSPI (EspiDispatch.cpp) ----
EFI_STATUS InstallEspiProtocol(VOID);

// ---- bounded waits ----
// Polls for a status bit to read 0; FALSE when it still reads 1 after the bound.
BOOLEAN WaitSourceBitClear(CONST SMI_BIT_DESCRIPTOR *Bit);
#define SMI_STATUS_CLEAR_POLL_LIMIT 1000
