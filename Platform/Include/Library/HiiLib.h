/** @file
  HII helpers for module code: package lists in and out of the database,
  strings by id in the platform language, the handles of the database, the
  best-language match, the configuration header of a variable store, the
  browser's uncommitted variable-store copy, and opcode buffers for form
  updates between two labels.

  Every returned buffer is pool memory the caller frees (FreePool), and every
  opcode handle is released with HiiFreeOpCodeHandle.
**/
#pragma once
#include <Uefi.h>
#include <Uefi/UefiHii.h>
#include <Uefi/UefiInternalFormRepresentation.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- package lists ----
// Registers one package list under PackageListGuid made of the packages of
// every blob given ("UINT32 length + packages", NULL ends the list). NULL when
// the database is missing, the memory runs out or the database refuses it.
EFI_HII_HANDLE EFIAPI HiiAddPackages(IN CONST EFI_GUID *PackageListGuid, IN EFI_HANDLE DeviceHandle OPTIONAL, ...);
VOID EFIAPI HiiRemovePackages(IN EFI_HII_HANDLE HiiHandle);
// Every package list of the database (PackageListGuid NULL), or those
// registered under PackageListGuid, in registration order; NULL-terminated
// pool array, NULL when none.
EFI_HII_HANDLE *EFIAPI HiiGetHiiHandles(IN CONST EFI_GUID *PackageListGuid OPTIONAL);

// ---- strings ----
// The string in Language, or (Language NULL) in the best match of the
// platform language among the package list's languages, else in its first
// language. NULL when missing.
EFI_STRING EFIAPI HiiGetString(IN EFI_HII_HANDLE HiiHandle, IN EFI_STRING_ID StringId,
                               IN CONST CHAR8 *Language OPTIONAL);
// Sets StringId (0: a new id) in each language of SupportedLanguages
// (";"-separated; NULL: every language of the package list). Returns the id,
// 0 on failure.
EFI_STRING_ID EFIAPI HiiSetString(IN EFI_HII_HANDLE HiiHandle, IN EFI_STRING_ID StringId, IN CONST EFI_STRING String,
                                  IN CONST CHAR8 *SupportedLanguages OPTIONAL);
// The ";"-separated languages of the package list (pool), NULL when none.
CHAR8 *EFIAPI HiiGetSupportedLanguages(IN EFI_HII_HANDLE HiiHandle);
// The first of the requested languages (NULL-terminated CHAR8 * arguments, in
// order of preference) that matches SupportedLanguages (";"-separated RFC 4646
// tags, or a run of 3-letter ISO 639-2 codes when Iso639Language). A requested
// tag matches a supported one equal to it or to one of its prefixes ending
// before a '-' ("en-US" matches a supported "en"). Pool copy of the supported
// tag, NULL when none matches.
CHAR8 *EFIAPI GetBestLanguage(IN CONST CHAR8 *SupportedLanguages, IN UINTN Iso639Language, ...);

// ---- configuration ----
// "GUID=<32 hex>&NAME=<4 hex per character>&PATH=<device path bytes in hex>"
// (lowercase hex, bytes in memory order). NULL when DriverHandle has no
// device path or the memory runs out.
EFI_STRING EFIAPI HiiConstructConfigHdr(IN CONST EFI_GUID *Guid, IN CONST CHAR16 *Name OPTIONAL,
                                        IN EFI_HANDLE DriverHandle);
// The browser's uncommitted copy of a variable store (GUID and name both
// given, or both NULL for the browser's first store): BufferSize bytes into
// Buffer. FALSE when the browser does not hold it.
BOOLEAN EFIAPI HiiGetBrowserData(IN CONST EFI_GUID *VariableGuid OPTIONAL, IN CONST CHAR16 *VariableName OPTIONAL,
                                 IN UINTN BufferSize, OUT UINT8 *Buffer);
// Writes Buffer into the browser's copy: the whole store, or only the
// elements of RequestElement ("OFFSET=<hex>&WIDTH=<hex>[&...]", a leading '&'
// allowed). FALSE on failure.
BOOLEAN EFIAPI HiiSetBrowserData(IN CONST EFI_GUID *VariableGuid OPTIONAL, IN CONST CHAR16 *VariableName OPTIONAL,
                                 IN UINTN BufferSize, IN CONST UINT8 *Buffer,
                                 IN CONST CHAR16 *RequestElement OPTIONAL);

// ---- opcode buffers ----
// A growing buffer of opcodes. Every create routine returns the new opcode's
// address inside the buffer (valid until the next create), NULL when the
// memory runs out or an argument is invalid.
VOID *EFIAPI HiiAllocateOpCodeHandle(VOID);
VOID EFIAPI HiiFreeOpCodeHandle(IN VOID *OpCodeHandle);
// Bytes and length of the opcodes collected so far.
UINT8 *EFIAPI HiiOpCodeHandleBuffer(IN VOID *OpCodeHandle);
UINTN EFIAPI HiiOpCodeHandleLength(IN VOID *OpCodeHandle);
UINT8 *EFIAPI HiiCreateRawOpCodes(IN VOID *OpCodeHandle, IN UINT8 *RawBuffer, IN UINTN RawBufferSize);
UINT8 *EFIAPI HiiCreateEndOpCode(IN VOID *OpCodeHandle);
// A GUID extension opcode of OpCodeSize bytes (at least 18): GuidOpCode's
// bytes after the 18-byte header are copied when given, zeros otherwise.
UINT8 *EFIAPI HiiCreateGuidOpCode(IN VOID *OpCodeHandle, IN CONST EFI_GUID *Guid, IN CONST VOID *GuidOpCode OPTIONAL,
                                  IN UINTN OpCodeSize);
// The platform's label extension (QX_IFR_GUID_LABEL) with Number.
UINT8 *EFIAPI HiiCreateLabelOpCode(IN VOID *OpCodeHandle, IN UINT16 Number);
UINT8 *EFIAPI HiiCreateOneOfOptionOpCode(IN VOID *OpCodeHandle, IN UINT16 StringId, IN UINT8 Flags, IN UINT8 Type,
                                         IN UINT64 Value);
UINT8 *EFIAPI HiiCreateDefaultOpCode(IN VOID *OpCodeHandle, IN UINT16 DefaultId, IN UINT8 Type, IN UINT64 Value);
UINT8 *EFIAPI HiiCreateActionOpCode(IN VOID *OpCodeHandle, IN EFI_QUESTION_ID QuestionId, IN EFI_STRING_ID Prompt,
                                    IN EFI_STRING_ID Help, IN UINT8 QuestionFlags, IN EFI_STRING_ID QuestionConfig);
UINT8 *EFIAPI HiiCreateSubTitleOpCode(IN VOID *OpCodeHandle, IN EFI_STRING_ID Prompt, IN EFI_STRING_ID Help,
                                      IN UINT8 Flags, IN UINT8 Scope);
UINT8 *EFIAPI HiiCreateTextOpCode(IN VOID *OpCodeHandle, IN EFI_STRING_ID Prompt, IN EFI_STRING_ID Help,
                                  IN EFI_STRING_ID TextTwo);
// A REF opcode (15 bytes) to FormId.
UINT8 *EFIAPI HiiCreateGotoOpCode(IN VOID *OpCodeHandle, IN EFI_FORM_ID FormId, IN EFI_STRING_ID Prompt,
                                  IN EFI_STRING_ID Help, IN UINT8 QuestionFlags, IN EFI_QUESTION_ID QuestionId);
// The three questions below get their defaults (DEFAULT opcodes) from
// DefaultsOpCodeHandle, and the one-of its options from OptionsOpCodeHandle;
// each is closed by an END opcode.
UINT8 *EFIAPI HiiCreateCheckBoxOpCode(IN VOID *OpCodeHandle, IN EFI_QUESTION_ID QuestionId,
                                      IN EFI_VARSTORE_ID VarStoreId, IN UINT16 VarOffset, IN EFI_STRING_ID Prompt,
                                      IN EFI_STRING_ID Help, IN UINT8 QuestionFlags, IN UINT8 CheckBoxFlags,
                                      IN VOID *DefaultsOpCodeHandle OPTIONAL);
UINT8 *EFIAPI HiiCreateNumericOpCode(IN VOID *OpCodeHandle, IN EFI_QUESTION_ID QuestionId,
                                     IN EFI_VARSTORE_ID VarStoreId, IN UINT16 VarOffset, IN EFI_STRING_ID Prompt,
                                     IN EFI_STRING_ID Help, IN UINT8 QuestionFlags, IN UINT8 NumericFlags,
                                     IN UINT64 Minimum, IN UINT64 Maximum, IN UINT64 Step,
                                     IN VOID *DefaultsOpCodeHandle OPTIONAL);
UINT8 *EFIAPI HiiCreateOneOfOpCode(IN VOID *OpCodeHandle, IN EFI_QUESTION_ID QuestionId, IN EFI_VARSTORE_ID VarStoreId,
                                   IN UINT16 VarOffset, IN EFI_STRING_ID Prompt, IN EFI_STRING_ID Help,
                                   IN UINT8 QuestionFlags, IN UINT8 OneOfFlags, IN VOID *OptionsOpCodeHandle,
                                   IN VOID *DefaultsOpCodeHandle OPTIONAL);

// ---- form updates ----
// In form FormId (of the form set FormSetGuid, any form set when NULL) of the
// package list, replaces the opcodes between the label that starts
// StartOpCodeHandle and the label that starts EndOpCodeHandle by the opcodes
// of StartOpCodeHandle after its label. Without EndOpCodeHandle they are
// inserted after the start label and nothing is removed.
// EFI_NOT_FOUND when the form or a label is missing.
EFI_STATUS EFIAPI HiiUpdateForm(IN EFI_HII_HANDLE HiiHandle, IN EFI_GUID *FormSetGuid OPTIONAL, IN EFI_FORM_ID FormId,
                                IN VOID *StartOpCodeHandle, IN VOID *EndOpCodeHandle OPTIONAL);

#ifdef __cplusplus
}
#endif
