/** @file
  PASSWORD_STORE_PROTOCOL: the platform's keeper of the setup passwords
  ("AdminPW", "PowerOnPW") as 188-byte records, with its password policy.
  Changes stay pending until CompleteChanges. No member takes an interface
  pointer; members this system never calls are placeholders.

  PASSWORD_DIALOG_PROTOCOL: the platform's password prompt and button box.
  PASSWORD_CHANGE_NOTIFY_PROTOCOL: told when a password is created or cleared.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gPasswordStoreProtocolGuid = {
    0xdc6fb3a7, 0x45c9, 0x6444, {0xfc, 0xde, 0x37, 0x9c, 0x56, 0xad, 0x38, 0x7b}};
inline EFI_GUID gPasswordDialogProtocolGuid = {
    0x6cfcb09a, 0xa74d, 0x4cc2, {0xb5, 0x80, 0x50, 0xe5, 0x68, 0x79, 0x88, 0xcf}};
inline EFI_GUID gPasswordChangeNotifyProtocolGuid = {
    0x5cee1652, 0x7c4e, 0x4a1d, {0x8a, 0x77, 0x8a, 0x77, 0xbf, 0x5f, 0x1d, 0x2e}};

#define PASSWORD_RECORD_SIZE 188
#define ADMIN_PASSWORD_NAME u"AdminPW"
#define POWER_ON_PASSWORD_NAME u"PowerOnPW"

// EFI_SUCCESS stored; EFI_SECURITY_VIOLATION: the password breaks the policy.
typedef EFI_STATUS(EFIAPI *PASSWORD_SET)(IN CONST CHAR16 *Name, IN CONST CHAR16 *Password, IN OUT UINT32 *Reserved);
// EFI_SECURITY_VIOLATION policy; EFI_ACCESS_DENIED refused.
typedef EFI_STATUS(EFIAPI *PASSWORD_CHANGE)(IN UINT8 *Record, IN UINT8 Mode, IN CONST CHAR16 *NewPassword);
// TRUE when cleared.
typedef BOOLEAN(EFIAPI *PASSWORD_CLEAR)(IN UINT8 *Record);
// TRUE when Typed (Size bytes, 2 per character) is the record's password.
typedef BOOLEAN(EFIAPI *PASSWORD_VERIFY)(IN UINT8 *Record, IN UINT8 Mode, IN UINT8 Flags, IN CONST CHAR16 *Typed,
                                         IN UINTN Size);
// A pool buffer of the stored credential data (the caller wipes and frees it).
typedef EFI_STATUS(EFIAPI *PASSWORD_GET_CREDENTIAL_DATA)(OUT VOID **Buffer, OUT UINTN *Size);
// The record of Name; EFI_NOT_FOUND with *IsSet 0 when no password is set.
typedef EFI_STATUS(EFIAPI *PASSWORD_GET_RECORD)(IN CONST CHAR16 *Name, IN CONST CHAR16 *Reserved, IN OUT UINTN *Size,
                                                OUT UINT8 *Record, OUT UINT8 *IsSet);
// EFI_SUCCESS or EFI_ALREADY_STARTED: passwords may be changed.
typedef EFI_STATUS(EFIAPI *PASSWORD_QUERY_WRITE_ACCESS)(VOID);
typedef VOID(EFIAPI *PASSWORD_COMPLETE_CHANGES)(IN BOOLEAN Commit);
typedef EFI_STATUS(EFIAPI *PASSWORD_STORE_UNUSED)(VOID);

typedef struct {
  PASSWORD_SET SetPassword;                         // 0
  PASSWORD_CHANGE ChangePassword;                   // 1
  PASSWORD_CLEAR ClearPassword;                     // 2
  PASSWORD_VERIFY VerifyPassword;                   // 3
  PASSWORD_STORE_UNUSED Member4;                    // 4
  PASSWORD_STORE_UNUSED Member5;                    // 5
  PASSWORD_GET_CREDENTIAL_DATA GetCredentialData;   // 6
  PASSWORD_GET_RECORD GetPasswordRecord;            // 7
  PASSWORD_STORE_UNUSED Member8;                    // 8
  PASSWORD_STORE_UNUSED Member9;                    // 9
  PASSWORD_STORE_UNUSED Member10;                   // 10
  PASSWORD_STORE_UNUSED Member11;                   // 11
  PASSWORD_STORE_UNUSED Member12;                   // 12
  PASSWORD_QUERY_WRITE_ACCESS QueryWriteAccess;     // 13
  PASSWORD_COMPLETE_CHANGES CompleteChanges;        // 14
} PASSWORD_STORE_PROTOCOL;

// Member 0: a prompt of LineCount lines; the typed text in a pool buffer
// (*Password, *Length characters). EFI_ABORTED when cancelled.
typedef EFI_STATUS(EFIAPI *PASSWORD_DIALOG_READ)(IN CONST CHAR16 *Title, IN UINT8 LineCount, IN CHAR16 **Lines,
                                                 IN UINT8 Reserved, IN UINT16 MaxLength, OUT UINT16 *Length,
                                                 OUT CHAR16 **Password);
// Member 1: a box of LineCount lines with ButtonCount buttons; *Selected
// (when given) receives the chosen button.
typedef EFI_STATUS(EFIAPI *PASSWORD_DIALOG_BUTTONS)(IN CONST CHAR16 *Title, IN UINT8 LineCount, IN CHAR16 **Lines,
                                                    IN UINT8 ButtonCount, IN CHAR16 **Buttons, IN UINT8 DefaultIndex,
                                                    OUT UINT8 *Selected OPTIONAL);
typedef struct {
  PASSWORD_DIALOG_READ ReadPassword;  // 0
  PASSWORD_DIALOG_BUTTONS ShowNotice; // 1
} PASSWORD_DIALOG_PROTOCOL;

typedef VOID(EFIAPI *PASSWORD_CHANGED)(IN CONST CHAR16 *Name, IN BOOLEAN Created);
typedef struct {
  PASSWORD_CHANGED PasswordChanged;  // 0
} PASSWORD_CHANGE_NOTIFY_PROTOCOL;
