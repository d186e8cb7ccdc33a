/** @file
  HII Database: package lists registered by drivers (forms, strings, fonts,
  keyboard layouts), found by handle, by package type or by package-list GUID,
  exported byte for byte, and watched through package notifications.
**/
#pragma once
#include <Uefi/UefiSpec.h>
#include <Uefi/UefiHii.h>

inline EFI_GUID gEfiHiiDatabaseProtocolGuid = {
    0xef9fc172, 0xa1b2, 0x4693, {0xb3, 0x27, 0x6d, 0x32, 0xfc, 0x41, 0x60, 0x42}};

typedef struct _EFI_HII_DATABASE_PROTOCOL EFI_HII_DATABASE_PROTOCOL;

// Keyboard layouts are carried as opaque records: no module reads their keys.
typedef struct {
  // Length in bytes of the whole record, including the descriptors that follow the fixed fields,
  // so sizeof this type is not the size of a layout.
  UINT16 LayoutLength;
  EFI_GUID Guid;
  // Byte offset from the start of this record to its description text, which lies beyond the
  // descriptors; it is not a pointer.
  UINT32 LayoutDescriptorStringOffset;
  // Number of descriptors that follow; eight bits limit a layout to 255.
  UINT8 DescriptorCount;
  // EFI_KEY_DESCRIPTOR Descriptors[];
} EFI_HII_KEYBOARD_LAYOUT;

// The database calls this function from inside its own operation, so it should only take note of
// the change and not modify the database. PackageGuid has a meaning only for GUID-type packages.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NOTIFY)(IN UINT8 PackageType, IN CONST EFI_GUID *PackageGuid,
                                                     IN CONST EFI_HII_PACKAGE_HEADER *Package,
                                                     IN EFI_HII_HANDLE Handle,
                                                     IN EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);

// Handle identifies the new list in the calls that follow, so the driver must keep it to update or
// remove its packages. DriverHandle is the value GetPackageListHandle later gives back.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_NEW_PACK)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                      IN CONST EFI_HII_PACKAGE_LIST_HEADER *PackageList,
                                                      IN EFI_HANDLE DriverHandle OPTIONAL,
                                                      OUT EFI_HII_HANDLE *Handle);
// The list's handle is dead after a successful removal; string and form lookups that still use it
// fail.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REMOVE_PACK)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                         IN EFI_HII_HANDLE Handle);
// Replacement goes by package type: existing packages of a type present in PackageList are dropped
// and the new ones added, while other types stay. Handle remains valid, so its holders need not be
// told.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UPDATE_PACK)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                         IN EFI_HII_HANDLE Handle,
                                                         IN CONST EFI_HII_PACKAGE_LIST_HEADER *PackageList);
// HandleBufferLength counts bytes, not handles: with 8-byte handles, 24 means three. When the
// buffer is too small it returns the size needed, so callers usually ask once with 0, allocate,
// and ask again. PackageGuid must be NULL unless PackageType is the GUID type.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_LIST_PACKS)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                        IN UINT8 PackageType, IN CONST EFI_GUID *PackageGuid,
                                                        IN OUT UINTN *HandleBufferLength,
                                                        OUT EFI_HII_HANDLE *Handle);
// A NULL Handle exports all package lists one after another; step through them by the length in
// each list header. BufferSize follows the same ask, allocate, ask again pattern.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_EXPORT_PACKS)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                          IN EFI_HII_HANDLE Handle, IN OUT UINTN *BufferSize,
                                                          OUT EFI_HII_PACKAGE_LIST_HEADER *Buffer);
// Keep NotifyHandle: it is the only key UnregisterPackageNotify accepts. A driver that unloads
// without unregistering leaves the database calling into freed code.
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_REGISTER_NOTIFY)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                             IN UINT8 PackageType, IN CONST EFI_GUID *PackageGuid,
                                                             IN EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                                             IN EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
                                                             OUT EFI_HANDLE *NotifyHandle);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_UNREGISTER_NOTIFY)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                               IN EFI_HANDLE NotificationHandle);
// The length is a UINT16 count of bytes, so one call can return at most 65535 / 16 = 4095 GUIDs.
typedef EFI_STATUS(EFIAPI *EFI_HII_FIND_KEYBOARD_LAYOUTS)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                          IN OUT UINT16 *KeyGuidBufferLength,
                                                          OUT EFI_GUID *KeyGuidBuffer);
// A NULL KeyGuid asks for the current layout. KeyboardLayoutLength is in bytes and returns the
// size needed when the buffer is short.
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_KEYBOARD_LAYOUT)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                        IN CONST EFI_GUID *KeyGuid,
                                                        IN OUT UINT16 *KeyboardLayoutLength,
                                                        OUT EFI_HII_KEYBOARD_LAYOUT *KeyboardLayout);
// Selects a layout by GUID and carries no layout data, so the layout must already be in the
// database through a package list.
typedef EFI_STATUS(EFIAPI *EFI_HII_SET_KEYBOARD_LAYOUT)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                        IN CONST EFI_GUID *KeyGuid);
typedef EFI_STATUS(EFIAPI *EFI_HII_DATABASE_GET_PACK_HANDLE)(IN CONST EFI_HII_DATABASE_PROTOCOL *This,
                                                             IN EFI_HII_HANDLE PackageListHandle,
                                                             OUT EFI_HANDLE *DriverHandle);

// The order of these pointers is fixed by the protocol; a swap would still compile in places where
// the types match, yet call the wrong service.
struct _EFI_HII_DATABASE_PROTOCOL {
  EFI_HII_DATABASE_NEW_PACK NewPackageList;
  EFI_HII_DATABASE_REMOVE_PACK RemovePackageList;
  EFI_HII_DATABASE_UPDATE_PACK UpdatePackageList;
  EFI_HII_DATABASE_LIST_PACKS ListPackageLists;
  EFI_HII_DATABASE_EXPORT_PACKS ExportPackageLists;
  EFI_HII_DATABASE_REGISTER_NOTIFY RegisterPackageNotify;
  EFI_HII_DATABASE_UNREGISTER_NOTIFY UnregisterPackageNotify;
  EFI_HII_FIND_KEYBOARD_LAYOUTS FindKeyboardLayouts;
  EFI_HII_GET_KEYBOARD_LAYOUT GetKeyboardLayout;
  EFI_HII_SET_KEYBOARD_LAYOUT SetKeyboardLayout;
  EFI_HII_DATABASE_GET_PACK_HANDLE GetPackageListHandle;
};
