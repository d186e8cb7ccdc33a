/** @file
  Vendor GUID of the architectural variables (Boot####, BootOrder, ConIn, ...).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

/* Being inline, the definition can sit in a header included by many sources and still be one
   object. It is not const, so its address fits parameters taking a plain EFI_GUID pointer. */
inline EFI_GUID gEfiGlobalVariableGuid = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};

/* The u prefix makes these CHAR16 strings. */
#define EFI_BOOT_ORDER_VARIABLE_NAME u"BootOrder"
#define EFI_BOOT_NEXT_VARIABLE_NAME u"BootNext"
#define EFI_BOOT_CURRENT_VARIABLE_NAME u"BootCurrent"
#define EFI_TIME_OUT_VARIABLE_NAME u"Timeout"
#define EFI_PLATFORM_LANG_VARIABLE_NAME u"PlatformLang"
#define EFI_LANG_VARIABLE_NAME u"Lang"
#define EFI_CON_IN_VARIABLE_NAME u"ConIn"
#define EFI_CON_OUT_VARIABLE_NAME u"ConOut"
#define EFI_ERR_OUT_VARIABLE_NAME u"ErrOut"
#define EFI_OS_INDICATIONS_VARIABLE_NAME u"OsIndications"
#define EFI_OS_INDICATIONS_SUPPORT_VARIABLE_NAME u"OsIndicationsSupported"
