/** @file
  SMM Access2: opens, closes and locks the SMRAM the chipset decodes, and
  describes it.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Guid/SmramMemoryReserve.h>

typedef struct _EFI_SMM_ACCESS2_PROTOCOL EFI_SMM_ACCESS2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_OPEN2)(EFI_SMM_ACCESS2_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SMM_CLOSE2)(EFI_SMM_ACCESS2_PROTOCOL *This);
typedef EFI_STATUS(EFIAPI *EFI_SMM_LOCK2)(EFI_SMM_ACCESS2_PROTOCOL *This);
// *SmramMapSize: in, the bytes at SmramMap; out, the bytes the map needs
// (EFI_BUFFER_TOO_SMALL when more than were given).
typedef EFI_STATUS(EFIAPI *EFI_SMM_CAPABILITIES2)(CONST EFI_SMM_ACCESS2_PROTOCOL *This, UINTN *SmramMapSize,
                                                  EFI_SMRAM_DESCRIPTOR *SmramMap);

struct _EFI_SMM_ACCESS2_PROTOCOL {
  EFI_SMM_OPEN2 Open;
  EFI_SMM_CLOSE2 Close;
  EFI_SMM_LOCK2 Lock;
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};

inline EFI_GUID gEfiSmmAccess2ProtocolGuid = {
    0xc2702b74, 0x800c, 0x4131, {0x87, 0x46, 0x8f, 0xb5, 0xb8, 0x9c, 0xe4, 0xac}};
