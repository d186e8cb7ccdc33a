/** @file
  Signals the platform gives the boot-flow integration (protocols installed
  with a NULL interface, and an event group):

  - gStopAsfWatchdogProtocolGuid: the platform is done with the boot; the
    ASF watchdog of the boot must stop.
  - gRemoteConsoleReadyProtocolGuid: the remote console may be set up.
  - gConsoleReadyEventGroupGuid: signalled when the consoles are ready.

  The GUIDs are not given by the interface description; these values are
  the platform's choice.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gStopAsfWatchdogProtocolGuid = {
    0xb30323d8, 0x83d1, 0x4e33, {0x8c, 0x32, 0xd0, 0xee, 0x39, 0x83, 0xed, 0x71}};
inline EFI_GUID gRemoteConsoleReadyProtocolGuid = {
    0x4c8631b0, 0x8155, 0x47ac, {0xa9, 0x7f, 0x83, 0x91, 0xc5, 0x5d, 0x65, 0x0d}};
inline EFI_GUID gConsoleReadyEventGroupGuid = {
    0x31fe246a, 0x8123, 0x4ee1, {0xb3, 0x0b, 0x80, 0xe1, 0x56, 0xfc, 0x2a, 0xae}};
