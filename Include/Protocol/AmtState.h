/** @file
  AMT_STATE_PROTOCOL: the management engine's remote-management state for
  this boot (outside the firmware's own modules). Every member answers one
  BOOLEAN through *Out; callers preset *Out to FALSE and use it whatever the
  status. Slots not listed are the service's own.

  The GUID is not given by the interface description; this value is the
  platform's choice.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gAmtStateProtocolGuid = {
    0x8d70ba76, 0xdbcc, 0x4500, {0x8d, 0x1a, 0x82, 0x83, 0x6e, 0x52, 0x06, 0x7a}};

typedef struct _AMT_STATE_PROTOCOL AMT_STATE_PROTOCOL;
typedef EFI_STATUS(EFIAPI *AMT_STATE_QUERY)(AMT_STATE_PROTOCOL *This, BOOLEAN *Out);

#define AMT_STATE_SLOTS 13u

struct _AMT_STATE_PROTOCOL {
  AMT_STATE_QUERY Reserved0;
  AMT_STATE_QUERY Reserved1;
  AMT_STATE_QUERY IsStorageRedirectionActive;  // 2
  AMT_STATE_QUERY Reserved3;
  AMT_STATE_QUERY KeepSecureBootOnRedirection; // 4
  AMT_STATE_QUERY Reserved5;
  AMT_STATE_QUERY IsSetupEntryRequested;       // 6
  AMT_STATE_QUERY IsPauseBootRequested;        // 7
  AMT_STATE_QUERY IsRemoteSessionPending;      // 8
  AMT_STATE_QUERY GetRemoteStateFlag;          // 9
  AMT_STATE_QUERY IsKeyboardLocked;            // 10
  AMT_STATE_QUERY Reserved11;
  AMT_STATE_QUERY IsSolRequested;              // 12
};
static_assert(sizeof(AMT_STATE_PROTOCOL) == AMT_STATE_SLOTS * sizeof(VOID *), "thirteen slots");
