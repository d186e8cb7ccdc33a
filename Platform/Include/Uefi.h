/** @file
  Everything a DXE driver or a UEFI application starts from: base types and
  the system table with its services.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiSpec.h>
