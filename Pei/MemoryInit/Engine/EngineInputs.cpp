/** @file
  Engine inputs: the processor's class, the normalized copy of the memory
  configuration, the platform's windows and reserved sizes, every DIMM's SPD
  image, the user's timing overrides, and whether a saved training record
  still fits this machine.
**/
#include "Engine/MemoryInitContext.h"

#include <Library/Addr32Lib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/SiliconPreMemLib.h>
#include <Ppi/SiliconInitPolicy.h>
#include <Register/AddressMap.h>
#include <Register/CpuMsr.h>
#include <Register/DmiBarRegs.h>
#include <Register/HostBridgeRegs.h>

namespace {
// These readers join bytes in little-endian order, so 34 12 reads as 0x1234. Going byte by byte
// lets them take fields at odd offsets of a policy block.
UINT16 Get16(CONST UINT8 *Block, UINTN Offset) { return (UINT16)(Block[Offset] | (Block[Offset + 1] << 8)); }
UINT32 Get32(CONST UINT8 *Block, UINTN Offset) { return (UINT32)Get16(Block, Offset) | ((UINT32)Get16(Block, Offset + 2) << 16); }
UINT64 Get64(CONST UINT8 *Block, UINTN Offset) { return (UINT64)Get32(Block, Offset) | ((UINT64)Get32(Block, Offset + 4) << 32); }

// The row is the engine variant, 0 or 1, that ClassifyProcessor picks.
CONST UINT8 kEngineVersions[2][4] = {{2, 0, 0, 6}, {3, 1, 0, 0}};

#define RANGE(First, Last, Flags) {First, Last, Flags}
CONST SPD_READ_RANGE kSpdRanges256[12] = {
    RANGE(0, 1, 1),      RANGE(2, 2, 9),      RANGE(3, 41, 1),     RANGE(60, 63, 1),
    RANGE(117, 127, 9),  RANGE(128, 145, 1),  RANGE(39, 59, 1),    RANGE(64, 125, 1),
    RANGE(176, 179, 1),  RANGE(180, 184, 1),  RANGE(185, 215, 1),  RANGE(220, 250, 1)};
CONST SPD_READ_RANGE kSpdRanges512[13] = {
    RANGE(0, 1, 1),      RANGE(2, 2, 9),      RANGE(3, 40, 1),     RANGE(117, 131, 1),
    RANGE(320, 328, 9),  RANGE(329, 348, 1),  RANGE(32, 119, 1),   RANGE(126, 255, 1),
    RANGE(349, 383, 1),  RANGE(384, 387, 1),  RANGE(388, 389, 1),  RANGE(393, 431, 1),
    RANGE(440, 478, 1)};
CONST SPD_READ_RANGE kSpdRanges512b[13] = {
    RANGE(0, 1, 1),      RANGE(2, 2, 9),      RANGE(3, 32, 1),     RANGE(120, 130, 1),
    RANGE(320, 328, 9),  RANGE(329, 348, 1),  RANGE(31, 121, 1),   RANGE(126, 255, 1),
    RANGE(349, 383, 1),  RANGE(384, 387, 1),  RANGE(388, 389, 1),  RANGE(393, 431, 1),
    RANGE(440, 478, 1)};
#undef RANGE
// An entry takes 8 bytes, so 12 entries make 96 and 13 make 104. ReadSpd is handed these sizes in
// bytes, not entry counts, so a change to the entry type must be caught here.
static_assert(sizeof(kSpdRanges256) == 96 && sizeof(kSpdRanges512) == 104 && sizeof(kSpdRanges512b) == 104,
              "SPD range tables are 96, 104 and 104 bytes");

// Board tables the platform block points to; NULL when the pointer is empty.
CONST UINT8 *BoardTable(CONST UINT8 *MemoryInitPlatformConfig, UINTN Offset) {
  // The platform block stores tables as 32-bit addresses, with 0 for a table the board does not
  // supply; callers have to test for NULL.
  UINT32 Address = Get32(MemoryInitPlatformConfig, Offset);
  return Address != 0 ? (CONST UINT8 *)Addr32ToPtr(Address) : NULL;
}
}  // namespace

// Folds family, model and stepping into the classes the engine works with. It returns 0 for a
// known processor and 1 for an unknown one, whose family and stepping classes keep their previous
// values. SetupEngineInputs and IsSavedDataStale read these results, so it has to run before them.
UINT32 ClassifyProcessor(MEMORY_INIT_CONTEXT *Context, UINT32 FamilyModel, UINT8 Stepping) {
  MEMORY_INIT_INPUTS *In = &Context->Inputs;
  if (In->HostServices->ReadMsr64 != NULL) In->HostServices->ReadMsr64(CpuMsr::kMicrocodeRevision);
  switch (FamilyModel) {
    case 0x406E0:
      In->FamilyModelClass = 0x406E0;
      if (Stepping <= 3) {
        // Stepping 0 is treated as 3 here, while the next family keeps 0 as its own class.
        In->SteppingClass = (Stepping == 1 || Stepping == 2) ? Stepping : 3;
        In->EngineVariant = 0;
      } else {
        // Of the later steppings only 8 keeps its number; 4, for example, becomes 10.
        In->SteppingClass = Stepping == 8 ? 8 : 10;
        In->EngineVariant = 1;
      }
      return 0;
    case 0x506E0:
      In->FamilyModelClass = 0x506E0;
      if (Stepping <= 3) {
        In->SteppingClass = Stepping;
        In->EngineVariant = 0;
      } else {
        In->SteppingClass = Stepping == 8 ? 8 : 12;
        In->EngineVariant = 1;
      }
      return 0;
    case 0x806E0:
      In->FamilyModelClass = 0x806E0;
      In->SteppingClass = Stepping == 9 ? 9 : 10;
      In->EngineVariant = 1;
      return 0;
    case 0x906E0:
      In->FamilyModelClass = 0x906E0;
      // Steppings 9, 10 and 11 stay distinct. Any other value, lower ones included, becomes 12.
      In->SteppingClass = (Stepping >= 9 && Stepping <= 11) ? Stepping : 12;
      In->EngineVariant = 1;
      return 0;
    default:
      // Variant 2 lies outside the version table, so GetEngineVersion reports zeros for it.
      In->EngineVariant = 2;
      return 1;
  }
}

VOID GetEngineVersion(MEMORY_INIT_CONTEXT *Context, UINT8 Version[4]) {
  UINT32 Variant = Context->Inputs.EngineVariant;
  // The bound test keeps an unknown variant from indexing past the two table rows.
  for (UINTN I = 0; I < 4; I++) Version[I] = Variant < 2 ? kEngineVersions[Variant][I] : 0;
}

// The profile is tested in the context's copy, while the timings come from the caller's block.
// SetupEngineInputs must therefore have made and adjusted the copy first; a boot with default
// settings has set the profile to 0 there and so gets no overrides.
VOID ApplyTimingOverrides(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *MemoryConfigBlock) {
  if (Cfg8(Context, MEMCFG_TIMING_PROFILE) != 1) return;
  // Byte offsets of eleven consecutive 16-bit timings. They fill overrides 0 to 10 and the
  // single-byte command rate takes slot 11; every DIMM slot receives the same set.
  static CONST UINT8 Offsets[11] = {30, 32, 34, 36, 38, 40, 42, 44, 46, 48, 50};
  for (UINTN Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    for (UINTN Dimm = 0; Dimm < MRC_DIMMS; Dimm++) {
      MRC_DIMM_IN *In = &Context->Inputs.Channel[Channel].Dimm[Dimm];
      for (UINTN I = 0; I < 11; I++) In->Overrides[I] = Get16(MemoryConfigBlock, Offsets[I]);
      In->Overrides[11] = MemoryConfigBlock[MEMCFG_USER_COMMAND_RATE];
    }
  }
}

// Translates the policy blocks into engine inputs. HostServices and CpuFamilyModel must be set
// beforehand. The numbered steps build on each other: the configuration copy comes first because
// later steps read it or adjust it. The return value is the flow to run.
UINT32 SetupEngineInputs(EFI_BOOT_MODE BootMode, UINT32 Flow, MEMORY_INIT_CONTEXT *Context,
                         CONST UINT8 *HostBridgeConfig, CONST UINT8 *GraphicsConfig, UINT8 *MemoryConfigBlock,
                         CONST UINT8 *MemoryInitPlatformConfig, VOID *PolicyTable) {
  MEMORY_INIT_INPUTS *In = &Context->Inputs;
  MEMORY_INIT_HOST_SERVICES *Host = In->HostServices;
  // 1. The processor's memory block is required; the caller checked it.
  VOID *MemInitBlock = NULL;
  LookupPolicyBlock(PolicyTable, &gCpuMemoryInitConfigGuid, &MemInitBlock);
  // From here on adjustments go to the copy only. The caller's block stays as delivered, which the
  // configuration CRC in IsSavedDataStale relies on.
  CopyMem(Context->MemoryConfig, MemoryConfigBlock, SA_PLATFORM_PREMEM_CONFIG_SIZE);
  In->MemoryConfigBlock = MemoryConfigBlock;
  In->MemoryConfigSize = SA_PLATFORM_PREMEM_CONFIG_SIZE;
  // 2. Default settings drop every user timing choice.
  if (BootMode == BOOT_WITH_DEFAULT_SETTINGS) {
    // This has to happen before step 11, which looks at the profile in the copy to decide whether
    // user timings apply.
    Context->MemoryConfig[MEMCFG_TIMING_PROFILE] = 0;
    Context->MemoryConfig[MEMCFG_REFERENCE_SELECTOR] = 0;
    Context->MemoryConfig[MEMCFG_USER_RATIO] = 0;
    Context->MemoryConfig[MEMCFG_USER_VOLTAGE] = 0;
    Context->MemoryConfig[MEMCFG_USER_VOLTAGE + 1] = 0;
  }
  // 3. Windows and reserved sizes of the host bridge.
  In->MchBarBase = Get32(HostBridgeConfig, HBCFG_MCHBAR);
  In->SecondWindow = Get32(HostBridgeConfig, HBCFG_SECOND_WINDOW);
  In->TraceBlock = Get32(HostBridgeConfig, HBCFG_TRACE_BLOCK);
  In->MmioMb = Get16(HostBridgeConfig, HBCFG_MMIO_SIZE);
  In->PlatformByte = HostBridgeConfig[HBCFG_PLATFORM_BYTE];
  // The sum is widened to 64 bits so that two large 32-bit sizes cannot wrap.
  UINT64 SmramBytes = (UINT64)Get32(HostBridgeConfig, HBCFG_TSEG_SIZE) + Get32(HostBridgeConfig, HBCFG_SMRAM_DEBUG_SIZE);
  UINT32 TsegMb = 0;
  // Finds the largest power of two in MB that fits into the sum, up to the cap. 8 MB of TSEG plus
  // 4 MB of debug space gives 12 MB and thus 8; a sum below 1 MB gives 0.
  for (UINT32 Mb = 1; ((UINT64)Mb << 20) <= SmramBytes && Mb <= MRC_TSEG_MAX_MB; Mb <<= 1) TsegMb = Mb;
  In->TsegMb = TsegMb;
  In->SmramDebugMb = Get32(HostBridgeConfig, HBCFG_SMRAM_DEBUG_SIZE) >> 20;
  BOOLEAN Flag19 = Get32(HostBridgeConfig, HBCFG_FLAG19_SOURCE) != 0;
  In->ResultsRecordEnabled = (HostBridgeConfig[HBCFG_FLAGS] & BIT1) != 0;
  In->PcieBase = AddressMap::kPciExpressBase;
  In->EventTimerBase = AddressMap::kHpetBase;
  In->ConfigWord76 = Cfg16(Context, MEMCFG_RATE_LIMIT);
  // 4. The processor-reserved range.
  In->PrmrrMb = MemInitBlock != NULL ? Get32((CONST UINT8 *)MemInitBlock, MEMINIT_CONFIG_PRMRR_SIZE) >> 20 : 0;
  // 5. Graphics: GTT and stolen memory.
  UINT8 GttShift = GraphicsConfig[GFXCFG_GTT_SHIFT];
  // The policy holds the size as a power of two, so 3 means 8 MB. The clamp bounds the shift
  // count.
  In->GttMb = 1u << (GttShift <= MRC_GTT_SHIFT_MAX ? GttShift : MRC_GTT_SHIFT_MAX);
  UINT32 StolenCode = (Get32(GraphicsConfig, GFXCFG_STOLEN) >> 5) & 0xFF;
  // Codes below 0xF0 count in steps of 32 MB, so 2 is 64 MB. From 0xF0 on the steps are 4 MB: 0xF0
  // is 240 x 4 - 956 = 4 MB and 0xFE is 60 MB.
  In->GraphicsStolenMb = StolenCode < 0xF0 ? StolenCode * 32 : StolenCode * 4 - 956;
  // 6. The platform's six bytes.
  if (Host->GetSixByteRecord != NULL) {
    Host->GetSixByteRecord(&In->SixBytes[0], &In->SixBytes[1], &In->SixBytes[2], &In->SixBytes[3],
                           &In->SixBytes[4], &In->SixBytes[5]);
  }
  // 7. I/O supply: 950 mV; group A parts whose DMI reports the low-voltage option run at 850 mV.
  In->IoSupplyMv = 950;
  // The groups come from the raw family and model, not from the class fields, so they do not
  // depend on ClassifyProcessor.
  BOOLEAN GroupA = In->CpuFamilyModel == 0x406E0 || In->CpuFamilyModel == 0x806E0;
  BOOLEAN GroupB = In->CpuFamilyModel == 0x506E0 || In->CpuFamilyModel == 0x906E0;
  if (GroupA) {
    UINT32 DmiBase = PcieRead32(Context, 0, 0, HostBridgeRegs::kDmiBar) & ~HostBridgeRegs::kBarEnable;
    // A base of zero is unassigned, and all ones is what a read without a responding device
    // returns. Neither may be used as an address, so the supply stays at 950 mV in both cases.
    if (DmiBase != 0 && DmiBase != (0xFFFFFFFFu & ~HostBridgeRegs::kBarEnable) &&
        (Host->MmioRead32(DmiBase + DmiBarRegs::kIoSupplyOptions) >> DmiBarRegs::kIoSupplyOptionsShift) == 0) {
      In->IoSupplyMv = 850;
    }
  }
  // 8. Normalize the copy.
  Context->MemoryConfig[MEMCFG_TRACE_ENABLE] = MemoryConfigBlock[MEMCFG_TRACE_ENABLE] == 1 ? 1 : 0;
  UINT32 Enables = Cfg32(Context, MEMCFG_STEP_ENABLES) & ~BIT31;
  // Bit 13 is decided by the processor group alone; what the policy put there is overwritten
  // either way.
  Enables = GroupA ? (Enables & ~BIT13) : (Enables | BIT13);
  SetCfg32(Context, MEMCFG_STEP_ENABLES, Enables);
  UINT32 Flags = Cfg32(Context, MEMCFG_MEMORY_FLAGS);
  SetCfg32(Context, MEMCFG_MEMORY_FLAGS, Flag19 ? (Flags | BIT19) : (Flags & ~BIT19));
  UINT32 ReferenceHz = Cfg32(Context, MEMCFG_REFERENCE_CLOCK_HZ);
  // A value under 90 MHz, zero included, is replaced by 100 MHz. Others are rounded down to whole
  // MHz, so 100,500,000 becomes 100,000,000.
  SetCfg32(Context, MEMCFG_REFERENCE_CLOCK_HZ, ReferenceHz < 90000000u ? 100000000u : ReferenceHz / 1000000u * 1000000u);
  SetCfg32(Context, MEMCFG_TRAINING_OPTIONS, Cfg32(Context, MEMCFG_TRAINING_OPTIONS) | BIT2);
  if (!GroupA) Context->MemoryConfig[MEMCFG_TRAINING_MODE] = 0;
  // 9. Flags of the context.
  In->GroupA = GroupA;
  In->GroupB = GroupB;
  In->PostStepCheck = 0;
  // Relies on the stepping class that ClassifyProcessor stored earlier.
  In->LateSteppingGroupA = GroupA && In->SteppingClass >= 10;
  In->Word0101 = 0x0101;
  // Termination and power-down options of the boards this engine serves: two
  // DIMM slots per channel, terminations on, precharge power-down, no hash.
  In->BoardType = 1;
  In->PowerDownMode = 0;
  In->Ddr3Termination = 1;
  In->Ddr4Termination = 1;
  In->RttParkDisable = 0;
  In->AsrOverride = 0;
  In->HashMask = 0;
  In->HashLowBit = 0;
  In->WarmToFast = (MemoryInitPlatformConfig[MIPCFG_FLAGS] & BIT0) != 0;
  In->PlatformByte284 = MemoryInitPlatformConfig[MIPCFG_BYTE284];
  In->VoltageSettleUs = Get16(MemoryInitPlatformConfig, MIPCFG_VOLTAGE_SETTLE_US);
  In->PeiMemorySize = Get64(MemoryInitPlatformConfig, MIPCFG_PEI_MEMORY_SIZE);
  CONST UINT8 *Board16 = BoardTable(MemoryInitPlatformConfig, MIPCFG_BOARD_DATA16);
  if (Board16 != NULL) CopyMem(In->Board16, Board16, sizeof In->Board16);
  // 10. Channels, DIMM slots and SPD images.
  CONST UINT8 *Board12 = BoardTable(MemoryInitPlatformConfig, MIPCFG_BOARD_TABLE12);
  CONST UINT8 *Board8 = BoardTable(MemoryInitPlatformConfig, MIPCFG_BOARD_TABLE8);
  CONST UINT8 *SpdImages = BoardTable(MemoryInitPlatformConfig, MIPCFG_SPD_IMAGES);
  In->ActiveChannels = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    MRC_CHANNEL_IN *Ch = &In->Channel[Channel];
    Ch->DimmSetting = Cfg8(Context, MEMCFG_DIMM_SLOTS + Channel);
    UINT8 DimmState[2] = {0, 0};
    // The setting works as a disable mask: 1 turns off DIMM 0, 2 turns off DIMM 1, and 3 turns off
    // both and with them the channel. Other values leave both slots on. A DIMM state of 1 means
    // off, whereas a channel state of 2 means on.
    switch (Ch->DimmSetting) {
      case 1: DimmState[0] = 1; Ch->State = 2; Ch->EnabledSlots = 1; break;
      case 2: DimmState[1] = 1; Ch->State = 2; Ch->EnabledSlots = 1; break;
      case 3: DimmState[0] = DimmState[1] = 1; Ch->State = 1; Ch->EnabledSlots = 0; break;
      default: Ch->State = 2; Ch->EnabledSlots = 2; break;
    }
    if (Ch->State == 2) In->ActiveChannels++;
    if (Board12 != NULL) CopyMem(Ch->Board12, Board12 + 12 * Channel, 12);
    if (Board8 != NULL) CopyMem(Ch->Board8, Board8 + 8 * Channel, 8);
    // The board routes each lane's bits in order: bit b of lane L is DQ 8 x (device byte) + b.
    for (UINT8 Lane = 0; Lane < 8; Lane++) {
      // Reads the lane table copied just above, so it must stay after that copy. A lane wired to
      // device byte 3 maps its bit 5 to DQ 29.
      for (UINT8 Bit = 0; Bit < 8; Bit++) Ch->DqBitMap[Lane][Bit] = (UINT8)(8 * Ch->Board8[Lane] + Bit);
    }
    for (UINT8 Dimm = 0; Dimm < MRC_DIMMS; Dimm++) {
      MRC_DIMM_IN *D = &Ch->Dimm[Dimm];
      D->State = DimmState[Dimm];
      D->SmbusAddress = HostBridgeConfig[HBCFG_SPD_ADDRESSES + Channel * 2 + Dimm];
      D->Tag[0] = 'S';
      D->Tag[1] = 'P';
      D->Tag[2] = 'D';
      // Bit 7 marks a slot that has an SMBus address, bits 4 and up hold the channel and the low
      // bits the DIMM. Channel 1, DIMM 1 with an address gives 0x91.
      D->Identity = (UINT8)((D->SmbusAddress != 0 ? BIT7 : 0) | (Channel << 4) | Dimm);
      // Clearing first means that bytes no source delivers read as zero and not as leftovers.
      ZeroMem(D->Spd, sizeof D->Spd);
      if (D->State > 1) continue;
      // Address 0 marks a slot whose SPD content comes from the platform's images, stored channel
      // by channel: channel 1, DIMM 0 is the third image. A slot with an address is read only on
      // the cold and fast flows; on others the buffer stays zero here, and RestoreSavedDimmData
      // can supply the identity bytes.
      if (D->SmbusAddress == 0) {
        if (SpdImages != NULL) CopyMem(D->Spd, SpdImages + MRC_SPD_BYTES * (Channel * 2 + Dimm), MRC_SPD_BYTES);
      } else if ((Flow == MRC_FLOW_COLD || Flow == MRC_FLOW_FAST) && Host->ReadSpd != NULL) {
        Host->ReadSpd(Flow, D->SmbusAddress, D->Spd, kSpdRanges256, sizeof kSpdRanges256, kSpdRanges512,
                      sizeof kSpdRanges512, kSpdRanges512b, sizeof kSpdRanges512b);
      }
    }
  }
  // 11. User timings.
  ApplyTimingOverrides(Context, MemoryConfigBlock);
  // A flow outside 1 to 3 is turned into a cold one.
  return (Flow >= 1 && Flow <= 3) ? Flow : MRC_FLOW_COLD;
}

// A record is stale when it comes from another engine version, processor class or configuration.
// The context must be classified first, since the version is derived from its variant.
BOOLEAN IsSavedDataStale(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *MemoryConfigBlock, UINT32 Flow) {
  UINT8 Version[4];
  GetEngineVersion(Context, Version);
  CONST MEMORY_TRAINING_SAVE_DATA *Saved = &Context->SaveData;
  if (CompareMem(Version, Saved->EngineVersion, 4) != 0) return TRUE;
  if (Saved->FamilyModelClass != Context->Inputs.FamilyModelClass) return TRUE;
  if (Saved->SteppingClass != Context->Inputs.SteppingClass) return TRUE;
  // The CRC covers the caller's block, not the normalized copy, whose adjusted fields could give a
  // different sum. On the S3 flow a changed configuration alone does not make the record stale.
  if (Flow != MRC_FLOW_S3 && ComputeCrc32(MemoryConfigBlock, SA_PLATFORM_PREMEM_CONFIG_SIZE) != Saved->ConfigCrc) {
    return TRUE;
  }
  return FALSE;
}
