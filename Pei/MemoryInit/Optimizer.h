/** @file
  The margin-driven optimizer: one routine that sweeps one or two electrical
  settings over a grid, measures margins at every point, weighs them against
  the interface power and keeps the best point per channel and byte; the pure
  grid routines it is built from; the termination sweep and the command,
  control and clock training that call it.
**/
#pragma once
#include "Electrical.h"
#include "Training.h"

#define OPT_MAX_TESTS 4
#define OPT_MAX_ROWS 5            // the tests and the power row
#define OPT_MAX_POINTS 255
#define OPT_POWER_OFF 100         // power selection off (the best figure wins)
#define MRC_WINDOW_TOO_NARROW 12u // a trained window narrower than required (TrainingOptions bit 3)

#pragma pack(push, 1)
// What one optimization found; filled with 0xFF on entry.
typedef struct {
  UINT16 BestPoint[MRC_CHANNELS][MRC_BYTES];   // chosen grid index per byte group, guard band applied
  UINT16 Margin[OPT_MAX_TESTS][MRC_CHANNELS];  // smallest byte margin at the chosen point, after smoothing
  UINT8 TestId[OPT_MAX_TESTS][MRC_CHANNELS];
  UINT8 ChannelMask;
  UINT8 ParamCount;
  UINT8 GridMode;
  INT8 Start[2];
  UINT8 Size[2];
} OPT_RESULT;
#pragma pack(pop)
static_assert(sizeof(OPT_RESULT) == 67, "an optimization result is 67 bytes");

// The figure-of-merit search's output.
typedef struct {
  UINT16 Best;
  INT8 GuardOffset;
  UINT8 Scale[OPT_MAX_ROWS];
  UINT64 MaxSum[OPT_MAX_ROWS];       // largest and smallest (scaled, windowed) row sum
  UINT64 MinSum[OPT_MAX_ROWS];
  UINT64 BestFigure;
  UINT64 Figure[OPT_MAX_POINTS];
  UINT16 Average[OPT_MAX_ROWS][OPT_MAX_POINTS];   // windowed mean margin per row and point
} TRADEOFF_RESULT;

typedef UINT16 MARGIN_GRID[OPT_MAX_ROWS][OPT_MAX_POINTS];

// ---- The optimizer (Optimizer.cpp, OptimizerGrid.cpp) ---------------------------------------
// What one optimization sweeps and how it measures.
typedef struct {
  UINT8 ChannelMask;
  UINT8 RankMask;
  CONST UINT8 *Params;       // one or two settings
  UINT8 ParamCount;
  UINT8 GridMode;
  CONST UINT8 *Tests;
  UINT8 TestCount;
  CONST UINT8 *Scales;       // per test, then the power weight
  CONST UINT8 *TargetCaps;   // per test, or NULL
  INT8 *Start;               // per setting; comp offsets are narrowed in place to keep
  INT8 *Stop;                // a guard from the ends of the code range
  UINT8 LoopCount;
  BOOLEAN MeasureOnly;
  UINT8 PatternSelect;
  INT8 GuardBand;
} OPT_REQUEST;

VOID OptimizeParameters(MEMORY_INIT_CONTEXT *Context, OPT_RESULT *Result, CONST OPT_REQUEST *Request);
// Margins is Stride points per row, five rows; Scales, TargetCaps and Targets
// have one entry per row (TargetCaps may be NULL). PowerSelect: 0 the first
// passing point, 1-4 the passing point with the largest row, 5-99 the first
// passing point reaching that percentage of the best figure, 100+ the best.
VOID ChooseBestGridPoint(MEMORY_INIT_CONTEXT *Context, TRADEOFF_RESULT *Out, CONST UINT16 *Margins, UINT8 Stride,
                         UINT8 PointCount, CONST UINT8 *Scales, CONST UINT8 *TargetCaps, UINT8 Window,
                         BOOLEAN KeepEdges, CONST UINT16 *Targets, UINT8 PowerSelect, INT8 GuardBand);
VOID SmoothMarginGrid(UINT16 *Grid, UINT8 PointCount, UINT8 Size0, UINT8 CenterWeight);
// Grid is rows of OPT_MAX_POINTS points; Row selects the test row.
VOID FillSkippedGridPoints(UINT16 *Grid, UINT8 Row, UINT8 PointCount, UINT8 Size0);
// Grid is rows of OPT_MAX_POINTS points; row TestCount holds the power.
VOID ScorePowerAsMargin(UINT16 *Grid, UINT8 PointCount, UINT8 TestCount);
// TRUE on the processors the power term and the tighter requirements are tuned for.
BOOLEAN IsPowerTunedProcessor(CONST MEMORY_INIT_CONTEXT *Context);

// ---- The optimization steps (OptimizerSteps.cpp) ---------------------------------------------
// The common body of the early and late write equalization and drive steps.
UINT32 OptimizeWriteEqualizationAndDrive(MEMORY_INIT_CONTEXT *Context, BOOLEAN Early);
// Narrows the read-termination offsets to what the termination comp codes leave room for.
VOID NarrowReadTerminationRange(MEMORY_INIT_CONTEXT *Context, INT8 *Start, INT8 *Stop);

// ---- Comp reference re-centring (CompRecentre.cpp) ------------------------------------------
UINT8 RecenterCompReference(MEMORY_INIT_CONTEXT *Context, UINT8 Kind);

// ---- DRAM termination (Termination.cpp) -----------------------------------------------------
#define ODT_MAX_CANDIDATES 50
#define ODT_SUB_STEP_SLOTS 5
#pragma pack(push, 1)
typedef struct {
  UINT8 Value[MRC_CHANNELS][MRC_DIMMS][3];
  UINT8 ParamId[MRC_CHANNELS][MRC_DIMMS][3];
  UINT16 ImpedanceTarget;
  UINT8 CompCode;
  UINT16 Margins[5][MRC_CHANNELS];              // by margin-result index 0-4
  OPT_RESULT SubStep[ODT_SUB_STEP_SLOTS];
  UINT8 TestCount;
  UINT8 TestIds[4];
  UINT8 SubStepIds[5];
  UINT8 SubStepCount;
  UINT16 Collected[4][MRC_CHANNELS];
} ODT_CANDIDATE_RECORD;
#pragma pack(pop)

UINT8 GetOdtSubStepSlot(UINT8 SubStep);
UINT32 MeasureOdtCandidate(MEMORY_INIT_CONTEXT *Context, ODT_CANDIDATE_RECORD *Record, UINT8 ChannelMask,
                           UINT8 RankMask, CONST UINT8 *SubSteps, UINT8 SubStepCount, BOOLEAN OtherProcessor,
                           BOOLEAN MeasureOnly);
VOID ApplyOdtCandidate(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 DimmRanks, CONST ODT_CANDIDATE_RECORD *Record,
                       UINT8 ParamCount, BOOLEAN SkipCpuSettings);
UINT32 SweepDimmTermination(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 RankMask, BOOLEAN KeepCpuSettings,
                            CONST UINT8 *Ids, UINT8 IdCount);

// ---- Command, control and clock training (CommandTraining.cpp) ------------------------------
// MeasureCommandMargins: Training.h.
UINT32 FindCommandEdge(MEMORY_INIT_CONTEXT *Context, UINT8 Kind, UINT8 ChannelMask, UINT8 RankMask, UINT8 Flags,
                       UINT8 Low[2], UINT8 High[2], BOOLEAN FindHigh);
UINT32 TrainCommandGroup(MEMORY_INIT_CONTEXT *Context, UINT8 Kind, UINT8 RankMask, UINT8 Flags, CONST UINT8 Start[2],
                         BOOLEAN Store);
UINT32 TrainCommandGroups(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 LoopCount, BOOLEAN SetUpTest,
                          BOOLEAN Store);
UINT32 CenterClockAndControl(MEMORY_INIT_CONTEXT *Context);
VOID ShiftChannelTimings(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, INT8 Offset);
