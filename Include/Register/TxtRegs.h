/** @file
  TXT: the public register space (AddressMap::kTxtPublicBase), the header of
  a BIOS ACM in flash and the GETSEC leaves the launch uses.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace TxtRegs {

constexpr UINT32 kSpaceBytes = 0x10000;

constexpr UINT32 kExtendedStatus = 0x008;
constexpr UINT32 kExtendedStatusReset = BIT0;       // the wake error calls for a global reset first
constexpr UINT32 kExtendedStatusWakeError = BIT6;   // a measured environment was not torn down
constexpr UINT32 kErrorCode = 0x030;
// The error the ACM's function 7 is run for (masked value).
constexpr UINT32 kErrorCodeAcm7Mask = 0xFE007FF0u;
constexpr UINT32 kErrorCodeAcm7Value = 0xC00040B0u;
constexpr UINT32 kFuseStatus = 0x200;
constexpr UINT32 kFuseStatusProduction = BIT31;     // production-fused chipset
constexpr UINT32 kAcmBaseScratch = 0x27C;           // the module's base, handed to it
constexpr UINT32 kMleJoinLow = 0x290;               // the processors' start-up address (bits 12-19: SIPI vector)
constexpr UINT32 kMleJoinHigh = 0x294;              // byte 0: processors that checked in
constexpr UINT32 kMleJoinVectorShift = 12;
constexpr UINT32 kTpmPollControl = 0x800;
constexpr UINT32 kTpmPollSkip = BIT16 | BIT17 | BIT18;  // all three: no TPM poll needed

}  // namespace TxtRegs

// Header of a BIOS ACM as it lies in flash (byte offsets).
namespace TxtAcmHeader {
constexpr UINT32 kModuleType = 0;                   // UINT16
constexpr UINT32 kFlags = 14;                       // UINT16
constexpr UINT32 kSizeDwords = 24;                  // UINT32: module size in dwords
constexpr UINT32 kHeaderBytes = 32;
constexpr UINT16 kModuleTypeChipset = 2;
constexpr UINT16 kFlagsDebugSigned = BIT15;
}  // namespace TxtAcmHeader

// GETSEC leaves (EAX).
namespace GetSecLeaf {
constexpr UINT32 kCapabilities = 0;                 // EAX bit 0: TXT-capable chipset; bit 6: PARAMETERS
constexpr UINT32 kEnterAccs = 2;
constexpr UINT32 kParameters = 6;
constexpr UINT32 kCapsChipset = BIT0;
constexpr UINT32 kCapsParameters = BIT6;
}  // namespace GetSecLeaf
