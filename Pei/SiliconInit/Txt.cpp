/** @file
  TXT pre-memory checks: whether the last boot left a measured environment
  behind, the TXT information HOB, the memory unlock and the end-of-PEI copy
  of the DMA-protected range's base.
**/
#include "SiliconInit.h"
#include "CpuPreMem.h"

#include <Library/BaseMemoryLib.h>
#include <Library/CpuLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PhysMemLib.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/TimerLib.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/TpmInitialized.h>
#include <Register/LocalApicRegs.h>
#include <Register/TpmRegs.h>

namespace {

constexpr UINT32 kErrorUnrecovered = EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED;

// Offsets in the policy blocks.
constexpr UINT32 kTxtValue28 = 28, kTxtValue32 = 32, kTxtDprSize = 36, kTxtDprBase = 40, kTxtValue48 = 48,
                 kTxtValue56 = 56, kTxtApStartup = 64, kTxtAcmBase = 72, kTxtAcmSize = 80, kTxtValue84 = 84;
constexpr UINT32 kTxtBlockMin = 88;
constexpr UINT32 kMemoryInitFlags = 36, kMemoryBlockMin = 40;

CONST EFI_PEI_PPI_DESCRIPTOR mStartPpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                    &gTxtPreMemStartPpiGuid, NULL};
CONST EFI_PEI_PPI_DESCRIPTOR mDonePpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                   &gTxtPreMemDonePpiGuid, NULL};
CONST EFI_PEI_NOTIFY_DESCRIPTOR mEndOfPeiNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiEndOfPeiSignalPpiGuid,
    SyncTxtDprBase};

UINT32 TxtRead32(UINT32 Offset) { return MmioRead32(AddressMap::kTxtPublicBase + Offset); }

template <class T> T Field(const UINT8 *Block, UINT32 Offset) {
  T Value;
  CopyMem(&Value, Block + Offset, sizeof(T));
  return Value;
}

// A policy block of at least MinSize bytes, or NULL.
const UINT8 *FindBlock(VOID *PolicyTable, EFI_GUID *Guid, UINT32 MinSize) {
  VOID *Block = NULL;
  if (PolicyTable == NULL || EFI_ERROR(LookupPolicyBlock(PolicyTable, Guid, &Block)) || Block == NULL) return NULL;
  const POLICY_BLOCK_HEADER *Header = static_cast<const POLICY_BLOCK_HEADER *>(Block);
  return Header->BlockSize < MinSize ? NULL : static_cast<const UINT8 *>(Block);
}

TXT_INFO_DATA *ExistingHob() {
  VOID *Hob = GetFirstGuidHob(&gTxtInfoHobGuid);
  return Hob == NULL ? NULL : static_cast<TXT_INFO_DATA *>(GET_GUID_HOB_DATA(Hob));
}

BOOLEAN GetSecCapable() { return (ReadSmxCapabilities() & GetSecLeaf::kCapsChipset) != 0 && IsSmxSupported(); }

// The TPM never reported a valid access register. Taking that as "no
// measured launch" would unlock memory over whatever a launch left in it, and
// taking it as one would scrub on a guess: the processor halts there, saying
// why in a status code and on the post-code port.
[[noreturn]] VOID HaltOnSilentTpm(VOID) {
  ReportStatusCodeEx(kErrorUnrecovered, TXT_TPM_TIMEOUT_CODE, 0, &gCpuInitCallerIdGuid, NULL, NULL, 0);
  PostCode(TXT_TPM_TIMEOUT_POST_CODE);
  DisableInterrupts();
  for (;;) CpuSleep();
}

}  // namespace

BOOLEAN IsSmxSupported(VOID) {
  UINT32 Ecx = 0;
  AsmCpuid(Cpuid::kLeafVersion, nullptr, nullptr, &Ecx, nullptr);
  return (Ecx & Cpuid::kVersionEcxSmx) != 0;
}

UINT32 EFIAPI ReadSmxCapabilities(VOID) {
  if (!IsSmxSupported()) return 0;
  UINTN Cr4 = AsmReadCr4();
  AsmWriteCr4(Cr4 | ControlRegs::kCr4Smx);
  UINT32 Eax = GetSecLeaf::kCapabilities, Ebx = 0, Ecx = 0, Edx = 0;
  AsmGetSec(&Eax, &Ebx, &Ecx, &Edx);
  AsmWriteCr4(Cr4);
  return Eax;
}

EFI_STATUS BuildTxtInfoHob(TXT_CONTEXT *Context) {
  TXT_INFO_DATA *Data = ExistingHob();
  if (Data != NULL) {
    Context->Hob = Data;
    return EFI_SUCCESS;
  }
  VOID *PolicyTable = NULL;
  EFI_STATUS Status = PeiServicesLocatePpi(&gSiliconInitPolicyPpiGuid, 0, NULL, &PolicyTable);
  if (EFI_ERROR(Status)) return Status;
  const UINT8 *Memory = FindBlock(PolicyTable, &gCpuMemoryInitConfigGuid, kMemoryBlockMin);
  const UINT8 *Txt = FindBlock(PolicyTable, &gTxtPreMemConfigGuid, kTxtBlockMin);
  // Without either block there is no TXT configuration to hand on.
  if (Memory == NULL || Txt == NULL) return EFI_NOT_FOUND;
  Data = static_cast<TXT_INFO_DATA *>(BuildGuidHob(&gTxtInfoHobGuid, sizeof(TXT_INFO_DATA)));
  if (Data == NULL) return EFI_OUT_OF_RESOURCES;
  ZeroMem(Data, sizeof(*Data));

  UINT32 MemoryFlags = Field<UINT32>(Memory, kMemoryInitFlags);
  UINT32 Flags = 0;
  if (ReadSmxCapabilities() & GetSecLeaf::kCapsChipset) Flags |= TXT_INFO_FLAG_CHIPSET_TXT;
  if (IsSmxSupported()) Flags |= TXT_INFO_FLAG_SMX;
  if (MemoryFlags & BIT2) Flags |= TXT_INFO_FLAG_TXT_ENABLED;
  UINT16 AcpiBase = 0;
  GetAcpiIoBase(&AcpiBase);
  Flags |= AcpiBase;
  if (MemoryFlags & BIT8) Flags |= TXT_INFO_FLAG_ACM7_NO_ERROR_WAIT;
  if (MemoryFlags & BIT7) Flags |= TXT_INFO_FLAG_MEMORY_BIT7;
  Data->Flags = Flags;

  Data->PolicyValue28 = Field<UINT32>(Txt, kTxtValue28);
  Data->PolicyValue32 = Field<UINT32>(Txt, kTxtValue32);
  Data->DprBase = Field<UINT64>(Txt, kTxtDprBase);
  Data->DprSize = Field<UINT32>(Txt, kTxtDprSize);
  Data->BiosAcmBase = Field<UINT64>(Txt, kTxtAcmBase);
  Data->BiosAcmSize = Field<UINT32>(Txt, kTxtAcmSize);
  Data->PolicyValue84 = Field<UINT32>(Txt, kTxtValue84);
  Data->PolicyValue56 = Field<UINT64>(Txt, kTxtValue56);
  Data->PolicyValue48 = Field<UINT64>(Txt, kTxtValue48);
  Data->ApStartupAddress = Field<UINT64>(Txt, kTxtApStartup);
  Context->Hob = Data;
  return EFI_SUCCESS;
}

EFI_STATUS TxtInitContext(TXT_CONTEXT *Context) {
  Context->AcmBase = 0;
  Context->ApStartup = 0;
  Context->Hob = NULL;
  if (EFI_ERROR(BuildTxtInfoHob(Context)) || Context->Hob == NULL) return EFI_UNSUPPORTED;
  TXT_INFO_DATA *Data = Context->Hob;
  UINT64 AcmBase = Data->BiosAcmBase;
  BOOLEAN Refused = AcmBase == 0 || (AcmBase & 0xFFF) != 0 || AcmBase < AddressMap::kAcmWindowBase ||
                    AcmBase >= AddressMap::kAcmWindowEnd || Data->ApStartupAddress == 0 ||
                    Data->ApStartupAddress > 0xFFFFFFFFull;
  UINT32 HeaderSize = 0;
  if (!Refused) {
    UINT16 AcmFlags = PhysRead16(AcmBase + TxtAcmHeader::kFlags);
    BOOLEAN DebugModule = (AcmFlags & TxtAcmHeader::kFlagsDebugSigned) != 0;
    BOOLEAN ProductionChipset = (TxtRead32(TxtRegs::kFuseStatus) & TxtRegs::kFuseStatusProduction) != 0;
    // A production chipset takes only a production module, a debug chipset only a debug one.
    if (DebugModule == ProductionChipset) Refused = TRUE;
    HeaderSize = PhysRead32(AcmBase + TxtAcmHeader::kSizeDwords);
    // The size in the header (dwords) must fit the space the policy gave the
    // module, and the module must lie wholly in the flash window below 4 GB.
    UINT64 Bytes = (UINT64)HeaderSize * 4;
    if (Bytes == 0 || Bytes > Data->BiosAcmSize || AcmBase + Bytes > AddressMap::kAcmWindowEnd) Refused = TRUE;
  }
  if (Refused) {
    Data->Flags &= ~TXT_INFO_FLAG_TXT_ENABLED;
    return EFI_UNSUPPORTED;
  }
  Context->AcmBase = (UINT32)AcmBase;
  Context->AcmSize = HeaderSize * 4;
  Context->ApStartup = (UINT32)Data->ApStartupAddress;
  UINT64 ApicBaseMsr = AsmReadMsr64(CpuMsr::kApicBase);
  constexpr UINT64 kX2ApicOn = CpuMsr::kApicBaseX2Apic | CpuMsr::kApicBaseEnable;
  if ((ApicBaseMsr & kX2ApicOn) == kX2ApicOn) {
    AsmWriteMsr64(CpuMsr::kX2ApicSpuriousVector, LocalApicRegs::kSpuriousEnabledVectorFF);
  } else {
    Context->ApicBase = (UINT32)(ApicBaseMsr & CpuMsr::kApicBaseAddressMask);
    MmioWrite32(Context->ApicBase + LocalApicRegs::kSpuriousVector, LocalApicRegs::kSpuriousEnabledVectorFF);
  }
  Data->BiosAcmBase = Context->AcmBase;
  Data->BiosAcmSize = Context->AcmSize;
  return EFI_SUCCESS;
}

EFI_STATUS CheckTpmInitialized(TXT_CONTEXT *Context) {
  VOID *Ppi = NULL;
  EFI_STATUS Status = PeiServicesLocatePpi(&gPeiTpmInitializedPpiGuid, 0, NULL, &Ppi);
  if (EFI_ERROR(Status) && Context != NULL && Context->Hob != NULL) {
    Context->Hob->Status |= TXT_INFO_STATUS_TPM_NOT_INITIALIZED;
  }
  return Status;
}

BOOLEAN IsTxtEstablished(VOID) {
  constexpr UINTN kTpmAccess = AddressMap::kTpmBase + TpmRegs::kAccess;
  if ((TxtRead32(TxtRegs::kTpmPollControl) & TxtRegs::kTpmPollSkip) == TxtRegs::kTpmPollSkip) {
    MmioRead8(kTpmAccess);
    return FALSE;
  }
  for (UINT32 Poll = 0; Poll < TPM_VALID_POLLS; Poll++) {
    UINT8 Access = MmioRead8(kTpmAccess);
    if (Access == TpmRegs::kAccessAbsent) return FALSE;
    if (Access & TpmRegs::kAccessValid) return (Access & TpmRegs::kAccessEstablishment) == 0;
    MicroSecondDelay(1000);
  }
  HaltOnSilentTpm();
}

VOID TxtGlobalReset(VOID) {
  GLOBAL_RESET_DATA Data;
  ZeroMem(&Data, sizeof(Data));
  static const CHAR16 kText[] = u"PCH_RESET";
  CopyMem(Data.Text, kText, sizeof(kText));
  CopyMem(&Data.Guid, &gPchGlobalResetGuid, sizeof(EFI_GUID));
  PeiServicesResetSystem2(EfiResetPlatformSpecific, EFI_SUCCESS, sizeof(Data), &Data);
}

namespace {

// The scrub was due and could not run (no module, a module the checks
// refused, or a launch that refused it): memory is still locked over what the
// measured environment left in it. Going on would run memory init over locked
// DRAM, and a global reset would only come back here (the wake error stays
// until a scrub clears it): the boot stops, saying why in a status code and
// on the post-code port, where a user without a debug console sees it.
[[noreturn]] VOID StopOverLockedMemory(EFI_STATUS Why) {
  ReportStatusCodeEx(kErrorUnrecovered, TXT_SCRUB_REFUSED_CODE, 0, &gCpuInitCallerIdGuid, NULL, &Why, sizeof(Why));
  PostCode(TXT_SCRUB_REFUSED_POST_CODE);
  CpuDeadLoop();
}

// Launches the memory scrub, which does not come back unless refused.
VOID ScrubOrStop(TXT_CONTEXT *Context) { StopOverLockedMemory(LaunchBiosAcm(Context, 0)); }

}  // namespace

EFI_STATUS TxtErrorPath(TXT_CONTEXT *Context) {
  if (!IsTxtEstablished()) {
    AsmWriteMsr64(CpuMsr::kTxtMemoryUnlock, 0);
    return EFI_SUCCESS;
  }
  UINT32 Extended = TxtRead32(TxtRegs::kExtendedStatus);
  if ((Extended & TxtRegs::kExtendedStatusWakeError) == 0) return EFI_UNSUPPORTED;
  if (Extended & TxtRegs::kExtendedStatusReset) TxtGlobalReset();
  if (Context->AcmBase != 0 && Context->ApStartup != 0) ScrubOrStop(Context);
  // No module the checks accepted: nothing can scrub, and memory stays locked.
  StopOverLockedMemory(EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI TxtPreMemNotify(IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                                  IN VOID *Ppi) {
  PeiServicesInstallPpi(&mStartPpi);
  TXT_CONTEXT Context;
  ZeroMem(&Context, sizeof(Context));
  BOOLEAN Error = FALSE;
  if (EFI_ERROR(TxtInitContext(&Context))) Error = TRUE;
  if (EFI_ERROR(CheckTpmInitialized(&Context))) Error = TRUE;
  if (GetSecCapable()) {
    if (Error) {
      TxtErrorPath(&Context);
      if (Context.Hob != NULL) Context.Hob->Flags &= ~TXT_INFO_FLAG_TXT_ENABLED;
    } else {
      if (IsTxtEstablished() && (TxtRead32(TxtRegs::kExtendedStatus) & TxtRegs::kExtendedStatusWakeError) != 0) {
        if (TxtRead32(TxtRegs::kExtendedStatus) & TxtRegs::kExtendedStatusReset) TxtGlobalReset();
        ScrubOrStop(&Context);
      } else {
        AsmWriteMsr64(CpuMsr::kTxtMemoryUnlock, 0);
        PeiServicesNotifyPpi(&mEndOfPeiNotify);
      }
    }
  }
  PeiServicesInstallPpi(&mDonePpi);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RunTxtAcmFunction7(VOID) {
  TXT_CONTEXT Context;
  ZeroMem(&Context, sizeof(Context));
  EFI_STATUS Status = TxtInitContext(&Context);
  if (EFI_ERROR(Status)) return Status;
  if (Context.Hob == NULL || (Context.Hob->Flags & TXT_INFO_FLAG_TXT_ENABLED) == 0) return EFI_UNSUPPORTED;
  if (EFI_ERROR(CheckTpmInitialized(&Context)) || !GetSecCapable()) return EFI_UNSUPPORTED;
  if ((TxtRead32(TxtRegs::kErrorCode) & TxtRegs::kErrorCodeAcm7Mask) == TxtRegs::kErrorCodeAcm7Value ||
      (Context.Hob->Flags & TXT_INFO_FLAG_ACM7_NO_ERROR_WAIT) != 0) {
    LaunchBiosAcm(&Context, 7);
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SyncTxtDprBase(IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                                 IN VOID *Ppi) {
  TXT_INFO_DATA *Data = ExistingHob();
  if (Data == NULL) return EFI_NOT_FOUND;
  Data->DprBase = 0;
  VOID *Hob = GetFirstGuidHob(&gSaReservedRegionsHobGuid);
  if (Hob == NULL || GET_GUID_HOB_DATA_SIZE(Hob) < 2 * sizeof(SA_RESERVED_REGION)) return EFI_NOT_FOUND;
  const SA_RESERVED_REGION *Regions = static_cast<const SA_RESERVED_REGION *>(GET_GUID_HOB_DATA(Hob));
  for (UINT32 Index = 0; Index < 2; Index++) {
    if (Regions[Index].Type == SA_RESERVED_REGION_DPR) {
      UINT32 Base;
      CopyMem(&Base, &Regions[Index].Base, sizeof(Base));
      Data->DprBase = Base;
      break;
    }
  }
  return EFI_SUCCESS;
}
