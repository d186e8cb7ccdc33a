/** @file
  Controller-hub facts and register paths for the chipset SMM drivers: which
  hub is present, its PCI Express root ports, the sideband register window,
  the power-management base and the GPIO community tables with pad helpers.
  Answers that depend only on the hardware are kept once known.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// Series, generation and stepping answers.
#define PCH_SERIES_DESKTOP 1
#define PCH_SERIES_MOBILE 2
#define PCH_SERIES_UNKNOWN 3
#define PCH_GENERATION_UNKNOWN 3
#define PCH_STEPPING_UNKNOWN 0x41

#include <Register/AddressMap.h>
#include <Register/GpioRegs.h>
#include <Register/PchPciDevices.h>
#include <Register/PchSidebandPorts.h>

// Register Offset of sideband port Port in the memory-mapped window.
constexpr UINT32 ChipsetSidebandAddress(UINT32 Port, UINT32 Offset) {
  return AddressMap::kPchSidebandBase | (Port << 16) | Offset;
}

// One row of a series' GPIO group table (offsets of 0xFFFFFFFF: no such register).
typedef struct {
  UINT32 CommunityPort;
  UINT32 PadOwnership;
  UINT32 HostOwnership;
  UINT32 GpiInterruptStatus;
  UINT32 GpiInterruptEnable;
  UINT32 GpiGpeStatus;
  UINT32 GpiGpeEnable;
  UINT32 GpiSmiStatus;
  UINT32 GpiSmiEnable;
  UINT32 NmiStatus;
  UINT32 NmiEnable;
  UINT32 PadConfigLock;
  UINT32 PadConfigLockTx;
  UINT32 PadConfigBase;
  UINT32 PadCount;
} CHIPSET_GPIO_GROUP_INFO;
static_assert(sizeof(CHIPSET_GPIO_GROUP_INFO) == 60, "fifteen UINT32 per group row");

#define CHIPSET_GPIO_NO_REGISTER GpioRegs::kNoRegister

UINT32 DetectPchSeries(VOID);
UINT32 DetectPchGeneration(VOID);
UINT32 DetectPchStepping(VOID);
UINT32 GetRootPortCount(VOID);

EFI_STATUS GetRootPortDevFn(UINTN Index, UINTN *Device, UINTN *Function);
EFI_STATUS GetRootPortIndex(UINTN Device, UINTN Function, UINTN *Index);

EFI_STATUS SidebandRead(UINT8 Port, UINT16 Offset, UINTN Width, VOID *Value);
EFI_STATUS SidebandWrite32(UINT8 Port, UINT16 Offset, UINT32 Value);
EFI_STATUS SidebandAndOr32(UINT8 Port, UINT16 Offset, UINT32 And, UINT32 Or);
// The and-or write fixed to PSF1 (PchPid::kPsf1) with an all-ones AND.
EFI_STATUS SidebandOr32(UINT16 Offset, UINT32 Or);

// PWRM's base register (PMC configuration 0x48) is the operating system's to
// write, and this reads it afresh at every call.
//
// Register bases the SMM drivers take from registers the operating system can
// write, and why no access of theirs lands in SMRAM or in DRAM. Where a check
// needs the memory map, it takes the host bridge's top of low DRAM (and top
// of upper DRAM) before the operating system runs, since it can rewrite
// those registers too.
// - PWRM, from GetPwrmBase in ChipsetInitSmm's SMIs (link trap, hot plug,
//   sleep preparation): its 64 KB window is checked before each use against
//   SMRAM and against the top of low DRAM the driver took at its entry; one
//   that overlaps SMRAM or lies below that top is not used.
// - PWRM in PowerLossPolicySmm: a copy taken at its entry, before the
//   operating system runs.
// - The USB controllers' BARs in AcpiPowerSmm's hand-off (64 bits): the
//   registers they reach are checked against SMRAM and against DRAM (below
//   the top of low DRAM, and from 4 GB up to the top of upper DRAM, both
//   taken at the driver's entry); a controller whose registers overlap
//   either is left alone.
// - The AHCI base in DriveUnlockResumeSmm's unlock: checked against SMRAM
//   over the port's registers, against the top of low DRAM (read on the
//   resume path, before the operating system runs again) and against 4 GB.
// - The LAN and USB 3 BARs in ChipsetInitSmm's sleep preparation: it writes
//   its own ranges, allocated at its entry, into them before any access.
// - SPI BAR 0 in the dispatcher's asynchronous-cycle clear: put back at its
//   fixed address before the access, which goes to that address.
// - The ACPI, TCO, SMBus, Super-I/O and I/O-trap bases: I/O space, which
//   holds no SMRAM and no DRAM.
// The sideband and PCI Express windows are fixed addresses, read from no
// register; GraphicsSettingSmm's configuration address comes from an SMM
// protocol, out of the operating system's reach.
EFI_STATUS GetPwrmBase(UINT32 *Base);

CONST CHIPSET_GPIO_GROUP_INFO *GetGpioGroupTable(UINTN *Count);
BOOLEAN IsGpioPadValid(UINT32 PadId);
EFI_STATUS GetGpioPadOwnership(UINT32 PadId, UINT32 *Owner);
EFI_STATUS GetGpioPadMode(UINT32 PadId, UINT32 *Mode);
EFI_STATUS SetGpioPadResetConfig(UINT32 PadId, UINT32 Value);
EFI_STATUS ClearGpioGroupSmiStatus(UINTN GroupIndex, UINTN RegisterIndex);
EFI_STATUS GetGpiPadRegisters(UINT32 GpiNum, UINT32 *PadId, UINT8 *Bit, UINT64 *EnableAddress,
                              UINT64 *StatusAddress);
