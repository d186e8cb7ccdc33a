/** @file
  The PHY the DMI link and the PCIe graphics ports share: its fixed
  programming before training, the lane equalization control format, the
  coefficient override window and the conversion of a transmitter preset into
  cursor coefficients.
**/
#include "SaPreMem.h"

#include "CpuPreMem.h"

#include <Library/CpuLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>

namespace {

using namespace LinkPhyRegs;

// PCI Express 3.0 transmitter presets: pre- and post-cursor ratios in thousandths.
struct PresetRatio {
  UINT16 Pre, Post;
};
// The index is the preset number: entry 7 has a pre-cursor of 100 and a post-cursor of 200
// thousandths of the full swing.
constexpr PresetRatio kPresets[] = {{0, 250}, {0, 167}, {0, 200}, {0, 125}, {0, 0},
                                    {100, 0}, {125, 0}, {100, 200}, {125, 125}, {166, 0}};
// A preset above kPresetMax is converted as if it were preset 7, which keeps the table index in
// range.
constexpr UINT8 kPresetOutOfRange = 7;

// These are memory-mapped configuration addresses of functions 0 to 2 of device 1, so the same
// MMIO helpers serve the graphics ports and the DMI register window.
constexpr UINT32 kPegPortBlock = AddressMap::kPciExpressBase + PCI_EXPRESS_LIB_ADDRESS(0, 1, 0, 0);
constexpr UINT32 kPegPort11Block = AddressMap::kPciExpressBase + PCI_EXPRESS_LIB_ADDRESS(0, 1, 1, 0);
constexpr UINT32 kPegPort12Block = AddressMap::kPciExpressBase + PCI_EXPRESS_LIB_ADDRESS(0, 1, 2, 0);

// One read-modify-write: (old AND Keep) OR Value.
struct MaskedValue {
  UINT32 Keep, Value;
};
struct PhyRow {
  UINT32 Offset;
  MaskedValue Dmi, Peg;
};

// Rows are applied in order, and kBundle910 is listed twice on purpose of its two separate masks:
// the second row works on the result of the first.
constexpr PhyRow kBundleRows[] = {
    {kBundle904, {0xE000F3FFu, 0x060A0C00u}, {0xFE3FFFFFu, 0x00000000u}},
    {kBundle908, {0x3F400001u, 0x40810228u}, {0x3FC00001u, 0x40060854u}},
    {kBundle90C, {0xC21FF81Fu, 0x10600140u}, {0xC21FF81Fu, 0x10600100u}},
    {kBundle910, {0xFFFFCBFFu, 0x00000800u}, {0xFFFFCBFFu, 0x00000800u}},
    {kBundle910, {0x01FFFFFFu, 0x80000000u}, {0x01FFFC3Fu, 0x60000000u}},
};
constexpr PhyRow kLaneRows[] = {
    {kLaneA00, {0xFFFFFFEAu, 0x0000000Au}, {0xFFFFFFEAu, 0x0000000Au}},
    {kLaneA04, {0xFFFFF60Fu, 0x000008C0u}, {0xFFFFF7FFu, 0x00000800u}},
    {kLane70C, {0xFF8000FFu, 0x00508800u}, {0xFF8000FFu, 0x00500000u}},
    {kLane808, {0xFFFF883Fu, 0x00000280u}, {0xFFFF8FFFu, 0x00003000u}},
};
// Kept out of kBundleRows because it is written after the lane rows, in a loop of its own.
constexpr PhyRow kBundleFinal = {kBundle91C, {0x8478193Fu, 0x19808000u}, {0x8479993Fu, 0x19000000u}};
constexpr MaskedValue kDmiC04 = {0xBFFF3FFFu, 0x20010000u};
constexpr MaskedValue kDmiC08 = {0xFFFBFC4Fu, 0x000B8040u};
constexpr MaskedValue kDmiDD8 = {0xFFFFFFFEu, 0x00000001u};
constexpr MaskedValue kPegDD8 = {0x000FFFFEu, 0xF9400001u};
constexpr UINT32 kPegEqTable[] = {0x32012B00u, 0x003B000Cu, 0x00F802B4u, 0x34280D88u,
                                  0x09369200u, 0x00C8C26Cu};
constexpr UINT32 kPegEqLast = 0xDDC;
constexpr UINT32 kPegEqLastValue = 0x00016A00u;

// Writes of the PHY's analog registers through MSR 0x791, three rounds per bundle.
struct MsrRound {
  UINT32 Offset;     // DMI register of bundle 0; PEG uses it less kPegMsrOffsetDelta
  UINT32 DmiData, PegData;
};
// A PegData of 0 in the third round is a marker: ProgramLinkPhyBundles builds that value from its
// Flag argument.
constexpr MsrRound kMsrRounds[] = {
    {0xA00, 0x02010000u, 0x02048000u}, {0xA10, 0x01805576u, 0x01805576u}, {0xA04, 0x00040002u, 0}};
constexpr UINT32 kPegMsrOffsetDelta = 0x800;
constexpr UINT32 kPegRound3Base = 0x00040000u;
constexpr UINT32 kPegRound3Flag = 0x00000002u;
constexpr UINT32 kPegRound3NoFlag = 0x0000000Au;

VOID Rmw(UINT32 Address, MaskedValue V) { MmioAndThenOr32(Address, V.Keep, V.Value); }

// Rounds half up in integer arithmetic. A full swing of 63 at 125 thousandths gives 7875, which is
// 7 with a remainder of 875, so the result is 8.
UINT8 RoundedShare(UINT8 FullSwing, UINT16 Thousandths) {
  UINT32 Product = (UINT32)FullSwing * Thousandths;
  UINT32 Share = Product / 1000u;
  if (Product % 1000u >= 500u) Share++;
  return (UINT8)Share;
}

}  // namespace

// The cursor is what remains of the full swing, so the three values add up to it whatever the
// rounding did. Preset 7 with a full swing of 63 gives pre 6 (6.3), post 13 (12.6) and cursor 44.
VOID PresetToCoefficients(UINT8 Preset, UINT8 FullSwing, UINT8 *Pre, UINT8 *Cursor, UINT8 *Post) {
  const PresetRatio &Ratio = kPresets[Preset <= kPresetMax ? Preset : kPresetOutOfRange];
  *Pre = RoundedShare(FullSwing, Ratio.Pre);
  *Post = RoundedShare(FullSwing, Ratio.Post);
  *Cursor = (UINT8)(FullSwing - *Pre - *Post);
}

// The arrays are indexed by absolute lane number, so they must reach lane 2 * Pair + 1. Pair 1
// packs lane 2 into the lower fields and lane 3 into the same fields moved up by
// kLaneEqOddLaneShift.
VOID WriteLaneEqControl(UINT32 PortBlock, UINT32 Pair, CONST UINT8 *Downstream, CONST UINT8 *Upstream,
                        CONST UINT8 *Hint) {
  UINT32 Value = 0;
  for (UINT32 Half = 0; Half < 2; Half++) {
    UINT32 Lane = 2 * Pair + Half;
    UINT32 Shift = Half * kLaneEqOddLaneShift;
    // The masks keep an oversized preset or hint from spilling into a neighbouring field.
    Value |= ((UINT32)(Downstream[Lane] & 0xF) << (kLaneEqDownstreamShift + Shift)) |
             ((UINT32)(Upstream[Lane] & 0xF) << (kLaneEqUpstreamShift + Shift)) |
             ((UINT32)(Hint[Lane] & 0x7) << (kLaneEqHintShift + Shift));
  }
  MmioAndThenOr32(PortBlock + LaneEqControl(2 * Pair), kLaneEqKeep, Value);
}

UINT8 ReadLaneFullSwing(UINT32 PortBlock, UINT32 Lane) {
  // A lane number above 15 reads lane 0 instead.
  if (Lane > 15) Lane = 0;
  // The window is used in three steps: select the lane with the read command, read the answer,
  // then write 0 to end the access. The order must hold, since the answer depends on the lane
  // selected just before.
  MmioWrite32(PortBlock + kCoefficientWindow, (Lane << kCoefLaneShift) | kCoefReadFullSwing);
  UINT32 Value = MmioRead32(PortBlock + kCoefficientWindow);
  MmioWrite32(PortBlock + kCoefficientWindow, 0);
  return (UINT8)((Value >> kFullSwingShift) & kCoefFieldMask);
}

VOID WriteLaneCoefficients(UINT32 PortBlock, UINT32 Lane, UINT8 Pre, UINT8 Cursor, UINT8 Post) {
  // One bad argument drops the whole write before the window is touched, so a lane does not end up
  // with a partial set of coefficients.
  if (Lane > 15 || Pre > kCoefMax || Cursor > kCoefMax || Post > kCoefMax) return;
  MmioWrite32(PortBlock + kCoefficientWindow, (Lane << kCoefLaneShift) | kCoefWrite |
                                                  ((UINT32)Cursor << kCoefCursorShift) |
                                                  ((UINT32)Pre << kCoefPreShift) | Post);
  MmioWrite32(PortBlock + kCoefficientWindow, 0);
}

// Fixed programming that must run before the link is trained: bundle rows, lane rows, the final
// bundle row, equalization control, then the analog registers and the caller's bundle values. DMI
// has 4 lanes in 2 bundles; the graphics ports have 16 lanes in 8 bundles.
VOID ProgramLinkPhyBundles(UINT32 BarLow, UINT32 BarHigh, UINT32 MchBar, UINT8 *BundleValues, UINT8 Count,
                           BOOLEAN Flag, BOOLEAN IsDmi) {
  CPU_SKU Sku = GetCpuSku();
  UINT32 Base = IsDmi ? BarLow : kPegPortBlock;
  UINT32 Lanes = IsDmi ? 4 : 16;
  UINT32 Bundles = Lanes / 2;

  for (UINT32 B = 0; B < Bundles; B++) {
    for (const PhyRow &Row : kBundleRows) Rmw(Base + Row.Offset + kBundleStride * B, IsDmi ? Row.Dmi : Row.Peg);
  }
  if (IsDmi) {
    Rmw(Base + kDmiCommonC04, kDmiC04);
    Rmw(Base + kDmiCommonC08, kDmiC08);
  }
  for (UINT32 L = 0; L < Lanes; L++) {
    for (const PhyRow &Row : kLaneRows) Rmw(Base + Row.Offset + kLaneStride * L, IsDmi ? Row.Dmi : Row.Peg);
  }
  for (UINT32 B = 0; B < Bundles; B++) {
    Rmw(Base + kBundleFinal.Offset + kBundleStride * B, IsDmi ? kBundleFinal.Dmi : kBundleFinal.Peg);
  }
  if (IsDmi) {
    MmioAndThenOr32(BarLow + DmiBarRegs::kPhyControl25C, DmiBarRegs::kPhyControl25CKeep,
                    DmiBarRegs::kPhyControl25CValue);
    Rmw(Base + kEqControlDD8, kDmiDD8);
  } else {
    // The other two graphics functions get just this register; the lane and bundle rows go through
    // function 0.
    Rmw(Base + kEqControlDD8, kPegDD8);
    Rmw(kPegPort11Block + kEqControlDD8, kPegDD8);
    Rmw(kPegPort12Block + kEqControlDD8, kPegDD8);
    for (UINT32 I = 0; I < ARRAY_SIZE(kPegEqTable); I++) MmioWrite32(Base + kPegEqTableFirst + 4 * I, kPegEqTable[I]);
    MmioWrite32(Base + kPegEqLast, kPegEqLastValue);
  }
  if (IsDmi) {
    // Static coefficients are switched on before the window is used. Each lane is then selected
    // with the initial command, read back, and rewritten without the kDmiCoefInitClear bits.
    MmioOr32(Base + kEqControlDD8, kEqStaticCoefficients);
    for (UINT32 L = 0; L < Lanes; L++) {
      MmioWrite32(Base + kCoefficientWindow, (L << kCoefLaneShift) | kDmiCoefInit);
      UINT32 Value = MmioRead32(Base + kCoefficientWindow);
      MmioWrite32(Base + kCoefficientWindow, Value & ~kDmiCoefInitClear);
    }
  }
  // Other SKUs skip the analog writes through the MSR.
  if (Sku == CpuSkuDesktop || Sku == CpuSkuHalo) {
    for (const MsrRound &Round : kMsrRounds) {
      UINT32 Data = IsDmi ? Round.DmiData : Round.PegData;
      if (!IsDmi && Round.PegData == 0) Data = kPegRound3Base | (Flag ? kPegRound3Flag : kPegRound3NoFlag);
      for (UINT32 B = 0; B < Bundles; B++) {
        // For the graphics ports, bundle 0 of the first round is at 0xA00 - 0x800 = 0x200. The
        // smallest offset in the table is 0xA00, so the subtraction cannot wrap.
        UINT64 Offset = Round.Offset + kBundleStride * B - (IsDmi ? 0 : kPegMsrOffsetDelta);
        // One MSR write carries both the target offset, in the upper bits, and the data below it.
        AsmWriteMsr64(CpuMsr::kLinkPhyWrite, (Offset << CpuMsr::kLinkPhyOffsetShift) | Data);
      }
    }
  }
  // Comes last because kBundleRows has already written the same register. The loop stops at the
  // first value of 16 or more instead of skipping it: {3, 16} programs bundle 0 and leaves bundle
  // 1 with its fixed value.
  for (UINT32 B = 0; B < Bundles && B < Count && BundleValues != NULL && BundleValues[B] < 16; B++) {
    MmioAndThenOr32(Base + kBundle910 + kBundleStride * B, ~kBundleValueMask,
                    (UINT32)BundleValues[B] << kBundleValueShift);
  }
}
