/** @file
  The training results record: system data, per-rank margins per bit,
  per-strobe timings, mode-register values and the SPD of every DIMM, in the
  work HOB's data, registered in the shared HOB's GUID list and addressed by
  MCHBAR 0x5430 for the tools that read it. Its layout is fixed and packed.
**/
#include "MemoryMap/FinalSteps.h"
#include "Engine/StepFunctions.h"

#include <Guid/MemoryTrainingData.h>
#include <Library/Addr32Lib.h>
#include <Register/MchBarRegs.h>

namespace {
// Header fields.
constexpr UINTN kRecordSizeField = 0x10, kCrcField = 0x14, kVersionField = 0x16, kConstantsField = 0x1A;
constexpr UINTN kLayoutField = 0x1E, kPerBitField = 0x20, kSystemField = 0x24;
constexpr UINT8 kConstants[4] = {0x01, 0x02, 0x02, 0x02};
constexpr UINT16 kLayoutWord = 0x4812, kChannelTag = 0x0201, kRankTag = 0x0101, kVoltageTag = 0x1010;
constexpr UINT8 kVoltageSteps = 16;
// Rank block.
constexpr UINTN kRankBitEntries = 19, kRankStrobes = 595, kRankModeRegisters = 710;
// A bit entry is four left/right pairs. The 72 bits with ECC are nine bytes, and their entries end
// exactly where the strobe section starts: 19 + 72 * 8 = 595.
constexpr UINTN kBitEntryBytes = 8, kBitsWithEcc = 72, kBitsWithoutEcc = 64;
// Two strobes per byte cover nine bytes. The strobe section takes 115 bytes, which leads from 595
// to the mode registers at 710.
constexpr UINTN kStrobes = 18, kModeRegistersPerLane = 7;
// Shared HOB's GUID list.
constexpr UINTN kGuidListStart = 4;

VOID Put8(UINT8 *P, UINTN At, UINT8 V) { P[At] = V; }
// Stores the low byte first, one byte at a time, because fields of the packed record can sit at
// odd offsets such as 0x25.
VOID Put16(UINT8 *P, UINTN At, UINT16 V) {
  P[At] = (UINT8)V;
  P[At + 1] = (UINT8)(V >> 8);
}
VOID Put32(UINT8 *P, UINTN At, UINT32 V) {
  Put16(P, At, (UINT16)V);
  Put16(P, At + 2, (UINT16)(V >> 16));
}
// Zero millivolts stands for an unknown voltage and gives 0 instead of a division by zero; 800000
// at 1200 mV gives 666.
UINT16 PerMillivolt(UINT32 Numerator, UINT32 Millivolts) {
  return Millivolts == 0 ? 0 : (UINT16)(Numerator / Millivolts);
}

// The left/right pair of the bit whose two values differ least (the first one on a tie).
VOID MostBalanced(CONST UINT8 (*Bits)[kBitEntryBytes], UINTN Count, UINTN Column, UINT8 Out[2]) {
  // The search accepts only differences below 255, so a pair that is 255 apart is never chosen,
  // and the result stays 0/0 if no other pair exists. With 30/34 and 32/33, the second pair wins.
  UINT32 Best = 255;
  Out[0] = Out[1] = 0;
  for (UINTN Bit = 0; Bit < Count; Bit++) {
    UINT8 L = Bits[Bit][Column], R = Bits[Bit][Column + 1];
    UINT32 Difference = L > R ? (UINT32)(L - R) : (UINT32)(R - L);
    if (Difference < Best) {
      Best = Difference;
      Out[0] = L;
      Out[1] = R;
    }
  }
}

// Writes one rank's part of the record at fixed offsets from Block: summary pairs, bit entries,
// strobe timings, then mode registers. Without ECC the last eight bit entries are left untouched,
// so the later sections keep their place.
VOID FillRankBlock(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 *Block) {
  CONST MRC_CHANNEL_OUT *Ch = &Context->Outputs.Channel[Channel];
  CONST MRC_TRAINING_CACHE *T = &Ch->Training;
  CONST UINT8 *Summary = T->RankMarginSummary[Rank];
  UINTN Bits = Context->Outputs.EccEnabled ? kBitsWithEcc : kBitsWithoutEcc;
  // Every bit of a byte reports its byte's margins.
  UINT8 Entries[kBitsWithEcc][kBitEntryBytes];
  for (UINTN Bit = 0; Bit < Bits; Bit++) {
    for (UINTN K = 0; K < kBitEntryBytes; K++) Entries[Bit][K] = T->ByteMarginSummary[Rank][Bit / 8][K];
  }
  UINT8 Read[2], Write[2], ReadVref[2], WriteVref[2];
  MostBalanced(Entries, Bits, 0, Read);
  MostBalanced(Entries, Bits, 2, Write);
  MostBalanced(Entries, Bits, 4, ReadVref);
  MostBalanced(Entries, Bits, 6, WriteVref);

  Put16(Block, 0, kRankTag);
  Put8(Block, 2, 1);
  CONST UINT8 Pairs[8][2] = {{Read[0], Read[1]},         {Write[0], Write[1]},
                             {Summary[0], Summary[1]},   {Summary[4], Summary[5]},
                             {Summary[6], Summary[7]},   {ReadVref[0], ReadVref[1]},
                             {WriteVref[0], WriteVref[1]}, {Summary[3], Summary[2]}};
  // Eight pairs fill bytes 3 to 18, right up to the bit entries at 19. Changing their number or
  // order would break the fixed layout.
  for (UINTN P = 0; P < 8; P++) {
    Put8(Block, 3 + 2 * P, Pairs[P][0]);
    Put8(Block, 4 + 2 * P, Pairs[P][1]);
  }
  for (UINTN Bit = 0; Bit < Bits; Bit++) {
    for (UINTN K = 0; K < kBitEntryBytes; K++) Put8(Block, kRankBitEntries + kBitEntryBytes * Bit + K, Entries[Bit][K]);
  }

  UINT8 *S = Block + kRankStrobes;
  // Even and odd strobes of a byte share its receive-enable and transmit values and differ only in
  // the read delay, taken from table A for even and B for odd.
  for (UINTN Strobe = 0; Strobe < kStrobes; Strobe++) {
    UINTN Byte = Strobe / 2;
    Put16(S, 2 * Strobe, T->RcvEnDelay[Rank][Byte]);
    Put16(S, 36 + 2 * Strobe, 0);
    Put8(S, 72 + Strobe, (Strobe & 1) ? T->ReadStrobeDelayB[Rank][Byte] : T->ReadStrobeDelayA[Rank][Byte]);
    // Keeps three bits above the low six of the delay: a value of 200 is stored as 3.
    Put8(S, 90 + Strobe, (UINT8)((T->TxDataDelay[Rank][Byte] >> 6) & 7));
  }
  Put8(S, 108, T->CommandGroup1[0]);
  Put8(S, 109, T->ControlValue[0][Rank]);
  Put8(S, 110, 0);
  Put8(S, 111, 0);
  Put8(S, 112, 0);
  Put8(S, 113, T->IoLatency[Rank]);
  Put8(S, 114, T->RoundTripLatency[Rank]);

  // The outputs are packed: the mode-register words are read byte by byte.
  CONST UINT8 *Mr = (CONST UINT8 *)Ch->ModeRegisters[Rank / 2][Rank & 1];
  // The rank has one set of seven registers, and each lane receives a copy of it.
  for (UINTN Lane = 0; Lane < MRC_BYTES; Lane++) {
    for (UINTN K = 0; K < kModeRegistersPerLane; K++) {
      Put16(Block, kRankModeRegisters + 2 * (kModeRegistersPerLane * Lane + K), (UINT16)(Mr[2 * K] | Mr[2 * K + 1] << 8));
    }
  }
}

// The HOB data length behind a GUID HOB's data pointer.
UINTN GuidHobDataSize(CONST VOID *Data) {
  CONST EFI_HOB_GUID_TYPE *Hob = (CONST EFI_HOB_GUID_TYPE *)Data - 1;
  return Hob->Header.HobLength > sizeof(EFI_HOB_GUID_TYPE) ? Hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE) : 0;
}
}  // namespace

// The data starts with a 16-bit count, and the GUIDs follow from byte 4. With two entries present,
// a third needs 4 + 16 * 3 = 52 bytes; if they do not fit, nothing is written. Existing entries
// are not compared, so repeated calls add repeated GUIDs.
BOOLEAN AddSharedRecordGuid(UINT8 *Data, UINTN DataSize, CONST EFI_GUID *Guid) {
  if (Data == NULL || DataSize < kGuidListStart) return FALSE;
  // The count may come from another producer of the HOB: the list must fit the data.
  UINTN Count = (UINTN)Data[0] | (UINTN)Data[1] << 8;
  if (kGuidListStart + sizeof(EFI_GUID) * (Count + 1) > DataSize) return FALSE;
  Put16(Data, 0, (UINT16)(Count + 1));
  CONST UINT8 *Bytes = (CONST UINT8 *)Guid;
  for (UINTN I = 0; I < sizeof(EFI_GUID); I++) Data[kGuidListStart + sizeof(EFI_GUID) * Count + I] = Bytes[I];
  return TRUE;
}

// Fills the contents first and seals the record last with its GUID, size and checksum. If the
// shared HOB is absent or its list is full, it returns 1 before sealing, so the record then has
// none of these three.
UINT32 FillTrainingResultsRecord(MEMORY_INIT_CONTEXT *Context, UINT8 *Record) {
  MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  // The version bytes are stored in reverse, with element 3 first.
  for (UINTN I = 0; I < 4; I++) Put8(Record, kVersionField + I, Out->EngineVersion[3 - I]);
  for (UINTN I = 0; I < 4; I++) Put8(Record, kConstantsField + I, kConstants[I]);
  Put16(Record, kLayoutField, kLayoutWord);
  // The cast through INT8 extends the sign, so 0xFF is stored as 0xFFFFFFFF.
  Put32(Record, kPerBitField, (UINT32)(INT32)(INT8)Out->PerBitSearch);

  if (Out->ControllerStatus == 2) {
    UINT8 Profile = Cfg8(Context, MEMCFG_TIMING_PROFILE);
    // A profile beyond the voltage table counts as 0 mV, which PerMillivolt then turns into zero
    // entries.
    UINT32 Millivolts = Profile < MRC_PROFILES ? Context->SaveData.Voltage[Profile] : 0;
    Put8(Record, kSystemField, 1);
    Put16(Record, 0x25, Out->HostBridgeDeviceId);
    Put8(Record, 0x27, Out->HostBridgeRevision);
    Put16(Record, 0x28, (UINT16)(Out->DataRate / 10));
    Put16(Record, 0x2A, (UINT16)Millivolts);
    Put8(Record, 0x2C, kVoltageSteps);
    Put16(Record, 0x2D, PerMillivolt(800000, Millivolts));
    Put16(Record, 0x2F, PerMillivolt(780000, Millivolts));
    Put16(Record, 0x31, PerMillivolt(800000, Millivolts));
    Put16(Record, 0x33, kVoltageTag);
    for (UINT8 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
      if (!IsChannelPopulated(Out, Channel)) continue;
      // The position depends on the channel number, not on how many are populated, so an empty
      // channel leaves its block unwritten and the next one does not move up.
      UINT8 *Block = Record + TRAINING_RESULTS_CHANNEL_OFFSET + TRAINING_RESULTS_CHANNEL_BLOCK * Channel;
      Put16(Block, 0, kChannelTag);
      for (UINT8 Dimm = 0; Dimm < MRC_DIMMS; Dimm++) {
        if (Out->Channel[Channel].Dimm[Dimm].Status != 2) continue;
        UINT8 *D = Block + 2 + TRAINING_RESULTS_DIMM_BLOCK * Dimm;
        Put8(D, 0, 1);
        for (UINT8 K = 0; K < 2; K++) {
          // Ranks are numbered across the channel, two per DIMM: DIMM 1 owns ranks 2 and 3.
          UINT8 Rank = (UINT8)(2 * Dimm + K);
          if (Out->Channel[Channel].RankPresent & (1u << Rank)) {
            FillRankBlock(Context, Channel, Rank, D + 1 + TRAINING_RESULTS_RANK_BLOCK * K);
          }
        }
        // The tail follows the space of both rank blocks even for a single-rank DIMM, which keeps
        // the SPD copy at a fixed offset.
        UINT8 *Tail = D + 1 + 2 * TRAINING_RESULTS_RANK_BLOCK;
        Host->SetMem(Tail, 64, 0xFF);
        Host->CopyMem(Tail + 64, Context->Inputs.Channel[Channel].Dimm[Dimm].Spd, MRC_SPD_BYTES);
      }
    }
  }

  UINT8 *Shared = (UINT8 *)Context->Inputs.SharedHob;
  if (Shared == NULL || !AddSharedRecordGuid(Shared, GuidHobDataSize(Shared), &gMemoryInitWorkHobGuid)) return 1;
  CONST UINT8 *Guid = (CONST UINT8 *)&gMemoryInitWorkHobGuid;
  for (UINTN I = 0; I < sizeof(EFI_GUID); I++) Record[I] = Guid[I];
  Put32(Record, kRecordSizeField, TRAINING_RESULTS_RECORD_SIZE);
  // The checksum covers the whole record, including its own field, so that field must be zero
  // during the calculation. A reader has to clear it the same way before comparing. Any later
  // change to the record makes the stored value stale.
  Put16(Record, kCrcField, 0);
  UINT16 Crc = 0;
  ComputeSpdCrc16(Record, TRAINING_RESULTS_RECORD_SIZE, &Crc);
  Put16(Record, kCrcField, Crc);
  return MRC_SUCCESS;
}

// A disabled record or an absent work HOB counts as success, and the address register is then left
// alone.
UINT32 PublishTrainingResults(MEMORY_INIT_CONTEXT *Context) {
  UINT8 *Record = (UINT8 *)Context->Inputs.WorkHob;
  if (!Context->Inputs.ResultsRecordEnabled || Record == NULL) return MRC_SUCCESS;
  FillTrainingResultsRecord(Context, Record);
  MchBarWrite32(Context, MchBarRegs::kTrainingResultsAddress, PtrToAddr32(Record));
  return MRC_SUCCESS;
}
