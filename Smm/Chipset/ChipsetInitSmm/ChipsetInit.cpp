/** @file
  ChipsetInitSmm: the controller hub's own SMI work. It prepares the LAN, the
  USB 3 controller, GPIO pads and the SMBus controller for sleep states,
  emulates port 0x61's refresh toggle, keeps the BIOS region write-protected,
  and programs the PCI Express links after a hot plug or on the operating
  system's request through an I/O trap it publishes.

  The configuration comes from HOBs and protocols of the platform, any of
  which may be missing: a step whose input is missing is skipped.
**/
#include "ChipsetInit.h"

#include <IndustryStandard/Pci.h>
#include <Register/AcpiIoRegs.h>
#include <Register/AddressMap.h>
#include <Register/HostBridgeRegs.h>
#include <Register/LanRegs.h>
#include <Register/LpcRegs.h>
#include <Register/PchPciDevices.h>
#include <Register/PchRootPortRegs.h>
#include <Register/PmcRegs.h>
#include <Register/SataRegs.h>
#include <Register/SmbusRegs.h>
#include <Register/XhciRegs.h>

#include <Library/ChipsetSmmLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugConsoleLib.h>
#include <Library/DebugLib.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PciExpressLib.h>
#include <Library/S3BootScriptLib.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/TimerLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/ChipsetEspiSmiDispatch.h>
#include <Protocol/ChipsetIoTrapControl.h>
#include <Protocol/ChipsetNvsArea.h>
#include <Protocol/ChipsetSmiDispatch.h>
#include <Protocol/PcieLinkTrapAddress.h>
#include <Protocol/SmmCpu.h>
#include <Protocol/SmmIoTrapDispatch2.h>
#include <Protocol/SmmSxDispatch2.h>

namespace {

constexpr UINT32 kLanRangeSize = 0x20000;     // 128 KB, aligned to its size
// The allocator takes the alignment as a power of two: 1 << 17 is 0x20000, so this value has to
// change together with the size.
constexpr UINT32 kLanRangeAlignBits = 17;
constexpr UINT32 kUsbRangeSize = 0x10000;     // 64 KB, aligned to its size
constexpr UINT32 kUsbRangeAlignBits = 16;
// NVS bytes.
constexpr UINT32 kNvsLanRangeBase = 0x262, kNvsLanRangeSize = 0x266, kNvsUsbRangeBase = 0x26E;
// A nonzero byte here makes Port61Handler leave its trap paused when it returns.
constexpr UINT32 kNvsPort61Paused = 0x261;
// Each names the first of three consecutive bytes, one per link: link 2 uses 0x1DF for its enable
// and 0x1E5 for its value.
constexpr UINT32 kNvsLinkEnables = 0x1DD, kNvsLinkValues = 0x1E3;
// Generation-1 steppings whose SATA links keep their values.
constexpr UINT32 kLastEarlyMobileStepping = 0x24, kLastEarlyDesktopStepping = 2;
constexpr UINT8 kRefreshToggle = BIT4;
constexpr UINT32 kPadModeSleep = 3;
constexpr UINT32 kPadResetOnSleep = 0x80000000u;
constexpr UINT32 kLanGpe0Enable = BIT16;
constexpr UINT8 kSmbusSleepValue = 0x20;
constexpr UINT32 kSmbusGpe0Status = 0x80;
// Bounds one PHY access to about 4000 * 50 us = 200 ms; the polling runs inside an SMI, so the
// limit matters.
constexpr UINT32 kPhyPolls = 4000;            // every 50 us
constexpr UINT32 kSemaphorePolls = 4000;      // every 50 us
constexpr UINT32 kLanSecondDelayUs = 4000;
constexpr UINT32 kUsbPortResetPolls = 10;     // every 100 us

CONST UINT32 kDesktopSleepPads[] = {0x01040004, 0x01040005, 0x01040006, 0x01050005,
                                    0x01050006, 0x01050007, 0x01050008, 0x01050009};
CONST UINT32 kMobileSleepPads[] = {0x02040004, 0x02040005, 0x02040006};

// Zeroed and filled by the entry. After that the handlers change only Port61Mask, LtrMask and
// LinksProgrammed.
struct ChipsetInitState {
  EFI_HANDLE ImageHandle;
  // NULL when the protocol is missing or the area overlaps SMRAM; each user checks for that.
  UINT8 *Nvs;
  UINT16 AcpiBase;
  UINT64 LanRange;           // 0: none
  UINT64 UsbRange;
  EFI_HANDLE Port61Handle;
  CHIPSET_IO_TRAP_CONTROL_PROTOCOL *TrapControl;
  EFI_SMM_CPU_PROTOCOL *SmmCpu;
  // One bit per CPU index, holding the toggle value last handed to that CPU. Its 64 bits are why
  // Port61Handler stops at CPU 63.
  UINT64 Port61Mask;
  // One bit per root port index, set while that port is known to lack LTR. The PWRM bit may be
  // cleared only when the whole mask is 0.
  UINT32 LtrMask;
  // Set by the first accepted link trap and cleared on S3 entry, so the links are programmed once
  // per boot or resume.
  BOOLEAN LinksProgrammed;
  CONST UINT8 *ConfigHob;    // the chipset configuration HOB's data, NULL without it
  UINT32 LowDramTop;         // taken at the entry; 0 when no host bridge answered
};
ChipsetInitState mState;

// The result is an offset for the PciExpress library, not an absolute address. Code that needs the
// address must add PciExpressGetBase(), as the boot script entry does.
UINTN Cfg(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32 Register = 0) {
  return PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, Register);
}
// A configuration read of a function that does not answer returns all ones, and 0xFFFF is no valid
// vendor ID.
BOOLEAN Present(UINTN Config) { return PciExpressRead16(Config + PCI_VENDOR_ID_OFFSET) != 0xFFFF; }

// ---- PWRM
// PWRM's base is a register the operating system can write, read again for
// every use. A base moved over SMRAM would have these handlers read and write
// SMRAM for it; one moved below the top of low DRAM would have them write
// DRAM (the OS's pages, the graphics stolen memory), where no power manager
// ever decodes. Such a base is not used (the access is left undone, a read
// counting as 0) and the debug console names the access skipped. The
// boundary is the one the entry took: the OS can rewrite the host bridge's
// top-of-low-DRAM register as well.
constexpr UINT32 kPwrmWindow = ~PmcRegs::kPwrmBaseMask + 1;   // the base's alignment: 64 KB of registers

// The messages travel with the caller's access, so one shared check can still say which access was
// skipped.
struct PwrmAccess {
  CONST CHAR8 *OverSmram;   // the debug console's line for a base over SMRAM
  CONST CHAR8 *InDram;      // and for one below the top of low DRAM
};
constexpr PwrmAccess kLtrControlAccess = {
    "ChipsetInitSmm: the PWRM base overlaps SMRAM; the LTR control (PWRM + 0x3EC) not written",
    "ChipsetInitSmm: the PWRM base lies in DRAM below the top of low memory; the LTR control (PWRM + 0x3EC) not "
    "written"};
constexpr PwrmAccess kLanWakeAccess = {
    "ChipsetInitSmm: the PWRM base overlaps SMRAM; the LAN wake bit (PWRM + 0x34) not read",
    "ChipsetInitSmm: the PWRM base lies in DRAM below the top of low memory; the LAN wake bit (PWRM + 0x34) not "
    "read"};

// On TRUE, *Pwrm holds a base that passed both checks; on FALSE the caller must not use it,
// although it may have been filled in. A base that is missing or 0 fails without a console line.
BOOLEAN UsablePwrmBase(UINT32 *Pwrm, CONST PwrmAccess &Access) {
  if (EFI_ERROR(GetPwrmBase(Pwrm)) || *Pwrm == 0) return FALSE;
  // The whole 64 KB window is checked rather than the one register, so the result holds for
  // whatever PWRM offset the caller adds.
  if (!SmmIsBufferOutsideSmmValid(*Pwrm, kPwrmWindow)) {
    DebugConsoleWrite(Access.OverSmram);
    return FALSE;
  }
  // The base is 64 KB aligned and the top 1 MB aligned: a window starting
  // below the top lies wholly in DRAM.
  if (*Pwrm < mState.LowDramTop) {
    DebugConsoleWrite(Access.InDram);
    return FALSE;
  }
  return TRUE;
}

// The power manager's LTR control: bit 24 always cleared, bit 16 set while
// some root port's hierarchy lacks LTR.
VOID SetPwrmPortsLackLtr(BOOLEAN Lack) {
  UINT32 Pwrm = 0;
  // KeepPwrm comes from the configuration HOB and leaves the register wholly untouched, including
  // the bit that is otherwise cleared on each call.
  if (mLinkConfig.KeepPwrm || !UsablePwrmBase(&Pwrm, kLtrControlAccess)) return;
  MmioAndThenOr32(Pwrm + PwrmRegs::kLtrControl, ~(PwrmRegs::kLtrCleared | PwrmRegs::kLtrPortsLack),
                  Lack ? PwrmRegs::kLtrPortsLack : 0);
}

// An unusable base counts as "may not wake", so SleepPreparation then leaves the LAN's GPE0 enable
// bit as it was.
BOOLEAN LanMayWake(VOID) {
  UINT32 Pwrm = 0;
  if (!UsablePwrmBase(&Pwrm, kLanWakeAccess)) return FALSE;
  return (MmioRead32(Pwrm + PwrmRegs::kLanWake) & PwrmRegs::kLanWakeEnabled) != 0;
}

// ---- LAN PHY
EFI_STATUS PhyAccess(UINT64 Base, UINT32 Operation, UINT32 Register, UINT16 Data, UINT16 *Read) {
  // One register carries the operation, the PHY register number, the PHY address and the data, so
  // this single write starts the access and the loop below waits for its ready bit.
  MmioWrite32(Base + LanRegs::kPhyManagement, Operation | (Register << LanRegs::kPhyRegisterShift) |
                                                  (LanRegs::kPhyAddress << LanRegs::kPhyAddressShift) | Data);
  for (UINT32 Poll = 0; Poll < kPhyPolls; Poll++) {
    UINT32 Value = MmioRead32(Base + LanRegs::kPhyManagement);
    if (Value & LanRegs::kPhyReady) {
      // The data sits in the low 16 bits of the same register; the cast drops the control bits
      // above it.
      if (Read != NULL) *Read = (UINT16)Value;
      return EFI_SUCCESS;
    }
    MicroSecondDelay(50);
  }
  return EFI_TIMEOUT;
}
EFI_STATUS PhyWrite(UINT64 Base, UINT32 Register, UINT16 Data) {
  return PhyAccess(Base, LanRegs::kPhyOpWrite, Register, Data, NULL);
}
EFI_STATUS PhyRead(UINT64 Base, UINT32 Register, UINT16 *Data) {
  return PhyAccess(Base, LanRegs::kPhyOpRead, Register, 0, Data);
}

// Programs the PHY's wake settings through an index register and a data register. The first access
// that times out ends the sequence, after a single recovery attempt for the opening write.
// PrepareLan ignores the status and goes on to its clean-up. The caller must have mapped Base and
// hold the semaphore.
EFI_STATUS WakePhy(UINT64 Base) {
  using namespace LanRegs;
  if (EFI_ERROR(PhyWrite(Base, kPhyWakeControl, kPhyWakeBegin))) {
    // A PHY that does not answer the first write gets the recovery bit and exactly one more try.
    MmioOr32(Base + kControlExtended, kPhyRecover);
    if (EFI_ERROR(PhyWrite(Base, kPhyWakeControl, kPhyWakeBegin))) return EFI_TIMEOUT;
  }
  MicroSecondDelay(kLanSecondDelayUs);
  // The station address goes to the PHY as three 16-bit words. With Low 0x44332211 and High
  // 0x80006655 they are 0x2211, 0x4433 and 0x6655; the cast drops the upper half of High.
  UINT32 Low = MmioRead32(Base + kReceiveAddressLow);
  UINT32 High = MmioRead32(Base + kReceiveAddressHigh);
  // The order matters: a data write lands in whatever the preceding index write selected. The last
  // entry selects kWakeControl without data, because the code after the loop reads that register
  // before changing it.
  const struct {
    UINT32 Register;
    UINT16 Data;
  } kSteps[] = {{kPhyWakeIndex, kWakeAddressLow},    {kPhyWakeData, (UINT16)Low},
                {kPhyWakeIndex, kWakeAddressMiddle}, {kPhyWakeData, (UINT16)(Low >> 16)},
                {kPhyWakeIndex, kWakeAddressHigh},   {kPhyWakeData, (UINT16)High},
                {kPhyWakeIndex, kWakeAddressValid},  {kPhyWakeData, kWakeAddressValidData},
                {kPhyWakeIndex, kWakeControl}};
  for (const auto &Step : kSteps) {
    if (EFI_ERROR(PhyWrite(Base, Step.Register, Step.Data))) return EFI_TIMEOUT;
  }
  UINT16 Value = 0;
  // Read, change and write back, so that the other bits of the wake control word survive.
  if (EFI_ERROR(PhyRead(Base, kPhyWakeData, &Value)) ||
      EFI_ERROR(PhyWrite(Base, kPhyWakeData, (UINT16)(Value | kWakeOnAddress))) ||
      EFI_ERROR(PhyWrite(Base, kPhyWakeControl, kPhyWakeAddressSet))) {
    return EFI_TIMEOUT;
  }
  MicroSecondDelay(kLanSecondDelayUs);
  if (EFI_ERROR(PhyWrite(Base, kPhyWakeIndex, kWakeFilter)) || EFI_ERROR(PhyWrite(Base, kPhyWakeControl, kPhyWakeEnd))) {
    return EFI_TIMEOUT;
  }
  MicroSecondDelay(kLanSecondDelayUs);
  // Here kPhyWakeIndex is itself read and written back with one bit added, which keeps its other
  // bits.
  if (EFI_ERROR(PhyRead(Base, kPhyWakeIndex, &Value))) return EFI_TIMEOUT;
  return PhyWrite(Base, kPhyWakeIndex, (UINT16)(Value | kWakeFilterEnable));
}

// Maps the LAN controller at the range reserved by AllocateRanges for as long as the PHY work
// lasts. Afterwards decoding is off and the BAR is 0; the former BAR value is not restored.
VOID PrepareLan(VOID) {
  UINTN Lan = Cfg(0, 31, 6);
  // The controller's memory registers answer only in power state 0, and without a reserved range
  // there is nowhere to map them.
  if ((PciExpressRead8(Lan + LanRegs::kPowerControl) & LanRegs::kPowerStateMask) != 0 || mState.LanRange == 0) return;
  UINT64 Base = mState.LanRange;
  // The BAR is set before memory decoding is enabled, and the end of the function undoes the two
  // in reverse, so the controller does not decode a stale or zero address.
  PciExpressWrite32(Lan + PCI_BASE_ADDRESSREG_OFFSET, (UINT32)Base);
  PciExpressOr16(Lan + PCI_COMMAND_OFFSET, EFI_PCI_COMMAND_MEMORY_SPACE);
  if (MmioRead32(Base + LanRegs::kFirmwareStatus) & LanRegs::kFirmwareValid) {
    // The request bit is set once and then read back: it reads as set only when software has been
    // granted the PHY. The wait is at most about 200 ms.
    MmioOr32(Base + LanRegs::kSemaphore, LanRegs::kSemaphoreSoftware);
    BOOLEAN Owned = FALSE;
    for (UINT32 Poll = 0; Poll < kSemaphorePolls && !Owned; Poll++) {
      Owned = (MmioRead32(Base + LanRegs::kSemaphore) & LanRegs::kSemaphoreSoftware) != 0;
      if (!Owned) MicroSecondDelay(50);
    }
    // A semaphore that never sets leaves the PHY alone.
    if (Owned) WakePhy(Base);
    MmioAnd32(Base + LanRegs::kSemaphore, ~LanRegs::kSemaphoreSoftware);
  }
  PciExpressAnd16(Lan + PCI_COMMAND_OFFSET, (UINT16)~EFI_PCI_COMMAND_MEMORY_SPACE);
  PciExpressWrite32(Lan + PCI_BASE_ADDRESSREG_OFFSET, 0);
}

// Replaces only the state bits; the mask keeps the rest of the power control register.
VOID SetPowerState(UINTN Config, UINT8 State) {
  PciExpressAndThenOr8(Config + XhciRegs::kPowerControl, XhciRegs::kPowerStateKeep, State);
}

// Maps the controller at the reserved range, warm-resets the ports with a device connected, takes
// extra steps for S3, then puts back the BARs and the command register. Whatever the sleep type
// and the state it was found in, the controller ends in D3.
VOID PrepareUsb3(EFI_SLEEP_TYPE Type) {
  UINTN Xhci = PchPci::kXhci;
  if (!Present(Xhci) || mState.UsbRange == 0) return;
  UINT8 Command = PciExpressRead8(Xhci + PCI_COMMAND_OFFSET);
  UINT32 Bar0 = PciExpressRead32(Xhci + PCI_BASE_ADDRESSREG_OFFSET);
  UINT32 Bar1 = PciExpressRead32(Xhci + PCI_BASE_ADDRESSREG_OFFSET + 4);
  UINT8 Power = PciExpressRead8(Xhci + XhciRegs::kPowerControl);
  UINT64 Base = mState.UsbRange;
  PciExpressWrite32(Xhci + PCI_BASE_ADDRESSREG_OFFSET, (UINT32)Base);
  PciExpressWrite32(Xhci + PCI_BASE_ADDRESSREG_OFFSET + 4, 0);
  PciExpressOr8(Xhci + PCI_COMMAND_OFFSET, (UINT8)XhciRegs::kCommandDecode);
  // The memory registers do not answer in D3, so this has to come before the first MMIO read
  // below.
  SetPowerState(Xhci, 0);

  // Bits 15:8 hold the port count, and bits 15:8 of the next register the index of the first
  // port's register set. A count byte of 0x0A and an index byte of 3 give ten ports starting at
  // kPortStatusBase + 3 * kPortStride.
  UINT32 Ports = (MmioRead32(Base + XhciRegs::kPortCounts) >> 8) & 0xFF;
  UINT64 First = Base + XhciRegs::kPortStatusBase +
                 XhciRegs::kPortStride * ((MmioRead32(Base + XhciRegs::kPortIndex) >> 8) & 0xFF);
  for (UINT32 Port = 0; Port < Ports; Port++) {
    UINT64 Status = First + XhciRegs::kPortStride * Port;
    if ((MmioRead32(Status) & XhciRegs::kPortConnected) == 0) continue;
    MmioOr32(Status, XhciRegs::kPortWarmReset);
    MicroSecondDelay(50);
    // Waits at most 10 * 100 us = 1 ms per port and then carries on, so a port stuck in reset
    // cannot hold up the sleep transition.
    for (UINT32 Poll = 0; Poll < kUsbPortResetPolls && (MmioRead32(Status) & XhciRegs::kPortResetting) != 0; Poll++) MicroSecondDelay(100);
    MmioOr32(Status, XhciRegs::kPortChangesClear);
  }

  if (Type == SxS3) {
    if (MmioRead8(Base + XhciRegs::kSleepFlags) & XhciRegs::kSleepFlagsActive) {
      PciExpressOr8(Xhci + XhciRegs::kSleepPowerGate, XhciRegs::kSleepGateBit);
    }
    // Goes back to the power state the controller was found in. The read after the delay then
    // tells whether that was state 0, in which case the D3 entry steps still have to be done here.
    SetPowerState(Xhci, Power & XhciRegs::kPowerStateMask);
    MicroSecondDelay(20);
    if ((PciExpressRead8(Xhci + XhciRegs::kPowerControl) & XhciRegs::kPowerStateMask) == 0) {
      PciExpressOr8(Xhci + XhciRegs::kD3EntryControl, XhciRegs::kSleepGateBit);
      PciExpressOr8(Xhci + XhciRegs::kSleepPowerGate, XhciRegs::kSleepGateBit);
      SetPowerState(Xhci, (UINT8)XhciRegs::kPowerStateD3);
      MicroSecondDelay(10);
      if (DetectPchSeries() == PCH_SERIES_MOBILE) {
        // The mobile series needs one more memory register write, which reaches the controller
        // only in state 0. The last line of the function returns it to D3.
        SetPowerState(Xhci, 0);
        MmioOr32(Base + XhciRegs::kSleepControl, XhciRegs::kSleepControlMobile);
      }
    }
  }
  // Both BAR halves are put back before the saved command byte, so the old decode setting takes
  // effect only with the old address. The mask drops the low 16 bits, which lie below the 64 KB
  // alignment.
  PciExpressWrite32(Xhci + PCI_BASE_ADDRESSREG_OFFSET + 4, Bar1);
  PciExpressWrite32(Xhci + PCI_BASE_ADDRESSREG_OFFSET, Bar0 & 0xFFFF0000u);
  PciExpressWrite8(Xhci + PCI_COMMAND_OFFSET, Command);
  SetPowerState(Xhci, (UINT8)XhciRegs::kPowerStateD3);
}

// Runs on entry to S3, S4 and S5. The type matters only to PrepareUsb3; the pad, LAN and SMBus
// steps are the same for all three.
EFI_STATUS EFIAPI SleepPreparation(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                   UINTN *CommBufferSize) {
  (void)DispatchHandle;
  (void)CommBuffer;
  (void)CommBufferSize;
  // A missing context counts as S5, which leaves out the steps meant for S3 alone.
  EFI_SLEEP_TYPE Type = Context != NULL ? ((CONST EFI_SMM_SX_REGISTER_CONTEXT *)Context)->Type : SxS5;
  CONST UINT32 *Pads = NULL;
  UINTN PadCount = 0;
  if (DetectPchSeries() == PCH_SERIES_DESKTOP) {
    Pads = kDesktopSleepPads;
    PadCount = ARRAY_SIZE(kDesktopSleepPads);
  } else if (DetectPchSeries() == PCH_SERIES_MOBILE) {
    Pads = kMobileSleepPads;
    PadCount = ARRAY_SIZE(kMobileSleepPads);
  }
  for (UINTN Index = 0; Index < PadCount; Index++) {
    UINT32 Mode = 0, Owner = 1;
    // A pad's reset setting is changed only if the pad is valid, in mode 3 and has owner 0. A
    // failed query skips that pad and not the ones after it.
    if (EFI_ERROR(GetGpioPadMode(Pads[Index], &Mode)) || Mode != kPadModeSleep || !IsGpioPadValid(Pads[Index]) ||
        EFI_ERROR(GetGpioPadOwnership(Pads[Index], &Owner)) || Owner != 0) {
      continue;
    }
    SetGpioPadResetConfig(Pads[Index], kPadResetOnSleep);
  }

  if (Present(Cfg(0, 31, 6))) {
    PrepareLan();
    if (LanMayWake()) IoOr32(mState.AcpiBase + AcpiIoRegs::kGpe0Enable, kLanGpe0Enable);
  }
  PrepareUsb3(Type);

  UINTN Smbus = PchPci::kSmbus;
  if (Present(Smbus)) {
    // The mask strips the bits that are not part of the address; a result of 0 means that no I/O
    // range is assigned.
    UINT16 IoBase = (UINT16)(PciExpressRead16(Smbus + SmbusRegs::kIoBase) & SmbusRegs::kIoBaseMask);
    if (IoBase != 0) {
      // I/O decoding has to be on before the port write below can reach the controller.
      PciExpressOr8(Smbus + PCI_COMMAND_OFFSET, EFI_PCI_COMMAND_IO_SPACE);
      IoWrite8(IoBase, kSmbusSleepValue);
      // Status bits are cleared by writing 1 to them. A plain write of 0x80 clears that one event,
      // whereas reading the register and writing it back would clear every pending one.
      IoWrite32(mState.AcpiBase + AcpiIoRegs::kGpe0Status, kSmbusGpe0Status);
    }
  }
  return EFI_SUCCESS;
}

// Runs on S3 entry, so that the operating system's first request after resume programs the links
// again instead of being ignored.
EFI_STATUS EFIAPI ClearLinksProgrammed(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                       UINTN *CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  (void)CommBuffer;
  (void)CommBufferSize;
  mState.LinksProgrammed = FALSE;
  return EFI_SUCCESS;
}

// ---- links
CONST ROOT_PORT_PM_POLICY *PolicyOf(UINTN Index) {
  // NULL stands both for a missing configuration HOB and for a port beyond the policy table.
  if (!mLinkConfig.HasPolicies || Index >= CHIPSET_CONFIG_ROOT_PORT_POLICY_COUNT) return NULL;
  return &mLinkConfig.Policies[Index];
}

// Programs link power management for each present root port that has a policy, then the SATA link
// values from NVS. It only adds bits to LtrMask; after the entry, HotPlugHandler is the one place
// that clears them.
VOID ProgramLinks(VOID) {
  // The PWRM bit is set before any port is touched and cleared only once no port is known to lack
  // LTR, so it errs towards "lacking" in between.
  SetPwrmPortsLackLtr(TRUE);
  UINT32 Ports = GetRootPortCount();
  // LtrMask has 32 bits, and shifting 1u by 32 or more is undefined.
  for (UINTN Index = 0; Index < Ports && Index < 32; Index++) {
    UINTN Device = 0, Function = 0;
    if (EFI_ERROR(GetRootPortDevFn(Index, &Device, &Function)) || !Present(Cfg(0, (UINT8)Device, (UINT8)Function))) continue;
    CONST ROOT_PORT_PM_POLICY *Policy = PolicyOf(Index);
    // A port without a policy is left as it is and does not count as lacking LTR.
    if (Policy == NULL) continue;
    BOOLEAN Ltr = TRUE;
    ProgramRootPortLinkPm((UINT8)Device, (UINT8)Function, Policy, &Ltr);
    if (!Ltr) mState.LtrMask |= 1u << Index;
  }
  if (mState.LtrMask == 0) SetPwrmPortsLackLtr(FALSE);
  UINT32 Generation = DetectPchGeneration(), Series = DetectPchSeries(), Stepping = DetectPchStepping();
  // Both bounds are inclusive: in generation 1, mobile stepping 0x24 counts as early and 0x25 does
  // not.
  BOOLEAN Early = Generation == 1 && ((Series == PCH_SERIES_MOBILE && Stepping <= kLastEarlyMobileStepping) ||
                                      (Series == PCH_SERIES_DESKTOP && Stepping <= kLastEarlyDesktopStepping));
  if (Early || mState.Nvs == NULL) return;
  for (UINT32 Link = 0; Link < 3; Link++) {
    if (mState.Nvs[kNvsLinkEnables + Link] == 0) continue;
    // The registers below are the same for all three links, so the link must be selected first.
    // Link 1, for example, is gated by NVS byte 0x1DE and takes its value from 0x1E4.
    PciExpressWrite8(PchPci::kSata + SataRegs::kPortSelect, (UINT8)Link);
    PciExpressWrite32(PchPci::kSata + SataRegs::kLinkValue,
                      (UINT32)mState.Nvs[kNvsLinkValues + Link] + SataRegs::kLinkValueBias);
    PciExpressOr32(PchPci::kSata + SataRegs::kLinkTarget,
                   PciExpressRead32(PchPci::kSata + SataRegs::kLinkSource) & SataRegs::kLinkSourceBits);
  }
}

// Answers a write to the published trap port. Only the value 0 asks for programming; other values,
// and repeats before the next S3 entry, are accepted and do nothing.
EFI_STATUS EFIAPI LinkTrapHandler(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                  UINTN *CommBufferSize) {
  (void)DispatchHandle;
  (void)CommBuffer;
  (void)CommBufferSize;
  if (Context == NULL || ((CONST EFI_SMM_IO_TRAP_CONTEXT *)Context)->WriteData != 0 || mState.LinksProgrammed) {
    return EFI_SUCCESS;
  }
  ProgramLinks();
  mState.LinksProgrammed = TRUE;
  return EFI_SUCCESS;
}

// Handles both insertion and removal, told apart by the slot's presence bit, and then brings the
// PWRM bit in line with LtrMask.
VOID EFIAPI HotPlugHandler(EFI_HANDLE DispatchHandle, ROOT_PORT_SMI_CONTEXT *Context) {
  (void)DispatchHandle;
  if (Context == NULL || Context->RootPortIndex >= 32) return;
  UINTN Port = Cfg(0, Context->Device, Context->Function);
  if (!Present(Port)) return;
  // The port's old answer is dropped first and set again only if the new device's hierarchy lacks
  // LTR. With a mask of 0x5, a removal at port 2 leaves 0x1 and the PWRM bit stays set; a removal
  // at port 0 then gives 0 and clears it.
  mState.LtrMask &= ~(1u << Context->RootPortIndex);
  if ((PciExpressRead16(Port + PchRootPortRegs::kSlotStatus) & PchRootPortRegs::kSlotPresence) == 0) {
    // Removed: drop the port's LTR override and make it resend.
    if ((PciExpressRead32(Port + PchRootPortRegs::kLtrOverrideControl) & PchRootPortRegs::kLtrOverrideOn) != 0) {
      PciExpressAnd32(Port + PchRootPortRegs::kLtrOverrideValue, ~PchRootPortRegs::kLtrRequirements);
      PciExpressOr16(Port + PchRootPortRegs::kDeviceControl2, PchRootPortRegs::kLtrEnable);
      PciExpressAnd16(Port + PchRootPortRegs::kDeviceControl2, (UINT16)~PchRootPortRegs::kLtrEnable);
    }
  } else {
    // Unlike in ProgramLinks, a missing policy does not skip the port: clock power management
    // stays off and the NULL is passed on to ProgramRootPortLinkPm.
    CONST ROOT_PORT_PM_POLICY *Policy = PolicyOf(Context->RootPortIndex);
    BOOLEAN ClockPm = Policy != NULL && (Policy->Flags1 & ROOT_PORT_POLICY_FLAGS1_HOT_PLUG_CLOCK_PM) != 0;
    ProgramHotPluggedPort(Context->RootPortIndex, Context->Device, Context->Function, ClockPm);
    BOOLEAN Ltr = TRUE;
    ProgramRootPortLinkPm(Context->Device, Context->Function, Policy, &Ltr);
    if (!Ltr) mState.LtrMask |= 1u << Context->RootPortIndex;
    PciExpressOr8(Port + PchRootPortRegs::kHotPlugDone, BIT0);
    // Comes last, so that the link trains again with the settings made above.
    PciExpressOr16(Port + PchRootPortRegs::kLinkControl, PchRootPortRegs::kLinkRetrain);
  }
  if (mState.LtrMask == 0) {
    SetPwrmPortsLackLtr(FALSE);
  } else {
    SetPwrmPortsLackLtr(TRUE);
  }
}

VOID EFIAPI EmptyRootPortHandler(EFI_HANDLE DispatchHandle, ROOT_PORT_SMI_CONTEXT *Context) {
  (void)DispatchHandle;
  (void)Context;
}
VOID EFIAPI EmptyHandler(EFI_HANDLE DispatchHandle) { (void)DispatchHandle; }

// ---- port 0x61
EFI_STATUS EFIAPI Port61Handler(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                UINTN *CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  (void)CommBuffer;
  (void)CommBufferSize;
  // The handler reads port 0x61 itself below; with its trap still active that read would be
  // trapped too.
  mState.TrapControl->Pause(mState.TrapControl, mState.Port61Handle);
  // The trap's context is not used to find the CPU that did the read, so each CPU's save state is
  // searched for a one-byte input from port 0x61.
  for (UINTN Cpu = 0; Cpu < gSmst->NumberOfCpus && Cpu < 64; Cpu++) {
    EFI_SMM_SAVE_STATE_IO_INFO Io;
    if (EFI_ERROR(mState.SmmCpu->ReadSaveState(mState.SmmCpu, sizeof(Io), EFI_SMM_SAVE_STATE_REGISTER_IO, Cpu, &Io)) ||
        Io.IoPort != AddressMap::kNmiStatusControlPort || Io.IoWidth != EFI_SMM_SAVE_STATE_IO_WIDTH_UINT8 ||
        Io.IoType != EFI_SMM_SAVE_STATE_IO_TYPE_INPUT) {
      continue;
    }
    UINT8 Value = IoRead8(AddressMap::kNmiStatusControlPort);
    // Flipping the CPU's bit makes successive reads alternate. If CPU 2 reads a port value of
    // 0x20, the mask goes from 0 to 4 and it gets 0x30; its next read takes the mask back to 0 and
    // gets 0x20.
    mState.Port61Mask ^= 1ull << Cpu;
    Value = (UINT8)((Value & ~kRefreshToggle) | ((mState.Port61Mask >> Cpu) & 1 ? kRefreshToggle : 0));
    // A width of 1 addresses AL, where an 8-bit IN instruction leaves its result.
    mState.SmmCpu->WriteSaveState(mState.SmmCpu, 1, EFI_SMM_SAVE_STATE_REGISTER_RAX, Cpu, &Value);
  }
  if (mState.Nvs == NULL || mState.Nvs[kNvsPort61Paused] == 0) {
    mState.TrapControl->Resume(mState.TrapControl, mState.Port61Handle);
  }
  return EFI_SUCCESS;
}

// ---- BIOS write protection: undo every attempt to enable BIOS writes.
VOID EFIAPI SpiBiosWriteHandler(EFI_HANDLE DispatchHandle) {
  (void)DispatchHandle;
  PciExpressAnd8(PchPci::kSpi + LpcRegs::kBiosControl, (UINT8)~BIT0);
}
// Serves both the LPC and the eSPI registration; in either case the write enable bit is the one in
// the LPC device's BIOS control register.
VOID EFIAPI LpcBiosWriteHandler(EFI_HANDLE DispatchHandle) {
  (void)DispatchHandle;
  PciExpressAnd8(PchPci::kLpc + LpcRegs::kBiosControl, (UINT8)~BIT0);
}

// ---- entry steps
// The data of a GUID HOB and its size (0 when there is none).
CONST UINT8 *GuidHobData(CONST EFI_GUID *Guid, UINTN *Size) {
  const auto *Hob = static_cast<const EFI_HOB_GUID_TYPE *>(GetFirstGuidHob(Guid));
  *Size = 0;
  // A length shorter than the header counts as no HOB; otherwise the subtraction below would wrap
  // to a huge size.
  if (Hob == NULL || Hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE)) return NULL;
  *Size = Hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
  // This points into the HOB list and is not a copy, so anything needed after the entry must be
  // copied.
  return (CONST UINT8 *)(Hob + 1);
}

VOID ReadHobs(VOID) {
  // Zeroing first makes a missing HOB mean no policies, no temporary bus numbers and no overrides.
  ZeroMem(&mLinkConfig, sizeof(mLinkConfig));
  UINTN Size = 0;
  CONST UINT8 *Data = GuidHobData(&gChipsetConfigHobGuid, &Size);
  // This size check covers the fixed offsets read here and also those the entry later reads
  // through ConfigHob.
  if (Data != NULL && Size >= CHIPSET_CONFIG_HOB_MIN_SIZE) {
    mState.ConfigHob = Data;
    mLinkConfig.HasPolicies = TRUE;
    mLinkConfig.KeepPwrm = (Data[CHIPSET_CONFIG_PWRM_FLAGS_OFFSET] & CHIPSET_CONFIG_PWRM_KEEP) != 0;
    CopyMem(mLinkConfig.Policies, Data + CHIPSET_CONFIG_ROOT_PORT_POLICY_OFFSET, sizeof(mLinkConfig.Policies));
  }
  Data = GuidHobData(&gChipsetPcieConfigHobGuid, &Size);
  if (Data != NULL && Size >= CHIPSET_PCIE_CONFIG_HOB_MIN_SIZE) {
    mLinkConfig.HasTempBus = TRUE;
    mLinkConfig.TempSecondaryBus = Data[CHIPSET_PCIE_CONFIG_TEMP_SECONDARY_BUS_OFFSET];
    mLinkConfig.TempSubordinateBus = Data[CHIPSET_PCIE_CONFIG_TEMP_SUBORDINATE_BUS_OFFSET];
  }
  // (HOB length - 24) / 24 entries: whole entries only.
  Data = GuidHobData(&gPcieDeviceOverrideHobGuid, &Size);
  // A HOB with 56 bytes of data gives 56 / 24 = 2 entries, and the last 8 bytes are ignored.
  // Without a HOB, Size and Count are both 0.
  UINTN Count = Size / sizeof(PCIE_DEVICE_OVERRIDE);
  if (Data != NULL && Count != 0) {
    mLinkConfig.Overrides = (PCIE_DEVICE_OVERRIDE *)AllocateCopyPool(Count * sizeof(PCIE_DEVICE_OVERRIDE), Data);
    // The count is set only with a valid pointer, so a failed allocation looks the same as having
    // no overrides.
    if (mLinkConfig.Overrides != NULL) mLinkConfig.OverrideCount = Count;
  }
}

// The top of low DRAM the memory code programmed, read before the operating
// system runs (0 when no host bridge answers: no bound known).
UINT32 ReadLowDramTop(VOID) {
  if (!Present(Cfg(0, 0, 0))) return 0;
  return PciExpressRead32(Cfg(0, 0, 0, HostBridgeRegs::kTopOfLowDram)) & HostBridgeRegs::kTopOfLowDramMask;
}

// The DXE services table from the system table (the entry may run before the library's copy is set).
DXE_SERVICES *DxeServices(VOID) {
  if (gDS != NULL) return gDS;
  if (gST == NULL) return NULL;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, &gEfiDxeServicesTableGuid)) {
      return (DXE_SERVICES *)gST->ConfigurationTable[Index].VendorTable;
    }
  }
  return NULL;
}

// Reserves address space at the entry for the sleep handlers to map the LAN and USB 3 controllers
// into. A failed request leaves its range at 0, which makes the matching handler step return
// early.
VOID AllocateRanges(VOID) {
  DXE_SERVICES *Ds = DxeServices();
  if (Ds == NULL) return;
  EFI_PHYSICAL_ADDRESS Base = 0;
  if (!EFI_ERROR(Ds->AllocateMemorySpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeMemoryMappedIo,
                                          kLanRangeAlignBits, kLanRangeSize, &Base, mState.ImageHandle, NULL))) {
    mState.LanRange = Base;
  }
  Base = 0;
  if (!EFI_ERROR(Ds->AllocateMemorySpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeMemoryMappedIo,
                                          kUsbRangeAlignBits, kUsbRangeSize, &Base, mState.ImageHandle, NULL))) {
    mState.UsbRange = Base;
  }
  if (mState.Nvs != NULL) {
    UINT32 Values[3] = {(UINT32)mState.LanRange, mState.LanRange != 0 ? kLanRangeSize : 0, (UINT32)mState.UsbRange};
    // CopyMem is used because the NVS offsets, such as 0x262, are not multiples of 4.
    CopyMem(mState.Nvs + kNvsLanRangeBase, &Values[0], 4);
    CopyMem(mState.Nvs + kNvsLanRangeSize, &Values[1], 4);
    CopyMem(mState.Nvs + kNvsUsbRangeBase, &Values[2], 4);
  }
}

// Registers the SMI handlers of the root ports whose policy asks for SMM hot plug, then the link
// trap and its S3 reset. Either protocol may be NULL; only the part that needs it is left out.
// ReadHobs must have run, since PolicyOf depends on it.
VOID SetUpRootPorts(EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL *IoTrap, EFI_SMM_SX_DISPATCH2_PROTOCOL *Sx) {
  CHIPSET_ROOT_PORT_SMI_DISPATCH_PROTOCOL *RootPort = NULL;
  gSmst->SmmLocateProtocol(&gChipsetRootPortSmiDispatchProtocolGuid, NULL, (VOID **)&RootPort);
  UINT32 Ports = GetRootPortCount();
  for (UINTN Index = 0; Index < Ports && RootPort != NULL; Index++) {
    CONST ROOT_PORT_PM_POLICY *Policy = PolicyOf(Index);
    UINTN Device = 0, Function = 0;
    if (Policy == NULL || (Policy->Flags0 & ROOT_PORT_POLICY_FLAGS0_SMM_HOT_PLUG) == 0 ||
        EFI_ERROR(GetRootPortDevFn(Index, &Device, &Function))) {
      continue;
    }
    UINTN Port = Cfg(0, (UINT8)Device, (UINT8)Function);
    if (!Present(Port)) continue;
    EFI_HANDLE Handle = NULL;
    if (PciExpressRead32(Port + PchRootPortRegs::kSlotCapabilities) & PchRootPortRegs::kSlotHotPlugCapable) {
      RootPort->RegisterHotPlug(RootPort, HotPlugHandler, Index, &Handle);
      RootPort->RegisterLinkActive(RootPort, EmptyRootPortHandler, Index, &Handle);
      // Only recorded for S3 resume, not carried out now: the AND mask keeps the other bits and
      // the OR value sets bit 1 again. The script needs a full address, so the ECAM base is added
      // to the offset.
      UINT32 Or = BIT1, And = ~(UINT32)BIT1;
      S3BootScriptSaveMemReadWrite(S3BootScriptWidthUint32,
                                   (UINT64)PciExpressGetBase() + Port + PchRootPortRegs::kMiscPortConfig, &Or, &And);
    }
    if ((PciExpressRead32(Port + PchRootPortRegs::kLinkCapabilities) & 0xF) == PchRootPortRegs::kLinkSpeed8GT) {
      RootPort->RegisterLinkEqualization(RootPort, EmptyRootPortHandler, Index, &Handle);
    }
  }
  if (IoTrap != NULL) {
    // Address 0 lets the dispatcher choose a free port range; Register puts the chosen address
    // into Trap, from where it is published below.
    EFI_SMM_IO_TRAP_REGISTER_CONTEXT Trap = {0, 4, WriteTrap};
    EFI_HANDLE Handle = NULL;
    if (!EFI_ERROR(IoTrap->Register(IoTrap, LinkTrapHandler, &Trap, &Handle)) && gBS != NULL) {
      UINT16 *Address = NULL;
      if (!EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, sizeof(UINT16), (VOID **)&Address))) {
        *Address = Trap.Address;
        // InstallProtocolInterface takes a pointer to the handle, so it gets a local copy. The
        // pool block is the protocol interface itself and therefore is not freed.
        EFI_HANDLE Image = mState.ImageHandle;
        gBS->InstallProtocolInterface(&Image, &gPcieLinkTrapAddressProtocolGuid, EFI_NATIVE_INTERFACE, Address);
      }
    }
  }
  if (Sx != NULL) {
    EFI_SMM_SX_REGISTER_CONTEXT S3 = {SxS3, SxEntry};
    EFI_HANDLE Handle = NULL;
    Sx->Register(Sx, ClearLinksProgrammed, &S3, &Handle);
  }
}

}  // namespace

// The order matters: the NVS pointer is checked before AllocateRanges writes through it, the HOBs
// are read before the root ports are set up, and the DRAM top and ACPI base are taken before any
// handler that uses them is registered.
EFI_STATUS EFIAPI ChipsetInitEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)SystemTable;
  ZeroMem(&mState, sizeof(mState));
  mState.ImageHandle = ImageHandle;
  EFI_SMM_IO_TRAP_DISPATCH2_PROTOCOL *IoTrap = NULL;
  EFI_SMM_SX_DISPATCH2_PROTOCOL *Sx = NULL;
  gSmst->SmmLocateProtocol(&gEfiSmmIoTrapDispatch2ProtocolGuid, NULL, (VOID **)&IoTrap);
  gSmst->SmmLocateProtocol(&gEfiSmmSxDispatch2ProtocolGuid, NULL, (VOID **)&Sx);
  CHIPSET_NVS_AREA_PROTOCOL *Nvs = NULL;
  if (gBS != NULL && !EFI_ERROR(gBS->LocateProtocol(&gChipsetNvsAreaProtocolGuid, NULL, (VOID **)&Nvs)) &&
      Nvs != NULL) {
    mState.Nvs = Nvs->Area;
  }
  // The area comes from outside SMM and the SMIs read it, the entry writes it:
  // one reaching into SMRAM is not used.
  if (mState.Nvs != NULL && !SmmIsBufferOutsideSmmValid((PHYSICAL_ADDRESS)(UINTN)mState.Nvs, CHIPSET_NVS_AREA_SIZE)) {
    DebugConsoleWrite("ChipsetInitSmm: the chipset NVS area overlaps SMRAM; left unused");
    mState.Nvs = NULL;
  }
  ReadHobs();
  mState.LowDramTop = ReadLowDramTop();
  mState.AcpiBase = (UINT16)(PciExpressRead32(PchPci::kPmc + PmcRegs::kAcpiBase) & PmcRegs::kAcpiBaseMask);

  AllocateRanges();

  if (Sx != NULL) {
    static CONST EFI_SLEEP_TYPE kTypes[] = {SxS3, SxS4, SxS5};
    for (EFI_SLEEP_TYPE Type : kTypes) {
      EFI_SMM_SX_REGISTER_CONTEXT Context = {Type, SxEntry};
      EFI_HANDLE Handle = NULL;
      Sx->Register(Sx, SleepPreparation, &Context, &Handle);
    }
  }

  SetUpRootPorts(IoTrap, Sx);

  CONST UINT8 *Config = mState.ConfigHob;
  if (Config != NULL && (Config[CHIPSET_CONFIG_PORT61_FLAGS_OFFSET] & CHIPSET_CONFIG_PORT61_EMULATION) != 0 &&
      IoTrap != NULL) {
    gSmst->SmmLocateProtocol(&gEfiSmmCpuProtocolGuid, NULL, (VOID **)&mState.SmmCpu);
    gSmst->SmmLocateProtocol(&gChipsetIoTrapControlProtocolGuid, NULL, (VOID **)&mState.TrapControl);
    // Port61Handler uses both protocols without checking them, so the trap is registered only once
    // both are found.
    if (mState.SmmCpu != NULL && mState.TrapControl != NULL) {
      // Only one-byte-range reads are trapped; writes to the port go straight to the hardware.
      EFI_SMM_IO_TRAP_REGISTER_CONTEXT Trap = {AddressMap::kNmiStatusControlPort, 1, ReadTrap};
      IoTrap->Register(IoTrap, Port61Handler, &Trap, &mState.Port61Handle);
    }
  }

  if (Config != NULL && (Config[CHIPSET_CONFIG_SMM_FLAGS_OFFSET] & CHIPSET_CONFIG_BIOS_WRITE_PROTECT) != 0) {
    CHIPSET_TCO_SMI_DISPATCH_PROTOCOL *Tco = NULL;
    gSmst->SmmLocateProtocol(&gChipsetTcoSmiDispatchProtocolGuid, NULL, (VOID **)&Tco);
    EFI_HANDLE Handle = NULL;
    if (Tco != NULL) Tco->RegisterSpiBiosWrite(Tco, SpiBiosWriteHandler, &Handle);
    // Starts at 0, so if the sideband read leaves it unset, the LPC registration is chosen.
    UINT32 Espi = 0;
    SidebandRead(PchPid::kEspi, (UINT16)EspiRegs::kSlaveStatus, 4, &Espi);
    if ((Espi & BIT0) == 0) {
      if (Tco != NULL) Tco->RegisterLpcBiosWrite(Tco, LpcBiosWriteHandler, &Handle);
    } else {
      CHIPSET_ESPI_SMI_DISPATCH_PROTOCOL *EspiDispatch = NULL;
      gSmst->SmmLocateProtocol(&gChipsetEspiSmiDispatchProtocolGuid, NULL, (VOID **)&EspiDispatch);
      if (EspiDispatch != NULL) EspiDispatch->RegisterBiosWriteProtect(EspiDispatch, LpcBiosWriteHandler, &Handle);
    }
  }

  CHIPSET_MISC_SMI_DISPATCH_PROTOCOL *Misc = NULL;
  gSmst->SmmLocateProtocol(&gChipsetMiscSmiDispatchProtocolGuid, NULL, (VOID **)&Misc);
  if (Misc != NULL) {
    EFI_HANDLE Handle = NULL;
    Misc->RegisterSpiAsync(Misc, EmptyHandler, &Handle);
  }
  return EFI_SUCCESS;
}
