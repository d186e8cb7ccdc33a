/** @file
  Variables and records of the boot manager library that other modules read
  or write byte for byte: the load-option trailer, the QX boot-order lists,
  the QX boot switches, and the record of a failed variable write carried by
  a status code.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Guid/SetupOptionsVariable.h>

// Vendor of "HDDP": the cache of partitions that expanded hard-drive short forms before.
inline EFI_GUID gHddpVariableGuid = {0xfab7e9e1, 0x39dd, 0x4f2b, {0x84, 0x08, 0xe2, 0x0e, 0x90, 0x6c, 0xb6, 0xde}};

// Token space of the EFI PCD that asks for a reset when the memory-type
// information changed (token 2).
inline EFI_GUID gMemoryTypeResetPcdTokenSpaceGuid = {
    0xb3351379, 0x4f3d, 0x406e, {0x92, 0x4d, 0x8e, 0x5b, 0x68, 0x67, 0x33, 0x60}};

// Type of the extended data of the "variable write failed" error code.
inline EFI_GUID gSetVariableErrorDataGuid = {
    0x5e0b9c9a, 0x7f3d, 0x4c61, {0x9a, 0x2e, 0x41, 0x0b, 0x6d, 0x3c, 0x88, 0x17}};

// The Startup Menu application, started from its firmware-volume file.
inline EFI_GUID gPrebootChooserAppFileGuid = {
    0x9d8243e8, 0x8381, 0x453d, {0xac, 0xeb, 0xc3, 0x50, 0xee, 0x77, 0x57, 0xca}};

#define QX_UEFI_BOOT_ORDER_VARIABLE_NAME u"QX_UefiBootOrder"
#define QX_LEGACY_BOOT_ORDER_VARIABLE_NAME u"QX_LegacyBootOrder"
#define QX_BOOT_OPTIONS_VARIABLE_NAME u"QX_BootOptions"

#pragma pack(push, 1)

// ---- load-option trailer ---------------------------------------------------------------
// The last 8 bytes of every Boot####/Driver#### this library writes.
#define BOOT_OPTION_TRAILER_SIGNATURE 0x51585349u  // "ISXQ"
typedef struct {
  UINT32 Flags;
  UINT32 Signature;
} BOOT_OPTION_TRAILER;
static_assert(sizeof(BOOT_OPTION_TRAILER) == 8, "trailer size");

#define BOOT_TRAILER_MANAGED 0x00000001u   // kept in step with its device by the refresh
#define BOOT_TRAILER_EXCLUDED 0x00000002u  // left out of the refresh's matching
#define BOOT_TRAILER_ABSORBED 0x00000004u  // took over the auto-created option of its device
#define BOOT_TRAILER_CATEGORY_SHIFT 3
#define BOOT_TRAILER_CATEGORY_MASK 0x000007F8u  // bits 3-10
#define BOOT_TRAILER_IDENTITY_SHIFT 11
#define BOOT_TRAILER_IDENTITY_MASK 0x07FFF800u  // bits 11-26
#define BOOT_TRAILER_HIDDEN 0x08000000u         // bit 27: never booted
// Device categories (bits 3-10).
#define BOOT_CATEGORY_OTHER 0u      // not a block device
#define BOOT_CATEGORY_REMOVABLE 1u  // removable media (or a BBS CD-ROM entry)
#define BOOT_CATEGORY_FIXED 2u      // fixed disk (or any other BBS entry)
#define BOOT_TRAILER_CATEGORY(Flags) (((Flags) & BOOT_TRAILER_CATEGORY_MASK) >> BOOT_TRAILER_CATEGORY_SHIFT)

// ---- QX_UefiBootOrder / QX_LegacyBootOrder ---------------------------------------------------
#define QX_BOOT_ORDER_MAX_ENTRIES 25
typedef struct {
  UINT16 Count;                                     // listed entries; above 25 reads as 25
  UINT8 Order[QX_BOOT_ORDER_MAX_ENTRIES];           // 1-based entry indexes in display order, 0 unused
  UINT16 OptionNumber[QX_BOOT_ORDER_MAX_ENTRIES];   // #### of each entry's Boot####
  UINT8 ListEnabled;                                // 0: this kind of boot is off
  UINT8 Reserved;
  UINT8 EntryEnabled[QX_BOOT_ORDER_MAX_ENTRIES];    // 0: the entry's option is off
} QX_BOOT_ORDER;
static_assert(sizeof(QX_BOOT_ORDER) == 104, "QX_BOOT_ORDER size");
static_assert(__builtin_offsetof(QX_BOOT_ORDER, Order) == 2, "QX_BOOT_ORDER.Order");
static_assert(__builtin_offsetof(QX_BOOT_ORDER, OptionNumber) == 27, "QX_BOOT_ORDER.OptionNumber");
static_assert(__builtin_offsetof(QX_BOOT_ORDER, ListEnabled) == 77, "QX_BOOT_ORDER.ListEnabled");
static_assert(__builtin_offsetof(QX_BOOT_ORDER, EntryEnabled) == 79, "QX_BOOT_ORDER.EntryEnabled");

// ---- QX_BootOptions -----------------------------------------------------------------------
#define QX_BOOT_OPTIONS_SIZE 6
#define QX_BOOT_OPTIONS_NETWORK 0  // == 1: network (PXE) boot enabled
#define QX_BOOT_OPTIONS_FAST_BOOT 2
#define QX_BOOT_OPTIONS_STARTUP_DELAY 3
#define QX_BOOT_OPTIONS_CDROM 4    // non-zero: CD-ROM boot allowed
#define QX_BOOT_OPTIONS_USB 5      // non-zero: USB storage boot allowed

#pragma pack(pop)

// ---- data of the "variable write failed" error code ------------------------------------------
// Followed by the variable name (NUL included) and the data that was to be written.
typedef struct {
  EFI_GUID VendorGuid;
  UINTN NameSize;
  UINTN DataSize;
  EFI_STATUS SetStatus;
  UINT32 Attributes;
  UINT32 Reserved;
} SET_VARIABLE_ERROR_DATA;
#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__)
static_assert(sizeof(SET_VARIABLE_ERROR_DATA) == 48, "SET_VARIABLE_ERROR_DATA size");
#endif

// Status codes of the boot manager library.
#define BM_STATUS_CODE_READY_TO_BOOT 0x03051001u   // progress: before ReadyToBoot
#define BM_STATUS_CODE_LOAD_ERROR 0x03051002u      // error: image not found or not loaded
#define BM_STATUS_CODE_START_ERROR 0x03051003u     // error: StartImage returned an error
#define BM_STATUS_CODE_LOAD_IMAGE 0x03058000u      // progress: before LoadImage
#define BM_STATUS_CODE_START_IMAGE 0x03058001u     // progress: before StartImage
#define BM_STATUS_CODE_SET_VARIABLE 0x03058002u    // error: a variable write failed

// The whole optional data of an option the boot manager created itself for a
// device it found (an "auto-created" option).
inline EFI_GUID gAutoCreatedBootOptionGuid = {
    0x8108ac4e, 0x9f11, 0x4d59, {0x85, 0x0e, 0xe2, 0x1a, 0x52, 0x2c, 0x59, 0xb2}};
