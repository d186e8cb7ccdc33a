/** @file
  System address decode and DRAM address encode. Both read the decode
  registers the engine programmed from the hardware on every call (PCI
  mechanism 1 for the host bridge's windows, the PCIe window for the map,
  MCHBAR for the controller's layout), so they work at any time after memory
  init without the engine context.

  Layout bit numbers name bits of the byte address within the channel; the
  workers carry the channel address in 64-byte lines, so a source bit b is
  line bit b - 6, and sources 3-5 come from the system address itself.
**/
#include "MemoryMap/AddressDecode.h"

#include <Library/IoLib.h>
#include <Register/AddressMap.h>
#include <Register/HostBridgeRegs.h>
#include <Register/MchBarRegs.h>

using namespace MchBarRegs;

namespace {
// Keys run 0-49 and serve directly as the row index of both tables. The lookups never check the
// key byte at the start of a row, so a row must stay at the position that byte names.
constexpr UINT32 kLayoutKeys = 50;
// 1 key + 6 select bytes + 17 row bytes + 11 column bytes = 35, which also fixes kRowByte at 7 and
// kColumnByte at 7 + 17 = 24.
constexpr UINT32 kLayoutRowBytes = 35;
constexpr UINT32 kInterleaveRowBytes = 8;
// Byte positions in a layout row (the interleave row uses 1-6 the same way, 7 for column 10).
constexpr UINT32 kDimmByte = 1, kRankByte = 2, kBg1Byte = 3, kBg0Byte = 4, kBa1Byte = 5, kBa0Byte = 6;
constexpr UINT32 kRowByte = 7;        // row bit 16 first
constexpr UINT32 kColumnByte = 24;    // column bit 10 first
constexpr UINT32 kColumn10XorByte = 7;
// 1 GB is 2^30 bytes, or 2^24 lines of 64 bytes, so a size in GB shifted left by 24 is a line
// count.
constexpr UINT32 kLinesPerGbShift = 24;
constexpr UINT64 kAddressMask = 0x7FFFF00000ull;   // bits 38:20 of the map registers
constexpr UINT32 kTypeDdr4 = 0, kTypeDdr3 = 1;

// Layout rows: key; DIMM; rank; BG1; BG0; BA1; BA0; row 16..0; column 10..0 (0 = not fed).
constexpr UINT8 gDramAddressLayoutTable[kLayoutKeys][kLayoutRowBytes] = {
    {0, 0, 0, 0, 15, 14, 13, 0, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 0, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {1, 16, 0, 0, 15, 14, 13, 0, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 0, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {2, 0, 15, 0, 16, 14, 13, 0, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 0, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {3, 17, 15, 0, 16, 14, 13, 0, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 0, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {4, 16, 17, 0, 15, 14, 13, 0, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 0, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {5, 16, 0, 0, 15, 14, 13, 0, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 0, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {6, 0, 0, 0, 16, 15, 14, 0, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {7, 17, 0, 0, 16, 15, 14, 0, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {8, 0, 16, 0, 17, 15, 14, 0, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {9, 18, 16, 0, 17, 15, 14, 0, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {10, 17, 18, 0, 16, 15, 14, 0, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {11, 17, 0, 0, 16, 15, 14, 0, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {12, 16, 0, 0, 17, 15, 14, 0, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {13, 16, 0, 0, 15, 14, 13, 0, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 0, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {14, 17, 16, 0, 18, 15, 14, 0, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {15, 17, 16, 0, 15, 14, 13, 0, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 0, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {16, 16, 0, 0, 17, 15, 14, 0, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {17, 16, 17, 0, 15, 14, 13, 0, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 0, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {18, 16, 17, 0, 18, 15, 14, 0, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {19, 16, 0, 0, 15, 14, 13, 0, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 0, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {20, 0, 0, 14, 6, 16, 15, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {21, 17, 0, 14, 6, 16, 15, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {22, 0, 15, 14, 6, 17, 16, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {23, 17, 15, 14, 6, 18, 16, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {24, 17, 15, 14, 6, 18, 16, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {25, 17, 0, 14, 6, 16, 15, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {26, 0, 0, 0, 6, 15, 14, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {27, 16, 0, 0, 6, 15, 14, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {28, 0, 14, 0, 6, 16, 15, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {29, 16, 14, 0, 6, 17, 15, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {30, 16, 14, 0, 6, 17, 15, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {31, 16, 0, 0, 6, 15, 14, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {32, 17, 0, 14, 6, 16, 15, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {33, 17, 0, 0, 6, 15, 14, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 16, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {34, 17, 15, 14, 6, 18, 16, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {35, 17, 14, 0, 6, 16, 15, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {36, 17, 15, 14, 6, 18, 16, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {37, 17, 0, 0, 6, 15, 14, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 16, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {38, 17, 14, 0, 6, 16, 15, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {39, 17, 0, 14, 6, 16, 15, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {40, 0, 0, 14, 6, 16, 15, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {41, 0, 0, 0, 6, 15, 14, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 0, 13, 12, 11, 10, 9, 8, 7, 5, 4, 3},
    {42, 0, 0, 0, 15, 14, 13, 0, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 0, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {43, 0, 0, 0, 16, 15, 14, 0, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {44, 0, 0, 0, 15, 14, 13, 0, 0, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 0, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {45, 0, 15, 0, 16, 14, 13, 0, 0, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 0, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {46, 0, 0, 0, 16, 15, 14, 0, 0, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {47, 0, 16, 0, 17, 15, 14, 0, 0, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {48, 0, 0, 0, 15, 14, 13, 0, 0, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 0, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
    {49, 0, 0, 0, 16, 15, 14, 0, 0, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
};
// Enhanced-interleave rows: key; XOR sources of DIMM, rank, BG1, BG0, BA1, BA0, column 10 (0 = none).
constexpr UINT8 gEnhancedInterleaveTable[kLayoutKeys][kInterleaveRowBytes] = {
    {0, 0, 0, 0, 18, 17, 16, 0},
    {1, 20, 0, 0, 19, 18, 17, 0},
    {2, 0, 19, 0, 20, 18, 17, 0},
    {3, 22, 20, 0, 21, 19, 18, 0},
    {4, 21, 22, 0, 20, 19, 18, 0},
    {5, 21, 0, 0, 20, 19, 18, 0},
    {6, 0, 0, 0, 19, 18, 17, 0},
    {7, 21, 0, 0, 20, 19, 18, 0},
    {8, 0, 20, 0, 21, 19, 18, 0},
    {9, 23, 21, 0, 22, 20, 19, 0},
    {10, 22, 23, 0, 21, 20, 19, 0},
    {11, 22, 0, 0, 21, 20, 19, 0},
    {12, 21, 0, 0, 22, 20, 19, 18},
    {13, 21, 0, 0, 20, 19, 18, 0},
    {14, 22, 21, 0, 23, 20, 19, 18},
    {15, 22, 21, 0, 20, 19, 18, 0},
    {16, 21, 0, 0, 22, 20, 19, 18},
    {17, 21, 22, 0, 20, 19, 18, 0},
    {18, 21, 22, 0, 23, 20, 19, 18},
    {19, 21, 0, 0, 20, 19, 18, 0},
    {20, 0, 0, 17, 13, 19, 18, 0},
    {21, 21, 0, 18, 13, 20, 19, 0},
    {22, 0, 19, 18, 13, 21, 20, 0},
    {23, 22, 20, 19, 13, 23, 21, 0},
    {24, 22, 20, 19, 13, 23, 21, 0},
    {25, 22, 0, 19, 13, 21, 20, 0},
    {26, 0, 0, 0, 13, 17, 16, 0},
    {27, 19, 0, 0, 13, 18, 17, 0},
    {28, 0, 17, 0, 13, 19, 18, 0},
    {29, 20, 18, 0, 13, 21, 19, 0},
    {30, 20, 18, 0, 13, 21, 19, 0},
    {31, 20, 0, 0, 13, 19, 18, 0},
    {32, 19, 0, 17, 13, 0, 18, 0},
    {33, 19, 0, 0, 13, 18, 17, 0},
    {34, 21, 19, 18, 13, 22, 20, 0},
    {35, 21, 18, 0, 13, 20, 19, 0},
    {36, 21, 20, 19, 13, 22, 0, 0},
    {37, 21, 0, 0, 13, 20, 19, 0},
    {38, 21, 18, 0, 13, 20, 19, 0},
    {39, 21, 0, 18, 13, 20, 19, 0},
    {40, 0, 0, 17, 13, 19, 18, 0},
    {41, 0, 0, 0, 13, 18, 17, 0},
    {42, 0, 0, 0, 18, 17, 16, 0},
    {43, 0, 0, 0, 19, 18, 17, 0},
    {44, 0, 0, 0, 18, 17, 16, 0},
    {45, 0, 19, 0, 20, 18, 17, 0},
    {46, 0, 0, 0, 19, 18, 17, 0},
    {47, 0, 20, 0, 21, 19, 18, 0},
    {48, 0, 0, 0, 18, 17, 16, 0},
    {49, 0, 0, 0, 19, 18, 17, 0},
};

// 50 * 35 + 50 * 8 = 1750 + 400 = 2150. A row added to just one table, or a changed row width,
// stops the build here.
static_assert(sizeof(gDramAddressLayoutTable) + sizeof(gEnhancedInterleaveTable) == 2150, "one 2150-byte block");

// One DIMM's attributes from MAD_DIMM.
struct DimmInfo {
  // Capacity in 64-byte lines. Zero marks an empty slot, and the address math relies on that: an
  // absent DIMM adds nothing to sums and limits.
  UINT64 Lines;
  UINT32 Width;     // 8, 16 or 32
  BOOLEAN TwoRanks;
  BOOLEAN Is8Gb;
  BOOLEAN Present() const { return Lines != 0; }
  BOOLEAN Is8GbX8() const { return Is8Gb && Width == 8; }
};

// One register describes both DIMMs of a channel, the large one in the low field and the small one
// kMadDimmSmallShift higher, so the same masks serve both after the shift. The size field counts
// GB: a value of 8 gives 8 << 24 = 0x8000000 lines. Width codes 0, 1 and 2 give 8, 16 and 32.
DimmInfo GetDimm(UINT32 MadDimmValue, BOOLEAN Small) {
  UINT32 Field = Small ? (MadDimmValue >> kMadDimmSmallShift) : MadDimmValue;
  DimmInfo Dimm;
  Dimm.Lines = (UINT64)(Field & kMadDimmSizeMask) << kLinesPerGbShift;
  Dimm.Width = 8u << ((Field >> kMadDimmWidthShift) & 3);
  Dimm.TwoRanks = (Field & kMadDimmTwoRanks) != 0;
  Dimm.Is8Gb = (Field & kMadDimm8Gb) != 0;
  return Dimm;
}

UINT32 MemoryType(UINT32 MadInter) { return MadInter & kMadInterTypeMask; }   // 3 reads as LPDDR3

// Step 4 of the key choice: the DIMM finally selected refines the key.
UINT8 AdjustKey(UINT8 Key, UINT32 Type, CONST DimmInfo &Dimm) {
  // Only keys that stand for a pair of layouts move, by one at most; the others pass through. The
  // decoder reads the DIMM bit before it knows which DIMM to refine for, so both members of a pair
  // must keep the same DIMM source and XOR source. Keys 4 and 5, for example, both use bit 16 XOR
  // bit 21. Breaking that would make encode and decode disagree about the DIMM.
  switch (Key) {
    // These are the three-rank interleaved layouts. The two-rank DIMM keeps the key with a rank
    // source, and the one-rank DIMM takes the next key, where the row starts one bit lower: key 4
    // has rank at 17 and row from 18, key 5 has row from 17.
    case 4: case 10: case 24: case 30: return Key + (Dimm.TwoRanks ? 0 : 1);
    // The even key feeds column 10 from bit 13, which only an 8 Gb x8 DIMM uses here; the odd key
    // leaves column 10 unfed.
    case 12: case 14: case 16: case 18: return Key + (Dimm.Is8GbX8() ? 0 : 1);
    case 32: case 34: case 36: case 40: return Key + (Dimm.Width != 8 ? 1 : 0);
    // The order is reversed for this pair: 39 is the x8 layout with BG1 at bit 14, while 38 has no
    // BG1 and puts rank there.
    case 38: return Key + (Dimm.Width == 8 ? 1 : 0);
    case 42: return Dimm.Is8GbX8() ? 43 : 42;
    case 48: return Key + (Dimm.Width != 32 ? 1 : 0);
    default: (VOID)Type; return Key;
  }
}

// Source 0 means "not fed" and reads as 0. Sources 3-5 lie below the 64-byte line and come from
// System; source 6 is bit 0 of Line.
UINT32 LineBit(UINT64 Line, UINT64 System, UINT32 Source) {
  if (Source == 0) return 0;
  if (Source < 6) return (UINT32)(System >> Source) & 1;
  return (UINT32)(Line >> (Source - 6)) & 1;
}

// The inverse of LineBit. A value for source 0 is dropped silently, so callers can pass row or
// column bits that the layout does not carry.
VOID SetLineBit(UINT64 *Line, UINT64 *System, UINT32 Source, UINT32 Value) {
  if (Source == 0) return;
  if (Source < 6) {
    *System = (*System & ~(1ull << Source)) | ((UINT64)(Value & 1) << Source);
  } else {
    *Line = (*Line & ~(1ull << (Source - 6))) | ((UINT64)(Value & 1) << (Source - 6));
  }
}

// Each pass clears the lowest set bit and flips the result, so 0b1011 takes three passes and gives
// 1, and 0 gives 0.
UINT32 Parity(UINT64 Value) {
  UINT32 P = 0;
  for (; Value != 0; Value &= Value - 1) P ^= 1;
  return P;
}

// Bit of the top of a two-rank DIMM without rank interleave (line units); 0 = size not supported.
UINT32 TopRankBit(UINT64 DimmLines) {
  // Only power-of-two sizes from 2 to 32 GB match. 8 GB is 2^27 lines, so its upper half is marked
  // by line bit 26, which is what the third pass returns. Other sizes, 1 GB and 24 GB among them,
  // fall through to 0, which callers must treat as failure and not as bit 0.
  for (UINT32 Gb = 2, Bit = 24; Gb <= 32; Gb <<= 1, Bit++) {
    if (DimmLines == ((UINT64)Gb << kLinesPerGbShift)) return Bit;
  }
  return 0;
}

// Counts the line bits that are not row bits: 7 column and 3 bank bits make 10, then one more for
// BG1 (DDR4 x8) or column 10 (the other types), and one for rank. The DIMM's lines shifted right
// by this give its rows per rank: a two-rank 16 GB DDR4 x8 DIMM has 2^28 >> 12 = 2^16.
UINT32 RowMaskShift(UINT32 Type, CONST DimmInfo &Dimm) {
  UINT32 C = 10;
  if (Type == kTypeDdr4) C += Dimm.Width == 8 ? 1 : 0;
  else if (Type == kTypeDdr3) C += Dimm.Is8GbX8() ? 1 : 0;
  else C += Dimm.Width == 16 ? 1 : 0;
  return C + (Dimm.TwoRanks ? 1 : 0);
}

// Decode settings of one channel. L and S are the large and small DIMM by register field, not by
// slot number; LargeSlot gives the slot of L, and XOR with a 0/1 DIMM select converts either way.
struct ChannelView {
  UINT32 Type;
  UINT32 MadIntra;
  UINT32 MadDimm;
  DimmInfo L, S;
  BOOLEAN RankInterleave() const { return (MadIntra & kMadIntraRankInterleave) != 0; }
  BOOLEAN Enhanced() const { return (MadIntra & kMadIntraEnhancedInterleave) != 0; }
  BOOLEAN HighOrder() const { return (MadIntra & BIT24) != 0; }
  // Ranges over 0-7. The rank then sits at line bit N + 14, which is address bit N + 20.
  UINT32 HighOrderBit() const { return (MadIntra >> 28) & 7; }
  UINT32 LargeSlot() const { return MadIntra & kMadIntraLargeInSlot1; }
};

ChannelView GetChannel(CONST ADDRESS_DECODE_REGISTERS *Regs, UINT32 Channel) {
  ChannelView View;
  View.Type = MemoryType(Regs->MadInterChannel);
  View.MadIntra = Regs->MadIntra[Channel];
  View.MadDimm = Regs->MadDimm[Channel];
  View.L = GetDimm(View.MadDimm, FALSE);
  View.S = GetDimm(View.MadDimm, TRUE);
  return View;
}

// Tolud, RemapBase, RemapLimit and Tom are in bytes, while the fields ending in Lines are in
// 64-byte lines. Comparing the two kinds needs a shift by 6.
struct MapView {
  UINT64 Tolud, RemapBase, RemapLimit, Tom;
  BOOLEAN Remap;
  UINT64 SmallChannelLines;
  UINT32 LargeChannel;
  BOOLEAN Stacked, Swap;
  UINT64 StackBoundaryLines;
  BOOLEAN Hash;
  UINT64 HashMask;
  UINT32 HashBit;
};

MapView GetMap(CONST ADDRESS_DECODE_REGISTERS *Regs) {
  MapView M;
  M.Tolud = Regs->Tolud & HostBridgeRegs::kTopOfLowDramMask;
  M.RemapBase = Regs->RemapBase & kAddressMask;
  // The register holds the limit at 1 MB granularity; filling the low 20 bits makes it the last
  // byte inside the window, so comparisons against it are inclusive.
  M.RemapLimit = (Regs->RemapLimit & kAddressMask) | 0xFFFFF;
  M.Tom = Regs->Tom & kAddressMask;
  // A base above the limit turns remapping off. Equal register fields still give a window of 1 MB
  // because of the filled low bits.
  M.Remap = M.RemapBase < M.RemapLimit;
  UINT32 Inter = Regs->MadInterChannel;
  M.SmallChannelLines = (UINT64)((Inter >> kMadInterSmallSizeShift) & 0x7F) << kLinesPerGbShift;
  M.LargeChannel = (Inter & kMadInterLargeIsChannel1) ? 1 : 0;
  M.Stacked = (Inter & kMadInterStacked) != 0;
  M.Swap = (Inter & BIT9) != 0;
  // Codes 0-7 place the boundary between the stacked channels at 1 GB to 128 GB, doubling with
  // each step.
  M.StackBoundaryLines = (1ull << kLinesPerGbShift) << ((Inter >> kMadInterStackSizeShift) & 7);
  M.Hash = (Regs->ChannelHash & kChannelHashEnable) != 0;
  M.HashBit = (Regs->ChannelHash >> kChannelHashLowBitShift) & 3;
  // The mask applies to line bits 0-13. Forcing the HashBit position into it means that flipping
  // this one bit always flips the parity, which the encoder depends on to steer a line to the
  // wanted channel.
  M.HashMask = ((Regs->ChannelHash >> kChannelHashMaskShift) & 0x3FFF) | (1u << M.HashBit);
  return M;
}

// Reads a DRAM bit through a layout byte, XORed with the interleave source when enhanced interleave is on.
UINT32 ReadField(CONST UINT8 *Layout, CONST UINT8 *Xor, UINT32 Byte, UINT32 XorByte, UINT64 Line, UINT64 System) {
  // Both bits are taken from the address as it stands, so the result does not depend on the order
  // in which fields are read.
  UINT32 Value = LineBit(Line, System, Layout[Byte]);
  if (Xor != nullptr && Xor[XorByte] != 0) Value ^= LineBit(Line, System, Xor[XorByte]);
  return Value;
}

VOID WriteField(CONST UINT8 *Layout, CONST UINT8 *Xor, UINT32 Byte, UINT32 XorByte, UINT32 Value, UINT64 *Line,
                UINT64 *System) {
  // XOR is its own inverse, so applying the source bit again gives the raw bit to store. The
  // source is read from the address built so far, which makes the order of WriteField calls
  // significant.
  if (Xor != nullptr && Xor[XorByte] != 0) Value ^= LineBit(*Line, *System, Xor[XorByte]);
  SetLineBit(Line, System, Layout[Byte], Value);
}

// Column bits for the encode's range check.
UINT32 ColumnBits(UINT32 Type, CONST DimmInfo &Dimm) {
  // The type and width do not settle the column count for DDR3 and LPDDR3; the capacity of a
  // single rank does. A DDR3 rank of 8 GB has 11 column bits, a smaller one 10, and an x32 LPDDR3
  // rank of 512 MB has only 9.
  UINT64 RankLines = Dimm.Lines >> (Dimm.TwoRanks ? 1 : 0);
  if (Type == kTypeDdr4) return 10;
  if (Type == kTypeDdr3) return RankLines == (8ull << kLinesPerGbShift) ? 11 : 10;
  if (Dimm.Width == 16) return RankLines == (1ull << kLinesPerGbShift) ? 10 : 11;
  return RankLines == (1ull << (kLinesPerGbShift - 1)) ? 9 : 10;
}
}  // namespace

// Picks the table key from the channel's population: N DIMMs, R ranks in total, C8 DIMMs that are
// 8 Gb x8. Interleaved says whether the address lies in the part shared by both DIMMs or in the
// part that only the large DIMM has. The key is still provisional, since AdjustKey refines it for
// the DIMM in the end. Combinations without a layout return 0, which is also a valid key, so the
// result cannot signal an error.
UINT8 SelectAddressLayout(UINT32 Type, UINT32 MadDimmValue, BOOLEAN RankInterleave, BOOLEAN Interleaved) {
  DimmInfo L = GetDimm(MadDimmValue, FALSE), S = GetDimm(MadDimmValue, TRUE);
  UINT32 N = (L.Present() ? 1 : 0) + (S.Present() ? 1 : 0);
  UINT32 R = (L.Present() ? (L.TwoRanks ? 2 : 1) : 0) + (S.Present() ? (S.TwoRanks ? 2 : 1) : 0);
  UINT32 C8 = (L.Present() && L.Is8GbX8() ? 1 : 0) + (S.Present() && S.Is8GbX8() ? 1 : 0);
  BOOLEAN Ln = L.TwoRanks;
  UINT32 W = L.Width;
  BOOLEAN SameWidth = !S.Present() || S.Width == L.Width;
  BOOLEAN E = Interleaved;
  if (N == 0) return 0;
  if (Type == kTypeDdr3) {
    // Without rank interleave each type has one fixed key and Interleaved is not consulted;
    // AdjustKey then picks the neighbour by density or width.
    if (!RankInterleave) return 42;
    // No 8 Gb x8 DIMM, so column 10 is unfed. Two one-rank DIMMs give key 1 in the shared part,
    // with bit 16 choosing the DIMM, and key 0 above it, where that bit becomes row bit 0.
    if (C8 == 0) {
      if (N == 1) return R == 2 ? 2 : 0;
      if (R == 2) return E ? 1 : 0;
      if (R == 3) return E ? 4 : (Ln ? 2 : 0);
      if (R == 4) return E ? 3 : 2;
      return 0;
    }
    // C8 is neither 0 nor N here, so both DIMMs are present and exactly one is 8 Gb x8. L8x8 tells
    // which one.
    if (C8 < N) {
      BOOLEAN L8x8 = L.Is8Gb && W == 8;
      if (R == 2) return E ? 12 : 6;
      if (R == 3 && !Ln) return L8x8 ? (E ? 16 : 6) : 16;
      if (R == 3 && Ln) return L8x8 ? (E ? 18 : 8) : (E ? 16 : 2);
      if (R == 4) return E ? 14 : 8;
      return 0;
    }
    if (N == 1) return R == 1 ? 6 : (R == 2 ? 8 : 0);
    if (R == 2) return E ? 7 : 6;
    // Three ranks: 10 when interleaved, a key AdjustKey splits by rank count; otherwise the layout
    // of the large DIMM alone, 8 for two ranks or 6 for one.
    if (R == 3) return 6 + (E ? 4 : (Ln ? 2 : 0));
    if (R == 4) return E ? 9 : 8;
    return 0;
  }
  if (Type == kTypeDdr4) {
    if (!RankInterleave) return 40;
    // With unequal widths the interleaved keys 32-38 are pairs that AdjustKey resolves by the
    // selected DIMM's width. The non-interleaved part belongs to the large DIMM alone, so its key
    // follows W.
    if (!SameWidth) {
      if (R == 2) return E ? 32 : (W == 8 ? 20 : 26);
      if (R == 3 && Ln) return W == 16 ? (E ? 38 : 28) : (E ? 36 : 22);
      if (R == 3) return W == 16 ? (E ? 36 : 26) : (E ? 38 : 20);
      if (R == 4) return E ? 34 : (W == 8 ? 22 : 28);
      return 0;
    }
    // The x8 and x16 layouts form two parallel groups with the same offsets: +1 two one-rank
    // DIMMs, +2 a two-rank DIMM, +3 two two-rank DIMMs, +4 three ranks. Two interleaved two-rank
    // x16 DIMMs give 26 + 3 = 29, with DIMM at bit 16 and rank at bit 14.
    UINT8 B = W == 8 ? 20 : 26;
    if (N == 1) return R == 1 ? B : (R == 2 ? B + 2 : 0);
    if (R == 2) return B + (E ? 1 : 0);
    if (R == 3) return B + (E ? 4 : (Ln ? 2 : 0));
    if (R == 4) return B + (E ? 3 : 2);
    return 0;
  }
  if (!RankInterleave) return 48;
  if (W == 16) return R == 1 ? 46 : (R == 2 ? 47 : 0);
  if (W == 32) return R == 1 ? 44 : (R == 2 ? 45 : 0);
  return 0;
}

EFI_STATUS MapSystemToDram(CONST ADDRESS_DECODE_REGISTERS *Regs, UINT64 SystemAddress, DRAM_ADDRESS *Out) {
  // Clearing first leaves 0 in fields that do not apply, such as the rank of a one-rank DIMM.
  // Later failure exits can leave some fields filled, so Out is meaningful only on EFI_SUCCESS.
  for (UINTN Index = 0; Index < sizeof(*Out); Index++) reinterpret_cast<UINT8 *>(Out)[Index] = 0;
  MapView M = GetMap(Regs);
  UINT32 Type = MemoryType(Regs->MadInterChannel);
  BOOLEAN Lpddr = Type >= 2;

  // A three-quarter-density LPDDR3 configuration has holes in its row space.
  BOOLEAN ThreeQuarter = FALSE;
  if (Type == 2) {
    DimmInfo L = GetDimm(Regs->MadDimm[M.LargeChannel], FALSE), S = GetDimm(Regs->MadDimm[M.LargeChannel], TRUE);
    UINT64 TotalLines = L.Lines + S.Lines + M.SmallChannelLines;
    // Recognised by size alone: the top of memory equals three quarters of the capacity the
    // registers describe, for example 3 GB against 4 GB.
    ThreeQuarter = (M.Tom >> 6) == TotalLines / 4 * 3;
  }

  UINT64 Address = SystemAddress;
  if (M.Remap) {
    if (Address >= M.RemapBase && Address <= M.RemapLimit) {
      // Moves the remap window back down to the DRAM it covers. With Tolud at 0x80000000 and a
      // window of 0x200000000-0x27FFFFFFF, address 0x200000000 becomes 0x80000000. System
      // addresses 0x80000000-0xFFFFFFFF are then the hole and get rejected, since that DRAM is
      // reachable only through the window.
      Address -= M.RemapBase - M.Tolud;
    } else if (Address >= M.Tolud && Address <= M.Tolud + (M.RemapLimit - M.RemapBase)) {
      return EFI_UNSUPPORTED;   // the MMIO hole
    }
  }
  UINT64 A = Address >> 6;
  UINT64 TomLine = M.Tom >> 6;

  UINT32 Select;
  if (!M.Stacked) {
    // Both channels share the first 2 * SmallChannelLines lines; above that only the large channel
    // has memory.
    if (A < 2 * M.SmallChannelLines) {
      if (M.Hash) {
        Select = Parity(A & M.HashMask & 0x3FFF);
        A = (A & ~(1ull << M.HashBit)) | ((A & 1) << M.HashBit);
      } else {
        Select = (UINT32)(A & 1);
      }
      A >>= 1;
    } else {
      if (A >= TomLine) return EFI_UNSUPPORTED;
      // The shared part has already used SmallChannelLines of the large channel. With 4 GB and 8
      // GB channels, address 10 GB is 6 GB into the large one.
      A -= M.SmallChannelLines;
      Select = 0;
    }
  } else {
    if (A >= TomLine) return EFI_UNSUPPORTED;
    Select = A >= M.StackBoundaryLines ? 1 : 0;
    // The offset depends on which side of the boundary the address lies, so it is removed before
    // Swap changes the channel that side belongs to.
    if (Select) A -= M.StackBoundaryLines;
    if (M.Swap) Select ^= 1;
  }
  // Select is relative: 0 means the large channel, or with stacking the one placed first unless
  // swapped. XOR turns it into the physical channel number.
  UINT32 Channel = M.LargeChannel ^ Select;
  Out->Channel = (UINT8)Channel;

  ChannelView Ch = GetChannel(Regs, Channel);
  BOOLEAN Interleave = Ch.RankInterleave() || Ch.HighOrder();
  UINT32 DimmSelect;
  UINT8 Key;
  if (!Interleave) {
    // DIMMs are laid end to end, the large one first, so the small DIMM's own address starts after
    // L.Lines.
    if (A < Ch.L.Lines) {
      DimmSelect = 0;
    } else if (A < Ch.L.Lines + Ch.S.Lines) {
      DimmSelect = 1;
      A -= Ch.L.Lines;
    } else {
      return EFI_UNSUPPORTED;
    }
    Key = SelectAddressLayout(Ch.Type, Ch.MadDimm, FALSE, TRUE);
  } else if (A >= 2 * Ch.S.Lines) {
    if (A >= Ch.L.Lines + Ch.S.Lines) return EFI_UNSUPPORTED;
    DimmSelect = 0;
    A -= Ch.S.Lines;
    Key = SelectAddressLayout(Ch.Type, Ch.MadDimm, Ch.RankInterleave(), FALSE);
  } else {
    Key = SelectAddressLayout(Ch.Type, Ch.MadDimm, Ch.RankInterleave(), TRUE);
    DimmSelect = ReadField(gDramAddressLayoutTable[Key], Ch.Enhanced() ? gEnhancedInterleaveTable[Key] : nullptr,
                           kDimmByte, kDimmByte, A, SystemAddress);
  }
  UINT32 Dimm = Ch.LargeSlot() ^ DimmSelect;
  Out->Dimm = (UINT8)Dimm;
  CONST DimmInfo &Selected = DimmSelect ? Ch.S : Ch.L;
  // Refinement needs the selected DIMM, so it has to follow the DIMM decode, and Layout and Xor
  // must be taken from the refined key.
  Key = AdjustKey(Key, Ch.Type, Selected);
  CONST UINT8 *Layout = gDramAddressLayoutTable[Key];
  CONST UINT8 *Xor = Ch.Enhanced() ? gEnhancedInterleaveTable[Key] : nullptr;

  UINT32 Row = 0;
  if (Ch.HighOrder() && Selected.TwoRanks) {
    UINT32 N = Ch.HighOrderBit();
    BOOLEAN Enh = Ch.Enhanced();
    auto Bit = [&](UINT32 Position) { return (UINT32)(A >> Position) & 1; };
    Out->Rank = (UINT8)Bit(N + 14);
    if (Ch.Type == kTypeDdr4) {
      UINT32 Bg0 = Bit(0) ^ (Enh ? Bit(7) : 0);
      UINT32 Bg1 = Selected.Width == 8 ? (Bit(8) ^ (Enh ? Bit(11) : 0)) : 0;
      Out->BankGroup = (UINT8)(Bg0 | (Bg1 << 1));
      Out->Bank = (UINT8)(((A >> 9) & 3) ^ (Enh ? ((A >> 12) & 3) : 0));
    } else {
      UINT32 Shift = Selected.Is8GbX8() ? 1 : 0;
      // For types without bank groups, the low BankGroup bit carries the third bank address bit,
      // matching the BG0 column of their table rows.
      Out->BankGroup = (UINT8)(Bit(9 + Shift) ^ (Enh ? Bit(12 + Shift) : 0));
      Out->Bank = (UINT8)(((A >> (7 + Shift)) & 3) ^ (Enh ? ((A >> (10 + Shift)) & 3) : 0));
    }
    UINT64 High = A >> 10;
    UINT32 Cut = N + 4;
    // Cut is where the rank bit ends up after the shift by 10. That bit is removed and the bits
    // above it slide down one place: with N = 2, bits 0-5 stay and bit 7 moves to 6.
    High = (High & ((1ull << Cut) - 1)) | ((High >> (Cut + 1)) << Cut);
    Row = (UINT32)(High & ((Selected.Lines >> 10) - 1));
  } else {
    if (!Ch.RankInterleave()) {
      if (Selected.TwoRanks) {
        // Without rank interleave the ranks split the DIMM into halves, so the top address bit is
        // the rank.
        UINT32 Top = TopRankBit(Selected.Lines);
        if (Top == 0) return EFI_UNSUPPORTED;
        Out->Rank = (UINT8)((A >> Top) & 1);
      }
    } else {
      Out->Rank = (UINT8)ReadField(Layout, Xor, kRankByte, kRankByte, A, SystemAddress);
    }
    UINT32 Bg1 = ReadField(Layout, Xor, kBg1Byte, kBg1Byte, A, SystemAddress);
    UINT32 Bg0 = ReadField(Layout, Xor, kBg0Byte, kBg0Byte, A, SystemAddress);
    UINT32 Ba1 = ReadField(Layout, Xor, kBa1Byte, kBa1Byte, A, SystemAddress);
    UINT32 Ba0 = ReadField(Layout, Xor, kBa0Byte, kBa0Byte, A, SystemAddress);
    Out->BankGroup = (UINT8)(Bg0 + 2 * Bg1);
    Out->Bank = (UINT8)(Ba0 + 2 * Ba1);
    // Bits arrive from row bit 16 downward, and unfed positions shift in zeros. Key 0 has no row
    // bit 16, takes bit 15 from address bit 31 and bit 0 from address bit 16.
    for (UINT32 Index = 0; Index < 17; Index++) {
      Row = (Row << 1) | LineBit(A, SystemAddress, Layout[kRowByte + Index]);
    }
    // The layout can feed row bits that the DIMM does not have. For a two-rank 16 GB DDR4 x8 DIMM
    // with key 40, address bit 33 is the top rank bit and also the source of row bit 16; the mask
    // 2^16 - 1 keeps the rank out of the row.
    Row &= (UINT32)((Selected.Lines >> RowMaskShift(Ch.Type, Selected)) - 1);
  }
  Out->Row = Row;

  UINT32 Column = 0;
  // Same scheme from column bit 10 downward. The lowest three bits come from system address bits
  // 5:3, the 8-byte word within the line.
  for (UINT32 Index = 0; Index < 11; Index++) {
    Column = (Column << 1) | LineBit(A, SystemAddress, Layout[kColumnByte + Index]);
  }
  if (Xor != nullptr && Xor[kColumn10XorByte] != 0) Column ^= LineBit(A, SystemAddress, Xor[kColumn10XorByte]) << 10;
  Out->Column = (UINT16)Column;

  // Rows with bits 13 and 14 both set are the missing quarter, for example 0x6000-0x7FFF.
  if (Lpddr && ThreeQuarter && (Row & (BIT13 | BIT14)) == (BIT13 | BIT14)) return EFI_UNSUPPORTED;
  return EFI_SUCCESS;
}

namespace {
// Fills the channel-DIMM address of one DIMM from its coordinates through a layout key.
UINT64 FillDimmAddress(CONST ChannelView &Ch, CONST DimmInfo &Dimm, UINT8 Key, CONST DRAM_ADDRESS *In,
                       UINT64 *System) {
  CONST UINT8 *Layout = gDramAddressLayoutTable[Key];
  CONST UINT8 *Xor = Ch.Enhanced() ? gEnhancedInterleaveTable[Key] : nullptr;
  UINT64 Line = 0;
  if (Ch.HighOrder() && Dimm.TwoRanks) {
    UINT32 Cut = Ch.HighOrderBit() + 4;
    UINT64 Row = In->Row;
    // Opens a one-bit gap at Cut for the rank, the reverse of the squeeze in MapSystemToDram.
    UINT64 Spread = (Row & ((1ull << Cut) - 1)) | ((Row >> Cut) << (Cut + 1));
    Line = Spread << 10;
    Line |= (UINT64)In->Rank << (Ch.HighOrderBit() + 14);
    UINT64 Bank = In->Bank & 7;
    if (Ch.Enhanced()) Bank ^= (Line >> 10) & 7;
    Line |= Bank << 7;
  } else {
    // Rows and columns are placed before the bank and rank fields because those XOR against them:
    // key 20 mixes BG0 with bit 13, a column bit, and BA1 with bit 19, a row bit.
    for (UINT32 Index = 0; Index < 17; Index++) {
      SetLineBit(&Line, System, Layout[kRowByte + Index], (In->Row >> (16 - Index)) & 1);
    }
    for (UINT32 Index = 0; Index < 11; Index++) {
      SetLineBit(&Line, System, Layout[kColumnByte + Index], (In->Column >> (10 - Index)) & 1);
    }
    WriteField(Layout, Xor, kBg1Byte, kBg1Byte, In->BankGroup >> 1, &Line, System);
    WriteField(Layout, Xor, kBg0Byte, kBg0Byte, In->BankGroup & 1, &Line, System);
    WriteField(Layout, Xor, kBa1Byte, kBa1Byte, In->Bank >> 1, &Line, System);
    WriteField(Layout, Xor, kBa0Byte, kBa0Byte, In->Bank & 1, &Line, System);
    if (Ch.RankInterleave()) {
      WriteField(Layout, Xor, kRankByte, kRankByte, In->Rank, &Line, System);
    } else if (Dimm.TwoRanks) {
      // Relies on the caller having rejected sizes for which TopRankBit gives 0; otherwise the
      // rank would land on line bit 0.
      Line |= (UINT64)In->Rank << TopRankBit(Dimm.Lines);
    }
  }
  if (Ch.HighOrder() && Dimm.TwoRanks) {
    for (UINT32 Index = 0; Index < 11; Index++) {
      SetLineBit(&Line, System, Layout[kColumnByte + Index], (In->Column >> (10 - Index)) & 1);
    }
  }
  // Rewrites the raw column 10 bit stored by the loop with its XORed value. This has to follow the
  // bank writes, since keys 14 and 18 XOR it with bit 18, which holds BA1.
  if (Xor != nullptr && Xor[kColumn10XorByte] != 0 && Layout[kColumnByte] != 0) {
    UINT32 Value = ((In->Column >> 10) & 1) ^ LineBit(Line, *System, Xor[kColumn10XorByte]);
    SetLineBit(&Line, System, Layout[kColumnByte], Value);
  }
  return Line;
}
}  // namespace

EFI_STATUS MapDramToSystem(CONST ADDRESS_DECODE_REGISTERS *Regs, CONST DRAM_ADDRESS *In, UINT64 *SystemAddress) {
  if (In->Channel > 1 || In->Dimm > 1) return EFI_UNSUPPORTED;
  MapView M = GetMap(Regs);
  ChannelView Ch = GetChannel(Regs, In->Channel);
  UINT32 DimmSelect = In->Dimm ^ Ch.LargeSlot();
  CONST DimmInfo &Dimm = DimmSelect ? Ch.S : Ch.L;
  if (!Dimm.Present()) return EFI_UNSUPPORTED;
  if (In->Rank > 1 || (In->Rank == 1 && !Dimm.TwoRanks)) return EFI_UNSUPPORTED;
  UINT32 MaxBankGroup = (Ch.Type == kTypeDdr4 && Dimm.Width != 16) ? 3 : 1;
  if (In->BankGroup > MaxBankGroup || In->Bank > 7) return EFI_UNSUPPORTED;
  UINT32 Columns = ColumnBits(Ch.Type, Dimm);
  if (In->Column >= (1u << Columns)) return EFI_UNSUPPORTED;
  // Eight banks of 8-byte columns make 64 bytes, one line, so the lines of a rank shifted right by
  // the column bits are its rows. DDR4 x8 has 16 banks and therefore half as many: a two-rank 16
  // GB DIMM gives 2^28 >> 11 = 2^17, halved to 2^16.
  UINT64 RowLimit = Dimm.Lines >> ((Dimm.TwoRanks ? 1 : 0) + Columns);
  if (Ch.Type == kTypeDdr4 && Dimm.Width == 8) RowLimit >>= 1;
  if (In->Row >= RowLimit) return EFI_UNSUPPORTED;
  // A two-rank DIMM without rank interleave needs a size whose top bit holds the rank.
  BOOLEAN Interleave = Ch.RankInterleave() || Ch.HighOrder();
  // Checked before any address is built, because FillDimmAddress has no way to report the failure.
  if (!Ch.RankInterleave() && !(Ch.HighOrder() && Dimm.TwoRanks) && Dimm.TwoRanks && TopRankBit(Dimm.Lines) == 0) {
    return EFI_UNSUPPORTED;
  }

  UINT64 System = 0;
  UINT64 Line;
  if (!Interleave) {
    UINT8 Key = AdjustKey(SelectAddressLayout(Ch.Type, Ch.MadDimm, FALSE, TRUE), Ch.Type, Dimm);
    Line = FillDimmAddress(Ch, Dimm, Key, In, &System);
    if (DimmSelect) Line += Ch.L.Lines;
  } else {
    // The layout depends on which part of the channel the address lies in, which is known only
    // once the address exists. The shared-part layout is tried first and kept if the result is
    // below twice the small DIMM. The DIMM bit can wait until after the test: it is a low bit,
    // while the limit is a multiple of 2 GB.
    UINT8 Key = AdjustKey(SelectAddressLayout(Ch.Type, Ch.MadDimm, Ch.RankInterleave(), TRUE), Ch.Type, Dimm);
    Line = FillDimmAddress(Ch, Dimm, Key, In, &System);
    if (Line < 2 * Ch.S.Lines) {
      CONST UINT8 *Xor = Ch.Enhanced() ? gEnhancedInterleaveTable[Key] : nullptr;
      WriteField(gDramAddressLayoutTable[Key], Xor, kDimmByte, kDimmByte, DimmSelect, &Line, &System);
    } else {
      // The first attempt may have set bits 3-5 here, so they are cleared before the address is
      // rebuilt with the large DIMM's own layout.
      System = 0;
      Key = AdjustKey(SelectAddressLayout(Ch.Type, Ch.MadDimm, Ch.RankInterleave(), FALSE), Ch.Type, Dimm);
      Line = FillDimmAddress(Ch, Dimm, Key, In, &System) + Ch.S.Lines;
    }
  }

  UINT32 Select = In->Channel ^ M.LargeChannel;
  if (!M.Stacked) {
    if (Line >= M.SmallChannelLines) {
      // Undoes the subtraction the decoder makes above the shared part.
      Line += M.SmallChannelLines;
    } else {
      Line <<= 1;
      if (M.Hash) {
        if (M.HashBit != 0) {
          Line |= (Line >> M.HashBit) & 1;
          Line &= ~(1ull << M.HashBit);
        }
        if (Parity(Line & M.HashMask & 0x3FFF) != Select) Line ^= 1ull << M.HashBit;
      } else {
        Line |= Select;
      }
    }
  } else {
    // The decoder swaps last, so the swap is undone first; the boundary is then added according to
    // position and not channel number.
    if (M.Swap) Select ^= 1;
    if (Select) Line += M.StackBoundaryLines;
  }

  // Only bits 5:3 come from the column, so the result is always 8-byte aligned.
  UINT64 Address = (Line << 6) | (System & 0x38);
  // Tom limits the DRAM address, so it is compared before remapping; a remapped system address may
  // lie above it.
  if (Address >= M.Tom) return EFI_UNSUPPORTED;
  if (M.Remap && Address >= M.Tolud && Address <= M.Tolud + (M.RemapLimit - M.RemapBase)) {
    // DRAM hidden behind the hole is reported at its window address: 0x80000000 goes to
    // 0x200000000 in the example values used for decoding.
    Address = Address - M.Tolud + M.RemapBase;
  }
  *SystemAddress = Address;
  return EFI_SUCCESS;
}

namespace {
UINT32 HostBridgeConfig32(UINT32 Register) {
  // Bit 31 enables the configuration cycle. The port pair is shared state: the address write
  // selects what the data port returns, so nothing may touch the address port between the two
  // accesses.
  IoWrite32(AddressMap::kPciConfigAddressPort, 0x80000000u | Register);   // bus 0, device 0, function 0
  return IoRead32(AddressMap::kPciConfigDataPort);
}

// Reads the decode registers; FALSE when MCHBAR or the PCIe window is off.
BOOLEAN ReadDecodeRegisters(ADDRESS_DECODE_REGISTERS *Regs) {
  UINT32 MchBar = HostBridgeConfig32(HostBridgeRegs::kMchBar);
  UINT32 PciExBar = HostBridgeConfig32(HostBridgeRegs::kPciExBar);
  // Checked before any memory-mapped read, because a disabled window does not decode to these
  // registers. Regs is left untouched on this path.
  if ((MchBar & HostBridgeRegs::kBarEnable) == 0 || (PciExBar & BIT0) == 0) return FALSE;
  UINTN Mch = MchBar & ~1u;
  UINTN Pcie = PciExBar & ~7u;
  // Bus 0, device 0, function 0 is at the very start of the PCIe window, so the register offset is
  // added to the base directly.
  Regs->Tolud = MmioRead32(Pcie + HostBridgeRegs::kTopOfLowDram);
  Regs->RemapBase = MmioRead64(Pcie + HostBridgeRegs::kRemapBase);
  Regs->RemapLimit = MmioRead64(Pcie + HostBridgeRegs::kRemapLimit);
  Regs->Tom = MmioRead64(Pcie + HostBridgeRegs::kTom);
  Regs->MadInterChannel = MmioRead32(Mch + kMadInterChannel);
  for (UINT32 Channel = 0; Channel < 2; Channel++) {
    Regs->MadIntra[Channel] = MmioRead32(Mch + MadIntra(Channel));
    Regs->MadDimm[Channel] = MmioRead32(Mch + MadDimm(Channel));
  }
  Regs->ChannelHash = MmioRead32(Mch + kChannelHash);
  return TRUE;
}
}  // namespace

EFI_STATUS EFIAPI DecodeSystemAddress(UINT64 SystemAddress, DRAM_ADDRESS *Out) {
  ADDRESS_DECODE_REGISTERS Regs;
  // The null test comes first and short-circuits, so a bad argument causes no hardware access.
  // Unreadable registers and undecodable addresses give the same status.
  if (Out == nullptr || !ReadDecodeRegisters(&Regs)) return EFI_UNSUPPORTED;
  return MapSystemToDram(&Regs, SystemAddress, Out);
}

EFI_STATUS EFIAPI EncodeDramAddress(CONST DRAM_ADDRESS *In, UINT64 *SystemAddress) {
  ADDRESS_DECODE_REGISTERS Regs;
  // The registers are read afresh for each call, so encoding a coordinate from DecodeSystemAddress
  // gives its address back only while the decode registers stay unchanged.
  if (In == nullptr || SystemAddress == nullptr || !ReadDecodeRegisters(&Regs)) return EFI_UNSUPPORTED;
  return MapDramToSystem(&Regs, In, SystemAddress);
}
