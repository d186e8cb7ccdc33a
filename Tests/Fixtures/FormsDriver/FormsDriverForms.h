// What the forms fixture's generators and its driver share: the form-set
// GUIDs, the store, the question ids.
#pragma once
#include <Uefi.h>

inline constexpr EFI_GUID kQxFormsMainGuid = {
    0x6d3a91f4, 0x2c58, 0x4e07, {0xb1, 0x9a, 0x44, 0x0e, 0x7c, 0xd2, 0x85, 0x3b}};
inline constexpr EFI_GUID kQxFormsAdvancedGuid = {
    0xe24b0c7a, 0x91d6, 0x4a3f, {0x8c, 0x05, 0x6f, 0x1b, 0xa9, 0x37, 0xd0, 0x62}};
// The store both form sets declare: QxTestFormsSetup under this GUID.
inline constexpr EFI_GUID kQxFormsStoreGuid = {
    0x38c7e5d1, 0x0a4f, 0x4b92, {0x9e, 0x63, 0x15, 0x7d, 0x2b, 0xc8, 0x40, 0xf9}};
#define QX_FORMS_STORE_NAME "QxTestFormsSetup"
#define QX_FORMS_STORE_SIZE 32
#define QX_FORMS_STORE_ID 1
// Questions with callbacks.
#define QX_FORMS_FRENCH_QUESTION 0x2001  // switches PlatformLang to fr-FR
#define QX_FORMS_MARK_QUESTION 0x2002    // writes 0x5A at offset 3 of the store
#define QX_FORMS_MARK_OFFSET 3
#define QX_FORMS_MARK_VALUE 0x5A
#define QX_FORMS_FLAG_QUESTION 0x1001
// The Advanced tab's questions: a numeric, an ordered list of three, a
// clock-backed date and a checkbox with help.
#define QX_FORMS_LEVEL_OFFSET 4
#define QX_FORMS_ORDER_OFFSET 5
#define QX_FORMS_ORDER_COUNT 3
#define QX_FORMS_QUIET_OFFSET 12
#define QX_FORMS_LONG_STATEMENTS 40
// The package lists the driver adds.
inline EFI_GUID gQxFormsMainListGuid = {
    0x0b6f2e93, 0x7c41, 0x4d2a, {0x95, 0x18, 0xe3, 0x4a, 0x60, 0x2c, 0x9f, 0x71}};
inline EFI_GUID gQxFormsAdvancedListGuid = {
    0xc5a8d017, 0x3e92, 0x4b6c, {0xa2, 0x7d, 0x58, 0x91, 0x0f, 0xe6, 0x4b, 0x2d}};
// A volatile variable under the store's GUID: the question ids of the
// callbacks, in call order (UINT16 each).
#define QX_FORMS_CALLBACKS_NAME u"QxTestFormsCallbacks"
