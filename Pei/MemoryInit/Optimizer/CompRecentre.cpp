/** @file
  Re-centring of the shared comp references after the optimization steps:
  when the bytes' own comp offsets lean one way, the reference moves so that
  their average approaches zero, and every byte's offsets are rewritten so
  that its absolute setting (code plus offset) stays where it was.
**/
#include "Optimizer/Optimizer.h"
#include "Engine/StepFunctions.h"

#include <Register/McCompRegs.h>

using namespace McCompRegs;

namespace {
constexpr INT32 kCodeLow = 3, kCodeHigh = 60;
constexpr UINT8 kAllRankBits = 0xF;

struct RecentreKind {
  UINT8 Kind;                 // OPT_PARAM
  UINT8 ControlKind;          // SetCompControl kind
  UINT8 ControlWord;          // 0 = 0x3A14, 1 = 0x3A18
  UINT8 ControlShift, ControlBits;
  BOOLEAN ControlSigned;
  INT32 RangeLow, RangeHigh;
  UINT8 UpShift, DownShift, OffsetBits;   // lane 0x68 fields; DownShift 0 = none
  UINT8 DownParam;            // OPT_PARAM of the down offset (0 = none)
};

CONST RecentreKind kKinds[] = {
    {OptWriteDrive, 1, 0, 11, 4, TRUE, -8, 7, kDriveUpShift, kDriveDownShift, kDriveBits, OptWriteDriveDown},
    {OptReadTermination, 0, 0, 15, 5, TRUE, -16, 15, kTermUpShift, kTermDownShift, kTermBits, OptReadTerminationDown},
    {OptWriteSlewRate, 5, 1, 0, 4, FALSE, 4, 15, kSlewShift, 0, kSlewBits, 0},
};

CONST RecentreKind *FindKind(UINT8 Kind) {
  for (CONST RecentreKind &K : kKinds) {
    if (K.Kind == Kind) return &K;
  }
  return NULL;
}

INT32 Abs(INT32 V) { return V < 0 ? -V : V; }
}  // namespace

UINT8 RecenterCompReference(MEMORY_INIT_CONTEXT *Context, UINT8 Kind) {
  CONST RecentreKind *K = FindKind(Kind);
  if (K == NULL) return 0;
  TRAINING_REGISTER_COPIES *Copies = GetRegisterCopies(Context);
  UINT32 Control = K->ControlWord == 0 ? Copies->CompControl0 : Copies->CompControl1;
  INT32 Reference = K->ControlSigned ? SignedField(Control, K->ControlShift, K->ControlBits)
                                     : (INT32)((Control >> K->ControlShift) & ((1u << K->ControlBits) - 1));
  // The slew reference's bit 4 (fast mode) is not part of the search; it is written back as it is.
  INT32 Kept = (Kind == OptWriteSlewRate) ? (INT32)(Control & kDataSlewFast) : 0;
  INT32 Code = ReadOptimizationCompCode(Context, Kind, 0);
  INT32 DownCode = K->DownParam != 0 ? ReadOptimizationCompCode(Context, Kind, 1) : 0;
  UINT8 Bytes = LaneBytes(Context);

  INT32 Sum = 0;
  INT16 AbsUp[MRC_CHANNELS][MRC_BYTES], AbsDown[MRC_CHANNELS][MRC_BYTES];
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      UINT32 Word = Context->Outputs.Channel[Channel].Training.CompOffsets[Byte];
      INT32 Up = SignedField(Word, K->UpShift, K->OffsetBits);
      INT32 Down = K->DownParam != 0 ? SignedField(Word, K->DownShift, K->OffsetBits) : 0;
      Sum += Up;
      AbsUp[Channel][Byte] = (INT16)(Up + Code);
      AbsDown[Channel][Byte] = (INT16)(Down + DownCode);
    }
  }
  // Both channels count, populated or not.
  INT32 Divisor = 2 * Bytes;
  INT32 Average = Sum >= 0 ? (2 * Sum + Divisor) / (2 * Divisor) : -((-2 * Sum + Divisor) / (2 * Divisor));
  if (Average == 0) return (UINT8)Code;

  INT32 Direction = Sum >= 0 ? 1 : -1;
  if (Kind == OptWriteSlewRate) Direction = -Direction;
  INT32 Best = Reference, BestError = Abs(Average);
  for (INT32 Candidate = Reference + Direction; Candidate >= K->RangeLow && Candidate <= K->RangeHigh;
       Candidate += Direction) {
    INT32 NewCode = SetCompControl(Context, K->ControlKind, Candidate | Kept, FALSE, FALSE);
    INT32 NewDown = ReadOptimizationCompCode(Context, Kind, 1);
    if (NewCode < kCodeLow || NewCode > kCodeHigh || NewDown < kCodeLow || NewDown > kCodeHigh) break;
    INT32 Error = Abs(Code - NewCode + Average);
    if (Error >= Abs(Average)) break;
    if (Error < BestError) {
      Best = Candidate;
      BestError = Error;
    }
    if (Error == 0) break;
  }
  INT32 NewCode = SetCompControl(Context, K->ControlKind, Best | Kept, FALSE, TRUE);
  INT32 NewDown = K->DownParam != 0 ? ReadOptimizationCompCode(Context, Kind, 1) : 0;
  for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
    if (!IsChannelPopulated(&Context->Outputs, Channel)) continue;
    for (UINT8 Byte = 0; Byte < Bytes; Byte++) {
      SetOptimizationParameter(Context, Channel, kAllRankBits, Byte, Kind, (INT16)(AbsUp[Channel][Byte] - NewCode),
                               TRUE);
      if (K->DownParam != 0) {
        SetOptimizationParameter(Context, Channel, kAllRankBits, Byte, K->DownParam,
                                 (INT16)(AbsDown[Channel][Byte] - NewDown), TRUE);
      }
    }
  }
  return (UINT8)NewCode;
}

UINT32 RecenterCompReferences(MEMORY_INIT_CONTEXT *Context) {
  RecenterCompReference(Context, OptWriteDrive);
  RecenterCompReference(Context, OptReadTermination);
  RecenterCompReference(Context, OptWriteSlewRate);
  return MRC_SUCCESS;
}
