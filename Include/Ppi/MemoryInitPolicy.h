/** @file
  The silicon-policy blocks the memory engine reads, the 46-slot host-service
  table through which it reaches the hardware, and the nine engine exports it
  hands back to the platform.

  In the policy the services and exports are 32-bit addresses (IA-32 cdecl
  function pointers); the engine turns them into native pointers with the
  platform's 32-bit address helpers when it builds its own table.
**/
#pragma once
#include <PiPei.h>

// The memory configuration (244 bytes, header included), copied whole by the engine.
inline EFI_GUID gSaPlatformPreMemConfigGuid = {
    0x26cf084c, 0xc9db, 0x41bb, {0x92, 0xc6, 0xd1, 0x97, 0xb8, 0xa1, 0xe4, 0xbf}};
// The host bridge's pre-memory settings: SPD addresses, saved data, the
// system agent's windows, TSEG, the MMIO window and the display scan.
inline EFI_GUID gHostBridgePreMemConfigGuid = {
    0x4a525577, 0x3469, 0x4f11, {0x99, 0xcf, 0xfb, 0xcd, 0x5e, 0xf1, 0x84, 0xe4}};
// The host services, the exports and the board tables of the memory engine.
inline EFI_GUID gMemoryInitPlatformConfigGuid = {
    0xc56c73d0, 0x1cdb, 0x4c0c, {0xa9, 0x57, 0xea, 0x62, 0xa9, 0xe6, 0xf5, 0x0c}};
// Graphics pre-memory settings: primary display, integrated graphics mode,
// stolen memory and GTT size, temporary BARs.
inline EFI_GUID gGraphicsPreMemConfigGuid = {
    0x0319c56b, 0xc43a, 0x42f1, {0x80, 0xbe, 0xca, 0x5b, 0xd1, 0xd5, 0xc9, 0x28}};
// A further host-bridge block the system agent's step looks up (no field read).
inline EFI_GUID gHostBridgeAuxConfigGuid = {
    0xc7956998, 0xc065, 0x46c4, {0x8e, 0x2f, 0x58, 0x2b, 0x67, 0xeb, 0xbe, 0x2f}};
// MEMORY_INIT_CONFIG is the processor's memory block that the pre-memory
// processor step reads too (gCpuMemoryInitConfigGuid, Pei/SiliconInit/CpuPreMem.h).

#define SA_PLATFORM_PREMEM_CONFIG_SIZE 244u

// ---- Field offsets (from the start of each block's header) ----------------------------
// Memory configuration.
#define MEMCFG_RESULTS_BUFFER_SELECTOR 28
#define MEMCFG_TIMING_PROFILE 29
#define MEMCFG_USER_TCL 30
#define MEMCFG_USER_TRCD_TRP 32
#define MEMCFG_USER_TRAS 34
#define MEMCFG_USER_TWR 36
#define MEMCFG_USER_TRFC 38
#define MEMCFG_USER_TRRD 40
#define MEMCFG_USER_TWTR 42
#define MEMCFG_USER_TRTP 44
#define MEMCFG_USER_TFAW 46
#define MEMCFG_USER_TCWL 48
#define MEMCFG_USER_TREFI 50
#define MEMCFG_USER_VOLTAGE 52
#define MEMCFG_USER_COMMAND_RATE 54
#define MEMCFG_STEP_ENABLES 60
#define MEMCFG_MEMORY_FLAGS 64
#define MEMCFG_TRAINING_OPTIONS 68
#define MEMCFG_REFERENCE_CLOCK_HZ 72
#define MEMCFG_RATE_LIMIT 76
#define MEMCFG_REFERENCE_SELECTOR 78
#define MEMCFG_USER_RATIO 79
#define MEMCFG_TRACE_ENABLE 80
#define MEMCFG_TRACE_SIZE2 81
#define MEMCFG_TRACE_SIZE1 82
#define MEMCFG_DIMM_SLOTS 86
#define MEMCFG_LPDDR_DQ_BYTE_MAP 142     // LPDDR3: one 4-bit nibble per channel (channel n in bits 4n..4n+3)
#define MEMCFG_CONFIG_ADDRESS_PORT 176
#define MEMCFG_CONFIG_DATA_PORT 178
#define MEMCFG_DDR4_ONLY 181
#define MEMCFG_SAFE_RATE 182
#define MEMCFG_TRAINING_MODE 197
#define MEMCFG_RESET_ON_FAST_TEST_FAILURE 210
#define MEMCFG_PCU_MEMORY_SETTING 212   // four bytes, one 3-bit field each
#define MEMCFG_ONE_N_OPTION 220          // 3-bit 1N command-timing option
#define MEMCFG_LEGACY_SMRAM 222
#define MEMCFG_STEP_ENABLES2 224
#define MEMCFG_TURNAROUND_OVERRIDES 228  // 16 bytes: read-read, read-write, write-read, write-write x 4 fields

// Host-bridge pre-memory settings.
#define HBCFG_SPD_ADDRESSES 28
#define HBCFG_SAVED_DATA 32
#define HBCFG_MCHBAR 36
#define HBCFG_DMIBAR 40
#define HBCFG_EPBAR 44
#define HBCFG_SECOND_WINDOW 48
#define HBCFG_TRACE_BLOCK 52
// The same field is the system agent's auxiliary MMIO base (MCHBAR + 0x5420).
#define HBCFG_AUX_BASE HBCFG_TRACE_BLOCK
#define HBCFG_TSEG_SIZE 56
#define HBCFG_GATED_BASE 60           // written to MCHBAR + 0x5408 when the processor offers it
#define HBCFG_SMRAM_DEBUG_SIZE 64
#define HBCFG_PLATFORM_BYTE 68
#define HBCFG_FLAGS 76
#define HBCFG_FLAG19_SOURCE 80
#define HBCFG_MMIO_SIZE 84
#define HBCFG_MMIO_ADDEND 86          // MB added to a computed MMIO window
#define HBCFG_S3_PEI_BASE 88
#define HBCFG_S3_PEI_SIZE 104
#define HBCFG_ROM_WINDOW_BASE 108     // temporary memory window for option ROMs
#define HBCFG_ROM_WINDOW_LIMIT 112
#define HOST_BRIDGE_PREMEM_CONFIG_MIN_SIZE 112u
// The whole block as the system agent reads it (up to the window limit).
#define HOST_BRIDGE_PREMEM_CONFIG_SA_SIZE 116u
// Flags (+76).
#define HBCFG_FLAG_SKIP_DISPLAY_SCAN BIT0
#define HBCFG_FLAG_PROBE_OPTION_ROMS BIT3

// Memory-init platform settings.
#define MIPCFG_HOST_SERVICES 28
#define MIPCFG_EXPORTS 204
#define MIPCFG_SPD_IMAGES 240
#define MIPCFG_BOARD_TABLE12 244
#define MIPCFG_BOARD_TABLE8 248
#define MIPCFG_BOARD_DATA16 252
#define MIPCFG_PEI_MEMORY_SIZE 256
#define MIPCFG_FLAGS 280
#define MIPCFG_BYTE284 284
// UINT16 microseconds a memory-voltage change needs to settle: our place for the board's value.
#define MIPCFG_VOLTAGE_SETTLE_US 286
#define MEMORY_INIT_PLATFORM_CONFIG_MIN_SIZE 288u

// Graphics pre-memory settings.
#define GFXCFG_STOLEN 28              // the flags word: display, mode, stolen selector (bits 5-12), aperture
#define GFXCFG_MMIO_BASE 32           // temporary MMIO base of the integrated graphics device (bits 24-31)
#define GFXCFG_GTT_SHIFT 36           // UINT16 GTT size selector
#define GFXCFG_APERTURE_BASE 40       // temporary aperture base
#define GRAPHICS_PREMEM_CONFIG_MIN_SIZE 40u
#define GRAPHICS_PREMEM_CONFIG_SA_SIZE 44u

// Processor memory block: processor-reserved-range size in bytes.
#define MEMINIT_CONFIG_PRMRR_SIZE 28
#define MEMORY_INIT_CONFIG_MIN_SIZE 32u

// ---- Training step ids ------------------------------------------------------------------
// The ids the engine puts to the host's IsStepSkippedByPlatform (non-zero vetoes
// the step). Ids from STEP_ID_HOST_VETO_LIMIT on are never asked about.
#define STEP_ID_VERIFY_SAVED_CONFIGURATION 0
#define STEP_ID_RESTORE_SAVED_DIMM_DATA 1
#define STEP_ID_PROCESS_SPD 3
#define STEP_ID_SYNC_POWER_MAILBOX_CONFIG 4
#define STEP_ID_SELECT_TRACE_BUFFERS 5
#define STEP_ID_APPLY_CAPABILITY_LIMITS 6
#define STEP_ID_INIT_DDR_IO 7
#define STEP_ID_COMPUTE_MEMORY_MAP 8
#define STEP_ID_JEDEC_RESET_AND_INIT 9
#define STEP_ID_INIT_TX_EQUALIZATION 10
#define STEP_ID_TRAIN_EARLY_COMMAND_TIMING 12
#define STEP_ID_PROGRAM_LPDDR_MODE_REGISTERS 13
#define STEP_ID_TRAIN_RECEIVER_OFFSETS 14
#define STEP_ID_TRAIN_READ_MPR 15
#define STEP_ID_TRAIN_RECEIVE_ENABLE 16
#define STEP_ID_TRAIN_WRITE_LEVELING 17
#define STEP_ID_SELECT_LPDDR_WRITE_LATENCY_SET 18
#define STEP_ID_TRAIN_WRITE_TIMING 19
#define STEP_ID_CENTER_WRITE_VREF 20
#define STEP_ID_TRAIN_WRITE_VREF 21
#define STEP_ID_OPTIMIZE_WRITE_EQUALIZATION_EARLY 22
#define STEP_ID_TRAIN_READ_VREF 23
#define STEP_ID_TRAIN_READ_VREF_MPR 24
#define STEP_ID_TRAIN_READ_TIMING 25
#define STEP_ID_OPTIMIZE_DIMM_DRIVE 27
#define STEP_ID_TRAIN_DIMM_TERMINATION 28
#define STEP_ID_OPTIMIZE_WRITE_EQUALIZATION 29
#define STEP_ID_OPTIMIZE_WRITE_DRIVE_UP_DOWN 30
#define STEP_ID_OPTIMIZE_WRITE_SLEW_RATE 31
#define STEP_ID_OPTIMIZE_READ_TERMINATION 32
#define STEP_ID_OPTIMIZE_READ_EQUALIZATION 33
#define STEP_ID_OPTIMIZE_RECEIVER_SETTINGS 34
#define STEP_ID_RECENTER_COMP_REFERENCES 35
#define STEP_ID_REPORT_POWER_SAVINGS 36
#define STEP_ID_TRAIN_WRITE_TIMING_2D 37
#define STEP_ID_TRAIN_READ_TIMING_2D 38
#define STEP_ID_TRAIN_COMMAND_VREF_EARLY 39   // LPDDR3's pass, before command timing is trained
#define STEP_ID_OPTIMIZE_COMMAND_DRIVE 40
#define STEP_ID_TRAIN_COMMAND_VREF 41
#define STEP_ID_OPTIMIZE_COMMAND_SLEW 42
#define STEP_ID_TRAIN_WRITE_VREF_2D 43
#define STEP_ID_TRAIN_READ_VREF_2D 44
#define STEP_ID_TRAIN_COMMAND_TIMING 45
#define STEP_ID_REDUCE_COMMAND_LATENCY 46
#define STEP_ID_OPTIMIZE_ROUND_TRIP_LATENCY 47
#define STEP_ID_OPTIMIZE_TURNAROUNDS 48
#define STEP_ID_CENTER_RECEIVE_ENABLE_DELAY 49
#define STEP_ID_COLLECT_SAVE_DATA 50
#define STEP_ID_MEASURE_RANK_MARGINS 51
#define STEP_ID_RESTORE_SAVED_REGISTERS 53
#define STEP_ID_RESUME_CHANNEL_CONTROLS 55
#define STEP_ID_START_RESTORED_CONTROLLER 56
#define STEP_ID_RUN_TXT_ACM_STEP 57
#define STEP_ID_TEST_MEMORY 58
#define STEP_ID_SCRUB_MEMORY 59
#define STEP_ID_APPLY_COMMAND_RATE 60
#define STEP_ID_APPLY_EARLY_HYNIX_WORKAROUND 61
#define STEP_ID_FINALIZE_CONTROLLER_SETTINGS 62
#define STEP_ID_CONFIGURE_ROW_HAMMER_REFRESH 63
#define STEP_ID_SELF_REFRESH_BETWEEN_PASSES 64
#define STEP_ID_REPORT_DRAM_POWER_BUDGET 65
#define STEP_ID_ENTER_NORMAL_OPERATION 66
#define STEP_ID_CHANGE_MEMORY_CLOCK 67       // asked by the DDR I/O step: a veto keeps the running clock
#define STEP_ID_AFTER_MEMORY_CLOCK 68        // asked by the DDR I/O step after the clock is settled
#define STEP_ID_FINALIZE_NOTIFY 70           // asked by the controller's finalization: the platform hears of it
#define STEP_ID_TURNAROUND_OVERRIDES 71      // asking applies the policy's turnaround overrides first
#define STEP_ID_PUBLISH_TRAINING_RESULTS 72
#define STEP_ID_CHECK_FINAL_MARGINS 73
#define STEP_ID_PROGRAM_MODE_REGISTER_SHADOWS 75
#define STEP_ID_HOST_VETO_LIMIT 75

// ---- Host services -----------------------------------------------------------------------
#define MEMORY_INIT_HOST_SERVICE_COUNT 46
#define MEMORY_INIT_PLATFORM_SERVICE_COUNT 44
#define MEMORY_INIT_EXPORT_COUNT 9

typedef VOID(EFIAPI *MI_UNUSED_SERVICE)(VOID);
typedef UINT8(EFIAPI *MI_IO_READ8)(UINT16 Port);
typedef UINT32(EFIAPI *MI_IO_READ32)(UINT16 Port);
typedef VOID(EFIAPI *MI_IO_WRITE8)(UINT16 Port, UINT8 Value);
typedef VOID(EFIAPI *MI_IO_WRITE32)(UINT16 Port, UINT32 Value);
typedef UINT32(EFIAPI *MI_MMIO_READ32)(UINT32 Address);
typedef UINT64(EFIAPI *MI_MMIO_READ64)(UINT32 Address);
typedef VOID(EFIAPI *MI_MMIO_WRITE8)(UINT32 Address, UINT8 Value);
typedef VOID(EFIAPI *MI_MMIO_WRITE32)(UINT32 Address, UINT32 Value);
typedef VOID(EFIAPI *MI_MMIO_WRITE64)(UINT32 Address, UINT64 Value);
typedef UINT32(EFIAPI *MI_PCI_ADDRESS)(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register);
typedef VOID(EFIAPI *MI_SIX_BYTES)(UINT8 *A, UINT8 *B, UINT8 *C, UINT8 *D, UINT8 *E, UINT8 *F);
typedef UINT64(EFIAPI *MI_TIME_STAMP)(VOID *Context);
typedef VOID(EFIAPI *MI_COPY_MEM)(VOID *Destination, CONST VOID *Source, UINT32 Length);
typedef VOID(EFIAPI *MI_SET_MEM)(VOID *Buffer, UINT32 Length, UINT8 Value);
typedef VOID(EFIAPI *MI_SET_MEM16)(VOID *Buffer, UINT32 Count, UINT16 Value);
typedef VOID(EFIAPI *MI_SET_MEM32)(VOID *Buffer, UINT32 Count, UINT32 Value);
typedef UINT64(EFIAPI *MI_SHIFT64)(UINT64 Value, UINT32 Count);
typedef UINT64(EFIAPI *MI_MULT64X32)(UINT64 Value, UINT32 Multiplier);
typedef UINT64(EFIAPI *MI_DIV64X64)(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder);
typedef UINT32(EFIAPI *MI_READ_SPD)(UINT32 Flow, UINT8 SmbusAddress, UINT8 *Buffer, CONST VOID *Ranges256,
                                    UINT32 Size256, CONST VOID *Ranges512, UINT32 Size512,
                                    CONST VOID *Ranges512b, UINT32 Size512b);
typedef VOID(EFIAPI *MI_RANDOM32)(UINT32 *Value);
typedef UINT32(EFIAPI *MI_MAILBOX_READ)(UINT32 Type, UINT32 Command, UINT32 *Data, UINT32 *Status);
typedef UINT32(EFIAPI *MI_MAILBOX_WRITE)(UINT32 Type, UINT32 Command, UINT32 Data, UINT32 *Status);
typedef UINT32(EFIAPI *MI_GET_VOLTAGE)(VOID *Context, UINT32 DefaultMv);
typedef VOID(EFIAPI *MI_SET_VOLTAGE)(VOID *Context, UINT32 DefaultMv, UINT32 RequestedMv);
typedef UINT32(EFIAPI *MI_STEP_SKIPPED)(VOID *Context, UINT32 StepId, UINT32 Reserved);
typedef VOID(EFIAPI *MI_POST_CODE)(VOID *Context, UINT16 Code);
typedef UINT64(EFIAPI *MI_READ_MSR)(UINT32 Index);
typedef VOID(EFIAPI *MI_WRITE_MSR)(UINT32 Index, UINT64 Value);
typedef VOID(EFIAPI *MI_DRAM_RESET)(UINT32 PcieBase, UINT32 Level);
typedef VOID(EFIAPI *MI_PROGRAM_PRMRR)(UINT32 Base, UINT32 Size);
typedef EFI_STATUS(EFIAPI *MI_TXT_FUNCTION7)(VOID);

// Native function pointers, one per slot, in slot order.
typedef struct {
  MI_IO_READ8 IoRead8;                   // 0
  MI_UNUSED_SERVICE IoRead16;            // 1
  MI_IO_READ32 IoRead32;                 // 2
  MI_IO_WRITE8 IoWrite8;                 // 3
  MI_UNUSED_SERVICE IoWrite16;           // 4
  MI_IO_WRITE32 IoWrite32;               // 5
  MI_UNUSED_SERVICE MmioRead8;           // 6
  MI_UNUSED_SERVICE MmioRead16;          // 7
  MI_MMIO_READ32 MmioRead32;             // 8
  MI_MMIO_READ64 MmioRead64;             // 9
  MI_MMIO_WRITE8 MmioWrite8;             // 10
  MI_UNUSED_SERVICE MmioWrite16;         // 11
  MI_MMIO_WRITE32 MmioWrite32;           // 12
  MI_MMIO_WRITE64 MmioWrite64;           // 13
  MI_UNUSED_SERVICE Unused14[4];         // 14-17
  MI_PCI_ADDRESS GetPciCfgAddress;       // 18
  MI_PCI_ADDRESS GetPcieCfgOffset;       // 19
  MI_SIX_BYTES GetSixByteRecord;         // 20
  MI_TIME_STAMP GetTimeStamp;            // 21
  MI_COPY_MEM CopyMem;                   // 22
  MI_SET_MEM SetMem;                     // 23
  MI_SET_MEM16 SetMem16;                 // 24
  MI_SET_MEM32 SetMem32;                 // 25
  MI_SHIFT64 LShiftU64;                  // 26
  MI_SHIFT64 RShiftU64;                  // 27
  MI_MULT64X32 MultU64x32;               // 28
  MI_DIV64X64 DivU64x64;                 // 29
  MI_READ_SPD ReadSpd;                   // 30
  MI_RANDOM32 GetRandom32;               // 31
  MI_MAILBOX_READ MailboxRead;           // 32
  MI_MAILBOX_WRITE MailboxWrite;         // 33
  MI_GET_VOLTAGE GetMemoryVoltage;       // 34
  MI_SET_VOLTAGE SetMemoryVoltage;       // 35
  MI_STEP_SKIPPED IsStepSkippedByPlatform;  // 36
  MI_POST_CODE WritePostCode;            // 37
  MI_UNUSED_SERVICE Unused38[2];         // 38-39
  MI_READ_MSR ReadMsr64;                 // 40
  MI_WRITE_MSR WriteMsr64;               // 41
  MI_UNUSED_SERVICE Unused42;            // 42
  MI_DRAM_RESET SetDramResetLevel;       // 43
  MI_PROGRAM_PRMRR ProgramPrmrr;         // 44
  MI_TXT_FUNCTION7 RunTxtAcmFunction7;   // 45
} MEMORY_INIT_HOST_SERVICES;

static_assert(sizeof(MEMORY_INIT_HOST_SERVICES) == MEMORY_INIT_HOST_SERVICE_COUNT * sizeof(VOID *),
              "the host-service table has 46 slots");
static_assert(offsetof(MEMORY_INIT_HOST_SERVICES, GetTimeStamp) == 21 * sizeof(VOID *), "GetTimeStamp is slot 21");
static_assert(offsetof(MEMORY_INIT_HOST_SERVICES, WritePostCode) == 37 * sizeof(VOID *), "WritePostCode is slot 37");
static_assert(offsetof(MEMORY_INIT_HOST_SERVICES, SetDramResetLevel) == 43 * sizeof(VOID *), "slot 43");

#pragma pack(push, 1)
// DRAM coordinates of a physical address, as the first two engine exports
// exchange them (decode: address to coordinates; encode: the reverse).
typedef struct {
  UINT8 Controller;   // 0 on output; ignored on input
  UINT8 Channel;      // 0 or 1
  UINT8 Dimm;         // slot in the channel, 0 or 1
  UINT8 Rank;         // rank in the DIMM, 0 or 1
  UINT8 BankGroup;    // DDR4 0-3; DDR3 and LPDDR3 report bank address bit 2 in bit 0
  UINT8 Bank;         // 0-3
  UINT16 Column;      // up to 11 bits
  UINT32 Row;         // up to 17 bits
} DRAM_ADDRESS;
#pragma pack(pop)
static_assert(sizeof(DRAM_ADDRESS) == 12, "a DRAM address is 12 bytes");
