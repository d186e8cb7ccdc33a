/** @file
  AcpiPowerSmm: the switch between legacy and ACPI mode on the operating
  system's request (software SMIs 0xF0 and 0xF1), the power-off on a power
  button press while the firmware still owns it, and the hardware's
  preparation for S3 and S5.

  I/O goes through the SMST's CPU I/O service. The USB handoff reaches
  controllers through BARs the operating system may have moved: a controller
  whose registers would overlap SMRAM or DRAM is left alone, and its
  capability walk stays inside the controller's register window. The legacy
  configuration cycles put 0xCF8 back as they found it, since the SMI may
  have interrupted the operating system's own cycle.
**/
#include <IndustryStandard/Pci.h>
#include <Register/AcpiIoRegs.h>
#include <Register/AddressMap.h>
#include <Register/HostBridgeRegs.h>
#include <Register/LpcRegs.h>
#include <Register/PchPciDevices.h>
#include <Register/PmcRegs.h>
#include <Register/RtcRegs.h>
#include <Register/SmbusRegs.h>

#include <Library/ChipsetSmmLib.h>
#include <Library/DebugConsoleLib.h>
#include <Library/DebugLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/TimerLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/AcpiNvsAreas.h>
#include <Protocol/PlatformInfo.h>
#include <Protocol/PlatformSmmNotify.h>
#include <Protocol/S3SmmSaveState.h>
#include <Protocol/SmmPowerButtonDispatch2.h>
#include <Protocol/SmmStatusCode.h>
#include <Protocol/SmmSwDispatch2.h>
#include <Protocol/SmmSxDispatch2.h>
#include <Protocol/UsbHostControllerList.h>

namespace {

// Reads the platform's settings, the ACPI I/O base and the DRAM bounds once at entry into mState,
// then registers SMI handlers that work from that state. The ACPI-enable handler silences SMI
// sources, turns on SCI and, if the platform asked for it, fills the NVS areas and releases the
// USB controllers. The S3 handler records PCI registers in the boot script through the save-state
// protocol. The entry must run while boot services exist, because the handlers use the pointers
// and bounds it stored.
constexpr UINT8 kSwSmiAcpiEnable = 0xF0;
constexpr UINT8 kSwSmiAcpiDisable = 0xF1;
constexpr EFI_STATUS_CODE_VALUE kAcpiEnableProgressCode = 0xF0F00000;
constexpr EFI_STATUS_CODE_VALUE kS3PrepareProgressCode = 0x03078000;
constexpr UINT32 kSmiEnableKeep = 0xFFFDFFB7u;     // bits 3, 6 and 17 cleared at ACPI enable
// Bits 3, 6 and 17, the exact complement of kSmiEnableKeep, so the sources being disabled are also
// the ones whose status is cleared.
constexpr UINT32 kSmiStatusClear = 0x20048;
// PM1 status bits clear when written as one. Bit 8, the power button's, is left out, so a press
// already pending survives the switch to ACPI.
constexpr UINT16 kPm1StatusClearAll = 0xFEFF;
constexpr UINT32 kGpe0EnableS5Wake = BIT13;
constexpr UINT32 kGpioSmiStatusBelowEnable = 0x20;
// Integrated graphics.
constexpr UINT64 kLegacyVideoRom = 0xC0000;
// A PCI option ROM keeps a 16-bit pointer to its PCI data structure at this offset.
constexpr UINT64 kPciDataPointer = 0x18;
constexpr UINT8 kGraphicsDeviceLowBytes[] = {0x04, 0x0C, 0x24};
constexpr UINT32 kGraphicsDeviceIds[] = {0x80000100, 0x80000400, 0x80000300, 0x80000301, 0x80000302};
// USB handoff.
constexpr UINT64 kUsbWindow = 0x10000;              // the controllers' register window (64 KB)
constexpr UINT32 kUsbCapabilityParams = 0x10;
constexpr UINT32 kUsbLegacySupportId = 1;
constexpr UINT32 kUsbBiosOwned = BIT16;
constexpr UINT32 kUsbCommand = 0x00, kUsbStatus = 0x04;
// Both are bit 0, but of different registers: run belongs to kUsbCommand, halted to kUsbStatus.
constexpr UINT32 kUsbRun = BIT0, kUsbHalted = BIT0;
constexpr UINTN kUsbHaltPolls = 10;                 // every 100 us
constexpr UINT64 kFourGb = 0x100000000ull;

// Only the first Count entries of Registers are used. BarMask counts positions in that array, not
// configuration offsets: {0x18, 0x3C, 0x04} with mask 0x1 marks 0x18 as the base-address register.
struct SavedRegister {
  UINT8 Device, Function;
  UINT8 Registers[3];
  UINT8 Count;
  UINT8 BarMask;  // bit n: Registers[n] is a base-address register
};
// The PCI registers a resume must put back, in order.
CONST SavedRegister kS3Registers[] = {
    {8, 0, {0x10}, 1, 0x1},          {19, 0, {0x04, 0x10}, 2, 0x2}, {20, 2, {0x04, 0x10}, 2, 0x2},
    {31, 2, {0x04, 0x10}, 2, 0x2},   {31, 4, {0x04, 0x10}, 2, 0x2}, {25, 0, {0x18, 0x3C, 0x04}, 3, 0x1},
    {31, 0, {0x60, 0x68}, 2, 0x0},   {31, 3, {0x10, 0x3C, 0x04}, 3, 0x1},
};

struct AcpiPowerState {
  UINT16 AcpiBase;
  BOOLEAN Handoff;
  // Areas 1 to 3 sit at indexes 0 to 2. An entry is NULL when its area was not found or overlaps
  // SMRAM, so test it before each write.
  UINT8 *Nvs[3];
  // While this is NULL, SavePciRegister returns EFI_UNSUPPORTED and records nothing.
  EFI_S3_SMM_SAVE_STATE_PROTOCOL *SaveState;
  // DRAM as the memory code mapped it, taken at the entry (0: no host bridge
  // answered): below LowDramTop, and from 4 GB up to HighDramTop.
  UINT32 LowDramTop;
  UINT64 HighDramTop;
};
AcpiPowerState mState;

// Value starts at zero, so an 8- or 16-bit read leaves the upper bytes clear and Io8 and Io16 can
// simply truncate.
UINT32 IoReadWidth(EFI_SMM_IO_WIDTH Width, UINT64 Port) {
  UINT32 Value = 0;
  gSmst->SmmIo.Io.Read(&gSmst->SmmIo, Width, Port, 1, &Value);
  return Value;
}
VOID IoWriteWidth(EFI_SMM_IO_WIDTH Width, UINT64 Port, UINT32 Value) {
  gSmst->SmmIo.Io.Write(&gSmst->SmmIo, Width, Port, 1, &Value);
}
UINT8 Io8(UINT64 Port) { return (UINT8)IoReadWidth(SMM_IO_UINT8, Port); }
UINT16 Io16(UINT64 Port) { return (UINT16)IoReadWidth(SMM_IO_UINT16, Port); }
UINT32 Io32(UINT64 Port) { return IoReadWidth(SMM_IO_UINT32, Port); }
VOID Out8(UINT64 Port, UINT8 Value) { IoWriteWidth(SMM_IO_UINT8, Port, Value); }
VOID Out16(UINT64 Port, UINT16 Value) { IoWriteWidth(SMM_IO_UINT16, Port, Value); }
VOID Out32(UINT64 Port, UINT32 Value) { IoWriteWidth(SMM_IO_UINT32, Port, Value); }

// A configuration read that no function answers returns all ones, and 0xFFFF is not a valid vendor
// id.
BOOLEAN Present(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return PciExpressRead16(PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, PCI_VENDOR_ID_OFFSET)) != 0xFFFF;
}

}  // namespace

// Legacy configuration access through 0xCF8/0xCFC (widths 1 and 2; Width 4 or
// more is EFI_INVALID_PARAMETER). The address port is put back as it was.
EFI_STATUS PciCfgAccess(BOOLEAN Write, UINTN Width, UINT32 Address, VOID *Buffer) {
  if (Width >= 4 || Width == 0 || Buffer == NULL) return EFI_INVALID_PARAMETER;
  // Address packs the register in bits 0-7, then function, device and bus in one byte each. Device
  // 31, function 4, register 0 is 0x001F0400 and goes out to the address port as 0x8000FC00.
  UINT8 Register = (UINT8)Address, Function = (UINT8)(Address >> 8), Device = (UINT8)(Address >> 16),
        Bus = (UINT8)(Address >> 24);
  UINT32 Saved = Io32(AddressMap::kPciConfigAddressPort);
  Out32(AddressMap::kPciConfigAddressPort, 0x80000000u | ((UINT32)Bus << 16) | ((UINT32)(Device & 0x1F) << 11) |
                                               ((UINT32)(Function & 0x7) << 8) | (Register & 0xFCu));
  // The address port selects a whole dword, and the low two register bits pick the byte within the
  // data port: register 0x42 is dword 0x40 read at 0xCFE.
  UINT64 Data = AddressMap::kPciConfigDataPort + (Register & 3u);
  EFI_SMM_IO_WIDTH IoWidth = Width == 1 ? SMM_IO_UINT8 : SMM_IO_UINT16;
  if (Write) {
    gSmst->SmmIo.Io.Write(&gSmst->SmmIo, IoWidth, Data, 1, Buffer);
  } else {
    gSmst->SmmIo.Io.Read(&gSmst->SmmIo, IoWidth, Data, 1, Buffer);
  }
  // This must follow the data access, which depends on the address written above.
  Out32(AddressMap::kPciConfigAddressPort, Saved);
  return EFI_SUCCESS;
}

namespace {

// The DRAM bounds the hand-off keeps its accesses out of, read before the
// operating system runs.
VOID ReadDramTops(VOID) {
  UINTN HostBridge = PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, 0);
  UINT32 Tolud = PciExpressRead32(HostBridge + HostBridgeRegs::kTopOfLowDram);
  // The upper bound is 64 bits wide and is read as two dwords, low half first.
  UINT64 Touud = (UINT64)PciExpressRead32(HostBridge + HostBridgeRegs::kTouud) |
                 ((UINT64)PciExpressRead32(HostBridge + HostBridgeRegs::kTouud + 4) << 32);
  // Without a host bridge the reads above are all ones, which would pass for a huge DRAM range.
  // Both tops become 0 instead, and UsbWindowRefusal then refuses nothing on account of DRAM.
  BOOLEAN Answers = PciExpressRead16(HostBridge + PCI_VENDOR_ID_OFFSET) != 0xFFFF;
  mState.LowDramTop = Answers ? Tolud & HostBridgeRegs::kTopOfLowDramMask : 0;
  mState.HighDramTop = Answers ? Touud & HostBridgeRegs::kHighMapMask : 0;
}

VOID ReadAcpiBase(VOID) {
  // If the function does not answer, the base read earlier stays in place.
  if (Present(0, 31, 2)) {
    mState.AcpiBase = (UINT16)(PciExpressRead32(PchPci::kPmc + PmcRegs::kAcpiBase) & PmcRegs::kAcpiBaseMask);
  }
}

VOID ReportProgress(EFI_STATUS_CODE_VALUE Value) {
  EFI_SMM_STATUS_CODE_PROTOCOL *StatusCode = NULL;
  // The protocol is looked up on each call, and without it the progress code is dropped and the
  // caller carries on.
  if (EFI_ERROR(gSmst->SmmLocateProtocol(&gEfiSmmStatusCodeProtocolGuid, NULL, (VOID **)&StatusCode)) ||
      StatusCode == NULL) {
    return;
  }
  StatusCode->ReportStatusCode(StatusCode, EFI_PROGRESS_CODE, Value, 0, NULL, NULL);
}

VOID SetupSmbusAndGraphics(VOID) {
  UINT16 SmbusBase = 0;
  PciCfgAccess(FALSE, 2, (31u << 16) | (4u << 8) | SmbusRegs::kIoBase, &SmbusBase);
  // Bit 0 marks an I/O BAR and is not part of the address. Clearing it turns an all-ones read into
  // the 0xFFFE tested next.
  SmbusBase &= (UINT16)~1u;
  // An absent function reads all ones: no SMBus controller to write.
  if (SmbusBase != 0 && SmbusBase != 0xFFFE) Out8(SmbusBase, 0xFF);
  UINT8 *Area3 = mState.Nvs[2];
  // The graphics fields need both a usable area 3 and a graphics function at device 2; otherwise
  // the area stays untouched.
  if (Area3 == NULL || !Present(0, 2, 0)) return;
  Area3[ACPI_NVS_AREA3_GFX_80] = 100;
  for (UINTN Index = 0; Index < ARRAY_SIZE(kGraphicsDeviceIds); Index++) {
    UINT32 Id = kGraphicsDeviceIds[Index];
    // Each id is stored low byte first: 0x80000100 becomes 00 01 00 80.
    for (UINTN Byte = 0; Byte < 4; Byte++) Area3[ACPI_NVS_AREA3_GFX_DEVICE_IDS + 4 * Index + Byte] = (UINT8)(Id >> (8 * Byte));
  }
  Area3[ACPI_NVS_AREA3_GFX_15] = 5;
  Area3[ACPI_NVS_AREA3_GFX_10] = 0x0F;
  // The vendor and device ids lie 4 and 6 bytes into the structure: with a pointer of 0x40 they
  // are read at 0xC0044 and 0xC0046.
  UINT16 Pcir = MmioRead16(kLegacyVideoRom + kPciDataPointer);
  UINT16 Vendor = MmioRead16(kLegacyVideoRom + Pcir + 4);
  UINT16 Device = MmioRead16(kLegacyVideoRom + Pcir + 6);
  if (Vendor == 0x8086) {
    for (UINT8 Low : kGraphicsDeviceLowBytes) {
      // Only the low byte of the device id counts: 0x0104 and 0x160C set the flag, 0x3E92 does
      // not. Without a match the byte keeps its earlier value.
      if ((UINT8)Device == Low) Area3[ACPI_NVS_AREA3_GFX_LEGACY_ROM] = 1;
    }
  }
}

// The debug console's line for a USB controller whose BAR (assigned) may not
// be used by the hand-off, or NULL when it may. The BARs are the operating
// system's: its writes below must land neither in SMRAM nor in DRAM, where no
// controller decodes. The DRAM bounds are the entry's, since the operating
// system can rewrite the host bridge's registers that hold them.
CONST CHAR8 *UsbWindowRefusal(UINT64 Base) {
  // This test comes first so that the sum for Last below cannot overflow. The highest base it lets
  // through is 0xFFFFFFFFFFFF0000, whose window ends on the last address.
  if (Base > MAX_UINT64 - (kUsbWindow - 1)) {
    return "AcpiPowerSmm: a USB controller's registers would wrap around the address space; its hand-off skipped";
  }
  if (!SmmIsBufferOutsideSmmValid(Base, kUsbWindow)) {
    return "AcpiPowerSmm: a USB controller's BAR overlaps SMRAM; its hand-off skipped";
  }
  UINT64 Last = Base + (kUsbWindow - 1);
  // With tops of 0x80000000 and 0x180000000, a base of 0x7FFF0000 is refused, 0x80000000 passes,
  // 0x100000000 is refused and 0x180000000 passes. Testing Last against 4 GB also catches a window
  // that starts just below 4 GB and runs into upper DRAM.
  if (Base < mState.LowDramTop || (Last >= kFourGb && Base < mState.HighDramTop)) {
    return "AcpiPowerSmm: a USB controller's BAR lies in DRAM; its hand-off skipped";
  }
  return NULL;
}

VOID HandOffUsbController(UINT8 Bus, UINT8 Device, UINT8 Function) {
  UINTN Config = PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, 0);
  // The two BAR dwords form one 64-bit address, and bits 1 and 2, which hold the BAR's type, are
  // removed: 0xD1000004 gives 0xD1000000.
  UINT64 Base = ((UINT64)PciExpressRead32(Config + PCI_BASE_ADDRESSREG_OFFSET) |
                 ((UINT64)PciExpressRead32(Config + PCI_BASE_ADDRESSREG_OFFSET + 4) << 32)) &
                ~(UINT64)(BIT1 | BIT2);
  if (Base == 0) return;
  // The refusal comes before the command register is written, so a refused BAR never has its
  // decoding turned on here.
  if (CONST CHAR8 *Refused = UsbWindowRefusal(Base)) {
    DebugConsoleWrite(Refused);
    return;
  }
  // The operating system may have left memory decoding off. The old command byte is kept so it can
  // be put back after the last register access.
  UINT8 Command = PciExpressRead8(Config + PCI_COMMAND_OFFSET);
  PciExpressWrite8(Config + PCI_COMMAND_OFFSET, EFI_PCI_COMMAND_MEMORY_SPACE | EFI_PCI_COMMAND_BUS_MASTER);

  // The upper 16 bits give the first extended capability's offset in dwords: 0x0100 means byte
  // 0x400. Zero means there is none.
  UINT64 Offset = (UINT64)(MmioRead32(Base + kUsbCapabilityParams) >> 16) * 4;
  // Offset + 4 keeps the whole dword read inside the window. All ones in the parameters gives
  // 0x3FFFC, past the 64 KB window, so the walk never starts. Each step moves on by at least 4
  // bytes, which is why kUsbWindow / 4 steps are enough.
  for (UINTN Step = 0; Step < kUsbWindow / 4 && Offset != 0 && Offset + 4 <= kUsbWindow; Step++) {
    UINT32 Entry = MmioRead32(Base + Offset);
    if ((Entry & 0xFF) == kUsbLegacySupportId) {
      // Clears the firmware's ownership bit and leaves the rest: 0x00010401 becomes 0x00000401.
      MmioAnd32(Base + Offset, ~kUsbBiosOwned);
      break;
    }
    // The link is relative to the current entry and counted in dwords: a value of 4 at 0x400 leads
    // to 0x410. Zero ends the list.
    UINT32 Next = ((Entry >> 8) & 0xFF) * 4;
    if (Next == 0) break;
    Offset += Next;
  }

  // The first byte is the length of the capability registers, and the operational registers follow
  // them: 0x80 puts the command register at Base + 0x80.
  UINT64 Operational = Base + MmioRead8(Base);
  if ((MmioRead32(Operational + kUsbStatus) & kUsbHalted) == 0) {
    MmioAnd32(Operational + kUsbCommand, ~kUsbRun);
    // Waits at most 10 times 100 us, about 1 ms in the SMI, then goes on whether or not the
    // controller has halted.
    for (UINTN Poll = 0; Poll < kUsbHaltPolls && (MmioRead32(Operational + kUsbStatus) & kUsbHalted) == 0; Poll++) {
      MicroSecondDelay(100);
    }
  }
  PciExpressWrite8(Config + PCI_COMMAND_OFFSET, Command);
}

VOID HandOffUsb(VOID) {
  USB_HOST_CONTROLLER_LIST_PROTOCOL *List = NULL;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(&gUsbHostControllerListProtocolGuid, NULL, (VOID **)&List)) || List == NULL ||
      List->Entries == NULL) {
    return;
  }
  for (UINTN Index = 0; Index < List->Count; Index++) {
    CONST USB_HOST_CONTROLLER_ENTRY &E = List->Entries[Index];
    // Controllers on bus 0 are skipped; only those behind a bridge are handed off.
    if (E.Bus == 0) continue;
    HandOffUsbController((UINT8)E.Bus, (UINT8)(E.Device & 0x1F), (UINT8)(E.Function & 0x7));
  }
}

EFI_STATUS EFIAPI AcpiEnable(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer, UINTN *CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  (void)CommBuffer;
  (void)CommBufferSize;
  UINT16 Base = mState.AcpiBase;
  Out16(AddressMap::kPostCodePort, 0);
  // The three SMI sources are disabled before their status is cleared, so they cannot raise
  // another SMI in between.
  Out32(Base + AcpiIoRegs::kSmiEnable, Io32(Base + AcpiIoRegs::kSmiEnable) & kSmiEnableKeep);
  Out32(Base + AcpiIoRegs::kSmiStatus, Io32(Base + AcpiIoRegs::kSmiStatus) | kSmiStatusClear);
  PciExpressAnd32(PchPci::kLpc + LpcRegs::kAcpiEnableFixup, LpcRegs::kAcpiEnableFixupKeep);
  Out16(Base + AcpiIoRegs::kPm1Enable, AcpiIoRegs::kPm1PowerButton);
  Out16(Base + AcpiIoRegs::kPm1Status, kPm1StatusClearAll);
  // The index port selects the register that the next data access reaches, so these two writes
  // must stay together.
  Out8(RtcRegs::kAltIndexPort, RtcRegs::kRegisterD);
  Out8(RtcRegs::kAltDataPort, 0);
  // From here on, power-management events reach the operating system as SCIs. The PM1 enables and
  // stale status were settled first, so it does not start with old events.
  Out32(Base + AcpiIoRegs::kPm1Control, Io32(Base + AcpiIoRegs::kPm1Control) | AcpiIoRegs::kSciEnable);
  if (mState.Handoff) {
    SetupSmbusAndGraphics();
    HandOffUsb();
    // The flags are raised only after the USB controllers have been dealt with, and also when a
    // controller was refused.
    if (mState.Nvs[2] != NULL) mState.Nvs[2][ACPI_NVS_AREA3_OS_HANDOFF] = 1;
    if (mState.Nvs[0] != NULL) mState.Nvs[0][ACPI_NVS_AREA1_OS_HANDOFF] = 1;
    if (mState.Nvs[1] != NULL) mState.Nvs[1][ACPI_NVS_AREA2_OS_HANDOFF] = 1;
  }
  Out32(Base + AcpiIoRegs::kAcpiEnableFixup, Io32(Base + AcpiIoRegs::kAcpiEnableFixup) & ~AcpiIoRegs::kAcpiEnableFixupBit);
  ReportProgress(kAcpiEnableProgressCode);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AcpiDisable(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                              UINTN *CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  (void)CommBuffer;
  (void)CommBufferSize;
  UINT16 Base = mState.AcpiBase;
  // Only SCI enable is undone. The SMI enables and NVS flags that AcpiEnable changed stay as they
  // are, and a later button press reaches PowerButton again.
  Out32(Base + AcpiIoRegs::kPm1Control, Io32(Base + AcpiIoRegs::kPm1Control) & ~AcpiIoRegs::kSciEnable);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PowerButton(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                              UINTN *CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  (void)CommBuffer;
  (void)CommBufferSize;
  UINT16 Base = mState.AcpiBase;
  // Status half: clear the button's status; enable half: nothing enabled.
  Out32(Base + AcpiIoRegs::kPm1Status, (UINT32)(Io16(Base + AcpiIoRegs::kPm1Status) | AcpiIoRegs::kPm1PowerButton));
  // The old sleep type is cleared before S5 is or-ed in, since leftover bits would mix into a
  // different type.
  UINT32 Control = Io32(Base + AcpiIoRegs::kPm1Control) &
                   ~((AcpiIoRegs::kSleepTypeMask << AcpiIoRegs::kSleepTypeShift) | AcpiIoRegs::kSleepEnable);
  Control |= AcpiIoRegs::SleepType(AcpiIoRegs::kSleepS5);
  Out32(Base + AcpiIoRegs::kPm1Control, Control);
  // The sleep type goes out first with the enable bit clear; this second write starts the
  // transition.
  Out32(Base + AcpiIoRegs::kPm1Control, Control | AcpiIoRegs::kSleepEnable);
  return EFI_SUCCESS;
}

EFI_STATUS SavePciRegister(UINT8 Device, UINT8 Function, UINT8 Register) {
  if (mState.SaveState == NULL) return EFI_UNSUPPORTED;
  UINT32 Value = PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(0, Device, Function, Register));
  // Boot-script address with bus 0: device 31, function 3, register 0x10 gives 0x1F0310.
  UINT64 Address = ((UINT64)Device << 16) | ((UINT64)Function << 8) | Register;
  // Write takes variable arguments, so the casts fix the width of each one; a plain 1 would be
  // passed as an int.
  return mState.SaveState->Write(mState.SaveState, EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE,
                                 (int)EfiBootScriptWidthUint32, Address, (UINTN)1, &Value);
}

EFI_STATUS EFIAPI S3Preparation(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                UINTN *CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  (void)CommBuffer;
  (void)CommBufferSize;
  ReportProgress(kS3PrepareProgressCode);
  ReadAcpiBase();
  for (CONST SavedRegister &Entry : kS3Registers) {
    // An absent function would read as all ones, and the script would write those back on resume.
    if (!Present(0, Entry.Device, Entry.Function)) continue;
    for (UINT8 Index = 0; Index < Entry.Count; Index++) {
      UINT8 Register = Entry.Registers[Index];
      SavePciRegister(Entry.Device, Entry.Function, Register);
      // For device 31, function 3, only 0x10 is marked. If it reads 0xD2000004, bit 2 says 64-bit,
      // and the script receives 0x10, 0x14, 0x3C and 0x04 in that order.
      if ((Entry.BarMask & (1u << Index)) == 0) continue;
      UINT32 Bar = PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(0, Entry.Device, Entry.Function, Register));
      // A 64-bit memory BAR: its upper half follows.
      if ((Bar & BIT0) == 0 && (Bar & BIT2) != 0) SavePciRegister(Entry.Device, Entry.Function, (UINT8)(Register + 4));
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI S4Entry(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer, UINTN *CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  (void)CommBuffer;
  (void)CommBufferSize;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI S5Preparation(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                UINTN *CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  (void)CommBuffer;
  (void)CommBufferSize;
  UINT16 Base = mState.AcpiBase;
  Out32(Base + AcpiIoRegs::kGpe0Enable, Io32(Base + AcpiIoRegs::kGpe0Enable) | kGpe0EnableS5Wake);
  UINT32 Series = DetectPchSeries();
  // The GPIO cleanup covers only these two series; on others the S5 wake enable set above is the
  // whole preparation.
  if (Series != PCH_SERIES_DESKTOP && Series != PCH_SERIES_MOBILE) return EFI_SUCCESS;
  UINTN Count = 0;
  CONST CHIPSET_GPIO_GROUP_INFO *Groups = GetGpioGroupTable(&Count);
  for (UINTN Index = 0; Groups != NULL && Index < Count; Index++) {
    if (Groups[Index].GpiSmiEnable == CHIPSET_GPIO_NO_REGISTER) continue;
    // Status bits clear when written as one, so all ones clears the whole group. An enable
    // register at 0x1A0 has its status at 0x180.
    MmioWrite32(ChipsetSidebandAddress(Groups[Index].CommunityPort,
                                       Groups[Index].GpiSmiEnable - kGpioSmiStatusBelowEnable),
                0xFFFFFFFFu);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PlatformNotify(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  (void)Protocol;
  (void)Interface;
  (void)Handle;
  return EFI_SUCCESS;
}

// The ACPI-enable SMI writes through these pointers, which code outside SMM
// handed over: an area reaching into SMRAM would steer those writes there, so
// it is treated as absent.
UINT8 *LocateNvsArea(EFI_GUID *Guid) {
  ACPI_NVS_AREA_PROTOCOL *Area = NULL;
  // Boot services are gone once the operating system runs, so the lookup happens at entry and only
  // the pointer is kept.
  if (gBS == NULL || EFI_ERROR(gBS->LocateProtocol(Guid, NULL, (VOID **)&Area)) || Area == NULL) return NULL;
  // The check covers the full ACPI_NVS_AREA_SIZE, so an area that starts outside SMRAM but runs
  // into it is refused too. A NULL area passes through and is returned as NULL.
  if (Area->Area != NULL && !SmmIsBufferOutsideSmmValid((PHYSICAL_ADDRESS)(UINTN)Area->Area, ACPI_NVS_AREA_SIZE)) {
    DebugConsoleWrite("AcpiPowerSmm: an ACPI NVS area overlaps SMRAM; left unused");
    return NULL;
  }
  return Area->Area;
}

}  // namespace

EFI_STATUS EFIAPI AcpiPowerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  mState = AcpiPowerState{};
  PLATFORM_INFO_PROTOCOL *Info = NULL;
  if (gBS == NULL) return EFI_NOT_FOUND;
  // Platform information is required: without it the entry returns before any handler is
  // registered.
  EFI_STATUS Status = gBS->LocateProtocol(&gPlatformInfoProtocolGuid, NULL, (VOID **)&Info);
  if (EFI_ERROR(Status)) return Status;
  if (Info == NULL) return EFI_NOT_FOUND;
  // Only the exact value 1 asks for the handoff; any other value leaves NVS, graphics and USB
  // alone at ACPI enable.
  mState.Handoff = Info->AcpiEnableHandoff == 1;
  ReadAcpiBase();
  ReadDramTops();

  // Reading RTC register C clears its pending interrupt flags, so the read matters even though its
  // value is thrown away.
  Out8(RtcRegs::kAltIndexPort, RtcRegs::kRegisterC);
  (void)Io8(RtcRegs::kAltDataPort);
  UINT16 Base = mState.AcpiBase;
  Out16(Base + AcpiIoRegs::kPm1Status, (UINT16)(Io16(Base + AcpiIoRegs::kPm1Status) | AcpiIoRegs::kPm1Rtc));

  EFI_HANDLE Handle = NULL;
  EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL *Button = NULL;
  // The power button dispatcher is optional; without it the entry carries on with the other
  // registrations.
  if (!EFI_ERROR(gSmst->SmmLocateProtocol(&gEfiSmmPowerButtonDispatch2ProtocolGuid, NULL, (VOID **)&Button))) {
    EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT Context = {EfiPowerButtonEntry};
    Button->Register(Button, PowerButton, &Context, &Handle);
  }
  EFI_SMM_SW_DISPATCH2_PROTOCOL *Sw = NULL;
  if (!EFI_ERROR(gSmst->SmmLocateProtocol(&gEfiSmmSwDispatch2ProtocolGuid, NULL, (VOID **)&Sw))) {
    EFI_SMM_SW_REGISTER_CONTEXT Enable = {kSwSmiAcpiEnable}, Disable = {kSwSmiAcpiDisable};
    Sw->Register(Sw, AcpiEnable, &Enable, &Handle);
    Sw->Register(Sw, AcpiDisable, &Disable, &Handle);
  }
  EFI_SMM_SX_DISPATCH2_PROTOCOL *Sx = NULL;
  Status = gSmst->SmmLocateProtocol(&gEfiSmmSxDispatch2ProtocolGuid, NULL, (VOID **)&Sx);
  if (!EFI_ERROR(Status) && Sx != NULL) {
    // SxEntry makes the handlers run on the way into the sleep state, while the hardware can still
    // be read and prepared.
    EFI_SMM_SX_REGISTER_CONTEXT S3 = {SxS3, SxEntry}, S4 = {SxS4, SxEntry}, S5 = {SxS5, SxEntry};
    Sx->Register(Sx, S3Preparation, &S3, &Handle);
    Sx->Register(Sx, S4Entry, &S4, &Handle);
    Sx->Register(Sx, S5Preparation, &S5, &Handle);
  }
  VOID *Registration = NULL;
  gSmst->SmmRegisterProtocolNotify(&gPlatformSmmNotifyProtocolGuid, PlatformNotify, &Registration);
  mState.Nvs[0] = LocateNvsArea(&gAcpiNvsArea1ProtocolGuid);
  mState.Nvs[1] = LocateNvsArea(&gAcpiNvsArea2ProtocolGuid);
  mState.Nvs[2] = LocateNvsArea(&gAcpiNvsArea3ProtocolGuid);
  if (EFI_ERROR(Status)) return Status;
  if (Sx == NULL) return EFI_NOT_FOUND;
  gSmst->SmmLocateProtocol(&gEfiS3SmmSaveStateProtocolGuid, NULL, (VOID **)&mState.SaveState);
  return EFI_SUCCESS;
}
