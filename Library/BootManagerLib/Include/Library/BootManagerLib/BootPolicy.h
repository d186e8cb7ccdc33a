/** @file
  The user's boot policy: the QX_UefiBootOrder and QX_LegacyBootOrder lists
  (with their enable switches), the QX_BootOptions device-class switches,
  and the predicates that decide whether an option may be booted.
**/
#pragma once
#include <Library/BootManagerLib/LoadOption.h>

// BBS table indexes that the platform's CSM gives to USB devices.
#define BBS_USB_INDEX_FIRST 18
#define BBS_USB_INDEX_LAST 20
// BBS device type of an embedded network device.
#define BBS_TYPE_EMBEDDED_NETWORK 6

#ifdef __cplusplus
extern "C" {
#endif

// Reads the three QX variables into the image's cache (again when Reload).
// TRUE only when all three were read with their proper sizes.
BOOLEAN EFIAPI LoadQxBootVariables(BOOLEAN Reload);

// The cached lists (Legacy TRUE: QX_LegacyBootOrder) and switches; NULL when
// the cache is not loaded. Count fields are already clamped to 25. The
// switches point at QX_BOOT_OPTIONS_SIZE bytes.
CONST QX_BOOT_ORDER *EFIAPI GetCachedQxBootOrder(BOOLEAN Legacy);
CONST UINT8 *EFIAPI GetCachedQxBootOptions(VOID);

// Removes the entry of OptionNumber from Order (the first one listing it);
// FALSE when no entry lists it (Order unchanged).
BOOLEAN EFIAPI QxBootOrderRemoveOption(QX_BOOT_ORDER *Order, UINT16 OptionNumber);
// The same on the named QX list variable, written back (attributes 7) when
// changed. EFI_NOT_FOUND when the variable is unreadable or does not list the
// number; otherwise the SetVariable status.
EFI_STATUS EFIAPI QxBootOrderDeleteOption(CONST CHAR16 *VariableName, UINT16 OptionNumber);

// TRUE when the path starts with a BBS node (5/1).
BOOLEAN EFIAPI IsBbsBootOption(CONST BOOT_OPTION *Option);
// The BBS index in the option's optional data; FALSE when it has none.
BOOLEAN EFIAPI GetBbsIndexOfOption(CONST BOOT_OPTION *Option, UINT16 *BbsIndex);

BOOLEAN EFIAPI IsOptionDisabledInQxOrder(CONST BOOT_OPTION *Option);
BOOLEAN EFIAPI IsUsbBootOption(CONST BOOT_OPTION *Option);
// TRUE when the last node before the end is IPv4 or IPv6.
BOOLEAN EFIAPI IsNetworkBootOption(CONST BOOT_OPTION *Option);
BOOLEAN EFIAPI IsOpticalBootOption(CONST BOOT_OPTION *Option);
BOOLEAN EFIAPI IsBootOptionAllowed(CONST BOOT_OPTION *Option);
// QX_BootOptions read afresh: byte 0 == 1.
BOOLEAN EFIAPI IsNetworkBootEnabled(VOID);
// The enable switch of the QX_LegacyBootOrder entry whose option holds BbsIndex;
// TRUE when the list is unreadable or no entry holds it.
BOOLEAN EFIAPI IsLegacyEntryEnabled(UINT16 BbsIndex);

#ifdef __cplusplus
}
#endif
