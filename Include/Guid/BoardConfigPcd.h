/** @file
  Token numbers of the platform's dynamic PCDs that the board-hook modules
  write, with the type each token is declared with. Pointer tokens hold the
  native-size address of a table (written with SetPtr, sizeof(VOID *) bytes);
  PcdBoardIdRecord's buffer is the BOARD_ID_RECORD itself.
**/
#pragma once
#include <Base.h>

enum BOARD_PCD_TYPE : UINT8 { BoardPcdU8, BoardPcdU16, BoardPcdU32, BoardPcdU64, BoardPcdBool, BoardPcdPtr };

// Hook list and dispatchers.
#define PCD_BOARD_ID_RECORD            253u  // pointer: BOARD_ID_RECORD
#define PCD_BOARD_HOOK_TABLE_LIST      293u  // UINT32: address of BOARD_HOOK_TABLE_LIST, 0 none
#define PCD_EARLY_BOARD_HOOK_DISPATCHER 19u  // UINT32
#define PCD_LATE_BOARD_HOOK_DISPATCHER  20u  // UINT64 (high half 0)

// Early configuration.
#define PCD_BOARD_FLAG_A               15u
#define PCD_BOARD_FLAG_B               16u
#define PCD_EARLY_TABLE_A              21u   // /22 count
#define PCD_EARLY_TABLE_B              23u   // /24 count
#define PCD_COMMON_TABLE_A             25u   // 27 count
#define PCD_COMMON_TABLE_B             26u   // 28 count
#define PCD_BOARD_TABLE_C              29u   // /30
#define PCD_BOARD_TABLE_D              31u   // /32
#define PCD_COMMON_TABLE_E             33u   // /34
#define PCD_COMMON_TABLE_F             35u   // /36
#define PCD_BOARD_CLASS                70u
#define PCD_BOARD_CLASS_COMPANION      71u
#define PCD_BOARD_TABLE_G              72u
#define PCD_BOARD_TABLE_H              73u
#define PCD_BOARD_TABLE_I              74u   // /75
#define PCD_BOARD_TABLE_J              76u   // /77
#define PCD_BOARD_FLAG_78              78u
#define PCD_BOARD_FLAG_79              79u
#define PCD_PORT_DESCRIPTOR_FIRST      82u   // 10 x {BOOLEAN, UINT8, UINT32} up to 111
#define PCD_PORT_DESCRIPTOR_COUNT      10u
#define PCD_PORT_PARAMETER            112u
#define PCD_SPD_ADDRESS_FIRST         115u   // 115-118
#define PCD_BOARD_VALUE_119           119u
#define PCD_PORT_MAP_FIRST            120u   // 120-151
#define PCD_PORT_MAP_ENTRIES           32u
#define PCD_PORT_MAP_COMPANION        152u
#define PCD_LANE_DESCRIPTOR_FIRST     153u   // 153-168
#define PCD_LANE_COUNT                 16u
#define PCD_LANE_BYTE_FIRST           169u   // 169-194
#define PCD_LANE_BYTE_COUNT            26u
#define PCD_BOARD_VALUE_195           195u   // 195-197
#define PCD_BOARD_FLAG_198            198u
#define PCD_BOARD_FLAG_199            199u
#define PCD_BOARD_FLAG_200            200u
#define PCD_BOARD_VALUE_201           201u   // UINT64
#define PCD_BOARD_FLAG_202            202u
#define PCD_BOARD_FLAG_203            203u
#define PCD_EXTRA_TABLE               251u   // /252

// Late configuration.
#define PCD_LATE_TABLE_37              37u   // /38
#define PCD_VERB_TABLE_41              41u
#define PCD_VERB_TABLE_42              42u
#define PCD_VERB_TABLE_43              43u
#define PCD_VERB_TABLE_44              44u
#define PCD_VERB_TABLE_45              45u
#define PCD_VERB_TABLE_46              46u
#define PCD_VERB_TABLE_CPU             47u
#define PCD_GPIO_TABLE                 48u   // /49
#define PCD_GPIO_TABLE_2               50u   // /51
#define PCD_LATE_TABLE_52              52u
#define PCD_LATE_TABLE_53              53u
#define PCD_SMALL_TABLE_54             54u   // /55
#define PCD_SMALL_TABLE_56             56u   // /57
#define PCD_LATE_TABLE_58              58u
#define PCD_SMALL_TABLE_59             59u   // /60
#define PCD_SMALL_TABLE_61             61u   // /62
#define PCD_LATE_FLAG_FIRST            63u   // 63-69
#define PCD_WAKE_PAD_1                204u   // 22 tokens
#define PCD_WAKE_PAD_2                226u   // 22 tokens
#define PCD_WAKE_PAD_TOKENS            22u
#define PCD_BOARD_FEATURE             248u   // 249, 250
#define PCD_LATE_CALLBACK             257u   // UINT32
#define PCD_LATE_CALLBACK_COMPANION   258u
#define PCD_LATE_FLAG_263             263u
#define PCD_LATE_FLAG_264             264u
#define PCD_LATE_VALUE_265            265u
#define PCD_EXTRA_FLAG_295            295u
#define PCD_EXTRA_TABLE_296           296u   // /297
#define PCD_EXTRA_VALUE_298           298u
#define PCD_EXTRA_VALUE_299           299u

// Offsets inside a wake-pad description (add to PCD_WAKE_PAD_1 or _2).
#define WAKE_PAD_KIND        0u   // UINT32
#define WAKE_PAD_MODE        1u   // UINT8
#define WAKE_PAD_COUNT       2u   // UINT8
#define WAKE_PAD_RESERVED    3u   // UINT8
#define WAKE_PAD_PAD         4u   // UINT32
#define WAKE_PAD_ENABLED     6u   // BOOLEAN
#define WAKE_PAD_LEVEL      12u   // UINT8
#define WAKE_PAD_PAD2       14u   // UINT32
#define WAKE_PAD_PAD2_ON    15u   // BOOLEAN
#define WAKE_PAD_METHOD     17u   // UINT32 "_Exx" little-endian
#define WAKE_PAD_DEVICE     18u   // UINT16
#define WAKE_PAD_PARAM      19u   // UINT8
#define WAKE_PAD_GPE        20u   // UINT32
#define WAKE_PAD_SHARED     21u   // BOOLEAN

// The declared type of every token the modules touch (0xFF: not one of them).
constexpr BOARD_PCD_TYPE BoardPcdType(UINTN Token) {
  if (Token == 15 || Token == 16 || Token == 78 || Token == 79) return BoardPcdBool;
  if (Token == 19 || Token == 293 || Token == 257 || Token == 298 || Token == 299) return BoardPcdU32;
  if (Token == 20 || Token == 152 || Token == 201) return BoardPcdU64;
  if (Token == 253) return BoardPcdPtr;
  if ((Token >= 21 && Token <= 36) || (Token >= 37 && Token <= 38) || (Token >= 48 && Token <= 62) ||
      Token == 74 || Token == 75 || Token == 76 || Token == 77 || Token == 251 || Token == 252 || Token == 296 ||
      Token == 297) {
    // Pointer / count pairs.
    switch (Token) {
      case 22: case 24: case 27: case 28: case 30: case 32: case 34: case 36: case 38: case 49: case 51:
      case 55: case 57: case 60: case 62: case 75: case 77: case 252: case 297:
        return BoardPcdU16;
      default:
        return BoardPcdPtr;
    }
  }
  if (Token >= 41 && Token <= 47) return BoardPcdPtr;
  if (Token == 72 || Token == 73) return BoardPcdPtr;
  if (Token >= 63 && Token <= 69) return BoardPcdBool;
  if (Token == 70) return BoardPcdU8;
  if (Token == 71) return BoardPcdU16;
  if (Token >= 82 && Token <= 111) {
    UINTN Field = (Token - 82) % 3;
    return Field == 0 ? BoardPcdBool : Field == 1 ? BoardPcdU8 : BoardPcdU32;
  }
  if (Token == 112 || (Token >= 115 && Token <= 119)) return BoardPcdU8;
  if (Token >= 120 && Token <= 151) return BoardPcdU64;
  if (Token >= 153 && Token <= 168) return BoardPcdU32;
  if (Token >= 169 && Token <= 194) return BoardPcdU8;
  if (Token >= 195 && Token <= 197) return BoardPcdU32;
  if (Token >= 198 && Token <= 203) return BoardPcdBool;
  if (Token >= 204 && Token <= 247) {
    switch ((Token - 204) % 22) {
      case WAKE_PAD_KIND: case WAKE_PAD_PAD: case WAKE_PAD_PAD2: case WAKE_PAD_METHOD: case WAKE_PAD_GPE:
        return BoardPcdU32;
      case WAKE_PAD_DEVICE:
        return BoardPcdU16;
      case WAKE_PAD_ENABLED: case WAKE_PAD_PAD2_ON: case WAKE_PAD_SHARED:
        return BoardPcdBool;
      default:
        return BoardPcdU8;
    }
  }
  if (Token == 248 || Token == 263 || Token == 264 || Token == 295) return BoardPcdBool;
  if (Token == 249 || Token == 250 || Token == 258 || Token == 265) return BoardPcdU8;
  return static_cast<BOARD_PCD_TYPE>(0xFF);
}
