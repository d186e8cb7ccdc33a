/** @file
  NVM Express: the admin commands a firmware sends to identify a controller
  and format a namespace, and the fields of the two Identify answers it reads.
**/
#pragma once
#include <Base.h>

namespace Nvme {
// Admin commands.
constexpr UINT8 kAdminFormatNvm = 0x80;
constexpr UINT8 kAdminIdentify = 0x06;

// Identify CDW10 (CNS): which structure to return.
constexpr UINT32 kIdentifyNamespace = 0;
constexpr UINT32 kIdentifyController = 1;
constexpr UINT32 kIdentifyBytes = 4096;

// Identify Controller.
constexpr UINT32 kSerialOffset = 4;     // 20 ASCII characters, blank padded
constexpr UINT32 kSerialBytes = 20;
constexpr UINT32 kModelOffset = 24;     // 40 ASCII characters, blank padded
constexpr UINT32 kModelBytes = 40;
constexpr UINT32 kFirmwareOffset = 64;  // 8 ASCII characters
constexpr UINT32 kOacsOffset = 256;     // optional admin command support (UINT16)
constexpr UINT16 kOacsFormatNvm = BIT1;
constexpr UINT32 kNnOffset = 516;       // number of namespaces (UINT32)

// Identify Namespace.
constexpr UINT32 kNszeOffset = 0;       // size in logical blocks (UINT64)
constexpr UINT32 kNlbafOffset = 25;     // number of LBA formats - 1
constexpr UINT32 kFlbasOffset = 26;     // bits 0-3: the LBA format in use
constexpr UINT8 kFlbasFormatMask = 0x0F;
constexpr UINT32 kLbafOffset = 128;     // LBA format n at 128 + 4n: bits 16-23 LBA data size (2^n)

// Format NVM CDW10: bits 0-3 the LBA format, bits 9-11 the secure erase setting.
constexpr UINT32 kFormatLbafMask = 0x0F;
constexpr UINT32 kFormatSesShift = 9;
constexpr UINT32 kFormatSesMask = 0x7u << kFormatSesShift;
constexpr UINT32 kFormatSesUserData = 1u << kFormatSesShift;
constexpr UINT32 kFormatSesCryptographic = 2u << kFormatSesShift;

// Completion DW3: the status field (bits 17-31), 0 on success.
constexpr UINT32 kStatusShift = 17;
constexpr UINT32 kStatusInvalidField = 0x02;        // generic: invalid field in command
constexpr UINT32 kStatusInvalidFormat = 0x10A;      // command specific: invalid format
constexpr UINT32 kStatusInvalidNamespace = 0x0B;    // generic: invalid namespace or format
}  // namespace Nvme
