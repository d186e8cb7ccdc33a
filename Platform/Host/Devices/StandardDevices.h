/** @file
  Device models every machine has: CMOS/RTC, HPET, the P2SB function that
  places the HPET, the post-code ports 0x80-0x83, the reset control port
  0xCF9, the flash part mapped below 4 GB and the legacy F-segment.
  Included by Machine.h; not meant to be included alone.
**/
#pragma once

namespace Host {

class Machine;

// ---- CMOS / RTC: ports 0x70-0x77, 256 battery-backed bytes ----------------------
// 0x70/0x71 standard bank (index bit 7 is the NMI mask, not address), 0x72/0x73
// the upper 128 bytes, 0x74/0x75 and 0x76/0x77 aliases whose index reads back.
// Registers 0-9 are the RTC time (BCD or binary, 12 or 24 hour, per register B),
// A has the update-in-progress bit (set in the last 244 us before each second),
// C reads and clears its flags, D reports a good battery.
class Cmos : public Device {
public:
  Cmos(Machine &M, uint64_t StartSeconds);
  uint32_t IoRead(uint32_t Offset, uint32_t Width) override;
  void IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) override;
  void OnReset(ResetKind Kind) override {} // battery-backed: survives every reset
  void SaveState(StateFiles &Files) const override;
  void LoadState(StateFiles &Files) override;

  // Raw bytes (no RTC behaviour) for tests and boards.
  uint8_t Byte(uint32_t Index) const { return mBytes[Index & 0xFF]; }
  void SetByte(uint32_t Index, uint8_t Value) { mBytes[Index & 0xFF] = Value; }
  // The RTC's current time, seconds since 2000-01-01 00:00:00.
  uint64_t RtcSeconds() const;
  void SetRtcSeconds(uint64_t Seconds);
  // Raw index latches (what 0x74 / 0x76 read back).
  uint8_t StandardIndex() const { return mIndex; }
  uint8_t ExtendedIndex() const { return mExtIndex; }

  static constexpr uint64_t kUipWindowNs = 244'000;

private:
  uint8_t ReadRegister(uint8_t Index);
  void WriteRegister(uint8_t Index, uint8_t Value);
  uint8_t EncodeTimeField(uint8_t Index) const;
  Machine &mMachine;
  uint8_t mBytes[256] = {};
  uint8_t mIndex = 0, mExtIndex = 0;
  // RTC: seconds value at tick number mBaseTick (ticks at every whole virtual second).
  uint64_t mBaseSeconds = 0;
  uint64_t mBaseTick = 0;
  bool mFrozen = false;  // register B SET bit: updates inhibited
  uint64_t mFrozenSeconds = 0;
};

// ---- HPET: 24 MHz 64-bit main counter ---------------------------------------------
// Capabilities at +0, general configuration at +0x10 (bit 0 runs the counter),
// main counter at +0xF0 (32-bit reads at +0xF0 see the low half, which wraps).
// Timer registers are stored only. Every counter read costs kTimerReadCostNs.
class Hpet : public Device {
public:
  explicit Hpet(Machine &M);
  uint64_t MmioRead(uint64_t Offset, uint32_t Width) override;
  void MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) override;
  void OnReset(ResetKind Kind) override;

  static constexpr uint64_t kFrequencyHz = 24'000'000;
  static constexpr uint64_t kSize = 0x400;
  uint64_t Counter() const;       // without the read cost
  bool Running() const { return mConfig & 1; }
  // Where the decode currently is (0 when disabled); set by the P2SB model.
  uint64_t Base() const { return mBase; }
  void Place(uint64_t Base);      // 0 = not decoded

private:
  Machine &mMachine;
  uint64_t mBase = 0;
  uint64_t mConfig = 0;
  uint64_t mCounterAtStart = 0;  // counter value when it last started/was written
  uint64_t mStartNs = 0;
  uint64_t mIntStatus = 0;
  uint64_t mTimers[32 * 4] = {};  // 0x100.. stored only
};

// ---- P2SB: bus 0 device 31 function 1 -----------------------------------------------
// A register file; register 0x60 (HPTC) bits 1:0 select the HPET base
// (0xFED00000 + n * 0x1000) and bit 7 enables its decode. Later models extend
// it through OnWrite hooks and Set/SetResetValue.
class P2sb : public RegisterFile {
public:
  P2sb(Machine &M, uint8_t HpetConfigReset);
  static constexpr PciFunction kFunction{0, 31, 1};
  static constexpr uint32_t kHpetConfig = 0x60;
  void OnReset(ResetKind Kind) override;

private:
  void ApplyHpetConfig();
  Machine &mMachine;
};

// ---- Ports 0x80-0x83: readable post-code latch, raw write log, post-code view -------
struct PortWrite {
  uint64_t TimeNs;
  uint16_t Port;
  uint8_t Width;  // bytes
  uint32_t Value;
};
struct PostCode {
  uint64_t TimeNs;
  uint8_t Bits;  // 8, 16 or 32
  uint32_t Value;
  std::string ToText() const;  // "8:0b", "16:ab12", "32:e1e1e1e1"
};

class PostCodePort : public Device {
public:
  explicit PostCodePort(Machine &M) : Device("port80"), mMachine(M) {}
  uint32_t IoRead(uint32_t Offset, uint32_t Width) override;
  void IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) override;
  void OnReset(ResetKind Kind) override {}

  const std::vector<PortWrite> &Writes() const { return mWrites; }
  // A 0x81 byte write followed by a 0x80 byte write is one 16-bit code (high
  // byte from 0x81); a lone byte write to 0x80 is an 8-bit code; 16- and
  // 32-bit writes to 0x80 are 16- and 32-bit codes.
  std::vector<PostCode> PostCodes() const;
  void Clear() { mWrites.clear(); }
  // Called after each write with the port written (0x80-0x83) and the four
  // bytes as they stand (a harness may end the boot at a code it waits for).
  std::function<void(uint32_t Port, uint32_t Latched)> OnWrite;

private:
  Machine &mMachine;
  uint8_t mLatch[4] = {};
  std::vector<PortWrite> mWrites;
};

// ---- Reset control, port 0xCF9 ------------------------------------------------------
// Bits 1 (system reset) and 3 (full reset) are kept and read back; writing
// bit 2 starts the reset: 0x06 warm, 0x0E cold. A hook may change the kind
// (a hub model turns it into a global reset when its enable bit is set).
class ResetControl : public Device {
public:
  explicit ResetControl(Machine &M) : Device("reset-control"), mMachine(M) {}
  uint32_t IoRead(uint32_t Offset, uint32_t Width) override { return mValue & 0x0E; }
  void IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) override;
  void OnReset(ResetKind Kind) override { mValue = 0; }
  using Hook = std::function<BootEndKind(BootEndKind Requested)>;
  void SetHook(Hook H) { mHook = std::move(H); }

private:
  Machine &mMachine;
  uint8_t mValue = 0;
  Hook mHook;
};

// ---- Flash below 4 GB: read-only through MMIO ----------------------------------------
class Flash : public Device {
public:
  explicit Flash(uint64_t Size);
  uint64_t MmioRead(uint64_t Offset, uint32_t Width) override;
  void MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) override {}  // read-only
  uint64_t Base() const { return 0x100000000ull - mData.size(); }
  std::vector<uint8_t> &Data() { return mData; }
  const std::vector<uint8_t> &Data() const { return mData; }
  void Erase() { std::fill(mData.begin(), mData.end(), 0xFF); }
  void SaveState(StateFiles &Files) const override;
  void LoadState(StateFiles &Files) override;

private:
  std::vector<uint8_t> mData;
};

// ---- A RAM block claimed as MMIO (the F-segment, 0xF0000-0xFFFFF) ---------------------
// Filled from the top 64 KB of flash at power-on and cold reset; kept across
// warm reset and S3 like DRAM.
class RamDevice : public Device {
public:
  RamDevice(std::string Name, uint64_t Size, Flash *InitialFrom);
  uint64_t MmioRead(uint64_t Offset, uint32_t Width) override;
  void MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) override;
  void OnReset(ResetKind Kind) override;
  std::vector<uint8_t> &Data() { return mData; }
  // Write protection of [Offset, Offset + Length) as the legacy-region
  // control sets it: writes to protected bytes are dropped, counted and
  // traced. Every reset that loses DRAM lifts it.
  void SetWriteProtect(uint64_t Offset, uint64_t Length, bool On);
  bool WriteProtected(uint64_t Offset) const { return Offset < mLocked.size() && mLocked[Offset]; }
  uint64_t RefusedWrites() const { return mRefusedWrites; }

private:
  void LoadFromFlash();
  std::vector<uint8_t> mData;
  std::vector<bool> mLocked;
  uint64_t mRefusedWrites = 0;
  Flash *mFrom;
};

} // namespace Host
