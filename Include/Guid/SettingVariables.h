/** @file
  The setup variables of the setting providers, their layouts and defaults
  (vendor gSetupOptionsVariableGuid unless noted), and the two HOBs the
  graphics provider reads.

  Chosen here: the two HOB GUIDs.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Guid/SetupOptionsVariable.h>

#define SETTING_VARIABLE_ATTRIBUTES 7u  // non-volatile, boot-service and run-time access

// IntelTechnologiesOptions, 12 bytes.
#define INTEL_TECHNOLOGIES_OPTIONS_NAME u"IntelTechnologiesOptions"
#define INTEL_TECHNOLOGIES_OPTIONS_SIZE 12
#define ITO_VTX 0
#define ITO_VTD 1
#define ITO_TXT 2
#define ITO_VTX_REQUEST 3
#define ITO_VTD_REQUEST 4
#define ITO_TXT_AVAILABLE 5
#define ITO_HYPERTHREADING 6
#define ITO_HYPERTHREADING_AVAILABLE 7
#define ITO_TURBO 8
#define ITO_TURBO_AVAILABLE 9
#define ITO_MULTIPROCESSOR 10
#define ITO_MULTIPROCESSOR_AVAILABLE 11

// PlatformConfigurationChange (UINT32, attributes 3): 2 after a forced virtualization change.
#define PLATFORM_CONFIGURATION_CHANGE_NAME u"PlatformConfigurationChange"
#define PLATFORM_CONFIGURATION_CHANGE_VIRTUALIZATION 2u
inline EFI_GUID gPlatformConfigurationChangeGuid = {
    0xe3cacf62, 0x3062, 0x4e1d, {0x97, 0x8e, 0x46, 0x80, 0x7a, 0xb9, 0x74, 0x7d}};

// Read by the processor provider (TpmOptions: setup; the two flags: vendor gFactoryDataVariableGuid).
#define TPM_OPTIONS_NAME u"TpmOptions"
#define FACTORY_CONFIG_FLAGS_NAME u"FactoryConfigFlags"
#define FACTORY_CONFIG_FLAGS_SIZE 24
#define FACTORY_CONFIG_FLAGS_TXT_WITHDRAWN 4
#define MEOPTIONS_FACTORY_CONFIG_FLAGS_NAME u"MeoptionsFactoryConfigFlags"

// UmaVideoMemory, 13 bytes: stored size value, offered, range code.
#define UMA_VIDEO_MEMORY_NAME u"UmaVideoMemory"
#define UMA_VIDEO_MEMORY_SIZE 13
#define UMA_VALUE 0
#define UMA_OFFERED 1
#define UMA_RANGE_CODE 2

#define GFX_INIT_SETUP_NAME u"GfxInitSetup"
#define GFX_INIT_SETUP_SIZE 14

// IgdPolicy2Setup, 17 bytes: integrated video on, the VGA boot device (0 integrated, n slot n).
#define IGD_POLICY2_SETUP_NAME u"IgdPolicy2Setup"
#define IGD_POLICY2_SETUP_SIZE 17
#define IGD_INTEGRATED_VIDEO 0
#define IGD_VGA_BOOT_DEVICE 1

// QxAioPanelConfigurations, 13 bytes (bytes 0 and 1 read).
#define AIO_PANEL_CONFIGURATIONS_NAME u"QxAioPanelConfigurations"
#define AIO_PANEL_CONFIGURATIONS_SIZE 13

// GfxFactoryConfigFlags (1 byte, vendor gFactoryDataVariableGuid).
#define GFX_FACTORY_CONFIG_FLAGS_NAME u"GfxFactoryConfigFlags"

// HOB data bytes: the video-memory default asks for "Auto" (37) and is valid (38);
// the graphics policy's byte 184 = 0 keeps the video-memory setting off.
#define VIDEO_MEMORY_DEFAULT_HOB_AUTO 37
#define VIDEO_MEMORY_DEFAULT_HOB_VALID 38
#define VIDEO_MEMORY_DEFAULT_HOB_SIZE 39
#define GRAPHICS_POLICY_HOB_UMA_ALLOWED 184
#define GRAPHICS_POLICY_HOB_SIZE 185
inline EFI_GUID gVideoMemoryDefaultHobGuid = {
    0x4f842271, 0xc044, 0x48cf, {0x8e, 0x64, 0xd0, 0x29, 0x70, 0x78, 0x94, 0xfc}};
inline EFI_GUID gGraphicsPolicyHobGuid = {
    0xd852fc75, 0xb47e, 0x4845, {0x86, 0x1b, 0x0e, 0x28, 0x25, 0xcd, 0xed, 0x60}};
