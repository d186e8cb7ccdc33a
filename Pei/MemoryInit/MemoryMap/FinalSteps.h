/** @file
  The engine's closing work: the DIMM energy tables and their programming,
  the power and thermal registers (the platform's export 8), the two-DIMM
  workaround for early modules, the whole-rank memory test and scrub, and the
  training results record the platform finds through MCHBAR 0x5430.
**/
#pragma once
#include "Engine/MemoryInitContext.h"

// ---- Memory configuration fields of the power and thermal programming --------------------
#define MEMCFG_THERMAL_A_MODE 88           // UINT8; +89 window, +92 UINT16 limit
#define MEMCFG_THERMAL_A_WINDOW 89
#define MEMCFG_THERMAL_B_MODE 90           // UINT8; +91 window, +94 UINT16 limit
#define MEMCFG_THERMAL_B_WINDOW 91
#define MEMCFG_THERMAL_A_LIMIT 92
#define MEMCFG_THERMAL_B_LIMIT 94
#define MEMCFG_POWER_BUDGET_A 96           // 4 x 2 bytes
#define MEMCFG_POWER_BUDGET_B 104          // 4 x 2 bytes
#define MEMCFG_IDLE_ENERGY 112             // 2 bytes per channel
#define MEMCFG_POWER_DOWN_ENERGY 116       // 2 bytes per channel
#define MEMCFG_ACTIVATE_ENERGY 120         // UINT16 per channel
#define MEMCFG_READ_ENERGY 124             // UINT16 per channel
#define MEMCFG_WRITE_ENERGY 128            // UINT16 per channel
#define MEMCFG_CONTROLLER_POWER 132        // UINT16
#define MEMCFG_CHANNEL_POWER 135           // UINT8; LPDDR3 reads +136
#define MEMCFG_CHANNEL_POWER_LPDDR3 136
#define MEMCFG_ENERGY_SCALE 137
#define MEMCFG_POWER_FLOOR_HIGH 138        // channel 1's floor; +139 channel 0's
#define MEMCFG_POWER_FLOOR_LOW 139
#define MEMCFG_EARLY_MODULE_MODE 211       // 0 changes the configuration, 1 the registers only
#define MEMCFG_POWER_DOWN_MODE 221

// MemoryFlags bits read here.
#define MEMFLAG_PM_BIT4 BIT14
#define MEMFLAG_PM_BIT1 BIT15
#define MEMFLAG_PM_BIT0 BIT16
#define MEMFLAG_SELF_REFRESH_OPTION BIT17
#define MEMFLAG_SELF_REFRESH_OPTION_LPDDR3 BIT18
#define MEMFLAG_PLATFORM_ENERGY BIT20      // the platform's energy values replace the tables'
#define MEMFLAG_THERMAL_A_LOCK BIT21
#define MEMFLAG_THERMAL_A_ENABLE BIT22
#define MEMFLAG_THERMAL_B_ENABLE BIT23
#define MEMFLAG_CONTROLLER_FLAG BIT24
#define MEMFLAG_CHANNEL_FLAG_LPDDR3 BIT25
#define MEMFLAG_CHANNEL_FLAG BIT26
#define TRAINING_OPTION_PM_BIT5 BIT5

// ---- DIMM energy tables (DimmEnergy.cpp) ---------------------------------------------------
#pragma pack(push, 1)
typedef struct {
  UINT32 Key;                  // the DIMM key, with the fields the table ignores 0
  UINT8 ScaleClass;            // a larger class is a finer unit
  UINT8 ReadEnergy;
  UINT8 WriteEnergy;
  UINT8 ActivateEnergy;
  UINT8 PowerDownEnergy;
  UINT8 IdleEnergy;
  UINT8 PowerFloor;            // LPDDR3: the floor with one populated channel
  UINT8 PowerFloorTwoChannels; // LPDDR3 only
} DIMM_ENERGY_ROW;
#pragma pack(pop)

#define DDR3_DIMM_ENERGY_ROWS 240
#define DDR3_MODULE_ENERGY_ROWS 3
#define LPDDR3_DIMM_ENERGY_ROWS 8
extern CONST DIMM_ENERGY_ROW gDdr3DimmEnergyTable[DDR3_DIMM_ENERGY_ROWS];
extern CONST DIMM_ENERGY_ROW gDdr3ModuleEnergyTable[DDR3_MODULE_ENERGY_ROWS];
extern CONST DIMM_ENERGY_ROW gLpddr3DimmEnergyTable[LPDDR3_DIMM_ENERGY_ROWS];
extern CONST DIMM_ENERGY_ROW gDdr3DefaultEnergyRow;
extern CONST DIMM_ENERGY_ROW gLpddr3DefaultEnergyRow;
extern CONST DIMM_ENERGY_ROW gDdr4DefaultEnergyRow;

// The key of a DIMM: voltage class, ECC, module type, width, ranks, DIMM count, rate and density.
UINT32 BuildDimmEnergyKey(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm);
// A channel's power floor from its two DIMMs' floors.
UINT8 ComputeChannelPowerFloor(UINT8 DimmCount, UINT8 Floor0, UINT8 Floor1);
UINT32 ProgramDimmEnergyValues(MEMORY_INIT_CONTEXT *Context);

// ---- Power and thermal registers (PowerThermal.cpp) -------------------------------------
// Engine export 8: the platform calls it with the engine context.
VOID EFIAPI ProgramPowerThermalRegisters(MEMORY_INIT_CONTEXT *Context);

// ---- Memory test and scrub (MemoryTest.cpp) -------------------------------------------------
// The scrub's own post code on failure, and the 16-bit output value that asks for it.
#define MRC_POST_SCRUB_FAILED 0xDDDCu
#define MRC_SCRUB_REQUEST 0xDD7Fu
#define MRC_TEST_ENGINE_ERROR 20u
// Bound of the whole-rank tests' done wait, in host time-stamp units.
#define MRC_WHOLE_RANK_DONE_LIMIT 20000u
UINT32 RunTestAndWait(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask);
// Mbit of an SPD density code (0 for the reserved codes 13-15).
UINT32 DensityCodeMbit(UINT8 Code);

// ---- Round-trip latency (RoundTripLatency.cpp) --------------------------------------------
#define MRC_NO_LATENCY_WINDOW 25u
// The read-timing guard of the latency sweep: 25, more on LPDDR3 by its unit interval.
UINT8 GetRoundTripGuard(MEMORY_INIT_CONTEXT *Context);
// Raises each rank whose round trip lags its channel's longest by more than
// the read-to-read turnaround's slack to within that slack.
VOID RaiseLaggingRanks(MEMORY_INIT_CONTEXT *Context);

// ---- Training results record (ResultsRecord.cpp) ------------------------------------------
#define TRAINING_RESULTS_RECORD_SIZE 0x235Du
#define TRAINING_RESULTS_CHANNEL_BLOCK 4500u
#define TRAINING_RESULTS_DIMM_BLOCK 2249u
#define TRAINING_RESULTS_RANK_BLOCK 836u
#define TRAINING_RESULTS_CHANNEL_OFFSET 0x35u
// Writes the record into Record (the work HOB's data, at least
// TRAINING_RESULTS_RECORD_SIZE bytes, zeroed by its creator); 1 when the
// shared HOB is missing or its GUID list has no room for one more entry.
UINT32 FillTrainingResultsRecord(MEMORY_INIT_CONTEXT *Context, UINT8 *Record);
// Appends Guid to the GUID list of a shared HOB's data (a UINT16 count at 0,
// 16-byte entries from 4) of DataSize bytes; FALSE when there is no room.
BOOLEAN AddSharedRecordGuid(UINT8 *Data, UINTN DataSize, CONST EFI_GUID *Guid);
