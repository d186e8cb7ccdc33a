/** @file
  Vendor of the network transfer's DNS server list (QxNetworkTransferOptDns),
  which lives apart from the other network-transfer settings under
  gSetupOptionsVariableGuid.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gNetworkTransferDnsVariableGuid = {
    0x6718cecf, 0xd788, 0x11e3, {0xa2, 0x00, 0x78, 0xe7, 0xd1, 0xaf, 0x36, 0xd1}};
