/** @file
  The SPI flash controller (0:31.5) through hardware sequencing, published as
  SPI_FLASH_PPI, and the processor strap override.

  The controller's BAR and the ACPI base are read again at every use: either
  can be moved by later steps of PEI.
**/
#include "SiliconInit.h"

#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Register/AcpiIoRegs.h>
#include <Register/SpiRegs.h>

namespace {

using namespace SpiRegs;
using AcpiIoRegs::kPmTimer;
using AcpiIoRegs::kPmTimerMask;
using AcpiIoRegs::kSmiEnable;

constexpr UINT32 kTicksPerPoll = 36;           // about 10 us at 3.579545 MHz
constexpr UINT32 kCyclePollLimit = 600000;     // about 6 s
// A PM timer that doesn't count (base not decoded) must not stall a poll for ever.
constexpr UINT32 kTimerReadLimit = 1000;

// This is both the smallest erase size and the unit in which the region registers give their base
// and limit.
constexpr UINT32 kBlock = 4 * 1024;
constexpr UINT32 kBigBlock = 64 * 1024;
constexpr UINT32 kDataWindow = kFdataSize;
// The controller's flash address is 27 bits wide.
constexpr UINT32 kFlashAddressSpace = 0x08000000;

// Indexed by SPI_CYCLE_TYPE, so the entries must stay in the order of that enum. RunCycles checks
// the cycle against SpiCycleMax before it looks here.
constexpr UINT8 kHardwareCycle[SpiCycleMax] = {kCycleRead,        kCycleWrite,       kCycleErase4K,    kCycleReadSfdp,
                                               kCycleReadJedecId, kCycleWriteStatus, kCycleReadStatus};
constexpr UINT8 kHardware64KErase = kCycleErase64K;

// Takes the BAR from configuration space and masks off the low bits that aren't part of the
// address.
UINTN SpiBar() { return PciExpressRead32(PchPci::kSpi + kBar0) & kBarMask; }

UINT16 CurrentAcpiBase() {
  UINT16 Base = 0;
  GetAcpiIoBase(&Base);
  return Base;
}

// Steps back from the embedded SpiPpi member to the structure that holds it, then checks the
// signature. NULL and a PPI with a foreign signature both give NULL, which the PPI functions turn
// into EFI_INVALID_PARAMETER.
SPI_FLASH_INSTANCE *InstanceOf(SPI_FLASH_PPI *This) {
  if (This == NULL) return NULL;
  auto *Instance = reinterpret_cast<SPI_FLASH_INSTANCE *>(reinterpret_cast<UINT8 *>(This) -
                                                          offsetof(SPI_FLASH_INSTANCE, SpiPpi));
  return Instance->Signature == SPI_FLASH_SIGNATURE ? Instance : NULL;
}

// Returns after the given number of ticks or after kTimerReadLimit reads, and doesn't tell the
// caller which. The caller therefore needs a limit of its own.
VOID WaitPmTicks(UINT32 Ticks) {
  UINT16 Base = CurrentAcpiBase();
  UINT32 Start = IoRead32(Base + kPmTimer) & kPmTimerMask;
  for (UINT32 Read = 0; Read < kTimerReadLimit; Read++) {
    UINT32 Now = IoRead32(Base + kPmTimer) & kPmTimerMask;
    // Masking the difference keeps it right when the counter wraps. With a 24-bit mask, a start of
    // 0xFFFFF0 and a reading of 0x000014 give 0x24, which is 36 ticks.
    if (((Now - Start) & kPmTimerMask) >= Ticks) return;
  }
}

// Polls until the controller is idle, then clears the done and error flags for the next cycle.
// FALSE means a timeout or, if ErrorCheck is set, a failed cycle. Without ErrorCheck, an error
// left by an earlier cycle is cleared and ignored.
BOOLEAN WaitSpiCycleDone(BOOLEAN ErrorCheck) {
  UINTN Bar = SpiBar();
  UINT32 Polls = 0;
  while (MmioRead32(Bar + kHsfsc) & kCycleInProgress) {
    if (++Polls > kCyclePollLimit) return FALSE;
    WaitPmTicks(kTicksPerPoll);
  }
  // Read before the flags are cleared, because the error bit still decides the result.
  UINT32 Status = MmioRead32(Bar + kHsfsc);
  // The flags are cleared by writing ones to them. The 16-bit write touches only the lower half of
  // the 32-bit register.
  MmioWrite16(Bar + kHsfsc, (UINT16)(kCycleDone | kCycleError));
  return (ErrorCheck && (Status & kCycleError)) ? FALSE : TRUE;
}

// Reads one descriptor word through an index and data register pair. The select must come directly
// before the read, since another select in between would change what kFdod returns.
UINT32 ReadDescriptor(UINTN Bar, UINT32 SectionAndIndex) {
  MmioAndThenOr32(Bar + kFdoc, ~kFdocMask, SectionAndIndex & kFdocMask);
  return MmioRead32(Bar + kFdod);
}

// Bytes of a component of this density, 0 when it can't be addressed.
UINT32 ComponentSize(UINT32 Density) {
  // Each step doubles the size from 512 KiB: density 5 gives 16 MiB, and 8 gives 128 MiB, the
  // whole 27-bit address space.
  if (Density > 8) return 0;
  return 0x80000u << Density;
}

// RunCycles sends these in one pass, without splitting at page boundaries.
bool IsSingleShot(SPI_CYCLE_TYPE Cycle) {
  return Cycle == SpiCycleReadJedecId || Cycle == SpiCycleReadStatus || Cycle == SpiCycleWriteStatus;
}
// Status register writes don't count here, so RunSpiCycle leaves the BIOS control register alone
// for them.
bool WritesFlash(SPI_CYCLE_TYPE Cycle) { return Cycle == SpiCycleWrite || Cycle == SpiCycleErase; }
bool SendsData(SPI_CYCLE_TYPE Cycle) { return Cycle == SpiCycleWrite || Cycle == SpiCycleWriteStatus; }
bool ReturnsData(SPI_CYCLE_TYPE Cycle) {
  return Cycle == SpiCycleRead || Cycle == SpiCycleReadSfdp || Cycle == SpiCycleReadJedecId ||
         Cycle == SpiCycleReadStatus;
}

// Loads the data window before a cycle starts. Counts that are multiples of 8 go as 32-bit words,
// others byte by byte. The words are built from single bytes, lowest first, so Buffer needs no
// alignment: 11 22 33 44 becomes 0x44332211. Count must not exceed kDataWindow, which RunCycles
// ensures.
VOID CopyToData(UINTN Bar, CONST UINT8 *Buffer, UINT32 Count) {
  if (Count % 8 == 0) {
    for (UINT32 Index = 0; Index < Count; Index += 4) {
      UINT32 Word = (UINT32)Buffer[Index] | ((UINT32)Buffer[Index + 1] << 8) | ((UINT32)Buffer[Index + 2] << 16) |
                    ((UINT32)Buffer[Index + 3] << 24);
      MmioWrite32(Bar + kFdata + Index, Word);
    }
  } else {
    for (UINT32 Index = 0; Index < Count; Index++) MmioWrite8(Bar + kFdata + Index, Buffer[Index]);
  }
}

// The reverse of CopyToData, with the same split. Exactly Count bytes of Buffer are written, even
// for odd counts.
VOID CopyFromData(UINTN Bar, UINT8 *Buffer, UINT32 Count) {
  if (Count % 8 == 0) {
    for (UINT32 Index = 0; Index < Count; Index += 4) {
      UINT32 Word = MmioRead32(Bar + kFdata + Index);
      Buffer[Index] = (UINT8)Word;
      Buffer[Index + 1] = (UINT8)(Word >> 8);
      Buffer[Index + 2] = (UINT8)(Word >> 16);
      Buffer[Index + 3] = (UINT8)(Word >> 24);
    }
  } else {
    for (UINT32 Index = 0; Index < Count; Index++) Buffer[Index] = MmioRead8(Bar + kFdata + Index);
  }
}

// SpiRegionAll spans the detected flash from address 0; other regions come from their register at
// each call. The outputs are written only on success.
EFI_STATUS GetRegion(SPI_FLASH_INSTANCE *Instance, SPI_REGION_TYPE Region, UINT32 *Base, UINT32 *Size) {
  if ((UINT32)Region >= SpiRegionMax || Base == NULL || Size == NULL) return EFI_INVALID_PARAMETER;
  if (Region == SpiRegionAll) {
    *Base = 0;
    *Size = Instance->FlashSize;
    return EFI_SUCCESS;
  }
  UINT32 Value = MmioRead32(SpiBar() + kFreg0 + 4 * (UINT32)Region);
  // Base and limit are in 4 KiB units, and the limit names the last block inside the region, hence
  // the extra block in the size. Fields 0x200 and 0x3FF give base 0x200000 and size 0x200000.
  UINT32 RegionBase = (Value & kRegionFieldMask) * kBlock;
  UINT32 RegionLimit = ((Value >> 16) & kRegionFieldMask) * kBlock;
  // Not present, or a limit below its base: no such region.
  if (Value == kRegionAbsent || RegionLimit < RegionBase) return EFI_DEVICE_ERROR;
  *Base = RegionBase;
  *Size = RegionLimit - RegionBase + kBlock;
  return EFI_SUCCESS;
}

// Checks the request, then splits it into hardware cycles and waits for each one. Address is
// relative to Region. RunSpiCycle wraps this with SMI masking and the write enable, so other code
// should go through that. A ByteCount of 0 that passes the checks succeeds without starting a
// cycle.
EFI_STATUS RunCycles(SPI_FLASH_INSTANCE *Instance, SPI_REGION_TYPE Region, SPI_CYCLE_TYPE Cycle, UINT32 Address,
                     UINT32 ByteCount, UINT8 *Buffer) {
  // Lets a cycle that is already running finish and clears old flags, so that an earlier error
  // isn't taken for one of ours.
  if (!WaitSpiCycleDone(FALSE)) return EFI_DEVICE_ERROR;

  UINT32 RegionBase = 0, RegionSize = 0;
  EFI_STATUS Status = GetRegion(Instance, Region, &RegionBase, &RegionSize);
  if (EFI_ERROR(Status)) return Status;
  // Written so that no operand can wrap.
  if (ByteCount > RegionSize || Address > RegionSize - ByteCount) return EFI_INVALID_PARAMETER;
  UINT32 HardwareAddress = RegionBase + Address;

  // Must come before the loop, which uses Cycle as a table index.
  if ((UINT32)Cycle >= SpiCycleMax) return EFI_INVALID_PARAMETER;
  // Erasing works on whole blocks. An unaligned request is refused, not rounded, because rounding
  // would erase data the caller didn't name.
  if (Cycle == SpiCycleErase && ((ByteCount % kBlock) != 0 || (HardwareAddress % kBlock) != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  // A single-shot cycle moves its whole count through the 64-byte data window at once.
  if (IsSingleShot(Cycle) && (ByteCount == 0 || ByteCount > kDataWindow)) return EFI_INVALID_PARAMETER;
  if (Cycle != SpiCycleErase && ByteCount != 0 && Buffer == NULL) return EFI_INVALID_PARAMETER;

  UINTN Bar = SpiBar();
  while (ByteCount != 0) {
    UINT32 Count = ByteCount;
    UINT8 HardwareCycle = kHardwareCycle[Cycle];
    if (Cycle == SpiCycleErase) {
      // One component: its capabilities hold for every address.
      UINT32 Caps = (Instance->ComponentCountMinusOne == 0 || HardwareAddress < Instance->Component1Start)
                        ? Instance->Component0Caps
                        : Instance->Component1Caps;
      // Both the remaining count and the address must be multiples of 64 KiB. Erasing 0x12000
      // bytes at 0xE000 takes two 4 KiB steps and then one 64 KiB step at 0x10000. A range that
      // doesn't end on a 64 KiB boundary is erased in 4 KiB steps throughout.
      if ((ByteCount % kBigBlock) == 0 && (HardwareAddress % kBigBlock) == 0 && (Caps & kCaps64KErase)) {
        Count = kBigBlock;
        HardwareCycle = kHardware64KErase;
      } else {
        Count = kBlock;
      }
    } else if (!IsSingleShot(Cycle)) {
      // No cycle crosses a 256-byte page, since a program cycle that ran past the page end would
      // wrap to its start. Reading 100 bytes at 0xF0 takes 16 bytes up to the boundary, then 64,
      // 16 and 4.
      UINT32 ToBoundary = 256 - (HardwareAddress & 0xFF);
      if (Count > ToBoundary) Count = ToBoundary;
      if (Count > kDataWindow) Count = kDataWindow;
      // Rounds a short piece down to a multiple of 8 so that it can be copied in words. A
      // remainder below 8 stays as it is, otherwise Count would become 0 and the loop would never
      // end.
      if (Count < kDataWindow && (Count & ~7u) != 0) Count &= ~7u;
    }

    // Data and address must be in place before the control write below sets the go bit.
    if (SendsData(Cycle)) CopyToData(Bar, Buffer, Count);
    MmioWrite32(Bar + kFaddr, HardwareAddress & kFaddrMask);
    UINT32 Control = MmioRead32(Bar + kHsfsc);
    // The count field holds one less than the number of bytes, so 64 bytes are written as 63. Only
    // the kControlKeep bits of the old value survive.
    Control = (Control & kControlKeep) | (((Count - 1) & kCountMask) << kCountShift) |
              ((UINT32)HardwareCycle << kCycleShift) | kGo;
    MmioWrite32(Bar + kHsfsc, Control);
    // Earlier pieces aren't undone: after a failure, part of the range may already be written or
    // erased.
    if (!WaitSpiCycleDone(TRUE)) return EFI_DEVICE_ERROR;
    if (ReturnsData(Cycle)) CopyFromData(Bar, Buffer, Count);

    HardwareAddress += Count;
    if (Buffer != NULL && Cycle != SpiCycleErase) Buffer += Count;
    ByteCount -= Count;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SpiReadFlash(SPI_FLASH_PPI *This, SPI_REGION_TYPE Region, UINT32 Address, UINT32 ByteCount,
                               UINT8 *Buffer) {
  SPI_FLASH_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) return EFI_INVALID_PARAMETER;
  return RunSpiCycle(Instance, Region, SpiCycleRead, Address, ByteCount, Buffer);
}

// Nothing is erased first. Programming NOR flash can only clear bits, so a range that needs ones
// must be erased beforehand.
EFI_STATUS EFIAPI SpiWriteFlash(SPI_FLASH_PPI *This, SPI_REGION_TYPE Region, UINT32 Address, UINT32 ByteCount,
                                UINT8 *Buffer) {
  SPI_FLASH_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) return EFI_INVALID_PARAMETER;
  return RunSpiCycle(Instance, Region, SpiCycleWrite, Address, ByteCount, Buffer);
}

EFI_STATUS EFIAPI SpiEraseFlash(SPI_FLASH_PPI *This, SPI_REGION_TYPE Region, UINT32 Address, UINT32 ByteCount) {
  SPI_FLASH_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) return EFI_INVALID_PARAMETER;
  return RunSpiCycle(Instance, Region, SpiCycleErase, Address, ByteCount, NULL);
}

// The flash address where a component starts; FALSE for a component that isn't there.
BOOLEAN ComponentStart(SPI_FLASH_INSTANCE *Instance, UINT8 Component, UINT32 *Start) {
  // Component numbers start at 0, so with a count field of 0 only component 0 passes.
  if (Component > Instance->ComponentCountMinusOne) return FALSE;
  *Start = Component == 0 ? 0 : Instance->Component1Start;
  return TRUE;
}

EFI_STATUS EFIAPI SpiReadSfdp(SPI_FLASH_PPI *This, UINT8 Component, UINT32 Address, UINT32 ByteCount,
                              UINT8 *Buffer) {
  SPI_FLASH_INSTANCE *Instance = InstanceOf(This);
  UINT32 Start = 0;
  if (Instance == NULL || !ComponentStart(Instance, Component, &Start)) return EFI_INVALID_PARAMETER;
  // Without this, the sum could wrap to a low address that passes the range check in RunCycles.
  if (Address > MAX_UINT32 - Start) return EFI_INVALID_PARAMETER;
  return RunSpiCycle(Instance, SpiRegionAll, SpiCycleReadSfdp, Start + Address, ByteCount, Buffer);
}

// The ID cycle has no data address; the component's start address only selects which chip answers.
EFI_STATUS EFIAPI SpiReadJedecId(SPI_FLASH_PPI *This, UINT8 Component, UINT32 ByteCount, UINT8 *Buffer) {
  SPI_FLASH_INSTANCE *Instance = InstanceOf(This);
  UINT32 Start = 0;
  if (Instance == NULL || !ComponentStart(Instance, Component, &Start)) return EFI_INVALID_PARAMETER;
  return RunSpiCycle(Instance, SpiRegionAll, SpiCycleReadJedecId, Start, ByteCount, Buffer);
}

EFI_STATUS EFIAPI SpiWriteStatus(SPI_FLASH_PPI *This, UINT32 ByteCount, UINT8 *Buffer) {
  SPI_FLASH_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) return EFI_INVALID_PARAMETER;
  // Once the configuration is locked down, the request is refused before SMIs are masked or a
  // cycle starts.
  if (MmioRead32(SpiBar() + kHsfsc) & kLockedDown) return EFI_ACCESS_DENIED;
  return RunSpiCycle(Instance, SpiRegionAll, SpiCycleWriteStatus, 0, ByteCount, Buffer);
}

EFI_STATUS EFIAPI SpiReadStatus(SPI_FLASH_PPI *This, UINT32 ByteCount, UINT8 *Buffer) {
  SPI_FLASH_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) return EFI_INVALID_PARAMETER;
  return RunSpiCycle(Instance, SpiRegionAll, SpiCycleReadStatus, 0, ByteCount, Buffer);
}

EFI_STATUS EFIAPI SpiGetRegionInfo(SPI_FLASH_PPI *This, SPI_REGION_TYPE Region, UINT32 *BaseAddress,
                                   UINT32 *RegionSize) {
  SPI_FLASH_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) return EFI_INVALID_PARAMETER;
  return GetRegion(Instance, Region, BaseAddress, RegionSize);
}

// Shared by both strap readers. A ByteCount of 0 asks for the size of the strap area, returned as
// two bytes, low byte first, so Buffer must then hold at least two bytes.
EFI_STATUS ReadStrap(SPI_FLASH_INSTANCE *Instance, UINT16 StrapBase, UINT16 StrapSize, UINT32 Offset,
                     UINT32 ByteCount, VOID *Buffer) {
  if (Buffer == NULL) return EFI_INVALID_PARAMETER;
  if (ByteCount == 0) {
    UINT8 *Out = static_cast<UINT8 *>(Buffer);
    Out[0] = (UINT8)StrapSize;
    Out[1] = (UINT8)(StrapSize >> 8);
    return EFI_SUCCESS;
  }
  // Comparing against the difference avoids a wrap in Offset + ByteCount. With 8 bytes of straps,
  // a 4-byte read may start at offset 4 at most.
  if (ByteCount > StrapSize || Offset > (UINT32)StrapSize - ByteCount) return EFI_INVALID_PARAMETER;
  return RunSpiCycle(Instance, SpiRegionDescriptor, SpiCycleRead, (UINT32)StrapBase + Offset, ByteCount,
                     static_cast<UINT8 *>(Buffer));
}

EFI_STATUS EFIAPI SpiReadPchSoftStrap(SPI_FLASH_PPI *This, UINT32 Offset, UINT32 ByteCount, VOID *Buffer) {
  SPI_FLASH_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) return EFI_INVALID_PARAMETER;
  return ReadStrap(Instance, Instance->PchStrapBase, Instance->PchStrapSize, Offset, ByteCount, Buffer);
}

EFI_STATUS EFIAPI SpiReadCpuSoftStrap(SPI_FLASH_PPI *This, UINT32 Offset, UINT32 ByteCount, VOID *Buffer) {
  SPI_FLASH_INSTANCE *Instance = InstanceOf(This);
  if (Instance == NULL) return EFI_INVALID_PARAMETER;
  return ReadStrap(Instance, Instance->CpuStrapBase, Instance->CpuStrapSize, Offset, ByteCount, Buffer);
}

}  // namespace

// Every flash operation of the PPI passes through here. The order matters: mask SMIs, unlock
// writes if needed, run the cycles, lock writes again, and only then restore SMIs.
EFI_STATUS RunSpiCycle(SPI_FLASH_INSTANCE *Instance, SPI_REGION_TYPE Region, SPI_CYCLE_TYPE Cycle, UINT32 Address,
                       UINT32 ByteCount, UINT8 *Buffer) {
  // No SMI may take the controller away in the middle of an operation.
  UINT16 AcpiBase = CurrentAcpiBase();
  // The whole register is saved, so SMIs that were off on entry stay off afterwards. BIT0 is the
  // global SMI enable.
  UINT32 SmiEnable = IoRead32(AcpiBase + kSmiEnable);
  IoWrite32(AcpiBase + kSmiEnable, SmiEnable & ~BIT0);
  UINT8 BiosControl = PciExpressRead8(PchPci::kSpi + kBiosControl);

  EFI_STATUS Status;
  // With this bit set, the flash accepts writes only from SMM, so the request fails here without
  // starting a cycle.
  if (WritesFlash(Cycle) && (BiosControl & kSmmWriteOnly)) {
    Status = EFI_ACCESS_DENIED;
  } else {
    if (WritesFlash(Cycle)) {
      PciExpressWrite8(PchPci::kSpi + kBiosControl,
                       (UINT8)((BiosControl & ~kReadConfig) | kWriteProtectDisable | kPrefetchEnable));
    }
    Status = RunCycles(Instance, Region, Cycle, Address, ByteCount, Buffer);
  }

  // Also runs after a failed or refused operation. Write protection is on afterwards, whatever it
  // was on entry, and the read configuration gets its old value back.
  if (WritesFlash(Cycle)) {
    UINT8 Now = PciExpressRead8(PchPci::kSpi + kBiosControl);
    PciExpressWrite8(PchPci::kSpi + kBiosControl,
                     (UINT8)((Now & ~(kWriteProtectDisable | kReadConfig)) | (BiosControl & kReadConfig)));
  }
  // Comes last: restoring it earlier would let an SMI handler run while the flash is still
  // writable.
  IoWrite32(CurrentAcpiBase() + kSmiEnable, SmiEnable);
  return Status;
}

// Fills in the PPI functions and the flash layout from the descriptor, but doesn't install the
// PPI. The capabilities and layout must be set before a function is called, because RunCycles and
// ReadStrap use them unchecked.
EFI_STATUS InitSpiInstance(SPI_FLASH_INSTANCE *Instance) {
  Instance->Signature = SPI_FLASH_SIGNATURE;
  Instance->Handle = 0;
  Instance->SpiPpi.Revision = SPI_FLASH_PPI_REVISION;
  Instance->SpiPpi.ReadFlash = SpiReadFlash;
  Instance->SpiPpi.WriteFlash = SpiWriteFlash;
  Instance->SpiPpi.EraseFlash = SpiEraseFlash;
  Instance->SpiPpi.ReadSfdp = SpiReadSfdp;
  Instance->SpiPpi.ReadJedecId = SpiReadJedecId;
  Instance->SpiPpi.WriteStatus = SpiWriteStatus;
  Instance->SpiPpi.ReadStatus = SpiReadStatus;
  Instance->SpiPpi.GetRegionInfo = SpiGetRegionInfo;
  Instance->SpiPpi.ReadPchSoftStrap = SpiReadPchSoftStrap;
  Instance->SpiPpi.ReadCpuSoftStrap = SpiReadCpuSoftStrap;
  Instance->AcpiBase = CurrentAcpiBase();
  Instance->PciCfgBase = SPI_PCI_CFG_BASE;

  UINTN Bar = SpiBar();
  Instance->Component0Caps = MmioRead32(Bar + kComponent0Caps);
  Instance->Component1Caps = MmioRead32(Bar + kComponent1Caps);

  UINT32 FlashMap0 = ReadDescriptor(Bar, kDescriptorFlashMap0);
  Instance->ComponentCountMinusOne = ((FlashMap0 >> 8) & 3) != 0 ? 1 : 0;
  UINT32 Components = ReadDescriptor(Bar, kDescriptorComponents);
  UINT32 FlashMap1 = ReadDescriptor(Bar, kDescriptorFlashMap1);
  // The base is in units of 16 bytes and the length in 32-bit words. Fields 0x10 and 0x50 give an
  // area at 0x100 with 320 bytes.
  Instance->PchStrapBase = (UINT16)(((FlashMap1 >> 16) & 0xFF) * 16);
  Instance->PchStrapSize = (UINT16)(((FlashMap1 >> 24) & 0xFF) * 4);
  UINT32 FlashMap2 = ReadDescriptor(Bar, kDescriptorFlashMap2);
  Instance->CpuStrapBase = (UINT16)((FlashMap2 & 0xFF) * 16);
  Instance->CpuStrapSize = (UINT16)(((FlashMap2 >> 8) & 0xFF) * 4);

  // A component whose size the controller can't address counts as absent; so
  // does a second component that would end past the address space.
  UINT32 Size0 = ComponentSize(Components & 0xF);
  // Each component has its own 4-bit density. A low byte of 0x45 means 16 MiB for component 0 and
  // 8 MiB for component 1, together 24 MiB.
  UINT32 Size1 = ComponentSize((Components >> 4) & 0xF);
  if (Instance->ComponentCountMinusOne != 0) {
    Instance->Component1Start = Size0;
    // Size0 is at most the address space, so the subtraction can't wrap. A first component of 128
    // MiB leaves no room for a second.
    if (Size0 == 0 || Size1 > kFlashAddressSpace - Size0) Size1 = 0;
    Instance->FlashSize = Size0 + Size1;
  } else {
    Instance->Component1Start = 0;
    Instance->FlashSize = Size0;
  }
  return EFI_SUCCESS;
}

// Reads, sets or locks the strap value that overrides the one in flash. Operations it doesn't know
// succeed without doing anything.
EFI_STATUS AccessCpuStrapOverride(UINT32 Operation, UINT16 *Value) {
  UINTN Bar = SpiBar();
  switch (Operation) {
    case CPU_STRAP_GET: {
      if (Value == NULL) return EFI_INVALID_PARAMETER;
      // BIT0 marks the override as valid. Without it, the value comes from the first two bytes of
      // the processor straps in flash, which needs the SPI PPI to be installed already.
      if (MmioRead32(Bar + kStrapOverrideControl) & BIT0) {
        *Value = MmioRead16(Bar + kStrapOverrideValue);
        return EFI_SUCCESS;
      }
      SPI_FLASH_PPI *Spi = NULL;
      if (EFI_ERROR(PeiServicesLocatePpi(&gSpiFlashPpiGuid, 0, NULL, reinterpret_cast<VOID **>(&Spi))) ||
          Spi == NULL) {
        return EFI_UNSUPPORTED;
      }
      UINT8 Bytes[2] = {0, 0};
      if (EFI_ERROR(Spi->ReadCpuSoftStrap(Spi, 0, 2, Bytes))) return EFI_UNSUPPORTED;
      *Value = (UINT16)(Bytes[0] | (Bytes[1] << 8));
      return EFI_SUCCESS;
    }
    case CPU_STRAP_SET:
      if (Value == NULL) return EFI_INVALID_PARAMETER;
      // The value goes in before it is marked valid, and the lock comes last because it ends
      // further changes.
      MmioWrite16(Bar + kStrapOverrideValue, *Value);
      MmioOr32(Bar + kStrapOverrideControl, BIT0);
      MmioOr32(Bar + kStrapLock, BIT0);
      return EFI_SUCCESS;
    // Locks without touching the value or its valid bit, so an override set earlier stays in
    // force.
    case CPU_STRAP_LOCK:
      MmioOr32(Bar + kStrapLock, BIT0);
      return EFI_SUCCESS;
    default:
      return EFI_SUCCESS;
  }
}
