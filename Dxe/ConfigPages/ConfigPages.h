/** @file
  ConfigPagesDxe: the setup's four form sets with their config access, the
  form-set and setup-string lookups, the display-flag variables, the
  question handlers and (later) the system-information strings and custom
  defaults.
**/
#pragma once
#include <Uefi.h>
#include <Guid/SetupDisplayFlags.h>
#include <Guid/SetupFormsets.h>
#include <Protocol/HiiConfigAccess.h>
#include <Protocol/SetupCallbackDispatch.h>
#include <Protocol/SetupFormsetHandle.h>

#define SETUP_FORMSET_SIGNATURE 0x49534D53ull  // "SMSI"
#define SETUP_FORMSET_COUNT 4

struct SETUP_FORMSET_TABLE_ROW {
  EFI_GUID *FormsetGuid;
  const UINT8 *Vfr;  // UINT32 total length, then the HII packages
};

struct SETUP_FORMSET_INSTANCE {
  UINT64 Signature;
  EFI_HANDLE DriverHandle;
  EFI_HII_HANDLE HiiHandle;
  EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
  EFI_GUID FormsetGuid;
};

struct SETUP_STRING_TABLE_ROW {
  UINT32 Index;
  EFI_GUID *PackageList;  // NULL: the first package list of the database
  UINT16 StringId;
};

struct SETUP_QUESTION_HANDLER_ENTRY {
  UINT64 QuestionId;
  SETUP_QUESTION_HANDLER Handler;
};

// ---- tables (ConfigPagesTables.cpp) ----
extern CONST SETUP_FORMSET_TABLE_ROW mSetupFormsetTable[SETUP_FORMSET_COUNT];
extern CONST SETUP_STRING_TABLE_ROW mSetupStringTable[];
extern CONST UINTN mSetupStringTableCount;
extern CONST SETUP_QUESTION_HANDLER_ENTRY mQuestionHandlerTable[];
extern CONST UINTN mQuestionHandlerCount;

// ---- entry and lookups (ConfigPagesEntry.cpp) ----
extern SETUP_FORMSET_INSTANCE *mSetupFormsets;
extern EFI_HII_HANDLE mSetupStringsHandle;
EFI_STATUS EFIAPI SetupFormsetEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_HII_HANDLE EFIAPI GetFormsetHiiHandle(EFI_GUID *FormsetGuid);
EFI_STATUS EFIAPI GetSetupStringId(UINT32 Index, EFI_HII_HANDLE *HiiHandle, EFI_STRING_ID *StringId);
VOID BuildPlatformSupport(VOID);
VOID EFIAPI RefreshPlatformSupportAtEndOfDxe(EFI_EVENT Event, VOID *Context);
// Reads Name/Guid into pool memory (*Data, *Size, *Attributes when given).
EFI_STATUS ReadVariablePool(CONST CHAR16 *Name, EFI_GUID *Guid, VOID **Data, UINTN *Size, UINT32 *Attributes);

// ---- system information (SystemInfo.cpp) ----
VOID EFIAPI UpdateSystemInfoStrings(EFI_EVENT Event, VOID *Context);

// ---- config access (ConfigAccess.cpp) ----
// A <ConfigHdr>'s vendor GUID and variable name (Name: pool, caller frees).
EFI_STATUS ParseConfigHdr(CONST CHAR16 *Config, EFI_GUID *Guid, CHAR16 **Name);
// TRUE when one of the four form sets declares a buffer store of this name and GUID.
BOOLEAN IsDeclaredStore(CONST EFI_GUID *Guid, CONST CHAR16 *Name);
EFI_STATUS EFIAPI SetupExtractConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Request,
                                     EFI_STRING *Progress, EFI_STRING *Results);
EFI_STATUS EFIAPI SetupRouteConfig(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, CONST EFI_STRING Configuration,
                                   EFI_STRING *Progress);
EFI_STATUS EFIAPI SetupCallback(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action,
                                EFI_QUESTION_ID QuestionId, UINT8 Type, EFI_IFR_TYPE_VALUE *Value,
                                EFI_BROWSER_ACTION_REQUEST *ActionRequest);

// ---- question handlers (QuestionHandlers.cpp) ----
extern BOOLEAN mPasswordChangedFlag;
VOID CompletePasswordChanges(BOOLEAN Commit);
BOOLEAN CheckAdminPassword(VOID);
EFI_STATUS CheckClearPasswordJumper(VOID);

// ---- the form-package walk (FormPackageWalk.cpp) ----
// Calls Visit for every EFI_IFR_VARSTORE opcode of the first form set of a
// forms package list (Opcodes: Size bytes from the FORM_SET opcode on).
// Opcodes shorter than 2 bytes or reaching past the data end the walk, and
// a store's name is read only within its opcode.
typedef BOOLEAN (*VARSTORE_VISIT)(CONST EFI_GUID *Guid, UINT16 VarStoreId, UINT16 Size, CONST CHAR8 *Name,
                                  UINTN NameMax, VOID *Context);
VOID WalkVarStores(CONST UINT8 *Opcodes, UINTN Size, VARSTORE_VISIT Visit, VOID *Context);
// The opcodes of the first forms package with a FORM_SET opcode in a
// "UINT32 length + packages" blob (Vfr) or an exported package list.
CONST UINT8 *FindFormSetOpcodes(CONST UINT8 *Packages, UINTN Size, UINTN *OpcodesSize);
