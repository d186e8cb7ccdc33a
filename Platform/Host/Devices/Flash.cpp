/** @file
  The flash part mapped below 4 GB and RAM blocks such as the F-segment.
**/
#include <HostMachine.h>
#include <Machine.h>
#include <Services/IdentityStandIns.h>

#include <algorithm>
#include <cstring>

namespace Host {

// A new part holds the firmware build record the build places in every image.
Flash::Flash(uint64_t Size) : Device("flash"), mData(Size, 0xFF) {
  PlaceFirmwareBuildRecord(mData, DefaultFirmwareBuildRecord());
}

uint64_t Flash::MmioRead(uint64_t Offset, uint32_t Width) {
  uint64_t Value = 0;
  for (uint32_t I = 0; I < Width; I++) {
    uint64_t Byte = Offset + I < mData.size() ? mData[Offset + I] : 0xFF;
    Value |= Byte << (8 * I);
  }
  return Value;
}

namespace {
constexpr const char *kFlashStateFile = "flash.bin";
}  // namespace

void Flash::SaveState(StateFiles &Files) const { Files.Write(kFlashStateFile, mData.data(), mData.size()); }

void Flash::LoadState(StateFiles &Files) {
  const std::optional<std::vector<uint8_t>> Image = Files.Read(kFlashStateFile);
  if (!Image) return;
  if (Image->size() > mData.size()) {
    Files.NotOfItsKind(kFlashStateFile, "is " + std::to_string(Image->size()) + " bytes, more than the board's " +
                                            std::to_string(mData.size()) + "-byte flash part");
    return;
  }
  // The file holds the part from its first byte: one cut short keeps the
  // bytes it has in their places, and the rest (the top, where the firmware
  // build record lies) stays as a new part's.
  std::copy(Image->begin(), Image->end(), mData.begin());
  if (Image->size() < mData.size()) {
    const std::string Cut = std::to_string(Image->size());
    Files.Damaged(kFlashStateFile, "cut at byte " + Cut + " of " + std::to_string(mData.size()) + ": the " + Cut +
                                       " bytes before it kept, the rest as a new part's");
  }
}

RamDevice::RamDevice(std::string Name, uint64_t Size, Flash *InitialFrom)
    : Device(std::move(Name)), mData(Size, 0), mLocked(Size, false), mFrom(InitialFrom) {
  LoadFromFlash();
}

void RamDevice::LoadFromFlash() {
  if (mFrom == nullptr || mFrom->Data().size() < mData.size()) {
    std::fill(mData.begin(), mData.end(), 0);
    return;
  }
  memcpy(mData.data(), mFrom->Data().data() + mFrom->Data().size() - mData.size(), mData.size());
}

uint64_t RamDevice::MmioRead(uint64_t Offset, uint32_t Width) {
  uint64_t Value = 0;
  for (uint32_t I = 0; I < Width; I++) {
    uint64_t Byte = Offset + I < mData.size() ? mData[Offset + I] : 0xFF;
    Value |= Byte << (8 * I);
  }
  return Value;
}

void RamDevice::MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) {
  for (uint32_t I = 0; I < Width && Offset + I < mData.size(); I++) {
    if (mLocked[Offset + I]) {
      mRefusedWrites++;
      HostTraceNote((Name() + ": write refused at offset " + std::to_string(Offset + I) + " (write protected)").c_str());
      continue;
    }
    mData[Offset + I] = uint8_t(Value >> (8 * I));
  }
}

void RamDevice::SetWriteProtect(uint64_t Offset, uint64_t Length, bool On) {
  for (uint64_t I = Offset; I < Offset + Length && I < mLocked.size(); I++) mLocked[I] = On;
}

void RamDevice::OnReset(ResetKind Kind) {
  if (!KeepsDram(Kind)) {
    LoadFromFlash();
    std::fill(mLocked.begin(), mLocked.end(), false);
  }
}

} // namespace Host
