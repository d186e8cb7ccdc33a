/** @file
  The hand-over of the trained memory: the list of the system's ranges, the
  resource HOBs that describe them, the SMRAM the SMM core may use (and the
  4 KB block the S3 resume code gets from it), the memory test, capsule
  coalescing on flash-update boots and the installation of the PEI memory.
**/
#include "Engine/MemoryInitContext.h"

#include <Guid/AcpiVariable.h>
#include <Guid/SmramMemoryReserve.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PhysMemLib.h>
#include <Ppi/Capsule.h>
#include <Register/HostBridgeRegs.h>

namespace {
constexpr UINT64 kOneMb = 0x100000ull;
constexpr UINT64 kFourGb = 0x100000000ull;
constexpr UINT64 kLegacyBase = 0xA0000ull;
constexpr UINT64 kLegacySmramSize = 0x20000ull;      // 0xA0000-0xBFFFF
constexpr UINT64 kLegacyReservedSize = 0x60000ull;   // 0xA0000-0xFFFFF
constexpr UINT64 kLegacyHighAlias = 0xFEDA0000ull;   // the legacy window as the processor reaches it high
constexpr UINT64 kAcpiVariableBlock = 0x1000ull;
constexpr EFI_RESOURCE_ATTRIBUTE_TYPE kDramAttributes =
    EFI_RESOURCE_ATTRIBUTE_PRESENT | EFI_RESOURCE_ATTRIBUTE_INITIALIZED | EFI_RESOURCE_ATTRIBUTE_UNCACHEABLE |
    EFI_RESOURCE_ATTRIBUTE_WRITE_COMBINEABLE | EFI_RESOURCE_ATTRIBUTE_WRITE_THROUGH_CACHEABLE |
    EFI_RESOURCE_ATTRIBUTE_WRITE_BACK_CACHEABLE;   // 0x3C03
constexpr EFI_STATUS_CODE_VALUE kMemoryTestProgress = 0x00051006u;
constexpr UINT32 kTestPattern = 0x5A5A5A5Au;
constexpr UINT64 kQuickTestStride = 256 * 1024;

UINT64 Mb(UINT32 Value) { return (UINT64)Value << 20; }

UINT64 Get64(CONST UINT8 *Block, UINTN Offset) {
  UINT64 Value;
  CopyMem(&Value, Block + Offset, sizeof Value);
  return Value;
}

VOID Append(MEMORY_MAP_ENTRY *Entries, UINTN *Used, UINT64 Start, UINT64 CpuStart, UINT64 Length, UINT32 Type) {
  MEMORY_MAP_ENTRY *E = &Entries[(*Used)++];
  E->Reserved = 0;
  E->PhysicalStart = Start;
  E->CpuStart = CpuStart;
  E->Length = Length;
  E->Type = Type;
}

UINT64 HostBridgeRead64(MEMORY_INIT_CONTEXT *Context, UINT16 Register) {
  return (PcieRead32(Context, 0, 0, Register) | ((UINT64)PcieRead32(Context, 0, 0, (UINT16)(Register + 4)) << 32)) &
         HostBridgeRegs::kHighMapMask;
}

VOID EnableSmram(MEMORY_INIT_CONTEXT *Context) {
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  UINT32 Address = Context->Inputs.PcieBase + Host->GetPcieCfgOffset(0, 0, 0, HostBridgeRegs::kSmramControl);
  Host->MmioWrite8(Address, (UINT8)(Host->MmioRead32(Address) | HostBridgeRegs::kSmramGlobalEnable));
}

BOOLEAN IsCountedSmram(CONST MEMORY_MAP_ENTRY *E) {
  if (E->Type == MEMORY_MAP_SMRAM_TSEG) return TRUE;
  // The legacy window counts only when it is reached at its high alias.
  return E->Type == MEMORY_MAP_SMRAM_LEGACY && E->CpuStart != kLegacyBase;
}

// One range, tested when a level asks for it; the attributes it earns.
EFI_RESOURCE_ATTRIBUTE_TYPE DescribeDram(UINT64 Start, UINT64 Length, UINT8 Level, EFI_RESOURCE_ATTRIBUTE_TYPE Tested) {
  if (Level != 0 && !TestMemoryRange(Start, Length, Level)) Tested = 0;
  BuildResourceDescriptorHob(EFI_RESOURCE_SYSTEM_MEMORY, kDramAttributes | Tested, Start, Length);
  return Tested;
}

// Memory from 4 GB to the top of upper DRAM, in parts of at most 4 GB.
VOID DescribeUpperDram(MEMORY_INIT_CONTEXT *Context) {
  UINT64 Tom = HostBridgeRead64(Context, HostBridgeRegs::kTom);
  UINT64 Touud = HostBridgeRead64(Context, HostBridgeRegs::kTouud);
  BOOLEAN Split = (Cfg32(Context, MEMCFG_MEMORY_FLAGS) & BIT12) != 0;
  for (UINT64 Start = kFourGb; Touud > Start;) {
    UINT64 Left = Touud - Start;
    BOOLEAN Last = Left <= kFourGb;
    UINT64 Length = Last ? Left : kFourGb;
    BOOLEAN System = !Split || (!Last && Start + Length <= Tom / 2);
    BuildResourceDescriptorHob(System ? EFI_RESOURCE_SYSTEM_MEMORY : EFI_RESOURCE_MEMORY_RESERVED,
                               System ? kDramAttributes : 0, Start, Length);
    Start += Length;
  }
}

VOID BuildAcpiVariableHob(VOID) {
  VOID *Hob = GetFirstGuidHob(&gEfiSmmPeiSmramMemoryReserveGuid);
  if (Hob == NULL) return;
  EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *Block = (EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *)GET_GUID_HOB_DATA(Hob);
  UINT32 Count = Block->NumberOfSmmReservedRegions;
  if (Count > 1) BuildGuidDataHob(&gEfiAcpiVariableGuid, &Block->Descriptor[Count - 2], sizeof(EFI_SMRAM_DESCRIPTOR));
}
}  // namespace

BOOLEAN TestMemoryRange(UINT64 Base, UINT64 Length, UINT8 Level) {
  UINT64 Stride = Level == 3 ? sizeof(UINT32) : kQuickTestStride;
  if (Length < sizeof(UINT32)) return TRUE;
  UINT64 End = Base + Length - sizeof(UINT32);
  for (UINT64 Address = Base; Address <= End; Address += Stride) PhysWrite32(Address, kTestPattern);
  for (UINT64 Address = Base; Address <= End; Address += Stride) {
    if (PhysRead32(Address) != kTestPattern) return FALSE;
  }
  return TRUE;
}

EFI_STATUS BuildMemoryMap(MEMORY_INIT_CONTEXT *Context, MEMORY_MAP_ENTRY *Entries, UINTN *Count) {
  if (*Count < MEMORY_MAP_MAX_ENTRIES) return EFI_BUFFER_TOO_SMALL;
  CONST MEMORY_INIT_INPUTS *In = &Context->Inputs;
  CONST MRC_ENGINE_STATE *S = &Context->Outputs.State;
  CONST MEMORY_MAP *Map = &S->Map;
  UINTN Used = 0;
  // 1-3. Low memory, the legacy window, and up to the lowest reserved base.
  Append(Entries, &Used, 0, 0, kLegacyBase, MEMORY_MAP_USABLE);
  UINT8 Legacy = Cfg8(Context, MEMCFG_LEGACY_SMRAM);
  if ((Legacy & 3) != 0) {
    Append(Entries, &Used, kLegacyBase, (Legacy & BIT0) ? kLegacyBase : kLegacyHighAlias, kLegacySmramSize,
           MEMORY_MAP_SMRAM_LEGACY);
  } else {
    Append(Entries, &Used, kLegacyBase, kLegacyBase, kLegacyReservedSize, MEMORY_MAP_RESERVED);
  }
  if (Map->LowestReservedBase > kOneMb) {
    Append(Entries, &Used, kOneMb, kOneMb, Map->LowestReservedBase - kOneMb, MEMORY_MAP_USABLE);
  }
  // 4. Debug-trace buffers below 4 GB.
  if (S->TraceEnable) {
    if (Mb(Map->TraceBase1) < kFourGb && Map->TraceSize1 != 0) {
      Append(Entries, &Used, Mb(Map->TraceBase1), Mb(Map->TraceBase1), Mb(Map->TraceSize1), MEMORY_MAP_RESERVED);
    }
    if (Mb(Map->TraceBase2) < kFourGb && Map->TraceSize2 != 0) {
      Append(Entries, &Used, Mb(Map->TraceBase2), Mb(Map->TraceBase2), Mb(Map->TraceSize2), MEMORY_MAP_RESERVED);
    }
  }
  // 5. The processor-reserved range.
  if (In->PrmrrMb != 0) {
    Append(Entries, &Used, Mb(Map->PrmrrBase), Mb(Map->PrmrrBase), Mb(In->PrmrrMb), MEMORY_MAP_PROCESSOR_RESERVED);
  }
  // 6. The system agent's reserved regions just below TSEG, and the gap above the processor's range.
  if (In->ReservedRegionMb != 0) {
    UINT64 Base = Mb(Map->Tsegmb) - Mb(In->ReservedRegionMb);
    Append(Entries, &Used, Base, Base, Mb(In->ReservedRegionMb), MEMORY_MAP_RESERVED);
    UpdateReservedRegionBases((UINT8)In->ReservedRegionMb, (UINT32)Base);
    UINT64 PrmrrEnd = Mb(Map->PrmrrBase) + Mb(In->PrmrrMb);
    if (In->PrmrrMb != 0 && PrmrrEnd < Base) Append(Entries, &Used, PrmrrEnd, PrmrrEnd, Base - PrmrrEnd, MEMORY_MAP_USABLE);
  }
  // 7. TSEG, which SMM may now decode.
  if (In->TsegMb != 0) {
    Append(Entries, &Used, Mb(Map->Tsegmb), Mb(Map->Tsegmb), Mb(In->TsegMb), MEMORY_MAP_SMRAM_TSEG);
    EnableSmram(Context);
  }
  // 8. Graphics translation table and graphics stolen memory.
  if (In->GttMb != 0) Append(Entries, &Used, Mb(Map->Bgsm), Mb(Map->Bgsm), Mb(In->GttMb), MEMORY_MAP_RESERVED);
  if (In->GraphicsStolenMb != 0) {
    Append(Entries, &Used, Mb(Map->Bdsm), Mb(Map->Bdsm), Mb(In->GraphicsStolenMb), MEMORY_MAP_RESERVED);
  }
  *Count = Used;
  return EFI_SUCCESS;
}

EFI_STATUS InstallMemoryAndHobs(MEMORY_INIT_CONTEXT *Context, CONST EFI_PEI_SERVICES **PeiServices,
                                EFI_BOOT_MODE BootMode, CONST UINT8 *HostBridgeConfig) {
  // 1.
  MEMORY_MAP_ENTRY Map[MEMORY_MAP_MAX_ENTRIES];
  UINTN Count = MEMORY_MAP_MAX_ENTRIES;
  if (EFI_ERROR(BuildMemoryMap(Context, Map, &Count))) return EFI_OUT_OF_RESOURCES;
  BOOLEAN S3 = BootMode == BOOT_ON_S3_RESUME;

  // 2. The PEI memory: the top of the highest usable range below 4 GB that holds it.
  UINT64 Size = Context->Inputs.PeiMemorySize;
  UINT64 Reserve = 0;
  GetMemoryTypeReserve(&Reserve);
  BOOLEAN Found = FALSE;
  UINT64 PeiBase = 0, ChosenStart = 0;
  for (UINTN I = 0; I < Count; I++) {
    CONST MEMORY_MAP_ENTRY *E = &Map[I];
    if (E->Type != MEMORY_MAP_USABLE || E->PhysicalStart + E->Length >= kFourGb - 1) continue;
    if (E->Length >= Size && (!Found || E->PhysicalStart >= ChosenStart)) {
      Found = TRUE;
      ChosenStart = E->PhysicalStart;
      PeiBase = E->PhysicalStart + E->Length - Size;
    }
  }
  // Nothing is installed without a PEI memory that holds its own reserve.
  if (!S3 && (!Found || Size == 0 || Reserve >= Size)) return EFI_OUT_OF_RESOURCES;

  // 3. The memory test.
  UINT8 Level = BootMode == BOOT_WITH_FULL_CONFIGURATION                    ? 1
                : BootMode == BOOT_WITH_FULL_CONFIGURATION_PLUS_DIAGNOSTICS ? 3
                                                                            : 0;
  EFI_RESOURCE_ATTRIBUTE_TYPE Tested = 0;
  if (!S3) {
    PeiServicesReportStatusCode(EFI_PROGRESS_CODE, kMemoryTestProgress, 0, NULL, NULL);
    Tested = EFI_RESOURCE_ATTRIBUTE_TESTED;
  }

  // 4. A capsule to coalesce.
  EFI_PEI_CAPSULE_PPI *Capsule = NULL;
  if (BootMode == BOOT_ON_FLASH_UPDATE && EFI_ERROR(PeiServicesLocatePpi(&gEfiPeiCapsulePpiGuid, 0, NULL, (VOID **)&Capsule))) {
    Capsule = NULL;
  }

  // 5. Resource HOBs of the DRAM and the reserved ranges.
  UINT64 InstallBase = PeiBase, InstallSize = Size - Reserve;
  UINT64 LargestBase = 0, LargestSize = 0;
  UINT32 SmramCount = 0;
  if (S3) {
    InstallBase = Get64(HostBridgeConfig, HBCFG_S3_PEI_BASE);
    // The size's upper half is where the block keeps the option-ROM window's
    // base (+108): only the lower half is the size.
    InstallSize = (UINT32)Get64(HostBridgeConfig, HBCFG_S3_PEI_SIZE);
  } else {
    DescribeDram(PeiBase, Size, Level, Tested);
    for (UINTN I = 0; I < Count; I++) {
      CONST MEMORY_MAP_ENTRY *E = &Map[I];
      UINT64 Start = E->PhysicalStart, End = E->PhysicalStart + E->Length;
      if (E->Type == MEMORY_MAP_USABLE) {
        // The entry without the PEI memory: what lies below it and above it.
        UINT64 Cut[2][2] = {{Start, End}, {End, End}};
        if (PeiBase < End && PeiBase + Size > Start) {
          Cut[0][1] = PeiBase > Start ? PeiBase : Start;
          Cut[1][0] = PeiBase + Size < End ? PeiBase + Size : End;
        }
        for (UINTN Part = 0; Part < 2; Part++) {
          if (Cut[Part][1] <= Cut[Part][0]) continue;
          UINT64 Length = Cut[Part][1] - Cut[Part][0];
          DescribeDram(Cut[Part][0], Length, Level, Tested);
          if (Length > LargestSize) {
            LargestBase = Cut[Part][0];
            LargestSize = Length;
          }
        }
        continue;
      }
      if (IsCountedSmram(E)) SmramCount++;
      BuildResourceDescriptorHob(EFI_RESOURCE_MEMORY_RESERVED,
                                 E->Type == MEMORY_MAP_PROCESSOR_RESERVED ? kDramAttributes | Tested : 0, Start,
                                 E->Length);
    }
  }

  // 6. The SMRAM the SMM core may use.
  UINTN HobBytes = sizeof(UINT32) * 2 + (SmramCount == 0 ? 1 : SmramCount) * sizeof(EFI_SMRAM_DESCRIPTOR);
  EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *Block =
      (EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *)BuildGuidHob(&gEfiSmmPeiSmramMemoryReserveGuid, HobBytes);
  if (Block == NULL) return EFI_OUT_OF_RESOURCES;
  ZeroMem(Block, HobBytes);
  Block->NumberOfSmmReservedRegions = SmramCount;
  UINT32 Tseg = Context->Inputs.TsegMb, Debug = Context->Inputs.SmramDebugMb;
  for (UINTN I = 0, Slot = 0; I < Count && Slot < SmramCount; I++) {
    if (!IsCountedSmram(&Map[I])) continue;
    EFI_SMRAM_DESCRIPTOR *D = &Block->Descriptor[Slot++];
    D->PhysicalStart = Map[I].PhysicalStart;
    D->CpuStart = Map[I].CpuStart;
    // TSEG without the SMRAM debug region at its top.
    D->PhysicalSize = Map[I].PhysicalStart < kOneMb ? Map[I].Length : (Tseg > Debug ? Mb(Tseg - Debug) : 0);
    D->RegionState = Map[I].Type == MEMORY_MAP_SMRAM_TSEG ? EFI_SMRAM_CLOSED | EFI_CACHEABLE : EFI_SMRAM_CLOSED;
  }

  // 7. Memory above 4 GB.
  if (!S3) DescribeUpperDram(Context);

  // 8. Capsule coalescing over the largest usable range; a failure drops the capsule.
  VOID *CapsuleBase = NULL;
  UINTN CapsuleSize = 0;
  if (Capsule != NULL && LargestSize != 0) {
    CapsuleBase = (VOID *)(UINTN)LargestBase;
    CapsuleSize = (UINTN)LargestSize;
    if (EFI_ERROR(Capsule->Coalesce((EFI_PEI_SERVICES **)PeiServices, &CapsuleBase, &CapsuleSize))) Capsule = NULL;
  } else {
    Capsule = NULL;
  }

  // 9. A PEI memory the core refuses is not reported as installed.
  EFI_STATUS Status = PeiServicesInstallPeiMemory(InstallBase, InstallSize);
  if (EFI_ERROR(Status)) return Status;

  // 10.
  if (Capsule != NULL) Capsule->CapsuleCreateState((EFI_PEI_SERVICES **)PeiServices, CapsuleBase, CapsuleSize);

  // 11. The 4 KB block for the S3 resume code.
  if (EFI_ERROR(SplitSmramReserveHob())) return EFI_SUCCESS;
  BuildAcpiVariableHob();
  return EFI_SUCCESS;
}

EFI_STATUS SplitSmramReserveHob(VOID) {
  VOID *Hob = GetFirstGuidHob(&gEfiSmmPeiSmramMemoryReserveGuid);
  if (Hob == NULL || GET_GUID_HOB_DATA_SIZE(Hob) < sizeof(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK)) return EFI_NOT_FOUND;
  EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *Old = (EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *)GET_GUID_HOB_DATA(Hob);
  UINT32 Count = Old->NumberOfSmmReservedRegions;
  UINTN Room = (GET_GUID_HOB_DATA_SIZE(Hob) - OFFSET_OF(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor)) /
               sizeof(EFI_SMRAM_DESCRIPTOR);
  // Without a region to split, or with one too small for the block, nothing changes.
  if (Count == 0 || Count > Room || Old->Descriptor[Count - 1].PhysicalSize <= kAcpiVariableBlock) return EFI_NOT_FOUND;
  UINTN Bytes = OFFSET_OF(EFI_SMRAM_HOB_DESCRIPTOR_BLOCK, Descriptor) + (Count + 1) * sizeof(EFI_SMRAM_DESCRIPTOR);
  EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *New =
      (EFI_SMRAM_HOB_DESCRIPTOR_BLOCK *)BuildGuidHob(&gEfiSmmPeiSmramMemoryReserveGuid, Bytes);
  if (New == NULL) return EFI_OUT_OF_RESOURCES;
  ZeroMem(New, Bytes);
  CopyMem(New->Descriptor, Old->Descriptor, Count * sizeof(EFI_SMRAM_DESCRIPTOR));
  EFI_SMRAM_DESCRIPTOR *Block = &New->Descriptor[Count - 1];
  EFI_SMRAM_DESCRIPTOR *Rest = &New->Descriptor[Count];
  *Rest = *Block;
  Block->PhysicalSize = kAcpiVariableBlock;
  Block->RegionState |= EFI_ALLOCATED;
  Rest->PhysicalStart += kAcpiVariableBlock;
  Rest->CpuStart += kAcpiVariableBlock;
  Rest->PhysicalSize -= kAcpiVariableBlock;
  // Regions below 1 MB are not handed on.
  UINT32 Kept = 0;
  for (UINT32 I = 0; I <= Count; I++) {
    CONST EFI_SMRAM_DESCRIPTOR *D = &New->Descriptor[I];
    if (D->PhysicalStart < kOneMb && D->PhysicalSize != 0) continue;
    if (Kept != I) New->Descriptor[Kept] = *D;
    Kept++;
  }
  if (Kept <= Count) ZeroMem(&New->Descriptor[Kept], (Count + 1 - Kept) * sizeof(EFI_SMRAM_DESCRIPTOR));
  New->NumberOfSmmReservedRegions = Kept;
  // Only the new HOB is found from here on.
  ZeroMem(&((EFI_HOB_GUID_TYPE *)Hob)->Name, sizeof(EFI_GUID));
  return EFI_SUCCESS;
}
