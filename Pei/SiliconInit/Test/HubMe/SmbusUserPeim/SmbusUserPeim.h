/** @file
  What the SMBus/ME user PEIM found, left in a GUID HOB for the tests.
**/
#pragma once
#include <PiPei.h>

inline EFI_GUID gQxSmbusUserResultHobGuid = {
    0x2c4f7a91, 0x6e0b, 0x4d35, {0x8a, 0x52, 0x19, 0xc7, 0x3e, 0x6d, 0x04, 0xb8}};

#pragma pack(push, 1)
typedef struct {
  UINT64 ArpStatus;       // ArpDevice(ArpAll)
  UINT64 MapStatus;       // GetArpMap
  UINT32 MapEntries;
  UINT8 FirstAddress;     // 7-bit address of the first mapped device
  UINT8 ByteValue;        // read byte, command 0, from FirstAddress
  UINT16 WordValue;       // read word, command 2, from FirstAddress
  UINT64 ByteStatus;
  UINT64 WordStatus;
  UINT64 MeModeStatus;
  UINT32 MeMode;
  UINT32 MeStatus;
  UINT64 MeStatusStatus;
  UINT64 HsioStatus;      // the HSIO table id query through SendAndReceive
  UINT16 HsioTableId;
  UINT16 Reserved;
  UINT32 HsioReplyLength;
} QX_SMBUS_USER_RESULT;
#pragma pack(pop)
static_assert(sizeof(QX_SMBUS_USER_RESULT) == 80, "the result record is 80 bytes");
