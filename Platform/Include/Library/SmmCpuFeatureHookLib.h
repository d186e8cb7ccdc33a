/** @file
  The library class through which a processor feature layer plugs into the
  platform's SMM CPU driver. The layer's module hands its hook table over once,
  from its entry point; the driver then calls the hooks at its own points:
  - right away: relocation of every processor (InitializeProcessor with the
    processor's new SMBASE, then ReadFeatureRegister(Cpu, 0)), and after it,
    per processor, the feature-control write;
  - in every SMI rendezvous: ProgramSmrr2 when SMRR2 is in use, the SMRR
    valid bit, IsFeatureSupported in the synchronization;
  - EFI_SMM_CPU_PROTOCOL.ReadSaveState/WriteSaveState: ReadSaveState/WriteSaveState;
  - a fatal SMM error: ReportError with 16 bytes of error data.
**/
#pragma once
#include <Uefi.h>
#include <Protocol/SmmCpu.h>

constexpr UINT32 kSmmCpuFeatureHooksRevision = 1;
constexpr UINT32 kSmmCpuModelNone = MAX_UINT32;

typedef struct {
  UINT32 Revision;
  // The served model's class (0-2), kSmmCpuModelNone when the layer serves none.
  UINT32(EFIAPI *ModelClass)(VOID);
  VOID(EFIAPI *InitializeProcessor)(UINTN CpuIndex, UINT32 NewSmbase, UINT32 *SmrrBase, UINT32 *SmrrSize);
  UINT64(EFIAPI *ReadFeatureRegister)(UINTN CpuIndex, UINT32 Number);
  VOID(EFIAPI *WriteFeatureControl)(UINTN CpuIndex, UINT64 Value);
  // SMRR2 is in use (a non-empty range), and its programming.
  BOOLEAN(EFIAPI *Smrr2InUse)(VOID);
  VOID(EFIAPI *ProgramSmrr2)(VOID);
  BOOLEAN(EFIAPI *IsFeatureSupported)(UINTN CpuIndex, UINT32 Number);
  EFI_STATUS(EFIAPI *ReadSaveState)(UINTN CpuIndex, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Width,
                                    VOID *Buffer);
  EFI_STATUS(EFIAPI *WriteSaveState)(UINTN CpuIndex, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Width,
                                     CONST VOID *Buffer);
  EFI_STATUS(EFIAPI *ReportError)(CONST VOID *ErrorData);
  // The platform's feature flag (SMM_CPU_FEATURE_FLAG_PROTOCOL slot 12).
  BOOLEAN(EFIAPI *FeatureFlag)(VOID);
  // The IED base the layer placed (MAX_UINT32: none).
  UINT32(EFIAPI *IedBase)(VOID);
} SMM_CPU_FEATURE_HOOKS;

// Hands the table to the SMM CPU driver (kept by reference: static data).
// EFI_NOT_FOUND without a driver, EFI_ALREADY_STARTED for a second table,
// EFI_INVALID_PARAMETER for NULL or an unknown revision.
EFI_STATUS EFIAPI RegisterSmmCpuFeatureHooks(CONST SMM_CPU_FEATURE_HOOKS *Hooks);
