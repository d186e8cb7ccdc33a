/** @file
  The chipset dispatch protocols: TCO, root-port, ACPI, GPIO-unlock and
  miscellaneous SMI sources, each a chipset record of the database.
**/
#include "ChipsetSmiDispatch.h"

#include <IndustryStandard/Pci.h>
#include <Register/LpcRegs.h>
#include <Register/PchRootPortRegs.h>
#include <Register/RtcRegs.h>
#include <Register/SpiRegs.h>

#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/S3BootScriptLib.h>
#include <Library/SmmServicesTableLib.h>

namespace {

// Registers callbacks for the chipset SMI sources and clears those sources when they fire. Each
// row of kSources names a source's enable bits, its status bit and its top-level status, and the
// row number doubles as the SourceIndex of the database record. A register call adds the record
// first, then gives it a special clear routine where the source needs one, and only then clears
// old status and sets the enables. Unregister calls pass through UnRegisterOwn, which accepts a
// handle only if it is a live chipset record in the protocol's index range. Once mLocked is set,
// both registration and removal are refused.
#define TCO_STS(Offset, BitNumber) SMI_BIT_TCO(Offset, BitNumber)
#define LPC_BIT(Register, Size, BitNumber) SMI_BIT_PCI(31, 0, Register, Size, BitNumber)  // PchPci::kLpc
#define SPI_BIT(Register, Size, BitNumber) SMI_BIT_PCI(31, 5, Register, Size, BitNumber)  // PchPci::kSpi
// The ACPI rows use 4-byte GPE0 and 2-byte PM1 accesses. PM1 status and PM1 enable are separate
// 16-bit registers, so a wider access would touch both.
#define GPE0_EN_BIT(BitNumber) SMI_BIT_ACPI(AcpiIoRegs::kGpe0Enable, 4, BitNumber)
#define GPE0_STS_BIT(BitNumber) SMI_BIT_ACPI(AcpiIoRegs::kGpe0Status, 4, BitNumber)
#define PM1_EN_BIT(BitNumber) SMI_BIT_ACPI(AcpiIoRegs::kPm1Enable, 2, BitNumber)
#define PM1_STS_BIT(BitNumber) SMI_BIT_ACPI(AcpiIoRegs::kPm1Status, 2, BitNumber)

// Chipset sources by index (0 to 20; 16 is the eSPI slave SMI, 21 the IO-trap slots).
constexpr SMI_SOURCE_DESCRIPTOR kSources[] = {
    /* 0 CpuSmi */ {0, {SMI_EN_BIT(13), SMI_BIT_NONE}, TCO_STS(TcoRegs::kTco1Status, 10), SMI_STS_BIT(13)},
    /* 1 TcoTimeout */ {0, {SMI_EN_BIT(13), SMI_BIT_NONE}, TCO_STS(TcoRegs::kTco1Status, 3), SMI_STS_BIT(13)},
    /* 2 OsTco */ {0, {SMI_EN_BIT(13), SMI_BIT_NONE}, TCO_STS(TcoRegs::kTco1Status, 1), SMI_STS_BIT(13)},
    /* 3 Nmi */ {0, {TCO_STS(TcoRegs::kTco1Control, 9), SMI_BIT_NONE}, TCO_STS(TcoRegs::kTco1Status, 0), SMI_BIT_NONE},
    /* 4 Intruder */ {0, {SMI_EN_BIT(13), TCO_STS(TcoRegs::kTco2Control, 2)}, TCO_STS(TcoRegs::kTco2Status, 0), SMI_STS_BIT(13)},
    /* 5 SpiBiosWrite */ {0, {SMI_EN_BIT(13), SPI_BIT(SpiRegs::kBiosControl, 4, 1)}, SPI_BIT(SpiRegs::kBiosControl, 4, 8), SMI_STS_BIT(13)},
    /* 6 LpcBiosWrite */ {0, {SMI_EN_BIT(13), LPC_BIT(LpcRegs::kBiosControl, 1, 1)}, TCO_STS(TcoRegs::kTco1Status, 8), SMI_STS_BIT(13)},
    /* 7 NewCentury */ {0, {SMI_EN_BIT(13), SMI_BIT_NONE}, TCO_STS(TcoRegs::kTco1Status, 7), SMI_STS_BIT(13)},
    /* 8 HotPlug */ {0, {SMI_BIT_PCI(0, 0, PchRootPortRegs::kMiscPortConfig, 4, 1), SMI_BIT_NONE}, SMI_BIT_PCI(0, 0, PchRootPortRegs::kSmiStatusDword, 4, 1), SMI_STS_BIT(20)},
    /* 9 LinkActive */ {0, {SMI_BIT_PCI(0, 0, PchRootPortRegs::kMiscPortConfig, 4, 1), SMI_BIT_NONE}, SMI_BIT_PCI(0, 0, PchRootPortRegs::kSmiStatusDword, 4, 4), SMI_STS_BIT(20)},
    /* 10 LinkEq */ {0, {SMI_BIT_PCI(0, 0, PchRootPortRegs::kEqualizationControl, 4, 21), SMI_BIT_NONE}, SMI_BIT_PCI(0, 0, PchRootPortRegs::kSmiStatusDword, 4, 5), SMI_STS_BIT(20)},
    /* 11 Pme */ {1, {GPE0_EN_BIT(11), SMI_BIT_NONE}, GPE0_STS_BIT(11), SMI_STS_BIT(9)},
    /* 12 PmeB0 */ {1, {GPE0_EN_BIT(13), SMI_BIT_NONE}, GPE0_STS_BIT(13), SMI_STS_BIT(9)},
    /* 13 RtcAlarm */ {1, {PM1_EN_BIT(10), SMI_BIT_NONE}, PM1_STS_BIT(10), SMI_STS_BIT(8)},
    /* 14 TimerOverflow */ {1, {PM1_EN_BIT(0), SMI_BIT_NONE}, PM1_STS_BIT(0), SMI_STS_BIT(8)},
    /* 15 GpioUnlock */ {0, {SMI_EN_BIT(27), SMI_BIT_NONE}, SMI_STS_BIT(27), SMI_STS_BIT(27)},
    /* 16 eSPI slave */ {0, {SMI_EN_BIT(28), SMI_BIT_NONE}, SMI_STS_BIT(28), SMI_STS_BIT(28)},
    /* 17 SerialIrq */ {0, {SMI_BIT_NONE, SMI_BIT_NONE}, SMI_STS_BIT(15), SMI_STS_BIT(15)},
    /* 18 Microcontroller */ {0, {SMI_EN_BIT(11), SMI_BIT_NONE}, SMI_STS_BIT(11), SMI_STS_BIT(11)},
    /* 19 Smbus */ {0, {SMI_BIT_NONE, SMI_BIT_NONE}, SMI_STS_BIT(16), SMI_STS_BIT(16)},
    /* 20 SpiAsync */ {0, {SPI_BIT(SpiRegs::kBiosControl, 4, 11), SMI_BIT_NONE}, SPI_BIT(SpiRegs::kBiosControl, 4, 10), SMI_STS_BIT(26)},
};

// The root-port descriptors keep the device and function of the last registration of each kind.
SMI_SOURCE_DESCRIPTOR mRootPortSources[3] = {kSources[8], kSources[9], kSources[10]};

// The TCO summary bit in the SMI status register, shared by nearly all the TCO rows. The clear
// routines write it after the source's own status bit.
constexpr SMI_BIT_DESCRIPTOR kTcoTopLevel = SMI_STS_BIT(13);
constexpr UINT32 kSpiBiosControl = PchPci::kSpi + SpiRegs::kBiosControl;
// The fixed address at which SpiAsyncClear expects the SPI controller's registers; it is put back
// there if the BAR holds something else.
constexpr UINT32 kSpiAsyncBar = AddressMap::kPchSpiBar;

// Clears a status bit that is slow to drop. It goes on to the top-level bit whether or not the
// wait succeeded. HandleNewCentury calls it too, with the row of the century source.
VOID IntruderClear(CONST SMI_SOURCE_DESCRIPTOR *Source) {
  WriteSourceBit(&Source->Status, 1, TRUE);
  // The status takes a moment to drop; a status stuck at 1 must not hang the SMI.
  WaitSourceBitClear(&Source->Status);
  WriteSourceBit(&kTcoTopLevel, 1, TRUE);
}

VOID SpiBiosWriteClear(CONST SMI_SOURCE_DESCRIPTOR *Source) {
  // BIOS control holds the status bits of two sources, and both clear when written as 1. The write
  // sets this source's status bit and forces the asynchronous one to 0, so a pending asynchronous
  // event is not lost by writing back what was read.
  UINT32 Value = PciExpressRead32(kSpiBiosControl);
  PciExpressWrite32(kSpiBiosControl, (Value & ~(1u << SpiRegs::kAsyncSmiStatusBit)) | (1u << SpiRegs::kBiosWriteStatusBit));
  WriteSourceBit(&kTcoTopLevel, 1, TRUE);
}

// Fits HandleNewCentury to the ClearSource signature. The argument is not used because that
// routine works on row 7 by itself.
VOID NewCenturyClear(CONST SMI_SOURCE_DESCRIPTOR *Source) { HandleNewCentury(); }

// Clears the event where it arises, by writing the cycle-done flag in the controller's
// memory-mapped registers, and not through the PCI status bit named in row 20.
VOID SpiAsyncClear(CONST SMI_SOURCE_DESCRIPTOR *Source) {
  // The mask drops the flag bits at the low end of the BAR, so only the address is compared. The
  // access below uses the fixed address, so the BAR must hold it first.
  if ((PciExpressRead32(PchPci::kSpi + SpiRegs::kBar0) & SpiRegs::kBarMask) != kSpiAsyncBar) {
    PciExpressWrite32(PchPci::kSpi + SpiRegs::kBar0, kSpiAsyncBar);
    // Without memory-space decoding the controller would not answer at the address just
    // programmed.
    PciExpressOr8(PchPci::kSpi + PCI_COMMAND_OFFSET, EFI_PCI_COMMAND_MEMORY_SPACE);
  }
  MmioOr32(kSpiAsyncBar + SpiRegs::kHsfsc, SpiRegs::kCycleDone);
}

// The BIOS-control enables are lost with the power in S3 and no other entry
// of the boot script sets them: record them for the resume, with both status
// bits (write one to clear) written as 0.
VOID RecordSpiBiosControlBit(UINT32 Bit) {
  // Bit is a mask, not a bit number: one caller passes kBiosLockEnable, the other shifts 1 by its
  // bit number. Both values are held in locals because the boot-script call takes their addresses.
  UINT32 Or = Bit;
  // On resume the register is read, ANDed with this and ORed with the bit. A second call for the
  // other source therefore adds its enable without undoing the first.
  UINT32 And = ~(UINT32)((1u << SpiRegs::kBiosWriteStatusBit) | (1u << SpiRegs::kAsyncSmiStatusBit));
  (void)S3BootScriptSavePciCfgReadWrite(S3BootScriptWidthUint32,
                                        S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(0, 31, 5, SpiRegs::kBiosControl), &Or, &And);
}

// The LPC bridge's BIOS-control lock is lost in S3 the same way: recorded
// only once its source is armed, as one byte (the write-one-to-clear status
// bits lie in the byte above).
VOID RecordLpcBiosLock() {
  UINT8 Or = (UINT8)LpcRegs::kBiosLockEnable;
  // All ones keeps the rest of the byte as the resume finds it, so the replay only adds the lock
  // bit.
  UINT8 And = 0xFF;
  (void)S3BootScriptSavePciCfgReadWrite(S3BootScriptWidthUint8,
                                        S3_BOOT_SCRIPT_LIB_PCI_ADDRESS(0, 31, 0, LpcRegs::kBiosControl), &Or, &And);
}

// A handle is the address of the record's Link member, so this only subtracts an offset and checks
// nothing. Use it just on a handle AddChipsetSmiRecord has returned with success; handles from
// callers go through FindSmiRecord.
SMI_DATABASE_RECORD *RecordOf(EFI_HANDLE Handle) { return BASE_CR(Handle, SMI_DATABASE_RECORD, Link); }

// Status goes first: an event latched while the source was off would otherwise raise an SMI as
// soon as the enable is set.
VOID ArmWithStatusClear(CONST SMI_SOURCE_DESCRIPTOR *Source) {
  ClearSourceStatus(Source);
  EnableSmiSource(Source);
}

// TCO sources 0-4 and 6: record, clear routine, status clear, enable.
EFI_STATUS RegisterTco(UINTN Index, CHIPSET_SMI_CALLBACK Callback, EFI_HANDLE *DispatchHandle) {
  // The lock is tested before the arguments, so after locking even a NULL callback gets
  // EFI_ACCESS_DENIED.
  if (mLocked) return EFI_ACCESS_DENIED;
  if (Callback == NULL || DispatchHandle == NULL) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = AddChipsetSmiRecord(&kSources[Index], (VOID *)Callback, (INT32)Index, DispatchHandle);
  // On failure the handle may not point to a record, so return before RecordOf uses it and before
  // the hardware is touched.
  if (EFI_ERROR(Status)) return Status;
  // Set before arming, so the record has the right clear routine by the time the source can fire.
  // Row 4, the intruder source, needs the version that waits for its status to drop.
  RecordOf(*DispatchHandle)->ClearSource = Index == 4 ? IntruderClear : TcoDefaultClear;
  ArmWithStatusClear(&kSources[Index]);
  return EFI_SUCCESS;
}

// Sources whose only arming is the status clear and the enable (ACPI, GPIO unlock, serial IRQ, ...).
// The source is armed only with its record: an armed source without one is never cleared.
EFI_STATUS RegisterPlain(UINTN Index, CHIPSET_SMI_CALLBACK Callback, EFI_HANDLE *DispatchHandle) {
  if (mLocked) return EFI_ACCESS_DENIED;
  if (Callback == NULL || DispatchHandle == NULL) return EFI_INVALID_PARAMETER;
  // Unlike RegisterTco, this keeps the ClearSource that AddChipsetSmiRecord left in the record.
  EFI_STATUS Status = AddChipsetSmiRecord(&kSources[Index], (VOID *)Callback, (INT32)Index, DispatchHandle);
  if (EFI_ERROR(Status)) return Status;
  ArmWithStatusClear(&kSources[Index]);
  return EFI_SUCCESS;
}

// UnRegister of the chipset protocols: only live records of the protocol's own sources.
EFI_STATUS UnRegisterOwn(EFI_HANDLE Handle, INT32 First, INT32 Last, SMI_DATABASE_RECORD **Record) {
  // Here NULL is tested before the lock, the reverse of the register routines.
  if (Handle == NULL) return EFI_INVALID_PARAMETER;
  if (mLocked) return EFI_ACCESS_DENIED;
  *Record = FindSmiRecord(Handle);
  // SourceIndex has meaning only for chipset records, so the type is tested before the range.
  // First and Last are both included. A refused record may still be left in *Record, so callers
  // must look at the status first.
  if (*Record == NULL || (*Record)->Type != SmiTypeChipset || (*Record)->SourceIndex < First ||
      (*Record)->SourceIndex > Last) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// ---- TCO ----
#define TCO_MEMBER(Name, Index)                                                                              \
  EFI_STATUS EFIAPI Name(CHIPSET_TCO_SMI_DISPATCH_PROTOCOL *This, CHIPSET_SMI_CALLBACK Callback,             \
                         EFI_HANDLE *DispatchHandle) {                                                        \
    return RegisterTco(Index, Callback, DispatchHandle);                                                     \
  }
// The number is the row in kSources and also becomes the record's SourceIndex. Moving a row means
// changing these uses, the index constants in the header and the ranges passed to UnRegisterOwn
// together.
TCO_MEMBER(RegisterCpuSmi, 0)
TCO_MEMBER(RegisterTcoTimeout, 1)
TCO_MEMBER(RegisterOsTcoSmi, 2)
TCO_MEMBER(RegisterNmi, 3)
TCO_MEMBER(RegisterIntruderDetect, 4)

EFI_STATUS EFIAPI RegisterSpiBiosWrite(CHIPSET_TCO_SMI_DISPATCH_PROTOCOL *This, CHIPSET_SMI_CALLBACK Callback,
                                       EFI_HANDLE *DispatchHandle) {
  if (mLocked) return EFI_ACCESS_DENIED;
  if (Callback == NULL || DispatchHandle == NULL) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = AddChipsetSmiRecord(&kSources[5], (VOID *)Callback, 5, DispatchHandle);
  if (EFI_ERROR(Status)) return Status;
  // The clear routine must be in the record before the enables are written below.
  RecordOf(*DispatchHandle)->ClearSource = SpiBiosWriteClear;
  // Drops an event left from before registration, so that it does not fire once the enables are
  // on.
  SpiBiosWriteClear(&kSources[5]);
  UINT32 Value = PciExpressRead32(kSpiBiosControl);
  // Done by hand instead of with EnableSmiSource, so that both write-one-to-clear status bits go
  // out as 0. A read value of 0x501 becomes 0x001 after the mask and 0x003 with BIT1: the enable
  // is set and neither status is cleared.
  PciExpressWrite32(kSpiBiosControl, (Value & ~(BIT8 | BIT10)) | BIT1);
  // The second enable of row 5, in the SMI enable register. It comes after the SPI bit, so the
  // source itself is set up before its SMI is let through.
  IoOr32(mAcpiBase + AcpiIoRegs::kSmiEnable, BIT13);
  // Clears again whatever was latched while the two enables were being written.
  SpiBiosWriteClear(&kSources[5]);
  // Reached only when the record exists, so a failed registration leaves nothing for the resume to
  // replay.
  RecordSpiBiosControlBit(SpiRegs::kBiosLockEnable);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterLpcBiosWrite(CHIPSET_TCO_SMI_DISPATCH_PROTOCOL *This, CHIPSET_SMI_CALLBACK Callback,
                                       EFI_HANDLE *DispatchHandle) {
  if (mLocked) return EFI_ACCESS_DENIED;
  // With the eSPI interface enabled the LPC BIOS-write source does not exist: no record is added.
  UINT32 Espi = 0;
  // This test precedes the argument checks in RegisterTco, so with eSPI enabled even a NULL
  // callback gets EFI_UNSUPPORTED. In that case the BIOS-write callbacks go through the eSPI
  // protocol, whose group record uses the same index 6.
  SidebandRead(PchPid::kEspi, EspiRegs::kSlaveStatus, 4, &Espi);
  if (Espi & BIT0) return EFI_UNSUPPORTED;
  EFI_STATUS Status = RegisterTco(6, Callback, DispatchHandle);
  // The resume entry follows the arming and does not change the returned status.
  if (!EFI_ERROR(Status)) RecordLpcBiosLock();
  return Status;
}

EFI_STATUS EFIAPI RegisterNewCentury(CHIPSET_TCO_SMI_DISPATCH_PROTOCOL *This, CHIPSET_SMI_CALLBACK Callback,
                                     EFI_HANDLE *DispatchHandle) {
  if (mLocked) return EFI_ACCESS_DENIED;
  if (Callback == NULL || DispatchHandle == NULL) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = AddChipsetSmiRecord(&kSources[7], (VOID *)Callback, 7, DispatchHandle);
  if (EFI_ERROR(Status)) return Status;
  RecordOf(*DispatchHandle)->ClearSource = NewCenturyClear;
  // Removes a rollover that is already pending, before the enable is set. It takes the place of
  // the plain status clear because the RTC control bit has to be handled with it.
  HandleNewCentury();
  EnableSmiSource(&kSources[7]);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TcoUnRegister(CHIPSET_TCO_SMI_DISPATCH_PROTOCOL *This, EFI_HANDLE DispatchHandle) {
  SMI_DATABASE_RECORD *Record = NULL;
  // The range covers all TCO rows, so a BIOS-write handle is recognised here and then refused with
  // EFI_ACCESS_DENIED, not EFI_INVALID_PARAMETER.
  EFI_STATUS Status = UnRegisterOwn(DispatchHandle, 0, 7, &Record);
  if (EFI_ERROR(Status)) return Status;
  // BIOS-write protection stays for the life of the system.
  if (Record->SourceIndex == 5 || Record->SourceIndex == 6) return EFI_ACCESS_DENIED;
  return RemoveValidSmiRecord(Record);
}

// The values are matched to the members by position. The register functions share one signature,
// so two swapped entries would still compile and would arm the wrong source.
CHIPSET_TCO_SMI_DISPATCH_PROTOCOL mTco = {2,
                                          TcoUnRegister,
                                          RegisterCpuSmi,
                                          RegisterTcoTimeout,
                                          RegisterOsTcoSmi,
                                          RegisterNmi,
                                          RegisterIntruderDetect,
                                          RegisterSpiBiosWrite,
                                          RegisterLpcBiosWrite,
                                          RegisterNewCentury};

// ---- root ports ----
EFI_STATUS RegisterRootPort(UINTN Kind, CHIPSET_ROOT_PORT_SMI_CALLBACK Callback, UINTN RootPortIndex,
                            EFI_HANDLE *DispatchHandle) {
  if (mLocked) return EFI_ACCESS_DENIED;
  if (Callback == NULL || DispatchHandle == NULL) return EFI_INVALID_PARAMETER;
  UINTN Device = 0, Function = 0;
  // A port that does not exist is refused before anything is written.
  if (EFI_ERROR(GetRootPortDevFn(RootPortIndex, &Device, &Function))) return EFI_INVALID_PARAMETER;
  // A reference, not a copy: the address changes below stay in the table of this kind and replace
  // those of the port registered before.
  SMI_SOURCE_DESCRIPTOR &Source = mRootPortSources[Kind];
  // The layout is that of SMI_BIT_PCI: device from bit 19, function from bit 16, register in the
  // low 16 bits. Device 28, function 2 gives 0xE00000 | 0x20000 = 0xE20000.
  UINT64 DevFn = ((UINT64)Device << 19) | ((UINT64)Function << 16);
  // The mask keeps the register offset and drops the previous port. Without it the bits of two
  // ports would be ORed into a third address. Enable[1] is unused and the top-level bit is common
  // to all ports, so neither changes.
  Source.Enable[0].Address = (Source.Enable[0].Address & 0xFFFF) | DevFn;
  Source.Status.Address = (Source.Status.Address & 0xFFFF) | DevFn;
  EFI_STATUS Status =
      AddChipsetSmiRecord(&Source, (VOID *)Callback, (INT32)(CHIPSET_INDEX_ROOT_PORT_FIRST + Kind), DispatchHandle);
  if (EFI_ERROR(Status)) return Status;
  // Link equalization (Kind 2) gets its record only; its status is not cleared and its enable is
  // not set here.
  if (Kind != 2) ArmWithStatusClear(&Source);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RegisterHotPlug(CHIPSET_ROOT_PORT_SMI_DISPATCH_PROTOCOL *This,
                                  CHIPSET_ROOT_PORT_SMI_CALLBACK Callback, UINTN RootPortIndex,
                                  EFI_HANDLE *DispatchHandle) {
  return RegisterRootPort(0, Callback, RootPortIndex, DispatchHandle);
}
// Uses the same enable bit of the port as hot plug, bit 1 of kMiscPortConfig. The two are told
// apart by their status bits, 4 here and 1 for hot plug.
EFI_STATUS EFIAPI RegisterLinkActive(CHIPSET_ROOT_PORT_SMI_DISPATCH_PROTOCOL *This,
                                     CHIPSET_ROOT_PORT_SMI_CALLBACK Callback, UINTN RootPortIndex,
                                     EFI_HANDLE *DispatchHandle) {
  return RegisterRootPort(1, Callback, RootPortIndex, DispatchHandle);
}
EFI_STATUS EFIAPI RegisterLinkEqualization(CHIPSET_ROOT_PORT_SMI_DISPATCH_PROTOCOL *This,
                                           CHIPSET_ROOT_PORT_SMI_CALLBACK Callback, UINTN RootPortIndex,
                                           EFI_HANDLE *DispatchHandle) {
  return RegisterRootPort(2, Callback, RootPortIndex, DispatchHandle);
}
EFI_STATUS EFIAPI RootPortUnRegister(CHIPSET_ROOT_PORT_SMI_DISPATCH_PROTOCOL *This, EFI_HANDLE DispatchHandle) {
  SMI_DATABASE_RECORD *Record = NULL;
  // The range is the same 8 to 10 that RegisterRootPort forms from the first index plus Kind, so
  // any of the three kinds can be removed.
  EFI_STATUS Status = UnRegisterOwn(DispatchHandle, CHIPSET_INDEX_ROOT_PORT_FIRST, CHIPSET_INDEX_ROOT_PORT_LAST, &Record);
  return EFI_ERROR(Status) ? Status : RemoveValidSmiRecord(Record);
}

CHIPSET_ROOT_PORT_SMI_DISPATCH_PROTOCOL mRootPort = {1, RootPortUnRegister, RegisterHotPlug, RegisterLinkActive,
                                                     RegisterLinkEqualization};

// ---- ACPI ----
#define PLAIN_MEMBER(Protocol, Name, Index)                                                    \
  EFI_STATUS EFIAPI Name(Protocol *This, CHIPSET_SMI_CALLBACK Callback, EFI_HANDLE *DispatchHandle) { \
    return RegisterPlain(Index, Callback, DispatchHandle);                                   \
  }
// These uses serve three protocols, and the number is again the row in kSources. Rows 16 and 20
// are absent: the eSPI protocol registers the first and RegisterSpiAsync the second.
PLAIN_MEMBER(CHIPSET_ACPI_SMI_DISPATCH_PROTOCOL, RegisterPme, 11)
PLAIN_MEMBER(CHIPSET_ACPI_SMI_DISPATCH_PROTOCOL, RegisterPmeB0, 12)
PLAIN_MEMBER(CHIPSET_ACPI_SMI_DISPATCH_PROTOCOL, RegisterRtcAlarm, 13)
PLAIN_MEMBER(CHIPSET_ACPI_SMI_DISPATCH_PROTOCOL, RegisterTimerOverflow, 14)
PLAIN_MEMBER(CHIPSET_GPIO_UNLOCK_SMI_DISPATCH_PROTOCOL, RegisterGpioUnlock, 15)
PLAIN_MEMBER(CHIPSET_MISC_SMI_DISPATCH_PROTOCOL, RegisterSerialIrq, 17)
PLAIN_MEMBER(CHIPSET_MISC_SMI_DISPATCH_PROTOCOL, RegisterMicrocontroller, 18)
PLAIN_MEMBER(CHIPSET_MISC_SMI_DISPATCH_PROTOCOL, RegisterSmbus, 19)

EFI_STATUS EFIAPI AcpiUnRegister(CHIPSET_ACPI_SMI_DISPATCH_PROTOCOL *This, EFI_HANDLE DispatchHandle) {
  SMI_DATABASE_RECORD *Record = NULL;
  // Limits this protocol to the four ACPI rows; a valid handle from another protocol gets
  // EFI_INVALID_PARAMETER.
  EFI_STATUS Status = UnRegisterOwn(DispatchHandle, 11, 14, &Record);
  return EFI_ERROR(Status) ? Status : RemoveValidSmiRecord(Record);
}
CHIPSET_ACPI_SMI_DISPATCH_PROTOCOL mAcpi = {1, AcpiUnRegister, RegisterPme, RegisterPmeB0, RegisterRtcAlarm,
                                            RegisterTimerOverflow};

EFI_STATUS EFIAPI GpioUnlockUnRegister(CHIPSET_GPIO_UNLOCK_SMI_DISPATCH_PROTOCOL *This, EFI_HANDLE DispatchHandle) {
  SMI_DATABASE_RECORD *Record = NULL;
  EFI_STATUS Status = UnRegisterOwn(DispatchHandle, 15, 15, &Record);
  return EFI_ERROR(Status) ? Status : RemoveValidSmiRecord(Record);
}
CHIPSET_GPIO_UNLOCK_SMI_DISPATCH_PROTOCOL mGpioUnlock = {1, GpioUnlockUnRegister, RegisterGpioUnlock};

// ---- miscellaneous ----
EFI_STATUS EFIAPI RegisterSpiAsync(CHIPSET_MISC_SMI_DISPATCH_PROTOCOL *This, CHIPSET_SMI_CALLBACK Callback,
                                   EFI_HANDLE *DispatchHandle) {
  if (mLocked) return EFI_ACCESS_DENIED;
  if (Callback == NULL || DispatchHandle == NULL) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = AddChipsetSmiRecord(&kSources[20], (VOID *)Callback, 20, DispatchHandle);
  if (EFI_ERROR(Status)) return Status;
  RecordOf(*DispatchHandle)->ClearSource = SpiAsyncClear;
  // Clears an old cycle-done flag first, so a transfer finished earlier does not raise an SMI when
  // BIT11 is set.
  SpiAsyncClear(&kSources[20]);
  UINT32 Value = PciExpressRead32(kSpiBiosControl);
  // BIT8 is the status of the BIOS-write source and is written as 0 to keep its event. BIT10 is
  // this source's own status and may be written back as 1. For example 0x502 becomes 0x402, then
  // 0xC02 with the enable.
  PciExpressWrite32(kSpiBiosControl, (Value & ~BIT8) | BIT11);
  SpiAsyncClear(&kSources[20]);
  // Passes a mask, hence the shift.
  RecordSpiBiosControlBit(1u << SpiRegs::kAsyncSmiEnableBit);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MiscUnRegister(CHIPSET_MISC_SMI_DISPATCH_PROTOCOL *This, EFI_HANDLE DispatchHandle) {
  SMI_DATABASE_RECORD *Record = NULL;
  EFI_STATUS Status = UnRegisterOwn(DispatchHandle, 17, 20, &Record);
  if (EFI_ERROR(Status)) return Status;
  // Row 20 can be removed only until the BIOS interface lock-down bit is set; after that its
  // record stays. Rows 17 to 19 do not depend on this bit.
  if (Record->SourceIndex == 20 && (PciExpressRead8(kSpiBiosControl) & SpiRegs::kBiosInterfaceLockDown)) return EFI_ACCESS_DENIED;
  return RemoveValidSmiRecord(Record);
}
CHIPSET_MISC_SMI_DISPATCH_PROTOCOL mMisc = {1, MiscUnRegister, RegisterSerialIrq, RegisterMicrocontroller,
                                            RegisterSmbus, RegisterSpiAsync};

}  // namespace

// A copy of row 17 visible outside this file; the eSPI code uses it for the group record of its
// sources 1 to 8.
CONST SMI_SOURCE_DESCRIPTOR mSerialIrqSource = kSources[17];
// The eSPI counterpart of row 6. Its status is bit 8 of LPC BIOS control, not a TCO status bit, so
// the register is accessed as 4 bytes instead of 1 to reach it.
CONST SMI_SOURCE_DESCRIPTOR mLpcBiosWriteGroupSource = {
    0, {SMI_EN_BIT(13), LPC_BIT(LpcRegs::kBiosControl, 4, 1)}, LPC_BIT(LpcRegs::kBiosControl, 4, 8), SMI_STS_BIT(13)};

// Used for the TCO rows without special needs and also for the eSPI BIOS-write group, so
// Source->Status may be a PCI bit as well as a TCO one.
VOID TcoDefaultClear(CONST SMI_SOURCE_DESCRIPTOR *Source) {
  WriteSourceBit(&Source->Status, 1, TRUE);
  WriteSourceBit(&kTcoTopLevel, 1, TRUE);
}

VOID HandleNewCentury(VOID) {
  CONST SMI_SOURCE_DESCRIPTOR &Source = kSources[7];
  // With no rollover pending nothing is written, so the routine can be called at registration as
  // well as from the clear path.
  if (!ReadSourceBit(&Source.Status)) return;
  // The RTC control bit is off only while the status is being cleared. The last write sets it
  // again, so no return may be added between the two.
  SidebandAndOr32(PchPid::kRtcControl, RtcRegs::kCenturyControl, ~RtcRegs::kCenturyRollover, 0);
  IntruderClear(&Source);
  SidebandAndOr32(PchPid::kRtcControl, RtcRegs::kCenturyControl, 0xFFFFFFFFu, RtcRegs::kCenturyRollover);
}

EFI_STATUS InstallChipsetDispatchProtocols(EFI_HANDLE *Handle) {
  // If *Handle is NULL the first call creates a handle, and the later calls add their protocols to
  // it. The interfaces are installed by pointer, so they must be objects that last, as these
  // globals are.
  gSmst->SmmInstallProtocolInterface(Handle, &gChipsetTcoSmiDispatchProtocolGuid, EFI_NATIVE_INTERFACE, &mTco);
  gSmst->SmmInstallProtocolInterface(Handle, &gChipsetRootPortSmiDispatchProtocolGuid, EFI_NATIVE_INTERFACE,
                                     &mRootPort);
  gSmst->SmmInstallProtocolInterface(Handle, &gChipsetAcpiSmiDispatchProtocolGuid, EFI_NATIVE_INTERFACE, &mAcpi);
  gSmst->SmmInstallProtocolInterface(Handle, &gChipsetGpioUnlockSmiDispatchProtocolGuid, EFI_NATIVE_INTERFACE,
                                     &mGpioUnlock);
  gSmst->SmmInstallProtocolInterface(Handle, &gChipsetMiscSmiDispatchProtocolGuid, EFI_NATIVE_INTERFACE, &mMisc);
  return EFI_SUCCESS;
}
