/** @file
  The building blocks of LPDDR3 CA training: entering and leaving the
  devices' CA training mode, loading CA patterns into the command buffer,
  the data lanes' echo path, the echo checks and sweeps over the command and
  control timings, and the DQ-to-CA bit map.
**/
#include "Training/LpddrTraining.h"

#include <Register/McCaTrainingRegs.h>
#include <Register/MchBarRegs.h>

using namespace McCaTrainingRegs;

// Entries 2 and 3 drive complementary ten-bit values, 0x2AA and 0x155, with chip select set, so a
// working CA line has to change between the two check rounds. Entries 0 and 1 hold the bus all low
// and all high with chip select 0.
CONST CA_PATTERN_ENTRY gCaPatternTable[4] = {{0, 0, 0}, {0x3FF, 0x3FF, 0}, {0x2AA, 0x2AA, 1}, {0x155, 0x155, 1}};
// The codes 0 to 112 in steps of 16, each once, going down from 96 and wrapping from 0 to 112. The
// search stops at its third pass, so this order decides which codes get tried at all.
CONST UINT8 gCaClockSweep[8] = {96, 80, 64, 48, 32, 16, 0, 112};
// The same eight codes as the clock sweep, but starting at 64.
CONST UINT8 gCaControlSweep[8] = {64, 48, 32, 16, 0, 112, 96, 80};

namespace {
constexpr UINT32 kEchoSettleTicks = 24;
// The pattern-select words of the check rounds: cycle 22 drives entry 2, or
// entry 3 in the second round (controls A, B, C).
constexpr UINT32 kCheckSelectA[2] = {0x300000, 0x700000};
// Each cycle has one bit in every select word: A gives bit 0 of the entry number and B gives bit
// 1. With A = 0x300000, cycles 20 and 21 drive entry 1, cycle 22 drives entry 2 through B, and the
// other cycles drive entry 0.
constexpr UINT32 kCheckSelectB = 0x400000;
// Indexed by Mode together with kModeData: 0 and 1 enter a training mode, and 2 (kModeExit) leaves
// it.
constexpr UINT8 kModeAddress[3] = {41, 48, 42};
constexpr UINT8 kModeData[3] = {0xA4, 0xC0, 0xA8};
constexpr UINT8 kModeExit = 2;

BOOLEAN HasRank(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank) {
  return (RankPresentMask(Context, Channel) & (1u << Rank)) != 0;
}
// The two channels may hold different ranks. Limiting the work to this mask keeps a channel
// without the rank from counting as a failure.
UINT8 ChannelsWithRank(MEMORY_INIT_CONTEXT *Context, UINT8 Rank) {
  UINT8 Mask = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (HasRank(Context, Channel, Rank)) Mask |= (UINT8)(1u << Channel);
  }
  return Mask;
}
UINT8 ValidRankMask(MEMORY_INIT_CONTEXT *Context) {
  UINT8 Mask = 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) Mask |= RankPresentMask(Context, Channel);
  return Mask;
}
UINT8 ReadEcho(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Byte) {
  return (UINT8)(MchBarRead32(Context, MchBarRegs::DataLane(Channel, Byte, kLaneEcho)) & 0xFF);
}
// Kinds 1-3 (the CA groups) of every channel in Mask to Value, both sub-channels.
VOID SetCaGroups(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, INT32 Value, BOOLEAN UpdateCache) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((ChannelMask & (1u << Channel)) == 0) continue;
    for (UINT8 Group = 1; Group <= 3; Group++) {
      UpdateChannelTimingOffset(Context, Channel, Group, RankPresentMask(Context, Channel), 3, Value, UpdateCache);
    }
  }
}
// The control timing is kind 4. As with the CA groups, trial codes go out with UpdateCache FALSE
// and the chosen code with TRUE.
VOID SetControl(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, INT32 Value, BOOLEAN UpdateCache) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((ChannelMask & (1u << Channel)) == 0) continue;
    UpdateChannelTimingOffset(Context, Channel, 4, RankPresentMask(Context, Channel), 3, Value, UpdateCache);
  }
}
}  // namespace

// A lane flagged as giving no feedback on x32 devices would fail every echo check, so the checks
// and sweeps leave it out. The Byte < 8 test comes first because it guards the Board8 index.
BOOLEAN IsSilentCaLane(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Byte) {
  return Byte < 8 && Context->Outputs.Channel[Channel].Dimm[0].DeviceWidth == 32 &&
         (Context->Inputs.Channel[Channel].Board8[Byte] & LPDDR_BYTE_NO_FEEDBACK) != 0;
}

// Rotates within 24 bits, one bit per pattern cycle: bit 23 comes back as bit 0, so 0x800000
// becomes 1.
UINT32 RotateLeft24(UINT32 Value) { return ((Value << 1) & 0xFFFFFF) | ((Value >> 23) & 1); }

// Sends the mode's register write to each rank in RankMask that the channel really has. The range
// check must stay ahead of the table lookups, as Mode indexes three-entry arrays. A failed write
// returns at once, before the remaining ranks and channels are handled.
UINT32 SetCaTrainingMode(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 RankMask, UINT8 Mode) {
  if (Mode > kModeExit) return 1;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if ((ChannelMask & (1u << Channel)) == 0) continue;
    UINT32 RankEnables = Context->Outputs.Channel[Channel].Training.RankEnableMask;
    // The rank enables are set in the control register for the mode register writes. On entry they
    // are taken out again below, while on exit they stay set.
    MchBarWrite32(Context, Ch(kCaTrainingControl, Channel), (RankEnables << kCaTrainingRankShift) + kCaTrainingEnables);
    DelayTicks(Context, 1);
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((RankMask & (1u << Rank)) == 0 || !HasRank(Context, Channel, Rank)) continue;
      UINT32 Status = LpddrWriteModeRegister(Context, Channel, Rank, kModeAddress[Mode], kModeData[Mode], 0, 1);
      if (Status != MRC_SUCCESS) return Status;
    }
    if (Mode != kModeExit) {
      DelayTicks(Context, 1);
      MchBarWrite32(Context, Ch(kCaTrainingControl, Channel), kCaTrainingEnables);
    }
  }
  return MRC_SUCCESS;
}

// Rewriting only these three words changes which loaded entry each cycle drives, so the check
// rounds can switch patterns without reloading the buffer.
VOID SetCaBufferControls(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT32 A, UINT32 B, UINT32 C) {
  MchBarWrite32(Context, Ch(kCaSelectA, Channel), A);
  MchBarWrite32(Context, Ch(kCaSelectB, Channel), B);
  MchBarWrite32(Context, Ch(kCaSelectC, Channel), C);
}

// Fills the command buffer for one rank of one channel. The start register is reset first, and
// then all entries go through the same entry register, so the order of the writes is the order of
// the entries that the select words refer to.
VOID LoadCaPatterns(MEMORY_INIT_CONTEXT *Context, CONST CA_PATTERN *Pattern, UINT8 Channel, UINT8 Rank) {
  UINT32 Control = MchBarRead32(Context, Ch(kCaPatternControl, Channel));
  MchBarWrite32(Context, Ch(kCaPatternControl, Channel), (Control & ~kCaPatternOff) | kCaPatternOn);
  SetCaBufferControls(Context, Channel, Pattern->Control[0], Pattern->Control[1], Pattern->Control[2]);
  MchBarWrite32(Context, Ch(kCaBufferStart, Channel), kCaBufferReset);
  // Each entry keeps the bits outside its fields from the one before.
  constexpr UINT32 kLowFields = 0x1FFFFu | 0xFu << kCaEntryBankShift;
  constexpr UINT32 kHighFields = 0xFu | 0x7u << kCaEntryPinsShift;
  UINT32 Low = 0, High = 0;
  for (UINT8 I = 0; I < Pattern->Count; I++) {
    CONST CA_PATTERN_ENTRY *E = &Pattern->Entries[I];
    UINT32 Word, Bank, Select;
    SplitCommandWord((UINT16)E->Command, (UINT16)E->Address, &Word, &Bank, &Select);
    Low = (Low & ~kLowFields) | Bank << kCaEntryBankShift | (Word & 0x1FFFF);
    // Chip selects are active low. For rank 1 an entry with ChipSelect 1 gives ~(1 << 1) & 0xF =
    // 0xD, and an entry with ChipSelect 0 gives 0xF, which selects no rank.
    High = (High & ~kHighFields) | Select << kCaEntryPinsShift | (~((E->ChipSelect & 1) << (Rank & 3)) & 0xF);
    MchBarWrite64(Context, Ch(kCaBufferEntry, Channel), (UINT64)High << 32 | Low);
  }
}

// Packs the learned bit map into two words: types 0 and 2 go to WordA, types 4 and 6 to WordB.
// Each word holds two lane numbers from bits 24 and 28, and below them six DQ bit numbers, three
// per type. Entries still at 0xFF fall outside every range tested here and add nothing.
VOID BuildDqToCaMap(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT32 *WordA, UINT32 *WordB) {
  CONST MRC_CHANNEL_IN *In = &Context->Inputs.Channel[Channel];
  // The lanes of types 0, 2, 4 and 6, and the CA groups each carries in its fields.
  UINT8 Lane[4] = {0, 0, 0, 0};
  for (UINT8 L = 0; L < 8; L++) {
    UINT8 Type = In->Board8[L];
    // The Type < 8 test keeps the index within the four lanes. A type that no lane has leaves its
    // slot at lane 0.
    if (Type < 8 && (Type & 1) == 0) Lane[Type / 2] = L;
  }
  UINT32 Words[2] = {(UINT32)Lane[0] << 24 | (UINT32)Lane[1] << 28, (UINT32)Lane[2] << 24 | (UINT32)Lane[3] << 28};
  for (UINT8 J = 0; J < 8; J++) {
    for (UINT8 K = 0; K < 4; K++) {
      UINT8 Value = In->DqBitMap[Lane[K]][J];
      UINT8 First = (UINT8)(16 * K);   // the type's first CA entry: 8 x type
      // For type 2 (K = 1, First = 16), a Value of 17 found at bit J = 5 puts 5 at shift 4 x 1 +
      // 12 = 16 of Words[0].
      if (Value >= First && Value < First + 3) Words[K / 2] |= (UINT32)J << (4 * (Value - First) + 12 * (K % 2));
    }
  }
  if (Context->Outputs.Channel[Channel].Dimm[0].DeviceWidth == 32) {
    // x32: the second group repeats the first.
    for (UINT32 &W : Words) {
      // The old second-group fields are cleared first, because OR-ing the copies over them would
      // mix two bit numbers.
      W &= ~(7u << 28 | 7u << 12 | 7u << 16 | 7u << 20);
      W |= ((W >> 24) & 7) << 28 | (W & 7) << 12 | ((W >> 4) & 7) << 16 | ((W >> 8) & 7) << 20;
    }
  }
  *WordA = Words[0];
  *WordB = Words[1];
}

// Needs DqBitMap already filled, so TrainLpddrCommandBus calls it after the training phases.
VOID ProgramDqToCaMap(MEMORY_INIT_CONTEXT *Context) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    UINT32 A, B;
    BuildDqToCaMap(Context, Channel, &A, &B);
    MchBarWrite32(Context, Ch(kDqToCaMapA, Channel), A);
    MchBarWrite32(Context, Ch(kDqToCaMapB, Channel), B);
  }
}

// The echo bits are added to the saved register copies, not to the live registers, so entering
// twice writes the same values. The copies must therefore be valid before this runs.
VOID EnterCaEchoMode(MEMORY_INIT_CONTEXT *Context) {
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
      MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, kLaneControl),
                    Copies->Channel[Channel].SavedLaneControl[Byte] | kLaneEchoPath);
    }
    MchBarWrite32(Context, kLaneTrainControlBroadcast + kLaneTrainChannelStride * Channel,
                  Copies->Channel[Channel].LaneTrainControl | kLaneTrainEcho);
  }
}

// Writes the saved copies back unchanged, which drops the echo bits set by EnterCaEchoMode along
// with any other change made to these registers in between.
VOID LeaveCaEchoMode(MEMORY_INIT_CONTEXT *Context) {
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    MchBarWrite32(Context, kLaneTrainControlBroadcast + kLaneTrainChannelStride * Channel,
                  Copies->Channel[Channel].LaneTrainControl);
    for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
      MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, kLaneControl),
                    Copies->Channel[Channel].SavedLaneControl[Byte]);
    }
  }
}

// Returns the mask of ranks whose echo works at the current timings. Each rank is put into
// training mode, checked in two rounds with complementary patterns and taken out again before the
// next. A return of 0 can mean that no rank passed or that a mode change failed, so the caller has
// to look at *Status first.
UINT8 CheckCaRanks(MEMORY_INIT_CONTEXT *Context, UINT32 *Status) {
  *Status = MRC_SUCCESS;
  UINT8 Passed = 0;
  UINT8 Valid = ValidRankMask(Context);
  CA_PATTERN Pattern = {gCaPatternTable, 4, {kCheckSelectA[0], kCheckSelectB, 0}};
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if ((Valid & (1u << Rank)) == 0) continue;
    UINT8 Channels = ChannelsWithRank(Context, Rank);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (Channels & (1u << Channel)) LoadCaPatterns(Context, &Pattern, Channel, Rank);
    }
    *Status = SetCaTrainingMode(Context, Channels, (UINT8)(1u << Rank), 0);
    if (*Status != MRC_SUCCESS) return 0;
    UINT8 First[MRC_CHANNELS][MRC_BYTES] = {};
    UINT8 Good = Channels;
    for (UINT8 Round = 0; Round < 2; Round++) {
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if (Channels & (1u << Channel)) SetCaBufferControls(Context, Channel, kCheckSelectA[Round], kCheckSelectB, 0);
      }
      StartCommandOnlyTest(Context, Channels);
      DelayTicks(Context, kEchoSettleTicks);
      for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        if ((Channels & (1u << Channel)) == 0) continue;
        for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
          if (IsSilentCaLane(Context, Channel, Byte)) continue;
          UINT8 Echo = ReadEcho(Context, Channel, Byte);
          // Round 0 only records the echo. Round 1 must show exactly four set bits and differ from
          // it: 0xAA then 0x55 passes, while a lane stuck at 0x0F has four bits but fails because
          // it did not change.
          if (Round == 0) {
            First[Channel][Byte] = Echo;
          } else if (Echo == First[Channel][Byte] || CountSetBits(Echo) != 4) {
            Good &= (UINT8)~(1u << Channel);
          }
        }
      }
    }
    // The swept codes are shared by the channels, so a rank counts only if each channel that has
    // it passed.
    if (Good == Channels) Passed |= (UINT8)(1u << Rank);
    *Status = SetCaTrainingMode(Context, Channels, (UINT8)(1u << Rank), kModeExit);
    if (*Status != MRC_SUCCESS) return 0;
  }
  return Passed;
}

// Finds a first working point in two stages. For each control code the CA groups are swept until
// three codes pass on all ranks, and the middle one is kept; then the control is swept at that CA
// code and its middle pass is kept. Fewer than three passes in either stage returns 1.
UINT32 TrainCaClockAndControl(MEMORY_INIT_CONTEXT *Context) {
  UINT8 Channels = ValidChannelMask(Context);
  UINT8 Valid = ValidRankMask(Context);
  UINT32 Status = MRC_SUCCESS;
  EnterCaEchoMode(Context);
  UINT32 Found[3] = {0, 0, 0};
  UINT8 Count = 0;
  for (UINT8 C = 0; C < 8 && Count < 3; C++) {
    SetControl(Context, Channels, gCaControlSweep[C], FALSE);
    // Passes are counted per control code, so the three CA codes all belong to the same control
    // setting.
    Count = 0;
    for (UINT8 K = 0; K < 8 && Count < 3; K++) {
      SetCaGroups(Context, Channels, gCaClockSweep[K], FALSE);
      UINT8 Passed = CheckCaRanks(Context, &Status);
      if (Status != MRC_SUCCESS) return Status;
      if (Passed == Valid) Found[Count++] = gCaClockSweep[K];
    }
  }
  if (Count < 3) return 1;
  SortDescending32(Found, 3);
  // With passes at 80, 64 and 48 the sorted middle is 64. It is stored in the cache, since later
  // phases start from the cached codes.
  SetCaGroups(Context, Channels, (INT32)Found[1], TRUE);
  Count = 0;
  for (UINT8 C = 0; C < 8 && Count < 3; C++) {
    SetControl(Context, Channels, gCaControlSweep[C], FALSE);
    UINT8 Passed = CheckCaRanks(Context, &Status);
    if (Status != MRC_SUCCESS) return Status;
    if (Passed == Valid) Found[Count++] = gCaControlSweep[C];
  }
  if (Count < 3) return 1;
  SortDescending32(Found, 3);
  SetControl(Context, Channels, (INT32)Found[1], TRUE);
  LeaveCaEchoMode(Context);
  return MRC_SUCCESS;
}

// Moves the CA groups from Start towards End and records, for each byte of Rank, the first code
// whose echo does not have four set bits. A byte that keeps passing leaves Result untouched, so
// the caller must preset it. Result is a flat array in channel, rank, byte order.
UINT8 SweepCaTiming(MEMORY_INIT_CONTEXT *Context, UINT8 Rank, INT32 Start, INT32 End, INT32 Step, UINT8 *Result) {
  UINT8 Channels = ChannelsWithRank(Context, Rank);
  UINT16 Marked[MRC_CHANNELS] = {0, 0};
  UINT16 All = (UINT16)((1u << LaneBytes(Context)) - 1);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    // A channel without the rank starts as finished; otherwise the early exit below could not be
    // reached.
    if ((Channels & (1u << Channel)) == 0) Marked[Channel] = All;
  }
  // A zero step would never pass its end: one point is tried.
  for (INT32 V = Start; Step <= 0 ? V >= End : V <= End; V += Step) {
    SetCaGroups(Context, Channels, V, FALSE);
    StartCommandOnlyTest(Context, Channels);
    DelayTicks(Context, kEchoSettleTicks);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if ((Channels & (1u << Channel)) == 0) continue;
      for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
        // Only the first failure counts; a later point must not overwrite the edge.
        if (Marked[Channel] & (1u << Byte)) continue;
        if (IsSilentCaLane(Context, Channel, Byte)) {
          Marked[Channel] |= (UINT16)(1u << Byte);
        } else if (CountSetBits(ReadEcho(Context, Channel, Byte)) != 4) {
          Marked[Channel] |= (UINT16)(1u << Byte);
          Result[(Channel * MRC_RANKS + Rank) * MRC_BYTES + Byte] = (UINT8)V;
        }
      }
    }
    if (Marked[0] == All && Marked[1] == All) break;
    if (Step == 0) break;
  }
  return (UINT8)(1u << Rank);
}

// Centres each CA group on the window its bytes share. Low is searched for its minimum and High
// for its maximum, so the caller passes upper edges as Low and lower edges as High. Unpopulated
// channels keep the values already in Centre.
UINT32 CenterCaGroups(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *High, CONST UINT8 *Low, UINT8 Centre[4]) {
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    UINT8 Groups = Context->Inputs.Channel[Channel].Board12[LPDDR_BOARD_CA_GROUP0];
    UINT8 SlotLow[2] = {127, 127}, SlotHigh[2] = {0, 0};
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if (!HasRank(Context, Channel, Rank)) continue;
      for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
        // Bytes with their bit set in the board's group mask belong to slot 0, the others to slot
        // 1.
        UINT8 Slot = (Groups >> Byte) & 1 ? 0 : 1;
        UINTN I = ((UINTN)Channel * MRC_RANKS + Rank) * MRC_BYTES + Byte;
        if (Low[I] < SlotLow[Slot]) SlotLow[Slot] = Low[I];
        if (High[I] > SlotHigh[Slot]) SlotHigh[Slot] = High[I];
      }
    }
    // Upper edges of 100 and 96 with lower edges of 30 and 36 give (96 + 36) / 2 = 66.
    for (UINT8 Slot = 0; Slot < 2; Slot++) Centre[2 * Channel + Slot] = (UINT8)((SlotLow[Slot] + SlotHigh[Slot]) / 2);
  }
  return MRC_SUCCESS;
}

// Records which DQ bit of each byte answered for CA group Group, and returns TRUE if some byte
// showed more than one bit, as its mapping is then ambiguous.
BOOLEAN SetDqToCaBit(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, CONST UINT8 ByteMasks[MRC_BYTES], UINT8 Group) {
  MRC_CHANNEL_IN *In = &Context->Inputs.Channel[Channel];
  BOOLEAN Several = FALSE;
  for (UINT8 Byte = 0; Byte < 8; Byte++) {
    UINT8 Mask = ByteMasks[Byte];
    // A byte without an echo keeps its previous map entry. The skip also protects the bit search
    // below, which would not end on a zero mask.
    if (Mask == 0) continue;
    UINT8 Bit = 0;
    while ((Mask & (1u << Bit)) == 0) Bit++;
    // A byte of type 4 that echoes 0x20 for group 2 gets 2 + 8 x 4 = 34 at bit 5. BuildDqToCaMap
    // relies on this encoding when it subtracts 8 x type.
    In->DqBitMap[Byte][Bit] = (UINT8)(Group + 8 * In->Board8[Byte]);
    if (Mask & (Mask - 1)) Several = TRUE;
  }
  return Several;
}
