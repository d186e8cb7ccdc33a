/** @file
  Where each training setting lives and how an offset is applied to it: the
  margin parameters through the lanes' training offsets, per-bit words and
  per-rank timing registers, the write Vref of the DRAMs and of the controller's
  Vref generator, the channel's clock, command and control timings; and the
  writes of the per-rank timing registers from the engine's cached values.

  Trial writes go to the registers only; the cache changes only when asked.
**/
#include "Optimizer/Electrical.h"
#include "Training/LpddrTraining.h"

#include <Register/McTestRegs.h>
#include <Register/MchBarRegs.h>

using namespace McTestRegs;

namespace {
// Turns requested offsets into writes of the lane, DRAM and controller timing and Vref registers.
// Margin offsets are applied to the trained values kept in the channel's training cache, the
// mode-register images and the pass record's copies, so these must be filled first, and repeated
// trials do not add up. GetSetMarginParameter sorts the parameters: lane offsets and per-bit words
// are written directly, write Vref goes through UpdateRankParameter, and receive-enable delays
// through the per-rank writers. Lane writes are followed by SelectLaneRank, which picks the rank
// the lane works with. UpdateChannelTimingOffset handles clock, command and control timing, and a
// clock move takes the data timings along.
INT32 Clamp(INT32 Value, INT32 Low, INT32 High) { return Value < Low ? Low : Value > High ? High : Value; }

// A channel out of range, as used for broadcasts, falls back to channel 0's cache. The pointer
// leads into the outputs, so a store through it is a cache update.
MRC_TRAINING_CACHE *Cache(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  return &Context->Outputs.Channel[Channel < MRC_CHANNELS ? Channel : 0].Training;
}

BOOLEAN IsDdr4(MEMORY_INIT_CONTEXT *Context) { return Context->Outputs.MemoryType == MRC_TYPE_DDR4; }

// The outputs are packed: the mode-register images are read and written by value.
UINT16 GetRankMr(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Mr) {
  // The first index is the rank pair and the second the rank within it, so rank 3 is [1][1].
  return Context->Outputs.Channel[Channel].ModeRegisters[(Rank / 2) & 1][Rank & 1][Mr];
}
VOID SetRankMr(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Mr, UINT16 Value) {
  Context->Outputs.Channel[Channel].ModeRegisters[(Rank / 2) & 1][Rank & 1][Mr] = Value;
}

// The largest offset magnitude of a margin parameter; 0 for an id nobody handles.
INT32 ParameterClamp(MEMORY_INIT_CONTEXT *Context, UINT8 ParamId) {
  switch (ParamId) {
    case 0: case 1: case 2: case 3: case 6: return 31;
    case 4: case 11: case 16: case 32: return 63;
    case 5: case 17: case 33: return IsDdr4(Context) ? 36 : 63;
    // Per-bit parameters carry a whole register word that is never clamped; the value only has to
    // be nonzero so that GetSetMarginParameter accepts the id.
    case 8: case 9: case 10: return 255;
    default: return 0;
  }
}

// Ids not listed count as read side, 10 among them. Id 5 is missing because it returns before any
// lane is selected.
BOOLEAN IsWriteSide(UINT8 ParamId) {
  return ParamId == 2 || ParamId == 3 || ParamId == 6 || ParamId == 8 || ParamId == 17 || ParamId == 33;
}

// Mask is given unshifted. A negative value is stored in two's complement, so -3 under mask 0x3F
// becomes 0x3D; callers clamp first, because a value too large would wrap silently.
UINT32 PutField(UINT32 Word, UINT32 Shift, UINT32 Mask, INT32 Value) {
  return (Word & ~(Mask << Shift)) | (((UINT32)Value & Mask) << Shift);
}

// Nibble n belongs to bit n, so PER_BIT_CENTRE stores eight values of 8.
VOID StoreNibbles(UINT8 Values[8], UINT32 Word) {
  for (UINT32 Bit = 0; Bit < 8; Bit++) Values[Bit] = (UINT8)((Word >> (4 * Bit)) & 0xF);
}

// The result is indexed by rank, lane and bit. An id other than 8 or 9 gets the PerBit3 table, and
// PerBitRegister makes the same choice.
UINT8 (*PerBitCache(MRC_TRAINING_CACHE *C, UINT8 ParamId))[9][8] {
  return ParamId == MARGIN_TX_PER_BIT ? C->TxPerBit : ParamId == MARGIN_RX_PER_BIT ? C->RxPerBit : C->PerBit3;
}

UINT32 PerBitRegister(UINT8 ParamId, UINT8 Rank) {
  return ParamId == MARGIN_TX_PER_BIT ? TxRankPerBit(Rank) : ParamId == MARGIN_RX_PER_BIT ? RxRankPerBit(Rank)
                                                                                          : PerBit3(Rank);
}

// The rank's write Vref is the integer mean of its devices' offsets.
VOID AverageChannelDeviceVref(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank) {
  INT32 Sum = 0;
  UINT8 Devices = LaneBytes(Context);
  for (UINT8 Device = 0; Device < Devices; Device++) Sum += GetDeviceWriteVref(Context, Channel, Rank, Device);
  UINT16 Mr6 = GetRankMr(Context, Channel, Rank, 6);
  // The division truncates toward zero, so a sum of -12 over 8 devices gives -1; LaneBytes never
  // returns 0. Only the MR6 image changes, and its bits above the low seven are kept.
  SetRankMr(Context, Channel, Rank, 6, (UINT16)((Mr6 & 0xFF80) | VrefOffsetToMr6Code((INT8)(Sum / Devices))));
}
}  // namespace

TRAINING_REGISTER_COPIES *GetRegisterCopies(MEMORY_INIT_CONTEXT *Context) {
  // The result points into the pass record, so PassRecord must be set and changes made through it
  // persist.
  return &Context->PassRecord->RegisterCopies;
}

INT8 GetRankWriteVref(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank) {
  return Mr6CodeToVrefOffset((UINT8)(GetRankMr(Context, Channel, Rank, 6) & 0x7F));
}

INT8 GetDeviceWriteVref(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Device) {
  return Mr6CodeToVrefOffset((UINT8)(Context->Outputs.Channel[Channel].DeviceVref[Rank & 3][Device % MRC_BYTES] & 0x7F));
}

UINT8 EFIAPI SignExtendBitField(UINT8 Value, UINT8 FieldBits, UINT8 Width) {
  if (FieldBits == 0 || FieldBits >= Width || Width > 8) return Value;
  // With 7 field bits in a width of 8 the mask is 0x80: 0x41 becomes 0xC1 (-63) and 0x3F stays.
  // Value must have no bits above the field, as any of them would make it count as negative.
  UINT8 Mask = (UINT8)(((1u << (Width - FieldBits)) - 1) << FieldBits);
  return (Value >> (FieldBits - 1)) != 0 ? (UINT8)(Value | Mask) : (UINT8)(Value & ~Mask);
}

// Points a lane, all lanes of a channel or, for a channel out of range, all lanes of all channels
// at a rank for reading, writing or both.
VOID SelectLaneRank(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, BOOLEAN AllBytes, UINT8 Rank, UINT8 RankSelect,
                    UINT8 Byte, BOOLEAN Read, BOOLEAN Write) {
  UINT8 Selected = Rank & 3;
  // RankSelect 1 or 2 ignores Rank and takes the rank the test engine starts at or is currently
  // at.
  if (RankSelect == 1 || RankSelect == 2) {
    UINT8 Engine = Channel < MRC_CHANNELS ? Channel : 0;
    UINT64 Address = MchBarRead64(Context, RankSelect == 1 ? TestStartAddress(Engine) : TestCurrentAddress(Engine));
    UINT32 Slot = (UINT32)Context->Inputs.HostServices->RShiftU64(Address, kRankSlotShift) & 7;
    // The address holds a slot, not a rank, and the map has one nibble per slot: with a map of
    // 0x20, slot 1 is rank 2.
    Selected = (UINT8)((MchBarRead32(Context, TestRankMap(Engine)) >> (4 * Slot)) & 3);
  }
  UINT32 Register = Channel >= MRC_CHANNELS ? kAllLanes + kLaneTrainControl
                                            : GetDataLaneReg80(Channel, AllBytes ? 255 : Byte);
  // Bit 0 enables the read side, bit 1 the write side and bits 2-3 hold the rank, so reading from
  // rank 2 gives 9.
  UINT32 Field = (Read ? 1u : 0) | (Write ? 2u : 0) | (UINT32)Selected << 2;
  MchBarWrite32(Context, Register,
                (MchBarRead32(Context, Register) & ~kLaneRankSelectMask) | Field << kLaneRankSelectShift);
}

VOID SetRankDramVref(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, INT8 Offset, BOOLEAN UpdateCache) {
  UINT8 Code = VrefOffsetToMr6Code(Offset);
  UINT16 Value = (UINT16)((GetRankMr(Context, Channel, Rank, 6) & 0xFF80) | BIT7 | Code);
  // Training mode on for the first two writes, off with the third.
  for (UINT32 Write = 0; Write < 3; Write++) {
    WriteModeRegister(Context, Channel, (UINT8)(1u << Rank), 6, Write < 2 ? Value : (UINT16)(Value & ~BIT7));
    DelayTicks(Context, 3);
  }
  if (UpdateCache) {
    // The image is stored with the training bit clear, matching the third write, so that a later
    // MR6 write from it does not turn training on.
    SetRankMr(Context, Channel, Rank, 6, (UINT16)(Value & ~BIT7));
    // A rank-wide write overrides earlier per-device values, so all devices get the same cached
    // code.
    for (UINT8 Device = 0; Device < MRC_BYTES; Device++) Context->Outputs.Channel[Channel].DeviceVref[Rank][Device] = Code;
  }
}

// On DDR4, targets 0 and 1 are channels whose DRAMs hold the write Vref; every other accepted case
// moves a field of the controller's Vref generator. Offset is relative to the stored value.
UINT32 EFIAPI UpdateRankParameter(MEMORY_INIT_CONTEXT *Context, UINT8 Target, BOOLEAN UpdateCache, INT32 Offset,
                                  UINT8 RankMask, UINT16 DeviceMask, BOOLEAN PerDevice, BOOLEAN NoWait) {
  if (Target >= 4) return (UINT32)Target - 3;
  INT32 Step = Clamp(Offset, -127, 127);
  if (IsDdr4(Context) && Target <= 1) {
    UINT8 Channel = Target;
    RankMask &= RankPresentMask(Context, Channel);
    for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
      if ((RankMask & (1u << Rank)) == 0) continue;
      if (!PerDevice) {
        // The sum is clamped before the cast: 120 + 100 would otherwise wrap to a negative INT8
        // instead of stopping at 127.
        SetRankDramVref(Context, Channel, Rank, (INT8)Clamp(GetRankWriteVref(Context, Channel, Rank) + Step, -128, 127),
                        UpdateCache);
        continue;
      }
      // Per-device addressing (MR5 bit 4) with the rank's park termination in force.
      UINT16 Mr5 = GetRankMr(Context, Channel, Rank, 5);
      UINT16 ParkOhms = GetDimmImpedanceOhms(Context, Channel, Rank, OptDimmRttPark, FALSE, 0);
      // The "off" marker is 0xFFFF, which the cast would cut to 255, so it is turned into 0 first.
      UINT16 Park = EncodeDdr4RttPark(ParkOhms == MRC_IMPEDANCE_OFF ? 0 : (UINT8)ParkOhms);
      WriteModeRegister(Context, Channel, (UINT8)(1u << Rank), 5, (UINT16)((Mr5 & ~(7u << 6)) | Park | BIT4));
      UINT16 Mr6 = GetRankMr(Context, Channel, Rank, 6);
      for (UINT8 Device = 0; Device < LaneBytes(Context); Device++) {
        // Bit n of DeviceMask stands for device n; a device left out keeps its Vref in the DRAM
        // and in the cache.
        if ((DeviceMask & (1u << Device)) == 0) continue;
        UINT8 Code = VrefOffsetToMr6Code(
            (INT8)Clamp(GetDeviceWriteVref(Context, Channel, Rank, Device) + Step, -128, 127));
        UINT16 Value = (UINT16)((Mr6 & 0xFF80) | BIT7 | Code);
        // Each device gets the same sequence as a whole rank in SetRankDramVref: two writes with
        // training on and one with it off.
        for (UINT32 Write = 0; Write < 3; Write++) {
          WriteModeRegisterPda(Context, Channel, Rank, Write < 2 ? Value : (UINT16)(Value & ~BIT7),
                               (UINT16)(1u << Device));
          DelayTicks(Context, 3);
        }
        if (UpdateCache) Context->Outputs.Channel[Channel].DeviceVref[Rank][Device] = Code;
      }
      // Writing the plain MR5 image back ends per-device addressing; left on, it would also govern
      // the mode-register writes that follow.
      WriteModeRegister(Context, Channel, (UINT8)(1u << Rank), 5, Mr5);
      // The mean is taken from the cached device codes, so it has to come after the loop that
      // stores them.
      AverageChannelDeviceVref(Context, Channel, Rank);
    }
  } else {
    UINT32 Shift = VrefFieldShift(Target);
    TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
    UINT32 Offsets = Copies->GeneratorVrefOffsets;
    // The stored field is 7 bits wide and signed, so it is extended to 8 bits before the step is
    // added: 0x7E reads as -2.
    INT32 Current = (INT8)SignExtendBitField((UINT8)((Offsets >> Shift) & kVrefFieldMask), 7, 8);
    INT32 V = Clamp(Current + Step, -63, 63);
    if (UpdateCache) Copies->GeneratorVrefOffsets = PutField(Offsets, Shift, kVrefFieldMask, V);
    UINT32 Word = MchBarRead32(Context, kVrefGenerator);
    // The moved field comes from the pass record's copy while the rest of the word is kept from
    // the register. The request bit goes out in the same write, and the wait below looks for its
    // done bit.
    MchBarWrite32(Context, kVrefGenerator, PutField(Word, Shift, kVrefFieldMask, V) | VrefRequestBit(Target));
  }
  // With NoWait the caller has to allow for the settling time itself before it measures.
  if (NoWait) return MRC_SUCCESS;
  if (!IsDdr4(Context) || Target >= 2) {
    // The generator settles on its own; give up quietly after 50 reads.
    for (UINT32 Read = 0; Read < 50; Read++) {
      if (MchBarRead32(Context, kVrefGenerator) & VrefDoneBit(Target)) break;
      DelayTicks(Context, 24);
    }
    // The last delay is added whether or not the done bit was seen.
    DelayTicks(Context, 120);
  } else {
    DelayTicks(Context, 3);
  }
  return MRC_SUCCESS;
}

// Applies Offset to one parameter, either on one channel and lane or, with AllChannels, by
// broadcast. What Rank and Byte mean depends on the parameter: write Vref takes them as masks, the
// lane parameters as indices.
UINT32 EFIAPI GetSetMarginParameter(MEMORY_INIT_CONTEXT *Context, UINT8 ParamId, INT32 Offset, UINT8 FanIndex,
                                    BOOLEAN AllChannels, UINT8 Channel, UINT8 Rank, UINT16 Byte, UINT32 Unused,
                                    BOOLEAN UpdateCache, UINT8 MoreChannels, UINT8 RankSelect) {
  INT32 M = ParameterClamp(Context, ParamId);
  BOOLEAN Fan = ParamId == 16 || ParamId == 17 || ParamId == 32 || ParamId == 33;
  if (M == 0 && ParamId != 0) return MRC_UNSUPPORTED;
  if (!Fan && (ParamId == 7 || (ParamId >= 12 && ParamId <= 15) || ParamId > 11)) return MRC_UNSUPPORTED;
  INT32 VrefPart = Offset, TimingPart = 0;
  if (Fan) {
    INT32 F = FanIndex;
    // A fan tests Vref together with a timing shift of a third of the offset. K is -1 or 1 for ids
    // 16 and 17, and 0, -1 or 1 for ids 32 and 33. With id 32 and offset 24, index 0 gives Vref 30
    // and timing 0, index 1 gives 24 and -8, and index 2 gives 24 and 8.
    INT32 K = (ParamId == 16 || ParamId == 17) ? 2 * F - 1 : F * (3 * F - 5) / 2;
    if ((ParamId == 32 || ParamId == 33) && F == 0) VrefPart = Offset * 5 / 4;
    TimingPart = Clamp(Offset * K / 3, -32, 31);
  }
  // The range reaches one step further down than up, as in two's complement: -32 to 31 for the
  // timing parameters.
  INT32 U = Clamp(VrefPart, -(M + 1), M);
  UINT8 RankIndex = Rank < MRC_RANKS ? Rank : 0;
  BOOLEAN Read = !IsWriteSide(ParamId), Write = IsWriteSide(ParamId);
  UINT8 CacheChannel = Channel < MRC_CHANNELS ? Channel : 0;
  // The lane's offsets share one word, so the cached word is the base and the other fields keep
  // their trained offsets. A Byte outside the lanes, such as MRC_NO_CACHED_BASE, starts from zero.
  UINT32 B = (Byte < MRC_BYTES) ? Cache(Context, CacheChannel)->OffsetTrainCache[Byte] : 0;

  switch (ParamId) {
    case 0: B = PutField(B, kOffRcvEnShift, kOffTimingMask, U); break;
    case 1: B = PutField(B, kOffReadShift, kOffTimingMask, U); break;
    case 2: B = PutField(B, kOffWriteShift, kOffTimingMask, U); break;
    case 3: B = PutField(B, kOffStrobeShift, kOffTimingMask, U); break;
    case 4: B = PutField(B, kOffReadVrefShift, kOffReadVrefMask, U); break;
    // Data and strobe move by the same amount, so their distance stays as trained.
    case 6: B = PutField(PutField(B, kOffWriteShift, kOffTimingMask, U), kOffStrobeShift, kOffTimingMask, U); break;
    case 16: case 32:
      B = PutField(PutField(B, kOffReadShift, kOffTimingMask, TimingPart), kOffReadVrefShift, kOffReadVrefMask, U);
      break;
    case 5: case 17: case 33: {
      UINT32 Status = MRC_SUCCESS;
      // Rank is passed on as a rank mask here, and Byte as a device mask whose zero value means
      // the whole rank. A nonzero MoreChannels skips the settling wait, which suits a caller with
      // further updates to send.
      UINT8 RankMask = (IsDdr4(Context) && AllChannels) ? 0xF : Rank;
      BOOLEAN PerDevice = IsDdr4(Context) && Byte != 0;
      for (UINT8 Each = 0; Each < MRC_CHANNELS; Each++) {
        if (!IsChannelPopulated(&Context->Outputs, Each) || (!AllChannels && Each != Channel)) continue;
        Status = UpdateRankParameter(Context, Each, UpdateCache, U, RankMask, Byte, PerDevice, MoreChannels != 0);
      }
      // Plain write Vref has no lane part; the two fans go on to write their timing shift below.
      if (ParamId == 5) return Status;
      B = PutField(B, kOffWriteShift, kOffTimingMask, TimingPart);
      break;
    }
    case 8: case 9: case 10: {
      UINT32 Word = (UINT32)Offset;
      if (!AllChannels) {
        if (ParamId == MARGIN_PER_BIT3) {
          WriteRankPerBitReg3(Context, Channel, RankIndex, (UINT8)Byte, Word);
        } else {
          MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, PerBitRegister(ParamId, RankIndex)), Word);
        }
        SelectLaneRank(Context, Channel, FALSE, RankIndex, RankSelect, (UINT8)Byte, Read, Write);
        // Eight 4-bit values are cached, one per data bit, for this rank and lane alone.
        if (UpdateCache && Byte < MRC_BYTES) StoreNibbles(PerBitCache(Cache(Context, Channel), ParamId)[RankIndex][Byte], Word);
        return MRC_SUCCESS;
      }
      if (ParamId == MARGIN_PER_BIT3) {
        BroadcastRankPerBitReg3(Context, Rank == 0xFF ? 0xFF : RankIndex, Word);
      } else {
        MchBarWrite32(Context, kAllLanes + PerBitRegister(ParamId, RankIndex), Word);
      }
      SelectLaneRank(Context, MRC_CHANNELS, TRUE, RankIndex, RankSelect, 0, Read, Write);
      if (UpdateCache) {
        for (UINT8 Each = 0; Each < MRC_CHANNELS; Each++) {
          for (UINT8 Lane = 0; Lane < MRC_BYTES; Lane++) {
            for (UINT8 R = 0; R < MRC_RANKS; R++) {
              // A Rank of 0xFF stores the word for every rank, any other value for one rank.
              if (R == RankIndex || Rank == 0xFF) StoreNibbles(PerBitCache(Cache(Context, Each), ParamId)[R][Lane], Word);
            }
          }
        }
      }
      return MRC_SUCCESS;
    }
    case 11:
      for (UINT8 Each = 0; Each < MRC_CHANNELS; Each++) {
        if (!IsChannelPopulated(&Context->Outputs, Each) || (!AllChannels && Each != Channel)) continue;
        UINT8 Present = RankPresentMask(Context, Each);
        for (UINT8 Lane = 0; Lane < LaneBytes(Context); Lane++) {
          if (!AllChannels && Lane != Byte) continue;
          for (UINT8 R = 0; R < MRC_RANKS; R++) {
            if ((Present & (1u << R)) == 0) continue;
            // One offset step is 4 units of the delay, so an offset of 10 adds 40. The base is the
            // cached delay, and this case never updates the cache.
            INT32 Delay = Clamp(Cache(Context, Each)->RcvEnDelay[R][Lane] + 4 * U, 0, 511);
            WriteRxRankTiming(Context, Each, R, Lane, 0, (UINT16)Delay);
          }
          // RankSelect is 1, so the rank comes from the test's start address and the 0 passed as
          // Rank has no effect.
          SelectLaneRank(Context, Each, FALSE, 0, 1, Lane, TRUE, FALSE);
        }
      }
      return MRC_SUCCESS;
    default:
      return MRC_UNSUPPORTED;
  }

  if (!AllChannels) {
    // Byte is limited to 255 before it is narrowed, because a plain cast would turn 256 into lane
    // 0.
    MchBarWrite32(Context, Channel >= MRC_CHANNELS ? kAllLanes + kLaneTrainOffsets
                                                   : GetDataOffsetTrainReg(Channel, (UINT8)(Byte > 255 ? 255 : Byte)),
                  B);
    SelectLaneRank(Context, Channel, FALSE, RankIndex, RankSelect, (UINT8)(Byte > 255 ? 255 : Byte), Read, Write);
    if (UpdateCache) {
      for (UINT8 Lane = 0; Lane < MRC_BYTES; Lane++) {
        // A Byte outside the lanes updates all of them, in line with the wider register write.
        if (Byte >= MRC_BYTES || Lane == Byte) Cache(Context, CacheChannel)->OffsetTrainCache[Lane] = B;
      }
    }
    return MRC_SUCCESS;
  }
  MchBarWrite32(Context, kAllLanes + kLaneTrainOffsets, B);
  for (UINT8 Each = 0; Each < MRC_CHANNELS; Each++) {
    UINT8 Present = RankPresentMask(Context, Each);
    if (Present == 0) continue;
    // A channel without the requested rank is pointed at its lowest present rank, never at an
    // empty one.
    UINT8 R = (Present & (1u << RankIndex)) ? RankIndex : LowestRank(Present);
    SelectLaneRank(Context, Each, TRUE, R, RankSelect, 0, Read, Write);
    if (UpdateCache) {
      for (UINT8 Lane = 0; Lane < MRC_BYTES; Lane++) Cache(Context, Each)->OffsetTrainCache[Lane] = B;
    }
  }
  return MRC_SUCCESS;
}

// Rebuilds the whole register from the cache with one field replaced, so a trial value left in
// another field is undone. A Field above 5 replaces nothing and thus restores the cached timing.
VOID WriteRxRankTiming(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Byte, UINT8 Field,
                       UINT16 Value) {
  MRC_TRAINING_CACHE *C = Cache(Context, Channel);
  UINT32 RcvEn = C->RcvEnDelay[Rank][Byte], A = C->ReadStrobeDelayA[Rank][Byte], S = C->RxSetting5[Rank][Byte];
  UINT32 Bd = C->ReadStrobeDelayB[Rank][Byte], Vref = C->ReadVref[Byte];
  switch (Field) {
    case 0: RcvEn = Value; break;
    case 1: A = Value; break;
    case 2: S = Value; break;
    case 3: Bd = Value; break;
    case 4: Vref = Value; break;
    case 5: A = Bd = Value; break;
    default: break;
  }
  // Each value is masked to its field, so one that is too large loses its high bits rather than
  // spilling into the next field.
  UINT32 Word = (RcvEn & kRxRcvEnMask) | (A & kRxStrobeMask) << kRxStrobeAShift |
                (S & kRxSetting5Mask) << kRxSetting5Shift | (Bd & kRxStrobeMask) << kRxStrobeBShift |
                (Vref & kRxVrefMask) << kRxVrefShift;
  MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, RxRankTiming(Rank)), Word);
}

VOID WriteTxRankTiming(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Byte, UINT8 Field,
                       UINT32 Value) {
  MRC_TRAINING_CACHE *C = Cache(Context, Channel);
  UINT32 Data = C->TxDataDelay[Rank][Byte], Strobe = C->TxStrobeDelay[Rank][Byte], S = C->TxSetting6[Rank][Byte];
  UINT32 Word;
  switch (Field) {
    case 0: Data = Value; break;
    case 1: Strobe = Value; break;
    case 2: S = Value; break;
    default: break;
  }
  // Field 3 writes Value as the complete word, which lets a caller change data and strobe delay in
  // one write.
  Word = Field == 3 ? Value
                    : (Data & kTxDelayMask) | (Strobe & kTxDelayMask) << kTxStrobeShift |
                          (S & kTxSetting6Mask) << kTxSetting6Shift;
  MchBarWrite32(Context, MchBarRegs::DataLane(Channel, Byte, TxRankTiming(Rank)), Word);
}

VOID WriteRxRankTimingAndSelect(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Byte, UINT8 Field,
                                UINT16 Value) {
  WriteRxRankTiming(Context, Channel, Rank, Byte, Field, Value);
  // RankSelect 0 makes the lane use exactly the rank just written.
  SelectLaneRank(Context, Channel, FALSE, Rank, 0, Byte, TRUE, FALSE);
}

VOID WriteTxRankTimingAndSelect(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Byte, UINT8 Field,
                                UINT32 Value) {
  WriteTxRankTiming(Context, Channel, Rank, Byte, Field, Value);
  SelectLaneRank(Context, Channel, FALSE, Rank, 0, Byte, FALSE, TRUE);
}

// Moves receive enable, write data and write strobe of the chosen lanes by the same Delta, for
// instance to follow a clock move.
VOID ShiftRankDataTimings(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT16 ByteMask, INT16 Delta,
                          BOOLEAN UpdateCache) {
  MRC_TRAINING_CACHE *C = Cache(Context, Channel);
  for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
    if ((ByteMask & (1u << Byte)) == 0) continue;
    // A delay of 500 moved by 20 stops at 511, and a cached shift that was cut off like this is
    // not reversed by the opposite Delta.
    UINT16 RcvEn = (UINT16)Clamp(C->RcvEnDelay[Rank][Byte] + Delta, 0, 511);
    UINT16 Data = (UINT16)Clamp(C->TxDataDelay[Rank][Byte] + Delta, 0, 511);
    UINT16 Strobe = (UINT16)Clamp(C->TxStrobeDelay[Rank][Byte] + Delta, 0, 511);
    WriteRxRankTimingAndSelect(Context, Channel, Rank, Byte, 0, RcvEn);
    // The word is built here because fields 0 and 1 of WriteTxRankTiming would each put the other
    // delay back to its cached value.
    UINT32 Raw = Data | (UINT32)Strobe << kTxStrobeShift | (UINT32)(C->TxSetting6[Rank][Byte] & kTxSetting6Mask)
                                                               << kTxSetting6Shift;
    WriteTxRankTimingAndSelect(Context, Channel, Rank, Byte, 3, Raw);
    if (UpdateCache) {
      C->RcvEnDelay[Rank][Byte] = RcvEn;
      C->TxDataDelay[Rank][Byte] = Data;
      C->TxStrobeDelay[Rank][Byte] = Strobe;
    }
  }
}

// For group 0 Value is a change relative to the cached clock; for groups 1 to 4 it is the new
// setting, limited to 0-127. A group of 5 or more returns its number less 4.
UINT32 EFIAPI UpdateChannelTimingOffset(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Group, UINT8 RankMask,
                                        UINT8 SubMask, INT32 Value, BOOLEAN UpdateCache) {
  if (Group >= 5) return (UINT32)Group - 4;
  if (Channel >= MRC_CHANNELS) return MRC_UNSUPPORTED;
  MRC_TRAINING_CACHE *C = Cache(Context, Channel);
  UINT32 Base = kTimingChannelStride * Channel;
  BOOLEAN Lpddr = Context->Outputs.MemoryType == MRC_TYPE_LPDDR3;
  INT32 G = Clamp(Value, 0, 127);
  switch (Group) {
    case 0: {
      // With bit 9 of the training options set, moving rank 1 moves rank 0 as well.
      if ((Cfg32(Context, MEMCFG_TRAINING_OPTIONS) & BIT9) && (RankMask & BIT1)) RankMask |= BIT0;
      UINT8 Values[4];
      // All four values share one register, so ranks outside the mask are written with their
      // cached value.
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) Values[Rank] = C->ClockValue[Rank];
      if (!Lpddr) {
        for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
          if ((RankMask & (1u << Rank)) == 0) continue;
          // The clock wraps within 7 bits, 120 + 10 giving 2, whereas the data delays moved along
          // with it are clamped.
          Values[Rank] = (UINT8)((C->ClockValue[Rank] + Value) & 0x7F);
          if (UpdateCache) C->ClockValue[Rank] = Values[Rank];
          ShiftRankDataTimings(Context, Channel, Rank, 0x1FF, (INT16)Value, UpdateCache);
        }
      } else {
        // Sub-channel j clocks the byte lanes of the board's mask for it; a
        // sub-channel outside SubMask keeps its own value.
        CONST UINT8 *Board = Context->Inputs.Channel[Channel].Board12;
        CONST UINT8 Lanes[2] = {Board[LPDDR_BOARD_CLOCK_SUB0], Board[LPDDR_BOARD_CLOCK_SUB1]};
        // On LPDDR3 the first two fields belong to the sub-channels rather than to ranks.
        Values[0] = C->SubChannelClock[0];
        Values[1] = C->SubChannelClock[1];
        for (UINT8 Sub = 0; Sub < 2; Sub++) {
          if ((SubMask & (1u << Sub)) == 0) continue;
          Values[Sub] = (UINT8)((C->SubChannelClock[Sub] + Value) & 0x7F);
          if (UpdateCache) C->SubChannelClock[Sub] = Values[Sub];
          for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
            if (RankPresentMask(Context, Channel) & (1u << Rank)) {
              ShiftRankDataTimings(Context, Channel, Rank, Lanes[Sub], (INT16)Value, UpdateCache);
            }
          }
        }
      }
      UINT32 Word = 0;
      // Fields are 7 bits apart: values of 64 in the first two and 0 in the others give 0x2040.
      for (UINT32 Rank = 0; Rank < MRC_RANKS; Rank++) Word |= (UINT32)(Values[Rank] & 0x7F) << (7 * Rank);
      MchBarWrite32(Context, kClockTiming + Base, Word);
      break;
    }
    case 1:
      MchBarWrite32(Context, kCommandTiming1 + Base, (UINT32)G | (UINT32)G << 7);
      if (UpdateCache) C->CommandGroup1[0] = C->CommandGroup1[1] = (UINT8)G;
      break;
    case 3:
      MchBarWrite32(Context, kCommandTiming2 + Base, (UINT32)G | (UINT32)G << 7);
      if (UpdateCache) C->CommandGroup3[0] = C->CommandGroup3[1] = (UINT8)G;
      break;
    case 2: {
      if (!Lpddr) {
        // Group 3 writes this same register, so on memory other than LPDDR3 the later of the two
        // calls decides its content.
        MchBarWrite32(Context, kCommandTiming2 + Base, (UINT32)G | (UINT32)G << 7);
        if (UpdateCache) C->CommandGroup2[0] = C->CommandGroup2[1] = (UINT8)G;
      }
      UINT8 Low = (UINT8)G, High = (UINT8)G;
      if (Lpddr) {
        // On LPDDR3 each half belongs to one sub-channel, and a half outside SubMask is written
        // with its cached value.
        Low = (SubMask & 1) ? (UINT8)G : C->CommandGroup2Pair[0];
        High = (SubMask & 2) ? (UINT8)G : C->CommandGroup2Pair[1];
      }
      if (UpdateCache) {
        C->CommandGroup2Pair[0] = Low;
        C->CommandGroup2Pair[1] = High;
      }
      MchBarWrite32(Context, kCommandTiming2Pair + Base, (UINT32)Low | (UINT32)High << 7);
      break;
    }
    case 4: {
      UINT8 Fields[4];
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        BOOLEAN Moved = (RankMask & (1u << Rank)) != 0;
        // Ranks that do not move are filled from the first cached copy; a cached move stores both
        // copies, as the pin mapping below reads the second.
        Fields[Rank] = Moved ? (UINT8)G : C->ControlValue[0][Rank];
        if (Moved && UpdateCache) C->ControlValue[0][Rank] = C->ControlValue[1][Rank] = (UINT8)G;
      }
      // With the LPDDR3 termination flag (the high rates) the third field
      // takes rank 0's cached value.
      if (Lpddr && Context->Outputs.State.LpddrOdtActive) Fields[2] = C->ControlValue[0][0];
      UINT32 Word = 0;
      for (UINT32 K = 0; K < 4; K++) Word |= (UINT32)(Fields[K] & 0x7F) << (7 * K);
      MchBarWrite32(Context, kControlTiming + Base, Word);
      if (!Lpddr) {
        // The second control register gets the first three fields only; the mask clears the
        // fourth.
        MchBarWrite32(Context, kControlTimingB + Base, Word & ~(0x7Fu << 21));
      } else {
        // Field k times control pin k, which the board routes to the rank of
        // bit k of the channel's nibble of the LPDDR DQ-byte map.
        UINT32 RankToPin = (Cfg8(Context, MEMCFG_LPDDR_DQ_BYTE_MAP) >> (4 * Channel)) & 0xF;
        UINT32 F[4];
        for (UINT32 K = 0; K < 4; K++) {
          UINT32 R = (RankToPin >> K) & 1;
          // A cached update takes each pin's value from its rank, which includes the ranks just
          // moved; a trial puts the new value on every pin.
          F[K] = UpdateCache ? C->ControlValue[1][R] : (UINT32)G;
        }
        // Pins 2 and 3 share the third field, which gets their mean: 40 and 50 give 45.
        F[2] = (F[2] + F[3]) / 2;
        UINT32 Pins = (F[0] & 0x7F) | (F[1] & 0x7F) << 7 | (F[2] & 0x7F) << 14;
        MchBarWrite32(Context, kControlTimingB + Base, Pins);
      }
      break;
    }
    default:
      break;
  }
  return MRC_SUCCESS;
}

// Finds the smallest and largest of the cached receive-enable, data and strobe delays over the
// present ranks of the mask. If none is left, Min stays 511 and Max 0, so a caller can tell by Min
// being above Max.
VOID GetRankTimingSpan(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask, UINT16 *Min, UINT16 *Max) {
  *Min = 511;
  *Max = 0;
  MRC_TRAINING_CACHE *C = Cache(Context, Channel);
  RankMask &= RankPresentMask(Context, Channel);
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if ((RankMask & (1u << Rank)) == 0) continue;
    for (UINT8 Byte = 0; Byte < LaneBytes(Context); Byte++) {
      UINT16 Values[3] = {C->RcvEnDelay[Rank][Byte], C->TxDataDelay[Rank][Byte], C->TxStrobeDelay[Rank][Byte]};
      for (UINT16 V : Values) {
        if (V < *Min) *Min = V;
        if (V > *Max) *Max = V;
      }
    }
  }
}

// The mask limits the control values only; all command groups count for any mask, and the clock
// values are left out.
VOID GetMaxCommandTiming(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask, UINT16 *Max) {
  MRC_TRAINING_CACHE *C = Cache(Context, Channel);
  UINT8 Values[] = {C->CommandGroup1[0], C->CommandGroup1[1], C->CommandGroup2[0], C->CommandGroup2[1],
                    C->CommandGroup3[0], C->CommandGroup3[1], C->CommandGroup2Pair[0], C->CommandGroup2Pair[1]};
  UINT16 Largest = 0;
  for (UINT8 V : Values) Largest = V > Largest ? V : Largest;
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if ((RankMask & (1u << Rank)) && C->ControlValue[0][Rank] > Largest) Largest = C->ControlValue[0][Rank];
  }
  *Max = Largest;
}

UINT32 ReadHostBridgeConfig32(MEMORY_INIT_CONTEXT *Context, UINT32 Register) {
  // Register is cut to 16 bits, so it must be an offset within the configuration space.
  return PciCfgRead32(Context, 0, 0, (UINT16)Register);
}
