/** @file
  Dynamic PCD service of DXE: the same database the PEI service reaches, with
  the same member layout, as a protocol.

  Its token numbers without a GUID mean something only to the database built
  with them, and a machine may carry more than one PCD database (firmware
  that loads the system's modules brings its own for its own modules). The
  platform marks the one built with the system's token numbers by installing
  gSystemPcdDatabaseProtocolGuid (NULL interface) on the handle of its
  PCD_PROTOCOL and EFI_PCD_PROTOCOL.
**/
#pragma once
#include <Uefi/UefiSpec.h>
#include <Ppi/Pcd.h>

inline EFI_GUID gPcdProtocolGuid = {
    0x11b34006, 0xd85b, 0x4d0a, {0xa2, 0x90, 0xd5, 0xa5, 0x71, 0x31, 0x0e, 0xf7}};

inline EFI_GUID gSystemPcdDatabaseProtocolGuid = {
    0xa0bb7869, 0x2dd9, 0x4fc0, {0x8d, 0xe4, 0x3e, 0x16, 0xc4, 0x7b, 0xe4, 0x3b}};

typedef PCD_PPI PCD_PROTOCOL;
typedef PCD_PPI_CALLBACK PCD_PROTOCOL_CALLBACK;
