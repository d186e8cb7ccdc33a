/** @file
  Vendor GUID of the pre-boot-authentication variables: FilterBootOrderSupport,
  which the firmware writes to announce that it runs the disk-encryption
  vendor's authentication application, and FilterBootOrder, which that
  vendor's software writes to ask for it.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gPrebootAuthVariableGuid = {
    0xad3dd830, 0x54c9, 0x4335, {0xbe, 0x28, 0xcd, 0xca, 0x33, 0x61, 0x87, 0x13}};

#define PREBOOT_AUTH_SUPPORT_VARIABLE_NAME u"FilterBootOrderSupport"  // 1 byte, value 1, attributes 6
#define PREBOOT_AUTH_REQUEST_VARIABLE_NAME u"FilterBootOrder"         // present: run the application
