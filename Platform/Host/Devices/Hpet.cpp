/** @file
  HPET (24 MHz main counter) and the P2SB function that places it.
**/
#include <Machine.h>
#include <Register/AddressMap.h>
#include <Register/HpetRegs.h>
#include <Register/P2sbRegs.h>

#include <numeric>

namespace Host {

// The two constants are declared in separate headers; if they drifted apart, firmware would
// program a register that no longer moves the timer.
static_assert(P2sb::kHpetConfig == P2sbRegs::kHpetConfig, "the model places the HPET from the named register");

// Capabilities: revision 1, 8 timers, 64-bit counter, legacy replacement
// capable, counter period in femtoseconds (24 MHz) in the upper half.
static constexpr uint64_t kCapabilities = 0x01ull | (7ull << 8) | (1ull << 13) | (1ull << 15) |
                                          (41666667ull << 32);

Hpet::Hpet(Machine &M) : Device("hpet"), mMachine(M) {}

// A halted counter stands at mCounterAtStart; a running one adds the time since mStartNs, so 1000
// ns give 1000 * 3 / 125 = 24 ticks.
uint64_t Hpet::Counter() const {
  if (!Running()) {
    return mCounterAtStart;
  }
  uint64_t Elapsed = mMachine.clock().Now() - mStartNs;
  // Firmware polls the counter millions of times a boot: ticks per nanosecond
  // in lowest terms (3/125) give the same count, and the product fits in 64
  // bits for centuries of virtual time.
  constexpr uint64_t kCommon = std::gcd(kFrequencyHz, uint64_t(1'000'000'000u));
  constexpr uint64_t kTicks = kFrequencyHz / kCommon, kPerNs = 1'000'000'000u / kCommon;
  if (Elapsed <= UINT64_MAX / kTicks) return mCounterAtStart + Elapsed * kTicks / kPerNs;
  // The 128-bit product keeps the count exact past the 64-bit limit, and the sum then wraps as a
  // 64-bit counter does.
  unsigned __int128 Ticks = (unsigned __int128)Elapsed * kTicks / kPerNs;
  return mCounterAtStart + uint64_t(Ticks);
}

// Base 0 takes the timer off the bus. A refused placement also leaves mBase 0, so asking for the
// same base later tries again.
void Hpet::Place(uint64_t Base) {
  if (Base == mBase) {
    return;
  }
  mMachine.router().ReleaseMmio(this);
  mBase = Base != 0 && mMachine.router().PlaceMmio(Base, kSize, this) ? Base : 0;
}

uint64_t Hpet::MmioRead(uint64_t Offset, uint32_t Width) {
  // Every bounded wait polls the counter's low half: answered first.
  if (Offset == HpetRegs::kMainCounter && Width == 4) {
    // Time moves on before the count is taken, so a loop that only polls the counter still reaches
    // its deadline.
    mMachine.clock().Advance(kTimerReadCostNs);
    return uint32_t(Counter());
  }
  // Registers are 64 bits wide and narrower accesses are shifted out: 4 bytes at kCapabilities + 4
  // give Shift 32 and read 41666667, the period.
  uint64_t Register = Offset & ~7ull;
  uint32_t Shift = uint32_t(Offset & 7) * 8;
  uint64_t Value;
  switch (Register) {
  case HpetRegs::kCapabilities: Value = kCapabilities; break;
  case HpetRegs::kGeneralConfig: Value = mConfig; break;
  case HpetRegs::kInterruptStatus: Value = mIntStatus; break;
  case HpetRegs::kMainCounter:
    mMachine.clock().Advance(kTimerReadCostNs);
    Value = Counter();
    break;
  default:
    Value = (Register >= HpetRegs::kTimer0 && Register < HpetRegs::kTimer0 + sizeof(mTimers)) ? mTimers[(Register - HpetRegs::kTimer0) / 8] : 0;
    break;
  }
  Value >>= Shift;
  return Value & Router::WidthMask(Width);
}

void Hpet::MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) {
  uint64_t Register = Offset & ~7ull;
  uint32_t Shift = uint32_t(Offset & 7) * 8;
  // Mask marks the bits this access covers; Merge keeps the others, so a 4-byte write to an upper
  // half leaves the lower half alone.
  uint64_t Mask = Router::WidthMask(Width) << Shift;
  auto Merge = [&](uint64_t Old) { return (Old & ~Mask) | ((Value << Shift) & Mask); };
  switch (Register) {
  case HpetRegs::kGeneralConfig: {
    uint64_t New = Merge(mConfig) & 0x3;
    bool WasRunning = Running();
    // The count is frozen while Running() still holds; after mConfig changes, the ticks since
    // mStartNs would be lost.
    if (WasRunning && !(New & 1)) {
      mCounterAtStart = Counter();
    } else if (!WasRunning && (New & 1)) {
      // Only the start time moves, so the count goes on from where it was halted.
      mStartNs = mMachine.clock().Now();
    }
    mConfig = New;
    break;
  }
  case HpetRegs::kInterruptStatus:
    mIntStatus &= ~((Value << Shift) & Mask);  // write one to clear
    break;
  case HpetRegs::kMainCounter:
    // A write of one half is merged into the present count, and the start time is moved so that
    // ticks already counted are not added twice.
    mCounterAtStart = Merge(Counter());
    mStartNs = mMachine.clock().Now();
    break;
  default:
    if (Register >= HpetRegs::kTimer0 && Register < HpetRegs::kTimer0 + sizeof(mTimers)) {
      uint64_t &Slot = mTimers[(Register - HpetRegs::kTimer0) / 8];
      Slot = Merge(Slot);
    }
    break;
  }
}

// Each kind of reset halts and zeroes the counter. The placement is not touched here;
// P2sb::OnReset sees to it.
void Hpet::OnReset(ResetKind Kind) {
  mConfig = 0;
  mCounterAtStart = 0;
  mStartNs = mMachine.clock().Now();
  mIntStatus = 0;
  for (auto &T : mTimers) {
    T = 0;
  }
}

// ---- P2SB -------------------------------------------------------------------------------

P2sb::P2sb(Machine &M, uint8_t HpetConfigReset) : RegisterFile("p2sb", 0x1000), mMachine(M) {
  SetResetValue(kHpetConfig, 1, HpetConfigReset);
  SetReadOnlyMask(kHpetConfig, 1, 0x7C);  // reserved bits
  OnWrite(kHpetConfig, [this](uint64_t, uint32_t, uint64_t) { ApplyHpetConfig(); });
  mMachine.router().ClaimPci(kFunction, this);
  // The reset value may already enable decoding, and no write would announce that.
  ApplyHpetConfig();
}

void P2sb::ApplyHpetConfig() {
  uint8_t Config = uint8_t(Get(kHpetConfig, 1));
  mMachine.hpet().Place((Config & P2sbRegs::kHpetDecodeEnable) ? AddressMap::HpetPage(Config & P2sbRegs::kHpetPageMask)
                                                               : 0);
}

// The registers must be back at their reset values first, since the placement is worked out from
// them.
void P2sb::OnReset(ResetKind Kind) {
  RegisterFile::OnReset(Kind);
  ApplyHpetConfig();
}

} // namespace Host
