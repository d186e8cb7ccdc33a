/** @file
  Token numbers of the platform's dynamic PCD database that the system's
  modules read or write, named by what they hold. PcdLib's names
  (PcdGetBool(PcdUsbHostControllersConnected)) come from the _PCD_TOKEN_
  definitions; the board-hook modules write theirs by the PCD_ names.
**/
#pragma once

// ---- boot manager and user interface (all BOOLEAN) --------------------------
// TRUE: update the memory-type information before booting a boot option.
#define _PCD_TOKEN_PcdMemoryTypeInfoUpdate 18u
// TRUE: switch the pointer mode to 2 around booting from a BitLocker disk
// when the factory flag asks for it.
#define _PCD_TOKEN_PcdPostErrorPointerModeSwitch 315u
// TRUE once the USB host controllers were connected in this boot (a fast
// boot leaves them unconnected until a dialog or a boot needs them).
#define _PCD_TOKEN_PcdUsbHostControllersConnected 317u
// TRUE: a pre-boot authentication is expected in this boot.
#define _PCD_TOKEN_PcdPrebootAuthExpected 318u
// TRUE once a hotkey prompt was shown.
#define _PCD_TOKEN_PcdHotkeyPromptShown 320u
// Token 0x20000022 of gFirmwareUiPcdTokenSpaceGuid (BOOLEAN): TRUE while a
// full-screen firmware screen (setup, a dialog, the POST error screens) is up.
#define _PCD_TOKEN_PcdFirmwareUiActive 0x20000022u
// Token 0x40000004 of gStartupMenuPcdTokenSpaceGuid (BOOLEAN, written by the
// platform): TRUE hides the BIOS Setup item of the Startup Menu.
#define _PCD_TOKEN_PcdStartupMenuSetupHidden 0x40000004u

// ---- hardware warnings ----------------------------------------------------------
// BOOLEAN: a setup-password-mode cover warning was reported while an
// administrator password exists (the platform reads it).
#define _PCD_TOKEN_PcdCoverWarnNeedsPassword 322u
// BOOLEAN: the SMM hardware monitor watches the hood (cover mode not off and a
// sensor installed); set by the cover-removal driver, read by the monitor at entry.
#define _PCD_TOKEN_PcdHoodSensorMonitor 327u
// UINT8: n = 1-20 selects EC RAM 311 + n as temperature 1 / 2 of the monitor's
// query; other values keep its defaults.
#define _PCD_TOKEN_PcdEcTemperatureSensor1 328u
#define _PCD_TOKEN_PcdEcTemperatureSensor2 329u

// ---- remote-management boot -------------------------------------------------------
// BOOLEAN: the remote console locked the keyboard for this boot.
#define _PCD_TOKEN_PcdRemoteKeyboardLocked 331u
// BOOLEAN: the storage-redirection device was admitted on its port.
#define _PCD_TOKEN_PcdStorageRedirectionDeviceActive 332u

// ---- processor SMM feature layer (all BOOLEAN, read once at the SMM CPU driver's start)
#define _PCD_TOKEN_PcdSmmCpuFeature1Enable 311u        // per-processor feature bit 1 (MSR 0x17D bit 56)
#define _PCD_TOKEN_PcdSmmCpuMsrSaveStateEnable 312u    // MSR-based save state
#define _PCD_TOKEN_PcdSmmCpuFeature2Enable 313u        // per-processor feature bit 2 (MSR 0x17D bit 59)
#define _PCD_TOKEN_PcdSmmCpuFeature3Enable 314u        // per-processor feature bit 3

// ---- identity and firmware version ------------------------------------------
#define _PCD_TOKEN_PcdSmbiosBoardId 262u               // UINT16, read; 0 = unknown
#define _PCD_TOKEN_PcdFirmwareBuildNumberString 302u   // pointer: CHAR16 "%04d" of BuildNumber, 10 bytes
#define _PCD_TOKEN_PcdFirmwareVendorString 303u        // pointer: CHAR16 vendor name
#define _PCD_TOKEN_PcdFirmwareMajorVersion 321u        // UINT16
#define _PCD_TOKEN_PcdFirmwareVersion 324u             // UINT32: Major << 16 | Minor
// Token 1 of gQxPlatformPcdTokenSpaceGuid: the size of the flash part (UINT32).
#define _PCD_TOKEN_PcdFlashAreaSize 1u

// ---- USB-C port policy (read once at the port policy's start) ------------------
// Adapter classes: the values the adapter's class resolves to (UINT16).
#define _PCD_TOKEN_PcdUsbcAdapterClassLow 4u       // EC class code 00/01, or the sense pin low
#define _PCD_TOKEN_PcdUsbcAdapterClassMid 5u       // EC class code 10, the sense pin high, or source 2
#define _PCD_TOKEN_PcdUsbcAdapterClassHigh 6u      // EC class code 11
// Where the adapter's class comes from (UINT8): 0 the EC, 1 the sense pin, 2 fixed mid, other none.
#define _PCD_TOKEN_PcdUsbcAdapterClassSource 7u
// The class the board's regular power budget is made for (UINT16).
#define _PCD_TOKEN_PcdUsbcAdapterClassRegular 8u
// Enable masks of the EC's USB-C alert sources 0xE60, 0xE61, 0xE62 (UINT8).
#define _PCD_TOKEN_PcdUsbcPowerAlertMask 9u
#define _PCD_TOKEN_PcdUsbcPowerBackAlertMask 10u
#define _PCD_TOKEN_PcdUsbcPortsAlertMask 11u
// Platform power limit, bits 14:0 of MSR 0x65C (UINT16): the normal and the reduced one.
#define _PCD_TOKEN_PcdPlatformPowerLimit 12u
#define _PCD_TOKEN_PcdPlatformPowerLimitReduced 13u

// ---- board-hook modules -------------------------------------------------------
// Hook list and dispatchers.
#define PCD_BOARD_ID_RECORD            253u  // pointer: BOARD_ID_RECORD
#define PCD_BOARD_HOOK_TABLE_LIST      293u  // UINT32: address of BOARD_HOOK_TABLE_LIST, 0 none
#define PCD_EARLY_BOARD_HOOK_DISPATCHER 19u  // UINT32
#define PCD_LATE_BOARD_HOOK_DISPATCHER  20u  // UINT64 (high half 0)

// Early configuration. Tables are a pointer token and, where named _COUNT,
// a UINT16 entry count. The outside readers give the board flags their
// meaning; the names say which step writes them.
#define PCD_BOARD_FLAG_A               15u   // boards 0x0A, 0x1A and the board hooks
#define PCD_BOARD_FLAG_B               16u   // always FALSE
#define PCD_EARLY_TABLE_A              21u   // selected by board id
#define PCD_EARLY_TABLE_A_COUNT        22u
#define PCD_EARLY_TABLE_B              23u
#define PCD_EARLY_TABLE_B_COUNT        24u
#define PCD_COMMON_TABLE_A             25u   // 24 entries on every board
#define PCD_COMMON_TABLE_B             26u
#define PCD_COMMON_TABLE_A_COUNT       27u
#define PCD_COMMON_TABLE_B_COUNT       28u
#define PCD_BOARD_TABLE_C              29u   // selected by board id and hub generation
#define PCD_BOARD_TABLE_C_COUNT        30u
#define PCD_BOARD_TABLE_D              31u
#define PCD_BOARD_TABLE_D_COUNT        32u
#define PCD_COMMON_TABLE_E             33u   // 61 entries on every board
#define PCD_COMMON_TABLE_E_COUNT       34u
#define PCD_COMMON_TABLE_F             35u
#define PCD_COMMON_TABLE_F_COUNT       36u
#define PCD_BOARD_CLASS                70u   // UINT8
#define PCD_BOARD_CLASS_COMPANION      71u   // UINT16
#define PCD_BOARD_TABLE_G              72u   // pointer only
#define PCD_BOARD_TABLE_H              73u   // pointer only
#define PCD_BOARD_TABLE_I              74u   // 24 entries
#define PCD_BOARD_TABLE_I_COUNT        75u
#define PCD_BOARD_TABLE_J              76u   // 16 entries
#define PCD_BOARD_TABLE_J_COUNT        77u
#define PCD_BOARD_FLAG_78              78u
#define PCD_BOARD_FLAG_79              79u
#define PCD_PORT_DESCRIPTOR_FIRST      82u   // 10 x {BOOLEAN present, UINT8 width, UINT32 pad id} up to 111
#define PCD_PORT_DESCRIPTOR_COUNT      10u
#define PCD_PORT_DESCRIPTOR_TOKENS      3u
#define PCD_PORT_DESCRIPTOR_PRESENT     0u   // offsets inside one port's descriptor
#define PCD_PORT_DESCRIPTOR_WIDTH       1u
#define PCD_PORT_DESCRIPTOR_PAD         2u
#define PCD_PORT_PARAMETER            112u
#define PCD_SPD_ADDRESS_FIRST         115u   // 115-118: SMBus addresses of the four SPD devices
#define PCD_BOARD_SELECTOR            119u   // UINT8: 0, 1 or 2
#define PCD_PORT_MAP_FIRST            120u   // 120-151
#define PCD_PORT_MAP_ENTRIES           32u
#define PCD_PORT_MAP_COMPANION        152u
#define PCD_LANE_DESCRIPTOR_FIRST     153u   // 153-168
#define PCD_LANE_COUNT                 16u
#define PCD_LANE_BYTE_FIRST           169u   // 169-194: per-lane values
#define PCD_LANE_BYTE_COUNT            26u
#define PCD_BOARD_VALUES              195u   // 195-197: three UINT32 board values
#define PCD_BOARD_FLAG_198            198u
#define PCD_BOARD_FLAG_199            199u
#define PCD_BOARD_FLAG_200            200u
#define PCD_BOARD_MASK_201            201u   // UINT64
#define PCD_BOARD_FLAG_202            202u
#define PCD_BOARD_FLAG_203            203u
#define PCD_EXTRA_TABLE               251u   // board 0x45 only
#define PCD_EXTRA_TABLE_COUNT         252u

// Late configuration.
#define PCD_LATE_TABLE_37              37u   // 35, 32 or 36 entries
#define PCD_LATE_TABLE_37_COUNT        38u
#define PCD_BOARD_VERB_TABLE           41u   // HD-audio verb tables of the board
#define PCD_BOARD_VERB_TABLE_2         42u
#define PCD_BOARD_VERB_TABLE_3         43u
#define PCD_COMMON_VERB_TABLE_1        44u   // the same on every board
#define PCD_COMMON_VERB_TABLE_2        45u
#define PCD_COMMON_VERB_TABLE_3        46u
#define PCD_CPU_VERB_TABLE             47u   // chosen by processor
#define PCD_GPIO_TABLE                 48u   // the board's main GPIO table
#define PCD_GPIO_TABLE_COUNT           49u
#define PCD_GPIO_TABLE_2               50u   // a second GPIO table for some boards
#define PCD_GPIO_TABLE_2_COUNT         51u
#define PCD_LATE_TABLE_52              52u
#define PCD_LATE_TABLE_53              53u
#define PCD_SMALL_TABLE_54             54u
#define PCD_SMALL_TABLE_54_COUNT       55u
#define PCD_SMALL_TABLE_56             56u
#define PCD_SMALL_TABLE_56_COUNT       57u
#define PCD_S3_GATED_TABLE             58u   // left out on an S3 resume when "Setup" asks
#define PCD_SMALL_TABLE_59             59u
#define PCD_SMALL_TABLE_59_COUNT       60u
#define PCD_SMALL_TABLE_61             61u
#define PCD_SMALL_TABLE_61_COUNT       62u
#define PCD_LATE_FLAG_63               63u   // boards 0x0A, 0x1A
#define PCD_LATE_FLAG_64               64u   // board 0x23
#define PCD_LATE_FLAG_65               65u   // board 0x21
#define PCD_LATE_FLAG_66               66u   // board 0x61
#define PCD_LATE_FLAG_67               67u   // board 0x62
#define PCD_LATE_FLAG_68               68u   // board 0x50, board hook 44
#define PCD_LATE_FLAG_69               69u   // boards 0x20, 0x21, 0x61, 0x62, board hooks 04 and 0B
#define PCD_WAKE_PAD_1                204u   // 22 tokens: the first ACPI wake-pad description
#define PCD_WAKE_PAD_2                226u   // 22 tokens: the second
#define PCD_WAKE_PAD_TOKENS            22u
#define PCD_BOARD_FEATURE             248u   // BOOLEAN
#define PCD_BOARD_FEATURE_PARAMETER_1 249u
#define PCD_BOARD_FEATURE_PARAMETER_2 250u
#define PCD_LATE_CALLBACK             257u   // UINT32
#define PCD_LATE_CALLBACK_COMPANION   258u
#define PCD_LATE_FLAG_263             263u
#define PCD_LATE_FLAG_264             264u
#define PCD_LATE_VALUE_265            265u
#define PCD_EXTRA_FLAG_295            295u
#define PCD_EXTRA_TABLE_296           296u
#define PCD_EXTRA_TABLE_296_COUNT     297u
#define PCD_EXTRA_VALUE_298           298u
#define PCD_EXTRA_VALUE_299           299u

// Offsets inside a wake-pad description (add to PCD_WAKE_PAD_1 or _2).
#define WAKE_PAD_KIND        0u   // UINT32
#define WAKE_PAD_MODE        1u   // UINT8
#define WAKE_PAD_COUNT       2u   // UINT8
#define WAKE_PAD_RESERVED    3u   // UINT8
#define WAKE_PAD_PAD         4u   // UINT32
#define WAKE_PAD_ENABLED     6u   // BOOLEAN
#define WAKE_PAD_LEVEL      12u   // UINT8
#define WAKE_PAD_PAD2       14u   // UINT32
#define WAKE_PAD_PAD2_ON    15u   // BOOLEAN
#define WAKE_PAD_METHOD     17u   // UINT32 "_Exx" little-endian
#define WAKE_PAD_DEVICE     18u   // UINT16
#define WAKE_PAD_PARAM      19u   // UINT8
#define WAKE_PAD_GPE        20u   // UINT32
#define WAKE_PAD_SHARED     21u   // BOOLEAN
