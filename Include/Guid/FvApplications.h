/** @file
  The firmware-volume applications outside the system that the menus and
  the setup pages start by file GUID, and the load options they take:
  DiagnosticsApp (the Startup Menu's action code when one was passed on,
  else none), OptionRomManagerApp (none) and FirmwareUpdateApp
  (FIRMWARE_UPDATE_LOAD_OPTIONS). SetupApp is in SetupApplication.h.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Guid/SetupApplication.h>

inline EFI_GUID gDiagnosticsAppFileGuid = {
    0xaf8898c9, 0x9b92, 0x4556, {0x83, 0x18, 0xe4, 0x25, 0xc9, 0xde, 0x0a, 0x65}};
inline EFI_GUID gOptionRomManagerAppFileGuid = {
    0xc426c295, 0x9829, 0x441e, {0x93, 0x1e, 0x9c, 0xe3, 0x5e, 0x3f, 0x9f, 0xe6}};
inline EFI_GUID gFirmwareUpdateAppFileGuid = {
    0xb1dac9bd, 0x132e, 0x4f9f, {0xb2, 0xca, 0x14, 0xfd, 0xc6, 0x5b, 0xd6, 0x61}};

// SetupApp's one ASCII byte.
#define SETUP_APP_OPTION_SYSTEM_INFO '1'
#define SETUP_APP_OPTION_SETUP '2'

#pragma pack(push, 1)
// What FirmwareUpdateApp is started with: byte 0 = 0x17, the rest zero.
typedef struct {
  UINT8 Request;
  UINT8 Reserved[23];
} FIRMWARE_UPDATE_LOAD_OPTIONS;
#pragma pack(pop)
static_assert(sizeof(FIRMWARE_UPDATE_LOAD_OPTIONS) == 24, "FIRMWARE_UPDATE_LOAD_OPTIONS is 24 bytes");
#define FIRMWARE_UPDATE_REQUEST_LOCAL_MEDIA 0x17u
