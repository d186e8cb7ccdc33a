/** @file
  Marker (NULL interface) that a platform driver puts on a file-system handle:
  such a volume is searched for the default removable-media loader only when
  it sits on USB.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gRemovableBootCandidateProtocolGuid = {
    0xe03fcec9, 0xf871, 0x4cae, {0xbb, 0xc3, 0x34, 0x6e, 0xe3, 0x20, 0x79, 0xf0}};
