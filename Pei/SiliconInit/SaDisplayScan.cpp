/** @file
  The PCI display scan before memory: temporary bus numbers behind the hub's
  root ports and the PCIe graphics ports, the MMIO the devices there will
  need, whether an add-in display controller is present (and gets legacy VGA),
  and whether its option ROM is legacy-only. Every bus number and window the
  scan opens is closed again; device BARs are restored.
**/
#include "SaPreMem.h"

#include "CpuPreMem.h"

#include <IndustryStandard/Pci.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/PchAccessLib.h>
#include <Library/PciExpressLib.h>

namespace {

constexpr UINT16 kClassVga = 0x0300;
constexpr UINT16 kClassOldVga = 0x0001;
constexpr UINT16 kClassBridge = 0x0604;
constexpr UINT8 kBaseClassBridge = 0x06;
constexpr UINT8 kLastBus = 0xFF;
constexpr UINT32 kFirstRootPortBusRegister = 0x00010100u;  // primary 0, secondary 1
constexpr UINT32 kPegBusKeep = 0xFF0101FFu;                 // PEG port: primary 0, secondary 1 ...
constexpr UINT32 kPegBusValue = 0x00010100u;
constexpr UINT32 kPegBusClear = 0xFF0000FFu;
constexpr UINT16 kBridgeVgaRouting = 0x18;   // bridge control: VGA enable and VGA 16-bit decode
constexpr UINT16 kBridgeIsaDecode = 0x04;    // bridge control: ISA enable
constexpr UINT32 kBridgeMemoryWindow = 0x20; // memory base (bits 15:0) and limit (31:16) in 64 KB units
constexpr UINT32 kSlotStatus = 0xBA;                        // PEG port: bit 6 presence detect
constexpr UINT16 kSlotPresence = BIT6;
// Sets the address bits of the ROM BAR but leaves bit 0, its enable, clear, so sizing does not
// switch on ROM decoding.
constexpr UINT32 kRomProbe = 0xFFFFFFFEu;
constexpr UINT32 kRomSizeMask = 0xFFFFF800u;

// The PEG ports with their device-enable bits.
struct PegPort {
  UINT8 Function;
  UINT8 DevenBit;
};
constexpr PegPort kPegPorts[] = {{0, HostBridgeRegs::kDevenPeg10}, {1, HostBridgeRegs::kDevenPeg11},
                                 {2, HostBridgeRegs::kDevenPeg12}};
constexpr UINT8 kPegDevice = 1;

// Option-ROM images.
constexpr UINT32 kRomSignatureOffset = 0x00;
constexpr UINT32 kRomMachineTypeOffset = 0x0A;
constexpr UINT32 kRomPcirPointerOffset = 0x18;
constexpr UINT32 kPcirLengthOffset = 0x10;
constexpr UINT32 kPcirCodeTypeOffset = 0x14;
constexpr UINT32 kPcirIndicatorOffset = 0x15;
constexpr UINT32 kPcirLastField = 0x16;      // bytes of the data structure the walk reads
constexpr UINT32 kRomHeaderBytes = 0x1A;     // header fields read: up to the PCIR pointer
constexpr UINT8 kCodeTypePcAt = 0;
constexpr UINT8 kCodeTypeEfi = 3;
constexpr UINT16 kMachineX64 = 0x8664;
constexpr UINT16 kMachineEbc = 0x0EBC;

UINTN Cfg(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register) {
  return PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, Register);
}
// A configuration read that no device answers returns all ones, which is not a valid vendor ID.
// The scan loops make this test before they interpret class, header type or BARs.
BOOLEAN Present(UINT32 Bus, UINT32 Device, UINT32 Function) {
  return PciExpressRead16(Cfg(Bus, Device, Function, PCI_VENDOR_ID_OFFSET)) != 0xFFFF;
}
// Reads the two bytes above the programming interface: subclass in the low byte, base class in the
// high byte. A VGA controller thus reads 0x0300 and a PCI-to-PCI bridge 0x0604.
UINT16 ClassWord(UINT32 Bus, UINT32 Device, UINT32 Function) {
  return PciExpressRead16(Cfg(Bus, Device, Function, PCI_CLASSCODE_OFFSET + 1));
}
BOOLEAN MultiFunction(UINT32 Bus, UINT32 Device) {
  return (PciExpressRead8(Cfg(Bus, Device, 0, PCI_HEADER_TYPE_OFFSET)) & HEADER_TYPE_MULTI_FUNCTION) != 0;
}
BOOLEAN IsDisplay(UINT16 Class) { return Class == kClassVga || Class == kClassOldVga; }
// Lets the device below a newly numbered bridge latch its bus number.
VOID Latch(UINT32 Bus) { PciExpressWrite16(Cfg(Bus, 0, 0, PCI_VENDOR_ID_OFFSET), 0); }

// Clears the bus numbers of every bridge on buses Max down to 1.
VOID ClearBridgeNumbers(UINT32 Max) {
  // Works from the deepest bus upward: clearing a bridge makes the buses behind it unreachable, so
  // bridges further down must be cleared first. With Max 0 nothing is done.
  for (UINT32 Bus = Max; Bus >= 1; Bus--) {
    for (UINT32 Device = 0; Device <= PCI_MAX_DEVICE; Device++) {
      if (Present(Bus, Device, 0) && ClassWord(Bus, Device, 0) == kClassBridge) {
        PciExpressWrite32(Cfg(Bus, Device, 0, PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET), 0);
      }
    }
  }
}

// The image walk: Byte(Offset) reads one byte of the ROM, for Offset below
// RomSize only. TRUE when the images hold a PC-AT image and no x64 or EBC
// UEFI image.
template <class ByteReader>
BOOLEAN WalkOptionRomImages(UINT32 RomSize, ByteReader Byte) {
  auto Read16 = [&](UINT32 Offset) { return (UINT16)(Byte(Offset) | (Byte(Offset + 1) << 8)); };
  UINT32 Offset = 0;
  BOOLEAN First = TRUE, HasLegacy = FALSE, HasEfi = FALSE;
  UINT8 Indicator = 0;
  // The walk ends at the image whose indicator has bit 7 set, at the end of the ROM or at a
  // malformed structure. Images accepted before that still decide the result.
  while ((Indicator & BIT7) == 0 && Offset < RomSize) {
    // No header field is read past RomSize.
    if (RomSize - Offset < kRomHeaderBytes || Read16(Offset + kRomSignatureOffset) != 0xAA55) {
      if (First) return FALSE;
      if (RomSize - Offset <= 512) break;
      Offset += 512;
      continue;
    }
    UINT32 P = Read16(Offset + kRomPcirPointerOffset);
    if (P == 0 || (P % 4) != 0 || Offset + kRomPcirPointerOffset + P > RomSize) break;
    // The data structure is read up to its indicator at offset 0x15, so 0x16 bytes of it must lie
    // inside the ROM before its signature is looked at.
    if (Offset + P + kPcirLastField > RomSize) break;
    UINT32 Pcir = Offset + P;
    if (Byte(Pcir) != 'P' || Byte(Pcir + 1) != 'C' || Byte(Pcir + 2) != 'I' || Byte(Pcir + 3) != 'R') break;
    // The length counts 512-byte units, so 0x80 means 0x10000 bytes. Comparing it with the bytes
    // left, not with a sum, avoids overflow and keeps Offset from passing RomSize.
    UINT32 Length = (UINT32)Read16(Pcir + kPcirLengthOffset) * 512u;
    // A length of 0 would examine the same image forever.
    if (Length == 0 || Length > RomSize - Offset) break;
    UINT8 CodeType = Byte(Pcir + kPcirCodeTypeOffset);
    UINT16 Machine = Read16(Offset + kRomMachineTypeOffset);
    if (CodeType == kCodeTypePcAt) HasLegacy = TRUE;
    // A UEFI image for another machine type is not counted, so a ROM with a PC-AT image and only a
    // 32-bit x86 UEFI image still comes out as legacy-only.
    if (CodeType == kCodeTypeEfi && (Machine == kMachineX64 || Machine == kMachineEbc)) HasEfi = TRUE;
    Indicator = Byte(Pcir + kPcirIndicatorOffset);
    First = FALSE;
    Offset += Length;
  }
  return HasLegacy && !HasEfi;
}

// Judges the ROM where its BAR maps it, at the window's base: the walk reads
// only the headers it needs, through the MMIO accessors, never past the ROM's
// size or the window's end.
BOOLEAN JudgeRomInWindow(UINT32 WindowBase, UINT32 WindowLimit, UINT32 RomSize) {
  if (WindowLimit < WindowBase || RomSize == 0) return FALSE;
  // Uses the last offset because the length of a window spanning all 32 bits would overflow to 0.
  // For a window from 0xA0000000 to 0xA00FFFFF, a ROM of 0x20000 bytes is walked in full and one
  // of 0x200000 bytes is cut to 0x100000.
  UINT32 LastOffset = WindowLimit - WindowBase;
  UINT32 Length = RomSize - 1 <= LastOffset ? RomSize : LastOffset + 1;
  return WalkOptionRomImages(Length, [WindowBase](UINT32 Offset) { return MmioRead8(WindowBase + Offset); });
}

}  // namespace

// Runs the same walk over a copy in memory. Rom must have RomSize readable bytes, since the walk
// takes its bounds from that number alone. A NULL buffer gives FALSE.
BOOLEAN IsLegacyOnlyOptionRom(UINT32 RomSize, CONST VOID *Rom) {
  CONST UINT8 *Bytes = static_cast<CONST UINT8 *>(Rom);
  if (Bytes == NULL) return FALSE;
  return WalkOptionRomImages(RomSize, [Bytes](UINT32 Offset) { return Bytes[Offset]; });
}

// A wrapped secondary number would make the walk number bus 0 again without
// end, so numbering stops once the last bus is handed out.
UINT8 AssignBusNumbers(UINT8 Bus) {
  // Numbers depth first and returns the highest bus handed out, or Bus itself when no bridge is on
  // it. With two bridges on bus 1 and none behind them, the first gets 2, the second 3, and the
  // result is 3. Only function 0 of a device is considered, which matches what ClearBridgeNumbers
  // undoes.
  UINT8 Next = Bus;
  BOOLEAN Found = FALSE;
  for (UINT32 Device = 0; Device <= PCI_MAX_DEVICE && Next < kLastBus; Device++) {
    if (!Present(Bus, Device, 0) || ClassWord(Bus, Device, 0) != kClassBridge) continue;
    Found = TRUE;
    UINT8 Secondary = (UINT8)(Next + 1);
    PciExpressWrite8(Cfg(Bus, Device, 0, PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET), Bus);
    PciExpressWrite8(Cfg(Bus, Device, 0, PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET), Secondary);
    // The range stays open to 0xFF while the branch is numbered, so that accesses to its deeper
    // buses are forwarded. It is then narrowed to the highest bus found, or this bridge would also
    // claim the buses given to its next sibling.
    PciExpressWrite8(Cfg(Bus, Device, 0, PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET), kLastBus);
    Latch(Secondary);
    UINT8 Sub = AssignBusNumbers(Secondary);
    PciExpressWrite8(Cfg(Bus, Device, 0, PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET), Sub);
    Next = Sub;
  }
  return Found ? Next : Bus;
}

// Sizes the BARs at 0x10 to 0x24 by writing all ones and reading back which address bits stick,
// restoring each BAR before moving on. A bridge reports 0, because its header has bus numbers and
// windows where other devices have their later BARs.
VOID SizeDeviceMmio(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32 *Size) {
  *Size = 0;
  if (PciExpressRead8(Cfg(Bus, Device, Function, PCI_CLASSCODE_OFFSET + 2)) == kBaseClassBridge) return;
  for (UINT32 Bar = PCI_BASE_ADDRESSREG_OFFSET; Bar <= PCI_BASE_ADDRESSREG_OFFSET + 0x14; Bar += 4) {
    UINTN Address = Cfg(Bus, Device, Function, Bar);
    UINT32 Saved = PciExpressRead32(Address);
    PciExpressWrite32(Address, 0);
    PciExpressWrite32(Address, 0xFFFFFFFFu);
    UINT32 Read = PciExpressRead32(Address);
    PciExpressWrite32(Address, Saved);
    // An unchanged readback leaves nothing to size, as with an unimplemented BAR that reads 0 both
    // times. Bit 0 marks an I/O BAR, which takes no MMIO.
    if (Read == Saved || (Saved & BIT0)) continue;
    // The two's complement of the address bits is the size: a readback of 0xFF000008 masks to
    // 0xFF000000 and gives 0x01000000, or 16 MB.
    AddMmioSize(Size, ~(Read & 0xFFFFFFF0u) + 1u);
    // These type bits mark a 64-bit BAR. Its upper half fills the next slot and must not be sized
    // as a BAR of its own.
    if ((Saved & 0x6) == 0x4) Bar += 4;
  }
}

// Follows the bridges down to TargetBus, opening the same memory window on each so that MMIO reads
// reach the device, and closing it on the way back. The path is found through the temporary bus
// numbers, so this must run before they are cleared. Found says whether the target answered; the
// return value is the verdict on its ROM.
BOOLEAN ProbeOptionRomBehindBridge(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32 WindowBase, UINT32 WindowLimit,
                                   UINT8 Secondary, UINT8 Subordinate, UINT8 TargetBus, UINT8 TargetDevice,
                                   UINT8 TargetFunction, UINT8 *Found) {
  UINTN Bridge = Cfg(Bus, Device, Function, 0);
  // Base goes in the low half and limit in the high half: 0xA0000000 and 0xA00FFFFF combine to
  // 0xA00FA000.
  PciExpressWrite32(Bridge + kBridgeMemoryWindow, (WindowBase >> 16) | (WindowLimit & 0xFFFF0000u));
  PciExpressOr16(Bridge + PCI_COMMAND_OFFSET, EFI_PCI_COMMAND_MEMORY_SPACE);
  BOOLEAN Result = FALSE;
  *Found = 0;
  if (Secondary == TargetBus) {
    if (Present(TargetBus, TargetDevice, TargetFunction)) {
      *Found = 1;
      UINTN Target = Cfg(TargetBus, TargetDevice, TargetFunction, 0);
      PciExpressWrite32(Target + PCI_EXPANSION_ROM_BASE, kRomProbe);
      UINT32 Size = PciExpressRead32(Target + PCI_EXPANSION_ROM_BASE) & kRomSizeMask;
      // No address bits means no ROM BAR, and a readback with all of them set is refused too.
      // Otherwise the size is the two's complement: 0xFFFE0000 stands for 0x20000 bytes.
      if (Size != 0 && Size != kRomSizeMask) {
        // The ROM answers only with both its own enable, bit 0, and the device's memory decoding
        // on. Both are switched off again once the ROM has been judged.
        PciExpressWrite32(Target + PCI_EXPANSION_ROM_BASE, WindowBase | BIT0);
        PciExpressOr16(Target + PCI_COMMAND_OFFSET, EFI_PCI_COMMAND_MEMORY_SPACE);
        Result = JudgeRomInWindow(WindowBase, WindowLimit, ~Size + 1u);
        PciExpressAnd16(Target + PCI_COMMAND_OFFSET, (UINT16)~EFI_PCI_COMMAND_MEMORY_SPACE);
      }
      PciExpressWrite32(Target + PCI_EXPANSION_ROM_BASE, 0);
    }
  } else {
    BOOLEAN Done = FALSE;
    for (UINT32 D = 0; D <= PCI_MAX_DEVICE && !Done; D++) {
      if (!Present(Secondary, D, 0)) continue;
      UINT32 Last = MultiFunction(Secondary, D) ? PCI_MAX_FUNC : 0;
      for (UINT32 F = 0; F <= Last && !Done; F++) {
        if (!Present(Secondary, D, F) || ClassWord(Secondary, D, F) != kClassBridge) continue;
        UINT8 Sec = PciExpressRead8(Cfg(Secondary, D, F, PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET));
        UINT8 Sub = PciExpressRead8(Cfg(Secondary, D, F, PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET));
        // A secondary number of 0 means the bridge was not numbered. Numbering gives sibling
        // bridges separate ranges, so the first one that contains the target is the only path and
        // ends the search.
        if (Sec == 0 || TargetBus < Sec || TargetBus > Sub) continue;
        Result = ProbeOptionRomBehindBridge(Secondary, (UINT8)D, (UINT8)F, WindowBase, WindowLimit, Sec, Sub,
                                            TargetBus, TargetDevice, TargetFunction, Found);
        Done = TRUE;
      }
    }
  }
  // Decoding goes off before the window is zeroed, since a base and limit of 0 still describe the
  // first megabyte of memory.
  PciExpressAnd16(Bridge + PCI_COMMAND_OFFSET, (UINT16)~EFI_PCI_COMMAND_MEMORY_SPACE);
  PciExpressWrite32(Bridge + kBridgeMemoryWindow, 0);
  return Result;
}

// Tries the bridges on bus 0 whose range contains Bus, graphics ports first and then root ports.
// Answered separates a device that was reached from a wrong path: a FALSE verdict from a reached
// device is final, while an unanswered try moves on to the next port.
BOOLEAN ProbeDeviceOptionRom(UINT32 WindowBase, UINT32 WindowLimit, UINT8 Bus, UINT8 Device, UINT8 Function) {
  auto TryBridge = [&](UINT8 D, UINT8 F, BOOLEAN *Answered) -> BOOLEAN {
    *Answered = FALSE;
    if (!Present(0, D, F)) return FALSE;
    UINT8 Sec = PciExpressRead8(Cfg(0, D, F, PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET));
    UINT8 Sub = PciExpressRead8(Cfg(0, D, F, PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET));
    if (Sec == 0 || Bus < Sec || Bus > Sub) return FALSE;
    UINT8 Found = 0;
    BOOLEAN Result = ProbeOptionRomBehindBridge(0, D, F, WindowBase, WindowLimit, Sec, Sub, Bus, Device, Function,
                                                &Found);
    *Answered = Found != 0;
    return Result;
  };
  BOOLEAN Answered = FALSE;
  if (IsPegCapableSku(GetCpuFamilyModel())) {
    for (const PegPort &Port : kPegPorts) {
      BOOLEAN Result = TryBridge(kPegDevice, Port.Function, &Answered);
      if (Answered) return Result;
    }
  }
  for (UINT32 Port = 0; Port < GetPcieRootPortCount(); Port++) {
    UINT32 D = 0, F = 0;
    if (EFI_ERROR(GetRootPortDeviceFunction(Port, &D, &F))) continue;
    BOOLEAN Result = TryBridge((UINT8)D, (UINT8)F, &Answered);
    if (Answered) return Result;
  }
  return FALSE;
}

// Numbers the buses behind all root ports first, then walks them, then clears the numbers. Because
// the ports are numbered together, bus numbers are unique during the walk, and
// ProbeDeviceOptionRom can find a device's path by range.
VOID ScanRootPortDevices(UINT32 *MmioSize, UINT32 *DisplayFound, UINT32 WindowBase, UINT32 WindowLimit,
                         BOOLEAN ProbeRom, BOOLEAN *LegacyRom) {
  UINT32 BusRegister = kFirstRootPortBusRegister;
  UINT32 Max = 0;
  UINT32 Count = GetPcieRootPortCount();
  for (UINT32 Port = 0; Port < Count; Port++) {
    UINT32 D = 0, F = 0;
    if (EFI_ERROR(GetRootPortDeviceFunction(Port, &D, &F)) || !Present(0, D, F)) continue;
    // Every bus is taken: the ports after this one stay unnumbered.
    if (Max == kLastBus) break;
    UINTN Bridge = Cfg(0, D, F, 0);
    PciExpressWrite32(Bridge + PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET, BusRegister);
    UINT8 Secondary = PciExpressRead8(Bridge + PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET);
    PciExpressWrite8(Bridge + PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET, kLastBus);
    Latch(Secondary);
    Max = AssignBusNumbers(Secondary);
    PciExpressWrite8(Bridge + PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET, (UINT8)Max);
    // Places the next free bus in the secondary field: after Max 3 the value is 0x400, so the next
    // port gets secondary bus 4. The subordinate field is 0 here and is opened right after the
    // write.
    BusRegister = (Max + 1) << 8;
  }
  for (UINT32 Bus = 1; Bus <= Max; Bus++) {
    for (UINT32 D = 0; D <= PCI_MAX_DEVICE; D++) {
      if (!Present(Bus, D, 0)) continue;
      UINT32 Last = MultiFunction(Bus, D) ? PCI_MAX_FUNC : 0;
      for (UINT32 F = 0; F <= Last; F++) {
        if (!Present(Bus, D, F)) continue;
        UINT32 Size = 0;
        SizeDeviceMmio((UINT8)Bus, (UINT8)D, (UINT8)F, &Size);
        AddMmioSize(MmioSize, Size);
        // Only the first VGA controller is recorded and probed, and only if DisplayFound came in
        // as DISPLAY_NONE. The devices after it still add to the MMIO total.
        if (*DisplayFound == DISPLAY_NONE && ClassWord(Bus, D, F) == kClassVga) {
          *DisplayFound = DISPLAY_ON_ROOT_PORT;
          if (ProbeRom) *LegacyRom = ProbeDeviceOptionRom(WindowBase, WindowLimit, (UINT8)Bus, (UINT8)D, (UINT8)F);
        }
      }
    }
  }
  // Bridges behind the root ports are cleared before the ports themselves; in the other order
  // their configuration space could no longer be reached.
  if (Max > 0) ClearBridgeNumbers(Max);
  for (UINT32 Port = 0; Port < Count; Port++) {
    UINT32 D = 0, F = 0;
    if (EFI_ERROR(GetRootPortDeviceFunction(Port, &D, &F)) || !Present(0, D, F)) continue;
    PciExpressWrite32(Cfg(0, D, F, PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET), 0);
  }
}

// Handles a graphics port whose card carries a bridge of its own. The port's range stays open to
// 0xFF for the whole scan, and its bus register is zeroed last, after the bridges behind it. The
// caller decides whether a display found here is taken.
BOOLEAN ScanBridgeForDisplay(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32 *MmioSize, UINT32 WindowBase,
                             UINT32 WindowLimit, BOOLEAN ProbeRom, BOOLEAN *LegacyRom) {
  UINTN Bridge = Cfg(Bus, Device, Function, 0);
  PciExpressWrite8(Bridge + PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET, 1);
  PciExpressWrite8(Bridge + PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET, kLastBus);
  Latch(1);
  UINT32 Max = AssignBusNumbers(1);
  BOOLEAN Found = FALSE;
  for (UINT32 B = 1; B <= Max; B++) {
    for (UINT32 D = 0; D <= PCI_MAX_DEVICE; D++) {
      if (!Present(B, D, 0)) continue;
      UINT32 Size = 0;
      SizeDeviceMmio((UINT8)B, (UINT8)D, 0, &Size);
      AddMmioSize(MmioSize, Size);
      if (IsDisplay(ClassWord(B, D, 0))) {
        Found = TRUE;
        if (ProbeRom) *LegacyRom = ProbeDeviceOptionRom(WindowBase, WindowLimit, (UINT8)B, (UINT8)D, 0);
      }
    }
  }
  ClearBridgeNumbers(Max);
  PciExpressWrite32(Bridge + PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET, 0);
  return Found;
}

VOID ScanPegDisplay(UINT32 *DisplayFound, UINT8 PrimaryDisplay, UINT32 *MmioSize, UINT32 WindowBase,
                    UINT32 WindowLimit, BOOLEAN ProbeRom, BOOLEAN *LegacyRom) {
  UINTN HostBridge = Cfg(0, 0, 0, 0);
  UINT8 Enabled = PciExpressRead8(HostBridge + HostBridgeRegs::kDeviceEnable) & HostBridgeRegs::kDevenPegMask;
  BOOLEAN IgdPresent = Present(0, 2, 0);
  INT32 Chosen = -1;
  for (UINT32 P = 0; P < ARRAY_SIZE(kPegPorts); P++) {
    const PegPort &Port = kPegPorts[P];
    UINTN Bridge = Cfg(0, kPegDevice, Port.Function, 0);
    // A port that is disabled or has an empty slot is passed over before its bus register is
    // touched.
    if ((Enabled & Port.DevenBit) == 0 || (PciExpressRead16(Bridge + kSlotStatus) & kSlotPresence) == 0) continue;
    // The mask leaves only bit 0 of the secondary and subordinate numbers, and the OR sets it, so
    // both become 1 from whatever they held: 0x40050300 turns into 0x40010100. The top byte is
    // preserved.
    PciExpressAndThenOr32(Bridge + PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET, kPegBusKeep, kPegBusValue);
    Latch(1);
    if (Present(1, 0, 0)) {
      UINT32 Last = MultiFunction(1, 0) ? PCI_MAX_FUNC : 0;
      for (UINT32 F = 0; F <= Last; F++) {
        if (!Present(1, 0, F)) continue;
        UINT32 Size = 0;
        SizeDeviceMmio(1, 0, (UINT8)F, &Size);
        AddMmioSize(MmioSize, Size);
      }
      UINT16 Class = ClassWord(1, 0, 0);
      if (IsDisplay(Class)) {
        // With integrated graphics present and PrimaryDisplay 0, the card's MMIO is counted but
        // the card is not taken as the display here. A display already found on a graphics port or
        // root port is not replaced either.
        if ((!IgdPresent || PrimaryDisplay != 0) && *DisplayFound != DISPLAY_ON_PEG &&
            *DisplayFound != DISPLAY_ON_ROOT_PORT) {
          PciExpressOr16(Bridge + PCI_BRIDGE_CONTROL_REGISTER_OFFSET, kBridgeVgaRouting);
          *DisplayFound = DISPLAY_ON_PEG;
          Chosen = (INT32)P;
          if (ProbeRom) *LegacyRom = ProbeDeviceOptionRom(WindowBase, WindowLimit, 1, 0, 0);
        }
      } else if (Class == kClassBridge) {
        if (ScanBridgeForDisplay(0, kPegDevice, Port.Function, MmioSize, WindowBase, WindowLimit, ProbeRom,
                                 LegacyRom) &&
            *DisplayFound != DISPLAY_ON_PEG) {
          PciExpressOr16(Bridge + PCI_BRIDGE_CONTROL_REGISTER_OFFSET, kBridgeVgaRouting);
          *DisplayFound = DISPLAY_ON_PEG;
          Chosen = (INT32)P;
        }
      }
    }
    // The graphics ports borrow bus 1 in turn, so this one must give it up before the next is
    // opened. VGA routing lies in another register and survives.
    PciExpressAnd32(Bridge + PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET, kPegBusClear);
  }
  if (Chosen < 0) return;
  for (UINT32 P = 0; P < ARRAY_SIZE(kPegPorts); P++) {
    if ((INT32)P != Chosen) {
      // ISA enable keeps the other ports from forwarding I/O addresses that alias the legacy
      // ranges, which would compete with the port chosen for VGA. If no port was chosen, this step
      // is not reached.
      PciExpressOr16(Cfg(0, kPegDevice, kPegPorts[P].Function, PCI_BRIDGE_CONTROL_REGISTER_OFFSET), kBridgeIsaDecode);
    }
  }
}
