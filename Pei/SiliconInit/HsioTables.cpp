/** @file
  The five HSIO programming tables, chosen by hub and stepping. The rows here
  are SYNTHETIC placeholders with the real ids and row counts: the silicon's
  programming data replaces them in this one file, row for row, without a
  change anywhere else. Each synthetic table starts with two common rows of
  PHY 0xA8 and then cycles lane rows over the PHYs and owners.
**/
#include "SiliconInit.h"

namespace {

template <UINT32 N> struct SyntheticRows {
  HSIO_TABLE_ROW Rows[N];
  constexpr explicit SyntheticRows(UINT32 Seed) : Rows() {
    constexpr UINT8 Phys[] = {0xEA, 0xE9, 0xA9, 0xA8, 0xB0};
    constexpr UINT8 Owners[] = {0, 2, 1, 3, 5};
    Rows[0] = {0xA8, 0x0013003Eu, 0x8000, 0x10};
    Rows[1] = {0xA8, 0x200000E0u, 0x8004, 0x10};
    for (UINT32 I = 2; I < N; I++) {
      UINT8 Phy = Phys[I % 5];
      UINT16 LaneField = (UINT16)(((I % 8) + 1) << 9);
      Rows[I] = {Phy, Seed ^ (I * 0x01010101u), (UINT16)(0x8000u | LaneField | ((I * 4) & 0x1FC)),
                 Owners[(I / 5) % 5]};
    }
  }
};

constexpr SyntheticRows<136> kRowsHighEndA(0x5A000000u);
constexpr SyntheticRows<157> kRowsHighEndB(0x5B000000u);
constexpr SyntheticRows<109> kRowsLowPowerA(0x6A000000u);
constexpr SyntheticRows<120> kRowsLowPowerB(0x6B000000u);
constexpr SyntheticRows<182> kRowsGen2(0x7A000000u);

constexpr HSIO_TABLE_RECORD kIdHighEndA = {0xEFD0, {}};
constexpr HSIO_TABLE_RECORD kIdHighEndB = {0xC602, {}};
constexpr HSIO_TABLE_RECORD kIdLowPowerA = {0x954D, {}};
constexpr HSIO_TABLE_RECORD kIdLowPowerB = {0x1AEC, {}};
constexpr HSIO_TABLE_RECORD kIdGen2 = {0x2D00, {}};

}  // namespace

BOOLEAN ChooseHsioTable(HSIO_TABLE *Table) {
  UINT32 Series = GetPchSeries(), Generation = GetPchGeneration(), Stepping = GetPchSteppingCode();
  if (Generation == PCH_GENERATION_2) {
    if (Stepping != 0x40) return FALSE;
    *Table = {&kIdGen2, kRowsGen2.Rows, 182};
  } else if (Series == PCH_SERIES_HIGH_END) {
    if (Stepping == 1 || Stepping == 2) *Table = {&kIdHighEndA, kRowsHighEndA.Rows, 136};
    else if (Stepping == 3 || Stepping == 4) *Table = {&kIdHighEndB, kRowsHighEndB.Rows, 157};
    else return FALSE;
  } else if (Series == PCH_SERIES_LOW_POWER) {
    if (Stepping == 0x23 || Stepping == 0x24) *Table = {&kIdLowPowerA, kRowsLowPowerA.Rows, 109};
    else if (Stepping == 0x25 || Stepping == 0x26) *Table = {&kIdLowPowerB, kRowsLowPowerB.Rows, 120};
    else return FALSE;
  } else {
    return FALSE;
  }
  return TRUE;
}
