/** @file
  Load File: a device that hands out a boot file for a path (network boot,
  vendor devices) without a file system. A NULL Buffer or a short one gets
  EFI_BUFFER_TOO_SMALL with the size needed.
**/
#pragma once
#include <Uefi/UefiSpec.h>

inline EFI_GUID gEfiLoadFileProtocolGuid = {
    0x56ec3091, 0x954c, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

typedef struct _EFI_LOAD_FILE_PROTOCOL EFI_LOAD_FILE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE)(IN EFI_LOAD_FILE_PROTOCOL *This, IN EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                          IN BOOLEAN BootPolicy, IN OUT UINTN *BufferSize,
                                          IN VOID *Buffer OPTIONAL);

struct _EFI_LOAD_FILE_PROTOCOL {
  EFI_LOAD_FILE LoadFile;
};
