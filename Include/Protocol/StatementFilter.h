/** @file
  The platform's statement filters: any number of instances, each asked by
  the setup browser whether a statement of a form is hidden, grayed or
  locked. A filter reads what it needs of the statement through the
  accessor it is handed and writes its verdict into the state.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Uefi/UefiHii.h>

inline EFI_GUID gStatementFilterProtocolGuid = {
    0x7e8095e9, 0x1a22, 0x45e4, {0xb3, 0xe6, 0xde, 0xe1, 0x4a, 0xd5, 0x8b, 0x23}};

typedef struct {
  BOOLEAN Hidden;
  BOOLEAN Grayed;
  BOOLEAN Selectable;
} STATEMENT_STATE;

#pragma pack(push, 1)
typedef struct {
  EFI_HII_HANDLE HiiHandle;   // package list of the statement's form set
  UINT16 FormSetTitleId;
  UINT16 FormInfoWord;
  UINT16 PromptId;            // a ONE_OF_OPTION's option string
  UINT16 Reserved;
  CHAR16 *VarStoreName;       // pool copy, freed by the browser
  EFI_GUID VarStoreGuid;
} STATEMENT_INFO;
#pragma pack(pop)
static_assert(sizeof(VOID *) != 8 || sizeof(STATEMENT_INFO) == 40, "STATEMENT_INFO is 40 bytes on X64");

// Fills Info for Statement (the record the filter was handed).
typedef EFI_STATUS(EFIAPI *STATEMENT_INFO_GETTER)(VOID *Statement, STATEMENT_INFO *Info);

// Opcode: the statement's IFR opcode. On EFI_SUCCESS *State holds the verdict.
typedef EFI_STATUS(EFIAPI *STATEMENT_FILTER_CHECK)(UINT8 Opcode, VOID *Statement, STATEMENT_INFO_GETTER GetInfo,
                                                   STATEMENT_STATE *State);

typedef struct {
  STATEMENT_FILTER_CHECK Check;
} STATEMENT_FILTER_PROTOCOL;
