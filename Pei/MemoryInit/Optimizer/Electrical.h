/** @file
  The electrical layer of the DRAM engine: the memory supply, the read and
  write Vref the bus impedances predict, the optimization parameters (drive,
  termination, slew and equalization on both sides of the bus, and the comp
  engine's controls), and the interface power model with its report.
**/
#pragma once
#include "Training/Training.h"

// ---- Memory voltage and termination-derived Vref (TerminationVref.cpp) --------------------
#define MRC_IMPEDANCE_OFF 0xFFFFu   // no termination
#define MRC_SERIES_OHMS 15u         // added to every DRAM termination for the series path

UINT8 ApplyMemoryVoltage(MEMORY_INIT_CONTEXT *Context, UINT32 RequestedMillivolts, UINT32 *SettleTime);
UINT16 GetRankTermination(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, BOOLEAN OthersOnly,
                          BOOLEAN FromTable);
INT8 SetReadVrefFromTermination(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT16 Termination);
VOID InitReadVrefFromTermination(MEMORY_INIT_CONTEXT *Context, BOOLEAN FromTable);
VOID SetWriteVrefFromTermination(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask, UINT16 DriverOhms,
                                 UINT16 RttWrite, UINT16 Termination);
VOID InitWriteVrefFromTermination(MEMORY_INIT_CONTEXT *Context);
UINT8 GetOtherDimm(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask);
// Parallel combination rounded to nearest; an open side leaves the other.
UINT16 ParallelOhms(UINT16 A, UINT16 B);
// The supply voltage of the selected timing profile (the memory type's
// nominal voltage when the profile carries none).
UINT32 GetProfileVdd(MEMORY_INIT_CONTEXT *Context);
// Board inputs: the three comp reference resistors (0 data termination, 1 data
// drive, 2 command and control) and the five comp targets (0 data read
// termination, 1 data drive, 2 command, 3 control, 4 clock), in ohms.
UINT16 GetCompReferenceOhms(CONST MEMORY_INIT_CONTEXT *Context, UINT8 Index);
UINT16 GetCompTargetOhms(CONST MEMORY_INIT_CONTEXT *Context, UINT8 Index);

// ---- Optimization parameters (OptimizationParams.cpp) --------------------------------------
enum {
  OptWriteDrive = 0, OptWriteSlewRate = 1, OptWriteTco = 2, OptWriteEqualization = 3, OptReadTermination = 4,
  OptReadEqualization = 5, OptReceiverSetting6 = 6, OptReceiverSetting7 = 7, OptDimmOdtBoth = 8,
  OptDimmRttWr = 9, OptDimmRttNom = 10, OptDimmRttNomOther = 11, OptDimmRttPark = 12, OptDimmRttParkOther = 13,
  OptDimmDrive = 15, OptWriteDriveUp = 16, OptWriteDriveDown = 17, OptWriteDriveUpCoarse = 18,
  OptWriteDriveDownCoarse = 19, OptReadTerminationUp = 20, OptReadTerminationDown = 21, OptCmdSlewControl = 26,
  OptCmdDriveControl = 29, OptCmdPadControl = 30, OptRewriteFromImage = 31
};
#define OPT_SLEW_RATE_OFF (-17)
#define OPTIMIZATION_RANGE_ROWS 12

#pragma pack(push, 1)
typedef struct {
  UINT8 ParamId;
  INT8 Normal[2];             // start, stop
  INT8 SlowRate[2];           // data rate below 1600 MT/s
  INT8 OtherProcessor[2];     // processors outside group A
} OPTIMIZATION_RANGE_ROW;
#pragma pack(pop)
static_assert(sizeof(OPTIMIZATION_RANGE_ROW) == 7, "a range row is 7 bytes");
extern CONST OPTIMIZATION_RANGE_ROW gOptimizationRangeTable[OPTIMIZATION_RANGE_ROWS];

VOID SetOptimizationParameter(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask, UINT8 Byte,
                              UINT8 ParamId, INT16 Value, BOOLEAN UpdateImage);
INT8 GetOptimizationRange(MEMORY_INIT_CONTEXT *Context, UINT8 ParamId, UINT8 Which);
UINT8 SetCompVrefForTarget(MEMORY_INIT_CONTEXT *Context, UINT8 Kind, UINT16 TargetOhms);
// SetCompControl and ReadOptimizationCompCode are declared with the engine's shared routines.
// The DRAM codes of a table index (clamped to the last entry), as the mode register holds them.
UINT16 EncodeDramRttNom(UINT32 MemoryType, UINT8 Index);
UINT16 EncodeDramRttWr(UINT32 MemoryType, UINT8 Index);
UINT16 EncodeDramRttPark(UINT8 Index);
UINT16 EncodeDramDrive(UINT32 MemoryType, UINT8 Index);
// Sign extension of a Bits-wide two's complement field.
INT32 SignedField(UINT32 Word, UINT32 Shift, UINT32 Bits);

// ---- Power model and report (PowerModel.cpp, PowerCoefficients.cpp) -------------------------
#pragma pack(push, 1)
typedef struct {
  UINT16 ReadPower;
  UINT16 WritePower;
  UINT16 TotalPower;
} POWER_ESTIMATE;

typedef struct {
  INT32 Mean;
  INT32 Linear;
  INT32 Quadratic;
  INT32 Cross[6];             // with the inputs before this one
} POWER_INPUT_COEFFICIENTS;

typedef struct {
  UINT32 Key;                 // rate 0-15, memory type 16-17, impedance (ohms) 18-25
  INT32 Constant;
  POWER_INPUT_COEFFICIENTS Input[6];
} POWER_COEFFICIENTS;
#pragma pack(pop)
static_assert(sizeof(POWER_ESTIMATE) == 6, "a power estimate is three UINT16");
static_assert(sizeof(POWER_COEFFICIENTS) == 224, "a coefficient record is 224 bytes");

#define POWER_WRITE_RECORDS 23
#define POWER_READ_RECORDS 6
#define POWER_KEY(Rate, Type, Ohms) ((UINT32)(Rate) | ((UINT32)(Type) << 16) | ((UINT32)(Ohms) << 18))
extern CONST POWER_COEFFICIENTS gPowerWriteCoefficients[POWER_WRITE_RECORDS];
extern CONST POWER_COEFFICIENTS gPowerReadCoefficients[POWER_READ_RECORDS];

// Impedance kinds of GetDimmImpedanceOhms are the DRAM OPT_PARAM ids; those of
// GetCpuImpedanceOhms are 0 drive, 3 equalization and 4 termination.
UINT16 GetCpuImpedanceOhms(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Byte, UINT8 Kind,
                           BOOLEAN UseValue, INT8 Value, BOOLEAN UseCodes, INT8 VrefCode, UINT8 CompCode);
INT32 EvaluatePowerPolynomial(CONST UINT16 *Inputs, CONST POWER_COEFFICIENTS *Record, UINT8 Count);
VOID FindPowerCoefficients(CONST POWER_COEFFICIENTS **Cache, CONST UINT32 *Key, CONST POWER_COEFFICIENTS *Table,
                           UINT32 Count);
VOID EstimateDramIoPower(MEMORY_INIT_CONTEXT *Context, POWER_ESTIMATE *Out, UINT8 Channel, UINT8 Rank, UINT8 Byte,
                         CONST UINT8 *Params, CONST INT8 *Values, UINT8 ParamCount, UINT8 CompCode);
VOID MeasureAveragePower(MEMORY_INIT_CONTEXT *Context, POWER_ESTIMATE PerRank[MRC_CHANNELS][MRC_RANKS]);
// The slew time of a slew-rate offset: Base moved 5 % per step, each step truncated.
UINT32 ScaleSlewTime(UINT32 Base, INT32 Offset);
