/** @file
  The optimizer's pure grid routines: the figure-of-merit search over the
  measured margins, the 3 x 3 smoothing and gap filling of two-parameter
  grids, and the power row turned into a margin-like score. No hardware.
**/
#include "Optimizer/Optimizer.h"

namespace {
// Gives 0 for 0 and 3 for 5. The sum of the lengths of several factors bounds the length of their
// product, which is how the overflow check uses it.
UINT8 BitLength(UINT64 Value) {
  UINT8 Bits = 0;
  while (Value != 0) {
    Bits++;
    Value >>= 1;
  }
  return Bits;
}

// Repeats the border value for positions outside the range. Count must be at least 1, as 0 would
// yield -1.
INT32 ClampIndex(INT32 Index, INT32 Count) { return Index < 0 ? 0 : Index >= Count ? Count - 1 : Index; }
}  // namespace

BOOLEAN IsPowerTunedProcessor(CONST MEMORY_INIT_CONTEXT *Context) {
  // The low four bits hold the stepping, so masking them makes 0x406E3 match 0x406E0.
  UINT32 FamilyModel = Context->Inputs.CpuFamilyModel & ~0xFu;
  return FamilyModel == 0x406E0 || FamilyModel == 0x806E0;
}

// Scores a point by adding each row's windowed sum times the other rows' maxima, then the smallest
// sum raised to the number of active rows. For rows 10, 8 and 4, 8 with scale and window 1, the
// maxima are 10 and 8: point 0 gets 80 + 40 + 16 = 136, point 1 gets 64 + 80 + 64 = 208 and wins
// through balance.
VOID ChooseBestGridPoint(MEMORY_INIT_CONTEXT *Context, TRADEOFF_RESULT *Out, CONST UINT16 *Margins, UINT8 Stride,
                         UINT8 PointCount, CONST UINT8 *Scales, CONST UINT8 *TargetCaps, UINT8 Window,
                         BOOLEAN KeepEdges, CONST UINT16 *Targets, UINT8 PowerSelect, INT8 GuardBand) {
  (VOID)Context;
  Out->Best = 0;
  Out->GuardOffset = 0;
  Out->BestFigure = 0;
  if (PointCount == 0) return;
  UINT8 Span = Window == 0 ? 1 : Window;
  INT32 Half = Span / 2;
  UINT64 Sum[OPT_MAX_ROWS][OPT_MAX_POINTS];
  UINT64 Target[OPT_MAX_ROWS];
  UINT8 Active = 0;
  for (UINT8 Row = 0; Row < OPT_MAX_ROWS; Row++) {
    UINT8 Scale = Scales[Row];
    Out->Scale[Row] = Scale;
    // Scaled by weight and window like the sums, so the two can be compared without dividing.
    Target[Row] = (UINT64)Scale * Targets[Row] * Span;
    Out->MaxSum[Row] = Scale == 0 ? 1 : 0;
    Out->MinSum[Row] = Scale == 0 ? 1 : ~0ull;
    if (Scale != 0) Active++;
    for (INT32 Point = 0; Point < PointCount; Point++) {
      if (Scale == 0) {
        Sum[Row][Point] = 1;
        Out->Average[Row][Point] = 0;
        continue;
      }
      UINT64 S = 0;
      // Past the ends the border point is counted again, so point 0 with a window of 3 adds points
      // 0, 0 and 1. An even window leans to the lower side: 4 covers Point - 2 to Point + 1.
      for (INT32 K = 0; K < Span; K++) S += Margins[Row * Stride + ClampIndex(Point - Half + K, PointCount)];
      Out->Average[Row][Point] = (UINT16)(S / Span);
      S *= Scale;
      Sum[Row][Point] = S;
      if (S > Out->MaxSum[Row]) Out->MaxSum[Row] = S;
      if (S < Out->MinSum[Row]) Out->MinSum[Row] = S;
    }
  }
  // Keep the products inside 64 bits: every row gives up the same number of bits.
  UINT32 Total = 0;
  for (UINT8 Row = 0; Row < OPT_MAX_ROWS; Row++) Total += Scales[Row] == 0 ? 1 : BitLength(Out->MaxSum[Row]);
  if (Active != 0 && Total + 11 > 64) {
    // The excess is divided among the active rows, rounded up, and is at least 1 here. A Total of
    // 60 with two rows gives (7 + 1) / 2 = 4, with 8 added for rounding. Sums, maxima and targets
    // shift together so that their comparisons still hold.
    UINT32 Shift = (Total + 11 - 64 + Active - 1) / Active;
    UINT64 Round = Shift <= 8 ? (1ull << (Shift - 1)) : 0;
    for (UINT8 Row = 0; Row < OPT_MAX_ROWS; Row++) {
      if (Scales[Row] == 0) continue;
      Out->MaxSum[Row] = (Out->MaxSum[Row] + Round) >> Shift;
      Out->MinSum[Row] = (Out->MinSum[Row] + Round) >> Shift;
      Target[Row] = (Target[Row] + Round) >> Shift;
      for (UINT8 Point = 0; Point < PointCount; Point++) Sum[Row][Point] = (Sum[Row][Point] + Round) >> Shift;
    }
  }
  UINT8 First = 0, Last = (UINT8)(PointCount - 1);
  if (!KeepEdges && Span < PointCount && Half != 0) {
    First = 1;
    Last = (UINT8)(PointCount - 2);
  }
  // Margin above the target earns nothing more in a capped row. The maxima were taken before this,
  // so the weighting between rows still follows the uncapped values.
  if (TargetCaps != NULL) {
    for (UINT8 Row = 0; Row < OPT_MAX_ROWS; Row++) {
      if (Scales[Row] == 0 || !TargetCaps[Row]) continue;
      for (UINT8 Point = 0; Point < PointCount; Point++) {
        if (Sum[Row][Point] <= Target[Row]) continue;
        Sum[Row][Point] = Target[Row];
        if (Out->Average[Row][Point] > Targets[Row]) Out->Average[Row][Point] = Targets[Row];
      }
    }
  }
  INT32 FirstPassing = -1;
  UINT16 BestIndex = First;
  for (UINT16 Point = 0; Point < PointCount; Point++) {
    Out->Figure[Point] = 0;
    if (Point < First || Point > Last) continue;
    UINT64 Figure = 0, Smallest = ~0ull;
    BOOLEAN Passing = Active != 0;
    for (UINT8 Row = 0; Row < OPT_MAX_ROWS; Row++) {
      if (Scales[Row] == 0) continue;
      UINT64 Term = Sum[Row][Point];
      for (UINT8 Other = 0; Other < OPT_MAX_ROWS; Other++) {
        // Multiplying by the other maxima ranks points as dividing by the row's own maximum would,
        // but stays in integers.
        if (Other != Row && Scales[Other] != 0) Term *= Out->MaxSum[Other];
      }
      Figure += Term;
      if (Sum[Row][Point] < Smallest) Smallest = Sum[Row][Point];
      if (Sum[Row][Point] < Target[Row]) Passing = FALSE;
    }
    if (Active != 0) {
      UINT64 Power = 1;
      for (UINT8 K = 0; K < Active; K++) Power *= Smallest;
      Figure += Power;
    }
    Out->Figure[Point] = Figure;
    // Strictly greater, so equal figures keep the lowest index.
    if (Figure > Out->BestFigure) {
      Out->BestFigure = Figure;
      BestIndex = Point;
    }
    if (Passing && FirstPassing < 0) FirstPassing = Point;
  }
  UINT16 Chosen = BestIndex;
  // If no point meets the targets, the best figure stands whatever the selector says. Selector 0
  // takes the first passing point.
  if (FirstPassing >= 0 && PowerSelect < OPT_POWER_OFF) {
    Chosen = (UINT16)FirstPassing;
    if (PowerSelect >= 1 && PowerSelect <= 4) {
      for (UINT16 Point = (UINT16)FirstPassing; Point <= Last; Point++) {
        BOOLEAN Passing = TRUE;
        for (UINT8 Row = 0; Row < OPT_MAX_ROWS; Row++) {
          if (Scales[Row] != 0 && Sum[Row][Point] < Target[Row]) Passing = FALSE;
        }
        if (Passing && Sum[PowerSelect][Point] > Sum[PowerSelect][Chosen]) Chosen = Point;
      }
    } else if (PowerSelect >= 5) {
      Chosen = BestIndex;
      for (UINT16 Point = (UINT16)FirstPassing; Point <= Last; Point++) {
        // A selector of 5 or more is a percentage of the best figure. Splitting off the remainder
        // avoids overflowing the product: 95 percent of 2350 is 23 * 95 + 50 * 95 / 100 = 2232.
        if (Out->Figure[Point] >= Out->BestFigure / 100 * PowerSelect + Out->BestFigure % 100 * PowerSelect / 100) {
          Chosen = Point;
          break;
        }
      }
    }
  }
  Out->Best = Chosen;
  if (GuardBand != 0) {
    // The probe starts the guard band away, held inside the grid, and walks back until its figure
    // exceeds 90 percent of the chosen one. With point 6 at 100, a band of 3, point 9 at 80 and
    // point 8 at 95, the offset is 2. It ends at the chosen point at the latest.
    INT32 Probe = ClampIndex((INT32)Chosen + GuardBand, PointCount);
    UINT64 Floor = Out->Figure[Chosen] / 10 * 9 + Out->Figure[Chosen] % 10 * 9 / 10;
    INT32 Step = GuardBand > 0 ? -1 : 1;
    while (Probe != (INT32)Chosen && Out->Figure[Probe] <= Floor) Probe += Step;
    Out->GuardOffset = (INT8)(Probe - (INT32)Chosen);
  }
}

VOID SmoothMarginGrid(UINT16 *Grid, UINT8 PointCount, UINT8 Size0, UINT8 CenterWeight) {
  if (PointCount <= 1 || Size0 == 0) return;
  UINT16 Source[OPT_MAX_POINTS];
  // Works from a copy, so cells already smoothed do not feed into their neighbours.
  for (UINT8 Point = 0; Point < PointCount; Point++) Source[Point] = Grid[Point];
  INT32 Rows = (PointCount + Size0 - 1) / Size0;
  // A weight of 0 counts the centre minus once (CenterWeight is a small signed byte).
  INT32 Weight = (INT32)(INT8)CenterWeight;
  INT32 Divisor = Weight + 8;
  if (Divisor <= 0) return;
  for (INT32 Point = 0; Point < PointCount; Point++) {
    INT32 Row = Point / Size0, Col = Point % Size0;
    INT32 Total = 0;
    for (INT32 Dr = -1; Dr <= 1; Dr++) {
      for (INT32 Dc = -1; Dc <= 1; Dc++) {
        INT32 R = ClampIndex(Row + Dr, Rows), C = ClampIndex(Col + Dc, Size0);
        INT32 Index = R * Size0 + C;
        while (Index >= PointCount) Index -= Size0;   // beyond the short last row: the row above
        Total += Source[Index];
      }
    }
    // The loop has already counted the centre once, hence Weight - 1. With a weight of 1 this is
    // the plain mean of nine cells.
    Total += (Weight - 1) * Source[Point];
    Grid[Point] = (UINT16)(Total < 0 ? 0 : Total / Divisor);
  }
}

// First gives each zero cell the mean of its direct neighbours, then lowers every cell to the
// smallest of itself and those neighbours, measured cells included. A single row 40, 0, 60 becomes
// 40, 50, 60 and then 40, 40, 50. A measured 0 is treated as a gap too.
VOID FillSkippedGridPoints(UINT16 *Grid, UINT8 Row, UINT8 PointCount, UINT8 Size0) {
  if (PointCount == 0 || Size0 == 0) return;
  UINT16 *Cells = Grid + (UINTN)Row * OPT_MAX_POINTS;
  UINT16 First[OPT_MAX_POINTS];
  INT32 Rows = (PointCount + Size0 - 1) / Size0;
  auto Neighbour = [&](INT32 Point, INT32 Dr, INT32 Dc) -> INT32 {
    INT32 R = Point / Size0 + Dr, C = Point % Size0 + Dc;
    if (R < 0 || R >= Rows || C < 0 || C >= Size0) return -1;
    INT32 Index = R * Size0 + C;
    return Index < PointCount ? Index : -1;
  };
  static CONST INT8 kDr[4] = {0, 0, -1, 1}, kDc[4] = {-1, 1, 0, 0};
  for (INT32 Point = 0; Point < PointCount; Point++) {
    // Filled values go to First while Cells stays unchanged, so one gap's estimate never feeds the
    // next.
    First[Point] = Cells[Point];
    if (Cells[Point] != 0) continue;
    UINT32 Sum = 0, Count = 0;
    for (UINT8 K = 0; K < 4; K++) {
      INT32 N = Neighbour(Point, kDr[K], kDc[K]);
      if (N < 0) continue;
      Sum += Cells[N];
      Count++;
    }
    First[Point] = (UINT16)(Count == 0 ? 0 : Sum / Count);
  }
  for (INT32 Point = 0; Point < PointCount; Point++) {
    UINT16 Low = First[Point];
    for (UINT8 K = 0; K < 4; K++) {
      INT32 N = Neighbour(Point, kDr[K], kDc[K]);
      if (N >= 0 && First[N] < Low) Low = First[N];
    }
    Cells[Point] = Low;
  }
}

// Turns power into a score where less is better, on the scale of the test margins. Powers 200, 150
// and 100 with a mean of 80 score 50, 75 and 100 percent and become 40, 60 and 80.
VOID ScorePowerAsMargin(UINT16 *Grid, UINT8 PointCount, UINT8 TestCount) {
  if (PointCount == 0 || TestCount >= OPT_MAX_ROWS) return;
  UINT16 *Power = Grid + (UINTN)TestCount * OPT_MAX_POINTS;
  UINT16 Pmax = 0, Pmin = 0xFFFF;
  for (UINT8 Point = 0; Point < PointCount; Point++) {
    if (Power[Point] > Pmax) Pmax = Power[Point];
    if (Power[Point] < Pmin) Pmin = Power[Point];
  }
  UINT32 Mean = 0;
  UINT8 Tests = TestCount < OPT_MAX_TESTS ? TestCount : OPT_MAX_TESTS;
  for (UINT8 Test = 0; Test < Tests; Test++) {
    UINT16 Largest = 0;
    for (UINT8 Point = 0; Point < PointCount; Point++) {
      UINT16 M = Grid[(UINTN)Test * OPT_MAX_POINTS + Point];
      if (M > Largest) Largest = M;
    }
    Mean += Largest;
  }
  if (Tests != 0) Mean /= Tests;
  for (UINT8 Point = 0; Point < PointCount; Point++) {
    // Equal power at every point gives no preference, and the check on Pmax keeps the division
    // below from a zero divisor.
    if (Pmax == Pmin || Pmax == 0) {
      Power[Point] = 0;
      continue;
    }
    INT32 Score = 100 - (INT32)((UINT32)(Power[Point] - Pmin) * 100 / Pmax);
    Power[Point] = (UINT16)((UINT32)Score * Mean / 100);
  }
}
