/** @file
  A register file device: storage with reset values, sticky bytes, read-only
  bits, fixed and scripted reads, and a record of every write.
**/
#include <Machine.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Host {

RegisterFile::RegisterFile(std::string Name, uint64_t Size)
    : Device(std::move(Name)), mBytes(Size, 0), mResetBytes(Size, 0), mReadOnly(Size, 0), mSticky(Size, false) {}

uint64_t RegisterFile::GetSlow(uint64_t Offset, uint32_t Width) const {
  uint64_t Value = 0;
  for (uint32_t I = 0; I < Width; I++) {
    uint64_t Byte = Offset + I < mBytes.size() ? mBytes[Offset + I] : 0xFF;
    Value |= Byte << (8 * I);
  }
  return Value;
}

// A value at the end of the file or wider than 8 bytes: what fits is stored.
void RegisterFile::SetSlow(uint64_t Offset, uint32_t Width, uint64_t Value) {
  for (uint32_t I = 0; I < Width && Offset + I < mBytes.size(); I++) {
    mBytes[Offset + I] = uint8_t(Value >> (8 * I));
  }
}

void RegisterFile::SetResetValue(uint64_t Offset, uint32_t Width, uint64_t Value) {
  for (uint32_t I = 0; I < Width && Offset + I < mBytes.size(); I++) {
    mResetBytes[Offset + I] = uint8_t(Value >> (8 * I));
  }
  Set(Offset, Width, Value);
}

void RegisterFile::SetSticky(uint64_t Offset, uint32_t Width) {
  for (uint32_t I = 0; I < Width && Offset + I < mBytes.size(); I++) {
    mSticky[Offset + I] = true;
  }
}

void RegisterFile::SetReadOnlyMask(uint64_t Offset, uint32_t Width, uint64_t Mask) {
  for (uint32_t I = 0; I < Width && Offset + I < mBytes.size(); I++) {
    mReadOnly[Offset + I] = uint8_t(Mask >> (8 * I));
  }
}

void RegisterFile::SetFixed(uint64_t Offset, uint64_t Value) { mFixed[Offset] = Value; }
void RegisterFile::ClearFixed(uint64_t Offset) { mFixed.erase(Offset); }

void RegisterFile::Script(uint64_t Offset, std::vector<uint64_t> Values) {
  auto &Queue = mScripts[Offset];
  for (uint64_t V : Values) {
    Queue.push_back(V);
  }
}

void RegisterFile::OnWrite(uint64_t Offset, WriteHook Hook) { mHooks.emplace(Offset, std::move(Hook)); }

// A read where something is scripted or fixed.
uint64_t RegisterFile::ReadScripted(uint64_t Offset, uint32_t Width) {
  uint64_t Mask = Width >= 8 ? ~0ull : (1ull << (8 * Width)) - 1;
  auto Script = mScripts.find(Offset);
  if (Script != mScripts.end() && !Script->second.empty()) {
    uint64_t Value = Script->second.front();
    Script->second.pop_front();
    return Value & Mask;
  }
  auto Fixed = mFixed.find(Offset);
  if (Fixed != mFixed.end()) {
    return Fixed->second & Mask;
  }
  return Get(Offset, Width);
}

// A write that is logged, meets read-only bits, runs hooks or reaches past the file.
void RegisterFile::WriteRecorded(uint64_t Offset, uint32_t Width, uint64_t Value) {
  if (mKeepWrites) mWrites.push_back({Offset, Width, Value});
  const bool Inside = Width <= 8 && Offset + Width <= mBytes.size();
  if (Inside && Load(mReadOnly.data() + Offset, Width) == 0) {
    Store(mBytes.data() + Offset, Width, Value);   // no read-only bit: the value as it comes
  } else {
    for (uint32_t I = 0; I < Width && Offset + I < mBytes.size(); I++) {
      uint8_t Ro = mReadOnly[Offset + I];
      mBytes[Offset + I] = uint8_t((mBytes[Offset + I] & Ro) | (uint8_t(Value >> (8 * I)) & ~Ro));
    }
  }
  if (mHooks.empty()) return;
  auto [First, Last] = mHooks.equal_range(Offset);
  for (auto It = First; It != Last; ++It) {
    It->second(Offset, Width, Value);
  }
}

void RegisterFile::OnReset(ResetKind Kind) {
  bool KeepSticky = Kind == ResetKind::Warm || Kind == ResetKind::S3Resume;
  if (!KeepSticky) {
    // Everything returns to its reset value: one copy instead of a walk over the sticky bits.
    std::copy(mResetBytes.begin(), mResetBytes.end(), mBytes.begin());
    return;
  }
  for (size_t I = 0; I < mBytes.size(); I++) {
    if (!(KeepSticky && mSticky[I])) {
      mBytes[I] = mResetBytes[I];
    }
  }
}

} // namespace Host
