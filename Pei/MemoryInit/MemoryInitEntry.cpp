/** @file
  The PEI face of the DRAM engine: the one-shot notification that starts it,
  the choice of boot flow, the saved training record, the attempts, the
  low-memory test, the management engine's hand-shake and the hand-over of
  the new memory.
**/
#include "Engine/MemoryInitContext.h"

#include <Guid/SaReservedRegionsHob.h>
#include <Ppi/SiliconInitPolicy.h>
#include <Ppi/TxtPreMem.h>
#include <Ppi/MasterBootMode.h>
#include <Library/Addr32Lib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/CpuLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PhysMemLib.h>
#include <Library/SiliconPreMemLib.h>
#include <Library/TimerLib.h>
#include <Register/AddressMap.h>
#include <Register/CpuMsr.h>
#include <Register/MchBarRegs.h>
#include <Register/TpmRegs.h>
#include <Register/TxtRegs.h>

// Starts the DRAM engine from a PEI notification and carries one boot from policy lookup to
// installed memory. The notification record guards against a second run. The main routine then
// builds a context on its stack, and the helpers below read and change it in a fixed order:
// services first, then flow choice, training, memory test, announcement and publication. Two flow
// values travel side by side: the flow first read from the hardware and the one settled after the
// saved record is judged. Later steps compare them, so both must stay current when training falls
// back to cold.
#define MEMORY_INIT_FAILED_CODE 0x00051009u
#define PMC_DEVICE 31
#define PMC_FUNCTION 2
#define PMC_FLOW_REGISTER 0xA0
#define ME_DEVICE 22
#define LOW_MEMORY_TEST_BYTES 4096u

// Lives in pool, not on the stack, because the PEI core keeps the descriptor's address after
// registration returns. The callback gets only that address and steps back to the start of this
// record to reach Ran.
typedef struct {
  UINT32 Signature;                       // "MRCI"
  EFI_PEI_NOTIFY_DESCRIPTOR Descriptor;
  UINT32 Reserved;
  UINT8 Ran;
} MEMORY_INIT_PRIVATE;
#if defined(__i386__)
// On 32-bit builds: 4 bytes of signature, 12 of descriptor, 4 reserved and 1 flag make 21, which
// alignment pads to 24.
static_assert(sizeof(MEMORY_INIT_PRIVATE) == 24, "the notification record is 24 bytes");
#endif

namespace {
// Returns a pointer to the block in the policy table, or NULL when the lookup fails or the 16-bit
// length at offset 2 of the block is below MinSize. Callers can then read fields up to MinSize
// without further checks.
UINT8 *FindBlock(VOID *Table, CONST EFI_GUID *Guid, UINT32 MinSize) {
  VOID *Block = NULL;
  if (EFI_ERROR(LookupPolicyBlock(Table, Guid, &Block)) || Block == NULL) return NULL;
  // A block too short for the fields the engine reads counts as missing.
  if (PolicyRead16(Block, 2) < MinSize) return NULL;
  return (UINT8 *)Block;
}
}  // namespace

EFI_STATUS RegisterMemoryInit(VOID) {
  VOID *Table = NULL;
  EFI_STATUS Status = PeiServicesLocatePpi(&gSiliconInitPolicyPpiGuid, 0, NULL, &Table);
  if (EFI_ERROR(Status) || Table == NULL) return EFI_NOT_FOUND;
  UINT8 *HostBridge = FindBlock(Table, &gHostBridgePreMemConfigGuid, HOST_BRIDGE_PREMEM_CONFIG_MIN_SIZE);
  if (HostBridge == NULL) return EFI_NOT_FOUND;
  MEMORY_INIT_PRIVATE *Private = (MEMORY_INIT_PRIVATE *)AllocateZeroPool(sizeof *Private);
  if (Private == NULL) return EFI_OUT_OF_RESOURCES;
  Private->Signature = MEMORY_INIT_PRIVATE_SIGNATURE;
  Private->Descriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  // Bit 2 of the host bridge flags picks the trigger: set, the engine waits for the TXT PPI;
  // clear, for the master boot mode PPI. The callback needs the boot mode PPI in both cases.
  BOOLEAN WaitForTxt = (PolicyRead8(HostBridge, HBCFG_FLAGS) & BIT2) != 0;
  Private->Descriptor.Guid = WaitForTxt ? &gTxtPreMemDonePpiGuid : &gEfiPeiMasterBootModePpiGuid;
  Private->Descriptor.Notify = OnMemoryInitReady;
  // The record must be complete before this call, since the PEI core may dispatch the callback at
  // once if the awaited PPI is already installed.
  return PeiServicesNotifyPpi(&Private->Descriptor);
}

EFI_STATUS EFIAPI OnMemoryInitReady(IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                                    IN VOID *Ppi) {
  MEMORY_INIT_PRIVATE *Private =
      (MEMORY_INIT_PRIVATE *)((UINT8 *)Descriptor - offsetof(MEMORY_INIT_PRIVATE, Descriptor));
  if (Private->Ran == 1) return EFI_SUCCESS;
  VOID *BootModePpi = NULL;
  // Returning here leaves Ran at 0, so a later notification can still start the engine.
  if (EFI_ERROR(PeiServicesLocatePpi(&gEfiPeiMasterBootModePpiGuid, 0, NULL, &BootModePpi))) return EFI_NOT_READY;
  // Set before the engine runs, not after, so that neither a nested notification nor one following
  // a failure starts it again.
  Private->Ran = 1;
  EFI_STATUS Status = MemoryInitMain((CONST EFI_PEI_SERVICES **)PeiServices);
  if (EFI_ERROR(Status)) PeiServicesReportStatusCode(EFI_ERROR_CODE, MEMORY_INIT_FAILED_CODE, 0, NULL, NULL);
  return Status;
}

// Checks the size first, because the CRC length is derived from it. The CRC runs from
// MEMORY_SAVE_CRC_START to the end of the record, so bytes before that offset are not covered.
// Whether the values are usable is left to the range check in RestoreSavedRecord.
BOOLEAN IsSavedRecordValid(CONST UINT8 *Record) {
  if (Record == NULL) return FALSE;
  CONST MEMORY_TRAINING_SAVE_DATA *Saved = (CONST MEMORY_TRAINING_SAVE_DATA *)Record;
  // A record of another size is not ours: its CRC would cover the wrong bytes.
  if (Saved->Size != MEMORY_TRAINING_SAVE_DATA_SIZE) return FALSE;
  return ComputeCrc32(Record + MEMORY_SAVE_CRC_START, MEMORY_TRAINING_SAVE_DATA_SIZE - MEMORY_SAVE_CRC_START) ==
         Saved->Crc;
}

// Overwrites the first 4 KB with a counting pattern and reads it back, 20 times over. The old
// contents are lost, so it suits only flows whose memory holds nothing to keep.
BOOLEAN TestLowMemoryPattern(VOID) {
  UINT8 Pattern[LOW_MEMORY_TEST_BYTES], Back[LOW_MEMORY_TEST_BYTES];
  for (UINT32 I = 0; I < LOW_MEMORY_TEST_BYTES; I++) Pattern[I] = (UINT8)I;
  for (UINTN Round = 0; Round < 20; Round++) {
    PhysCopyTo(0, Pattern, sizeof Pattern);
    PhysCopyFrom(Back, 0, sizeof Back);
    if (CompareMem(Pattern, Back, sizeof Pattern) != 0) return FALSE;
  }
  return TRUE;
}

// Tests the same 4 KB one byte at a time and puts each byte back, for a warm start whose memory
// contents must survive. The probe value counts up and wraps, so address 0x102 is tested with
// 0x02.
BOOLEAN CheckLowMemoryPreserving(VOID) {
  UINT8 Counter = 0;
  for (UINT64 Address = 0; Address < LOW_MEMORY_TEST_BYTES; Address++) {
    UINT8 Saved = PhysRead8(Address);
    PhysWrite8(Address, Counter);
    BOOLEAN Ok = TRUE;
    for (UINTN Read = 0; Read < 10; Read++) Ok = Ok && PhysRead8(Address) == Counter;
    // The old byte is restored before the verdict is acted on, so a failed probe does not leave
    // the test value behind. The restored byte is then read ten times as well.
    PhysWrite8(Address, Saved);
    for (UINTN Read = 0; Read < 10; Read++) Ok = Ok && PhysRead8(Address) == Saved;
    if (!Ok) return FALSE;
    Counter++;
  }
  return TRUE;
}

namespace {
// Pointers into the policy itself, not copies: what ResetUserTimings writes through SaPlatform
// stays in the policy for later readers.
struct POLICY_BLOCKS {
  VOID *Table;
  UINT8 *SaPlatform;
  UINT8 *HostBridge;
  UINT8 *MemoryInitPlatform;
  UINT8 *Graphics;
  UINT8 *MemoryInit;
};

BOOLEAN FindPolicyBlocks(POLICY_BLOCKS *B) {
  if (EFI_ERROR(PeiServicesLocatePpi(&gSiliconInitPolicyPpiGuid, 0, NULL, &B->Table)) || B->Table == NULL) return FALSE;
  B->SaPlatform = FindBlock(B->Table, &gSaPlatformPreMemConfigGuid, SA_PLATFORM_PREMEM_CONFIG_SIZE);
  B->HostBridge = FindBlock(B->Table, &gHostBridgePreMemConfigGuid, HOST_BRIDGE_PREMEM_CONFIG_MIN_SIZE);
  B->MemoryInitPlatform = FindBlock(B->Table, &gMemoryInitPlatformConfigGuid, MEMORY_INIT_PLATFORM_CONFIG_MIN_SIZE);
  B->Graphics = FindBlock(B->Table, &gGraphicsPreMemConfigGuid, GRAPHICS_PREMEM_CONFIG_MIN_SIZE);
  B->MemoryInit = FindBlock(B->Table, &gCpuMemoryInitConfigGuid, MEMORY_INIT_CONFIG_MIN_SIZE);
  return B->SaPlatform && B->HostBridge && B->MemoryInitPlatform && B->Graphics && B->MemoryInit;
}

// The services the engine calls without checking must all be there.
BOOLEAN HostServicesComplete(CONST MEMORY_INIT_HOST_SERVICES *H) {
  // MemoryInitMain zeroes the table before it is filled, so a service that was not installed shows
  // up here as a null pointer.
  return H->IoRead8 && H->IoRead32 && H->IoWrite8 && H->IoWrite32 && H->MmioRead32 && H->MmioRead64 &&
         H->MmioWrite8 && H->MmioWrite32 && H->MmioWrite64 && H->GetPciCfgAddress && H->GetPcieCfgOffset &&
         H->GetTimeStamp && H->CopyMem && H->SetMem && H->MultU64x32 && H->DivU64x64 && H->WritePostCode &&
         H->ReadMsr64 && H->WriteMsr64;
}

// Size of the variable part that follows the 36 fixed bytes of the results HOB. Creation and the
// final clearing both use this function and must agree, or the clear would run past the HOB.
// Selector 2 gives 36 + 1024 = 1060 bytes in all.
UINT32 ResultsBufferBytes(UINT8 Selector) { return Selector == 2 ? 1024u : Selector == 3 ? 64452u : 1u; }

VOID CreateEngineHobs(MEMORY_INIT_CONTEXT *Context) {
  MEMORY_INIT_INPUTS *In = &Context->Inputs;
  UINT32 Buffer = ResultsBufferBytes(Cfg8(Context, MEMCFG_RESULTS_BUFFER_SELECTOR));
  In->ResultsHob = BuildGuidHob(&gMemoryInitResultsHobGuid, 36 + Buffer);
  // The length constant counts the GUID HOB header, which BuildGuidHob adds by itself, so the
  // header is taken off here and in the clear below.
  In->WorkHob = BuildGuidHob(&gMemoryInitWorkHobGuid, MEMORY_INIT_WORK_HOB_LENGTH - sizeof(EFI_HOB_GUID_TYPE));
  VOID *Shared = GetFirstGuidHob(&gMemoryInitSharedHobGuid);
  // A shared HOB that already exists is reused with its contents; the clears below leave it alone.
  if (Shared != NULL) {
    In->SharedHob = GET_GUID_HOB_DATA(Shared);
  } else {
    In->SharedHob = BuildGuidHob(&gMemoryInitSharedHobGuid, MEMORY_INIT_SHARED_HOB_LENGTH - sizeof(EFI_HOB_GUID_TYPE));
  }
  if (In->ResultsHob != NULL) ZeroMem(In->ResultsHob, 36 + Buffer);
  if (In->WorkHob != NULL) ZeroMem(In->WorkHob, MEMORY_INIT_WORK_HOB_LENGTH - sizeof(EFI_HOB_GUID_TYPE));
}

// Reads the TPM's access register; TRUE when the TPM is established.
BOOLEAN PollTpmEstablished(MEMORY_INIT_CONTEXT *Context) {
  // Waits up to about 750 ms for the valid bit, since the other bits mean nothing before it is
  // set. The establishment bit is active low: 0 means established. An absent TPM and a timeout
  // both return FALSE.
  for (UINTN Poll = 0; Poll < 750; Poll++) {
    UINT8 Access = (UINT8)Context->Inputs.HostServices->MmioRead32(AddressMap::kTpmBase + TpmRegs::kAccess);
    if (Access == TpmRegs::kAccessAbsent) return FALSE;
    if (Access & TpmRegs::kAccessValid) return (Access & TpmRegs::kAccessEstablishment) == 0;
    MicroSecondDelay(1000);
  }
  return FALSE;
}

// Writes the unlock MSR only if the processor has SMX, the chipset is reported as capable, memory
// is locked and the TPM is not established. With an established TPM the lock is left as it is.
VOID ReleaseProcessorMemoryLock(MEMORY_INIT_CONTEXT *Context) {
  UINT32 Ecx = 0;
  AsmCpuid(Cpuid::kLeafVersion, NULL, NULL, &Ecx, NULL);
  // The CPUID test must stay on the left: the capability query relies on the GETSEC instruction,
  // which faults on a processor without SMX.
  if ((Ecx & Cpuid::kVersionEcxSmx) == 0 || (ReadSmxCapabilities() & GetSecLeaf::kCapsChipset) == 0) return;
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  UINT64 Lock = Host->ReadMsr64(CpuMsr::kTxtMemoryLockStatus);
  if ((Lock & CpuMsr::kTxtMemoryLocked) == 0) return;
  if (!PollTpmEstablished(Context)) Host->WriteMsr64(CpuMsr::kTxtMemoryUnlock, 0);
}

// Returns 0 at once when bits 16-19 of register 0x40 read 2. Otherwise it polls register 0x44 for
// up to about 5 seconds until bit 16 marks the size in bits 0-6 as valid: 0x00010020 gives 32 MB.
// A timeout gives 0. A device that reads all ones gives 127, which AnnounceMemoryReady rejects
// with its limit of 64.
UINT32 MeMemorySizeMb(MEMORY_INIT_CONTEXT *Context) {
  if (((PcieRead32(Context, ME_DEVICE, 0, 0x40) >> 16) & 0xF) == 2) return 0;
  for (UINTN Poll = 0; Poll < 5000; Poll++) {
    UINT32 Value = PcieRead32(Context, ME_DEVICE, 0, 0x44);
    if (Value & BIT16) return Value & 0x7F;
    MicroSecondDelay(1000);
  }
  return 0;
}

// Writes Value to bits 16-23 of the flow register, the byte holding bits 21 and 23 that
// ReadFirstFlow tests.
VOID ClearPmcFlowByte(MEMORY_INIT_CONTEXT *Context, UINT8 Value) {
  PciCfgWrite8(Context, PMC_DEVICE, PMC_FUNCTION, PMC_FLOW_REGISTER + 2, Value);
}

// Marks the failure by setting bit 7 of the code on port 0x80, so 0x55 becomes 0xD5. It does
// return: callers must pass its error on.
EFI_STATUS FailFatal(MEMORY_INIT_CONTEXT *Context) {
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  Host->IoWrite8(0x80, (UINT8)(Host->IoRead8(0x80) | BIT7));
  return EFI_DEVICE_ERROR;
}

// Drops the user's timing choices from the policy block itself, so that later runs use the defaults.
VOID ResetUserTimings(UINT8 *MemoryConfigBlock) {
  MemoryConfigBlock[MEMCFG_TIMING_PROFILE] = 0;
  // Zeroes every byte from the first user timing to the command rate, so any field placed between
  // these two offsets is reset too.
  for (UINTN Offset = MEMCFG_USER_TCL; Offset <= MEMCFG_USER_COMMAND_RATE; Offset++) MemoryConfigBlock[Offset] = 0;
  MemoryConfigBlock[MEMCFG_REFERENCE_SELECTOR] = 0;
  MemoryConfigBlock[MEMCFG_USER_RATIO] = 0;
  MemoryConfigBlock[MEMCFG_MEMORY_FLAGS] &= (UINT8)~BIT4;
}

// 7. First flow.
UINT32 ReadFirstFlow(MEMORY_INIT_CONTEXT *C, EFI_BOOT_MODE BootMode) {
  // S3 is decided by the boot mode alone. Otherwise both bits are needed for warm: 0x00A00000 is
  // warm, 0x00800000 is cold. This must be read before a cold attempt zeroes the byte.
  if (BootMode == BOOT_ON_S3_RESUME) return MRC_FLOW_S3;
  UINT32 Pmc = PciCfgRead32(C, PMC_DEVICE, PMC_FUNCTION, PMC_FLOW_REGISTER);
  return ((Pmc & BIT21) && (Pmc & BIT23)) ? MRC_FLOW_WARM : MRC_FLOW_COLD;
}

// 9. The previous boot's training data, when its size and CRC hold and every
// value the restore uses lies in its range (a record from storage can carry
// any bytes under a good CRC): otherwise it is dropped, as a damaged one is.
BOOLEAN RestoreSavedRecord(MEMORY_INIT_CONTEXT *C, CONST POLICY_BLOCKS &Blocks, EFI_BOOT_MODE BootMode) {
  UINT32 SavedAddress = PolicyRead32(Blocks.HostBridge, HBCFG_SAVED_DATA);
  if (SavedAddress == 0 || BootMode == BOOT_WITH_DEFAULT_SETTINGS) return FALSE;
  CONST UINT8 *Saved = (CONST UINT8 *)Addr32ToPtr(SavedAddress);
  if (!IsSavedRecordValid(Saved)) return FALSE;
  CopyMem(&C->SaveData, Saved, MEMORY_TRAINING_SAVE_DATA_SIZE);
  // The range check runs on the engine's own copy, the one the restore later uses.
  if (!IsSavedRecordInRange(C, &C->SaveData)) {
    ZeroMem(&C->SaveData, sizeof C->SaveData);
    // Clearing the record also wipes its Size, which PublishTrainingResults uses as the HOB
    // length, so it is set again after each clear.
    C->SaveData.Size = MEMORY_TRAINING_SAVE_DATA_SIZE;
    return FALSE;
  }
  return TRUE;
}

// 12. Settle the flow.
UINT32 SettleFlow(MEMORY_INIT_CONTEXT *C, CONST POLICY_BLOCKS &Blocks, EFI_BOOT_MODE BootMode, UINT32 FirstFlow,
                  BOOLEAN Restored, BOOLEAN WarmToFast) {
  // Must come first: the marker reads below go through this base address.
  C->Inputs.MchBarBase = PolicyRead32(Blocks.HostBridge, HBCFG_MCHBAR);
  UINT32 MemoryFlags = PolicyRead32(Blocks.SaPlatform, MEMCFG_MEMORY_FLAGS);
  BOOLEAN FastAllowed = (MemoryFlags & BIT6) != 0;
  UINT32 Flow = FirstFlow;
  if ((FirstFlow == MRC_FLOW_WARM || FirstFlow == MRC_FLOW_S3) && Restored) {
    // A stale record cannot restore the controller, so warm and S3 both turn cold. A fresh one
    // keeps S3 as it is, while warm is looked at further.
    if (IsSavedDataStale(C, Blocks.SaPlatform, FirstFlow)) {
      Flow = MRC_FLOW_COLD;
    } else if (FirstFlow == MRC_FLOW_WARM) {
      if (WarmToFast) {
        Flow = MRC_FLOW_FAST;
      } else if (BootMode != BOOT_ON_FLASH_UPDATE && MchBarRead64(C, MchBarRegs::kWarmStartMarker) == 0) {
        // A zero marker rules out a warm start. Flash updates are exempt, because retraining would
        // destroy the capsule held in memory.
        Flow = FastAllowed ? MRC_FLOW_FAST : MRC_FLOW_COLD;
      }
    }
  } else if (FirstFlow == MRC_FLOW_WARM || FirstFlow == MRC_FLOW_S3) {
    Flow = MRC_FLOW_COLD;
  } else if (Restored) {
    // A cold start becomes fast only if policy allows it, the warm marker is zero and the record
    // still matches. The staleness check comes last and is skipped when either earlier test fails.
    if (FastAllowed && MchBarRead64(C, MchBarRegs::kWarmStartMarker) == 0 && !IsSavedDataStale(C, Blocks.SaPlatform, MRC_FLOW_COLD)) {
      Flow = MRC_FLOW_FAST;
    }
  }
  if (Flow == MRC_FLOW_COLD) {
    ZeroMem(&C->SaveData, sizeof C->SaveData);
    C->SaveData.Size = MEMORY_TRAINING_SAVE_DATA_SIZE;
  }
  return Flow;
}

// 13. Reserved regions of the system agent.
VOID ApplyReservedRegions(MEMORY_INIT_CONTEXT *C) {
  VOID *Regions = GetFirstGuidHob(&gSaReservedRegionsHobGuid);
  if (Regions != NULL) {
    SA_RESERVED_REGION *R = (SA_RESERVED_REGION *)GET_GUID_HOB_DATA(Regions);
    UINT32 Sum = (UINT32)R[0].SizeMb + R[1].SizeMb;
    // A zero sum keeps the value already in the inputs.
    if (Sum != 0) C->Inputs.ReservedRegionMb = Sum;
  }
}

// 16. Attempts. Cold reruns are bounded so that a clock that never locks or
// saved data that never fits cannot loop the boot. EFI_SUCCESS once the
// engine succeeded; SettledFlow falls back to cold when a fast boot does.
EFI_STATUS RunAttempts(MEMORY_INIT_CONTEXT *C, CONST POLICY_BLOCKS &Blocks, EFI_BOOT_MODE BootMode,
                       UINT32 *SettledFlow) {
  UINT32 Reruns = 0;
  for (;;) {
    // Zeroes the bits ReadFirstFlow takes for a warm start, so that a reset in the middle of cold
    // training is not mistaken for one.
    if (C->Inputs.BootFlow == MRC_FLOW_COLD) ClearPmcFlowByte(C, 0);
    UINT32 Status = RunTrainingSteps(C);
    if (Status == MRC_SUCCESS) return EFI_SUCCESS;
    if (Status == MRC_CLOCK_CHANGE_FAILED) {
      UINT8 Running = 0;
      GetCurrentMemoryClock(C, NULL, &Running, NULL, NULL);
      // A clock running below the requested ratio is handled like unfit saved data and earns a
      // cold rerun. For example, 10 running against 12 requested retries, while 12 against 12 is
      // fatal.
      if (Running < C->Outputs.RequestedRatio) Status = MRC_SAVED_DATA_UNFIT;
      else return FailFatal(C);
    }
    if (Status == MRC_SAVED_DATA_UNFIT) {
      // Tested before the count goes up, so the engine runs at most MEMORY_INIT_MAX_COLD_RERUNS +
      // 1 times.
      if (Reruns >= MEMORY_INIT_MAX_COLD_RERUNS) return FailFatal(C);
      Reruns++;
      if (C->Inputs.BootFlow == MRC_FLOW_FAST) {
        // The user's timings must be dropped before the inputs are set up again, as
        // SetupEngineInputs is handed this same block.
        if (Blocks.SaPlatform[MEMCFG_TIMING_PROFILE] != 0) ResetUserTimings(Blocks.SaPlatform);
        C->Inputs.BootFlow = SetupEngineInputs(BootMode, MRC_FLOW_COLD, C, Blocks.HostBridge, Blocks.Graphics,
                                               Blocks.SaPlatform, Blocks.MemoryInitPlatform, Blocks.Table);
        if (*SettledFlow == MRC_FLOW_FAST) *SettledFlow = MRC_FLOW_COLD;
      } else {
        C->Inputs.BootFlow = MRC_FLOW_COLD;
      }
      // The rejected record must not reach the cold rerun.
      ZeroMem(&C->SaveData, sizeof C->SaveData);
      C->SaveData.Size = MEMORY_TRAINING_SAVE_DATA_SIZE;
      continue;
    }
    if (Status == MRC_SPD_UNUSABLE) {
      SendMemoryInitDone(1, C->Outputs.MeValue);
      WritePostCode(C, 0xDDFE);
      PeiServicesReportStatusCode(EFI_ERROR_CODE, MEMORY_INIT_FAILED_CODE, 0, NULL, NULL);
      return FailFatal(C);
    }
    return FailFatal(C);
  }
}

// 17. Test the first 4 KB of the new memory.
EFI_STATUS TestNewMemory(MEMORY_INIT_CONTEXT *C, UINT32 SettledFlow) {
  BOOLEAN TestOk = TRUE;
  // Cold and fast flows get the destructive test and warm gets the preserving one. S3 matches
  // neither branch, so its memory is not touched and counts as good.
  if (SettledFlow == MRC_FLOW_COLD || SettledFlow == MRC_FLOW_FAST) TestOk = TestLowMemoryPattern();
  else if (SettledFlow == MRC_FLOW_WARM) TestOk = CheckLowMemoryPreserving();
  if (TestOk) return EFI_SUCCESS;
  // With the policy byte set, a failed fast boot asks for a cold reset. Should that call return,
  // the error path below still ends the run.
  if (SettledFlow == MRC_FLOW_FAST && Cfg8(C, MEMCFG_RESET_ON_FAST_TEST_FAILURE) != 0) {
    IoWrite16(0x80, 0);
    PeiServicesResetSystem2(EfiResetCold, EFI_SUCCESS, 0, NULL);
  }
  WritePostCode(C, 0x00D5);
  return EFI_DEVICE_ERROR;
}

VOID AnnounceMemoryReady(MEMORY_INIT_CONTEXT *C, EFI_BOOT_MODE BootMode, UINT32 FirstFlow, UINT32 SettledFlow,
                         BOOLEAN WarmToFast) {
  // 18. Tell the management engine that memory is ready.
  UINT8 DoneStatus = (FirstFlow == MRC_FLOW_WARM && (SettledFlow == MRC_FLOW_COLD || WarmToFast)) ? 3 : 0;
  // An all-ones base address register means the device is not there, so no message is sent.
  if (C->Inputs.MeStolenMb <= 64 && PcieRead32(C, ME_DEVICE, 0, 0x10) != 0xFFFFFFFFu) {
    SendMemoryInitDone(DoneStatus, C->Outputs.MeValue);
  }

  // 19. A capsule cannot survive retraining.
  if ((SettledFlow == MRC_FLOW_COLD || SettledFlow == MRC_FLOW_FAST) && BootMode == BOOT_ON_FLASH_UPDATE) {
    PeiServicesSetBootMode(BOOT_WITH_FULL_CONFIGURATION);
  }
}

// 20. Results for the platform.
VOID PublishTrainingResults(MEMORY_INIT_CONTEXT *C, EFI_BOOT_MODE BootMode) {
  // S3 resume publishes no HOBs and only writes the flow byte; CreateEngineHobs was skipped for it
  // as well.
  if (BootMode != BOOT_ON_S3_RESUME) {
    // The cap keeps the HOB copy inside SaveData, whatever Size holds after training.
    UINT32 Length = C->SaveData.Size <= MEMORY_TRAINING_SAVE_DATA_SIZE ? C->SaveData.Size : MEMORY_TRAINING_SAVE_DATA_SIZE;
    BuildGuidDataHob(&gMemoryTrainingDataHobGuid, &C->SaveData, Length);
    BuildDramInfoHob(C);
    if (C->Inputs.ResultsHob != NULL) {
      FillResultsHob(C, C->Inputs.ResultsHob);
      ZeroMem((UINT8 *)C->Inputs.ResultsHob + 36, ResultsBufferBytes(Cfg8(C, MEMCFG_RESULTS_BUFFER_SELECTOR)));
    }
  } else {
    ClearPmcFlowByte(C, 0x80);
  }
}
}  // namespace

// Runs the numbered steps in order and returns at the first one that fails. The context, pass
// record and service table point at each other and live on this stack frame, so no pointer to them
// may be used after the return.
EFI_STATUS MemoryInitMain(CONST EFI_PEI_SERVICES **PeiServices) {
  // 1. The context and its companions live on this frame.
  MEMORY_INIT_CONTEXT Context;
  TRAINING_PASS_RECORD PassRecord;
  MEMORY_INIT_HOST_SERVICES HostServices;
  ZeroMem(&Context, sizeof Context);
  ZeroMem(&PassRecord, sizeof PassRecord);
  ZeroMem(&HostServices, sizeof HostServices);
  MEMORY_INIT_CONTEXT *C = &Context;
  C->Signature = MEMORY_INIT_CONTEXT_SIGNATURE;
  C->Size = MEMORY_INIT_CONTEXT_STATED_SIZE;
  C->SaveData.Size = MEMORY_TRAINING_SAVE_DATA_SIZE;
  C->Outputs.Size = MEMORY_INIT_OUTPUTS_SIZE;
  PassRecord.Size = TRAINING_PASS_RECORD_SIZE;
  C->Inputs.HostServices = &HostServices;
  C->PassRecord = &PassRecord;

  // 2. Policy.
  POLICY_BLOCKS Blocks = {};
  if (!FindPolicyBlocks(&Blocks)) return EFI_INVALID_PARAMETER;

  // 3. Host services, exports, ports, processor identity.
  InstallEngineServices(C, Blocks.SaPlatform, Blocks.MemoryInitPlatform);
  if (!HostServicesComplete(&HostServices)) return EFI_INVALID_PARAMETER;
  // The engine gets its own copy of the block; a later ResetUserTimings changes the policy, not
  // this copy.
  CopyMem(C->MemoryConfig, Blocks.SaPlatform, SA_PLATFORM_PREMEM_CONFIG_SIZE);

  // 4. Boot mode and the engine's HOBs.
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  // BootMode is preset, so if this call fails the boot goes on as a full configuration.
  PeiServicesGetBootMode(&BootMode);
  if (BootMode != BOOT_ON_S3_RESUME) CreateEngineHobs(C);
  C->Outputs.SharedHob = C->Inputs.SharedHob != NULL ? PtrToAddr32(C->Inputs.SharedHob) : 0;
  C->Outputs.HandOff[0] = C->Inputs.WorkHob != NULL ? PtrToAddr32(C->Inputs.WorkHob) : 0;

  // 5.
  C->Inputs.PeiServices = PeiServices;
  WritePostCode(C, 0xDD00);

  // 6. Processor memory lock.
  ReleaseProcessorMemoryLock(C);

  UINT32 FirstFlow = ReadFirstFlow(C, BootMode);

  // 8.
  ClassifyProcessor(C, C->Inputs.CpuFamilyModel, C->Inputs.CpuStepping);

  BOOLEAN Restored = RestoreSavedRecord(C, Blocks, BootMode);

  // 10.
  if (FirstFlow == MRC_FLOW_S3 && !Restored) return EFI_NOT_FOUND;

  // 11.
  if (FirstFlow == MRC_FLOW_COLD) {
    UINT8 NeedsReset = 0;
    WaitMeMemoryValid(&NeedsReset);
    // Clearing Restored is enough to force retraining: SettleFlow then keeps the cold flow and
    // wipes the record.
    if (NeedsReset == 1) Restored = FALSE;
  }

  BOOLEAN WarmToFast = (Blocks.MemoryInitPlatform[MIPCFG_FLAGS] & BIT0) != 0;
  UINT32 Flow = SettleFlow(C, Blocks, BootMode, FirstFlow, Restored, WarmToFast);
  // Kept apart from Inputs.BootFlow, which SetupEngineInputs supplies. RunAttempts updates it when
  // a fast boot falls back, and the memory test and announcement rely on it.
  UINT32 SettledFlow = Flow;
  ApplyReservedRegions(C);

  // 14.
  C->Inputs.BootFlow = SetupEngineInputs(BootMode, Flow, C, Blocks.HostBridge, Blocks.Graphics, Blocks.SaPlatform,
                                         Blocks.MemoryInitPlatform, Blocks.Table);

  // 15. Memory the management engine keeps for itself.
  C->Inputs.MeStolenMb = MeMemorySizeMb(C);

  EFI_STATUS Status = RunAttempts(C, Blocks, BootMode, &SettledFlow);
  if (EFI_ERROR(Status)) return Status;
  Status = TestNewMemory(C, SettledFlow);
  if (EFI_ERROR(Status)) return Status;

  AnnounceMemoryReady(C, BootMode, FirstFlow, SettledFlow, WarmToFast);
  PublishTrainingResults(C, BootMode);

  // 21.
  Status = InstallMemoryAndHobs(C, PeiServices, BootMode, Blocks.HostBridge);
  WritePostCode(C, 0x0055);
  return Status;
}
