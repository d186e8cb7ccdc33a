/** @file
  SPD validation and decoding: the key byte and module type, then thirteen
  validators that each decode a few bytes into the DIMM record and accept or
  reject the DIMM, then the identity CRC that later boots compare.
**/
#include "Engine/MemoryInitContext.h"

namespace {
// A validator returns 0 to reject the DIMM. It may read record fields that an earlier validator
// filled, so it depends on its place in the table.
typedef UINT8 (*SPD_VALIDATOR)(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *Spd, MRC_DIMM_OUT *Dimm);

#define SPD_KEY_DDR3 0x0B
#define SPD_KEY_DDR4 0x0C
#define SPD_KEY_LPDDR3 0x0F
// Both LPDDR3 keys give the same memory type, but this one stores its fields at the DDR3 byte
// positions; IsDdr3Layout makes that distinction.
#define SPD_KEY_LPDDR3_DDR3_LAYOUT 0xF1

BOOLEAN KnownKey(UINT8 Key) {
  return Key == SPD_KEY_DDR3 || Key == SPD_KEY_DDR4 || Key == SPD_KEY_LPDDR3 || Key == SPD_KEY_LPDDR3_DDR3_LAYOUT;
}

// Sets MemoryType, which the density, size, mirror and thermal validators read, so it has to run
// first.
UINT8 ValidateType(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *Spd, MRC_DIMM_OUT *Dimm) {
  UINT8 Key = Spd[2];
  UINT8 Module = Spd[3] & 0xF;
  Dimm->ModuleType = Module;
  switch (Key) {
    case SPD_KEY_DDR3:
      Dimm->MemoryType = MRC_TYPE_DDR3;
      // Only modules that declare 1.35 V operation run on this controller.
      if ((Spd[6] & BIT1) == 0) return 0;
      break;
    case SPD_KEY_DDR4: Dimm->MemoryType = MRC_TYPE_DDR4; break;
    case SPD_KEY_LPDDR3:
    case SPD_KEY_LPDDR3_DDR3_LAYOUT: Dimm->MemoryType = MRC_TYPE_LPDDR3; break;
    default: Dimm->MemoryType = MRC_TYPE_NONE; return 0;
  }
  // Module types 2 and 3 go with each known key; 8 needs DDR3, 9 needs DDR4, and 7 and 14 need the
  // 512-byte LPDDR3 key. This is stricter than the first check in DecodeDimmSpd, which lets type 8
  // with a DDR4 key through to here.
  BOOLEAN Ok = Module == 2 || Module == 3 || (Module == 8 && Key == SPD_KEY_DDR3) ||
               (Module == 9 && Key == SPD_KEY_DDR4) || ((Module == 7 || Module == 14) && Key == SPD_KEY_LPDDR3);
  if (!Ok) return 0;
  // Cleared first, so a DIMM without the two marker bytes ends up with no extreme profile. Bit 0
  // of ProfileBits stands for profile 2 and bit 1 for profile 3.
  Dimm->ProfileBits = 0;
  Dimm->ProfileRevision = 0;
  if (Key == SPD_KEY_DDR3 && Spd[176] == 0x0C && Spd[177] == 0x4A) {
    Dimm->ProfileBits = Spd[178] & 3;
    if (Spd[179] == 0x12 || Spd[179] == 0x13) Dimm->ProfileRevision = Spd[179];
  } else if (Key == SPD_KEY_DDR4 && Spd[384] == 0x0C && Spd[385] == 0x4A) {
    Dimm->ProfileBits = Spd[386] & 3;
    if (Spd[387] == 0x20) Dimm->ProfileRevision = 0x20;
  }
  return 1;
}

UINT8 ValidateDeviceWidth(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *Spd, MRC_DIMM_OUT *Dimm) {
  UINT8 Code = Spd[IsDdr3Layout(Spd) ? 7 : 12] & 7;
  if (Code > 3) return 0;
  // Codes 0 to 3 give 4, 8, 16 and 32 bits.
  Dimm->DeviceWidth = (UINT8)(4 << Code);
  return 1;
}

UINT8 ValidateBusWidth(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *Spd, MRC_DIMM_OUT *Dimm) {
  UINT8 Code = Spd[IsDdr3Layout(Spd) ? 8 : 13] & 7;
  if (Code != 3) return 0;
  Dimm->BusWidth = 64;
  return 1;
}

UINT8 ValidateRanks(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *Spd, MRC_DIMM_OUT *Dimm) {
  UINT8 Ranks = (UINT8)(((Spd[IsDdr3Layout(Spd) ? 7 : 12] >> 3) & 7) + 1);
  // The override comes before the limit, so a DIMM that declares more than two ranks is accepted
  // as single-rank when the flag is set.
  if (Cfg32(Context, MEMCFG_MEMORY_FLAGS) & BIT31) Ranks = 1;
  if (Ranks > 2) return 0;
  Dimm->Ranks = Ranks;
  return 1;
}

UINT8 ValidateDensity(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *Spd, MRC_DIMM_OUT *Dimm) {
  UINT8 Byte4 = Spd[4];
  // Stored unchecked; ValidateSize tests it against the density table before using it as an index.
  Dimm->DensityCode = Byte4 & 0xF;
  if (IsDdr3Layout(Spd)) {
    if ((Byte4 >> 4) & 7) return 0;
    Dimm->Banks = 8;
    Dimm->BankGroups = 1;
    // Kept in SaveData rather than in the DIMM record. ValidateSize reads it next, while it still
    // belongs to this DIMM.
    if (Dimm->MemoryType == MRC_TYPE_LPDDR3) Context->SaveData.LpddrDensityException = (Byte4 >> 7) & 1;
    return 1;
  }
  UINT8 BankCode = (Byte4 >> 4) & 3, GroupCode = (Byte4 >> 6) & 3;
  // Codes 0 and 1 give 4 and 8 banks per group. Group codes 1 to 3 give 2, 4 and 8 groups, and
  // DDR4 must have at least two.
  if (BankCode >= 2) return 0;
  if (GroupCode == 0 && Dimm->MemoryType == MRC_TYPE_DDR4) return 0;
  Dimm->Banks = (UINT8)(4 << BankCode);
  Dimm->BankGroups = (UINT8)(1 << GroupCode);
  return 1;
}

// MB per device by density code.
CONST UINT32 kDensityMb[13] = {32, 64, 128, 256, 512, 1024, 2048, 4096, 1536, 3072, 384, 768, 2304};

UINT8 ValidateSize(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *Spd, MRC_DIMM_OUT *Dimm) {
  // Codes past the table would read beyond it: such a DIMM is unusable.
  if (Dimm->DensityCode >= sizeof kDensityMb / sizeof kDensityMb[0] || Dimm->DeviceWidth == 0) return 0;
  // Devices per 64-bit rank, times MB per device, times ranks. Width 8, density code 5 and two
  // ranks give 8 * 1024 * 2 = 16384 MB.
  UINT32 Size = 64 / Dimm->DeviceWidth * kDensityMb[Dimm->DensityCode] * Dimm->Ranks;
  if (Size < 1024 || Size > 32768) return 0;
  // With the exception bit set, LPDDR3 is accepted only at density code 5, 1024 MB per device.
  if (Context->SaveData.LpddrDensityException && Dimm->MemoryType == MRC_TYPE_LPDDR3 && Dimm->DensityCode != 5) return 0;
  Dimm->SizeMb = Size;
  return 1;
}

UINT8 ValidateRows(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *Spd, MRC_DIMM_OUT *Dimm) {
  UINT8 Code = (Spd[5] >> 3) & 7;
  if (Code > 5) return 0;
  // Code 3 gives 32768 rows; the highest code, 5, gives 131072, which no longer fits 16 bits.
  Dimm->Rows = 4096u << Code;
  return 1;
}

UINT8 ValidateColumns(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *Spd, MRC_DIMM_OUT *Dimm) {
  UINT8 Code = Spd[5] & 7;
  // Codes 1 and 2 give 1024 and 2048 columns. Code 3, 4096 columns, is accepted only when GroupA
  // is set.
  if (Code == 1 || Code == 2 || (Code == 3 && Context->Inputs.GroupA)) {
    Dimm->Columns = (UINT16)(512u << Code);
    return 1;
  }
  return 0;
}

UINT8 ValidateEcc(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *Spd, MRC_DIMM_OUT *Dimm) {
  Dimm->Ecc = ((Spd[IsDdr3Layout(Spd) ? 8 : 13] >> 3) & 3) == 1;
  return 1;
}

UINT8 ValidateMirror(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *Spd, MRC_DIMM_OUT *Dimm) {
  if (IsDdr3Layout(Spd)) Dimm->AddressMirror = Spd[63] & 1;
  else Dimm->AddressMirror = Dimm->MemoryType == MRC_TYPE_DDR4 ? (Spd[131] & 1) : 0;
  return 1;
}

UINT8 ValidateThermal(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *Spd, MRC_DIMM_OUT *Dimm) {
  UINT32 Flags = Cfg32(Context, MEMCFG_MEMORY_FLAGS);
  if (IsDdr3Layout(Spd)) {
    UINT8 B = Spd[31];
    Dimm->PartialArraySelfRefresh = (B >> 7) & 1;
    Dimm->ThermalSensor = (B >> 3) & 1;
    Dimm->AutoSelfRefresh = (Flags & BIT27) ? ((B >> 2) & 1) : 0;
    Dimm->ExtendedTemp1xRefresh = (B >> 1) & 1;
    Dimm->ExtendedTempRange = B & 1;
  } else {
    Dimm->ThermalSensor = Dimm->MemoryType == MRC_TYPE_LPDDR3 ? (Spd[14] >> 7) & 1 : 0;
    Dimm->PartialArraySelfRefresh = Dimm->AutoSelfRefresh = Dimm->ExtendedTemp1xRefresh = Dimm->ExtendedTempRange = 0;
  }
  // Needs the extended range without automatic self refresh, and the configuration flag. The other
  // layouts clear ExtendedTempRange above, so it stays off for them.
  Dimm->DoubleRefresh = !Dimm->AutoSelfRefresh && Dimm->ExtendedTempRange && (Flags & BIT28);
  return 1;
}

UINT8 ValidateMaxActivate(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *Spd, MRC_DIMM_OUT *Dimm) {
  // Indexed by the SPD code; 0xFF marks a code that is refused. ProcessSpd keeps the smallest
  // mapped value over the DIMMs in use.
  static CONST UINT8 Map[9] = {0, 7, 6, 5, 4, 3, 2, 0xFF, 8};
  UINT8 Code = Spd[IsDdr3Layout(Spd) ? 41 : 7] & 0xF;
  if (Code > 8 || Map[Code] == 0xFF) return 0;
  Dimm->MaxActivateCode = Map[Code];
  return 1;
}

UINT8 ValidateRawCard(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *Spd, MRC_DIMM_OUT *Dimm) {
  UINT8 B = Spd[IsDdr3Layout(Spd) ? 62 : 130];
  // Bit 7 of the byte moves down to bit 5 and extends the five-bit card number: 0x81 becomes 0x21.
  Dimm->RawCard = (UINT8)((B & 0x1F) | ((B >> 2) & 0x20));
  Dimm->RawCardRevision = (B >> 5) & 3;
  return 1;
}

// The order matters: the type comes first, and width, ranks and density come before the size that
// is computed from them.
CONST SPD_VALIDATOR gSpdValidatorTable[13] = {
    ValidateType,  ValidateDeviceWidth, ValidateBusWidth, ValidateRanks,  ValidateDensity,
    ValidateSize,  ValidateRows,        ValidateColumns,  ValidateEcc,    ValidateMirror,
    ValidateThermal, ValidateMaxActivate, ValidateRawCard};
}  // namespace

BOOLEAN IsDdr3Layout(CONST UINT8 *Spd) { return Spd[2] == SPD_KEY_DDR3 || Spd[2] == SPD_KEY_LPDDR3_DDR3_LAYOUT; }

// CRC-16 with polynomial 0x1021, starting from 0 and taking the high bit first. A length of 0
// yields a CRC of 0.
UINT32 ComputeSpdCrc16(CONST UINT8 *Data, UINT32 Length, UINT16 *Crc) {
  UINT16 Value = 0;
  for (UINT32 I = 0; I < Length; I++) {
    Value ^= (UINT16)(Data[I] << 8);
    for (UINTN Bit = 0; Bit < 8; Bit++) Value = (Value & 0x8000) ? (UINT16)((Value << 1) ^ 0x1021) : (UINT16)(Value << 1);
  }
  *Crc = Value;
  return 1;
}

// Returns a pointer into the input SPD, not a copy. An unknown key gives NULL and length 0, which
// DecodeDimmSpd turns into a CRC of 0.
CONST UINT8 *GetSpdIdentityBytes(MEMORY_INIT_CONTEXT *Context, UINT8 Controller, UINT8 Channel, UINT8 Dimm,
                                 UINT32 *Length) {
  CONST UINT8 *Spd = Context->Inputs.Channel[Channel].Dimm[Dimm].Spd;
  if (!KnownKey(Spd[2])) {
    *Length = 0;
    return NULL;
  }
  if (IsDdr3Layout(Spd)) {
    *Length = 11;
    return Spd + 117;
  }
  *Length = 9;
  return Spd + 320;
}

BOOLEAN IsDimmProfileSupported(CONST MRC_DIMM_OUT *Dimm, UINT32 Profile) {
  if (Profile <= 1) return TRUE;
  return Profile == 2 ? (Dimm->ProfileBits & BIT0) != 0 : (Dimm->ProfileBits & BIT1) != 0;
}

// Answers for the DIMMs together. The answer can change during the timing step, because
// calculators clear CommonProfileBits when the DIMMs disagree.
BOOLEAN IsProfileSupported(MEMORY_INIT_CONTEXT *Context, UINT32 Profile) {
  if (Profile <= 1) return TRUE;
  UINT8 Bits = Context->Outputs.CommonProfileBits;
  return Profile == 2 ? (Bits & BIT0) != 0 : (Bits & BIT1) != 0;
}

// Status ends as 3 when the key or module type is refused, 1 when a validator or the timebase
// check fails or the input State is 1, and 2 when the DIMM is in use. The timing code visits only
// DIMMs with status 2.
UINT32 DecodeDimmSpd(MEMORY_INIT_CONTEXT *Context, UINT8 Controller, UINT8 Channel, UINT8 Dimm) {
  MRC_DIMM_OUT *Out = &Context->Outputs.Channel[Channel].Dimm[Dimm];
  CONST MRC_DIMM_IN *In = &Context->Inputs.Channel[Channel].Dimm[Dimm];
  CONST UINT8 *Spd = In->Spd;
  Out->Status = 3;
  UINT8 Key = Spd[2], Module = Spd[3] & 0xF;
  BOOLEAN Accepted = (KnownKey(Key) && (Module == 2 || Module == 3 || Module == 8 || Module == 9)) ||
                     (Key == SPD_KEY_LPDDR3 && (Module == 7 || Module == 14));
  // Module type 1 has its own code because ProcessSpd stops on it, while it merely skips a DIMM
  // reported as unusable.
  if (!Accepted) return Module == 1 ? MRC_UNSUPPORTED_DIMM : MRC_SPD_UNUSABLE;
  for (UINTN Index = 0; Index < sizeof gSpdValidatorTable / sizeof gSpdValidatorTable[0]; Index++) {
    if (gSpdValidatorTable[Index](Context, Spd, Out) == 0) {
      Out->Status = 1;
      return MRC_SPD_UNUSABLE;
    }
  }
  // The timings are counted in the SPD's medium timebase; without one (or with
  // a zero divisor) no timing of this DIMM can be worked out.
  BOOLEAN HasTimebase = IsDdr3Layout(Spd) ? (Spd[10] != 0 && Spd[11] != 0) : (Spd[17] & 0x0C) == 0;
  if (!HasTimebase) {
    Out->Status = 1;
    return MRC_SPD_UNUSABLE;
  }
  Out->Status = 2;
  UINT32 Length = 0;
  CONST UINT8 *Identity = GetSpdIdentityBytes(Context, Controller, Channel, Dimm, &Length);
  UINT16 Crc = 0;
  if (Identity != NULL) ComputeSpdCrc16(Identity, Length, &Crc);
  Out->IdentityCrc = Crc;
  // Such a DIMM is fully decoded and still returns success, so it counts for the memory type check
  // but not for the timings.
  if (In->State == 1) Out->Status = 1;
  return MRC_SUCCESS;
}
