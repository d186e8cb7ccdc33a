/** @file
  The TXT configuration handed to later phases (GUID HOB data, 140 bytes).
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gTxtInfoHobGuid = {0x2986883f, 0x88e0, 0x48d0, {0x4b, 0x82, 0x20, 0xc2, 0x69, 0x48, 0xdd, 0xac}};

#define TXT_INFO_STATUS_TPM_NOT_INITIALIZED BIT2

#define TXT_INFO_FLAG_ACPI_BASE_MASK 0x0000FFFFu
#define TXT_INFO_FLAG_CHIPSET_TXT BIT16
#define TXT_INFO_FLAG_TXT_ENABLED BIT17
#define TXT_INFO_FLAG_MEMORY_BIT7 BIT18
#define TXT_INFO_FLAG_ACM7_NO_ERROR_WAIT BIT19
#define TXT_INFO_FLAG_SMX BIT20

#pragma pack(push, 1)
typedef struct {
  UINT64 PolicyValue28;
  UINT64 PolicyValue32;
  UINT64 DprBase;          // replaced by the DMA-protected region's base at the end of PEI
  UINT64 DprSize;          // bytes
  UINT64 BiosAcmBase;
  UINT64 BiosAcmSize;      // bytes; from the ACM header once the checks pass
  UINT8 Reserved48[16];
  UINT64 PolicyValue84;
  UINT64 PolicyValue56;
  UINT64 PolicyValue48;
  UINT64 Status;
  UINT64 ApStartupAddress;
  UINT8 Reserved104[32];
  UINT32 Flags;
} TXT_INFO_DATA;
#pragma pack(pop)
static_assert(sizeof(TXT_INFO_DATA) == 140, "TXT information is 140 bytes");
static_assert(offsetof(TXT_INFO_DATA, PolicyValue84) == 64, "layout");
static_assert(offsetof(TXT_INFO_DATA, Status) == 88, "layout");
static_assert(offsetof(TXT_INFO_DATA, ApStartupAddress) == 96, "layout");
static_assert(offsetof(TXT_INFO_DATA, Flags) == 136, "layout");
