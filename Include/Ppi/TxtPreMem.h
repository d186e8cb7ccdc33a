/** @file
  Markers of the TXT pre-memory step: installed (without an interface) when
  the step starts and when it is over; the memory engine may wait for the
  second one.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gTxtPreMemStartPpiGuid = {
    0x38cdd10b, 0x767d, 0x4f6e, {0xa7, 0x44, 0x67, 0xee, 0x1d, 0xfe, 0x2f, 0xa5}};
inline EFI_GUID gTxtPreMemDonePpiGuid = {
    0x9ecafd30, 0x29e2, 0x42f6, {0xba, 0xf3, 0x8b, 0x7d, 0xb8, 0xfe, 0x1f, 0x22}};
