/** @file
  What the DXE and SMM fixture modules share with the tests that load them.
**/
#pragma once
#include <Uefi.h>

inline EFI_GUID gQxTestDxeDriverFileGuid = {
    0x3c8e5a41, 0x7d2f, 0x4b19, {0x9e, 0x6a, 0x21, 0x5d, 0x84, 0x0f, 0xc3, 0x71}};
inline EFI_GUID gQxTestSmmDriverFileGuid = {
    0x8f14b2d7, 0x52c6, 0x4e0a, {0xa3, 0x9d, 0x6b, 0x07, 0xe1, 0x48, 0x2c, 0x95}};

// Installed by the DXE fixture.
inline EFI_GUID gQxTestDxeProtocolGuid = {
    0x6e2d4f18, 0x0b7a, 0x4c53, {0x8f, 0x21, 0x9a, 0x4e, 0x77, 0x03, 0xd6, 0xb2}};
typedef struct {
  UINT32 Signature;  // QX_TEST_DXE_SIGNATURE
} QX_TEST_DXE_PROTOCOL;
#define QX_TEST_DXE_SIGNATURE 0x54445851u  // "QXDT"
// Installed (NULL interface) by the constructor of the library the DXE
// fixture links, before the fixture's entry runs.
inline EFI_GUID gQxTestConstructorMarkGuid = {
    0x2f9c61d3, 0x8a47, 0x4e05, {0xb1, 0x3c, 0x6d, 0x52, 0x9e, 0x0a, 0x74, 0xc8}};

// At the end of DXE the DXE fixture writes this command to the software-SMI
// port; the SMM fixture's handler answers with the post code on port 0x80.
#define QX_TEST_SW_SMI_COMMAND 0x5A
#define QX_TEST_SMI_POST_CODE 0xA5

// Installed by the SMM fixture in the SMM protocol database: how many of
// those SMIs this copy of the driver has answered (its data lives in SMRAM).
inline EFI_GUID gQxTestSmmCounterProtocolGuid = {
    0x40fa7db4, 0x74d6, 0x46e0, {0x9b, 0x32, 0x2c, 0xae, 0x94, 0x3d, 0xfa, 0xf9}};
typedef struct {
  UINT32(EFIAPI *GetCount)(VOID);
} QX_TEST_SMM_COUNTER_PROTOCOL;

// The dependency-order drivers: the Z driver of each phase installs the
// protocol the A driver of that phase depends on (whose entry answers
// EFI_NOT_FOUND when run without it).
inline EFI_GUID gQxTestDepexProtocolGuid = {
    0x77ae5b8a, 0x9bdb, 0x426a, {0xa4, 0x70, 0xf6, 0x38, 0xd2, 0x8c, 0xbd, 0xdd}};
inline EFI_GUID gQxTestDepexSmmProtocolGuid = {
    0xa7e014a1, 0x690d, 0x4731, {0xb6, 0x60, 0x3c, 0x1d, 0xd8, 0xcb, 0x7a, 0x6b}};
inline EFI_GUID gQxTestDepexADxeFileGuid = {
    0x95cdf86e, 0x8316, 0x476c, {0xb9, 0x01, 0xb6, 0xde, 0xed, 0xe3, 0x8c, 0x29}};
inline EFI_GUID gQxTestDepexZDxeFileGuid = {
    0x1403dc2f, 0xb78b, 0x4d18, {0x9b, 0x3d, 0xff, 0x60, 0xb5, 0x51, 0x2d, 0xba}};
inline EFI_GUID gQxTestDepexASmmFileGuid = {
    0x1b812512, 0xa274, 0x4c09, {0xa2, 0x30, 0x87, 0x0e, 0x20, 0xb5, 0x72, 0x63}};
inline EFI_GUID gQxTestDepexZSmmFileGuid = {0x9473cace, 0x0921, 0x4df7, {0x8b, 0x46, 0x3b, 0x6e, 0x4a, 0xbd, 0x76, 0xa6}};

// The dialog fixture's file and the answers it keeps (volatile variable
// QX_TEST_DIALOG_RESULTS_NAME under gQxTestVariableGuid).
inline EFI_GUID gQxTestDialogDriverFileGuid = {
    0x2d6b9e70, 0x4f13, 0x4a8c, {0xb5, 0x92, 0x7e, 0x0c, 0x31, 0xa4, 0xd8, 0x65}};
#define QX_TEST_DIALOG_RESULTS_NAME u"QxTestDialogResults"
typedef struct {
  EFI_STATUS Message;
  EFI_STATUS Columns;
  EFI_STATUS MessageForm;  // the message with a form (shown when a key asks for it)
  EFI_STATUS Choice;
  UINT64 ChoiceValue;
  EFI_STATUS List;
  UINT64 ListValue;
  // The input dialogs (run only when a key asks for them). Hidden input is
  // kept as its length only.
  EFI_STATUS Input;
  UINT16 InputLength;
  BOOLEAN InputMatched;  // the typed text was QX_TEST_DIALOG_INPUT_TEXT
  EFI_STATUS Masked;
  UINT16 MaskedLength;
  EFI_STATUS Password;
  UINT16 PasswordLength;
  EFI_STATUS ListInput;
  UINT16 ListInputLength;
  UINT16 ListSelected;
  UINT64 ListChosen;  // the value OnSelect was last called with (all ones: never)
} QX_TEST_DIALOG_RESULTS;
#define QX_TEST_DIALOG_INPUT_TEXT u"ASSET-0042"
#define QX_TEST_DIALOG_LIST_ITEMS 30

// The OVMF platform fixture's volume of applications (the menus and the
// setup application), which it serves by file GUID from the files beside it.
inline EFI_GUID gQxTestOvmfAppVolumeGuid = {
    0x301698ee, 0xdf14, 0x4f24, {0x8c, 0x86, 0xcf, 0xc2, 0x20, 0x9f, 0x61, 0xa3}};
