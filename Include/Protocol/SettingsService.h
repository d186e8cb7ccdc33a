/** @file
  The platform's SMM settings service and the protocols its providers offer.

  The service reads and changes setup values at run time, by name and path,
  without the setup pages. A provider registers a defaults table for its
  setup variable (SETTINGS_DEFAULTS_PROTOCOL), the settings it offers
  (SETTINGS_REGISTRATION_PROTOCOL), and serves the service through a
  SETTING_DEFAULTS_HANDLER_PROTOCOL and a SETTING_HANDLER_PROTOCOL installed
  under its own GUID. Values are read and written on a byte range of the
  provider's variable through SETTING_VALUE_PROTOCOL; whole variables through
  SETTINGS_VARIABLE_PROTOCOL. Every member takes the service's Context (an
  opaque session of the service: the live values or a pending change set).

  The service's records hold pointers and keep their natural layout. None of
  the service members carries a This pointer.

  Chosen here (the service leaves them open): every GUID of this header, the
  member signatures beyond the arguments the providers pass, and the
  value-provider request record (SETTING_PROVIDER_REQUEST).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// Value kind of every setting row of the providers: a byte range of the variable.
#define SETTING_VALUE_KIND_BYTES 2u

// Setting handler protocol GUIDs of the three providers (the entries' HandlerGuid).
inline EFI_GUID gProcessorOptionsSettingGuid = {
    0x581611a9, 0x4421, 0x40a4, {0xa0, 0x01, 0x03, 0xd9, 0xb5, 0x9f, 0x96, 0x3a}};
inline EFI_GUID gVideoMemorySettingGuid = {
    0xa04e672a, 0x1cea, 0x4e10, {0xb8, 0x22, 0xc7, 0xa9, 0xb8, 0xe5, 0xea, 0x0a}};
inline EFI_GUID gVideoDeviceSettingGuid = {
    0x2a3b18c1, 0x49b5, 0x4e11, {0x82, 0x28, 0x8a, 0xd9, 0x50, 0x06, 0x22, 0x87}};

// What the service hands a value provider: Direct = 1 asks for the variable
// as the SMM variable service holds it (no session), else through the
// settings variable service with the given context.
typedef struct {
  UINT8 Slot;    // the service slot (1-4) the value is wanted for
  UINT8 Direct;
  UINT8 Reserved[6];
} SETTING_PROVIDER_REQUEST;

// Returns, in *Value, a pool copy of the default to use (Size bytes of the
// entry; the service frees it).
typedef EFI_STATUS(EFIAPI *SETTING_VALUE_PROVIDER)(VOID *Context, CONST SETTING_PROVIDER_REQUEST *Request,
                                                   VOID **Value);

typedef struct {
  CHAR16 *VariableName;
  EFI_GUID *VendorGuid;
  VOID *DefaultValue;       // the built-in default bytes
  UINT64 Size;
  SETTING_VALUE_PROVIDER Provider[3];  // NULL when absent
} SETTING_DEFAULTS_ENTRY;

typedef struct {
  UINT64 Reserved0;         // 0
  CHAR16 *Name;
  CHAR16 *Path;
  UINT8 *State;             // the provider's byte, starts 0, left to the service
  UINT64 Reserved1;         // 0
  UINT64 Reserved2;         // 0
  UINT16 Offered;           // registered only while set
  UINT16 Restricted;        // must not be changed, or withdrawn
  EFI_GUID *HandlerGuid;    // the provider's SETTING_HANDLER_PROTOCOL
  UINT64 SettingId;
} SETTING_ENTRY;

typedef struct {
  CHAR16 **Options;
  UINT64 Count;
} SETTING_OPTION_LIST;

// ---- the service ---------------------------------------------------------------------

// Entries[Index] with Options[Index], Count of them.
typedef EFI_STATUS(EFIAPI *SETTINGS_REGISTER_SETTING)(SETTING_ENTRY *Entries, SETTING_OPTION_LIST *Options,
                                                      UINTN Count);
typedef struct {
  SETTINGS_REGISTER_SETTING RegisterSetting;
} SETTINGS_REGISTRATION_PROTOCOL;

typedef EFI_STATUS(EFIAPI *SETTINGS_REGISTER_DEFAULTS_TABLE)(SETTING_DEFAULTS_ENTRY *Entries, UINTN Count);
typedef EFI_STATUS(EFIAPI *SETTINGS_DEFAULTS_SLOT)(VOID *Context, SETTING_DEFAULTS_ENTRY *Entries, UINTN Count);
typedef struct {
  SETTINGS_REGISTER_DEFAULTS_TABLE RegisterDefaultsTable;  // slot 0
  SETTINGS_DEFAULTS_SLOT LoadFactoryDefaults;              // slot 1
  SETTINGS_DEFAULTS_SLOT DefaultsAction2;                  // slot 2
  SETTINGS_DEFAULTS_SLOT LoadCustomDefaults;               // slot 3
  SETTINGS_DEFAULTS_SLOT DefaultsAction4;                  // slot 4
} SETTINGS_DEFAULTS_PROTOCOL;

typedef EFI_STATUS(EFIAPI *SETTING_GET_VALUE)(VOID *Context, CHAR16 *VariableName, EFI_GUID *VendorGuid,
                                              UINT64 Offset, UINT32 ValueKind, UINT64 Size, VOID *Out);
typedef EFI_STATUS(EFIAPI *SETTING_SET_VALUE)(VOID *Context, CHAR16 *VariableName, EFI_GUID *VendorGuid,
                                              UINT64 Offset, UINT32 ValueKind, UINT64 Size, VOID *In);
typedef struct {
  SETTING_GET_VALUE GetValue;
  SETTING_SET_VALUE SetValue;
} SETTING_VALUE_PROTOCOL;

// As the variable services, within the service's Context (NULL: the live variables).
typedef EFI_STATUS(EFIAPI *SETTINGS_GET_VARIABLE)(VOID *Context, CHAR16 *Name, EFI_GUID *VendorGuid,
                                                  UINT32 *Attributes, UINTN *DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *SETTINGS_SET_VARIABLE)(VOID *Context, CHAR16 *Name, EFI_GUID *VendorGuid,
                                                  UINT32 Attributes, UINTN DataSize, VOID *Data);
typedef struct {
  SETTINGS_GET_VARIABLE GetVariable;
  SETTINGS_SET_VARIABLE SetVariable;
} SETTINGS_VARIABLE_PROTOCOL;

inline EFI_GUID gSettingsRegistrationProtocolGuid = {
    0x947afcfa, 0x8a28, 0x41dc, {0xac, 0xb0, 0xd3, 0x33, 0x00, 0xaf, 0x59, 0x9b}};
inline EFI_GUID gSettingsDefaultsProtocolGuid = {
    0x4af595d8, 0xcbac, 0x4051, {0x83, 0x27, 0xae, 0xa8, 0x69, 0x5f, 0xe5, 0x4b}};
inline EFI_GUID gSettingValueProtocolGuid = {
    0x5ac4d078, 0x1f75, 0x4ec3, {0x86, 0xf6, 0x20, 0x56, 0xe0, 0xb9, 0x2c, 0xdc}};
inline EFI_GUID gSettingsVariableProtocolGuid = {
    0x19c5b0f5, 0x8966, 0x47ed, {0x93, 0x2e, 0x73, 0x89, 0xb3, 0x4d, 0x65, 0xfb}};

// ---- what the providers offer ----------------------------------------------------------

typedef EFI_STATUS(EFIAPI *SETTING_HANDLER_GET)(UINT64 SettingId, VOID *Context, VOID *Out);
typedef EFI_STATUS(EFIAPI *SETTING_HANDLER_SET)(UINT64 SettingId, VOID *Context, VOID *In);
typedef EFI_STATUS(EFIAPI *SETTING_HANDLER_RESERVED)(UINT64 SettingId, VOID *Context, VOID *Value);
// Slots 3 and 4 act on the pending-change copy ("<name>F10Repset").
typedef struct {
  SETTING_HANDLER_GET GetSetting;
  SETTING_HANDLER_SET SetSetting;
  SETTING_HANDLER_RESERVED Reserved;
  SETTING_HANDLER_GET GetRepsetSetting;
  SETTING_HANDLER_SET SetRepsetSetting;
} SETTING_HANDLER_PROTOCOL;

typedef EFI_STATUS(EFIAPI *SETTING_DEFAULTS_HANDLER)(VOID *Context);
typedef struct {
  SETTING_DEFAULTS_HANDLER LoadFactoryDefaults;  // slot 0
  SETTING_DEFAULTS_HANDLER LoadCustomDefaults;   // slot 1
  SETTING_DEFAULTS_HANDLER DefaultsHook2;        // slot 2
  SETTING_DEFAULTS_HANDLER DefaultsHook3;        // slot 3
  SETTING_DEFAULTS_HANDLER DefaultsHook4;        // slot 4
} SETTING_DEFAULTS_HANDLER_PROTOCOL;

inline EFI_GUID gSettingDefaultsHandlerProtocolGuid = {
    0x56480b6c, 0x2dcf, 0x4a58, {0x93, 0x0a, 0x6d, 0x95, 0xb6, 0xf5, 0xab, 0x3a}};

// The name suffix of the pending-change copy of a provider's variable.
#define SETTING_REPSET_SUFFIX u"F10Repset"
