/** @file
  The pre-memory silicon services SiliconInitPei provides to the DRAM engine
  library it links (Pei/MemoryInit): the policy table's blocks and their
  fields, the processor's identity, the PRMRR and TXT services the engine
  hands out as host services, and the management engine's memory hand-shake.
  SiliconInitPei implements them; the engine only calls them, so it never
  needs the module's private headers.
**/
#pragma once
#include <PiPei.h>

// ---- Policy table ----------------------------------------------------------------------
EFI_STATUS EFIAPI LookupPolicyBlock(IN VOID *PolicyTable, IN CONST EFI_GUID *BlockGuid, OUT VOID **Block);
// Field access (blocks may sit at any alignment).
UINT8 PolicyRead8(CONST VOID *Block, UINTN Offset);
UINT16 PolicyRead16(CONST VOID *Block, UINTN Offset);
UINT32 PolicyRead32(CONST VOID *Block, UINTN Offset);

// ---- Processor -------------------------------------------------------------------------
UINT32 EFIAPI GetCpuFamilyModel(VOID);
UINT32 EFIAPI GetCpuStepping(VOID);
// Slot 44 of the memory engine's host services.
VOID EFIAPI ProgramPrmrr(UINT32 Base, UINT32 Size);
// Slot 45 of the memory engine's host services.
EFI_STATUS EFIAPI RunTxtAcmFunction7(VOID);
UINT32 EFIAPI ReadSmxCapabilities(VOID);

// ---- Management engine -------------------------------------------------------------------
EFI_STATUS WaitMeMemoryValid(UINT8 *TrainingRequired);
EFI_STATUS SendMemoryInitDone(UINT8 InitStatus, UINT32 TpmValue);
