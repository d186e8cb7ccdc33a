/** @file
  Variables the remote-management boot reads and writes, and the firmware
  files of its legacy option ROMs.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Guid/FactoryData.h>
#include <Guid/SetupOptionsVariable.h>
#include <Protocol/LegacyRegion2.h>

// "MeBiosExtensionSetup": the engine's setup extension's choices.
inline EFI_GUID gMeBiosExtensionSetupVariableGuid = {
    0xaf013532, 0xc828, 0x4fbd, {0x20, 0xae, 0xfe, 0xe6, 0xaf, 0xbe, 0xdd, 0x4e}};
#define ME_BIOS_EXTENSION_SETUP_NAME u"MeBiosExtensionSetup"
#define ME_BIOS_EXTENSION_SETUP_SIZE 26u
#define ME_BIOS_EXTENSION_SOL 10u          // byte; bit 0: serial-over-LAN allowed
#define ME_BIOS_EXTENSION_CIRA_PROMPT 13u  // byte; 1: the F4 prompt may be shown

// "MeoptionsFactoryConfigFlags" (vendor gFactoryDataVariableGuid), one byte:
// 0 withdraws remote assistance (F4).
#define ME_OPTIONS_FACTORY_FLAGS_NAME u"MeoptionsFactoryConfigFlags"
// Where the byte is handed to the ACPI code in the platform mailbox.
#define PLATFORM_NVS_MAILBOX_ME_FACTORY_FLAGS 0xC3u

// "MeOptions" (vendor gSetupOptionsVariableGuid).
#define ME_OPTIONS_NAME u"MeOptions"
#define ME_OPTIONS_SIZE 42u
#define ME_OPTIONS_SOL_TERMINAL 1u  // byte; non-zero VT100+, zero PC-ANSI

// "QX_DeviceOptions" (vendor gSetupOptionsVariableGuid).
#define QX_DEVICE_OPTIONS_NAME u"QX_DeviceOptions"
#define QX_DEVICE_OPTIONS_SIZE 5u
#define QX_DEVICE_OPTIONS_ROM_POLICY 3u  // byte: the option-ROM launch policy; 0 keeps Ethernet ROMs out

// "SecureBootEnable" and "RestoreBootSettings": secure boot switched off
// for a storage-redirection boot and the pending switch back.
inline EFI_GUID gSecureBootEnableVariableGuid = {
    0xf0a30bc7, 0xaf08, 0x4556, {0x99, 0xc4, 0x00, 0x10, 0x09, 0xc9, 0x3a, 0x44}};
#define SECURE_BOOT_ENABLE_NAME u"SecureBootEnable"
inline EFI_GUID gRestoreBootSettingsVariableGuid = {
    0x118b3c6f, 0x98d6, 0x4d05, {0x96, 0xb2, 0x90, 0xe4, 0xcb, 0xb7, 0x40, 0x34}};
#define RESTORE_BOOT_SETTINGS_NAME u"RestoreBootSettings"
#define RESTORE_BOOT_SETTINGS_ATTRIBUTES 3u  // non-volatile, boot-service access

// The legacy option-ROM images kept as firmware-volume files (raw sections).
inline EFI_GUID gLegacyRomFileEmbeddedGuid = {
    0xc865fbe5, 0x112c, 0xaf43, {0x9f, 0xae, 0x90, 0x5c, 0x50, 0xea, 0xb3, 0x8d}};
// The disabled entry names the legacy-region protocol's GUID as its file.
inline EFI_GUID &gLegacyRomFileSpareGuid = gEfiLegacyRegion2ProtocolGuid;

// Vendor of the ConIn backup kept while the remote console locks the keyboard.
inline EFI_GUID gRemoteConInBackupVariableGuid = {
    0xd9aaf1e5, 0xcd14, 0x4312, {0x9c, 0xa4, 0x85, 0xc3, 0x0a, 0xde, 0x43, 0xe8}};
