/** @file
  The volatile variables through which the setup driver hands display flags
  and run-time facts to the forms, the security options it reads, and the
  other small setup variables it reads or creates. All under
  gSetupOptionsVariableGuid unless said otherwise.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Guid/SetupOptionsVariable.h>

#define SETUP_MISC_MEM_FLAGS_NAME u"SetupMiscMemFlags"
#define SETUP_MEM_FLAGS_NAME u"SetupMemFlags"
#define SECURITY_MEM_FLAGS_NAME u"SecurtiyMemFlags"  // spelled so: the forms name it this way
#define MUD_AND_SYS_IDS_DISPLAY_NAME u"MudAndSysIdsDisplay"
#define RESTORE_APPLY_DISPLAY_NAME u"RestoreApplyDisplay"
#define PW_DISPLAY_NAME u"PwDisplay"
#define PLATFORM_SUPPORT_NAME u"PlatformSupport"
#define QX_CPU_FLAGS_NAME u"QxCpuFlags"

#define SETUP_MISC_MEM_FLAGS_SIZE 5
#define SETUP_MEM_FLAGS_SIZE 4
#define SECURITY_MEM_FLAGS_SIZE 9
#define MUD_AND_SYS_IDS_DISPLAY_SIZE 2
#define RESTORE_APPLY_DISPLAY_SIZE 4
#define PW_DISPLAY_SIZE 2
#define PLATFORM_SUPPORT_SIZE 39
#define QX_CPU_FLAGS_SIZE 6

// SetupMemFlags bytes.
#define SETUP_MEM_FLAGS_LONG_TEXT 0          // a system-information text was longer than 50 characters
#define SETUP_MEM_FLAGS_FEATURE_LINES 1      // lines the feature byte takes (1-5)
#define SETUP_MEM_FLAGS_ONE_PAGE_INFO 2      // set by the platform
#define SETUP_MEM_FLAGS_HDD_MODE_2 3         // HddOptions byte 0 is 2
// SecurtiyMemFlags byte 7: manufacturing mode is on.
#define SECURITY_MEM_FLAGS_MANUFACTURING 7
// PlatformSupport bytes with their own meaning here.
#define PLATFORM_SUPPORT_QUERY_ANSWER 27     // the platform query's function 0 answer
#define PLATFORM_SUPPORT_MICROCODE_LOAD 7    // non-zero: load the microcode revision before reading it

// The platform's feature record behind PlatformSupport.
#define PLATFORM_FEATURE_RECORD_SIZE 32

// Other setup variables.
#define HDD_OPTIONS_NAME u"HddOptions"
#define TEXT_MODE_UEFI_DRIVER_NAME u"QX_IsTextModeUefiDriver"
#define SMC_IN_PROGRESS_NAME u"SmcInProgress"
#define BIOS_INSTALL_DATE_NAME u"BiosInstallDate"
#define QX_SECURITY_OPTIONS_NAME u"QX_SecurityOptions"
#define QX_BOOT_OPTIONS_SIZE 6
#define QX_BOOT_OPTIONS_FAST_BOOT 2          // byte 2: Fast Boot checkbox
#define FACTORY_CONFIG_FLAGS_NAME u"FactoryConfigFlags"
#define TPM_OPTIONS_NAME u"TpmOptions"
#define TPM_OPTIONS_SIZE 4

// "BornOnDate": 8 ASCII digits YYYYMMDD. Its vendor is this system's choice.
#define BORN_ON_DATE_NAME u"BornOnDate"
#define BORN_ON_DATE_SIZE 8
inline EFI_GUID gBornOnDateVariableGuid = {
    0x5b0e8c43, 0x27d1, 0x4f96, {0xa3, 0x5e, 0x1c, 0x84, 0x9b, 0x60, 0x7f, 0x2d}};

#pragma pack(push, 1)
// QX_SecurityOptions, 15 bytes.
typedef struct {
  UINT16 MinimumPasswordLength;  // 0
  UINT8 SymbolRequired;          // 2
  UINT8 NumberRequired;          // 3
  UINT8 UpperCaseRequired;       // 4
  UINT8 LowerCaseRequired;       // 5
  UINT8 SpacesAllowed;           // 6
  UINT8 Reserved[4];             // 7-10
  UINT8 ClearPasswordJumperPolicy;  // 11: 1 = creating a password needs the jumper
  UINT8 MenuPasswordPolicy[3];   // 12-14
} QX_SECURITY_OPTIONS;
#pragma pack(pop)
static_assert(sizeof(QX_SECURITY_OPTIONS) == 15);
static_assert(__builtin_offsetof(QX_SECURITY_OPTIONS, ClearPasswordJumperPolicy) == 11);
