// The DRAM side of the memory-controller model: the command buffer's MRS and
// ZQ commands and the mode-register command register (LPDDR3 MRW and MRR,
// DDR4 per-device MR6), decoded as the devices see them.
#include "MemoryModels.h"

#include <Register/MchBarRegs.h>

namespace Host {

using namespace MchBarRegs;

namespace {
// LPDDR3's reset command: a write of this mode register.
constexpr uint8_t kLpddrResetRegister = 63;

uint32_t SwapBits(uint32_t Value, uint32_t A, uint32_t B) {
  uint32_t BitA = (Value >> A) & 1, BitB = (Value >> B) & 1;
  Value &= ~((1u << A) | (1u << B));
  return Value | (BitA << B) | (BitB << A);
}
}  // namespace

std::array<std::array<std::array<uint8_t, 8>, 8>, 2> MemoryControllerModel::IdentityBitMap() {
  std::array<std::array<std::array<uint8_t, 8>, 8>, 2> Map{};
  for (auto &Channel : Map) {
    for (uint8_t Lane = 0; Lane < 8; Lane++) {
      for (uint8_t Bit = 0; Bit < 8; Bit++) Channel[Lane][Bit] = uint8_t(8 * Lane + Bit);
    }
  }
  return Map;
}

void MemoryControllerModel::RunCommandBuffer(uint32_t Channel) {
  uint32_t Control = uint32_t(Get(ChannelRegister(kCommandBufferControl, Channel)));
  size_t Count = ((Control >> 16) & 7) + 1;
  const auto &Entries = mCommandEntries[Channel];
  for (size_t I = 0; I < Count && I < Entries.size(); I++) {
    uint64_t Entry = Entries[I];
    uint32_t Selects = uint32_t(Entry >> kCommandChipSelectShift) & 0xF;
    uint32_t Pins = uint32_t(Entry >> kCommandPinsShift) & 7;
    uint32_t Bank = uint32_t(Entry >> kCommandBankShift) & 0xF;
    uint32_t Address = uint32_t(Entry) & 0x1FFFF;
    for (uint8_t Rank = 0; Rank < 4; Rank++) {
      if (Selects & (1u << Rank)) continue;   // active low
      uint32_t A = Address, B = Bank;
      if ((Rank & 1) && MirroredDimm[Channel][Rank / 2]) {
        A = SwapBits(SwapBits(SwapBits(A, 3, 4), 5, 6), 7, 8);
        B = SwapBits(B, 0, 1);
        if (Ddr4) {
          A = SwapBits(A, 11, 13);
          if (X8Dimm[Channel][Rank / 2]) B = SwapBits(B, 2, 3);
        }
      }
      DramRankModel &R = Dram[Channel][Rank];
      if (Pins == kCommandPinsMrs) {
        R.Mr[B & 7] = A;
        if ((B & 7) == 6) R.VrefCode.fill(uint8_t(A & 0x7F));
        if (KeepDramLog) DramLog.push_back({DramCommand::Mrs, uint8_t(Channel), Rank, uint8_t(B & 7), A});
      } else if (Pins == kCommandPinsZq) {
        ((A & BIT10) ? R.ZqLong : R.ZqShort)++;
        if (KeepDramLog) DramLog.push_back({DramCommand::Zq, uint8_t(Channel), Rank, 0, A & BIT10});
      }
    }
  }
  uint32_t Status = uint32_t(Get(kSequencerStatus));
  if (!CommandsNeverDone) Status |= 1u << (kSequencerDoneShift + Channel);
  if (CommandError) Status |= 1u << Channel;
  Set(kSequencerStatus, 4, Status);
}

void MemoryControllerModel::RunModeRegisterCommand(uint32_t Channel, uint32_t Value) {
  uint8_t Rank = uint8_t((Value >> kModeRegisterRankShift) & 3);
  DramRankModel &R = Dram[Channel][Rank];
  // Until its reset command a device takes no mode-register write and answers
  // no read. It keeps its registers through a platform reset, so only a cold
  // power-on finds it so.
  bool AwaitingReset = LpddrAwaitReset && Eye.Lpddr3 && !R.LpddrResetSeen;
  if (Value & kModeRegisterWrite) {
    uint8_t Address = uint8_t(Value), Data = uint8_t(Value >> 8);
    if (AwaitingReset && Address != kLpddrResetRegister) {
      if (!CommandsNeverDone) Set(ChannelRegister(kModeRegisterCommand, Channel), 4, Value & ~kModeRegisterBusy);
      return;
    }
    R.LpddrMr[Address] = Data;
    Ca.OnModeRegisterWrite(uint8_t(Channel), Rank, Address, Data);
    if (KeepDramLog) DramLog.push_back({DramCommand::Mrw, uint8_t(Channel), Rank, Address, Data});
    // LPDDR3's reset command ends a self-refresh like the reset pin.
    if (Address == kLpddrResetRegister) {
      R.LpddrResetSeen = true;
      EndSelfRefresh();
    }
  } else if (Value & kModeRegisterOption) {
    uint16_t Mr6 = uint16_t(((Value >> 8) & 0xFF) | (((Value >> 3) & 0x1F) << 8));
    uint16_t Devices = uint16_t(~(Value >> kModeRegisterDeviceShift) & 0x1FF);
    for (uint32_t Device = 0; Device < 9; Device++) {
      if (Devices & (1u << Device)) {
        R.DeviceMr6[Device] = Mr6;
        R.VrefCode[Device] = uint8_t(Mr6 & 0x7F);
      }
    }
    if (KeepDramLog) DramLog.push_back({DramCommand::PerDeviceMr6, uint8_t(Channel), Rank, 6, Mr6, Devices});
  } else if (Value & kModeRegisterRead) {
    // Every device answers with the register on its byte; lane L carries device byte ByteMap[L].
    uint8_t Address = uint8_t(Value);
    uint8_t Data = R.LpddrMr[Address];
    uint32_t Result = 0;
    for (uint32_t J = 0; J < 4 && !AwaitingReset; J++) {
      // MR0 is each device's own (x32: device bytes 0-3 and 4-7).
      uint8_t DeviceData = Address == 0 ? Ca.Mr0(uint8_t(Channel), uint8_t(J / 2)) : Data;
      for (uint8_t Lane = 0; Lane < 8; Lane++) {
        if (ByteMap[Channel][Lane] != 2 * J) continue;
        for (uint32_t Bit = 0; Bit < 8; Bit++) {
          int Pin = int(BitMap[Channel][Lane][Bit]) - int(16 * J);
          if (Pin >= 0 && Pin < 8 && (DeviceData & (1u << Pin))) Result |= 1u << (8 * J + Bit);
        }
      }
    }
    Set(ChannelRegister(kModeRegisterReadData, Channel), 4, Result);
    if (KeepDramLog) DramLog.push_back({DramCommand::Mrr, uint8_t(Channel), Rank, Address, Data});
  }
  if (!CommandsNeverDone) Set(ChannelRegister(kModeRegisterCommand, Channel), 4, Value & ~kModeRegisterBusy);
}

}  // namespace Host
