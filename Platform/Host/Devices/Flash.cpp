/** @file
  The flash part mapped below 4 GB and RAM blocks such as the F-segment.
**/
#include <HostMachine.h>
#include <Machine.h>
#include <Services/IdentityStandIns.h>

#include <cstring>
#include <fstream>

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

bool Flash::LoadImage(const std::filesystem::path &File) {
  std::ifstream In(File, std::ios::binary | std::ios::ate);
  if (!In) {
    return false;
  }
  auto Size = uint64_t(In.tellg());
  if (Size > mData.size()) {
    return false;
  }
  In.seekg(0);
  std::vector<uint8_t> Image(Size);
  if (!In.read(reinterpret_cast<char *>(Image.data()), std::streamsize(Size))) {
    return false;
  }
  Erase();
  std::copy(Image.begin(), Image.end(), mData.end() - std::ptrdiff_t(Size));
  return true;
}

void Flash::SaveState(const std::filesystem::path &Folder) const {
  std::ofstream Out(Folder / "flash.bin", std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(mData.data()), std::streamsize(mData.size()));
}

void Flash::LoadState(const std::filesystem::path &Folder) {
  if (std::filesystem::exists(Folder / "flash.bin")) {
    LoadImage(Folder / "flash.bin");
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
