/** @file
  ATA: the commands of the security feature set, the IDENTIFY DEVICE words
  that describe it, and the status and error bits of a command's answer.
  IDENTIFY data is 256 little-endian words; its text fields hold two
  characters per word, the first in the word's high byte.
**/
#pragma once
#include <Base.h>

namespace Ata {
// Commands.
constexpr UINT8 kIdentifyDevice = 0xEC;
constexpr UINT8 kSecuritySetPassword = 0xF1;
constexpr UINT8 kSecurityUnlock = 0xF2;
constexpr UINT8 kSecurityErasePrepare = 0xF3;
constexpr UINT8 kSecurityEraseUnit = 0xF4;
constexpr UINT8 kSecurityFreezeLock = 0xF5;
constexpr UINT8 kSecurityDisablePassword = 0xF6;

// The device/head register: the obsolete bits 5 and 7 and LBA mode.
constexpr UINT8 kDeviceHeadBase = 0xE0;

// Every command's data block and the IDENTIFY answer.
constexpr UINT32 kSectorBytes = 512;
constexpr UINT32 kIdentifyWords = 256;

// IDENTIFY DEVICE words.
constexpr UINT32 kSerialFirstWord = 10;        // 10-19: serial number, 20 characters
constexpr UINT32 kSerialWords = 10;
constexpr UINT32 kModelFirstWord = 27;         // 27-46: model number, 40 characters
constexpr UINT32 kModelWords = 20;
constexpr UINT32 kMajorVersionWord = 80;
constexpr UINT32 kCommandSetsWord = 82;        // bit 1: security feature set supported
constexpr UINT32 kEraseTimeWord = 89;          // normal erase time
constexpr UINT32 kEnhancedEraseTimeWord = 90;  // enhanced erase time
constexpr UINT32 kSecurityStatusWord = 128;

constexpr UINT16 kSecuritySupported = BIT1;    // word 82

// Word 128.
constexpr UINT16 kSecurityFeatureSupported = BIT0;
constexpr UINT16 kSecurityEnabled = BIT1;
constexpr UINT16 kSecurityLocked = BIT2;
constexpr UINT16 kSecurityFrozen = BIT3;
constexpr UINT16 kSecurityCountExpired = BIT4;
constexpr UINT16 kEnhancedEraseSupported = BIT5;
constexpr UINT16 kSecurityLevelMaximum = BIT8;

// Words 89 and 90: bit 15 set, the time in bits 0-14 (extended format);
// clear, in bits 0-7. The unit is two minutes.
constexpr UINT16 kEraseTimeExtended = BIT15;
constexpr UINT16 kEraseTimeExtendedMask = 0x7FFF;
constexpr UINT16 kEraseTimeMask = 0x00FF;
constexpr UINT32 kEraseTimeUnitMinutes = 2;

// Word 0 of the SET PASSWORD and ERASE UNIT data: which password, and the
// erase mode; the password from byte 2, 32 bytes.
constexpr UINT16 kPasswordMaster = BIT0;
constexpr UINT16 kEraseEnhanced = BIT1;
constexpr UINT32 kPasswordOffset = 2;
constexpr UINT32 kPasswordBytes = 32;
constexpr UINT32 kMasterRevisionWord = 17;     // SET PASSWORD (master): the revision code
constexpr UINT16 kMaximumLevel = BIT8;         // SET PASSWORD word 0: security level maximum

// Status and error registers of the answer.
constexpr UINT8 kStatusError = BIT0;
constexpr UINT8 kStatusReady = BIT6;
constexpr UINT8 kErrorAbort = BIT2;
}  // namespace Ata
