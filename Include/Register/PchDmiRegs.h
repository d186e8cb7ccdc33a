/** @file
  The hub side of DMI (sideband port PchPid::kDmi): the decode lock, the
  mirrors of the hub's I/O and memory decodes, the TCO base, the virtual
  channels and the link speed. The processor side has its own header.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace PchDmiRegs {
constexpr UINT32 kVc0Control = 0x2014;         // VC resource control of channels 0, 1 and 2
constexpr UINT32 kVc1Control = 0x2020;
constexpr UINT32 kVcmControl = 0x2040;
constexpr UINT32 kVcControlKeep = 0xF0FFFF01u;
constexpr UINT32 kVcEnable = 0x80;             // in bits 24-31 with the channel id
constexpr UINT32 kVcIdMask = 0xF;
constexpr UINT32 kVcIdShift = 24;
constexpr UINT32 kVc0Status = 0x201A;          // 16 bit, bit 1: negotiation pending
constexpr UINT32 kVc1Status = 0x2026;
constexpr UINT32 kVcmStatus = 0x2046;
constexpr UINT32 kVcPending = BIT1;
constexpr UINT32 kLinkCapabilities = 0x21A4;   // bits 0-3: the fastest speed
constexpr UINT32 kLinkSpeedMask = 0xF;
constexpr UINT32 kLinkStatus = 0x21AA;         // 16 bit; bits 0-3: the speed the link runs at
constexpr UINT32 kLinkControl2 = 0x21B0;       // byte; bits 0-3: target speed
constexpr UINT8 kTargetSpeedKeep = 0xF0;
constexpr UINT32 kGen3Preset0 = 0x21BC;        // and 0x21C0: the speed-3 equalization presets
constexpr UINT32 kGen3Preset1 = 0x21C0;
constexpr UINT32 kGen3PresetKeep = 0xF0FFFF0Fu;
constexpr UINT32 kGen3PresetValue = 0x07000700u;
constexpr UINT32 kDecodeLock = 0x2234;         // bit 31: the hub's decodes can't move any more
constexpr UINT32 kDecodeLocked = BIT31;
constexpr UINT32 kEarlyControl = 0x2236;       // byte; bits 0-1 set early
constexpr UINT8 kEarlyControlBits = 0x03;
constexpr UINT32 kLinkSpeedControl = 0x2338;   // bit 9 set with every speed change
constexpr UINT32 kLinkSpeedChange = BIT9;
constexpr UINT32 kGen3Equalization = 0x2450;   // bit 16 set for speed 3
constexpr UINT32 kGen3EqualizationOn = BIT16;
constexpr UINT32 kLpcDecodeMirror = 0x2730;    // + 4 x range: LPC generic decode range i
constexpr UINT32 kEarlyControl2 = 0x2748;      // bit 0 cleared early
constexpr UINT32 kEarlyControl2Bit = BIT0;
constexpr UINT32 kPolicyControl = 0x274D;      // byte; bit 3 from the general policy byte 32 bit 0
constexpr UINT8 kPolicyControlBit = BIT3;
constexpr UINT32 kIoTrapMirror = 0x2750;       // + 8 x slot: I/O-trap slot registers (low, then high)
constexpr UINT32 kTcoBase = 0x2778;            // 16 bit, bits 5-15
constexpr UINT16 kTcoBaseMask = 0xFFE0;
constexpr UINT32 kPwrmDecode = 0x27AC;         // the PWRM window, base and limit in 64 KB units
constexpr UINT32 kPwrmDecodeTarget = 0x27B0;
constexpr UINT32 kAcpiDecode = 0x27B4;         // 0x00FC0001 + base: 256 bytes of I/O
constexpr UINT32 kAcpiDecodeTarget = 0x27B8;
constexpr UINT32 kAcpiDecodeSizeAndEnable = 0x00FC0001u;
constexpr UINT32 kPwrmDecodeValue = 0xFE00FE00u;         // base and limit of AddressMap::kPchPwrmBase
constexpr UINT32 kAcpiTargetLowPower = 0x23A0;
constexpr UINT32 kAcpiTargetHighEnd = 0x23A8;
constexpr UINT32 kPwrmTargetEnable = BIT31;
}  // namespace PchDmiRegs
