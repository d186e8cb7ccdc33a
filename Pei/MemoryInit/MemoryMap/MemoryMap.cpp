/** @file
  The memory map step: channel sizes and the platform's reserved regions turn
  into top of memory, top of low and upper DRAM, the remap window, graphics
  stolen memory and its table, TSEG, the DMA-protected range, the processor
  reserved region, the management engine's memory and two debug-trace
  buffers, all in MB, programmed into the host bridge in a fixed order.
**/
#include "Engine/StepFunctions.h"

#include <Library/BaseMemoryLib.h>
#include <Register/HostBridgeRegs.h>

using namespace HostBridgeRegs;

namespace {
// Carves the platform's reserved regions out of the installed DRAM, working downward from the top
// of low memory in whole megabytes. ComputeMemoryMap sums the channels, stacks graphics memory,
// its table, TSEG, DPR and PRMRR below Tolud, realigns that stack, and then places the remap
// window and the trace buffers. The results collect in State.Map, which ProgramMemoryMap turns
// into register values as the last step. IsAddressOutsideDram answers from the same map, so its
// answers depend on ComputeMemoryMap having run.
constexpr UINT32 kFourGbMb = 4096;
constexpr UINT32 kPrmrrAlignMb = 128;
constexpr UINT32 kTraceAlignMb = 64;
constexpr UINT32 kTraceGapMb = 64;
// Debug-trace block registers.
constexpr UINT32 kTraceBase1 = 0x10, kTraceHigh1 = 0x14, kTraceRange1 = 0x18;
constexpr UINT32 kTraceBase2 = 0x20, kTraceHigh2 = 0x24, kTraceRange2 = 0x28;
constexpr UINT32 kTraceHighDisable = 4;

// Uses the remainder instead of a bit mask, so the alignment need not be a power of two. An
// alignment of 0 returns the value unchanged.
UINT32 AlignDown(UINT32 Value, UINT32 Alignment) { return Alignment == 0 ? Value : Value - Value % Alignment; }
UINT32 AlignUp(UINT32 Value, UINT32 Alignment) { return Alignment == 0 ? Value : AlignDown(Value + Alignment - 1, Alignment); }

UINT32 HighestBit(UINT32 Value) {   // counted from 1; 0 for 0
  UINT32 Position = 0;
  for (UINT32 Bit = 0; Bit < 32; Bit++) {
    if (Value & (1u << Bit)) Position = Bit + 1;
  }
  return Position;
}

VOID HostBridgeWrite32(MEMORY_INIT_CONTEXT *Context, UINT16 Register, UINT32 Value) {
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  Host->MmioWrite32(Context->Inputs.PcieBase + Host->GetPcieCfgOffset(0, 0, 0, Register), Value);
}

VOID HostBridgeWrite64(MEMORY_INIT_CONTEXT *Context, UINT16 Register, UINT64 Value) {
  HostBridgeWrite32(Context, Register, (UINT32)Value);
  HostBridgeWrite32(Context, (UINT16)(Register + 4), (UINT32)(Value >> 32));
}

UINT64 Mb(UINT32 Value) { return (UINT64)Value << 20; }

VOID SumChannelSizes(MEMORY_INIT_CONTEXT *Context, BOOLEAN ThreeQuarter) {
  MEMORY_MAP *Map = &Context->Outputs.State.Map;
  Map->TotalMemory = 0;
  UINT32 Limit = Context->Outputs.State.MaxChannelMb;
  for (UINT8 C = 0; C < MRC_CHANNELS; C++) {
    MRC_CHANNEL_OUT *Ch = &Context->Outputs.Channel[C];
    Ch->SizeMb = 0;
    if (Ch->Status != 2) continue;
    UINT32 Size = 0;
    for (UINT8 D = 0; D < MRC_DIMMS; D++) {
      if (Ch->Dimm[D].Status == 2) Size += Ch->Dimm[D].SizeMb;
    }
    // Scaling comes before the cap, so the limit applies to the usable size: 16384 MB becomes
    // 12288, and a limit of 8192 then cuts that to 8192.
    if (ThreeQuarter) Size = Size * 3 / 4;
    if (Limit != 0 && Size > Limit) Size = Limit;
    Ch->SizeMb = Size;
    Map->TotalMemory += Size;
  }
}

UINT32 GraphicsStolenCode(UINT32 SizeMb) {
  // Sizes of 0, 32 and from 64 MB up count in 32 MB units (64 gives 2); the others count in 4 MB
  // steps, so 4 gives 0xF0 and 60 gives 0xFE.
  UINT32 Code = (SizeMb == 0 || SizeMb == 32 || SizeMb >= 64) ? SizeMb >> 5 : SizeMb / 4 + 0xEF;
  return Code > 0xFF ? 0xFF : Code;
}

UINT32 GttCode(UINT32 SizeMb) {
  if (SizeMb == 0) return 0;
  // The code is the base-2 logarithm of the size: 2 MB gives 1, 4 gives 2, and 8 or more gives 3.
  UINT32 Code = HighestBit(SizeMb) - 1;
  return Code > 3 ? 3 : Code;
}

VOID ProgramMemoryMap(MEMORY_INIT_CONTEXT *Context) {
  CONST MEMORY_MAP *Map = &Context->Outputs.State.Map;
  HostBridgeWrite64(Context, kTom, Mb(Map->TotalMemory));
  HostBridgeWrite32(Context, kTopOfLowDram, (UINT32)Mb(Map->Tolud));
  HostBridgeWrite64(Context, kTouud, Mb(Map->Touud));
  if (Map->RemapEnabled) {
    HostBridgeWrite64(Context, kRemapBase, Mb(Map->RemapBase));
    HostBridgeWrite64(Context, kRemapLimit, Mb(Map->RemapLimit));
  }
  HostBridgeWrite32(Context, kTsegmb, (UINT32)Mb(Map->Tsegmb));
  if (Map->DprSize != 0) {
    UINT32 Dpr = PcieRead32(Context, 0, 0, kDpr);
    HostBridgeWrite32(Context, kDpr, (Dpr & ~kDprSizeMask) | ((Map->DprSize & 0xFF) << kDprSizeShift) | kDprEnable);
  }
  HostBridgeWrite32(Context, kBdsm, (UINT32)Mb(Map->Bdsm));
  HostBridgeWrite32(Context, kBgsm, (UINT32)Mb(Map->Bgsm));
  if (Map->MesegSize != 0) {
    // Negating a power-of-two size yields its address mask: 32 MB gives 0x7FFE0, counted in
    // megabytes until Mb shifts it into place.
    HostBridgeWrite64(Context, kMeSegMask, (Mb((0u - Map->MesegSize) & 0x7FFFF)) | kMeSegMaskEnable);
    HostBridgeWrite64(Context, kMeSegBase, Mb(Map->MesegBase));
  }
  HostBridgeWrite32(Context, kGraphicsControl, Map->GgcValue);
  UINT32 Block = Context->Inputs.TraceBlock;
  if (Block == 0) return;
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  if (Context->Outputs.State.TraceEnable) {
    UINT32 Base1 = Map->TraceBase1, Base2 = Map->TraceBase2;
    // The range register holds the end in its upper half and the start in its lower half, both in
    // 8 MB units: base 1024 with size 64 gives 0x00880080.
    Host->MmioWrite32(Block + kTraceRange1, (((Base1 + Map->TraceSize1) & 0x7FFF8) << 13) | (Base1 >> 3));
    Host->MmioWrite32(Block + kTraceBase1, Base1 << 14);
    Host->MmioWrite32(Block + kTraceHigh1, (Base1 >> 18) & 1);
    Host->MmioWrite32(Block + kTraceRange2, (((Base2 + Map->TraceSize2) & 0x7FFF8) << 13) | (Base2 >> 3));
    Host->MmioWrite32(Block + kTraceBase2, Base2 << 14);
    Host->MmioWrite32(Block + kTraceHigh2, kTraceHighDisable | ((Base2 >> 18) & 1));
  } else {
    Host->MmioWrite32(Block + kTraceHigh2, kTraceHighDisable);
  }
}
}  // namespace

UINT32 ComputeMemoryMap(MEMORY_INIT_CONTEXT *Context) {
  MEMORY_INIT_INPUTS *In = &Context->Inputs;
  MRC_ENGINE_STATE *S = &Context->Outputs.State;
  MEMORY_MAP *Map = &S->Map;
  UINT32 Flags = Cfg32(Context, MEMCFG_MEMORY_FLAGS);
  BOOLEAN Stacked = (Flags & BIT12) != 0;
  // A PRMRR the processor cannot hold stops the step before anything is written.
  UINT32 Prmrr = In->PrmrrMb;
  if (Prmrr >= 2 && Prmrr <= 31) return MRC_FAILURE;
  UINT32 Tseg = In->TsegMb, Dpr = In->ReservedRegionMb;
  ZeroMem(Map, sizeof *Map);
  SumChannelSizes(Context, In->ThreeQuarterDensity != 0);
  // 1-3. Usable memory, top of low DRAM and graphics.
  Map->TopOfMemoryUsable = Map->TotalMemory - In->MeStolenMb;
  UINT32 Mmio = In->MmioMb;
  // In stacked mode with at most 4 GB installed, the MMIO hole grows until low DRAM ends at half
  // the memory: 2048 MB in total needs a hole of 3072, which caps Tolud at 1024.
  if (Stacked && Map->TotalMemory <= kFourGbMb && kFourGbMb - Map->TotalMemory / 2 > Mmio) {
    Mmio = kFourGbMb - Map->TotalMemory / 2;
  }
  Map->Tolud = Map->TopOfMemoryUsable < kFourGbMb - Mmio ? Map->TopOfMemoryUsable : kFourGbMb - Mmio;
  Map->Bdsm = Map->Tolud - In->GraphicsStolenMb;
  Map->Bgsm = Map->Bdsm - In->GttMb;
  // 4. The graphics control register.
  UINT32 Ggc = PcieRead32(Context, 0, 0, kGraphicsControl) & 0xFF & ~(kGgcGraphicsDevice | (3u << kGgcGttSizeShift));
  if (In->GraphicsDeviceFlag == 1) Ggc |= kGgcGraphicsDevice;
  Ggc |= GttCode(In->GttMb) << kGgcGttSizeShift;
  Ggc |= GraphicsStolenCode(In->GraphicsStolenMb) << kGgcStolenShift;
  Map->GgcValue = Ggc;
  // 5-6. TSEG, DPR and PRMRR.
  UINT32 Tsegmb = Map->Bgsm - Tseg;
  UINT32 Start = Tsegmb;
  UINT32 BelowTseg = Tsegmb - Dpr;
  UINT32 Loss = 0;
  Map->PrmrrBase = 0;
  if (Prmrr == 1) {
    // A value of 1 reserves a single megabyte directly below DPR. The AlignDown difference
    // anticipates the move TSEG makes further down, so the base matches the final position.
    Map->PrmrrBase = AlignDown(Tsegmb, Tseg) - Tsegmb + (BelowTseg - 1);
  } else if (Prmrr >= 32) {
    // With BelowTseg 1976 and a PRMRR of 128, 1848 rounds down to 1792. The 56 MB lost that way is
    // taken off the TSEG base too, which closes the gap above the PRMRR.
    Map->PrmrrBase = AlignDown(BelowTseg - Prmrr, kPrmrrAlignMb);
    Loss = (BelowTseg - Prmrr) - Map->PrmrrBase;
    Tsegmb -= Loss;
  }
  // TSEG is its own alignment; without TSEG nothing moves.
  if (Tseg != 0) Tsegmb = Prmrr > 1 ? AlignUp(Tsegmb, Tseg) : AlignDown(Tsegmb, Tseg);
  // Net is signed because the stack can move down. Adding it to every base above TSEG keeps the
  // sizes of the table and graphics memory as they were.
  INT32 Net = (INT32)(Tsegmb - Start);
  Map->Bgsm += Net;
  Map->Bdsm += Net;
  Map->Tolud += Net;
  Map->Tsegmb = Tsegmb;
  // TSEG may just have moved, so the DPR base is taken again; with a PRMRR, Lowest comes from
  // PrmrrBase instead.
  if (Prmrr == 0) BelowTseg = Tsegmb - Dpr;
  Map->DprSize = Dpr;
  UINT32 Lowest = Prmrr != 0 ? Map->PrmrrBase : BelowTseg;
  // 7. Remap the DRAM hidden below 4 GB.
  if ((Flags & BIT2) && Map->TopOfMemoryUsable > Map->Tolud) {
    Map->RemapBase = Map->TopOfMemoryUsable > kFourGbMb ? Map->TopOfMemoryUsable : kFourGbMb;
    UINT32 Below4Gb = Map->TopOfMemoryUsable < kFourGbMb ? Map->TopOfMemoryUsable : kFourGbMb;
    // The DRAM between Tolud and 4 GB reappears at RemapBase: with 8192 MB usable and Tolud 2048,
    // the window runs from 8192 to Touud 10240, and its inclusive limit is 10239.
    Map->Touud = Map->RemapBase + Below4Gb - Map->Tolud;
    Map->RemapLimit = Map->Touud - 1;
    Map->RemapEnabled = 1;
  } else {
    Map->RemapEnabled = 0;
    Map->Touud = Map->TopOfMemoryUsable;
  }
  // 8. Debug-trace buffers.
  if (S->TraceEnable) {
    // Unstacked buffers go below the lowest reserved region and lower it further; stacked ones
    // hang from the top of upper memory and leave Lowest alone.
    UINT32 TraceStart = !Stacked ? Lowest : (Map->TotalMemory <= kFourGbMb ? Map->Touud : Map->TopOfMemoryUsable);
    Map->TraceSize1 = 8u * S->TraceSize1;
    Map->TraceBase1 = AlignDown(TraceStart - Map->TraceSize1, kTraceAlignMb);
    Map->TraceSize2 = 8u * S->TraceSize2;
    Map->TraceBase2 = Map->TraceBase1 - Map->TraceSize2 - kTraceGapMb;
    if (!Stacked) Lowest = Map->TraceBase2 < Map->TraceBase1 ? Map->TraceBase2 : Map->TraceBase1;
  }
  // 9. The lowest reserved base and the management engine's memory.
  Map->LowestReservedBase = Mb(Lowest);
  Map->MesegBase = Map->TopOfMemoryUsable;
  Map->MesegSize = In->MeStolenMb;
  ProgramMemoryMap(Context);
  return MRC_SUCCESS;
}

// Two ranges lie outside DRAM: from Tolud up to 4 GB, and from Touud upward. Both tops are
// exclusive, so an address exactly at Tolud or Touud already counts as outside. A map still zeroed
// makes every address count as outside.
BOOLEAN IsAddressOutsideDram(MEMORY_INIT_CONTEXT *Context, UINT64 Address) {
  if (Address >= (1ull << 52)) return TRUE;
  CONST MEMORY_MAP *Map = &Context->Outputs.State.Map;
  UINT64 Mb = Address >> 20;
  return Mb >= Map->Tolud && (Mb < kFourGbMb || Mb >= Map->Touud);
}
