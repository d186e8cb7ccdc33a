/** @file
  Controller-hub programming before memory exists: the early pass at the end of
  the module entry (sideband window, PWRM, fixed settings, RTC recovery, the
  post-code decode range, hiding what the hub reports as disabled), the policy
  pass, the xHCI pre-memory table and the S5 sleep-type preset.
**/
#include "SiliconInit.h"

#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/TimerLib.h>
#include <IndustryStandard/Pci.h>
#include <Register/AcpiIoRegs.h>
#include <Register/DebugPortRegs.h>
#include <Register/HpetRegs.h>
#include <Register/HsioRegs.h>
#include <Register/LpcRegs.h>
#include <Register/PchDmiRegs.h>
#include <Register/PchRootPortRegs.h>
#include <Register/PmcRegs.h>
#include <Register/PsfRegs.h>
#include <Register/RtcRegs.h>
#include <Register/SataRegs.h>
#include <Register/XhciRegs.h>

namespace {

// These are PciExpressLib offsets (bus, device and function packed, no base), so the library adds
// the PCI Express base itself. ProgramXhciPreMem takes a full address instead and subtracts the
// base before using it this way.
constexpr UINTN kSataCfg = PchPci::kSata;
constexpr UINTN kXhciCfg = PchPci::kXhci;
constexpr UINTN kF7Cfg = PchPci::kDevice31Function7;
constexpr UINT32 kF7TempBar = AddressMap::kPchDevice31Function7TempBar;
// Valid only while ConfigureXhciPreMem has the controller's BAR pointing here with decoding on;
// ProgramXhciPreMem relies on that without checking.
constexpr UINT32 kXhciTempBar = AddressMap::kPchXhciTempBar;
// Extended-capability entries walked before the xHCI list is taken as broken.
constexpr UINT32 kXhciCapabilityLimit = 64;
// Bounds the capability walk in ProgramXhciPreMem: an entry has to fit below this size before it
// is read.
constexpr UINT32 kXhciMmioSize = AddressMap::kPchXhciMmioSize;

// The index port selects which register the data port reaches, so the two writes form a pair and
// nothing else may select an index between them.
VOID RtcWrite(UINT8 Index, UINT8 Value) {
  IoWrite8(RtcRegs::kAltIndexPort, Index);
  IoWrite8(RtcRegs::kAltDataPort, Value);
}
UINT8 RtcRead(UINT8 Index) {
  IoWrite8(RtcRegs::kAltIndexPort, Index);
  return IoRead8(RtcRegs::kAltDataPort);
}

// Hides a function on the fabric: the disable bit of its PSF register.
VOID SetPsfFunctionDisable(UINT8 Pid, UINT16 Offset) { SidebandOr32(Pid, Offset, PsfRegs::kFunctionDisableBit); }

// Reads the 32-bit field at offset 28, where the blocks used here keep their first setting. A
// missing block reads as 0, so its flags all count as clear.
UINT32 Flags28(VOID *Table, CONST EFI_GUID *Guid) {
  VOID *Block = FindPolicyBlockIn(Table, Guid);
  return Block != NULL ? PolicyRead32(Block, 28) : 0;
}

}  // namespace

// ---- Early pass -------------------------------------------------------------------------------
VOID ProgramSataPortBits(VOID) {
  // An absent PCI function reads as all ones, so vendor 0xFFFF means there is no SATA controller
  // to test.
  if (PciExpressRead16(kSataCfg + PCI_VENDOR_ID_OFFSET) == 0xFFFF) return;
  for (UINT32 Port = 0; Port < SataRegs::kTestedPorts; Port++) {
    // The port number goes in first because the test registers that follow are shared by the ports
    // and act on the selected one.
    PciExpressWrite8(kSataCfg + SataRegs::kPortSelect, (UINT8)Port);
    PciExpressOr32(kSataCfg + SataRegs::kPortTestMode, SataRegs::kTestModeOn);
    PciExpressOr8(kSataCfg + SataRegs::kPortControl, SataRegs::kTestStart);
    // Present is either 0 or kTestStart itself, not 0 or 1: it is the start bit as the controller
    // gives it back after it was set. PresentBit turns it into the bit for this port.
    UINT32 Present = PciExpressRead8(kSataCfg + SataRegs::kPortControl) & SataRegs::kTestStart;
    PciExpressOr32(kSataCfg + SataRegs::kPortSelect, SataRegs::PresentBit(Port, Present));
    // Undoes the two test settings in reverse order, so the next port starts with both clear.
    PciExpressAnd8(kSataCfg + SataRegs::kPortControl, (UINT8)~SataRegs::kTestStart);
    PciExpressAnd32(kSataCfg + SataRegs::kPortTestMode, ~SataRegs::kTestModeOn);
  }
}

// Gathers several sources and hides whatever they rule out: root ports by strap and lane setting,
// other functions by fuse and by hub variant. With PwrmBase 0 the fuse word stays 0, so the
// fuse-driven steps fall away while the strap, lane and variant steps still run.
VOID DisableReportedFunctions(UINT32 PwrmBase) {
  using namespace PwrmRegs;
  constexpr UINT32 kPerController = PchRootPortRegs::kPortsPerController;
  UINT32 Fuses = (PwrmBase != 0) ? MmioRead32(PwrmBase + kFuseDisable) : 0;
  UINT32 Ports = GetPcieRootPortCount();
  UINT32 Controllers = Ports / kPerController;
  // Strap below has six entries, so the count is capped before it serves as a loop limit.
  if (Controllers > 6) Controllers = 6;
  UINT32 Strap[6] = {};
  for (UINT32 K = 0; K < Controllers; K++) {
    Strap[K] = SidebandRead32(gRootPortControllers[K].PortId, PchRootPortRegs::kControllerStrap);
  }
  // N counts ports across the whole hub. With four ports to a controller, N = 6 takes Strap[1] and
  // tests the bit for port 2 of that controller.
  for (UINT32 N = 0; N < Controllers * kPerController; N++) {
    if (Strap[N / kPerController] & PchRootPortRegs::StrapDisabled(N % kPerController)) DisableRootPortOnPsf(N);
  }
  // The lane setting is held once per controller and read through its first port. If the read
  // fails, the controller's ports are left as they are.
  for (UINT32 K = 0; K < Controllers; K++) {
    UINT32 Value = 0;
    if (EFI_ERROR(ReadRootPortConfigBySideband(kPerController * K, &Value))) continue;
    // Port 0 of a controller stays in every case; the setting decides which of the other three go.
    // For K = 2 and setting 2, zero-based ports 9 and 11 are hidden; setting 3 hides 9, 10 and 11.
    // Setting 0 hides none.
    switch ((Value >> PchRootPortRegs::kLaneConfigShift) & PchRootPortRegs::kLaneConfigMask) {
      case 1: DisableRootPortOnPsf(4 * K + 1); break;
      case 2: DisableRootPortOnPsf(4 * K + 1); DisableRootPortOnPsf(4 * K + 3); break;
      case 3:
        DisableRootPortOnPsf(4 * K + 1);
        DisableRootPortOnPsf(4 * K + 2);
        DisableRootPortOnPsf(4 * K + 3);
        break;
      default: break;
    }
  }
  // The same fuse maps to a different PSF2 register on low-power hubs, so the variant has to be
  // chosen before the write.
  if (Fuses & kFusePsf2Fixed) {
    SetPsfFunctionDisable(PchPid::kPsf2, IsLowPower() ? PsfRegs::kPsf2FixedLowPower : PsfRegs::kPsf2FixedHighEnd);
  }
  if (Fuses & kFuseFixedPsf1) DisableFixedPsf1Function();
  SidebandOr32(PchPid::kPsf3, PsfRegs::kPsf3EarlyControl, PsfRegs::kPsf3ControlBit);
  if (Fuses & kFusePsf3Group) {
    // Two lists, because the low-power functions 5 and 4 go between them. The full order there is
    // 7, 6, 10, 9, 8, 5, 4, 3, 2, 1, 0; other hubs skip 5 and 4.
    static CONST UINT8 First[] = {7, 6, 10, 9, 8};
    static CONST UINT8 Last[] = {3, 2, 1, 0};
    for (UINT8 Index : First) DisablePsf3Function(Index);
    if (IsLowPower()) {
      DisablePsf3Function(5);
      DisablePsf3Function(4);
    }
    for (UINT8 Index : Last) DisablePsf3Function(Index);
  }
  if (IsHighEnd()) {
    for (UINT8 Fid : Device25Regs::kFunctionIds) {
      UINT8 Response = 0;
      // Data is passed by address and the read at the end of the loop body can overwrite it, so it
      // is set afresh before each write and for each function.
      UINT32 Data = Device25Regs::kFunctionSettingValue;
      SendSidebandMessage(PchPid::kDevice25, SBI_CONFIG_WRITE, Device25Regs::kFunctionSetting, Fid, &Data, &Response);
      Data = Device25Regs::kFunctionControlValue;
      SendSidebandMessage(PchPid::kDevice25, SBI_CONFIG_WRITE, Device25Regs::kFunctionControl, Fid, &Data, &Response);
      SendSidebandMessage(PchPid::kDevice25, SBI_CONFIG_READ, Device25Regs::kFunctionControl, Fid, &Data, &Response);
    }
    if (PwrmBase != 0) MmioOr32(PwrmBase + kHighEndFixup, kHighEndFixupBits);
  }
  if (IsLowPower()) {
    if (Fuses & kFusePsf2Group) {
      DisablePsf2Function(2);
      DisablePsf2Function(1);
      DisablePsf2Function(0);
    }
    // Not tied to a fuse: function 3 is hidden on every low-power hub, even when the fuse word
    // could not be read.
    DisablePsf2Function(3);
    if (Fuses & kFuseFunctionC) SetPsfFunctionDisable(PchPid::kPsf1, PsfRegs::kPsf1FuseCLowPower);
  }
  if (Fuses & kFuseFunctionB) SetPsfFunctionDisable(PchPid::kPsf3, PsfRegs::kPsf3FuseB);
  // One fuse, two places: the function sits on PSF1 on low-power hubs and on PSF3 on the others.
  if (Fuses & kFuseFunctionA) {
    if (IsLowPower()) SetPsfFunctionDisable(PchPid::kPsf1, PsfRegs::kPsf1FuseALowPower);
    else SetPsfFunctionDisable(PchPid::kPsf3, PsfRegs::kPsf3FuseAHighEnd);
  }
}

// PwrmBase 0 means the PMC did not give one: its MMIO steps are skipped.
VOID PchPreMemRegisterInit(UINT32 PwrmBase) {
  ProgramRootPortDestinations();
  ProgramSataPortBits();
  SidebandWrite(PchPid::kEarlySetting, EarlySettingRegs::kRegister, 2, EarlySettingRegs::kValue);
  SidebandAndThenOr8(PchPid::kDmi, PchDmiRegs::kEarlyControl, 0xFF, PchDmiRegs::kEarlyControlBits);
  SidebandAndThenOr32(PchPid::kDmi, PchDmiRegs::kEarlyControl2, ~PchDmiRegs::kEarlyControl2Bit, 0);
  // Consecutive dwords starting at kReservedDwordsFirst; the table's length sets how many are
  // written, so an added entry extends the range.
  for (UINT32 Index = 0; Index < ARRAY_SIZE(P2sbRegs::kReservedDwordValues); Index++) {
    PciExpressWrite32(PchPci::kP2sb + P2sbRegs::kReservedDwordsFirst + 4 * Index, P2sbRegs::kReservedDwordValues[Index]);
  }
  PciExpressOr8(PchPci::kP2sb + P2sbRegs::kEndpointControl, P2sbRegs::kEndpointControlEarly);
  if (PciExpressRead8(PchPci::kPmc + PmcRegs::kGenPmCon3) & PmcRegs::kRtcPowerFailed) {
    // The clock lost its power: reset the divider with updates held, then let it run.
    using namespace RtcRegs;
    // Only the bits in kDividerKeep survive from the old value; the divider field is replaced, not
    // merged.
    RtcWrite(kRegisterA, (UINT8)((RtcRead(kRegisterA) & kDividerKeep) | kDividerReset));
    RtcWrite(kRegisterB, (UINT8)(RtcRead(kRegisterB) | kUpdatesHeld));
    RtcWrite(kRegisterA, (UINT8)((RtcRead(kRegisterA) & kDividerRunKeep) | kDividerRun));
    RtcWrite(kRegisterB, (UINT8)(RtcRead(kRegisterB) & (UINT8)~kUpdatesHeld));
  }
  if (PwrmBase != 0) MmioWrite32(PwrmBase + PwrmRegs::kEarlyControl, PwrmRegs::kEarlyControlValue);
  PciExpressAnd32(PchPci::kPmc + PmcRegs::kGlobalResetControl, ~PmcRegs::kGlobalResetEnable);
  // Opened before the policy is known so that early post codes get out.
  // ApplyLpcPostCodeDecodePolicy closes the range again unless the policy asks to keep it.
  AddLpcDecodeRange(AddressMap::kPostCodePort, AddressMap::kPostCodeDecodeLength);
  // Hiding comes after the configuration writes above, since a function hidden on the fabric stops
  // answering configuration cycles.
  DisableReportedFunctions(PwrmBase);
  if (IsLowPower()) SidebandAndThenOr8(PchPid::kPsf1, PsfRegs::kPsf1GlobalLowPower, (UINT8)~PsfRegs::kGlobalBit, 0);
  else SidebandAndThenOr8(PchPid::kPsf3, PsfRegs::kPsf3GlobalHighEnd, (UINT8)~PsfRegs::kGlobalBit, 0);
}

// Makes sure sideband access works, then runs the early register pass. A failed PWRM lookup does
// not stop the pass, but its status is what the caller gets back.
EFI_STATUS PchPreMemInit(VOID) {
  PostCode(0x0B00);
  // The top byte of the BAR tells whether a base was assigned: 0x00000004 gives 0 and is
  // programmed, 0xFD000004 gives 0xFD and is kept. This comes first because the later steps go
  // through sideband registers. The base is written before memory decoding is switched on.
  if ((PciExpressRead32(PchPci::kP2sb + P2sbRegs::kSidebandBar) >> 24) == 0) {
    PciExpressWrite32(PchPci::kP2sb + P2sbRegs::kSidebandBar, AddressMap::kPchSidebandBase);
    PciExpressOr8(PchPci::kP2sb + PCI_COMMAND_OFFSET, EFI_PCI_COMMAND_MEMORY_SPACE);
  }
  UINT32 PwrmBase = 0;
  EFI_STATUS Status = GetPwrmBase(&PwrmBase);
  // 0 is the value PchPreMemRegisterInit and DisableReportedFunctions test for, so an error must
  // not leave anything else here.
  if (EFI_ERROR(Status)) PwrmBase = 0;
  PostCode(0x0B02);
  PchPreMemRegisterInit(PwrmBase);
  PostCode(0x0B7F);
  return Status;
}

// ---- Policy pass ----------------------------------------------------------------------------------
VOID ConfigureDebugPort(VOID *PolicyTable) {
  using namespace DebugPortRegs;
  constexpr UINT8 kPort = PchPid::kDebugPort;
  SidebandAndThenOr32(kPort, kPresetMode, kPresetModeKeep, kPresetModeValue);
  SidebandAndThenOr32(kPort, kPresetField, kPresetFieldKeep, 0);
  // Without a debug policy block the flags read as 0 and the port takes the disabled path.
  BOOLEAN Debug = (Flags28(PolicyTable, &gPchDebugPreMemConfigGuid) & BIT0) ? TRUE : FALSE;
  BOOLEAN Armed = FALSE;
  if (!Debug) {
    // Sampled before kDebugEnable is cleared, so it shows the state found on entry. A port that
    // was already armed still gets its PWRM enable below, even with the policy off.
    Armed = (SidebandRead32(kPort, kControl) & kArmedMask) != 0;
    SidebandAndThenOr32(kPort, kControl, ~kDebugEnable, 0);
  } else {
    PostCode(0x0B4C);
    SidebandOr32(kPort, kControl, kDebugEnable);
  }
  SidebandOr32(kPort, kControl, kControlOn);
  // The PWRM default, not the PMC's current base: this runs before anything may move it.
  if (Debug || Armed) MmioWrite32(AddressMap::kPchPwrmBase + PwrmRegs::kDebugPortEnable, PwrmRegs::kDebugPortEnabled);
}

// Sets the control bit of device 31 function 7 and makes sure the debug port is enabled in PWRM.
// When the function is found with memory decoding off, it is given a temporary BAR for one write
// and then hidden.
VOID ConfigureDevice31Function7(VOID) {
  if (PciExpressRead16(kF7Cfg + PCI_VENDOR_ID_OFFSET) == 0xFFFF) return;
  UINT32 PwrmBase = 0;
  // Needs the current PWRM base, so PchPreMemPolicyInit calls SetPwrmBase first; without a base
  // nothing is touched.
  if (EFI_ERROR(GetPwrmBase(&PwrmBase)) || PwrmBase == 0) return;
  constexpr UINT32 kBar0 = PCI_BASE_ADDRESSREG_OFFSET, kBar0High = PCI_BASE_ADDRESSREG_OFFSET + 4;
  CONST UINT32 Enable = PwrmBase + PwrmRegs::kDebugPortEnable;
  if ((PciExpressRead8(kF7Cfg + PCI_COMMAND_OFFSET) & EFI_PCI_COMMAND_MEMORY_SPACE) == 0) {
    // The BAR is set while decoding is still off, so the function never answers at a half-written
    // address.
    PciExpressWrite32(kF7Cfg + kBar0, kF7TempBar);
    PciExpressWrite32(kF7Cfg + kBar0High, 0);
    PciExpressOr8(kF7Cfg + PCI_COMMAND_OFFSET, EFI_PCI_COMMAND_MEMORY_SPACE);
    MmioOr32(kF7TempBar + Device31Function7Regs::kControl, Device31Function7Regs::kControlOn);
    // Decoding goes off before the BAR is cleared, and both happen before the function is hidden,
    // while its configuration space can still be reached.
    PciExpressWrite8(kF7Cfg + PCI_COMMAND_OFFSET, 0);
    PciExpressWrite32(kF7Cfg + kBar0, 0);
    SidebandOr32(PchPid::kPsf3, PsfRegs::kPsf3Device31Function7Control, PsfRegs::kPsf3ControlBit);
    SetPsfFunctionDisable(PchPid::kPsf3, PsfRegs::kPsf3Device31Function7);
    // This register belongs to PWRM, not to the function, so it can still be read after the
    // function is hidden. It is written only if the port is not enabled yet.
    if ((MmioRead32(Enable) & PwrmRegs::kDebugPortEnabled) == 0) {
      PostCode(0x0B50);
      MmioOr32(Enable, PwrmRegs::kDebugPortEnabled | PwrmRegs::kDebugPortArm);
    }
  } else {
    MmioOr32(kF7TempBar + Device31Function7Regs::kControl, Device31Function7Regs::kControlOn);
    if ((MmioRead32(Enable) & PwrmRegs::kDebugPortEnabled) == 0) {
      PostCode(0x0B51);
      MmioWrite32(Enable, PwrmRegs::kDebugPortEnabled);
    }
  }
}

// Sets up the HPET address window, optionally the timer itself and the IOAPIC's
// bus/device/function, then reports the range in HOBs. A missing policy block means flags 0 and
// the default base.
VOID ConfigureEventTimer(VOID *PolicyTable) {
  VOID *Block = FindPolicyBlockIn(PolicyTable, &gEventTimerPreMemConfigGuid);
  UINT32 Flags = Block != NULL ? PolicyRead32(Block, 28) : 0;
  // Block cannot be NULL here, as Flags would then be 0.
  if (Flags & BIT1) {
    UINT8 Bus = PolicyRead8(Block, 29);
    // Flags holds the bus in bits 15:8 (the byte at offset 29), the device in 20:16 and the
    // function in 23:21. Bus 0xF0, device 31, function 0 pack to 0xF0F8.
    UINT32 Device = (Flags >> 16) & 0x1F, Function = (Flags >> 21) & 7;
    PciExpressWrite16(PchPci::kP2sb + P2sbRegs::kIoApicBdf, (UINT16)((Bus << 8) | (Device << 3) | Function));
  }
  UINT32 Base = Block != NULL ? PolicyRead32(Block, 32) : 0;
  if (Base == 0) Base = AddressMap::kHpetBase;
  // Only the masked page bits reach the hub, while the full Base goes into the MMIO access and the
  // HOBs, so the policy has to name an address the hub can decode.
  UINT8 Page = (UINT8)((Base / AddressMap::kHpetPageSize) & P2sbRegs::kHpetPageMask);
  PciExpressAndThenOr8(PchPci::kP2sb + P2sbRegs::kHpetConfig, (UINT8)~P2sbRegs::kHpetPageMask,
                       (UINT8)(Page | P2sbRegs::kHpetDecodeEnable));
  (VOID) PciExpressRead8(PchPci::kP2sb + P2sbRegs::kHpetConfig);
  // The timer's registers answer only once the hub decodes the window, so this must follow the
  // write to kHpetConfig.
  if (Flags & BIT0) MmioOr32(Base + HpetRegs::kGeneralConfig, HpetRegs::kEnable);
  // The resource HOB describes the range and the allocation HOB claims it, so later phases do not
  // hand it to something else.
  BuildResourceDescriptorHob(EFI_RESOURCE_MEMORY_MAPPED_IO, 0x403, Base, AddressMap::kHpetPageSize);
  BuildMemoryAllocationHob(Base, AddressMap::kHpetPageSize, EfiMemoryMappedIO);
}

namespace {

// The pre-memory xHCI programming is the hub's data: rows of configuration
// (C) and MMIO (M) operations applied in order, with the steps that decide
// between them written out in ProgramXhciPreMem.
enum class XhciOp : UINT8 { CfgOr8, CfgOr16, CfgOr32, CfgAnd16, CfgAndOr32, CfgWrite32, Or, And, AndOr, Write };
// And is a mask of bits to keep, Or the bits to set afterwards. An operation uses only the fields
// it needs: Or-only rows leave And at 0 without clearing anything, and write rows take their value
// from Or.
struct XhciRow {
  XhciOp Op;
  UINT16 Register;
  UINT32 And;
  UINT32 Or;
};
constexpr XhciRow kXhciConfigRows[] = {
    {XhciOp::CfgOr8, 0x41, 0, 0x01}, {XhciOp::CfgOr8, 0x42, 0, 0x34}, {XhciOp::CfgOr32, 0x44, 0, 0x000FC688u}};
constexpr XhciRow kXhciFirstRows[] = {
    {XhciOp::CfgAnd16, 0xA2, 0xFFF3, 0},
    {XhciOp::CfgOr32, 0xAC, 0, 0x00040000u},
    {XhciOp::CfgAndOr32, 0xA4, ~0x2000u, 0x1800},
    {XhciOp::CfgOr32, 0xA8, 0, 0x00024000u},
    {XhciOp::AndOr, 0x000C, 0xFF00, 0x0200000A},
    {XhciOp::And, 0x8008, ~0x00080000u, 0},
    {XhciOp::AndOr, 0x80A4, ~0x10000u, 0x4980009C},
    {XhciOp::Or, 0x80A8, 0, 0x01000000},
    {XhciOp::AndOr, 0x80E0, 0xFFBFFDFFu, 0x00010040},
    {XhciOp::Or, 0x80FC, 0, 0x02000000},
    {XhciOp::And, 0x80F0, ~0x00100000u, 0},
    {XhciOp::AndOr, 0x8154, ~0x00200000u, 0x2000},
    {XhciOp::AndOr, 0x816C, 0xFFFFC0FFu, 0x000E401C},
};
constexpr UINT16 kXhciEarlyChoice = 0x8140;    // written whole: one value for early steppings, one for the rest
constexpr UINT32 kXhciEarlyValue = 0xFF08003Cu, kXhciLaterValue = 0xFF00F03Cu;
// Register 0x81C4 appears twice on purpose of order: bits 2 and 3 are cleared by one access and
// the rest set by the next. Merging or sorting rows changes the sequence the hardware sees.
constexpr XhciRow kXhciSecondRows[] = {
    {XhciOp::And, 0x81C4, ~0xCu, 0},
    {XhciOp::AndOr, 0x81C4, ~0xCu, 0x903},
    {XhciOp::Or, 0x8094, 0, 0x00C00040},
    {XhciOp::And, 0x809C, 0x7FFFFFFF, 0},
    {XhciOp::AndOr, 0x80B0, 0xFEF8FFFFu, 0x00800000},
};
constexpr XhciRow kXhciEarlyRow = {XhciOp::Or, 0x80B4, 0, 0x24};
// In an AndOr row the Or bits win over the mask. At 0x80C8 a value of 0x12345678 becomes
// 0x12000000 after the mask and 0x1200A000 after the Or.
constexpr XhciRow kXhciThirdRows[] = {
    {XhciOp::Or, 0x80B8, 0, 0x40000000},
    {XhciOp::AndOr, 0x80C8, 0xFF00A000u, 0xA000},
    {XhciOp::Or, 0x80EC, 0, 0x000A0000},
    {XhciOp::AndOr, 0x8110, ~4u, 0x00100800},
    {XhciOp::AndOr, 0x8128, 0xFF753FFFu, 0x00753000},
    {XhciOp::Or, 0x8144, 0, 0x100},
    {XhciOp::Or, 0x8164, 0, 0xFC},
    {XhciOp::AndOr, 0x8174, 0xFFFFFC0Au, 0x01000C0A},
    {XhciOp::Or, 0x817C, 0, 0x033200A3},
    {XhciOp::Or, 0x8180, 0, 0x00CB0028},
    {XhciOp::Or, 0x8184, 0, 0x0064001E},
    {XhciOp::AndOr, 0x818C, ~0x100u, 0x00010000},
    {XhciOp::Or, 0x8194, 0, 0x02000000},
    {XhciOp::AndOr, 0x819C, 0xFFFFF37Du, 0x0011737D},
    {XhciOp::And, 0x81B4, 0xFFFFFC00u, 0},
    {XhciOp::Or, 0x81BC, 0, 0x80000000u},
    {XhciOp::Or, 0x8760, 0, 1},
};
constexpr XhciRow kXhciLowPowerRow = {XhciOp::And, 0x80C0, ~0x400u, 0};

// Works out both a configuration and an MMIO address, but the operation uses just one of them. The
// 8-bit and 16-bit forms cut the row's values to that width.
VOID ApplyXhciRow(UINTN Cfg, UINT32 Mmio, CONST XhciRow &Row) {
  UINTN C = Cfg + Row.Register;
  UINT32 M = Mmio + Row.Register;
  switch (Row.Op) {
    case XhciOp::CfgOr8: PciExpressOr8(C, (UINT8)Row.Or); break;
    case XhciOp::CfgOr16: PciExpressOr16(C, (UINT16)Row.Or); break;
    case XhciOp::CfgOr32: PciExpressOr32(C, Row.Or); break;
    case XhciOp::CfgAnd16: PciExpressAnd16(C, (UINT16)Row.And); break;
    case XhciOp::CfgAndOr32: PciExpressAndThenOr32(C, Row.And, Row.Or); break;
    case XhciOp::CfgWrite32: PciExpressWrite32(C, Row.Or); break;
    case XhciOp::Or: MmioOr32(M, Row.Or); break;
    case XhciOp::And: MmioAnd32(M, Row.And); break;
    case XhciOp::AndOr: MmioAndThenOr32(M, Row.And, Row.Or); break;
    case XhciOp::Write: MmioWrite32(M, Row.Or); break;
  }
}

// Takes the array by reference so its length comes from the type, and a table can grow without a
// count to update.
template <size_t N>
VOID ApplyXhciRows(UINTN Cfg, UINT32 Mmio, CONST XhciRow (&Rows)[N]) {
  for (CONST XhciRow &Row : Rows) ApplyXhciRow(Cfg, Mmio, Row);
}

}  // namespace

// Runs the tables around a D3 power cycle, sets port counts and masks, and then, except on S3
// resume, powers off the USB 3 ports other than one in use for debugging. The caller must have set
// the temporary BAR and decoding.
VOID ProgramXhciPreMem(UINT32 C) {
  using namespace XhciRegs;
  CONST UINT32 M = kXhciTempBar;
  BOOLEAN LowPower = IsLowPower();
  UINT32 Stepping = GetPchSteppingCode();
  // Picks the early values for first-generation hubs only: a low-power stepping of 0x24 is early
  // and 0x25 is not; on high-end hubs the last early stepping is 2.
  BOOLEAN Early = GetPchGeneration() == PCH_GENERATION_1 &&
                  ((LowPower && Stepping < 0x25) || (IsHighEnd() && Stepping < 3));
  UINT32 U3 = (MmioRead32(M + kPortCounts) >> 8) & 0xFF;
  UINTN Cfg = C - AddressMap::kPciExpressBase;
  ApplyXhciRows(Cfg, M, kXhciConfigRows);
  PciExpressWrite32(Cfg + kPowerCycleSetting, kPowerCycleSettingBefore);
  if (LowPower) ApplyXhciRow(Cfg, M, kXhciLowPowerRow);
  PciExpressOr16(Cfg + kPowerControl, kPowerStateD3);
  MicroSecondDelay(20);
  PciExpressAnd8(Cfg + kPowerControl, kPowerStateKeep);
  // Written again after the return from D3, so the settings hold whether or not the power cycle
  // kept them.
  ApplyXhciRows(Cfg, M, kXhciConfigRows);
  PciExpressWrite32(Cfg + kPowerCycleSetting, kPowerCycleSettingAfter);
  // The low byte is the first port's number and U3 the count, so the sum less one is the last
  // port: 17 and 10 give 26, which goes into the maximum-ports field.
  UINT8 Top = (UINT8)((MmioRead32(M + kPortCounts) & 0xFF) + U3 - 1);
  MmioAndThenOr32(M + kStructuralParams1, kMaxPortsKeep, (UINT32)Top << kMaxPortsShift);
  ApplyXhciRows(Cfg, M, kXhciFirstRows);
  MmioWrite32(M + kXhciEarlyChoice, Early ? kXhciEarlyValue : kXhciLaterValue);
  ApplyXhciRows(Cfg, M, kXhciSecondRows);
  if (Early) ApplyXhciRow(Cfg, M, kXhciEarlyRow);
  ApplyXhciRows(Cfg, M, kXhciThirdRows);
  UINT32 Usb3 = GetUsb3PortCount();
  // One bit per USB 3 port: 10 ports give 0x3FF. Shifting a 32-bit value by 32 is undefined in
  // C++, so that case is handled apart.
  UINT32 PortMask = (Usb3 >= 32) ? 0xFFFFFFFFu : ((1u << Usb3) - 1);
  MmioAndThenOr32(M + kUsb3PortMask, LowPower ? ~kUsb3PortMaskLowPower : ~kUsb3PortMaskHighEnd, PortMask);

  // Preset so that a failed call is treated as a full boot and the ports are still handled.
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiServicesGetBootMode(&BootMode);
  if (BootMode == BOOT_ON_S3_RESUME) return;
  UINT32 P0 = LowPower ? kUsb3PortStatusLowPower : kUsb3PortStatusHighEnd;
  // Matches no port index, so when no active debug capability is found every USB 3 port is powered
  // off.
  UINT32 DebugIndex = 0xFFFFFFFFu;
  // The walk stays inside the controller's MMIO window and ends after a fixed
  // number of entries, so an all-ones read cannot make it loop.
  UINT32 Offset = ((MmioRead32(M + kCapabilityParams1) >> 16) & 0xFFFF) * 4;
  for (UINT32 Steps = 0; Offset != 0 && Offset + kDebugCapabilitySize <= kXhciMmioSize && Steps < kXhciCapabilityLimit;
       Steps++) {
    UINT32 Entry = MmioRead32(M + Offset);
    if ((Entry & kCapIdMask) == kCapIdDebug && (MmioRead32(M + Offset + kDebugControl) & 1)) {
      UINT32 DebugPort = MmioRead32(M + Offset + kDebugPortNumber) >> 24;
      for (UINT32 I = 0; I < U3; I++) {
        if (P0 + kPortStride * I == (DebugPort + kDebugPortToStatus) * kPortStride) DebugIndex = I;
      }
    }
    // The link is relative to the current entry and also in dwords: 0x10 at 0x8000 leads to
    // 0x8040. 0 ends the list.
    UINT32 Next = (Entry >> kCapNextShift) & 0xFF;
    if (Next == 0) break;
    Offset += Next * 4;
  }
  for (UINT32 I = 0; I < U3; I++) {
    // The debug port is left out because cutting its power would drop the running debug
    // connection.
    if (I != DebugIndex) MmioAndThenOr32(M + P0 + kPortStride * I, kPortWakeKeep, kPortPowerOff);
  }
}

// Runs the xHCI programming inside a temporary window: the BAR and decoding are set up, used and
// taken away again, leaving the controller unassigned for later enumeration. Any stored setting
// other than kXhciPreMemEnabled skips it all.
VOID ConfigureXhciPreMem(VOID) {
  IoWrite8(RtcRegs::kExtendedIndexPort, RtcRegs::kXhciPreMemSetting);
  if (IoRead8(RtcRegs::kExtendedDataPort) != RtcRegs::kXhciPreMemEnabled) return;
  // On high-end hubs these PHY bits are cleared for the duration of the programming and set again
  // at the end, so a new early return in between would leave them clear.
  if (IsHighEnd()) {
    SidebandAndThenOr32(PchPid::kHsioPhy0, HsioRegs::kPhy0XhciHold, ~HsioRegs::kPhy0XhciHoldBits, 0);
  }
  PciExpressWrite32(kXhciCfg + PCI_BASE_ADDRESSREG_OFFSET, kXhciTempBar);
  PciExpressOr16(kXhciCfg + PCI_COMMAND_OFFSET, XhciRegs::kCommandDecode);
  MmioOr32(kXhciTempBar + XhciRegs::kPreMemEnable, 1);
  ProgramXhciPreMem((UINT32)(AddressMap::kPciExpressBase + kXhciCfg));
  // Decoding is turned off first; clearing the BAR with it still on would make the controller
  // answer at address 0.
  PciExpressAnd16(kXhciCfg + PCI_COMMAND_OFFSET, (UINT16)~XhciRegs::kCommandDecode);
  PciExpressWrite32(kXhciCfg + PCI_BASE_ADDRESSREG_OFFSET, 0);
  if (IsHighEnd()) SidebandOr32(PchPid::kHsioPhy0, HsioRegs::kPhy0XhciHold, HsioRegs::kPhy0XhciHoldBits);
}

// Closes the post-code range opened by the early pass. Bit 0 of the policy keeps it open; a
// missing block counts as a clear bit.
VOID ApplyLpcPostCodeDecodePolicy(VOID *PolicyTable) {
  VOID *Block = FindPolicyBlockIn(PolicyTable, &gLpcPreMemConfigGuid);
  if (Block != NULL && (PolicyRead8(Block, 28) & BIT0)) return;
  UINT32 Ranges[4] = {};
  if (EFI_ERROR(GetLpcDecodeRanges(Ranges))) return;
  for (UINT32 I = 0; I < 4; I++) {
    // Port and length must both match, so another range that merely starts at the same port is
    // left alone. Bit 31 is masked out of the comparison.
    if ((Ranges[I] & 0xFFFF) == AddressMap::kPostCodePort &&
        ((Ranges[I] >> 16) & 0x7FFF) == AddressMap::kPostCodeDecodeLength) {
      PciExpressWrite32(PchPci::kLpc + LpcRegs::kGenericDecode + 4 * I, 0);
      // The hub keeps a copy of the LPC range behind DMI; both have to be cleared so they agree.
      SidebandWrite(PchPid::kDmi, (UINT16)(PchDmiRegs::kLpcDecodeMirror + 4 * I), 4, 0);
      return;
    }
  }
}

// Applies the policy table to the hub. Each block is optional, with a default for a missing one,
// and the result is EFI_SUCCESS whatever the individual steps return.
EFI_STATUS PchPreMemPolicyInit(VOID *PolicyTable) {
  PostCode(0x0B48);
  VOID *General = FindPolicyBlockIn(PolicyTable, &gPchGeneralPreMemConfigGuid);
  VOID *Watchdog = FindPolicyBlockIn(PolicyTable, &gWatchdogPreMemConfigGuid);
  (VOID) FindPolicyBlockIn(PolicyTable, &gPchPreMemConfig3Guid);
  VOID *RootPorts = FindPolicyBlockIn(PolicyTable, &gPcieRootPortPreMemConfigGuid);

  // Comes before the watchdog step, which writes to ports relative to this base. Without a general
  // block, 0 is passed.
  SetAcpiIoBase(General != NULL ? PolicyRead16(General, 28) : 0);
  PciExpressOr8(PchPci::kPmc + PmcRegs::kGenPmCon3High, PmcRegs::kGenPmCon3HighEarly);
  SetPwrmBase();
  if (Watchdog != NULL && (PolicyRead32(Watchdog, 28) & BIT0)) {
    VOID *Ppi = NULL;
    if (!EFI_ERROR(PeiServicesLocatePpi(&gPchWatchdogPpiGuid, 0, NULL, &Ppi)) &&
        static_cast<PCH_WATCHDOG_PPI *>(Ppi)->IsRunning()) {
      static_cast<PCH_WATCHDOG_PPI *>(Ppi)->Stop();
      UINT16 AcpiBase = 0;
      GetAcpiIoBase(&AcpiBase);
      IoWrite32((UINT32)AcpiBase + AcpiIoRegs::kWatchdog, AcpiIoRegs::kWatchdogClearExpiry);
      IoWrite32((UINT32)AcpiBase + AcpiIoRegs::kWatchdog, AcpiIoRegs::kWatchdogStoppedValue);
    }
  }
  PostCode(0x0B49);
  // Lane tuning and PCIe PHY policy are applied on top of the table, so they follow it and are
  // skipped with it when the table does not match.
  if (CheckHsioTableId() == EFI_SUCCESS) {
    ApplyHsioTable();
    ApplyLaneTuning(PolicyTable);
    ApplyPciePhyPolicy(PolicyTable);
  }
  // A set bit keeps a port: mask 0x5 keeps ports 0 and 2 and hides the rest. Without the block the
  // mask is 0 and every port the loop reaches is hidden.
  UINT32 Mask = RootPorts != NULL ? PolicyRead32(RootPorts, 28) : 0;
  // The limit of 32 keeps the shift within the width of the mask.
  for (UINT32 N = 0; N < GetPcieRootPortCount() && N < 32; N++) {
    if ((Mask & (1u << N)) == 0) DisableRootPortOnPsf(N);
  }
  PostCode(0x0B4A);
  ConfigureDebugPort(PolicyTable);
  PostCode(0x0B4D);
  ConfigureDevice31Function7();
  PostCode(0x0B15);
  SmbusInit(PolicyTable);
  for (UINT32 K = 0; K < GetRootPortControllerCount(); K++) {
    ProgramRootPortGrants((UINT8)K, GetRootPortLaneConfig(K));
  }
  BOOLEAN Bit = (General != NULL && (PolicyRead8(General, 32) & BIT0)) ? TRUE : FALSE;
  SidebandAndThenOr8(PchPid::kDmi, PchDmiRegs::kPolicyControl, (UINT8)~PchDmiRegs::kPolicyControlBit,
                     Bit ? PchDmiRegs::kPolicyControlBit : 0);
  SidebandOr32(PchPid::kFia, HsioRegs::kFiaControl, HsioRegs::kFiaControlDone);
  PostCode(0x0B52);
  ConfigureEventTimer(PolicyTable);
  ConfigureXhciPreMem();
  ApplyLpcPostCodeDecodePolicy(PolicyTable);
  PostCode(0x0B55);
  return EFI_SUCCESS;
}

// Puts the S5 sleep type into the PM1 control register unless the platform is waking. Without an
// ACPI base there is nothing to preset, which still counts as success.
EFI_STATUS PresetSleepTypeS5(VOID) {
  UINT16 AcpiBase = 0;
  if (EFI_ERROR(GetAcpiIoBase(&AcpiBase)) || AcpiBase == 0) return EFI_SUCCESS;
  // With the wake status set, the sleep type still tells which state the platform is coming back
  // from, so it must not be altered.
  if ((IoRead16(AcpiBase + AcpiIoRegs::kPm1Status) & AcpiIoRegs::kPm1Wake) == 0) {
    IoOr16((UINT32)AcpiBase + AcpiIoRegs::kPm1Control, (UINT16)AcpiIoRegs::SleepType(AcpiIoRegs::kSleepS5));
  }
  return EFI_SUCCESS;
}
