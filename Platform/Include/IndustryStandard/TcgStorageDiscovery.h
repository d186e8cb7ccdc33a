/** @file
  TCG storage Level 0 Discovery (security protocol 1): the answer's layout
  as a self-encrypting drive gives it, with the TPer feature first and the
  Locking feature at a fixed place behind it.
**/
#pragma once
#include <Base.h>

namespace TcgDiscovery {
constexpr UINT8 kSecurityProtocol = 1;               // TCG
constexpr UINT16 kLevel0DiscoveryComId = 0x0100;     // ComID 1 as the protocol-specific field carries it
constexpr UINTN kAnswerSize = 512;
constexpr UINTN kHeaderSize = 48;                    // length, version, reserved, vendor bytes
constexpr UINTN kLockingFeature = 64;                // the second descriptor: feature code 0x0002 (big-endian)
constexpr UINTN kLockingVersion = kLockingFeature + 2;  // version in the upper nibble
constexpr UINTN kLockingLength = kLockingFeature + 3;
constexpr UINTN kLockingFlags = kLockingFeature + 4;
constexpr UINT16 kLockingFeatureCode = 0x0002;
constexpr UINT8 kLockingSupported = BIT0;
constexpr UINT8 kLockingEnabled = BIT1;
constexpr UINT8 kLocked = BIT2;
}  // namespace TcgDiscovery
