/** @file
  AMT_CONTROL_TABLE_PROTOCOL: the platform's remote-management control table
  (outside the firmware's own modules). The interface is the table itself:
  a header, then entries each with its length and a GUID tag. The boot-flow
  integration uses the entry tagged gRemoteBootControlEntryGuid, whose flags
  the platform reads after the firmware set them.

  gAmtControlTableProtocolGuid is not given by the interface description;
  this value is the platform's choice.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gAmtControlTableProtocolGuid = {
    0xf5801b44, 0xd10d, 0x4031, {0x9d, 0xe7, 0x58, 0xc4, 0xf9, 0x22, 0x80, 0x69}};
inline EFI_GUID gRemoteBootControlEntryGuid = {
    0x3f12ab6b, 0xb04d, 0x4824, {0xbf, 0xb6, 0x3e, 0xe7, 0x5d, 0x02, 0x0b, 0x84}};

// Header (byte offsets into the table).
#define AMT_CONTROL_TABLE_LENGTH 0x02u       // UINT16: the table's length in bytes
#define AMT_CONTROL_TABLE_ENTRY_COUNT 0x1Eu  // UINT16
#define AMT_CONTROL_TABLE_FIRST_ENTRY 36u
// Entry (byte offsets into the entry).
#define AMT_CONTROL_ENTRY_LENGTH 0x02u       // UINT16: the entry's length in bytes
#define AMT_CONTROL_ENTRY_GUID 0x08u         // EFI_GUID tag
#define AMT_CONTROL_ENTRY_MIN_SIZE 24u       // the length and the tag: a shorter entry ends the walk
#define REMOTE_BOOT_CONTROL_FLAGS 28u        // UINT32 flags of the remote-boot entry
#define REMOTE_BOOT_CONTROL_ENTRY_MIN_SIZE 32u  // a shorter remote-boot entry has no flags: absent

// Remote-boot control flags.
#define REMOTE_BOOT_CONTROL_CIRA 0x00000008u            // remote assistance chosen (F4)
#define REMOTE_BOOT_CONTROL_ASF_WATCHDOG 0x00000010u    // ASF watchdog allowed
#define REMOTE_BOOT_CONTROL_ME_SETUP 0x00000800u        // management-engine setup authorised
#define REMOTE_BOOT_CONTROL_HIDE_CIRA_PROMPT 0x00001000u
