/** @file
  The memory engine's saved training record and the GUID HOBs it leaves for
  the rest of the boot. The record is handed back by the platform on the next
  boot, so every offset is fixed and checked here.
**/
#pragma once
#include <PiPei.h>

// A copy of the saved training record (6246 bytes), for the platform to store.
inline EFI_GUID gMemoryTrainingDataHobGuid = {
    0x2e7a1b54, 0x9c3d, 0x4f08, {0xa1, 0x6e, 0x57, 0x0b, 0xd4, 0x82, 0x3c, 0x19}};
// The results record (36 bytes) followed by a zeroed buffer.
inline EFI_GUID gMemoryInitResultsHobGuid = {
    0x5b0f3e8d, 0x41a2, 0x4c6b, {0x93, 0x7d, 0x0e, 0x58, 0xc2, 0x1f, 0x6a, 0xb4}};
// The engine's work record (HOB length 0x2375): the training results record, whose own GUID this is.
inline EFI_GUID gMemoryInitWorkHobGuid = {
    0xce3f6794, 0x4883, 0x492c, {0x8d, 0xba, 0x2f, 0xc0, 0x98, 0x44, 0x77, 0x10}};
// The record shared with the platform (HOB length 188), reused when present.
inline EFI_GUID gMemoryInitSharedHobGuid = {
    0xc39a0e61, 0x7b24, 0x4d85, {0x9f, 0x13, 0x2a, 0x70, 0xe6, 0x4b, 0x58, 0xd1}};
// The DRAM information record (653 bytes).
inline EFI_GUID gDramInfoHobGuid = {
    0x1f6d2c93, 0xa850, 0x4b37, {0x8e, 0x4c, 0x93, 0x21, 0x7f, 0x0d, 0xb6, 0x5e}};

#define MEMORY_TRAINING_SAVE_DATA_SIZE 6246u
#define MEMORY_SAVE_CRC_START 8u
#define MEMORY_SAVE_REGISTER_IMAGE_A_COUNT 344
#define MEMORY_SAVE_REGISTER_IMAGE_B_COUNT 382

#pragma pack(push, 1)
// Per-DIMM identity kept with the channel: key, module type and width bytes,
// then 29 bytes of manufacturer, location, date, serial and part number.
typedef struct {
  UINT8 KeyBytes[3];
  UINT8 Identity[29];
} MEMORY_SAVED_DIMM_IDENTITY;

typedef struct {
  UINT32 Status;
  UINT32 Value;
  UINT8 RankPresent;
  UINT16 Timing[4][21];
  UINT8 DimmRecords[2][301];
  MEMORY_SAVED_DIMM_IDENTITY DimmIdentity[2];
} MEMORY_SAVED_CHANNEL;

typedef struct {
  UINT32 Size;                       // 6246
  UINT32 Crc;                        // CRC-32 over bytes 8..6245
  UINT32 CapabilityA;
  UINT32 CapabilityB;
  UINT32 RegisterImageA[MEMORY_SAVE_REGISTER_IMAGE_A_COUNT];
  UINT32 RegisterImageB0[MEMORY_SAVE_REGISTER_IMAGE_B_COUNT];
  UINT32 RegisterImageB1[MEMORY_SAVE_REGISTER_IMAGE_B_COUNT];
  UINT8 Unused[4];
  UINT32 SteppingClass;
  UINT32 FamilyModelClass;
  UINT32 EngineVariant;
  UINT8 EngineVersion[4];
  UINT32 ConfigCrc;
  UINT32 ControllerStatus;
  UINT8 ControllerByte7;
  MEMORY_SAVED_CHANNEL Channels[2];
  UINT32 DataRate;
  UINT32 ClockPeriod;
  UINT8 HalfStep[2];
  UINT32 ReferenceSelector;
  UINT8 RequestedRatio;
  UINT32 Voltage[4];
  UINT8 EccEnabled;
  UINT32 MemoryType;
  UINT32 ProfileTck[2];
  UINT8 CommonProfileBits;
  UINT8 LpddrDensityException;
  UINT8 DimmWorkaround[2];
  UINT8 TerminationFlag;
  UINT8 LpddrCommandFlag;
  UINT8 RangeCount;
  UINT64 Ranges[4];
} MEMORY_TRAINING_SAVE_DATA;
#pragma pack(pop)

static_assert(sizeof(MEMORY_SAVED_CHANNEL) == 843, "a saved channel record is 843 bytes");
static_assert(sizeof(MEMORY_TRAINING_SAVE_DATA) == 6246, "the saved training record is 6246 bytes");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, RegisterImageA) == 16, "register image A at 16");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, RegisterImageB0) == 1392, "register image B0 at 1392");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, RegisterImageB1) == 2920, "register image B1 at 2920");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, SteppingClass) == 4452, "stepping class at 4452");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, FamilyModelClass) == 4456, "family-model class at 4456");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, EngineVariant) == 4460, "engine variant at 4460");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, EngineVersion) == 4464, "engine version at 4464");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, ConfigCrc) == 4468, "configuration CRC at 4468");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, ControllerStatus) == 4472, "controller status at 4472");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, Channels) == 4477, "channels at 4477");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, DataRate) == 6163, "data rate at 6163");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, HalfStep) == 6171, "half-step flags at 6171");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, ReferenceSelector) == 6173, "reference selector at 6173");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, RequestedRatio) == 6177, "requested ratio at 6177");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, Voltage) == 6178, "voltages at 6178");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, LpddrCommandFlag) == 6212, "the LPDDR3 command-training flag at 6212");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, EccEnabled) == 6194, "ECC enable at 6194");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, MemoryType) == 6195, "memory type at 6195");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, ProfileTck) == 6199, "profile clock periods at 6199");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, CommonProfileBits) == 6207, "profile bits at 6207");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, RangeCount) == 6213, "range count at 6213");
static_assert(offsetof(MEMORY_TRAINING_SAVE_DATA, Ranges) == 6214, "ranges at 6214");

// ---- The results record (gMemoryInitResultsHobGuid data, then the zeroed buffer) ----------
#define MEMORY_INIT_RESULTS_REVISION 2
#pragma pack(push, 1)
typedef struct {
  UINT8 Revision;                    // 2
  UINT8 Reserved[3];
  UINT32 BootFlow;                   // 0 cold, 1 warm, 2 S3, 3 fast
  UINT32 TsegMb;
  UINT32 TsegBaseMb;
  UINT32 PrmrrMb;
  UINT32 PrmrrBaseMb;
  UINT32 GttBaseMb;
  UINT32 MmioMb;
  UINT32 PcieBase;
} MEMORY_INIT_RESULTS;
#pragma pack(pop)
static_assert(sizeof(MEMORY_INIT_RESULTS) == 36, "the results record is 36 bytes");

// ---- The DRAM information record (gDramInfoHobGuid data) ----------------------------------
#define DRAM_INFO_REVISION 1
#define DRAM_INFO_ECC_ENABLED 5
#define DRAM_INFO_ECC_DISABLED 3
#pragma pack(push, 1)
typedef struct {
  UINT8 Status;                      // 2 populated
  UINT8 Dimm;
  UINT32 SizeMb;
  // The rest only for a populated DIMM with a size.
  UINT16 ManufacturerId;
  UINT8 PartNumber[20];
  UINT8 Ranks;
  UINT8 SpdKeyBytes[3];              // SPD bytes 2, 3 and 8 (13 in the DDR4 layout)
  UINT8 SpdIdentity[29];             // from SPD byte 117 (320 in the DDR4 layout)
} DRAM_INFO_DIMM;

typedef struct {
  UINT8 Status;
  UINT8 Channel;
  UINT8 Value;
  UINT16 Timing[4][21];              // one set per timing profile
  DRAM_INFO_DIMM Dimm[2];
} DRAM_INFO_CHANNEL;

typedef struct {
  UINT8 Revision;                    // 1
  UINT16 DataWidth;                  // bits, of the last populated DIMM
  UINT8 MemoryType;                  // 0 DDR4, 1 DDR3, 2 LPDDR3
  UINT16 MaxDataRate;                // MT/s
  UINT16 DataRate;                   // MT/s
  UINT8 ErrorCorrection;             // 5 with ECC, else 3
  UINT8 EngineVersion[4];
  UINT8 EccEnabled;
  UINT8 TimingProfile;
  UINT32 TotalMemoryMb;
  UINT32 ProfileTck[2];              // fs, extreme profiles 1 and 2
  UINT8 CommonProfileBits;
  UINT8 RequestedRatio;
  UINT8 ReferenceSelector;
  UINT32 Voltage[4];                 // mV per timing profile
  UINT8 ControllerStatus;
  UINT16 ControllerBytes45;
  UINT8 ControllerByte6;
  UINT8 ControllerByte7;
  DRAM_INFO_CHANNEL Channel[2];
  UINT8 EngineBytes[16];
} DRAM_INFO;
#pragma pack(pop)
static_assert(sizeof(DRAM_INFO_DIMM) == 61, "a DIMM of the DRAM information is 61 bytes");
static_assert(sizeof(DRAM_INFO_CHANNEL) == 293, "a channel of the DRAM information is 293 bytes");
static_assert(offsetof(DRAM_INFO, TotalMemoryMb) == 15, "total memory at 15");
static_assert(offsetof(DRAM_INFO, Voltage) == 30, "voltages at 30");
static_assert(offsetof(DRAM_INFO, Channel) == 51, "channels at 51");
static_assert(offsetof(DRAM_INFO, EngineBytes) == 637, "engine bytes at 637");
static_assert(sizeof(DRAM_INFO) == 653, "the DRAM information record is 653 bytes");
