/** @file
  The DRAM engine's own declarations: its context, the records it keeps
  beside it, the step table and the routines the steps share. Only the
  engine's sources and its tests include this; everything outside the
  engine uses MemoryInit.h.

  Engine statuses are UINT32 values (0 success); only MemoryInitMain turns
  them into EFI_STATUS.
**/
#pragma once
#include <PiPei.h>
#include <Guid/MemoryTrainingData.h>
#include <Ppi/MemoryInitPolicy.h>
#include "MemoryInit.h"
#include "Engine/TrainingRecords.h"

// ---- Engine statuses -------------------------------------------------------------------
#define MRC_SUCCESS 0u
// A step that could not complete: a bounded final hand-shake ran out, a
// table entry or setting it needs is missing, or what it measured leaves no
// usable choice (no consistent write cycle, too few passing settings, an
// ambiguous echo, an unsupported size).
#define MRC_FAILURE 1u
#define MRC_UNSUPPORTED 2u
#define MRC_BAD_CAS_LATENCY 3u
#define MRC_BAD_WRITE_RECOVERY 13u
#define MRC_TYPE_NOT_ALLOWED 14u
#define MRC_CHANNEL_ABSENT 15u
#define MRC_POLL_TIMEOUT 18u
#define MRC_CLOCK_CHANGE_FAILED 22u
#define MRC_SPD_UNUSABLE 23u
#define MRC_SAVED_DATA_UNFIT 24u
#define MRC_MIXED_TYPES 26u
#define MRC_RESTART 28u
#define MRC_WRITE_RECOVERY_NOT_TWICE_RTP 29u
#define MRC_UNSUPPORTED_DIMM 30u
#define MRC_CONTROLLER_ABSENT 33u

// Memory types (the boot flows are in MemoryInit.h).
#define MRC_TYPE_DDR4 0u
#define MRC_TYPE_DDR3 1u
#define MRC_TYPE_LPDDR3 2u
#define MRC_TYPE_NONE 3u

#define MRC_DIMMS 2
#define MRC_PROFILES 4
#define MRC_TIMING_WORDS 21
#define MRC_SPD_BYTES 512
#define MRC_BYTES 9
#define MRC_MODE_REGISTERS 17

#define MEMORY_INIT_CONTEXT_SIGNATURE 0x4443524Du   // "MRCD"
#define MEMORY_INIT_PRIVATE_SIGNATURE 0x4943524Du   // "MRCI"
// The context's size as its header states it (the IA-32 layout).
#define MEMORY_INIT_CONTEXT_STATED_SIZE 24346u
#define MEMORY_INIT_OUTPUTS_SIZE 14947u
#define TRAINING_PASS_RECORD_SIZE 269u
#define MEMORY_INIT_WORK_HOB_LENGTH 0x2375u
#define MEMORY_INIT_SHARED_HOB_LENGTH 188u

// Timing-set words.
enum {
  TIMING_TCK_LOW = 0, TIMING_TCK_HIGH, TIMING_NMODE, TIMING_TCL, TIMING_TCWL, TIMING_TFAW, TIMING_TRAS,
  TIMING_TRCD_TRP, TIMING_TREFI, TIMING_TRFC, TIMING_TRFC2, TIMING_TRFC4, TIMING_TRPAB, TIMING_TRRD,
  TIMING_TRRD_L, TIMING_TRRD_S, TIMING_TRTP, TIMING_TWR, TIMING_TWTR, TIMING_TWTR_L, TIMING_TWTR_S
};

#pragma pack(push, 1)
// A DIMM of the outputs: what SPD decoding and the timing selection derive.
typedef struct {
  UINT32 Status;              // 0 empty, 1 rejected or disabled, 2 populated, 3 decoding
  UINT32 MemoryType;
  UINT32 ModuleType;
  UINT8 ProfileBits;
  UINT8 ProfileRevision;
  UINT8 DeviceWidth;          // bits per device: 4, 8, 16, 32
  UINT8 BusWidth;             // bits: 64
  UINT8 Ranks;
  UINT8 Banks;
  UINT8 BankGroups;
  UINT8 DensityCode;
  UINT32 SizeMb;
  UINT32 Rows;
  UINT16 Columns;
  UINT8 Ecc;
  UINT8 AddressMirror;
  UINT8 PartialArraySelfRefresh;
  UINT8 ThermalSensor;
  UINT8 AutoSelfRefresh;
  UINT8 ExtendedTemp1xRefresh;
  UINT8 ExtendedTempRange;
  UINT8 DoubleRefresh;
  UINT8 MaxActivateCode;
  UINT8 RawCard;
  UINT8 RawCardRevision;
  UINT16 IdentityCrc;
  UINT16 Timing[MRC_PROFILES][MRC_TIMING_WORDS];
  UINT32 Voltage[MRC_PROFILES];
  UINT32 MediumTimebase[MRC_PROFILES];   // fs
  UINT32 FineTimebase[MRC_PROFILES];     // fs
  UINT32 CasMask;                         // supported CAS latencies, bit n = CL (first CL) + n
  UINT32 TckMin;                          // fs, profile 0
  UINT8 Reserved[34];
} MRC_DIMM_OUT;

typedef struct {
  UINT32 Status;              // 2 populated
  UINT16 Timing[MRC_PROFILES][MRC_TIMING_WORDS];
  UINT8 RankPresent;
  UINT8 DimmCount;
  MRC_DIMM_OUT Dimm[MRC_DIMMS];
  // The mode-register values each DIMM was given, [rank & 1][register]; LPDDR3 keeps MR11 in slot 7.
  UINT16 ModeRegisters[MRC_DIMMS][2][MRC_MODE_REGISTERS];
  UINT8 DeviceVref[MRC_RANKS][MRC_BYTES];   // DDR4 per-device VrefDQ codes (MR6 bits 6:0)
  UINT32 SizeMb;              // channel size the memory map counted
  UINT32 SmallChannel;        // set for the smaller channel of the address decode
  MRC_TRAINING_CACHE Training;   // per-rank and per-byte training values
} MRC_CHANNEL_OUT;

// The system memory map, in MB unless said.
typedef struct {
  UINT32 TopOfMemoryUsable;   // total memory minus the ME stolen memory
  UINT32 Tolud;
  UINT32 Bdsm;
  UINT32 Bgsm;
  UINT32 GgcValue;            // the 16-bit graphics control register image
  UINT32 Tsegmb;
  UINT8 RemapEnabled;
  UINT32 RemapBase;
  UINT32 RemapLimit;
  UINT32 Touud;
  UINT32 TotalMemory;
  UINT32 MesegBase;
  UINT32 MesegSize;
  UINT32 TraceBase1;
  UINT32 TraceSize1;
  UINT32 TraceBase2;
  UINT32 TraceSize2;
  UINT32 DprSize;
  UINT32 PrmrrBase;
  UINT64 LowestReservedBase;  // bytes
} MEMORY_MAP;

// Flags and values the steps derive for the steps after them.
typedef struct {
  MEMORY_MAP Map;
  UINT8 ModeRegistersValid;   // later initializations resend the saved values
  UINT8 DramResetDone;
  UINT8 LpddrCommandTrained;
  UINT8 VoltageApplied;
  UINT8 LpddrWriteLatencySetB;
  UINT8 LpddrOdtActive;       // LPDDR3 termination on
  UINT8 ThermalRefresh[2];    // the DIMMs' thermal refresh flags
  UINT8 SavedDataVerified;
  UINT8 AutoSelfRefresh;
  UINT8 TraceEnable;
  UINT8 TraceSize1;           // 8 MB units
  UINT8 TraceSize2;
  UINT8 OneDimmPerChannel;
  UINT8 EccPossible;
  UINT8 LargestChannel;
  UINT32 MaxChannelMb;
  UINT32 TotalMemoryMb;
} MRC_ENGINE_STATE;
#define MRC_ENGINE_STATE_SIZE 105

typedef struct {
  UINT32 Size;                // 14947
  UINT8 EngineVersion[4];
  UINT32 DataRate;            // MT/s
  UINT32 ClockPeriod;         // fs
  UINT32 ReferenceSelector;   // 0 133 MHz, 1 100 MHz
  UINT32 MemoryType;
  UINT32 Link;                // the word a row may detach while it runs
  UINT8 RequestedRatio;
  UINT8 HalfStep;
  UINT8 RatioExtension;
  UINT8 BytesPerChannel;
  UINT8 Restarted;
  UINT32 RegisterWriteCount;
  UINT32 RegisterReadCount;
  UINT8 EccEnabled;
  UINT8 CommonProfileBits;
  UINT32 ProfileTck[2];
  UINT8 DimmWorkaround[2];
  UINT8 MaxActivateCode;
  UINT8 FrequencyFlag;        // the 100 MHz row may serve the extreme profiles
  UINT32 RateLimit;           // MT/s
  UINT32 MinTck;              // fs
  UINT32 MeValue;
  UINT32 ControllerStatus;
  MRC_CHANNEL_OUT Channel[MRC_CHANNELS];
  MRC_ENGINE_STATE State;
  MRC_TRAINING_STATE Training;
  MRC_AVERAGE_POWER AveragePower;
  UINT8 TurnaroundMax[16];    // largest value of each turnaround field seen, overrides' order
  UINT16 HostBridgeDeviceId;
  UINT8 HostBridgeRevision;
  UINT8 LpddrWriteLatencyChecked;   // the write-latency set step has run this boot
  UINT8 PerBitSearch;               // set by the per-bit phase of the read Vref centring
  UINT8 RangeCount;                 // the test-address range list (saved with the training data)
  UINT64 Ranges[4];
  UINT32 MemoryTestFailed;          // the whole-rank memory test failed or could not run
  UINT16 ScrubControl;              // 0xDD7F asks for the scrub (a validation setting; nothing sets it)
  UINT8 Reserved[MEMORY_INIT_OUTPUTS_SIZE - 9802 - 71 - 84 - MRC_ENGINE_STATE_SIZE - MRC_TRAINING_STATE_SIZE -
                 MRC_AVERAGE_POWER_SIZE - 21 - 33 - 6];
  UINT32 SharedHob;           // address of the shared-record HOB
  UINT32 HandOff[20];         // ten words at 8-byte spacing; word 0 is the work-record HOB
} MEMORY_INIT_OUTPUTS;

typedef struct {
  UINT32 Size;                // 269
  VOID *RequirementsPointer;  // native pointer: 4 bytes on IA-32
  UINT8 StepData1[12];
  UINT32 Pass;
  UINT8 StepData2[9];
  TRAINING_REGISTER_COPIES RegisterCopies;
} TRAINING_PASS_RECORD;

typedef struct {
  UINT8 ParameterId;
  UINT16 Requirement[3];
} MARGIN_REQUIREMENT;

typedef struct {
  UINT16 First;
  UINT16 Last;
  UINT32 Flags;               // bit 0 read; bit 3 identity bytes
} SPD_READ_RANGE;
#pragma pack(pop)

static_assert(sizeof(MRC_DIMM_OUT) == 301, "a DIMM record is 301 bytes");
static_assert(sizeof(MRC_ENGINE_STATE) == MRC_ENGINE_STATE_SIZE, "the engine state keeps its size");
static_assert(sizeof(MRC_CHANNEL_OUT) == 4901, "a channel record is 4901 bytes");
static_assert(sizeof(MEMORY_INIT_OUTPUTS) == MEMORY_INIT_OUTPUTS_SIZE, "the outputs are 14947 bytes");
static_assert(offsetof(MEMORY_INIT_OUTPUTS, Link) == 24, "the link word follows the first six words");
static_assert((offsetof(MEMORY_INIT_OUTPUTS, Training) + offsetof(MRC_TRAINING_STATE, MarginResults)) % 4 == 0,
              "the margin results are handed out as a UINT32 array");
static_assert(sizeof(MARGIN_REQUIREMENT) == 7, "a margin requirement is 7 bytes");
static_assert(sizeof(SPD_READ_RANGE) == 8, "an SPD range is 8 bytes");
#if defined(__i386__)
static_assert(sizeof(TRAINING_PASS_RECORD) == TRAINING_PASS_RECORD_SIZE, "the pass record is 269 bytes");
#endif

// A DIMM slot's input.
typedef struct {
  UINT8 State;                // 0 enabled, 1 disabled by configuration, 2 not used
  CHAR8 Tag[3];               // "SPD"
  UINT8 Identity;             // bit 7 read over SMBus, bits 4-6 channel, bits 0-3 DIMM
  UINT8 SmbusAddress;
  UINT16 Overrides[12];       // user timing values (TimingProfile 1)
  UINT8 Spd[MRC_SPD_BYTES];
} MRC_DIMM_IN;

typedef struct {
  UINT8 State;                // 1 disabled, 2 enabled
  UINT8 DimmSetting;
  UINT8 EnabledSlots;
  UINT8 Board12[12];
  UINT8 Board8[8];           // DQ byte map: the device byte each lane carries
  UINT8 DqBitMap[8][8];       // DQ bit map: the device DQ pin of each lane bit
  MRC_DIMM_IN Dimm[MRC_DIMMS];
} MRC_CHANNEL_IN;

typedef struct {
  UINT32 FamilyModelClass;
  UINT32 SteppingClass;
  UINT32 EngineVariant;       // 0, 1; 2 unsupported
  UINT32 GraphicsStolenMb;
  UINT32 GttMb;
  UINT8 RetryCount;
  UINT32 BootFlow;
  VOID *MemoryConfigBlock;
  UINT32 MemoryConfigSize;
  UINT32 PcieBase;
  UINT32 MchBarBase;
  UINT32 SecondWindow;
  UINT32 TraceBlock;
  UINT32 EventTimerBase;
  UINT32 MeStolenMb;
  UINT32 MmioMb;
  UINT32 TsegMb;
  UINT32 SmramDebugMb;
  UINT32 ReservedRegionMb;
  UINT32 PrmrrMb;
  CONST EFI_PEI_SERVICES **PeiServices;
  MRC_CHANNEL_IN Channel[MRC_CHANNELS];
  UINT8 PostStepCheck;
  BOOLEAN GroupA;
  BOOLEAN GroupB;
  BOOLEAN LateSteppingGroupA;
  UINT32 CpuFamilyModel;
  UINT8 CpuStepping;
  MEMORY_INIT_HOST_SERVICES *HostServices;
  UINT8 Board16[16];
  UINT16 ConfigAddressPort;
  UINT16 ConfigDataPort;
  UINT8 PlatformByte;
  UINT16 ConfigWord76;
  UINT8 SixBytes[6];
  UINT16 IoSupplyMv;
  UINT16 Word0101;
  BOOLEAN WarmToFast;
  UINT8 PlatformByte284;
  BOOLEAN ResultsRecordEnabled;   // the host bridge's +76 bit 1: publish the training results record
  UINT8 ActiveChannels;
  UINT64 PeiMemorySize;
  VOID *ResultsHob;
  VOID *WorkHob;
  VOID *SharedHob;
  // Board and DRAM options of the mode-register and controller programming.
  UINT8 BoardType;            // 0-8, selects the termination table rows
  UINT8 PowerDownMode;        // 0, 1, 2 or 255
  UINT8 Ddr3Termination;      // DDR3 nominal termination on
  UINT8 Ddr4Termination;      // DDR4 nominal termination on
  UINT8 RttParkDisable;
  UINT8 AsrOverride;          // 1 with TrainingOptions bit 0: DDR3 MR2 leaves ASR to the flag
  UINT16 HashMask;
  UINT8 HashLowBit;
  UINT8 GraphicsDeviceFlag;   // 1 sets the graphics-device bit of GGC
  UINT8 ThreeQuarterDensity;  // devices hold three quarters of a power-of-two size
  UINT16 VoltageSettleUs;     // what a memory-voltage change takes to settle (the platform block's +286)
  UINT8 MemoryTestOptions;    // bit 0 forces the scrub (no policy field sets it)
  UINT32 RoundTripStepFlag;   // cleared while the round-trip latency step runs, then put back
} MEMORY_INIT_INPUTS;

typedef struct {
  UINT32 Signature;           // "MRCD"
  UINT32 Size;
  MEMORY_TRAINING_SAVE_DATA SaveData;
  UINT8 MemoryConfig[SA_PLATFORM_PREMEM_CONFIG_SIZE];
  MEMORY_INIT_INPUTS Inputs;
  MEMORY_INIT_OUTPUTS Outputs;
  TRAINING_PASS_RECORD *PassRecord;
} MEMORY_INIT_CONTEXT;

typedef UINT32 (*MEMORY_INIT_STEP_FUNCTION)(MEMORY_INIT_CONTEXT *Context);

#pragma pack(push, 1)
typedef struct {
  MEMORY_INIT_STEP_FUNCTION Function;
  UINT16 PostCode;
  UINT32 StepId;
  UINT8 KeepOutputsLink;
  UINT32 FlowMask;
  UINT8 RetryLimit;
} MEMORY_INIT_STEP;
#pragma pack(pop)

#define STEP_FLOW_COLD BIT0
#define STEP_FLOW_FAST BIT1
#define STEP_FLOW_WARM BIT2
#define STEP_FLOW_S3 BIT3
#define STEP_PASS0 BIT4
#define STEP_PASS1 BIT5
#define STEP_CHECK BIT6
#define MEMORY_INIT_STEP_COUNT 67
#define MARGIN_REQUIREMENT_COUNT 11

extern CONST MEMORY_INIT_STEP gMemoryInitStepTable[MEMORY_INIT_STEP_COUNT];
extern CONST MARGIN_REQUIREMENT gMarginRequirementTable[MARGIN_REQUIREMENT_COUNT];

// ---- Memory configuration copy access -------------------------------------------------
inline UINT8 Cfg8(CONST MEMORY_INIT_CONTEXT *C, UINTN Offset) { return C->MemoryConfig[Offset]; }
inline UINT16 Cfg16(CONST MEMORY_INIT_CONTEXT *C, UINTN Offset) {
  return (UINT16)(C->MemoryConfig[Offset] | (C->MemoryConfig[Offset + 1] << 8));
}
inline UINT32 Cfg32(CONST MEMORY_INIT_CONTEXT *C, UINTN Offset) {
  return (UINT32)Cfg16(C, Offset) | ((UINT32)Cfg16(C, Offset + 2) << 16);
}
inline VOID SetCfg32(MEMORY_INIT_CONTEXT *C, UINTN Offset, UINT32 Value) {
  for (UINTN I = 0; I < 4; I++) C->MemoryConfig[Offset + I] = (UINT8)(Value >> (8 * I));
}
inline UINT8 TrainingMode(CONST MEMORY_INIT_CONTEXT *C) { return Cfg8(C, MEMCFG_TRAINING_MODE); }

// ---- Entry and boot flows (MemoryInitEntry.cpp) ----------------------------------------
EFI_STATUS EFIAPI OnMemoryInitReady(IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                                    IN VOID *Ppi);
// Cold reruns (unfit saved data, a clock that missed its ratio) allowed per boot.
#define MEMORY_INIT_MAX_COLD_RERUNS 2
BOOLEAN CheckLowMemoryPreserving(VOID);
BOOLEAN TestLowMemoryPattern(VOID);
// The saved record the platform handed back, when its size and CRC hold.
BOOLEAN IsSavedRecordValid(CONST UINT8 *Record);
// Every value a restore computes with lies where the engine can put it
// (SavedRecordRanges.cpp); the configuration copy gives the selected timing set.
BOOLEAN IsSavedRecordInRange(MEMORY_INIT_CONTEXT *Context, CONST MEMORY_TRAINING_SAVE_DATA *Saved);

// ---- Context, services, exports (EngineServices.cpp) -----------------------------------
VOID InstallEngineServices(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *SaPlatformConfig,
                           UINT8 *MemoryInitPlatformConfig);
UINT32 ComputeCrc32(CONST VOID *Buffer, UINT32 Length);
UINT32 CheckDimmPresent(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm);
BOOLEAN EFIAPI IsChannelPopulated(MEMORY_INIT_OUTPUTS *Outputs, UINT8 Channel);
VOID WritePostCode(MEMORY_INIT_CONTEXT *Context, UINT16 Code);
UINT64 GetTimeStamp(MEMORY_INIT_CONTEXT *Context);
// Configuration-port access to bus 0 (the PMC register 0xA0).
UINT32 PciCfgRead32(MEMORY_INIT_CONTEXT *Context, UINT8 Device, UINT8 Function, UINT16 Register);
VOID PciCfgWrite8(MEMORY_INIT_CONTEXT *Context, UINT8 Device, UINT8 Function, UINT16 Register, UINT8 Value);
// PCI Express window access through the host services.
UINT32 PcieRead32(MEMORY_INIT_CONTEXT *Context, UINT8 Device, UINT8 Function, UINT16 Register);

// ---- Step table and sequencer (StepTable.cpp) ------------------------------------------
UINT32 RunTrainingSteps(MEMORY_INIT_CONTEXT *Context);
// Replaces the walked table (NULL restores the step table); for unit tests.
VOID SetTrainingStepTable(CONST MEMORY_INIT_STEP *Table, UINTN Count);
UINT32 RunTrainingStepsWith(MEMORY_INIT_CONTEXT *Context, CONST MEMORY_INIT_STEP *Table, UINTN Count);
BOOLEAN IsStepSkipped(MEMORY_INIT_CONTEXT *Context, UINT32 StepId);
BOOLEAN IsFastLpddr3(MEMORY_INIT_CONTEXT *Context);
VOID ClearOutputs(MEMORY_INIT_CONTEXT *Context);

// ---- Engine inputs (EngineInputs.cpp) --------------------------------------------------
UINT32 ClassifyProcessor(MEMORY_INIT_CONTEXT *Context, UINT32 FamilyModel, UINT8 Stepping);
VOID GetEngineVersion(MEMORY_INIT_CONTEXT *Context, UINT8 Version[4]);
UINT32 SetupEngineInputs(EFI_BOOT_MODE BootMode, UINT32 Flow, MEMORY_INIT_CONTEXT *Context,
                         CONST UINT8 *HostBridgeConfig, CONST UINT8 *GraphicsConfig, UINT8 *MemoryConfigBlock,
                         CONST UINT8 *MemoryInitPlatformConfig, VOID *PolicyTable);
VOID ApplyTimingOverrides(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *MemoryConfigBlock);
BOOLEAN IsSavedDataStale(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *MemoryConfigBlock, UINT32 Flow);
#define MRC_GTT_SHIFT_MAX 3u      // 8 MB, the largest GTT
#define MRC_TSEG_MAX_MB 128u

// ---- SPD (Spd.cpp, SpdTiming.cpp) -------------------------------------------------------
UINT32 DecodeDimmSpd(MEMORY_INIT_CONTEXT *Context, UINT8 Controller, UINT8 Channel, UINT8 Dimm);
CONST UINT8 *GetSpdIdentityBytes(MEMORY_INIT_CONTEXT *Context, UINT8 Controller, UINT8 Channel, UINT8 Dimm,
                                 UINT32 *Length);
UINT32 ComputeSpdCrc16(CONST UINT8 *Data, UINT32 Length, UINT16 *Crc);
BOOLEAN IsProfileSupported(MEMORY_INIT_CONTEXT *Context, UINT32 Profile);
BOOLEAN IsDimmProfileSupported(CONST MRC_DIMM_OUT *Dimm, UINT32 Profile);
BOOLEAN IsDdr3Layout(CONST UINT8 *Spd);
UINT32 ProcessSpd(MEMORY_INIT_CONTEXT *Context);
VOID SelectFrequencyLimit(MEMORY_INIT_CONTEXT *Context);
UINT32 SelectSupportedSpeed(MEMORY_INIT_CONTEXT *Context, UINT32 ReferenceIndex, UINT32 Tck, UINT32 *Row,
                            UINT32 *RowTck, UINT8 *HalfStep);
UINT32 GetTckForRate(MEMORY_INIT_CONTEXT *Context, UINT32 Rate);
// A data rate or clock period of a row of the speed table (its guards left out).
BOOLEAN IsSpeedTableRate(UINT32 Rate);
BOOLEAN IsSpeedTableTck(UINT32 Tck);

// ---- Clock (MemoryClock.cpp) -------------------------------------------------------------
UINT32 GetRatioForRate(MEMORY_INIT_CONTEXT *Context, UINT32 Rate, UINT32 ReferenceSelector, UINT32 ReferenceHz);
UINT32 GetRateForRatio(MEMORY_INIT_CONTEXT *Context, UINT32 Ratio, UINT32 ReferenceSelector, UINT32 ReferenceHz);
UINT32 GetTckForRatio(MEMORY_INIT_CONTEXT *Context, UINT32 Ratio, UINT32 ReferenceSelector, UINT32 ReferenceHz);
UINT32 ChangeMemoryFrequency(MEMORY_INIT_CONTEXT *Context);

// ---- Register access and delays (McRegisters.cpp) -------------------------------------
UINT32 MchBarRead32(MEMORY_INIT_CONTEXT *Context, UINT32 Offset);
UINT64 MchBarRead64(MEMORY_INIT_CONTEXT *Context, UINT32 Offset);
UINT32 MchBarWrite32(MEMORY_INIT_CONTEXT *Context, UINT32 Offset, UINT32 Value);
UINT64 MchBarWrite64(MEMORY_INIT_CONTEXT *Context, UINT32 Offset, UINT64 Value);
UINT8 MchBarWrite8(MEMORY_INIT_CONTEXT *Context, UINT32 Offset, UINT8 Value);
VOID DelayTicks(MEMORY_INIT_CONTEXT *Context, UINT32 Ticks);
UINT32 RequestMcUpdateAndWait(MEMORY_INIT_CONTEXT *Context);
VOID PulseMcControl(MEMORY_INIT_CONTEXT *Context);
UINT32 RequestMcControlAndWait(MEMORY_INIT_CONTEXT *Context);
UINT32 GetDataLaneReg60(UINT8 Channel, UINT8 Byte);
UINT32 GetDataLaneReg68(UINT8 Channel, UINT8 Byte);
UINT32 GetDataLaneReg6C(UINT8 Channel, UINT8 Byte);
UINT32 GetDataLaneReg70(UINT8 Channel, UINT8 Byte);
UINT32 GetDataLaneReg80(UINT8 Channel, UINT8 Byte);
UINT32 GetDataOffsetTrainReg(UINT8 Channel, UINT8 Byte);
VOID WriteRankPerBitReg3(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Byte, UINT32 Value);
VOID BroadcastRankPerBitReg3(MEMORY_INIT_CONTEXT *Context, UINT8 Rank, UINT32 Value);
UINT32 GetCurrentMemoryClock(MEMORY_INIT_CONTEXT *Context, UINT32 *ClockPeriod, UINT8 *Ratio,
                             UINT32 *ReferenceSelector, UINT8 *RatioMode);

// ---- Mode-register commands and values (ModeRegisters.cpp) -----------------------------
UINT8 IssueMrsCommand(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask, UINT8 CommandPins,
                      UINT8 BankAddress, CONST UINT16 Values[2], UINT8 Spacing);
UINT8 WriteModeRegisterAllRanks(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask, UINT8 Mr,
                                CONST UINT16 Values[2]);
UINT8 WriteModeRegister(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask, UINT8 Mr, UINT16 Value);
UINT32 RunZqCalibration(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 Type);
// The address and bank of an odd rank on a mirrored DIMM (16-bit value, 4-bit bank).
VOID MirrorModeRegisterAddress(BOOLEAN Ddr4, BOOLEAN X8, UINT32 *Value, UINT32 *Bank);
// The termination entry (ohms: RTT_WR, RTT_NOM, RTT_PARK; 0 off) of a DIMM in its
// channel's population, or NULL when the board has none for it.
CONST UINT8 *GetOdtEntry(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm);
UINT16 EncodeDdr3RttNom(UINT8 Ohms);
UINT16 EncodeDdr3RttWr(UINT8 Ohms);
UINT16 EncodeDdr4RttNom(UINT8 Ohms);
UINT16 EncodeDdr4RttWr(UINT8 Ohms);
UINT16 EncodeDdr4RttPark(UINT8 Ohms);
UINT32 ProgramDdr3Mr0(MEMORY_INIT_CONTEXT *Context);
UINT32 ProgramDdr3Mr1(MEMORY_INIT_CONTEXT *Context, BOOLEAN OutputOff);
UINT32 ProgramDdr3Mr2(MEMORY_INIT_CONTEXT *Context);
UINT32 ProgramDdr3Mr3(MEMORY_INIT_CONTEXT *Context);
UINT32 ProgramDdr4Mr0(MEMORY_INIT_CONTEXT *Context);
UINT32 ProgramDdr4Mr1(MEMORY_INIT_CONTEXT *Context, BOOLEAN OutputOff);
UINT32 ProgramDdr4Mr2(MEMORY_INIT_CONTEXT *Context);
UINT32 ProgramDdr4Mr3(MEMORY_INIT_CONTEXT *Context, UINT8 Code);
UINT32 ProgramDdr4Mr4(MEMORY_INIT_CONTEXT *Context);
UINT32 ProgramDdr4Mr5(MEMORY_INIT_CONTEXT *Context);
UINT32 ProgramDdr4Mr6(MEMORY_INIT_CONTEXT *Context, UINT8 TccdCode, BOOLEAN KeepTraining);

// ---- Mode-register access and shared tuning (ModeRegisterAccess.cpp) ------------------
#define OPT_COMMAND_SLEW 26
#define OPT_COMMAND_DRIVE 29
UINT16 GetUnitInterval(CONST MEMORY_INIT_CONTEXT *Context);   // ps
UINT32 LpddrWriteModeRegister(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Address, UINT8 Data,
                              UINT8 OptionFlag, UINT8 HoldCke);
UINT32 LpddrReadModeRegister(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Address, UINT8 Out[4]);
UINT32 WriteModeRegisterPda(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT16 Mr6Value,
                            UINT16 DeviceMask);
UINT32 WaitModeRegisterIdle(MEMORY_INIT_CONTEXT *Context);
UINT8 VrefOffsetToMr6Code(INT8 Offset);
INT8 Mr6CodeToVrefOffset(UINT8 Code);
UINT8 ComputeSlewRateValue(UINT16 UnitInterval, UINT8 Kind, UINT8 Target);
UINT32 SetSlewRateTarget(MEMORY_INIT_CONTEXT *Context, UINT8 Kind, UINT8 Target);
BOOLEAN GetGridPoint(INT8 Values[2], UINT8 ParamCount, UINT8 Mode, UINT16 Index, CONST INT8 Start[2],
                     CONST UINT8 Count[]);
UINT8 ConvertCommandSlew(MEMORY_INIT_CONTEXT *Context, UINT8 Cells);
UINT8 ApplyAveragedCommandComp(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, CONST INT32 PerChannel[2],
                               CONST UINT8 Codes[2], UINT8 Param);

// ---- Controller configuration (ControllerConfig.cpp) ----------------------------------
VOID ProgramRefreshAndZqTimings(MEMORY_INIT_CONTEXT *Context);
VOID ProgramControllerDefaults(MEMORY_INIT_CONTEXT *Context);
VOID ProgramAddressDecodeRegisters(MEMORY_INIT_CONTEXT *Context);
VOID ProgramDimmDecodeRegisters(MEMORY_INIT_CONTEXT *Context, UINT8 Channel);
VOID ProgramMr2Image(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm, UINT16 Mr2);

// ---- Memory map (MemoryMap.cpp) --------------------------------------------------------
// TRUE for an address in the MMIO hole below 4 GB, above the top of upper DRAM, or of 2^52 and more.
BOOLEAN IsAddressOutsideDram(MEMORY_INIT_CONTEXT *Context, UINT64 Address);

// ---- Save step (SaveData.cpp) ---------------------------------------------------------
// Registers of the controller's list A (List 0) or B (List 1) that the record keeps.
UINT32 CountSavedRegisters(UINT32 List);

// ---- Memory HOBs (MemoryHobs.cpp) ----------------------------------------------------
// Bytes the memory-type information asks to keep above the PEI memory: (pages
// of the entries before the type-15 terminator + 16) x 4 KB; 0 without the HOB
// or pages.
VOID GetMemoryTypeReserve(UINT64 *Bytes);
// The same over the HOB's data bytes.
UINT64 MemoryTypeReserveOf(CONST VOID *Data, UINTN Size);
// Writes the bases of the first two reserved-region records: a DMA-protected
// range ends at the top of the range (Base + SizeMb MB), a processor-reserved
// range starts at Base.
VOID UpdateReservedRegionBases(UINT8 SizeMb, UINT32 Base);
// The 653-byte DRAM information HOB (left out when it cannot be made).
VOID BuildDramInfoHob(MEMORY_INIT_CONTEXT *Context);
// The 36-byte results record at Hob (the results HOB's data).
VOID FillResultsHob(MEMORY_INIT_CONTEXT *Context, VOID *Hob);

// ---- Memory installation (MemoryInstall.cpp) ------------------------------------------
#define MEMORY_MAP_USABLE 0u
#define MEMORY_MAP_SMRAM_TSEG 1u
#define MEMORY_MAP_SMRAM_LEGACY 2u
#define MEMORY_MAP_RESERVED 5u
#define MEMORY_MAP_PROCESSOR_RESERVED 6u
#define MEMORY_MAP_MAX_ENTRIES 16u
#pragma pack(push, 1)
typedef struct {
  UINT8 Reserved;             // 0
  UINT64 PhysicalStart;
  UINT64 CpuStart;
  UINT64 Length;
  UINT32 Type;
} MEMORY_MAP_ENTRY;
#pragma pack(pop)
static_assert(sizeof(MEMORY_MAP_ENTRY) == 29, "a memory-map entry is 29 bytes");
// Writes the system's ranges to Entries: *Count holds the entries offered on
// entry (at least 16, else EFI_BUFFER_TOO_SMALL) and those written on return.
EFI_STATUS BuildMemoryMap(MEMORY_INIT_CONTEXT *Context, MEMORY_MAP_ENTRY *Entries, UINTN *Count);
EFI_STATUS InstallMemoryAndHobs(MEMORY_INIT_CONTEXT *Context, CONST EFI_PEI_SERVICES **PeiServices,
                                EFI_BOOT_MODE BootMode, CONST UINT8 *HostBridgeConfig);
// Remakes the SMRAM-reserve HOB with the last region's first 4 KB as a
// descriptor of its own and no descriptor below 1 MB; EFI_NOT_FOUND without
// the HOB or without a descriptor to split.
EFI_STATUS SplitSmramReserveHob(VOID);
// Writes 0x5A5A5A5A every 256 KB (level 1) or every 4 bytes (level 3) of the
// range, then reads it back; FALSE on the first mismatch.
BOOLEAN TestMemoryRange(UINT64 Base, UINT64 Length, UINT8 Level);

// ---- Controller waits and the sequencer's hooks into the steps ----------------------------
// The controller-ready wait after a DRAM reset (DramReset.cpp) and the idle wait (TestRun.cpp).
UINT32 WaitControllerReady(MEMORY_INIT_CONTEXT *Context);
UINT32 WaitControllerIdle(MEMORY_INIT_CONTEXT *Context);
// The margin check after a step that asks for it (RankMargins.cpp).
UINT32 RunPostStepCheck(MEMORY_INIT_CONTEXT *Context);
// The configuration's turnaround overrides (ChannelTimings.cpp).
VOID ApplyTurnaroundOverrides(MEMORY_INIT_CONTEXT *Context);
// Comp control and comp read-back (OptimizationParams.cpp).
UINT8 SetCompControl(MEMORY_INIT_CONTEXT *Context, UINT8 Kind, INT32 Value, BOOLEAN CheckRange, BOOLEAN UpdateImage);
UINT8 ReadOptimizationCompCode(MEMORY_INIT_CONTEXT *Context, UINT8 ParamId, UINT8 Mode);
