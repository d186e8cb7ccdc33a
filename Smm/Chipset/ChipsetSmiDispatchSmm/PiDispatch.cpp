/** @file
  The six PI dispatch2 protocols over the SMI database, their context
  operations, the periodic timers and the periodic-timer control protocol.
**/
#include "ChipsetSmiDispatch.h"

#include <Register/PmcRegs.h>

#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PciExpressLib.h>
#include <Library/S3BootScriptLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/DevicePath.h>
#include <Protocol/PciRootBridgeIo.h>

// The descriptor lists flags, up to two enable bits, the source's own status bit and its top-level
// SMI status bit. The last two are equal here, unlike for GPIs and the power button, whose status
// sits in a separate register.
CONST SMI_SOURCE_DESCRIPTOR mSxSource = {0, {SMI_EN_BIT(4), SMI_BIT_NONE}, SMI_STS_BIT(4), SMI_STS_BIT(4)};

namespace {

// PiRegister gives each new record this source first. A record that still has it after FillRecord
// names no hardware and is refused.
constexpr SMI_SOURCE_DESCRIPTOR kEmptySource = {0, {SMI_BIT_NONE, SMI_BIT_NONE}, SMI_BIT_NONE, SMI_BIT_NONE};
constexpr SMI_SOURCE_DESCRIPTOR kApmSource = {0, {SMI_EN_BIT(5), SMI_BIT_NONE}, SMI_STS_BIT(5), SMI_STS_BIT(5)};
constexpr SMI_SOURCE_DESCRIPTOR kPowerButtonSource = {
    SMI_SOURCE_FLAG_SCI_ROUTED, {SMI_BIT_ACPI(AcpiIoRegs::kPm1Enable, 2, 8), SMI_BIT_NONE}, SMI_BIT_ACPI(AcpiIoRegs::kPm1Status, 2, 8),
    SMI_STS_BIT(8)};
// Indexed by USB_CONTROLLER.Source.
constexpr SMI_SOURCE_DESCRIPTOR kUsbSources[2] = {
    {0, {SMI_EN_BIT(3), SMI_BIT_NONE}, SMI_STS_BIT(3), SMI_STS_BIT(3)},
    {0, {SMI_EN_BIT(31), SMI_BIT_NONE}, SMI_STS_BIT(31), SMI_STS_BIT(31)},
};
// FillRecord copies this and then sets address and bit for the pad in question. All pads report
// through the same top-level bit 10.
constexpr SMI_SOURCE_DESCRIPTOR kGpiTemplate = {
    0, {{SmiBitMemory, 0, 4, 0}, SMI_BIT_NONE}, {SmiBitMemory, 0, 4, 0}, SMI_STS_BIT(10)};
// Indexed by timer class. ClassOf maps back from the status bit, so changing bit 14 or 6 here also
// means changing ClassOf and ProgramPeriodicTimers.
constexpr SMI_SOURCE_DESCRIPTOR kPeriodicSources[2] = {
    {0, {SMI_EN_BIT(14), SMI_BIT_NONE}, SMI_STS_BIT(14), SMI_STS_BIT(14)},
    {0, {SMI_EN_BIT(6), SMI_BIT_NONE}, SMI_STS_BIT(6), SMI_STS_BIT(6)},
};

struct USB_CONTROLLER {
  UINT8 Device, Function, Source;
};
constexpr USB_CONTROLLER kUsbControllers[] = {{0x1F, 0, 0}, {0x14, 0, 1}};

// Intervals count units of 100 ns, so 640000000 is 64 seconds and 15000 is 1.5 milliseconds. Class
// selects the hardware timer and indexes both kPeriodicSources and mClasses.
struct PERIODIC_INTERVAL {
  UINT64 Interval;
  UINT64 Class;
};
// Longest first; GetNextShorterInterval hands out pointers into this table.
PERIODIC_INTERVAL mIntervals[] = {
    {640000000, 0}, {320000000, 0}, {160000000, 0}, {80000000, 0},
    {640000, 1},    {320000, 1},    {160000, 1},    {15000, 1},
};
constexpr UINTN kIntervalCount = sizeof(mIntervals) / sizeof(mIntervals[0]);

// Each class has a single hardware timer, which runs at the shortest interval registered in it.
// Shortest holds MAX_UINT64 while the class has no record, so it means something only when Count
// is not zero.
struct PERIODIC_CLASS {
  UINT64 Count;
  UINT64 Shortest;
};
PERIODIC_CLASS mClasses[2];

// Handlers receive pointers to these two static buffers. The next dispatch of the same type
// overwrites them, so a handler that needs the data later must copy it.
EFI_SMM_SW_CONTEXT mSwCommBuffer;
UINT64 mElapsedCommBuffer;

// ---- context operations ----
VOID SxGetContext(SMI_DATABASE_RECORD *Record, UINT8 *Context) {
  EFI_SMM_SX_REGISTER_CONTEXT *Sx = (EFI_SMM_SX_REGISTER_CONTEXT *)Context;
  // The register holds the chipset's own encoding, not the sleep state number: 5 stands for S3 and
  // 7 for S5. An encoding without a case leaves Type as it was.
  switch ((AcpiRead32(AcpiIoRegs::kPm1Control) >> AcpiIoRegs::kSleepTypeShift) & AcpiIoRegs::kSleepTypeMask) {
    case 0: Sx->Type = SxS0; break;
    case 1: Sx->Type = SxS1; break;
    case 5: Sx->Type = SxS3; break;
    case 6: Sx->Type = SxS4; break;
    case 7: Sx->Type = SxS5; break;
    default: break;
  }
  Sx->Phase = SxEntry;
}

// Looks at the first four bytes only, which are the sleep type for Sx and the phase for the power
// button. The read is unaligned because contexts are passed around as plain bytes.
BOOLEAN CompareFirstUint32(CONST UINT8 *Current, CONST UINT8 *Registered) {
  return ReadUnaligned32((CONST UINT32 *)Current) == ReadUnaligned32((CONST UINT32 *)Registered) ? TRUE : FALSE;
}

VOID SwGetContext(SMI_DATABASE_RECORD *Record, UINT8 *Context) {
  ((EFI_SMM_SW_REGISTER_CONTEXT *)Context)->SwSmiInputValue = IoRead8(AddressMap::kApmControlPort);
}

BOOLEAN SwCompareContext(CONST UINT8 *Current, CONST UINT8 *Registered) {
  return ((CONST EFI_SMM_SW_REGISTER_CONTEXT *)Current)->SwSmiInputValue ==
                 ((CONST EFI_SMM_SW_REGISTER_CONTEXT *)Registered)->SwSmiInputValue
             ? TRUE
             : FALSE;
}

// Collects both port values and looks for the processor that raised the SMI, which is the first
// whose save state shows an I/O access to the command port.
VOID SwGetCommBuffer(SMI_DATABASE_RECORD *Record, VOID **Buffer, UINTN *Size) {
  mSwCommBuffer.CommandPort = IoRead8(AddressMap::kApmControlPort);
  mSwCommBuffer.DataPort = IoRead8(AddressMap::kApmStatusPort);
  // Processor 0 is reported when the CPU protocol is absent or no save state matches.
  mSwCommBuffer.SwSmiCpuIndex = 0;
  if (mSmmCpu != NULL) {
    for (UINTN Cpu = 0; Cpu < gSmst->NumberOfCpus; Cpu++) {
      EFI_SMM_SAVE_STATE_IO_INFO Io;
      EFI_STATUS Status = mSmmCpu->ReadSaveState(mSmmCpu, sizeof(Io), EFI_SMM_SAVE_STATE_REGISTER_IO, Cpu, &Io);
      if (!EFI_ERROR(Status) && Io.IoPort == AddressMap::kApmControlPort) {
        mSwCommBuffer.SwSmiCpuIndex = Cpu;
        break;
      }
    }
  }
  *Buffer = &mSwCommBuffer;
  *Size = sizeof(mSwCommBuffer);
}

// The phase comes from the present level of the button: a set bit means released, reported as
// exit, and a clear bit means entry.
VOID PowerButtonGetContext(SMI_DATABASE_RECORD *Record, UINT8 *Context) {
  ((EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT *)Context)->Phase =
      (PciExpressRead32(PchPci::kPmc + PmcRegs::kGenPmCon1) & PmcRegs::kPowerButtonLevel) ? EfiPowerButtonExit : EfiPowerButtonEntry;
}

// Gives the table row for an exactly equal interval, or -1 for one the hardware timers do not
// offer.
INTN IntervalRow(UINT64 Interval) {
  for (UINTN Row = 0; Row < kIntervalCount; Row++) {
    if (mIntervals[Row].Interval == Interval) return (INTN)Row;
  }
  return -1;
}

// Works for periodic sources only: status bit 6 is class 1 and everything else falls to class 0.
UINTN ClassOf(CONST SMI_SOURCE_DESCRIPTOR *Source) { return Source->Status.Bit == 6 ? 1 : 0; }

// Leaves Context alone and instead advances the record's elapsed time by one tick of its class
// timer, which PeriodicCompareContext then tests. This step must therefore run before the
// comparison.
VOID PeriodicGetContext(SMI_DATABASE_RECORD *Record, UINT8 *Context) {
  UINTN Class = ClassOf(&Record->Source);
  // With an empty class Shortest is MAX_UINT64, and adding it would wrap the sum.
  if (mClasses[Class].Count != 0) Record->ElapsedTime += mClasses[Class].Shortest;
}

// Registered must point at the Context field inside a database record, since the record is
// recovered from that address; a copy of the context would not do.
BOOLEAN PeriodicCompareContext(CONST UINT8 *Current, CONST UINT8 *Registered) {
  // The record's elapsed time is what GetContext updated; the current context is a copy of the registered one.
  CONST SMI_DATABASE_RECORD *Record = BASE_CR(Registered, SMI_DATABASE_RECORD, Context);
  // A period that is not a multiple of the tick is rounded up. With ticks of 80000000, a period of
  // 100000000 is not reached after one tick but is at 160000000 after two.
  return ((CONST EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT *)Registered)->Period <= Record->ElapsedTime ? TRUE : FALSE;
}

VOID PeriodicGetCommBuffer(SMI_DATABASE_RECORD *Record, VOID **Buffer, UINTN *Size) {
  // The handler is told the time that really passed, not its period. The value has to be saved
  // before the counter restarts from zero.
  mElapsedCommBuffer = Record->ElapsedTime;
  Record->ElapsedTime = 0;
  *Buffer = &mElapsedCommBuffer;
  *Size = sizeof(mElapsedCommBuffer);
}

// A NULL entry means that the type has no such step, as for USB and GPI, where the source alone
// identifies the event.
struct SMI_CONTEXT_OPS {
  SMI_GET_CONTEXT GetContext;
  SMI_COMPARE_CONTEXT CompareContext;
  SMI_GET_COMM_BUFFER GetCommBuffer;
};
// Indexed by Block->Type, so the rows must stay in the order of the type values: USB, Sx, Sw, GPI,
// power button, periodic timer.
constexpr SMI_CONTEXT_OPS kContextOps[SMI_PI_TYPE_COUNT] = {
    {NULL, NULL, NULL},
    {SxGetContext, CompareFirstUint32, NULL},
    {SwGetContext, SwCompareContext, SwGetCommBuffer},
    {NULL, NULL, NULL},
    {PowerButtonGetContext, CompareFirstUint32, NULL},
    {PeriodicGetContext, PeriodicCompareContext, PeriodicGetCommBuffer},
};
// Bytes PiRegister copies from the caller's context, in the same order as kContextOps. Each count
// must cover the context structure of its type and fit into the record's Context.
constexpr UINTN kContextBytes[SMI_PI_TYPE_COUNT] = {16, 8, 8, 8, 4, 16};

// ---- protocol blocks ----
#define DISPATCH_PROTOCOL_SIGNATURE SIGNATURE_32('P', 'R', 'O', 'T')

EFI_STATUS EFIAPI PiRegister(CONST VOID *This, EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction, VOID *RegisterContext,
                             EFI_HANDLE *DispatchHandle);
EFI_STATUS EFIAPI PiUnRegister(CONST VOID *This, EFI_HANDLE DispatchHandle);
EFI_STATUS EFIAPI GetNextShorterInterval(CONST EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *This,
                                         UINT64 **SmiTickInterval);

// Callers call Register/UnRegister through each protocol's own function type, so every protocol gets entry points
// of exactly that type; they all lead to the one shared implementation.
#define TYPED_DISPATCH_ENTRIES(Name, Protocol, Context)                                                      \
  EFI_STATUS EFIAPI Name##Register(CONST Protocol *This, EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,     \
                                   Context *RegisterContext, EFI_HANDLE *DispatchHandle) {                 \
    return PiRegister(This, DispatchFunction, (VOID *)RegisterContext, DispatchHandle);                    \
  }                                                                                                        \
  EFI_STATUS EFIAPI Name##UnRegister(CONST Protocol *This, EFI_HANDLE DispatchHandle) {                    \
    return PiUnRegister(This, DispatchHandle);                                                             \
  }
TYPED_DISPATCH_ENTRIES(Usb, EFI_SMM_USB_DISPATCH2_PROTOCOL, CONST EFI_SMM_USB_REGISTER_CONTEXT)
TYPED_DISPATCH_ENTRIES(Sx, EFI_SMM_SX_DISPATCH2_PROTOCOL, CONST EFI_SMM_SX_REGISTER_CONTEXT)
TYPED_DISPATCH_ENTRIES(Sw, EFI_SMM_SW_DISPATCH2_PROTOCOL, EFI_SMM_SW_REGISTER_CONTEXT)
TYPED_DISPATCH_ENTRIES(Gpi, EFI_SMM_GPI_DISPATCH2_PROTOCOL, CONST EFI_SMM_GPI_REGISTER_CONTEXT)
TYPED_DISPATCH_ENTRIES(PowerButton, EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL, EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT)
TYPED_DISPATCH_ENTRIES(Periodic, EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL,
                       CONST EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT)
#undef TYPED_DISPATCH_ENTRIES

struct DISPATCH_PROTOCOL_BLOCK {
  UINT32 Signature;
  UINTN Type;
  EFI_GUID *Guid;
  // Union members share one address, so BlockOf can compare the This pointer of whichever protocol
  // was called with the address of the union.
  union {
    EFI_SMM_USB_DISPATCH2_PROTOCOL Usb;
    EFI_SMM_SX_DISPATCH2_PROTOCOL Sx;
    EFI_SMM_SW_DISPATCH2_PROTOCOL Sw;
    EFI_SMM_GPI_DISPATCH2_PROTOCOL Gpi;
    EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL PowerButton;
    EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL Periodic;
  } Interface;
};

// The 0xFF in the Sw block tells callers the highest input value and agrees with the limit of 255
// that FillRecord applies.
DISPATCH_PROTOCOL_BLOCK mBlocks[SMI_PI_TYPE_COUNT] = {
    {DISPATCH_PROTOCOL_SIGNATURE, SmiTypeUsb, &gEfiSmmUsbDispatch2ProtocolGuid,
     {.Usb = {UsbRegister, UsbUnRegister}}},
    {DISPATCH_PROTOCOL_SIGNATURE, SmiTypeSx, &gEfiSmmSxDispatch2ProtocolGuid, {.Sx = {SxRegister, SxUnRegister}}},
    {DISPATCH_PROTOCOL_SIGNATURE, SmiTypeSw, &gEfiSmmSwDispatch2ProtocolGuid,
     {.Sw = {SwRegister, SwUnRegister, 0xFF}}},
    {DISPATCH_PROTOCOL_SIGNATURE, SmiTypeGpi, &gEfiSmmGpiDispatch2ProtocolGuid,
     {.Gpi = {GpiRegister, GpiUnRegister, 0xCC}}},
    {DISPATCH_PROTOCOL_SIGNATURE, SmiTypePowerButton, &gEfiSmmPowerButtonDispatch2ProtocolGuid,
     {.PowerButton = {PowerButtonRegister, PowerButtonUnRegister}}},
    {DISPATCH_PROTOCOL_SIGNATURE, SmiTypePeriodicTimer, &gEfiSmmPeriodicTimerDispatch2ProtocolGuid,
     {.Periodic = {PeriodicRegister, PeriodicUnRegister, GetNextShorterInterval}}},
};

// A protocol is recognised by its address alone. A caller that passes a copy of the interface
// structure gets NULL here, and its call is refused.
DISPATCH_PROTOCOL_BLOCK *BlockOf(CONST VOID *This) {
  for (DISPATCH_PROTOCOL_BLOCK &Block : mBlocks) {
    if (&Block.Interface == This) return &Block;
  }
  return NULL;
}

// ---- context checks ----
bool SwValueTaken(UINTN Value) {
  for (LIST_ENTRY *Link = GetFirstNode(&mSmiDatabase); !IsNull(&mSmiDatabase, Link);
       Link = GetNextNode(&mSmiDatabase, Link)) {
    SMI_DATABASE_RECORD *Record = RECORD_FROM_LINK(Link);
    // The type is tested first because the same context bytes have another layout in records of
    // other types.
    if (Record->Type == SmiTypeSw &&
        ((EFI_SMM_SW_REGISTER_CONTEXT *)Record->Context)->SwSmiInputValue == Value) {
      return true;
    }
  }
  return false;
}

// The USB source a controller device path names: ACPI root bridge node then a PCI node of the table.
EFI_STATUS UsbSource(CONST EFI_SMM_USB_REGISTER_CONTEXT *Context, CONST SMI_SOURCE_DESCRIPTOR **Source) {
  *Source = NULL;
  // A path that cannot be resolved is not an error in this function: it returns EFI_SUCCESS with
  // *Source still NULL. The record then stays empty and PiRegister turns it down.
  if (Context->Device == NULL) return EFI_SUCCESS;
  // The SMM services table has no LocateDevicePath: the DXE handle database is asked while boot services run.
  if (gBS == NULL) return EFI_SUCCESS;
  // LocateDevicePath advances the pointer it is given, so it works on a local copy while
  // Context->Device still marks the start of the path for the parsing below.
  EFI_DEVICE_PATH_PROTOCOL *Remaining = Context->Device;
  EFI_HANDLE Handle = NULL;
  if (EFI_ERROR(gBS->LocateDevicePath(&gEfiPciRootBridgeIoProtocolGuid, &Remaining, &Handle))) return EFI_SUCCESS;
  CONST UINT8 *Bytes = (CONST UINT8 *)Context->Device;
  ACPI_HID_DEVICE_PATH Acpi;
  // Device path nodes carry no alignment guarantee, so they are copied into locals before their
  // fields are read.
  CopyMem(&Acpi, Bytes, sizeof(Acpi));
  if (Acpi.Header.Type != ACPI_DEVICE_PATH || Acpi.Header.SubType != ACPI_DP || Acpi.Header.Length[0] != 12 ||
      Acpi.Header.Length[1] != 0 || Acpi.HID != 0x0A0341D0 || Acpi.UID != 0) {
    return EFI_SUCCESS;
  }
  PCI_DEVICE_PATH Pci;
  // The length check above pinned the first node to 12 bytes, so the next one starts right here.
  // Only a controller directly below the root bridge can match; one behind another bridge has a
  // different second node.
  CopyMem(&Pci, Bytes + sizeof(Acpi), sizeof(Pci));
  if (Pci.Header.Type != HARDWARE_DEVICE_PATH || Pci.Header.SubType != HW_PCI_DP || Pci.Header.Length[0] != 6 ||
      Pci.Header.Length[1] != 0) {
    return EFI_SUCCESS;
  }
  for (CONST USB_CONTROLLER &Row : kUsbControllers) {
    if (Row.Device == Pci.Device && Row.Function == Pci.Function) {
      // A wake registration for a known controller leaves *Source NULL and is therefore refused
      // later.
      if (Context->Type == UsbLegacy) *Source = &kUsbSources[Row.Source];
      break;
    }
  }
  return EFI_SUCCESS;
}

// Validates the context for its type and picks the hardware source. It runs before the record
// joins the database, so SwValueTaken does not find the record being built.
EFI_STATUS FillRecord(SMI_DATABASE_RECORD *Record, VOID *RegisterContext) {
  switch (Record->Type) {
    case SmiTypeUsb: {
      CONST EFI_SMM_USB_REGISTER_CONTEXT *Usb = (CONST EFI_SMM_USB_REGISTER_CONTEXT *)RegisterContext;
      // The unsigned cast makes a negative value large, so one comparison covers both ends of the
      // range.
      if ((UINT32)Usb->Type > UsbWake) return EFI_INVALID_PARAMETER;
      CONST SMI_SOURCE_DESCRIPTOR *Source = NULL;
      UsbSource(Usb, &Source);
      if (Source != NULL) Record->Source = *Source;
      return EFI_SUCCESS;
    }
    case SmiTypeSx: {
      CONST EFI_SMM_SX_REGISTER_CONTEXT *Sx = (CONST EFI_SMM_SX_REGISTER_CONTEXT *)Record->Context;
      if ((UINT32)Sx->Type > SxS5 || (UINT32)Sx->Phase > SxExit) return EFI_INVALID_PARAMETER;
      Record->Source = mSxSource;
      return EFI_SUCCESS;
    }
    case SmiTypeSw: {
      EFI_SMM_SW_REGISTER_CONTEXT *Caller = (EFI_SMM_SW_REGISTER_CONTEXT *)RegisterContext;
      UINTN Value = Caller->SwSmiInputValue;
      // An input of -1 asks for a value to be assigned: the lowest free one from 1 to 254, so 3
      // when 1 and 2 are in use. Zero serves as the not-found mark in this search; 0 and 255 can
      // still be requested explicitly.
      if (Value == (UINTN)-1) {
        Value = 0;
        for (UINTN Candidate = 1; Candidate <= 254 && Value == 0; Candidate++) {
          if (!SwValueTaken(Candidate)) Value = Candidate;
        }
        if (Value == 0) return EFI_INVALID_PARAMETER;
      } else if (Value > 255 || SwValueTaken(Value)) {
        return EFI_INVALID_PARAMETER;
      }
      // The caller learns the assigned value here. The record needs it as well, because its
      // context was copied while it still held -1 and SwCompareContext matches against that copy.
      Caller->SwSmiInputValue = Value;
      ((EFI_SMM_SW_REGISTER_CONTEXT *)Record->Context)->SwSmiInputValue = Value;
      Record->Source = kApmSource;
      return EFI_SUCCESS;
    }
    case SmiTypeGpi: {
      CONST EFI_SMM_GPI_REGISTER_CONTEXT *Gpi = (CONST EFI_SMM_GPI_REGISTER_CONTEXT *)Record->Context;
      UINT32 PadId = 0;
      UINT8 Bit = 0;
      UINT64 EnableAddress = 0, StatusAddress = 0;
      // The range is checked before the cast, which would otherwise cut a large number down to
      // some other pad's.
      if (Gpi->GpiNum > MAX_UINT32 ||
          EFI_ERROR(GetGpiPadRegisters((UINT32)Gpi->GpiNum, &PadId, &Bit, &EnableAddress, &StatusAddress))) {
        return EFI_INVALID_PARAMETER;
      }
      Record->Source = kGpiTemplate;
      Record->Source.Enable[0].Address = EnableAddress;
      Record->Source.Enable[0].Bit = Bit;
      Record->Source.Status.Address = StatusAddress;
      Record->Source.Status.Bit = Bit;
      // The script entry sets one bit and keeps the rest: bit 5 gives Or 0x20 with an And mask of
      // all ones. It covers S3 resume only; PiRegister enables the live register.
      UINT32 Or = 1u << Bit, And = 0xFFFFFFFFu;
      S3BootScriptSaveMemReadWrite(S3BootScriptWidthUint32, EnableAddress, &Or, &And);
      return EFI_SUCCESS;
    }
    case SmiTypePowerButton: {
      CONST EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT *Button =
          (CONST EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT *)Record->Context;
      if ((UINT32)Button->Phase > EfiPowerButtonExit) return EFI_INVALID_PARAMETER;
      Record->Source = kPowerButtonSource;
      return EFI_SUCCESS;
    }
    case SmiTypePeriodicTimer: {
      CONST EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT *Timer =
          (CONST EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT *)Record->Context;
      if (Timer->SmiTickInterval == 0) return EFI_INVALID_PARAMETER;
      INTN Row = IntervalRow(Timer->SmiTickInterval);
      // An interval outside the table returns success but leaves the source empty, which
      // PiRegister then reports as EFI_INVALID_PARAMETER.
      if (Row < 0) return EFI_SUCCESS;
      Record->Source = kPeriodicSources[mIntervals[Row].Class];
      // Through this hook PiRegister recalculates the timer rates in place of a plain status
      // clear.
      Record->ClearSource = ProgramPeriodicTimers;
      return EFI_SUCCESS;
    }
    default: return EFI_INVALID_PARAMETER;
  }
}

// Takes a GPI enable back out of the S3 boot script, so a resume does not re-arm a GPI without a record.
VOID ForgetGpiEnable(CONST SMI_DATABASE_RECORD *Record) {
  // For bit 5 the And mask is 0xFFFFFFDF. The script replays in order, so this later entry undoes
  // the one FillRecord added.
  UINT32 And = ~(1u << Record->Source.Enable[0].Bit), Or = 0;
  S3BootScriptSaveMemReadWrite(S3BootScriptWidthUint32, Record->Source.Enable[0].Address, &Or, &And);
}

// Shared by the six protocols. The steps are to find the block from This, build a record from the
// tables for its type, let FillRecord choose the source, link the record, clear old status and
// enable the source last. Failures before the linking free the record and leave the database
// unchanged.
EFI_STATUS EFIAPI PiRegister(CONST VOID *This, EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction, VOID *RegisterContext,
                             EFI_HANDLE *DispatchHandle) {
  DISPATCH_PROTOCOL_BLOCK *Block = BlockOf(This);
  if (Block == NULL || Block->Signature != DISPATCH_PROTOCOL_SIGNATURE || DispatchFunction == NULL ||
      RegisterContext == NULL || DispatchHandle == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  if (mLocked) return EFI_ACCESS_DENIED;
  SMI_DATABASE_RECORD *Record = (SMI_DATABASE_RECORD *)AllocateRuntimeZeroPool(sizeof(SMI_DATABASE_RECORD));
  if (Record == NULL) return EFI_OUT_OF_RESOURCES;
  UINTN Type = Block->Type;
  Record->Signature = SMI_DATABASE_RECORD_SIGNATURE;
  Record->DispatchFunction = DispatchFunction;
  Record->Type = (UINT32)Type;
  Record->GetContext = kContextOps[Type].GetContext;
  Record->CompareContext = kContextOps[Type].CompareContext;
  Record->GetCommBuffer = kContextOps[Type].GetCommBuffer;
  Record->Source = kEmptySource;
  // Must precede FillRecord, which checks most types through the record's own copy.
  CopyMem(Record->Context, RegisterContext, kContextBytes[Type]);
  EFI_STATUS Status = FillRecord(Record, RegisterContext);
  if (!EFI_ERROR(Status) && SourceIsEmpty(&Record->Source)) Status = EFI_INVALID_PARAMETER;
  if (EFI_ERROR(Status)) {
    FreePool(Record);
    return Status;
  }
  // The record has to be in the list before ClearSource runs, since ProgramPeriodicTimers walks
  // the database and would otherwise leave the new timer out of the rate.
  InsertTailList(&mSmiDatabase, &Record->Link);
  if (Record->ClearSource != NULL) {
    Record->ClearSource(&Record->Source);
  } else {
    // Clearing before enabling keeps an event from before the registration from reaching the new
    // handler.
    ClearSourceStatus(&Record->Source);
  }
  EnableSmiSource(&Record->Source);
  *DispatchHandle = &Record->Link;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PiUnRegister(CONST VOID *This, EFI_HANDLE DispatchHandle) {
  DISPATCH_PROTOCOL_BLOCK *Block = BlockOf(This);
  if (Block == NULL || DispatchHandle == NULL) return EFI_INVALID_PARAMETER;
  if (mLocked) return EFI_ACCESS_DENIED;
  SMI_DATABASE_RECORD *Record = FindSmiRecord(DispatchHandle);
  // A handle is accepted only through the protocol that issued it, so a GPI handle passed to the
  // Sx protocol is refused.
  if (Record == NULL || Record->Type != Block->Type) return EFI_INVALID_PARAMETER;
  // Must run while the record is still valid, as the address and bit are taken from its source.
  if (Record->Type == SmiTypeGpi) ForgetGpiEnable(Record);
  return RemoveValidSmiRecord(Record);
}

// Walks the interval table from longest to shortest. The caller starts with a NULL pointer, passes
// back each pointer it receives and gets NULL after the last row.
EFI_STATUS EFIAPI GetNextShorterInterval(CONST EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *This,
                                         UINT64 **SmiTickInterval) {
  if (SmiTickInterval == NULL) return EFI_INVALID_PARAMETER;
  if (*SmiTickInterval == NULL) {
    *SmiTickInterval = &mIntervals[0].Interval;
    return EFI_SUCCESS;
  }
  for (UINTN Row = 0; Row < kIntervalCount; Row++) {
    // The position is recognised by address, not by value, so a pointer to the caller's own copy
    // of an interval ends in EFI_INVALID_PARAMETER.
    if (*SmiTickInterval == &mIntervals[Row].Interval) {
      *SmiTickInterval = Row + 1 < kIntervalCount ? &mIntervals[Row + 1].Interval : NULL;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

// ---- periodic-timer control ----
SMI_DATABASE_RECORD *PeriodicRecord(EFI_HANDLE Handle) {
  SMI_DATABASE_RECORD *Record = FindSmiRecord(Handle);
  if (Record == NULL || Record->Type != SmiTypePeriodicTimer) return NULL;
  if (IntervalRow(((EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT *)Record->Context)->SmiTickInterval) < 0) return NULL;
  return Record;
}

// Stops the hardware timer of the whole class, so other registrations in that class pause too.
// Elapsed times are kept, and a new registration in the class enables the timer again.
EFI_STATUS EFIAPI TimerPause(CHIPSET_PERIODIC_TIMER_CONTROL_PROTOCOL *This, EFI_HANDLE DispatchHandle) {
  SMI_DATABASE_RECORD *Record = PeriodicRecord(DispatchHandle);
  if (Record == NULL) return EFI_INVALID_PARAMETER;
  DisableSmiSource(&kPeriodicSources[ClassOf(&Record->Source)]);
  return EFI_SUCCESS;
}

// Restarts the class timer; the records carry on from the elapsed time they had reached.
EFI_STATUS EFIAPI TimerResume(CHIPSET_PERIODIC_TIMER_CONTROL_PROTOCOL *This, EFI_HANDLE DispatchHandle) {
  SMI_DATABASE_RECORD *Record = PeriodicRecord(DispatchHandle);
  if (Record == NULL) return EFI_INVALID_PARAMETER;
  EnableSmiSource(&kPeriodicSources[ClassOf(&Record->Source)]);
  return EFI_SUCCESS;
}

CHIPSET_PERIODIC_TIMER_CONTROL_PROTOCOL mTimerControl = {TimerPause, TimerResume};

}  // namespace

// Recomputes both classes from the records in the database and sets each hardware timer to the
// shortest interval needed, or disables it when nobody uses it. Source does not limit the
// recalculation; it only tells which class has its pending status cleared.
VOID ProgramPeriodicTimers(CONST SMI_SOURCE_DESCRIPTOR *Source) {
  for (PERIODIC_CLASS &Class : mClasses) {
    Class.Count = 0;
    // Starting at the maximum lets the first record of the class set the value.
    Class.Shortest = MAX_UINT64;
  }
  for (LIST_ENTRY *Link = GetFirstNode(&mSmiDatabase); !IsNull(&mSmiDatabase, Link);
       Link = GetNextNode(&mSmiDatabase, Link)) {
    SMI_DATABASE_RECORD *Record = RECORD_FROM_LINK(Link);
    if (Record->Type != SmiTypePeriodicTimer) continue;
    UINT64 Interval = ((EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT *)Record->Context)->SmiTickInterval;
    INTN Row = IntervalRow(Interval);
    if (Row < 0) return;
    PERIODIC_CLASS &Class = mClasses[mIntervals[Row].Class];
    Class.Count++;
    if (Interval < Class.Shortest) Class.Shortest = Interval;
  }
  if (mClasses[0].Count == 0) {
    DisableSmiSource(&kPeriodicSources[0]);
  } else {
    // In this field a shorter interval has the larger code: 80000000 gives 3, 160000000 gives 2,
    // 320000000 gives 1 and 640000000 gives 0.
    UINT8 Rate = mClasses[0].Shortest <= 80000000 ? 3 : mClasses[0].Shortest <= 160000000 ? 2
                 : mClasses[0].Shortest <= 320000000 ? 1 : 0;
    // The rate shares its byte with other settings, so only the masked bits are replaced.
    PciExpressAndThenOr8(PchPci::kPmc + PmcRegs::kGenPmCon1, (UINT8)~PmcRegs::kPeriodicSmiRateMask, Rate);
    if (Source->Status.Bit == 14) WriteSourceBit(&kPeriodicSources[0].Status, 1, TRUE);
  }
  if (mClasses[1].Count == 0) {
    DisableSmiSource(&kPeriodicSources[1]);
  } else {
    UINT64 Shortest = mClasses[1].Shortest;
    // Here the code grows with the interval: 15000 gives 0x00, 160000 gives 0x40, 320000 gives
    // 0x80 and 640000 gives 0xC0.
    UINT8 Rate = Shortest <= 15000 ? 0x00 : Shortest <= 160000 ? 0x40 : Shortest <= 320000 ? 0x80 : 0xC0;
    PciExpressAndThenOr8(PchPci::kPmc + PmcRegs::kGenPmCon3, PmcRegs::kSecondSmiRateKeep, Rate);
    if (Source->Status.Bit == 6) {
      // The source is off while its status is cleared and comes back on only afterwards.
      DisableSmiSource(&kPeriodicSources[1]);
      WriteSourceBit(&kPeriodicSources[1].Status, 1, TRUE);
      EnableSmiSource(&kPeriodicSources[1]);
    }
  }
}

EFI_STATUS InstallPiDispatchProtocols(EFI_HANDLE *Handle) {
  for (UINTN Index = 0; Index < SMI_PI_TYPE_COUNT; Index++) {
    // All six protocols go onto the one handle. The address published is that of the Interface
    // union inside mBlocks, which is what BlockOf later looks for.
    gSmst->SmmInstallProtocolInterface(Handle, mBlocks[Index].Guid, EFI_NATIVE_INTERFACE, &mBlocks[Index].Interface);
  }
  return EFI_SUCCESS;
}

EFI_STATUS InstallPeriodicTimerControl(EFI_HANDLE *Handle) {
  return gSmst->SmmInstallProtocolInterface(Handle, &gChipsetPeriodicTimerControlProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &mTimerControl);
}
