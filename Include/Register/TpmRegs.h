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

}  // namespace TpmRegs
