/** @file
  The alpha-blend table: 16 MiB, one byte per (destination channel, source
  channel, source alpha), built once and kept for the driver's life.
**/
#include "Graphics.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

UINT8 *mBlendTable = NULL;
BOOLEAN mBlendExactRowsBuilt = FALSE;
BOOLEAN mBlendTableBuilt = FALSE;

// Entries still 0xFF after the exact rows are not computed yet.
constexpr UINT8 kNotComputed = 0xFF;

VOID FillRow(UINT8 A, UINT8 (*Rule)(UINT32 D, UINT32 S, UINT32 K), UINT32 K) {
  for (UINT32 D = 0; D < 256; D++) {
    for (UINT32 S = 0; S < 256; S++) mBlendTable[BLEND_TABLE_INDEX(D, S, A)] = Rule(D, S, K);
  }
}

UINT8 MostlyDestination(UINT32 D, UINT32 S, UINT32 K) { return (UINT8)((D * ((1u << K) - 1) + S) >> K); }
UINT8 MostlySource(UINT32 D, UINT32 S, UINT32 K) { return (UINT8)((D + S * ((1u << K) - 1)) >> K); }
UINT8 Replace(UINT32 D, UINT32 S, UINT32 K) { return (UINT8)S; }
UINT8 Half(UINT32 D, UINT32 S, UINT32 K) { return (UINT8)((D + S) >> 1); }

// The alphas that are powers of two (or 256 less one) blend by shifts alone.
VOID BuildExactRows() {
  FillRow(255, Replace, 0);
  FillRow(128, Half, 0);
  static constexpr UINT8 kLow[][2] = {{1, 8}, {2, 7}, {4, 6}, {8, 5}, {16, 4}, {32, 3}, {64, 2}};
  for (const auto &Row : kLow) FillRow(Row[0], MostlyDestination, Row[1]);
  static constexpr UINT8 kHigh[][2] = {{192, 2}, {224, 3}, {240, 4}, {248, 5}, {252, 6}, {254, 7}};
  for (const auto &Row : kHigh) FillRow(Row[0], MostlySource, Row[1]);
}

// Every other alpha from the general rule. An entry whose value is 0xFF
// anyway is recomputed to the same value, so no real entry is lost.
VOID BuildGeneralRows() {
  for (UINT32 A = 1; A < 255; A++) {
    for (UINT32 D = 0; D < 256; D++) {
      UINT8 *Row = mBlendTable + BLEND_TABLE_INDEX(D, 0, A);
      for (UINT32 S = 0; S < 256; S++) {
        if (Row[S << 8] == kNotComputed) Row[S << 8] = (UINT8)(((256 - A) * D + A * S) >> 8);
      }
    }
  }
}

}  // namespace

EFI_STATUS EnsureBlendTable(VOID) {
  if (mBlendTable == NULL) {
    mBlendTable = (UINT8 *)AllocatePool(BLEND_TABLE_SIZE);
    if (mBlendTable == NULL) return EFI_OUT_OF_RESOURCES;
    SetMem(mBlendTable, BLEND_TABLE_SIZE, kNotComputed);
  }
  if (!mBlendExactRowsBuilt) {
    mBlendExactRowsBuilt = TRUE;
    BuildExactRows();
  }
  if (!mBlendTableBuilt) {
    mBlendTableBuilt = TRUE;
    BuildGeneralRows();
  }
  return EFI_SUCCESS;
}

CONST UINT8 *GetBlendTable(VOID) { return mBlendTableBuilt ? mBlendTable : NULL; }
