/** @file
  PCIE_LINK_TRAP_ADDRESS_PROTOCOL: the I/O port of the link-programming trap.
  The interface is a UINT16 holding the port; a write of 0 to it makes SMM
  program every root port's link, once per S3 cycle.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

typedef UINT16 PCIE_LINK_TRAP_ADDRESS_PROTOCOL;

inline EFI_GUID gPcieLinkTrapAddressProtocolGuid = {
    0x0d66a1cf, 0x79ad, 0x494b, {0x97, 0x8b, 0xb2, 0x59, 0x81, 0x68, 0x93, 0x34}};
