/** @file
  The memory HOBs around the installation: how much the platform's
  memory-type information asks to keep free above the PEI memory, the bases
  of the system agent's reserved regions, the DRAM information record and the
  results record.
**/
#include "Engine/MemoryInitContext.h"

#include <Guid/MemoryTypeInformation.h>
#include <Guid/SaReservedRegionsHob.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>

namespace {
constexpr UINT32 kMemoryTypeTerminator = 15;   // EfiMaxMemoryType closes the list
constexpr UINT64 kReserveExtraPages = 16;
constexpr UINT64 kPageSize = 4096;

UINT8 LowByte(UINT32 Value) { return (UINT8)Value; }

// Status, index and size are filled for every slot. For an empty or unusable one the rest is left
// alone and reads as zero, because BuildDramInfoHob cleared the whole record beforehand.
VOID FillDramInfoDimm(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 DimmIndex, DRAM_INFO_DIMM *Info) {
  CONST MRC_DIMM_OUT *Dimm = &Context->Outputs.Channel[Channel].Dimm[DimmIndex];
  CONST UINT8 *Spd = Context->Inputs.Channel[Channel].Dimm[DimmIndex].Spd;
  Info->Status = LowByte(Dimm->Status);
  Info->Dimm = DimmIndex;
  Info->SizeMb = Dimm->SizeMb;
  if (Dimm->Status != 2 || Dimm->SizeMb == 0) return;
  BOOLEAN Ddr3 = IsDdr3Layout(Spd);
  // The identity bytes sit at different offsets in the two SPD layouts, so each offset below is
  // chosen by Ddr3. The manufacturer ID is joined low byte first: bytes 0x12, 0x34 give 0x3412.
  UINTN Identity = Ddr3 ? 117 : 320;
  Info->ManufacturerId = (UINT16)(Spd[Identity] | (Spd[Identity + 1] << 8));
  CopyMem(Info->PartNumber, Spd + (Ddr3 ? 128 : 329), sizeof Info->PartNumber);
  Info->Ranks = Dimm->Ranks;
  Info->SpdKeyBytes[0] = Spd[2];
  Info->SpdKeyBytes[1] = Spd[3];
  Info->SpdKeyBytes[2] = Spd[Ddr3 ? 8 : 13];
  CopyMem(Info->SpdIdentity, Spd + Identity, sizeof Info->SpdIdentity);
}
}  // namespace

UINT64 MemoryTypeReserveOf(CONST VOID *Data, UINTN Size) {
  // The walk ends at the terminator or at the end of the data, whichever comes
  // first: a list without its terminator must not lead past the HOB.
  UINTN Count = Size / sizeof(EFI_MEMORY_TYPE_INFORMATION);
  // The extra pages are added only to a sum that is not zero, so an empty list asks for nothing. A
  // list with 100 pages in total gives (100 + 16) * 4096 = 475136 bytes.
  UINT64 Pages = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    EFI_MEMORY_TYPE_INFORMATION Entry;
    // Copying each entry out means Data does not have to be aligned for the structure.
    CopyMem(&Entry, (CONST UINT8 *)Data + Index * sizeof(Entry), sizeof(Entry));
    if (Entry.Type == kMemoryTypeTerminator) break;
    Pages += Entry.NumberOfPages;
  }
  return Pages == 0 ? 0 : (Pages + kReserveExtraPages) * kPageSize;
}

// Without the HOB the result is 0, which InstallMemoryAndHobs takes as no reserve. Otherwise the
// result must stay below the PEI memory size, or nothing is installed outside S3 resume.
VOID GetMemoryTypeReserve(UINT64 *Bytes) {
  VOID *Hob = GetFirstGuidHob(&gEfiMemoryTypeInformationGuid);
  *Bytes = Hob == NULL ? 0 : MemoryTypeReserveOf(GET_GUID_HOB_DATA(Hob), GET_GUID_HOB_DATA_SIZE(Hob));
}

// Base is the start of the whole reserved block and SizeMb its size, as BuildMemoryMap places it
// below TSEG. The HOB is changed in place; one too small for two records is left as it is.
VOID UpdateReservedRegionBases(UINT8 SizeMb, UINT32 Base) {
  VOID *Hob = GetFirstGuidHob(&gSaReservedRegionsHobGuid);
  if (Hob == NULL || GET_GUID_HOB_DATA_SIZE(Hob) < 2 * sizeof(SA_RESERVED_REGION)) return;
  SA_RESERVED_REGION *Regions = (SA_RESERVED_REGION *)GET_GUID_HOB_DATA(Hob);
  for (UINTN Index = 0; Index < 2; Index++) {
    if (Regions[Index].Type == SA_RESERVED_REGION_DPR) {
      // DPR is placed against the top of the block, PRMRR at its bottom. With Base 0x7A000000, a
      // block of 8 MB and a DPR of 3 MB, the DPR starts at 0x7A500000.
      Regions[Index].Base = Base + ((UINT32)SizeMb << 20) - ((UINT32)Regions[Index].SizeMb << 20);
    } else if (Regions[Index].Type == SA_RESERVED_REGION_PRMRR) {
      Regions[Index].Base = Base;
    }
  }
}

VOID BuildDramInfoHob(MEMORY_INIT_CONTEXT *Context) {
  DRAM_INFO *Info = (DRAM_INFO *)BuildGuidHob(&gDramInfoHobGuid, sizeof(DRAM_INFO));
  if (Info == NULL) return;
  // The clearing must come before the fills below, since FillDramInfoDimm leaves most fields of an
  // empty slot unwritten.
  ZeroMem(Info, sizeof *Info);
  CONST MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  CONST MEMORY_TRAINING_SAVE_DATA *Saved = &Context->SaveData;
  Info->Revision = DRAM_INFO_REVISION;
  for (UINT8 C = 0; C < MRC_CHANNELS; C++) {
    for (UINT8 D = 0; D < MRC_DIMMS; D++) {
      if (Out->Channel[C].Dimm[D].Status != 2) continue;
      CONST UINT8 *Spd = Context->Inputs.Channel[C].Dimm[D].Spd;
      // The low three bits are a power of two in bytes: 3 gives (1 << 3) * 8 = 64 bits. Each
      // populated DIMM overwrites the last, so the final one found decides, and with none the
      // width stays 0.
      Info->DataWidth = (UINT16)((1u << (Spd[IsDdr3Layout(Spd) ? 8 : 13] & 7)) * 8);
    }
  }
  Info->MemoryType = LowByte(Out->MemoryType);
  Info->MaxDataRate = (UINT16)Out->RateLimit;
  Info->DataRate = (UINT16)Out->DataRate;
  Info->ErrorCorrection = Out->EccEnabled ? DRAM_INFO_ECC_ENABLED : DRAM_INFO_ECC_DISABLED;
  CopyMem(Info->EngineVersion, Out->EngineVersion, sizeof Info->EngineVersion);
  Info->EccEnabled = Out->EccEnabled;
  Info->TimingProfile = Cfg8(Context, MEMCFG_TIMING_PROFILE);
  Info->TotalMemoryMb = Out->State.Map.TotalMemory;
  Info->ProfileTck[0] = Saved->ProfileTck[0];
  Info->ProfileTck[1] = Saved->ProfileTck[1];
  Info->CommonProfileBits = Saved->CommonProfileBits;
  Info->RequestedRatio = Saved->RequestedRatio;
  Info->ReferenceSelector = LowByte(Saved->ReferenceSelector);
  CopyMem(Info->Voltage, Saved->Voltage, sizeof Info->Voltage);
  Info->ControllerStatus = LowByte(Saved->ControllerStatus);
  // The controller record: its status word, then the first channel's.
  CONST UINT8 *Record = (CONST UINT8 *)&Out->ControllerStatus;
  // These bytes are counted from ControllerStatus on, so moving or inserting a field right behind
  // it in the outputs changes what is reported.
  Info->ControllerBytes45 = (UINT16)(Record[4] | (Record[5] << 8));
  Info->ControllerByte6 = Record[6];
  Info->ControllerByte7 = Saved->ControllerByte7;
  for (UINT8 C = 0; C < MRC_CHANNELS; C++) {
    DRAM_INFO_CHANNEL *Channel = &Info->Channel[C];
    Channel->Status = LowByte(Saved->Channels[C].Status);
    Channel->Channel = C;
    Channel->Value = LowByte(Saved->Channels[C].Value);
    CopyMem(Channel->Timing, Out->Channel[C].Timing, sizeof Channel->Timing);
    for (UINT8 D = 0; D < MRC_DIMMS; D++) FillDramInfoDimm(Context, C, D, &Channel->Dimm[D]);
  }
  // Takes the tail of the outputs structure, so the bytes reported depend on which fields come
  // last in it.
  CopyMem(Info->EngineBytes, (CONST UINT8 *)Out + sizeof *Out - sizeof Info->EngineBytes, sizeof Info->EngineBytes);
}

// The record is built in a cleared local and copied as a whole, so fields not set here reach the
// HOB as zero. The caller must provide room for a full MEMORY_INIT_RESULTS; a null Hob is ignored.
VOID FillResultsHob(MEMORY_INIT_CONTEXT *Context, VOID *Hob) {
  if (Hob == NULL) return;
  CONST MEMORY_INIT_INPUTS *In = &Context->Inputs;
  CONST MEMORY_MAP *Map = &Context->Outputs.State.Map;
  MEMORY_INIT_RESULTS Results;
  ZeroMem(&Results, sizeof Results);
  Results.Revision = MEMORY_INIT_RESULTS_REVISION;
  Results.BootFlow = In->BootFlow;
  Results.TsegMb = In->TsegMb;
  Results.TsegBaseMb = Map->Tsegmb;
  Results.PrmrrMb = In->PrmrrMb;
  Results.PrmrrBaseMb = Map->PrmrrBase;
  Results.GttBaseMb = Map->Bgsm;
  Results.MmioMb = In->MmioMb;
  Results.PcieBase = In->PcieBase;
  CopyMem(Hob, &Results, sizeof Results);
}
