/** @file
  LPC generic I/O decode ranges (mirrored on the DMI side).
**/
#include <Library/PchAccessLib.h>
#include <Library/PciExpressLib.h>
#include <Register/LpcRegs.h>
#include <Register/PchDmiRegs.h>

namespace {

// Reads the LPC generic I/O decode registers and opens further port ranges, limited to a fixed
// list of windows. A request is checked against the windows, then compared with the current ranges
// so that it is already covered, widens an overlapping range, or takes a free slot. The chosen
// slot is written to the LPC function first and then with the same value to its DMI mirror.
struct Window {
  UINT16 Base, Length;
};
// The only places a decode may be opened.
constexpr Window kWindows[] = {{0x00, 0x20}, {0x44, 0x08}, {0x54, 0x0C}, {0x68, 0x08}, {0x80, 0x10}, {0xC0, 0x40}};

bool InsideWindow(UINT32 Base, UINT32 End) {
  for (const Window &W : kWindows) {
    // Ends are exclusive and the request must fit in one window: 0x88 with length 8 ends at 0x90
    // and fits the window at 0x80, while length 0x0C ends at 0x94 and is refused.
    if (Base >= W.Base && End <= (UINT32)W.Base + W.Length) return true;
  }
  return false;
}

}  // namespace

EFI_STATUS EFIAPI GetLpcDecodeRanges(UINT32 Range[4]) {
  if (Range == NULL) return EFI_INVALID_PARAMETER;
  for (UINT32 Index = 0; Index < LpcRegs::kGenericDecodeCount; Index++) {
    // The length field counts from 4, so a field of 0x0C is reported as 0x10 bytes. The enable
    // flag moves up to bit 31 to make room for base and length.
    UINT32 V = PciExpressRead32(PchPci::kLpc + LpcRegs::kGenericDecode + 4 * Index);
    Range[Index] = (V & LpcRegs::kDecodeBaseMask) |
                   ((((V >> LpcRegs::kDecodeLengthShift) & LpcRegs::kDecodeLengthMask) + 4) << 16) |
                   ((V & LpcRegs::kDecodeEnable) << 31);
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI AddLpcDecodeRange(UINT16 Base, UINT16 Length) {
  // Widened to 32 bits before adding, so a high base plus length cannot wrap round and pass the
  // window test.
  UINT32 RequestEnd = (UINT32)Base + Length;
  if (Length == 0 || !InsideWindow(Base, RequestEnd)) return EFI_INVALID_PARAMETER;

  UINT32 Range[4];
  GetLpcDecodeRanges(Range);

  UINT32 Slot = 4;
  UINT32 NewBase = Base;
  UINT32 NewEnd = RequestEnd;
  for (UINT32 Index = 0; Index < 4; Index++) {
    UINT32 ItsBase = Range[Index] & 0xFFFF;
    UINT32 ItsEnd = ItsBase + ((Range[Index] >> 16) & 0x7FFF);
    // A base of 0 marks a slot as unused, here and in the search for a free one below.
    if (ItsBase == 0) continue;
    // Any overlap counts, an existing range lying wholly inside the request too:
    // opening a second decode for the same ports would only duplicate it.
    if (ItsBase < RequestEnd && ItsEnd > Base) {
      // Already covered, so nothing is written; this succeeds even when the decode registers are
      // locked, since the lock is tested later.
      if (ItsBase <= Base && ItsEnd >= RequestEnd) return EFI_SUCCESS;
      // Widen to the union and reuse the slot: a request for 0x80 to 0x88 over an existing 0x84 to
      // 0x8C becomes 0x80 to 0x8C.
      NewBase = ItsBase < Base ? ItsBase : Base;
      NewEnd = ItsEnd > RequestEnd ? ItsEnd : RequestEnd;
      Slot = Index;
      break;
    }
  }
  if (Slot == 4) {
    for (UINT32 Index = 0; Index < 4; Index++) {
      if ((Range[Index] & 0xFFFF) == 0) {
        Slot = Index;
        break;
      }
    }
    if (Slot == 4) return EFI_OUT_OF_RESOURCES;
  }
  UINT32 Dmi = 0;
  SidebandRead(PchPid::kDmi, PchDmiRegs::kDecodeLock, 4, &Dmi);
  // Tested before either register is written, so a locked hub keeps its LPC and DMI settings
  // unchanged.
  if (Dmi & PchDmiRegs::kDecodeLocked) return EFI_UNSUPPORTED;

  // The field takes the offset of the last byte, masked to the bits it holds; for 0x80 to 0x90
  // that is 0x0F before masking.
  UINT32 Value = (((NewEnd - NewBase - 1) & LpcRegs::kDecodeLengthMask) << LpcRegs::kDecodeLengthShift) | NewBase |
                 LpcRegs::kDecodeEnable;
  PciExpressWrite32(PchPci::kLpc + LpcRegs::kGenericDecode + 4 * Slot, Value);
  SidebandWrite(PchPid::kDmi, (UINT16)(PchDmiRegs::kLpcDecodeMirror + 4 * Slot), 4, Value);
  return EFI_SUCCESS;
}
