/** @file
  The TPM's locality-0 registers (at AddressMap::kTpmBase) that firmware reads:
  the access register the TXT checks poll and the interface id.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace TpmRegs {

constexpr UINT32 kAccess = 0x000;                   // 8 bits
constexpr UINT8 kAccessEstablishment = BIT0;        // clear: a measured launch took place
constexpr UINT8 kAccessValid = BIT7;
constexpr UINT8 kAccessAbsent = 0xFF;               // nothing decodes the window
constexpr UINT32 kInterfaceId = 0x030;              // bits 0-3: 0 FIFO, 1 command-response buffer
constexpr UINT32 kWindowBytes = 0x5000;             // five 4 KB localities

// The command-response buffer interface of locality 0 (a firmware TPM's).
constexpr UINT32 kCrbLocalityState = 0x00;
constexpr UINT32 kCrbLocalityAssigned = BIT1;
constexpr UINT32 kCrbActiveLocality = 0x1C;         // bits 2-4: the locality that holds the TPM
constexpr UINT32 kCrbLocalityStateValid = BIT7;
constexpr UINT32 kCrbLocalityControl = 0x08;
constexpr UINT32 kCrbRequestAccess = BIT0;
constexpr UINT32 kCrbControlRequest = 0x40;
constexpr UINT32 kCrbCommandReady = BIT0;
constexpr UINT32 kCrbGoIdle = BIT1;
constexpr UINT32 kCrbControlStatus = 0x44;
constexpr UINT32 kCrbStatusError = BIT0;
constexpr UINT32 kCrbStatusIdle = BIT1;
constexpr UINT32 kCrbControlStart = 0x4C;
constexpr UINT32 kCrbStart = BIT0;
constexpr UINT32 kCrbDataBuffer = 0x80;

}  // namespace TpmRegs
