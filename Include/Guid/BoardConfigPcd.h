/** @file
  The type each dynamic PCD the board-hook modules write is declared with
  (the tokens are named in PcdTokens.h). Pointer tokens hold the native-size
  address of a table (written with SetPtr, sizeof(VOID *) bytes);
  PcdBoardIdRecord's buffer is the BOARD_ID_RECORD itself.
**/
#pragma once
#include <Base.h>
#include <PcdTokens.h>

enum BOARD_PCD_TYPE : UINT8 { BoardPcdU8, BoardPcdU16, BoardPcdU32, BoardPcdU64, BoardPcdBool, BoardPcdPtr };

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
