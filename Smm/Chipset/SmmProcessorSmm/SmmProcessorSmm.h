/** @file
  The processor SMM feature layer that the platform's SMM CPU driver calls:
  the models it serves, the SMM set-up of each processor during SMBASE
  relocation (SMBASE, IED, SMRR, SMRR2, PRMRR, feature bits), the SMM
  feature registers and the per-processor feature checks, save-state access
  (SMRAM or MSR-based save state) and the report of fatal SMM errors. The
  entry hands these to the platform's SMM CPU driver (SmmCpuFeatureHookLib).

  Values chosen here: the module GUID, a 64-entry processor table, the
  save-state map rows the processor family leaves open (the SMRAM map as the
  processor lays it out, the MSR-based save state in 0xC00-0xC32 as listed in
  SmmProcessorSaveState.cpp), the 64-bit save state by default, and a 1 s
  bound (100 us steps) on the wait for another processor's MSR access.
**/
#pragma once
#include <Uefi.h>
#include <Library/SmmCpuFeatureHookLib.h>
#include <Protocol/SmmCpu.h>

constexpr UINT32 kSmmCpuClassMsr = 0;       // the full set-up, PRMRR and the post code included
constexpr UINT32 kSmmCpuClassCurrent = 1;
constexpr UINT32 kSmmCpuClassInert = 2;     // the layer does nothing
constexpr UINT32 kSmmCpuMaxProcessors = 64;
constexpr UINT32 kIedUnused = 0xFFFFFFFFu;

typedef struct {
  UINT32 Signature;
  UINT32 Mask;
} SMM_CPU_SIGNATURE;

typedef struct {
  UINT32 Class;
  UINT32 Count;
  const SMM_CPU_SIGNATURE *Signatures;
} SMM_CPU_MODEL;

typedef struct {
  BOOLEAN Feature1;
  BOOLEAN Feature2;
  BOOLEAN Feature3;
  UINT64 ThreadMask;
} SMM_CPU_FEATURE_RECORD;

// What the driver reads once at its start (PCDs, the system-agent data HOB).
typedef struct {
  BOOLEAN Feature1Enable;     // PCD 311
  BOOLEAN MsrSaveStateEnable; // PCD 312
  BOOLEAN Feature2Enable;     // PCD 313
  BOOLEAN Feature3Enable;     // PCD 314
  UINT32 IedSize;             // 0: no IED
  UINT64 Smrr2Base;
  UINT64 Smrr2Size;           // 0: SMRR2 unused (this system)
  UINT8 Smrr2Type;
  UINT8 SaveStateWidth;       // 32 or 64: which SMRAM save-state map the processors use
} SMM_PROCESSOR_CONFIG;

const SMM_CPU_MODEL *EFIAPI FindSmmCpuModel(VOID);
// Starts the layer afresh with this configuration (the driver's start).
VOID EFIAPI ConfigureSmmProcessor(const SMM_PROCESSOR_CONFIG *Config);
// Reads the configuration the way the driver's start does.
VOID EFIAPI ReadSmmProcessorConfig(SMM_PROCESSOR_CONFIG *Config);
// On each processor during relocation. SmrrBase/SmrrSize are the driver's SMRR
// range; the first call grows SmrrSize over the IED when the IED fits.
VOID EFIAPI InitializeSmmProcessor(UINTN CpuIndex, UINT32 NewSmbase, UINT32 *SmrrBase, UINT32 *SmrrSize);
UINT64 EFIAPI ReadSmmFeatureRegister(UINTN CpuIndex, UINT32 Number);
VOID EFIAPI WriteSmmFeatureControl(UINTN CpuIndex, UINT64 Value);
VOID EFIAPI ProgramSmrr2(VOID);
BOOLEAN EFIAPI IsSmmFeatureSupported(UINTN CpuIndex, UINT32 Number);
// Save-state access for EFI_SMM_CPU_PROTOCOL: from the SMRAM save state, or
// from the MSR-based save state on the target processor.
EFI_STATUS EFIAPI ReadSaveStateRegisterMsr(UINTN CpuIndex, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Width,
                                           VOID *Buffer);
EFI_STATUS EFIAPI WriteSaveStateRegisterMsr(UINTN CpuIndex, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Width,
                                            CONST VOID *Buffer);
// A fatal SMM error (16 bytes of data) as a status code, when the platform's policy wants it.
EFI_STATUS EFIAPI ReportSmmCpuError(CONST VOID *ErrorData);
// SMM_CPU_FEATURE_FLAG_PROTOCOL's flag, asked once (FALSE when absent or on error).
BOOLEAN EFIAPI SmmCpuFeatureFlag(VOID);
// Forgets the cached flag (the driver's start).
VOID EFIAPI ResetSmmCpuFeatureFlag(VOID);
// State for the driver and tests.
UINT8 EFIAPI SmmProcessorSaveStateWidth(VOID);
BOOLEAN EFIAPI SmmProcessorSmrr2InUse(VOID);
BOOLEAN EFIAPI SmmProcessorUncoreLockFree(VOID);
// The hook table the entry hands to the platform's SMM CPU driver.
const SMM_CPU_FEATURE_HOOKS *EFIAPI SmmProcessorHooks(VOID);
UINT32 EFIAPI SmmProcessorIedBase(VOID);
BOOLEAN EFIAPI SmmProcessorMsrSaveState(VOID);
const SMM_CPU_FEATURE_RECORD *EFIAPI SmmProcessorFeatures(UINTN CpuIndex);
UINT32 EFIAPI SmmProcessorSmbase(UINTN CpuIndex);
