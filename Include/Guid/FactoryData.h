/** @file
  Factory and machine-unique data, and the setup option variables' vendor.

  QX_MUD and QX_TAGS are written by setup as UCS-2 text fields (width in
  characters, NUL padded, a full field carries no NUL); readers convert them
  and bound every field by its width and by the size the variable really has.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// Vendor of FactoryConfig, FactoryConfigFlags, MeoptionsFactoryConfigFlags, BuildId, QX_MUD, QxMfgErrorData.
// Guarded so that another header of the system may carry the same definition.
#ifndef QX_FACTORY_DATA_VARIABLE_GUID_DEFINED
#define QX_FACTORY_DATA_VARIABLE_GUID_DEFINED
inline EFI_GUID gFactoryDataVariableGuid = {
    0x20ab3eb1, 0x3c8f, 0x4a4c, {0xb8, 0x7e, 0x37, 0x24, 0x26, 0x06, 0x6d, 0x97}};
#endif
#include <Guid/SetupOptionsVariable.h>

#define QX_MUD_VARIABLE_NAME u"QX_MUD"
#define QX_TAGS_VARIABLE_NAME u"QX_TAGS"
#define FACTORY_CONFIG_VARIABLE_NAME u"FactoryConfig"
#define BUILD_ID_VARIABLE_NAME u"BuildId"

// Sizes of the two text variables (bytes): the feature-byte string of 250
// characters and the build id of 55 characters (+ NUL).
#define FACTORY_CONFIG_VARIABLE_SIZE 500
#define BUILD_ID_VARIABLE_SIZE 112

// Field widths in characters.
#define QX_MUD_SERIAL_NUMBER_CHARS 33
#define QX_MUD_SKU_NUMBER_CHARS 49
#define QX_MUD_FAMILY_CHARS 49
#define QX_MUD_BOARD_SERIAL_NUMBER_CHARS 15
#define QX_MUD_PRODUCT_NAME_CHARS 41
#define QX_TAGS_ASSET_TAG_CHARS 81
#define QX_TAGS_OWNERSHIP_TAG_CHARS 81

#pragma pack(push, 1)
// QX_MUD (gFactoryDataVariableGuid), 390 bytes.
typedef struct {
  CHAR16 SerialNumber[QX_MUD_SERIAL_NUMBER_CHARS];            // 0
  CHAR16 SkuNumber[QX_MUD_SKU_NUMBER_CHARS];                  // 66
  CHAR16 Family[QX_MUD_FAMILY_CHARS];                         // 164
  CHAR16 BoardSerialNumber[QX_MUD_BOARD_SERIAL_NUMBER_CHARS]; // 262 (System Board CT Number)
  CHAR16 ProductName[QX_MUD_PRODUCT_NAME_CHARS];              // 292
  EFI_GUID SystemUuid;                                        // 374; all 0xFF = erased
} QX_MUD;

// QX_TAGS (gSetupOptionsVariableGuid), 324 bytes.
typedef struct {
  CHAR16 AssetTag[QX_TAGS_ASSET_TAG_CHARS];          // 0 (Asset Tracking Number)
  CHAR16 OwnershipTag[QX_TAGS_OWNERSHIP_TAG_CHARS];  // 162
} QX_TAGS;
#pragma pack(pop)

static_assert(sizeof(QX_MUD) == 390);
static_assert(__builtin_offsetof(QX_MUD, SerialNumber) == 0);
static_assert(__builtin_offsetof(QX_MUD, SkuNumber) == 66);
static_assert(__builtin_offsetof(QX_MUD, Family) == 164);
static_assert(__builtin_offsetof(QX_MUD, BoardSerialNumber) == 262);
static_assert(__builtin_offsetof(QX_MUD, ProductName) == 292);
static_assert(__builtin_offsetof(QX_MUD, SystemUuid) == 374);
static_assert(sizeof(QX_TAGS) == 324);
static_assert(__builtin_offsetof(QX_TAGS, AssetTag) == 0);
static_assert(__builtin_offsetof(QX_TAGS, OwnershipTag) == 162);

// Error status code reported when QX_MUD's system UUID is erased (all 0xFF)
// and stays so for this boot: no generator, the generator failed, or the
// repaired data could not be written back. Class software, DXE boot-service
// driver subclass, an OEM operation code.
#define QX_STATUS_CODE_SYSTEM_UUID_ERASED 0x03058001u
