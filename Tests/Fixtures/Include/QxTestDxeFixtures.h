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

// At the end of DXE the DXE fixture writes this command to the software-SMI
// port; the SMM fixture's handler answers with the post code on port 0x80.
#define QX_TEST_SW_SMI_COMMAND 0x5A
#define QX_TEST_SMI_POST_CODE 0xA5
