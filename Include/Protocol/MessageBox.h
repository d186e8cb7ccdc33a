/** @file
  The platform's message box: a framed message with a set of keys that close
  it. Produced outside the system; the boot manager library shows the Secure
  Boot refusal through it.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// A key word names a key that closes the box: scan code in the high 16 bits,
// character in the low 16 bits (0x000D0000 is Enter as the library passes it).
#define MESSAGE_BOX_KEY_ENTER 0x000D0000u

// Shows Title and the first LineCount entries of Lines (a NULL-terminated
// array), then waits for one of the KeyCount key words at Keys when Wait is
// TRUE; *Result receives the key word that closed the box.
typedef EFI_STATUS(EFIAPI *MESSAGE_BOX_SHOW)(CHAR16 *Title, CHAR16 **Lines, UINTN LineCount, UINT32 *Keys,
                                             UINTN KeyCount, BOOLEAN Beep, UINTN TimeoutSeconds, UINT32 *Result,
                                             BOOLEAN Wait);

typedef struct {
  MESSAGE_BOX_SHOW Show;  // member 0
} MESSAGE_BOX_PROTOCOL;

inline EFI_GUID gMessageBoxProtocolGuid = {
    0x496d558c, 0xb5b4, 0x44e5, {0x83, 0xde, 0x47, 0xca, 0xc8, 0xf0, 0xcd, 0x2d}};
