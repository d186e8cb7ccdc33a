/** @file
  The setup driver's two SMM requests, each in an EFI_SMM_COMMUNICATE_HEADER
  placed in the communication region: the two-byte platform query and the
  write of factory data (a feature-byte check, "FactoryConfig", "BuildId").
**/
#pragma once
#include <Uefi/UefiBaseType.h>

inline EFI_GUID gPlatformQuerySmmCommGuid = {
    0xfefb7305, 0x20a7, 0x4780, {0x88, 0x48, 0xf8, 0xac, 0xfe, 0xae, 0xb7, 0x2e}};
inline EFI_GUID gFactoryDataSmmCommGuid = {
    0x3b46cda7, 0x0bd6, 0x4323, {0xa0, 0x3b, 0xbd, 0xf9, 0x4a, 0x02, 0x3f, 0x0a}};

#define PLATFORM_QUERY_SUPPORT_VALUE 0   // the value kept in PlatformSupport byte 27
#define PLATFORM_QUERY_JUMPER_STATE 1    // non-zero answer: the clear-password jumper is removed

#define FACTORY_DATA_CHECK_FEATURE_BYTE 0
#define FACTORY_DATA_WRITE_FACTORY_CONFIG 1
#define FACTORY_DATA_WRITE_BUILD_ID 2

#pragma pack(push, 1)
typedef struct {
  UINT8 Function;
  UINT8 Value;  // 0 on the way in, the answer on the way out
} PLATFORM_QUERY_MESSAGE;

// Data is the address of a NUL-terminated CHAR16 string inside the
// communication region (0: none); Status is preset to EFI_INVALID_PARAMETER
// and set by the handler.
typedef struct {
  UINT8 Type;
  UINT8 Reserved[7];
  UINT64 Data;
  UINT64 Status;
} FACTORY_DATA_WRITE_MESSAGE;

// The caller's request: the same fields, Data a pointer to its string.
typedef struct {
  UINT8 Type;
  UINT8 Reserved[7];
  CHAR16 *Data;
  EFI_STATUS Status;
} FACTORY_DATA_REQUEST;
#pragma pack(pop)
static_assert(sizeof(PLATFORM_QUERY_MESSAGE) == 2);
static_assert(sizeof(FACTORY_DATA_WRITE_MESSAGE) == 24);
static_assert(__builtin_offsetof(FACTORY_DATA_WRITE_MESSAGE, Data) == 8);
static_assert(__builtin_offsetof(FACTORY_DATA_WRITE_MESSAGE, Status) == 16);

// Whole buffers: the 24-byte communicate header and the payload.
#define PLATFORM_QUERY_BUFFER_SIZE 26
#define FACTORY_DATA_BUFFER_SIZE 48
