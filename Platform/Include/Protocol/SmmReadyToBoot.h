/** @file
  Ready-to-boot and exit-boot-services markers in the SMM database: installed
  when the DXE phase signals the matching event groups.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gSmmReadyToBootProtocolGuid = {
    0x6e057ecf, 0xfa99, 0x4f39, {0x95, 0xbc, 0x59, 0xf9, 0x92, 0x1d, 0x17, 0xe4}};
inline EFI_GUID gSmmExitBootServicesProtocolGuid = {
    0x296eb418, 0xc4c8, 0x4e05, {0xab, 0x59, 0x39, 0xe8, 0xaf, 0x56, 0xf0, 0x0a}};
