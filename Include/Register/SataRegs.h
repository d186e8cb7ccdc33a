/** @file
  The SATA controller's port-test registers (configuration space of 0:23.0).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace SataRegs {
constexpr UINT32 kPortSelect = 0xFC0;          // which port the test registers address (byte 0)
constexpr UINT32 kPortControl = 0x300;         // bit 0: start the port's presence test
constexpr UINT32 kPortTestMode = 0x304;        // bit 31: test mode on
constexpr UINT8 kTestStart = BIT0;
constexpr UINT32 kTestModeOn = BIT31;
constexpr UINT32 kTestedPorts = 3;
// Link registers rewritten after the links are programmed: kPortSelect picks the link, kLinkValue
// takes its saved value plus a bias, and kLinkSource's low bits are copied into kLinkTarget.
constexpr UINT32 kLinkValue = 0x308;
constexpr UINT32 kLinkSource = 0x30C;
constexpr UINT32 kLinkTarget = 0x150;
constexpr UINT32 kLinkValueBias = 0x10;
constexpr UINT32 kLinkSourceBits = 0x3;
// Result bits collected in kPortSelect, one per port, from bit 16.
constexpr UINT32 PresentBit(UINT32 Port, UINT32 Present) { return Present << (16 + Port); }
}  // namespace SataRegs
