/** @file
  Everything a PEI module includes first.
**/
#pragma once
#include <Base.h>
#include <Uefi/UefiBaseType.h>
#include <Pi/PiBootMode.h>
#include <Pi/PiHob.h>
#include <Pi/PiStatusCode.h>
#include <Pi/PiPeiCis.h>
