// Board data of BoardHooksEarlyPei. Counts are kept exactly; every row is
// SYNTHETIC (generated, tagged) until the target hardware's rows replace it.
#include "EarlyBoardData.h"

namespace {

#define EARLY_GPIO(Name, Rows, Tag) GPIO_TABLE<Rows> Name = SyntheticGpio<Rows>(1, Tag)

EARLY_GPIO(mCommonE, 61, TagCommonE);
EARLY_GPIO(mCommonF, 61, TagCommonF);
EARLY_GPIO(mCommonA, 24, TagCommonA);
EARLY_GPIO(mCommonB, 24, TagCommonB);
EARLY_GPIO(mC40, 38, TagC40);
EARLY_GPIO(mD40, 38, TagD40);
EARLY_GPIO(mC41, 69, TagC41);
EARLY_GPIO(mD41, 69, TagD41);
EARLY_GPIO(mC42, 56, TagC42);
EARLY_GPIO(mD42, 64, TagD42);
EARLY_GPIO(mC43, 62, TagC43);
EARLY_GPIO(mD43, 62, TagD43);
EARLY_GPIO(mC46, 67, TagC46);
EARLY_GPIO(mD46, 67, TagD46);
EARLY_GPIO(mC50, 63, TagC50);
EARLY_GPIO(mD50, 63, TagD50);
EARLY_GPIO(mC58, 38, TagC58);
EARLY_GPIO(mD58, 38, TagD58);
EARLY_GPIO(mA02, 24, TagA02);
EARLY_GPIO(mB02, 24, TagB02);
EARLY_GPIO(mA0A, 43, TagA0A);
EARLY_GPIO(mB0A, 40, TagB0A);
EARLY_GPIO(mB20, 23, TagB20);
EARLY_GPIO(mA55, 30, TagA55);
EARLY_GPIO(mB55, 30, TagB55);
EARLY_GPIO(mG, 1, TagG);
EARLY_GPIO(mH, 1, TagH);
EARLY_GPIO(mI, 24, TagI);
EARLY_GPIO(mJ, 16, TagJ);
EARLY_GPIO(mA04, 38, TagA04);
EARLY_GPIO(mB04, 38, TagB04);
EARLY_GPIO(mA14, 38, TagA14);
EARLY_GPIO(mB14, 38, TagB14);
EARLY_GPIO(mA05, 40, TagA05);
EARLY_GPIO(mB05, 38, TagB05);
EARLY_GPIO(mA0B, 40, TagA0B);
EARLY_GPIO(mB0B, 40, TagB0B);
EARLY_GPIO(mA1B, 58, TagA1B);
EARLY_GPIO(mB1B, 40, TagB1B);
EARLY_GPIO(mA0C, 38, TagA0C);
EARLY_GPIO(mB0C, 38, TagB0C);
EARLY_GPIO(mC44, 63, TagC44);
EARLY_GPIO(mD44, 63, TagD44);
EARLY_GPIO(mC45, 63, TagC45);
EARLY_GPIO(mD45, 63, TagD45);
EARLY_GPIO(mExtra45, 1, TagExtra45);
EARLY_GPIO(mC48, 63, TagC48);
EARLY_GPIO(mD48, 63, TagD48);
EARLY_GPIO(mG44, 1, TagG44);
EARLY_GPIO(mH44, 1, TagH44);
EARLY_GPIO(mG48, 1, TagG48);
EARLY_GPIO(mH48, 1, TagH48);
EARLY_GPIO(mI48, 24, TagI48);
EARLY_GPIO(mJ48, 16, TagJ48);

#define ROW(Name) {Name.Row, sizeof(Name.Row) / sizeof(Name.Row[0])}
struct TAGGED { EARLY_TABLE_TAG Tag; EARLY_TABLE Table; };
const TAGGED mTables[] = {
    {TagCommonE, ROW(mCommonE)}, {TagCommonF, ROW(mCommonF)}, {TagCommonA, ROW(mCommonA)},
    {TagCommonB, ROW(mCommonB)}, {TagC40, ROW(mC40)}, {TagD40, ROW(mD40)}, {TagC41, ROW(mC41)},
    {TagD41, ROW(mD41)}, {TagC42, ROW(mC42)}, {TagD42, ROW(mD42)}, {TagC43, ROW(mC43)}, {TagD43, ROW(mD43)},
    {TagC46, ROW(mC46)}, {TagD46, ROW(mD46)}, {TagC50, ROW(mC50)}, {TagD50, ROW(mD50)}, {TagC58, ROW(mC58)},
    {TagD58, ROW(mD58)}, {TagA02, ROW(mA02)}, {TagB02, ROW(mB02)}, {TagA0A, ROW(mA0A)}, {TagB0A, ROW(mB0A)},
    {TagB20, ROW(mB20)}, {TagA55, ROW(mA55)}, {TagB55, ROW(mB55)}, {TagG, ROW(mG)}, {TagH, ROW(mH)},
    {TagI, ROW(mI)}, {TagJ, ROW(mJ)}, {TagA04, ROW(mA04)}, {TagB04, ROW(mB04)}, {TagA14, ROW(mA14)},
    {TagB14, ROW(mB14)}, {TagA05, ROW(mA05)}, {TagB05, ROW(mB05)}, {TagA0B, ROW(mA0B)}, {TagB0B, ROW(mB0B)},
    {TagA1B, ROW(mA1B)}, {TagB1B, ROW(mB1B)}, {TagA0C, ROW(mA0C)}, {TagB0C, ROW(mB0C)}, {TagC44, ROW(mC44)},
    {TagD44, ROW(mD44)}, {TagC45, ROW(mC45)}, {TagD45, ROW(mD45)}, {TagExtra45, ROW(mExtra45)},
    {TagC48, ROW(mC48)}, {TagD48, ROW(mD48)}, {TagG44, ROW(mG44)}, {TagH44, ROW(mH44)}, {TagG48, ROW(mG48)},
    {TagH48, ROW(mH48)}, {TagI48, ROW(mI48)}, {TagJ48, ROW(mJ48)},
};

// SYNTHETIC: which board uses which of the named pads on which port.
const PORT_DESCRIPTOR_ROW mPorts[] = {
    {0x04, 0xFFFF, 1, 0x1D, 0x0105000C}, {0x04, 0xFFFF, 2, 0x1D, 0x01010014},
    {0x40, 0xFFFF, 0, 0x1D, 0x01050016}, {0x40, 0xFFFF, 1, 0x1D, 0x01060008},
    {0x41, 0xFFFF, 0, 0x1D, 0x0101000B}, {0x42, 0xFFFF, 0, 0x1D, 0x0101000E},
    {0x42, 0x68, 1, 0x1D, 0x01060015},   {0x43, 0xFFFF, 0, 0x1D, 0x0105000B},
    {0x44, 0xFFFF, 0, 0x1D, 0x0107000C}, {0x44, 0xFFFF, 1, 0x1D, 0x01000012},
    {0x0B, 0xFFFF, 1, 0x1D, 0x0105000C}, {0x0C, 0xFFFF, 1, 0x1D, 0x0105000C},
};

// SYNTHETIC lane bytes of the boards that have their own (values 0-9).
const UINT8 mLanes40[26] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2, 3, 4, 5, 6, 7};

}  // namespace

EARLY_TABLE EarlyTable(EARLY_TABLE_TAG Tag) {
  for (const TAGGED &T : mTables) {
    if (T.Tag == Tag) return T.Table;
  }
  return {nullptr, 0};
}

CONST PORT_DESCRIPTOR_ROW *EarlyPortDescriptors(UINTN *Count) {
  *Count = sizeof(mPorts) / sizeof(mPorts[0]);
  return mPorts;
}

UINT32 EarlyPortMapMask(UINT16 BoardId, UINT16 Revision) {
  switch (BoardId) {  // SYNTHETIC masks
    case 0x08: case 0x09: case 0x20: case 0x21: case 0x23: case 0x61: case 0x62:
      return 0x0000003F;
    case 0x0A: case 0x1A: case 0x50:
      return 0x000003FF;
    case 0x40: case 0x41: case 0x42: case 0x43: case 0x46: case 0x49: case 0x51:
      return (Revision == 0x67 || Revision == 0x69) ? 0x00000FFF : 0x000000FF;
    default:
      return 0;
  }
}

CONST UINT8 *EarlyLaneBytes(UINT16 BoardId) {
  switch (BoardId) {
    case 0x40: case 0x41: case 0x42: case 0x43: case 0x46: case 0x49: case 0x50: case 0x51:
      return mLanes40;
    default:
      return nullptr;
  }
}
