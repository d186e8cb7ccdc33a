/** @file
  The save step of the cold flow: the training record that the platform
  stores and hands back on the next boot, so that a warm or fast start can
  skip training. Its layout is fixed (Guid/MemoryTrainingData.h); the CRC over
  bytes 8 onwards and the size word are written last.
**/
#include "MemoryMap/HandOver.h"
#include "Engine/StepFunctions.h"

#include <Library/BaseMemoryLib.h>
#include <Register/HostBridgeRegs.h>
#include <Register/MchBarRegs.h>

namespace {
struct REGISTER_RANGE {
  UINT16 First;
  UINT16 Last;
};

// Controller registers kept in image A (whole-controller settings), every 4 bytes.
CONST REGISTER_RANGE kListARanges[] = {
    {0x1800, 0x1800}, {0x1820, 0x1820}, {0x1900, 0x1900}, {0x1920, 0x1920}, {0x2000, 0x2004}, {0x3A1C, 0x3A24},
    {0x4030, 0x4038}, {0x4040, 0x4044}, {0x4068, 0x406C}, {0x4078, 0x4078}, {0x4210, 0x4210}, {0x4230, 0x4234},
    {0x4254, 0x4254}, {0x42B8, 0x42BC}, {0x42C0, 0x42C0}, {0x43FC, 0x43FC}, {0x4430, 0x4438}, {0x4440, 0x4444},
    {0x4468, 0x446C}, {0x4478, 0x4478}, {0x4610, 0x4610}, {0x4630, 0x4634}, {0x4654, 0x4654}, {0x46B8, 0x46BC},
    {0x46C0, 0x46C0}, {0x47FC, 0x47FC}, {0x5000, 0x5010}, {0x501C, 0x501C}, {0x5024, 0x5024}, {0x5030, 0x5034},
    {0x5060, 0x5060}, {0x5078, 0x5078}, {0x50B0, 0x50CC}, {0x5138, 0x5144}, {0x5880, 0x5880}, {0x5884, 0x5888},
    {0x5890, 0x589C}, {0x58A4, 0x58A4}, {0x58D0, 0x58E4}};
// Per-lane offsets of image A (every channel, bytes 0-8).
CONST UINT8 kListALaneOffsets[] = {8, 12, 24, 28, 40, 44, 56, 60, 88, 92, 116, 120, 140};
// Per-channel offsets of image A in the block at kChannelBlockA (0x100 per
// channel); image B keeps them per lane (bytes 0-7).
constexpr UINT32 kChannelBlockA = 0x1000;
CONST UINT8 kChannelOffsets[] = {0, 4, 16, 20, 32, 36, 48, 52, 72, 80, 84, 104, 108, 112, 124, 128};
// Controller registers kept in image B (the trained values), every 4 bytes.
CONST REGISTER_RANGE kListBRanges[] = {
    {0x0084, 0x0084}, {0x1204, 0x1208}, {0x1214, 0x1220}, {0x1304, 0x1308}, {0x1314, 0x1320}, {0x1404, 0x140C},
    {0x1504, 0x150C}, {0x1808, 0x1810}, {0x1908, 0x1910}, {0x1A04, 0x1A0C}, {0x1B04, 0x1B0C}, {0x1C14, 0x1C20},
    {0x1D14, 0x1D20}, {0x2008, 0x2008}, {0x3A14, 0x3A18}, {0x3A28, 0x3A28}, {0x4000, 0x402C}, {0x403C, 0x403C},
    {0x4070, 0x4070}, {0x4080, 0x4080}, {0x4238, 0x4250}, {0x4260, 0x4270}, {0x4278, 0x4278}, {0x43A0, 0x43CC},
    {0x4400, 0x442C}, {0x443C, 0x443C}, {0x4470, 0x4470}, {0x4480, 0x4480}, {0x4638, 0x4650}, {0x4660, 0x4670},
    {0x4678, 0x4678}, {0x47A0, 0x47CC}, {0x5130, 0x5134}, {0x59B8, 0x59B8}};

#define ARRAY_COUNT(A) (sizeof(A) / sizeof((A)[0]))

// Visits the offsets of list A (List 0) or B (List 1) in order.
template <class F> UINT32 ForEachListRegister(UINT32 List, F Visit) {
  UINT32 Count = 0;
  CONST REGISTER_RANGE *Ranges = List == 0 ? kListARanges : kListBRanges;
  UINTN RangeCount = List == 0 ? ARRAY_COUNT(kListARanges) : ARRAY_COUNT(kListBRanges);
  for (UINTN R = 0; R < RangeCount; R++) {
    for (UINT32 Offset = Ranges[R].First; Offset <= Ranges[R].Last; Offset += 4) Visit(Count++, Offset);
  }
  if (List == 0) {
    for (UINTN I = 0; I < ARRAY_COUNT(kListALaneOffsets); I++) {
      for (UINT32 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        for (UINT32 Byte = 0; Byte < 9; Byte++) Visit(Count++, MchBarRegs::DataLane(Channel, Byte, kListALaneOffsets[I]));
      }
    }
    for (UINTN I = 0; I < ARRAY_COUNT(kChannelOffsets); I++) {
      for (UINT32 Channel = 0; Channel < MRC_CHANNELS; Channel++) Visit(Count++, kChannelBlockA + kChannelOffsets[I] + 0x100u * Channel);
    }
  } else {
    for (UINTN I = 0; I < ARRAY_COUNT(kChannelOffsets); I++) {
      for (UINT32 Channel = 0; Channel < MRC_CHANNELS; Channel++) {
        for (UINT32 Byte = 0; Byte < 8; Byte++) Visit(Count++, MchBarRegs::DataLane(Channel, Byte, kChannelOffsets[I]));
      }
    }
  }
  return Count;
}

// Reads a list into an image of Capacity entries; 1 when the list outgrows it.
UINT32 SaveRegisterList(MEMORY_INIT_CONTEXT *Context, UINT32 List, UINT32 *Image, UINT32 Capacity) {
  UINT32 Needed = ForEachListRegister(List, [](UINT32, UINT32) {});
  if (Needed > Capacity) return 1;
  ForEachListRegister(List, [&](UINT32 Index, UINT32 Offset) { Image[Index] = MchBarRead32(Context, Offset); });
  return 0;
}

VOID SaveDimmIdentity(CONST UINT8 *Spd, MEMORY_SAVED_DIMM_IDENTITY *Identity) {
  BOOLEAN Ddr3 = IsDdr3Layout(Spd);
  Identity->KeyBytes[0] = Spd[2];
  Identity->KeyBytes[1] = Spd[3];
  Identity->KeyBytes[2] = Spd[Ddr3 ? 8 : 13];
  CopyMem(Identity->Identity, Spd + (Ddr3 ? 117 : 320), sizeof Identity->Identity);
}
}  // namespace

UINT32 CountSavedRegisters(UINT32 List) { return ForEachListRegister(List, [](UINT32, UINT32) {}); }

UINT32 GetSavedRegisterList(UINT32 List, UINT32 *Offsets, UINT32 Capacity) {
  return ForEachListRegister(List, [&](UINT32 Index, UINT32 Offset) {
    if (Index < Capacity) Offsets[Index] = Offset;
  });
}

UINT32 CollectSaveData(MEMORY_INIT_CONTEXT *Context) {
  MEMORY_TRAINING_SAVE_DATA *Save = &Context->SaveData;
  MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  BOOLEAN TwoPass = TrainingMode(Context) == 3;
  UINT32 Pass = Context->PassRecord != NULL ? Context->PassRecord->Pass : 0;
  // 1. A fresh record, except in the second pass, which adds its own image to the first's.
  //    The SPD step already put the voltages and the LPDDR3 density flag here.
  UINT32 Voltage[MRC_PROFILES];
  CopyMem(Voltage, Save->Voltage, sizeof Voltage);
  UINT8 DensityException = Save->LpddrDensityException;
  if (!(TwoPass && Pass == 1)) ZeroMem(Save, sizeof *Save);
  // 2. Capabilities, controller and channels.
  Save->CapabilityA = PcieRead32(Context, 0, 0, HostBridgeRegs::kCapabilityA);
  Save->CapabilityB = PcieRead32(Context, 0, 0, HostBridgeRegs::kCapabilityB);
  Save->ControllerStatus = Out->ControllerStatus;
  // Byte 7 of the controller record: the status word, then the first channel's.
  Save->ControllerByte7 = ((CONST UINT8 *)&Out->ControllerStatus)[7];
  for (UINT8 C = 0; C < MRC_CHANNELS; C++) {
    MEMORY_SAVED_CHANNEL *Ch = &Save->Channels[C];
    CONST MRC_CHANNEL_OUT *Src = &Out->Channel[C];
    Ch->Status = Src->Status;
    Ch->Value = Src->DimmCount;
    Ch->RankPresent = Src->RankPresent;
    CopyMem(Ch->Timing, Src->Timing, sizeof Ch->Timing);
    for (UINT8 D = 0; D < MRC_DIMMS; D++) {
      CopyMem(Ch->DimmRecords[D], &Src->Dimm[D], sizeof Ch->DimmRecords[D]);
      SaveDimmIdentity(Context->Inputs.Channel[C].Dimm[D].Spd, &Ch->DimmIdentity[D]);
    }
  }
  // 3. Register images.
  if (!(TwoPass && Pass == 0)) {
    if (SaveRegisterList(Context, 0, Save->RegisterImageA, MEMORY_SAVE_REGISTER_IMAGE_A_COUNT) != 0) return 1;
  }
  UINT32 *ImageB = (TwoPass && Pass == 1) ? Save->RegisterImageB1 : Save->RegisterImageB0;
  if (SaveRegisterList(Context, 1, ImageB, MEMORY_SAVE_REGISTER_IMAGE_B_COUNT) != 0) return 1;
  // 4. Identity of the engine and the processor, clock, voltages, flags.
  GetEngineVersion(Context, Save->EngineVersion);
  Save->SteppingClass = Context->Inputs.SteppingClass;
  Save->FamilyModelClass = Context->Inputs.FamilyModelClass;
  Save->EngineVariant = Context->Inputs.EngineVariant;
  Save->DataRate = Out->DataRate;
  Save->ClockPeriod = Out->ClockPeriod;
  Save->HalfStep[(TwoPass && Pass == 0) ? 0 : 1] = Out->HalfStep;
  Save->ReferenceSelector = Out->ReferenceSelector;
  Save->RequestedRatio = Out->RequestedRatio;
  CopyMem(Save->Voltage, Voltage, sizeof Voltage);
  Save->EccEnabled = Out->EccEnabled;
  Save->MemoryType = Out->MemoryType;
  Save->ProfileTck[0] = Out->ProfileTck[0];
  Save->ProfileTck[1] = Out->ProfileTck[1];
  Save->CommonProfileBits = Out->CommonProfileBits;
  Save->LpddrDensityException = DensityException;
  Save->DimmWorkaround[0] = Out->DimmWorkaround[0];
  Save->DimmWorkaround[1] = Out->DimmWorkaround[1];
  // A fast LPDDR3 boot writes the mode registers only with the command bus trained.
  Save->LpddrCommandFlag = Out->State.LpddrCommandTrained;
  Save->TerminationFlag = Out->State.LpddrOdtActive;
  Save->RangeCount = Out->RangeCount <= 4 ? Out->RangeCount : 4;
  CopyMem(Save->Ranges, Out->Ranges, sizeof Save->Ranges);
  // 5. The checksums and the size.
  if (Context->Inputs.MemoryConfigBlock != NULL) {
    Save->ConfigCrc = ComputeCrc32(Context->Inputs.MemoryConfigBlock, SA_PLATFORM_PREMEM_CONFIG_SIZE);
  }
  Save->Size = MEMORY_TRAINING_SAVE_DATA_SIZE;
  Save->Crc = ComputeCrc32((CONST UINT8 *)Save + MEMORY_SAVE_CRC_START,
                           MEMORY_TRAINING_SAVE_DATA_SIZE - MEMORY_SAVE_CRC_START);
  return MRC_SUCCESS;
}
