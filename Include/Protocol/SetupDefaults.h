/** @file
  SETUP_DEFAULTS_PROTOCOL: the platform's service that applies and keeps the
  setup defaults. Every member takes one SETUP_DEFAULTS_REQUEST and no
  interface pointer.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gSetupDefaultsProtocolGuid = {
    0xb62097bb, 0x458d, 0x48fe, {0xb1, 0x0e, 0x17, 0x73, 0xb0, 0x43, 0x5b, 0x52}};

#pragma pack(push, 1)
// One entry of a request; callers here always send {4, 0, 0}.
typedef struct {
  UINT32 Kind;
  UINT32 Reserved;
  UINT64 Data;
} SETUP_DEFAULTS_ENTRY;
// A count (1) and a pointer to the entries.
typedef struct {
  UINT64 Count;
  SETUP_DEFAULTS_ENTRY *Entries;
} SETUP_DEFAULTS_REQUEST;
#pragma pack(pop)
static_assert(sizeof(SETUP_DEFAULTS_ENTRY) == 16);
static_assert(sizeof(VOID *) != 8 || sizeof(SETUP_DEFAULTS_REQUEST) == 16);
#define SETUP_DEFAULTS_ENTRY_KIND 4u

typedef EFI_STATUS(EFIAPI *SETUP_DEFAULTS_ACTION)(IN SETUP_DEFAULTS_REQUEST *Request);
typedef struct {
  SETUP_DEFAULTS_ACTION ApplyFactoryDefaults;     // member 0
  SETUP_DEFAULTS_ACTION ApplyCustomDefaults;      // member 1
  SETUP_DEFAULTS_ACTION SaveCustomDefaults;       // member 2
  SETUP_DEFAULTS_ACTION RestoreSecurityDefaults;  // member 3
} SETUP_DEFAULTS_PROTOCOL;
