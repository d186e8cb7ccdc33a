/** @file
  Dynamic PCD service of DXE: the same database the PEI service reaches, with
  the same member layout, as a protocol.
**/
#pragma once
#include <Uefi/UefiSpec.h>
#include <Ppi/Pcd.h>

inline EFI_GUID gPcdProtocolGuid = {
    0x11b34006, 0xd85b, 0x4d0a, {0xa2, 0x90, 0xd5, 0xa5, 0x71, 0x31, 0x0e, 0xf7}};

typedef PCD_PPI PCD_PROTOCOL;
typedef PCD_PPI_CALLBACK PCD_PROTOCOL_CALLBACK;
