/** @file
  The setup form sets (Main, Security, Advanced, UEFI Drivers), their class
  GUIDs and the package list of the setup strings added on its own.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gSetupUefiDriversFormsetGuid = {
    0x23d6d0fe, 0x1f6f, 0x4260, {0x8a, 0xe2, 0x5e, 0x97, 0xbf, 0x09, 0xb0, 0xc9}};
inline EFI_GUID gSetupAdvancedFormsetGuid = {
    0x61f90f18, 0x922d, 0x4f5a, {0xba, 0x21, 0x5d, 0x11, 0xed, 0x8d, 0xd1, 0xd5}};
inline EFI_GUID gSetupSecurityFormsetGuid = {
    0xd6e5d4dd, 0x1537, 0x4680, {0xb8, 0x04, 0x67, 0x6f, 0xb7, 0xe3, 0x6d, 0xb5}};
inline EFI_GUID gSetupMainFormsetGuid = {
    0x4d2b0b66, 0x3c1e, 0x4115, {0xb8, 0x10, 0x30, 0xef, 0x86, 0x69, 0xeb, 0x08}};

// The class GUID of the Main, Security and Advanced form sets, and that of UEFI Drivers.
inline EFI_GUID gSetupFormsetClassGuid = {
    0x940591d7, 0xbf74, 0x4a56, {0xaf, 0xac, 0xf7, 0xa0, 0x2b, 0xea, 0xe0, 0x23}};
inline EFI_GUID gSetupDriversFormsetClassGuid = {
    0xe58809f8, 0xfbc1, 0x48e2, {0x88, 0x3a, 0xa3, 0x0f, 0xdc, 0x4b, 0x44, 0x1e}};

// The setup strings registered without a device handle: the setup driver's
// own lookups go to this list.
inline EFI_GUID gSetupStringsPackageListGuid = {
    0xa0a3fec9, 0xfe9d, 0x4ce7, {0x8d, 0xb4, 0x9c, 0x54, 0xf3, 0xf1, 0x9e, 0x5a}};

// The browser's tab classes of the four form sets (Main opens the system
// information; the others are this system's choice).
#define SETUP_CLASS_MAIN 193u
#define SETUP_CLASS_SECURITY 194u
#define SETUP_CLASS_ADVANCED 200u
#define SETUP_CLASS_UEFI_DRIVERS 201u
