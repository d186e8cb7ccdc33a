/** @file
  S3_PCI_REGISTER_SAVE_PROTOCOL (SMM): a table of PCI registers that other SMM
  drivers add to their own save and restore lists over S3.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// Register widths of S3_PCI_REGISTER_SAVE_ITEM.Width.
#define S3_PCI_REGISTER_WIDTH_8 0
#define S3_PCI_REGISTER_WIDTH_16 1
#define S3_PCI_REGISTER_WIDTH_32 2

typedef struct {
  UINT32 Offset;  // low 12 bits used
  UINT32 Width;   // S3_PCI_REGISTER_WIDTH_*
  UINT32 Reserved;
} S3_PCI_REGISTER_SAVE_ITEM;

typedef struct {
  UINT32 PciAddress;  // bus << 20 | device << 15 | function << 12
  S3_PCI_REGISTER_SAVE_ITEM *Registers;
  UINTN RegisterCount;
} S3_PCI_REGISTER_SAVE_ENTRY;

// EFI_INVALID_PARAMETER when either pointer is NULL (nothing written).
typedef EFI_STATUS(EFIAPI *S3_PCI_REGISTER_SAVE_GET_TABLE)(UINTN *Count, VOID **Table);

typedef struct {
  S3_PCI_REGISTER_SAVE_GET_TABLE GetTable;
} S3_PCI_REGISTER_SAVE_PROTOCOL;

inline EFI_GUID gS3PciRegisterSaveProtocolGuid = {
    0x6dd61b84, 0x971a, 0x4996, {0xb0, 0xaa, 0xf2, 0xbb, 0x8c, 0xb6, 0x59, 0xc5}};
