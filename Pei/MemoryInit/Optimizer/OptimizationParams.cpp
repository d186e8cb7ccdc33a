/** @file
  The electrical settings the optimization steps tune, one id each: the
  processor side's drive, termination, slew, TCO and equalization per data
  lane, its receiver settings, the DRAM's terminations and driver through its
  mode registers, and the comp engine's controls. A value is clamped, never
  refused; with UpdateImage it also becomes the image that later restores and
  the saved training data keep.
**/
#include "Optimizer/Electrical.h"

#include <Register/DdrIoRegs.h>
#include <Register/McCompRegs.h>
#include <Register/MchBarRegs.h>

using namespace McCompRegs;

namespace {
// Turns an optimization parameter id and a value into register writes on the processor lanes, the
// DRAM mode registers or the comp engine. SetOptimizationParameter is the entry point: it limits
// lane values, then merges the value into a lane word, hands it to SetDramParameter, or passes it
// to SetCompControl, which waits for the comp update and returns the resulting code. Most writes
// are built from saved images, not from the hardware, so a trial made with UpdateImage FALSE is
// replaced by the next write of the same word. ReadOptimizationCompCode and GetOptimizationRange
// tell a search where the codes stand and which values to try.
INT32 Clamp(INT32 Value, INT32 Low, INT32 High) { return Value < Low ? Low : Value > High ? High : Value; }

// The comparison is exact, so an id with any of its low four bits set matches neither group and
// takes the path of the other processors.
BOOLEAN IsGroupAModel(MEMORY_INIT_CONTEXT *Context) {
  return Context->Inputs.CpuFamilyModel == 0x406E0 || Context->Inputs.CpuFamilyModel == 0x806E0;
}
BOOLEAN IsGroupBModel(MEMORY_INIT_CONTEXT *Context) {
  return Context->Inputs.CpuFamilyModel == 0x506E0 || Context->Inputs.CpuFamilyModel == 0x906E0;
}

// Value is cut to Bits, not clamped: -3 in a 6-bit field is stored as 0x3D, and a value too wide
// for the field wraps. Callers limit it first. Bits must stay below 32 for the shift to be
// defined.
UINT32 PutField(UINT32 Word, UINT32 Shift, UINT32 Bits, INT32 Value) {
  UINT32 Mask = (1u << Bits) - 1;
  return (Word & ~(Mask << Shift)) | (((UINT32)Value & Mask) << Shift);
}
UINT32 GetField(UINT32 Word, UINT32 Shift, UINT32 Bits) { return (Word >> Shift) & ((1u << Bits) - 1); }

MRC_TRAINING_CACHE *Cache(MEMORY_INIT_CONTEXT *Context, UINT8 Channel) { return &Context->Outputs.Channel[Channel].Training; }

// The mode-register images are kept per DIMM and rank within it (packed: read and written by value).
UINT16 GetRankMr(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Mr) {
  // Rank 3 is DIMM 1, rank 1 within it; the masks keep both indexes at 0 or 1.
  return Context->Outputs.Channel[Channel].ModeRegisters[(Rank / 2) & 1][Rank & 1][Mr];
}
VOID SetRankMr(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Mr, UINT16 Value) {
  Context->Outputs.Channel[Channel].ModeRegisters[(Rank / 2) & 1][Rank & 1][Mr] = Value;
}
constexpr UINT8 kLpddrMr11Slot = 7;   // where the images keep LPDDR3 MR11

// The clamp of an id; FALSE for ids that are not processor-side lane values.
BOOLEAN LaneClamp(UINT8 ParamId, INT32 *Low, INT32 *High) {
  // Low and High are written only when the result is TRUE, so the caller may use them only then.
  switch (ParamId) {
    case OptWriteDrive: case OptWriteDriveUp: case OptWriteDriveDown: *Low = -32; *High = 31; return TRUE;
    // OPT_SLEW_RATE_OFF (-17) is a marker just below the numeric offsets, so the clamp has to let
    // it through.
    case OptWriteSlewRate: *Low = OPT_SLEW_RATE_OFF; *High = 15; return TRUE;
    case OptWriteTco: case OptReadTermination: case OptReadTerminationUp: case OptReadTerminationDown:
      *Low = -16; *High = 15; return TRUE;
    // A coarse step is worth four fine ones, so -8 to 7 becomes -32 to 28 in MergeCompOffset and
    // stays within the fine drive limits.
    case OptWriteDriveUpCoarse: case OptWriteDriveDownCoarse: *Low = -8; *High = 7; return TRUE;
    case OptWriteEqualization: case OptReceiverSetting6: *Low = 0; *High = 15; return TRUE;
    case OptReceiverSetting7: *Low = 0; *High = 7; return TRUE;
    case OptCmdPadControl: *Low = 0; *High = 3; return TRUE;
    default: return FALSE;
  }
}

BOOLEAN IsCompOffsetId(UINT8 ParamId) {
  // The range test relies on ids 16 to 21 staying contiguous in the enum; a new id placed between
  // them would be treated as a comp offset.
  return ParamId == OptWriteDrive || ParamId == OptWriteSlewRate || ParamId == OptWriteTco ||
         ParamId == OptReadTermination || (ParamId >= OptWriteDriveUp && ParamId <= OptReadTerminationDown);
}

// Lane register 0x68 with one id's value in place.
UINT32 MergeCompOffset(UINT32 Word, UINT8 ParamId, INT32 V) {
  // Works on the word alone and writes no register, so the caller decides whether the result
  // becomes the image. Bits outside the chosen field pass through unchanged.
  switch (ParamId) {
    case OptWriteDrive: return PutField(PutField(Word, kDriveUpShift, kDriveBits, V), kDriveDownShift, kDriveBits, V);
    // Off has no code in this field: the offset stays as it was and SetOptimizationParameter sets
    // a separate bit in lane register 0x70.
    case OptWriteSlewRate: return V == OPT_SLEW_RATE_OFF ? Word : PutField(Word, kSlewShift, kSlewBits, V);
    case OptWriteTco: return PutField(Word, kTcoShift, kTcoBits, V);
    case OptReadTermination: return PutField(PutField(Word, kTermUpShift, kTermBits, V), kTermDownShift, kTermBits, V);
    case OptWriteDriveUp: return PutField(Word, kDriveUpShift, kDriveBits, V);
    case OptWriteDriveDown: return PutField(Word, kDriveDownShift, kDriveBits, V);
    // A coarse value of -3 is stored as -12 fine steps.
    case OptWriteDriveUpCoarse: return PutField(Word, kDriveUpShift, kDriveBits, 4 * V);
    case OptWriteDriveDownCoarse: return PutField(Word, kDriveDownShift, kDriveBits, 4 * V);
    case OptReadTerminationUp: return PutField(Word, kTermUpShift, kTermBits, V);
    case OptReadTerminationDown: return PutField(Word, kTermDownShift, kTermBits, V);
    default: return Word;
  }
}

// The reload bit goes into the written value but not into the saved DdrControl, so later writes
// from that copy do not carry it.
VOID ReloadCompOffsets(MEMORY_INIT_CONTEXT *Context) {
  MchBarWrite32(Context, kDataControl, GetRegisterCopies(Context)->DdrControl | kDataControlCompReload);
}

// ---- DRAM encodings -----------------------------------------------------------------------
constexpr UINT8 kDdr3RttNomCodes[6] = {0x00, 0x01, 0x10, 0x11, 0x80, 0x81};   // A9/A6/A2 pattern >> 2
// The three bits are not adjacent, which is why DRAM fields are replaced by mask and not with
// PutField.
constexpr UINT16 kDdr3RttNomMask = BIT2 | BIT6 | BIT9;
constexpr UINT16 kDdr4RttNomMask = 7u << 8;
constexpr UINT16 kDdr4RttParkMask = 7u << 6;
constexpr UINT16 kDdr3RttWrMask = 3u << 9;
constexpr UINT16 kDdr4RttWrMask = 7u << 9;
constexpr UINT16 kDdr3DriveMask = BIT1;
constexpr UINT16 kDdr4DriveMask = 3u << 1;
constexpr UINT8 kLpddrOdtMask = 0x3;
constexpr UINT8 kLpddrDriveMask = 0xF;

// Negative values become index 0 here; the upper end of the actual table is applied later by the
// EncodeDram functions.
UINT8 ClampIndex(INT32 Value, UINT8 Last) { return (UINT8)Clamp(Value, 0, Last); }

// Writes one mode register of a rank with Field replaced; keeps the image when asked.
VOID WriteDramField(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Mr, UINT16 Mask, UINT16 Field,
                    BOOLEAN UpdateImage) {
  BOOLEAN Lpddr = Context->Outputs.MemoryType == MRC_TYPE_LPDDR3;
  // Only the image index changes for LPDDR3 MR11; the command to the DRAM still carries the real
  // register number.
  UINT8 Slot = (Lpddr && Mr == 11) ? kLpddrMr11Slot : Mr;
  // The other fields of the register come from the image. Termination and drive share MR1 on DDR3
  // and DDR4, so a trial of one that was not kept is undone when the other is written.
  UINT16 Value = (UINT16)((GetRankMr(Context, Channel, Rank, Slot) & ~Mask) | (Field & Mask));
  if (Lpddr) {
    LpddrWriteModeRegister(Context, Channel, Rank, Mr, (UINT8)Value, 0, 0);
  } else {
    // This call takes a rank mask, whereas the LPDDR one above takes the rank number.
    WriteModeRegister(Context, Channel, (UINT8)(1u << Rank), Mr, Value);
  }
  if (UpdateImage) SetRankMr(Context, Channel, Rank, Slot, Value);
}

VOID SetDramParameter(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask, UINT8 ParamId, INT16 Value,
                      BOOLEAN UpdateImage) {
  UINT32 Type = Context->Outputs.MemoryType;
  UINT8 Ranks;
  // For these two ids RankMask names the ranks being tuned, and the writes go to the other DIMM of
  // the channel.
  if (ParamId == OptDimmRttNomOther || ParamId == OptDimmRttParkOther) {
    UINT8 Dimm = GetOtherDimm(Context, Channel, RankMask);
    // Two ranks per DIMM: DIMM 1 gives 0xC. Without populated ranks there the mask is 0 and
    // nothing is written.
    Ranks = (UINT8)((3u << (2 * Dimm)) & RankPresentMask(Context, Channel));
  } else {
    Ranks = RankMask & RankPresentMask(Context, Channel);
  }
  // LPDDR3 handles just these two ids; OptDimmOdtBoth and the nominal and park terminations return
  // without a write.
  if (Type == MRC_TYPE_LPDDR3 && ParamId != OptDimmRttWr && ParamId != OptDimmDrive) return;
  // DDR3 has no park termination, so the MR5 case below can use the DDR4 mask without checking the
  // type.
  if (Type == MRC_TYPE_DDR3 && (ParamId == OptDimmRttPark || ParamId == OptDimmRttParkOther)) return;
  for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
    if ((Ranks & (1u << Rank)) == 0) continue;
    switch (ParamId) {
      // Two indexes packed in one value: 0x23 means write termination index 2 in MR2 and nominal
      // index 3 in MR1.
      case OptDimmOdtBoth:
        WriteDramField(Context, Channel, Rank, 2, Type == MRC_TYPE_DDR4 ? kDdr4RttWrMask : kDdr3RttWrMask,
                       EncodeDramRttWr(Type, ClampIndex(Value >> 4, 15)), UpdateImage);
        WriteDramField(Context, Channel, Rank, 1, Type == MRC_TYPE_DDR4 ? kDdr4RttNomMask : kDdr3RttNomMask,
                       EncodeDramRttNom(Type, ClampIndex(Value & 0xF, 15)), UpdateImage);
        break;
      case OptDimmRttWr:
        // The write termination sits in MR11 on LPDDR3 and in MR2 on the DDR types.
        if (Type == MRC_TYPE_LPDDR3) {
          WriteDramField(Context, Channel, Rank, 11, kLpddrOdtMask, EncodeDramRttWr(Type, ClampIndex(Value, 255)),
                         UpdateImage);
        } else {
          WriteDramField(Context, Channel, Rank, 2, Type == MRC_TYPE_DDR4 ? kDdr4RttWrMask : kDdr3RttWrMask,
                         EncodeDramRttWr(Type, ClampIndex(Value, 255)), UpdateImage);
        }
        break;
      case OptDimmRttNom: case OptDimmRttNomOther:
        WriteDramField(Context, Channel, Rank, 1, Type == MRC_TYPE_DDR4 ? kDdr4RttNomMask : kDdr3RttNomMask,
                       EncodeDramRttNom(Type, ClampIndex(Value, 255)), UpdateImage);
        break;
      case OptDimmRttPark: case OptDimmRttParkOther:
        WriteDramField(Context, Channel, Rank, 5, kDdr4RttParkMask, EncodeDramRttPark(ClampIndex(Value, 255)),
                       UpdateImage);
        break;
      case OptDimmDrive:
        if (Type == MRC_TYPE_LPDDR3) {
          WriteDramField(Context, Channel, Rank, 3, kLpddrDriveMask, EncodeDramDrive(Type, ClampIndex(Value, 255)),
                         UpdateImage);
        } else {
          WriteDramField(Context, Channel, Rank, 1, Type == MRC_TYPE_DDR4 ? kDdr4DriveMask : kDdr3DriveMask,
                         EncodeDramDrive(Type, ClampIndex(Value, 255)), UpdateImage);
        }
        break;
      default:
        break;
    }
  }
}

// Lane register 0x80 bit 26 of every populated channel follows the range bit.
VOID MirrorRangeBit(MEMORY_INIT_CONTEXT *Context, BOOLEAN Set, BOOLEAN UpdateImage) {
  // The copy holds one word per channel, not per byte, so a single write covers each populated
  // channel.
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    UINT32 Word = Copies->Channel[Channel].LaneTrainControl;
    Word = Set ? (Word | kLaneTerminationRange) : (Word & ~kLaneTerminationRange);
    MchBarWrite32(Context, GetDataLaneReg80(Channel, 255), Word);
    if (UpdateImage) Copies->Channel[Channel].LaneTrainControl = Word;
  }
}

// Kind 0 and the range kind have no case because SetCompControl returns the termination code
// itself. The registers are read live, so the comp update must have finished before the call.
UINT8 ResultCodeOfKind(MEMORY_INIT_CONTEXT *Context, UINT8 Kind) {
  switch (Kind) {
    case 1: return (UINT8)GetField(MchBarRead32(Context, kDataDriveResult), 0, 6);
    case 5: return (UINT8)GetField(MchBarRead32(Context, kDataDriveResult), 20, 5);
    case 2: return (UINT8)GetField(MchBarRead32(Context, kCommandResult), 12, 6);
    case 6: return (UINT8)GetField(MchBarRead32(Context, kCommandResult), 0, 6);
    case 3: return (UINT8)GetField(MchBarRead32(Context, kControlResult), 12, 6);
    case 7: return (UINT8)GetField(MchBarRead32(Context, kControlResult), 0, 6);
    case 4: return (UINT8)GetField(MchBarRead32(Context, kClockResult), 11, 6);
    case 8: return (UINT8)GetField(MchBarRead32(Context, kClockResult), 0, 5);
    default: return 0;
  }
}
}  // namespace

// Values from half the field's span upward are negative: 0x3D in 6 bits is 61, which gives 61 - 64
// = -3. Bits must be at least 1.
INT32 SignedField(UINT32 Word, UINT32 Shift, UINT32 Bits) {
  INT32 V = (INT32)GetField(Word, Shift, Bits);
  return V >= (INT32)(1u << (Bits - 1)) ? V - (INT32)(1u << Bits) : V;
}

UINT16 EncodeDramRttNom(UINT32 MemoryType, UINT8 Index) {
  // Index 3 gives 0x11 << 2 = 0x44, bits 6 and 2; index 9 is treated as 5 and gives 0x204, bits 9
  // and 2.
  if (MemoryType == MRC_TYPE_DDR3) return (UINT16)(kDdr3RttNomCodes[Index > 5 ? 5 : Index] << 2);
  if (MemoryType == MRC_TYPE_DDR4) return (UINT16)((Index > 7 ? 7 : Index) << 8);
  // Not reached for LPDDR3 through SetDramParameter, which returns earlier for this field.
  return 0;
}

UINT16 EncodeDramRttWr(UINT32 MemoryType, UINT8 Index) {
  // The last index depends on the type, 2 for DDR3 and 4 for DDR4: index 6 on DDR4 becomes 4 << 9
  // = 0x800.
  if (MemoryType == MRC_TYPE_DDR3) return (UINT16)((Index > 2 ? 2 : Index) << 9);
  if (MemoryType == MRC_TYPE_DDR4) return (UINT16)((Index > 4 ? 4 : Index) << 9);
  return (UINT16)(Index > 3 ? 3 : Index);
}

UINT16 EncodeDramRttPark(UINT8 Index) { return (UINT16)((Index > 7 ? 7 : Index) << 6); }

UINT16 EncodeDramDrive(UINT32 MemoryType, UINT8 Index) {
  // LPDDR3 codes start at 1, so indexes 0, 1 and 2 give 1, 2 and 3, and code 0 is not produced.
  if (MemoryType == MRC_TYPE_LPDDR3) return (UINT16)((Index > 2 ? 2 : Index) + 1);
  // The index reaches just bit 1; on DDR4 the two-bit mask therefore also clears bit 2.
  return (UINT16)((Index > 1 ? 1 : Index) << 1);
}

// A Byte at or above the lane count means every byte of the channel. The comp-offset and
// lane-control settings are shared by the ranks, so RankMask matters only for equalization, the
// rewrite and the DRAM ids. Whether the channel is populated is left to the caller.
VOID SetOptimizationParameter(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 RankMask, UINT8 Byte,
                              UINT8 ParamId, INT16 Value, BOOLEAN UpdateImage) {
  if (Channel >= MRC_CHANNELS) return;
  INT32 V = Value, Low, High;
  if (LaneClamp(ParamId, &Low, &High)) V = Clamp(V, Low, High);
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  TRAINING_CHANNEL_COPIES *Lane = &Copies->Channel[Channel];
  MRC_TRAINING_CACHE *C = Cache(Context, Channel);
  UINT8 Bytes = LaneBytes(Context);
  UINT8 First = Byte < Bytes ? Byte : 0, Last = Byte < Bytes ? Byte : (UINT8)(Bytes - 1);
  UINT8 Ranks = RankMask & RankPresentMask(Context, Channel);

  if (IsCompOffsetId(ParamId)) {
    for (UINT8 B = First; B <= Last; B++) {
      // Starting from the image makes successive trials replace one another instead of adding up.
      UINT32 Word = MergeCompOffset(C->CompOffsets[B], ParamId, V);
      MchBarWrite32(Context, GetDataLaneReg68(Channel, B), Word);
      if (UpdateImage) C->CompOffsets[B] = Word;
      // Any slew value other than off clears the off bit again, so leaving the off state takes no
      // separate call.
      if (ParamId == OptWriteSlewRate) {
        UINT32 Control = Lane->SavedLaneControl[B];
        Control = V == OPT_SLEW_RATE_OFF ? (Control | kSlewRateOff) : (Control & ~kSlewRateOff);
        MchBarWrite32(Context, GetDataLaneReg70(Channel, B), Control);
        if (UpdateImage) Lane->SavedLaneControl[B] = Control;
      }
    }
    // One reload after the loop serves all the bytes written above.
    ReloadCompOffsets(Context);
    return;
  }
  switch (ParamId) {
    // On group A, 5 becomes 5 + 2 = 7 and 10 becomes 10 + 4 = 14, while 11 would give 16 and is
    // held at 15. The second clamp keeps the result out of the two fixed bits added next.
    case OptWriteEqualization: {
      // These processors take 1.5 cells per step: the value is spread over the wider field.
      if (IsGroupAModel(Context)) V = Clamp(V + (V - 1) / 2, 0, 15);
      UINT8 Setting = (UINT8)(V | 0x30);
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        if ((Ranks & (1u << Rank)) == 0) continue;
        for (UINT8 B = First; B <= Last; B++) {
          WriteTxRankTimingAndSelect(Context, Channel, Rank, B, 2, Setting);
          // The image receives the coded setting, after the spread and with the fixed bits, not
          // the step the caller passed.
          if (UpdateImage) C->TxSetting6[Rank][B] = Setting;
        }
      }
      return;
    }
    case OptReadEqualization: {
      // LaneClamp does not cover this id, so the limits are applied here: 0 or less gives code 0,
      // then 1 gives 1, 8 gives 15, and 16 or more gives 31.
      UINT8 Code = V <= 0 ? 0 : (UINT8)(2 * (V < 16 ? V : 16) - 1);
      for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
        if ((Ranks & (1u << Rank)) == 0) continue;
        for (UINT8 B = First; B <= Last; B++) {
          WriteRxRankTimingAndSelect(Context, Channel, Rank, B, 2, Code);
          if (UpdateImage) C->RxSetting5[Rank][B] = Code;
        }
      }
      return;
    }
    case OptReceiverSetting6:
      for (UINT8 B = First; B <= Last; B++) {
        UINT32 Word = PutField(Lane->LaneRxControl[B], kRxSetting6Shift, 4, V);
        MchBarWrite32(Context, GetDataLaneReg6C(Channel, B), Word);
        if (UpdateImage) Lane->LaneRxControl[B] = Word;
      }
      return;
    case OptReceiverSetting7: {
      for (UINT8 B = First; B <= Last; B++) {
        UINT32 Word = PutField(Lane->SavedLaneControl[B], kRxSetting7Shift, 3, V);
        MchBarWrite32(Context, GetDataLaneReg70(Channel, B), Word);
        if (UpdateImage) Lane->SavedLaneControl[B] = Word;
      }
      // The average runs over all bytes of the channel, even when one byte was set, and reads the
      // images; that is why it follows the loop and is skipped for a trial. It truncates: a sum of
      // 13 over 8 bytes gives 1.
      if (UpdateImage) {
        UINT32 Sum = 0;
        for (UINT8 B = 0; B < Bytes; B++) Sum += GetField(Lane->SavedLaneControl[B], kRxSetting7Shift, 3);
        Copies->CompTermination =
            PutField(Copies->CompTermination, DdrIoRegs::kCompTerminationReceiverAverageShift, 3, (INT32)(Sum / Bytes));
        MchBarWrite32(Context, DdrIoRegs::kCompTermination, Copies->CompTermination);
      }
      return;
    }
    case OptCmdSlewControl:
      SetCompControl(Context, 6, ConvertCommandSlew(Context, (UINT8)V), FALSE, UpdateImage);
      return;
    case OptCmdDriveControl:
      // The low four bits are read as two's complement: 0xF is -1 and 9 is -7. A value outside -8
      // to 7 wraps, so 8 becomes -8.
      SetCompControl(Context, 2, (INT8)SignExtendBitField((UINT8)(V & 0xF), 4, 8), FALSE, UpdateImage);
      return;
    case OptCmdPadControl:
    {
      // These registers have no image: both are read, changed and written back, UpdateImage has no
      // effect, and OptRewriteFromImage does not bring back the earlier value.
      CONST UINT32 Pads[2] = {CommandPadA(Channel), CommandPadB(Channel)};
      for (UINT32 Register : Pads) {
        MchBarWrite32(Context, Register, PutField(MchBarRead32(Context, Register), kCommandPadShift, 2, V));
      }
      return;
    }
    // Value is ignored. This ends trials on the lane registers of the selected bytes; mode
    // registers and comp controls are not touched. Registers 0x68, 0x6C and 0x70 are per byte and
    // so stay outside the rank loop.
    case OptRewriteFromImage:
      for (UINT8 B = First; B <= Last; B++) {
        MchBarWrite32(Context, GetDataLaneReg68(Channel, B), C->CompOffsets[B]);
        for (UINT8 Rank = 0; Rank < MRC_RANKS; Rank++) {
          if ((Ranks & (1u << Rank)) == 0) continue;
          WriteTxRankTimingAndSelect(Context, Channel, Rank, B, 255, 0);
          WriteRxRankTimingAndSelect(Context, Channel, Rank, B, 255, 0);
        }
        MchBarWrite32(Context, GetDataLaneReg6C(Channel, B), Lane->LaneRxControl[B]);
        MchBarWrite32(Context, GetDataLaneReg70(Channel, B), Lane->SavedLaneControl[B]);
      }
      return;
    case OptDimmOdtBoth: case OptDimmRttWr: case OptDimmRttNom: case OptDimmRttNomOther: case OptDimmRttPark:
    case OptDimmRttParkOther: case OptDimmDrive:
      // RankMask is passed unfiltered because SetDramParameter needs it to find the other DIMM and
      // removes absent ranks itself.
      SetDramParameter(Context, Channel, RankMask, ParamId, (INT16)V, UpdateImage);
      return;
    default:
      return;
  }
}

// Mode 0 returns the up code, 1 the down code, and any other value whichever lies closer to the
// limit on the up code's side. Ids with equal shifts have a single code, so Mode makes no
// difference to them. An unknown id returns 0 without a register read.
UINT8 ReadOptimizationCompCode(MEMORY_INIT_CONTEXT *Context, UINT8 ParamId, UINT8 Mode) {
  UINT32 Register, UpShift, DownShift, Bits = 6;
  switch (ParamId) {
    case OptWriteDrive: case OptWriteEqualization: Register = kDataDriveResult; UpShift = 0; DownShift = 9; break;
    // Shifting two bits further into the 6-bit code keeps its upper four: code 45 reads as 11,
    // matching the four-step unit of the coarse ids.
    case OptWriteDriveUpCoarse: Register = kDataDriveResult; UpShift = DownShift = 2; Bits = 4; break;
    case OptWriteDriveDownCoarse: Register = kDataDriveResult; UpShift = DownShift = 11; Bits = 4; break;
    case OptWriteSlewRate: Register = kDataDriveResult; UpShift = DownShift = 20; Bits = 5; break;
    case OptWriteTco: Register = kDataDriveResult; UpShift = DownShift = 26; break;
    case OptReadTermination: Register = kDataTerminationResult; UpShift = 0; DownShift = 26; break;
    case 22: Register = kControlResult; UpShift = 12; DownShift = 18; break;
    case 23: Register = kClockResult; UpShift = 11; DownShift = 17; break;
    case OptCmdSlewControl: Register = kCommandResult; UpShift = DownShift = 0; break;
    case OptCmdDriveControl: Register = kCommandResult; UpShift = 12; DownShift = 18; break;
    default: return 0;
  }
  UINT32 Word = MchBarRead32(Context, Register);
  UINT8 Up = (UINT8)GetField(Word, UpShift, Bits), Down = (UINT8)GetField(Word, DownShift, Bits);
  // On group A the up code stands for both directions, whatever Mode asks for.
  if (ParamId == OptReadTermination && IsGroupAModel(Context)) return Up;
  if (Mode == 0) return Up;
  if (Mode == 1) return Down;
  // The code nearer to the end of its range.
  if (Up > 32) return Up > Down ? Up : Down;
  // Up alone picks the side: 40 and 45 return 45, while 20 and 15 return 15.
  return Up < Down ? Up : Down;
}

// The row count must match OPTIMIZATION_RANGE_ROWS. Too many rows fail to compile, but too few
// leave zeroed rows that carry id 0, which is OptWriteDrive. Lookup takes the first row with a
// matching id.
CONST OPTIMIZATION_RANGE_ROW gOptimizationRangeTable[OPTIMIZATION_RANGE_ROWS] = {
    {OptReadTermination, {-15, 15}, {-15, 15}, {-5, 10}},
    {OptReceiverSetting6, {0, 10}, {8, 15}, {8, 15}},
    {OptReceiverSetting7, {0, 3}, {0, 3}, {0, 3}},
    {OptReadEqualization, {0, 8}, {0, 8}, {0, 8}},
    {OptWriteEqualization, {5, 10}, {4, 8}, {6, 15}},
    {OptWriteDrive, {-13, 2}, {-11, 0}, {-9, 10}},
    {OptWriteDriveDownCoarse, {-13, 2}, {-11, 0}, {-7, 7}},
    {OptWriteDriveUpCoarse, {-13, 2}, {-11, 0}, {-7, 7}},
    {OptWriteSlewRate, {-15, 5}, {-15, 5}, {-15, 10}},
    {OptCmdSlewControl, {1, 10}, {1, 10}, {1, 10}},
    {OptCmdDriveControl, {-8, 7}, {-8, 7}, {-8, 7}},
    {OptCmdPadControl, {0, 3}, {0, 3}, {0, 3}},
};

INT8 GetOptimizationRange(MEMORY_INIT_CONTEXT *Context, UINT8 ParamId, UINT8 Which) {
  UINT8 Side = Which != 0 ? 1 : 0;
  for (UINTN Row = 0; Row < OPTIMIZATION_RANGE_ROWS; Row++) {
    CONST OPTIMIZATION_RANGE_ROW *R = &gOptimizationRangeTable[Row];
    if (R->ParamId != ParamId) continue;
    // The slow-rate test comes first, so below 1600 the processor group plays no part; Normal is
    // left for group A at 1600 and above.
    if (Context->Outputs.DataRate < 1600) return R->SlowRate[Side];
    if (!IsGroupAModel(Context)) return R->OtherProcessor[Side];
    INT8 Value = R->Normal[Side];
    // Fast LPDDR3 on these processors needs a stronger drive window.
    if (ParamId == OptWriteDrive && Context->Outputs.MemoryType == MRC_TYPE_LPDDR3 && Context->Outputs.DataRate >= 2133) {
      // The two ends move by different amounts: -13 to 2 becomes -9 to 9.
      Value = (INT8)(Value + (Side == 0 ? 4 : 7));
    }
    return Value;
  }
  // Not a row of the table: no range (callers pass only the table's ids).
  return 0;
}

// Applies one comp control and returns the code the engine settles on, so a search can call it
// with UpdateImage FALSE per candidate and once with TRUE for the winner. Value is not clamped and
// is cut to the field's width. An unknown kind returns 0 and writes nothing.
UINT8 SetCompControl(MEMORY_INIT_CONTEXT *Context, UINT8 Kind, INT32 Value, BOOLEAN CheckRange, BOOLEAN UpdateImage) {
  if (Kind > kRangeKind) return 0;
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  // Local copies let a trial reach the hardware while the saved words keep the last accepted
  // setting.
  UINT32 Control[2] = {Copies->CompControl0, Copies->CompControl1};
  if (Kind == kRangeKind) {
    Control[0] = (Value & 1) ? (Control[0] | kTerminationRange) : (Control[0] & ~kTerminationRange);
    MirrorRangeBit(Context, (Value & 1) != 0, UpdateImage);
  } else {
    CONST CompField &F = kCompFields[Kind];
    if (Kind == 0) Control[0] &= ~kRangeCheckClear;
    Control[F.Word] = PutField(Control[F.Word], F.Shift, F.Bits, Value);
  }
  // Both words are written even though one changed, which also removes an earlier trial left in
  // the other one.
  MchBarWrite32(Context, kCompControl0, Control[0]);
  MchBarWrite32(Context, kCompControl1, Control[1]);
  if (UpdateImage) {
    Copies->CompControl0 = Control[0];
    Copies->CompControl1 = Control[1];
  }
  // The result registers are read after this wait; read sooner, they could still show the codes of
  // the previous setting.
  RequestMcUpdateAndWait(Context);

  if (Kind == 0 && CheckRange) {
    // Keep the termination code inside the engine's working range with the range bit.
    UINT32 Up = GetField(MchBarRead32(Context, kDataTerminationResult), 0, 6);
    BOOLEAN Change = FALSE, Set = FALSE;
    // A low code sets the range bit and a high one clears it; a code between the limits leaves the
    // bit as it is.
    if (Up < kTerminationCodeLow) {
      Change = TRUE;
      Set = TRUE;
    } else if (Up > kTerminationCodeHigh) {
      Change = TRUE;
    }
    if (Change) {
      // The range bit is kept even when the caller is only trying a value, hence TRUE here and the
      // direct change to the saved word below.
      MirrorRangeBit(Context, Set, TRUE);
      Control[0] = Set ? (Control[0] | kTerminationRange) : (Control[0] & ~kTerminationRange);
      MchBarWrite32(Context, kCompControl0, Control[0]);
      // Only the range bit goes into the saved word; storing Control[0] whole would also keep the
      // trial's reference value.
      Copies->CompControl0 = Set ? (Copies->CompControl0 | kTerminationRange) : (Copies->CompControl0 & ~kTerminationRange);
      // The new range changes the termination code, so it must settle again before the result is
      // read below. The correction is made once, without a second check.
      RequestMcUpdateAndWait(Context);
    }
  }

  // The range kind shares this path because it too moves the termination codes and so makes the
  // stored spread stale.
  if (Kind == 0 || Kind == kRangeKind) {
    UINT32 Result = MchBarRead32(Context, kDataTerminationResult);
    UINT8 Code = (UINT8)GetField(Result, 0, 6);
    // The spread between the termination's down and up codes, for the lanes to follow.
    UINT32 Spread = (GetField(Result, 26, 6) - Code) & kTerminationSpreadMask;
    // The difference may be negative and is stored as two's complement: down 30 and up 33 give -3.
    Control[0] = PutField(Control[0], kTerminationSpreadShift, 6, (INT32)Spread) | kTerminationSpreadValid;
    MchBarWrite32(Context, kCompControl0, Control[0]);
    if (UpdateImage) Copies->CompControl0 = Control[0];
    return Code;
  }
  return ResultCodeOfKind(Context, Kind);
}

// Returns 1 without touching any register when the kind is unknown or the inputs give nothing to
// compute, and 0 once the control is set and saved.
UINT8 SetCompVrefForTarget(MEMORY_INIT_CONTEXT *Context, UINT8 Kind, UINT16 TargetOhms) {
  if (Kind > 4) return 1;
  UINT32 Legs;
  UINT8 Resistor;
  switch (Kind) {
    case 0: Legs = IsGroupAModel(Context) ? 1 : 2; Resistor = 0; break;
    case 1: Legs = IsGroupBModel(Context) ? 3 : 2; Resistor = 1; break;
    case 4: Legs = 3; Resistor = 1; break;
    default: Legs = 5; Resistor = 2; break;
  }
  // Adding half of Legs rounds to the nearest ohm: 200 over 3 legs gives 201 / 3 = 67.
  INT32 R = (INT32)((GetCompReferenceOhms(Context, Resistor) + Legs / 2) / Legs);
  INT32 Target = TargetOhms;
  // Both come from board inputs: nothing to aim at when their sum is 0.
  if (R + Target == 0) return 1;
  INT32 Scale = Kind == 0 ? 96 : 64;
  // The code is Scale * (R - Target) / (2 * (R + Target)), so equal values give 0 and a larger
  // target gives a negative code. For kind 1, R = 50 and Target = 40 make 640 / 180, which rounds
  // to 4.
  INT64 Numerator = (INT64)Scale * (R - Target), Denominator = 2 * (INT64)(R + Target);
  // Integer division truncates toward zero, so the negative side is negated, rounded and negated
  // back. For kind 0, R = 100 and Target = 120 make -1920 / 440, which rounds to -4.
  INT32 Code = (INT32)(Numerator >= 0 ? (Numerator + Denominator / 2) / Denominator
                                      : -((-Numerator + Denominator / 2) / Denominator));
  // SetCompControl would wrap an oversized code, so it is limited here: a target of 0 with kind 1
  // computes 32 and is held at 7.
  Code = Kind == 0 ? Clamp(Code, -16, 15) : Clamp(Code, -8, 7);
  // The range check requested here takes effect for kind 0 alone.
  SetCompControl(Context, Kind, Code, TRUE, TRUE);
  return 0;
}
