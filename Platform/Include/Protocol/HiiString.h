/** @file
  HII String: strings of the string packages of a package list, by id and
  language (new, get, set), and the languages a package list carries.
**/
#pragma once
#include <Uefi/UefiSpec.h>
#include <Uefi/UefiHii.h>

inline EFI_GUID gEfiHiiStringProtocolGuid = {
    0x0fd96974, 0x23aa, 0x4cdc, {0xb9, 0xcb, 0x98, 0xd1, 0x77, 0x50, 0x32, 0x2a}};

typedef struct _EFI_HII_STRING_PROTOCOL EFI_HII_STRING_PROTOCOL;

/* StringId is an output: the database picks the number. To add a translation of the same text,
   pass that id to SetString with the other language; a second NewString would create a separate
   id. LanguageName matters when Language is new to the list. */
typedef EFI_STATUS(EFIAPI *EFI_HII_NEW_STRING)(IN CONST EFI_HII_STRING_PROTOCOL *This,
                                               IN EFI_HII_HANDLE PackageList, OUT EFI_STRING_ID *StringId,
                                               IN CONST CHAR8 *Language, IN CONST CHAR16 *LanguageName OPTIONAL,
                                               IN CONST EFI_STRING String,
                                               IN CONST EFI_FONT_INFO *StringFontInfo OPTIONAL);
/* Language comes before PackageList here, unlike in NewString and SetString. StringSize is in
   bytes and includes the terminator: "Boot" needs (4 + 1) x 2 = 10. A short buffer returns the
   needed size. */
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_STRING)(IN CONST EFI_HII_STRING_PROTOCOL *This, IN CONST CHAR8 *Language,
                                               IN EFI_HII_HANDLE PackageList, IN EFI_STRING_ID StringId,
                                               OUT EFI_STRING String, IN OUT UINTN *StringSize,
                                               OUT EFI_FONT_INFO **StringFontInfo OPTIONAL);
/* The id must already exist; this call changes text and does not allocate ids. */
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_STRING)(IN CONST EFI_HII_STRING_PROTOCOL *This,
                                               IN EFI_HII_HANDLE PackageList, IN EFI_STRING_ID StringId,
                                               IN CONST CHAR8 *Language, IN CONST EFI_STRING String,
                                               IN CONST EFI_FONT_INFO *StringFontInfo OPTIONAL);
/* The result is one CHAR8 string with semicolons between language codes. "en-US;fr-FR" takes 11
   characters plus the terminator, so LanguagesSize must be at least 12. */
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_LANGUAGES)(IN CONST EFI_HII_STRING_PROTOCOL *This,
                                                  IN EFI_HII_HANDLE PackageList, IN OUT CHAR8 *Languages,
                                                  IN OUT UINTN *LanguagesSize);
/* PrimaryLanguage must be a single code from the list GetLanguages returns, not the whole list. */
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_2ND_LANGUAGES)(IN CONST EFI_HII_STRING_PROTOCOL *This,
                                                      IN EFI_HII_HANDLE PackageList, IN CONST CHAR8 *PrimaryLanguage,
                                                      IN OUT CHAR8 *SecondaryLanguages,
                                                      IN OUT UINTN *SecondaryLanguagesSize);

/* Implementations fill this table in exactly this order, since callers bind to offsets and not to
   names. */
struct _EFI_HII_STRING_PROTOCOL {
  EFI_HII_NEW_STRING NewString;
  EFI_HII_GET_STRING GetString;
  EFI_HII_SET_STRING SetString;
  EFI_HII_GET_LANGUAGES GetLanguages;
  EFI_HII_GET_2ND_LANGUAGES GetSecondaryLanguages;
};
