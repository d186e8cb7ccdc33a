/** @file
  The controller hub's SMI logic (see SmiModel.h).
**/
#include "SmiModel.h"

#include <SmmCore.h>
#include <HostMachine.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <Register/GpioRegs.h>
#include <Register/HostBridgeRegs.h>
#include <Register/IoTrapRegs.h>
#include <Register/PchDmiRegs.h>
#include <Register/PchSidebandPorts.h>
#include <Register/SpiRegs.h>
#include <Register/AcpiIoRegs.h>

namespace Host {

namespace {
constexpr uint8_t kTrapPid = PchPid::kIoTrap;
constexpr uint32_t kTrapStatus = IoTrapRegs::kStatus, kTrapCycle = IoTrapRegs::kCycle, kTrapData = IoTrapRegs::kWriteData;
constexpr uint32_t TrapLow(uint32_t Slot) { return IoTrapRegs::SlotLow(Slot); }
constexpr uint32_t TrapHigh(uint32_t Slot) { return IoTrapRegs::SlotHigh(Slot); }
constexpr uint32_t kTcoSts1 = TcoRegs::kTco1Status, kTcoSts2 = TcoRegs::kTco2Status;
// The TCO lock as a byte of the register file.
constexpr uint32_t kTcoLockByte = TcoRegs::kTco1Control + 1;
// The lock is bit 12 of the 16-bit control register, hence bit 4 (0x10) of its high byte, which is
// where the byte array mTco holds it.
constexpr uint8_t kTcoLockBit = uint8_t(TcoRegs::kTcoLock >> 8);
// Machine clock delays are in nanoseconds.
constexpr uint64_t kSecond = 1'000'000'000ull;
}  // namespace

// The router-facing side of one trap slot. It turns offsets back into port numbers for TrapRead
// and TrapWrite; mBase and mLength are the range last requested from the router, and mClaimed
// tells whether the router granted it.
class HubSmi::TrapRange : public Device {
public:
  TrapRange(HubSmi &Owner, uint32_t Slot) : Device("io-trap" + std::to_string(Slot)), mOwner(Owner) {}
  uint32_t IoRead(uint32_t Offset, uint32_t Width) override { return mOwner.TrapRead(mBase + Offset, Width); }
  void IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) override { mOwner.TrapWrite(mBase + Offset, Width, Value); }
  HubSmi &mOwner;
  uint32_t mBase = 0, mLength = 0;
  bool mClaimed = false;
};

HubSmi::HubSmi(Machine &M, Hub &H) : Device("hub-smi"), mMachine(M), mHub(H) {
  SidebandWindow &Sb = H.sideband();
  Sb.SetResetValue(PchPid::kDmi, PchDmiRegs::kTcoBase, kTcoBase);
  auto &Tco = M.AddDevice<FunctionDevice>(
      "tco",
      [this](uint64_t Offset, uint32_t Width) {
        uint64_t Value = 0;
        for (uint32_t I = 0; I < Width && Offset + I < mTco.size(); I++) Value |= uint64_t(mTco[Offset + I]) << (8 * I);
        return Value;
      },
      [this](uint64_t Offset, uint32_t Width, uint64_t Value) {
        // Sampled before the bytes are stored: a write that clears the lock bit would otherwise
        // look unlocked by the time the lock is tested.
        const bool Locked = TcoLocked();
        for (uint32_t I = 0; I < Width && Offset + I < mTco.size(); I++) {
          uint32_t Reg = uint32_t(Offset + I);
          uint8_t Byte = uint8_t(Value >> (8 * I));
          bool Status = (Reg >= kTcoSts1 && Reg < kTcoSts1 + 4);
          uint8_t Stuck = Status && Reg < kTcoSts1 + 2 ? uint8_t(mTcoStuck >> (8 * (Reg - kTcoSts1))) : 0;
          // Status bytes are write one to clear, except that bits in mTcoStuck stay set. With 0x0C
          // stored, writing 0x04 leaves 0x08, or 0x0C when bit 2 is stuck. Other bytes take the
          // written value.
          mTco[Reg] = Status ? uint8_t((mTco[Reg] & ~Byte) | (mTco[Reg] & Stuck)) : Byte;
          // The TCO lock, once set by software, stays until a reset.
          if (Locked && Reg == kTcoLockByte) mTco[Reg] |= kTcoLockBit;
        }
        // A status bit that survives the write may still be pending, so the SMI condition is
        // tested after each write.
        Evaluate();
      });
  M.router().ClaimIo(kTcoBase, TcoRegs::kSize, &Tco);
  mTcoDevice = &Tco;
  // While the TCO lock is set, TCO_EN keeps its value.
  H.acpi().AddSmiEnableLock([this] { return TcoLocked() ? AcpiIoRegs::kTcoSmiEnable : 0u; });
  // A BIOS write enable set under the lock: the TCO SMI (LPC through TCO1_STS bit 8,
  // SPI through its own BIOS-write status).
  H.lpc().OnLockedWriteEnable = [this] { SetTcoStatus(1u << 8); };
  // Nothing needs recording here: SummaryStatus reads the SPI controller's own write status.
  H.spi().OnLockedWriteEnable = [this] { Evaluate(); };

  // GPI SMI status (write one to clear) and enable registers of the GPIO communities.
  constexpr uint8_t kCom0 = PchPid::kGpioCommunity0, kCom1 = PchPid::kGpioCommunity1,
                    kCom3 = PchPid::kGpioCommunity3;
  const std::pair<uint8_t, uint32_t> Regs[] = {{kCom0, 0x180}, {kCom0, 0x184}, {kCom1, 0x180}, {kCom1, 0x184},
                                               {kCom1, 0x188}, {kCom1, 0x18C}, {kCom1, 0x190}, {kCom1, 0x194},
                                               {kCom3, 0x180}};
  for (auto [Pid, Offset] : Regs) {
    mGpiStatusRegs.push_back({Pid, Offset});
    Sb.Hook(Pid, Offset, {nullptr, [this](uint32_t Stored, uint32_t Written, uint32_t Mask) {
                            // The mask limits the clear to the bytes actually written: stored
                            // 0x0106 with 0x0102 written under mask 0xFF leaves 0x0104.
                            uint32_t Result = Stored & ~(Written & Mask);
                            return Result;
                          }});
    Sb.Hook(Pid, Offset + GpioRegs::kSmiEnableFromStatus, {nullptr, [](uint32_t, uint32_t Written, uint32_t) { return Written; }});
  }
  // The trap slots: programming claims the ranges; the status byte is write one to clear.
  for (uint32_t Slot = 0; Slot < IoTrapRegs::kSlots; Slot++) {
    mTraps[Slot] = &M.AddDevice<TrapRange>(*this, Slot);
    Sb.Hook(kTrapPid, TrapLow(Slot), {nullptr, [this, Slot](uint32_t, uint32_t Written, uint32_t) {
                                          // The written half of the slot arrives as an argument
                                          // and the other half is read from the sideband, so
                                          // software may program the two halves in either order.
                                          ProgramSlot(Slot, Written, mHub.sideband().Get(kTrapPid, TrapHigh(Slot)));
                                          return Written;
                                        }});
    Sb.Hook(kTrapPid, TrapHigh(Slot), {nullptr, [this, Slot](uint32_t, uint32_t Written, uint32_t) {
                                           ProgramSlot(Slot, mHub.sideband().Get(kTrapPid, TrapLow(Slot)), Written);
                                           return Written;
                                         }});
  }
  // Port 0x61 (NMI status and control): bits 0-3 kept, the rest read 0.
  auto &Port61 = M.AddDevice<FunctionDevice>(
      "nmi-status-control", [this](uint64_t, uint32_t) -> uint64_t { return mPort61Value & 0x0F; },
      [this](uint64_t, uint32_t, uint64_t Value) { mPort61Value = uint8_t(Value & 0x0F); });
  // Listed as not claimed; ReclaimUncovered on the next line makes the claim. The list lets a trap
  // slot take the port over and hand it back later.
  mCovered.push_back({0x61, 1, &Port61, false});
  ReclaimUncovered();
  Sb.Hook(kTrapPid, kTrapStatus, {nullptr, [](uint32_t Stored, uint32_t Written, uint32_t Mask) {
                                     // Only the four slot status bits can be cleared by writing;
                                     // the other bits keep their stored value.
                                     return Stored & ~(Written & Mask & 0xFu);
                                   }});
  H.acpi().SetSmiSink(this);
  AttachSmmCore();
}

HubSmi::~HubSmi() {
  // The gate installed by AttachSmmCore captures this object, so it has to go before the object
  // does.
  if (SmmCore::Exists()) SmmCore::Get().SetSoftwareSmiGate(nullptr);
}

void HubSmi::AttachSmmCore() {
  if (!SmmCore::Exists()) return;
  SmmCore::Get().SetSoftwareSmiGate([this](uint8_t, uint8_t, uint32_t) {
    AcpiIoBlock &A = mHub.acpi();
    // The status bit is set before the enables are looked at, so a software SMI that is held back
    // still shows in SMI_STS. The return value tells the core whether to raise the SMI.
    A.SetReg32(AcpiIoBlock::kSmiStatus, A.Reg32(AcpiIoBlock::kSmiStatus) | (1u << 5));
    uint32_t Enable = A.Reg32(AcpiIoBlock::kSmiEnable);
    // APMC_EN and GBL_SMI_EN route the write to an SMI; EOS holds it back while an SMI runs.
    if ((Enable & 1) && (Enable & (1u << 5)) && EosAllows(Enable)) {
      A.ClearEos();
      mAssertedSinceReset = true;
      mRaised++;
      return true;
    }
    return false;
  });
}

uint16_t HubSmi::TcoRead(uint32_t Offset) const {
  return Offset + 1 < mTco.size() ? uint16_t(mTco[Offset] | (mTco[Offset + 1] << 8)) : 0;
}

void HubSmi::SetTcoStatus(uint16_t Tco1Bits, uint16_t Tco2Bits) {
  // Bits are only added here; software clears them through the TCO ports. TCO1 bit 8, used for a
  // blocked BIOS write, lands in bit 0 of the second byte.
  mTco[kTcoSts1] |= uint8_t(Tco1Bits);
  mTco[kTcoSts1 + 1] |= uint8_t(Tco1Bits >> 8);
  mTco[kTcoSts2] |= uint8_t(Tco2Bits);
  mTco[kTcoSts2 + 1] |= uint8_t(Tco2Bits >> 8);
  Evaluate();
}

void HubSmi::SetGpiStatus(uint8_t Pid, uint32_t Offset, uint32_t Bits) {
  SidebandWindow &Sb = mHub.sideband();
  Sb.Set(Pid, Offset, Sb.Get(Pid, Offset) | Bits);
  Evaluate();
}

void HubSmi::BiosWriteAttempt() {
  // The attempt is always recorded, but SummaryStatus turns it into an SMI cause only while the
  // BIOS lock enable is set too.
  mHub.lpc().Set(LpcRegs::kBiosControl, 4, mHub.lpc().Get(LpcRegs::kBiosControl, 4) | LpcRegs::kBiosWriteStatus);
  Evaluate();
}

uint32_t HubSmi::GpioSummary() {
  SidebandWindow &Sb = mHub.sideband();
  for (auto [Pid, Offset] : mGpiStatusRegs) {
    // One status bit with its matching enable bit is enough; a status without its enable raises no
    // SMI.
    if (Sb.Get(Pid, Offset) & Sb.Get(Pid, Offset + GpioRegs::kSmiEnableFromStatus)) return 1u << 10;
  }
  return 0;
}

// Computes the summary bits from their sources on each call and latches nothing, so a handler
// clears a summary bit by clearing its source. Bit 10 stands for GPI, bit 13 for TCO and blocked
// BIOS writes, bit 21 for I/O traps; mSummaries adds further bits by number.
uint32_t HubSmi::SummaryStatus() {
  uint32_t Status = GpioSummary();
  // TCO events other than the NMI, and the intruder detect, gather in TCO_STS.
  if ((TcoRead(kTcoSts1) & ~1u) != 0 || (TcoRead(kTcoSts2) & 1u) != 0) Status |= 1u << 13;
  constexpr uint32_t kBlockedWrite = LpcRegs::kBiosWriteStatus | LpcRegs::kBiosLockEnable;
  // Both bits have to be set: a write status left over while the lock enable is clear does not
  // count.
  if ((mHub.lpc().Get(LpcRegs::kBiosControl, 4) & kBlockedWrite) == kBlockedWrite) Status |= 1u << 13;
  if (mHub.spi().BiosWriteStatus() && (mHub.spi().BiosControl() & SpiRegs::kBiosLockEnable)) Status |= 1u << 13;
  if (mHub.sideband().Get(kTrapPid, kTrapStatus) & 0xF) Status |= 1u << 21;
  for (auto &[Bit, Pending] : mSummaries) {
    if (Pending()) Status |= 1u << Bit;
  }
  return Status;
}

void HubSmi::Raise(const std::string &Reason) {
  if (!SmmCore::Exists()) return;
  SmmCore &Core = SmmCore::Get();
  if (Core.InSmi()) {
    // The source is still pending as the handler sets EOS: the SMI comes
    // again once it returns, unless the handlers stopped making progress.
    if (!mStorm.Again(PendingState())) {
      mSuppressed++;
      return;
    }
  } else {
    // An SMI raised from outside SMM starts a new episode, so the storm detector forgets the
    // earlier pending states.
    mStorm.Quiet();
  }
  mRaised++;
  SmiSource Source;
  Source.Cpu = Core.mRunningCpu;
  Source.Reason = Reason;
  // Hands the trapped cycle to this SMI only. The reset below keeps an SMI that follows from
  // reporting the same I/O again.
  Source.Io = mTrapIo;
  mTrapIo.reset();
  Core.RaiseSmi(Source);
}

// Builds the text that Raise gives to the storm detector as a fingerprint: if the same text comes
// back, the handler has cleared nothing. It therefore has to list the status of each source that
// can keep an SMI pending, or progress on that source would go unnoticed.
std::string HubSmi::PendingState() {
  AcpiIoBlock &A = mHub.acpi();
  const uint32_t Status = A.SmiStatus();
  char Text[160];
  // Status bits only: a handler that flips an enable (or anything else the
  // source does not report) while the status stays makes no progress.
  constexpr uint32_t kBiosControlStatus = (1u << SpiRegs::kBiosWriteStatusBit) | (1u << SpiRegs::kAsyncSmiStatusBit);
  std::snprintf(Text, sizeof Text,
                "SMI_STS 0x%08X, TCO1_STS 0x%04X TCO2_STS 0x%04X, PM1_STS 0x%04X GPE0_STS 0x%08X, "
                "trap status 0x%X, BIOS control status 0x%03X/0x%03X",
                Status, TcoRead(kTcoSts1), TcoRead(kTcoSts2), A.Reg32(AcpiIoBlock::kPm1Status) & 0xFFFF,
                A.Reg32(AcpiIoBlock::kGpe0Status), mHub.sideband().Get(kTrapPid, kTrapStatus) & 0xF,
                uint32_t(mHub.lpc().Get(LpcRegs::kBiosControl, 4)) & kBiosControlStatus,
                mHub.spi().PciRead(SpiController::kFunction, SpiRegs::kBiosControl, 4) & kBiosControlStatus);
  std::string State = Text;
  SidebandWindow &Sb = mHub.sideband();
  for (auto [Pid, Offset] : mGpiStatusRegs) {
    // Only registers with a bit set are added, so a GPI cleared by the handler drops out and
    // changes the text.
    if (uint32_t Gpi = Sb.Get(Pid, Offset); Gpi != 0) {
      std::snprintf(Text, sizeof Text, ", GPI %02X:%03X 0x%08X", Pid, Offset, Gpi);
      State += Text;
    }
  }
  return State;
}

// The common gate for hub SMIs, called after a status change: it needs the global enable (bit 0),
// EOS permission and a pending source. A status that arrives while one of them is missing stays
// recorded and counts at the next call.
void HubSmi::Evaluate() {
  AcpiIoBlock &A = mHub.acpi();
  uint32_t Enable = A.Reg32(AcpiIoBlock::kSmiEnable);
  if ((Enable & 1) == 0 || !EosAllows(Enable) || !A.SmiPending()) return;
  // EOS is cleared before Raise because the handler sets it again to allow the next SMI; clearing
  // it afterwards would undo that and block later ones.
  A.ClearEos();
  mAssertedSinceReset = true;
  Raise("hub");
}

// Acts on edges only, so rewriting SMI_EN with the same timer bits does not restart a running
// period. Going from 0x0040 to 0x4000 starts the periodic timer (bit 14) and cancels the one-shot
// (bit 6).
void HubSmi::SmiEnableChanged(uint32_t Old, uint32_t New) {
  uint32_t Rose = New & ~Old, Fell = Old & ~New;
  if (Rose & (1u << 14)) StartClass0();
  if ((Fell & (1u << 14)) && mClass0Event) {
    mMachine.clock().Cancel(mClass0Event);
    mClass0Event = 0;
  }
  if (Rose & (1u << 6)) StartClass1();
  if ((Fell & (1u << 6)) && mClass1Event) {
    mMachine.clock().Cancel(mClass1Event);
    mClass1Event = 0;
  }
}

void HubSmi::StartClass0() {
  // Cancelling first keeps at most one periodic event scheduled, however often the timer is
  // started.
  if (mClass0Event) mMachine.clock().Cancel(mClass0Event);
  static constexpr uint64_t kPeriods[4] = {64 * kSecond, 32 * kSecond, 16 * kSecond, 8 * kSecond};
  // The rate field picks the period: 0 gives 64 seconds and 3 gives 8 seconds. It is read at each
  // start, so a new rate takes effect with the next period.
  uint64_t Period = kPeriods[mHub.pmc().Get(PmcRegs::kGenPmCon1, 1) & PmcRegs::kPeriodicSmiRateMask];
  mClass0Event = mMachine.clock().ScheduleIn(Period, [this] {
    // The event has just fired, so its handle is dropped first; StartClass0 would otherwise cancel
    // a spent one.
    mClass0Event = 0;
    AcpiIoBlock &A = mHub.acpi();
    if ((A.Reg32(AcpiIoBlock::kSmiEnable) & (1u << 14)) == 0) return;
    // Rescheduling before the status bit is set means that a disable which follows from that bit
    // finds the new event and cancels it.
    StartClass0();  // the periodic timer keeps running while enabled
    A.SetSmiStatusBits(1u << 14);
  });
}

void HubSmi::StartClass1() {
  if (mClass1Event) mMachine.clock().Cancel(mClass1Event);
  // The rates are 1.5, 16, 32 and 64 milliseconds, chosen by a two-bit field.
  static constexpr uint64_t kPeriods[4] = {1'500'000, 16'000'000, 32'000'000, 64'000'000};
  uint64_t Period = kPeriods[(mHub.pmc().Get(PmcRegs::kGenPmCon3, 1) >> PmcRegs::kSecondSmiRateShift) & 3];
  // A one-shot: software restarts it by disabling and enabling it again.
  mClass1Event = mMachine.clock().ScheduleIn(Period, [this] {
    mClass1Event = 0;
    mHub.acpi().SetSmiStatusBits(1u << 6);
  });
}

void HubSmi::ProgramTraps() {
  SidebandWindow &Sb = mHub.sideband();
  for (uint32_t Slot = 0; Slot < IoTrapRegs::kSlots; Slot++)
    ProgramSlot(Slot, Sb.Get(kTrapPid, TrapLow(Slot)), Sb.Get(kTrapPid, TrapHigh(Slot)));
}

void HubSmi::ReleaseCovered(uint32_t First, uint32_t Count) {
  for (Covered &C : mCovered) {
    // The two half-open ranges overlap when each starts before the other ends: a trap on four
    // ports from 0x60 reaches port 0x61, as 0x61 < 0x64 and 0x60 < 0x62.
    if (C.Claimed && C.First < First + Count && First < C.First + C.Count) {
      mMachine.router().Release(C.Dev);
      C.Claimed = false;
    }
  }
}

// Gives each covered port back to its own device once no claimed slot overlaps it. Callers have to
// clear the slot's mClaimed first, or the slot still counts as trapping. If the router refuses,
// the entry stays unclaimed and a later call tries again.
void HubSmi::ReclaimUncovered() {
  for (Covered &C : mCovered) {
    if (C.Claimed) continue;
    bool Trapped = std::any_of(mTraps.begin(), mTraps.end(), [&](const TrapRange *T) {
      return T != nullptr && T->mClaimed && C.First < T->mBase + T->mLength && T->mBase < C.First + C.Count;
    });
    if (Trapped) continue;
    C.Claimed = mMachine.router().PlaceIo(C.First, C.Count, C.Dev);
  }
}

void HubSmi::ProgramSlot(uint32_t Slot, uint32_t Low, uint32_t High) {
  // Bits 2-15 are the base and bits 18-23 extend the range in dwords. Low 0x000C0061 is enabled,
  // has base 0x60 and an extension of 3, so it spans 3 * 4 + 4 = 16 ports.
  uint32_t Base = Low & 0xFFFC, Length = ((Low >> 18) & 0x3F) * 4 + 4;
  bool Want = (Low & 1) && Base != 0;
  if (Length == 4) {
    // A dword slot decodes only the bytes its byte-enable mask names (none: no cycle traps).
    uint32_t Enables = (High >> 4) & 0xF;
    if (Enables == 0) {
      Want = false;
    } else {
      // The range runs from the lowest to the highest enabled byte. Base 0x60 with enables 0x2
      // claims port 0x61 alone; enables 0xA claim 0x61-0x63, and TrapCycle then lets a cycle on
      // the unnamed byte 0x62 through.
      uint32_t First = uint32_t(__builtin_ctz(Enables)), Last = 31u - uint32_t(__builtin_clz(Enables));
      Base += First;
      Length = Last - First + 1;
    }
  }
  TrapRange &T = *mTraps[Slot];
  // A slot rewritten with the same range keeps its claim; only a disabled or moved slot is
  // released.
  if (T.mClaimed && (!Want || T.mBase != Base || T.mLength != Length)) {
    mMachine.router().Release(&T);
    T.mClaimed = false;
    ReclaimUncovered();
  }
  if (Want && !T.mClaimed) {
    T.mBase = Base;
    T.mLength = Length;
    // The covered device has to let go first, because its own claim would make PlaceIo refuse the
    // trap range.
    ReleaseCovered(Base, Length);
    // Another model owning a port of the range keeps it: the slot decodes nothing there.
    T.mClaimed = mMachine.router().PlaceIo(Base, Length, &T);
    // The slot got nothing, so the devices released for it take their ports back.
    if (!T.mClaimed) ReclaimUncovered();
  }
}

// Answers an IN from a trapped port. If no slot matches the cycle, the covered device answers.
// Otherwise the result is the RAX that the SMI handler left in the save state of the processor
// that ran the instruction.
uint32_t HubSmi::TrapRead(uint32_t Port, uint32_t Width) {
  uint32_t Offset = 0;
  Device *Under = CoveredAt(Port, &Offset);
  if (!SmmCore::Exists()) {
    // Without an SMM core the trap status is still recorded, but no handler can supply data, so a
    // trapped read returns all ones.
    if (TrapCycle(Port, Width, false, 0) || Under == nullptr) return 0xFFFFFFFFu;
    return Under->IoRead(Offset, Width);
  }
  SmmCore &Core = SmmCore::Get();
  const uint32_t Cpu = Core.mRunningCpu;
  // Taken before the cycle, so an unchanged count afterwards shows that the trap matched but no
  // SMI ran, for example because its enable was off.
  const uint64_t Before = Core.SmiCount();
  // The processor saves RAX as it was; the bus gave the IN instruction nothing.
  Core.RunInsideSmi([&] { Core.SetSaveStateRegister(Cpu, EFI_SMM_SAVE_STATE_REGISTER_RAX, ~0ull); });
  if (!TrapCycle(Port, Width, false, 0)) return Under != nullptr ? Under->IoRead(Offset, Width) : 0xFFFFFFFFu;
  if (Core.SmiCount() == Before) return 0xFFFFFFFFu;
  uint64_t Rax = ~0ull;
  Core.RunInsideSmi([&] { Rax = Core.SaveStateRegister(Cpu, EFI_SMM_SAVE_STATE_REGISTER_RAX); });
  // Cuts RAX to the access width: an untouched all-ones value reads as 0xFF for one byte. Width 4
  // is handled apart because shifting a 32-bit one by 32 is undefined.
  return Width >= 4 ? uint32_t(Rax) : uint32_t(Rax & ((1u << (8 * Width)) - 1));
}

// Looks for the first enabled slot that matches port, bytes and direction, records the cycle and
// lets Evaluate raise the SMI. True means that the cycle was trapped, even if no SMI came of it,
// and the caller must not pass it on.
bool HubSmi::TrapCycle(uint32_t Port, uint32_t Width, bool Write, uint32_t Data) {
  SidebandWindow &Sb = mHub.sideband();
  for (uint32_t Slot = 0; Slot < IoTrapRegs::kSlots; Slot++) {
    uint32_t Low = Sb.Get(kTrapPid, TrapLow(Slot)), High = Sb.Get(kTrapPid, TrapHigh(Slot));
    uint32_t Base = Low & 0xFFFC, Length = ((Low >> 18) & 0x3F) * 4 + 4;
    if ((Low & 1) == 0 || Base == 0 || Port < Base || Port >= Base + Length) continue;
    // The byte lanes touched within the dword: one byte at port 0x61 gives 0x2, two bytes at 0x62
    // give 0xC. Lanes beyond the dword are cut off.
    uint32_t Enables = (((1u << Width) - 1) << (Port & 3)) & 0xF;
    if (Length == 4 && (Enables & ((High >> 4) & 0xF)) == 0) continue;
    // Bit 17 matches both directions. Without it, bit 16 set traps reads and bit 16 clear traps
    // writes.
    if ((High & (1u << 17)) == 0 && (((High >> 16) & 1) != 0) == Write) continue;
    // Holds the dword address, the byte lanes from bit 16 and the read flag in bit 24: a one-byte
    // read of 0x61 is recorded as 0x01020060.
    Sb.Set(kTrapPid, kTrapCycle, (Port & 0xFFFC) | (Enables << 16) | (Write ? 0 : (1u << 24)));
    Sb.Set(kTrapPid, kTrapData, Write ? Data : 0);
    Sb.Set(kTrapPid, kTrapStatus, Sb.Get(kTrapPid, kTrapStatus) | (1u << Slot));
    EFI_SMM_SAVE_STATE_IO_INFO Io{};
    Io.IoData = Write ? Data : 0;
    Io.IoPort = uint16_t(Port);
    Io.IoWidth = Width == 1 ? EFI_SMM_SAVE_STATE_IO_WIDTH_UINT8
                 : Width == 2 ? EFI_SMM_SAVE_STATE_IO_WIDTH_UINT16
                              : EFI_SMM_SAVE_STATE_IO_WIDTH_UINT32;
    Io.IoType = Write ? EFI_SMM_SAVE_STATE_IO_TYPE_OUTPUT : EFI_SMM_SAVE_STATE_IO_TYPE_INPUT;
    // Set before Evaluate so that Raise can attach the port, width and data to the SMI, and reset
    // afterwards in case no SMI took it.
    mTrapIo = Io;
    Evaluate();
    mTrapIo.reset();
    return true;
  }
  return false;
}

Device *HubSmi::CoveredAt(uint32_t Port, uint32_t *Offset) {
  for (Covered &C : mCovered) {
    if (Port >= C.First && Port < C.First + C.Count) {
      *Offset = Port - C.First;
      return C.Dev;
    }
  }
  return nullptr;
}

void HubSmi::TrapWrite(uint32_t Port, uint32_t Width, uint32_t Value) {
  if (TrapCycle(Port, Width, true, Value)) return;
  uint32_t Offset = 0;
  // Offset is filled in by CoveredAt only when it finds a device, which is also the only case that
  // uses it.
  if (Device *Under = CoveredAt(Port, &Offset)) Under->IoWrite(Offset, Width, Value);
}

HubSmi::S3Expectation HubSmi::S3Snapshot() {
  // EOS is left out because it changes with each SMI and says nothing about what the resume
  // restored.
  return {mHub.acpi().Reg32(AcpiIoBlock::kSmiEnable) & ~AcpiIoRegs::kEndOfSmi,
          mHub.spi().PciRead(SpiController::kFunction, SpiRegs::kBiosControl, 4) & kBiosControlEnables,
          uint32_t(mHub.lpc().Get(LpcRegs::kBiosControl, 4)) & kBiosControlEnables};
}

void HubSmi::SleepRequested(uint32_t SleepType) {
  // The firmware's own SLP_EN write inside the sleep SMI comes after it turned
  // the sleep SMI off: what counts is what the operating system left.
  if (SleepType != AcpiIoRegs::kSleepS3 || (SmmCore::Exists() && SmmCore::Get().InSmi())) return;
  // Kept across the sleep by OnReset and compared in CheckS3Restore.
  mS3Expected = S3Snapshot();
}

void HubSmi::CheckS3Restore() {
  if (!mS3Expected) return;
  const S3Expectation Before = *mS3Expected, Now = S3Snapshot();
  // Each sleep request is checked once; a later call finds no snapshot and returns at once.
  mS3Expected.reset();
  char Text[160];
  // SMI_EN has to match exactly, so an additional enable is reported too, unlike the BIOS control
  // check below.
  if (Now.SmiEnable != Before.SmiEnable) {
    std::snprintf(Text, sizeof Text,
                  "S3 resume: SMI_EN reads 0x%08X (EOS aside), the operating system's sleep request found 0x%08X",
                  Now.SmiEnable, Before.SmiEnable);
    ReportRuleViolation(Text);
  }
  // A lock or SMI enable the resume sets that the sleep did not find is only
  // more protection (the operating system may have turned an SMI off that the
  // boot script puts back); one the sleep found and the resume leaves off is not.
  auto CheckBiosControl = [&](const char *Register, uint32_t Was, uint32_t Is) {
    // Only lost bits count: 0x802 before and 0x002 now loses 0x800 and is reported, while 0x002
    // before and 0x802 now passes.
    if ((Was & ~Is) == 0) return;
    std::snprintf(Text, sizeof Text,
                  "S3 resume: BIOS control (%s 0xDC) bits 1 and 11 read 0x%03X, the operating system's sleep "
                  "request found 0x%03X",
                  Register, Is, Was);
    ReportRuleViolation(Text);
  };
  CheckBiosControl("0:31.5", Before.SpiBiosControl, Now.SpiBiosControl);
  CheckBiosControl("0:31.0", Before.LpcBiosControl, Now.LpcBiosControl);
}

// The result is dropped on purpose: flash changes made before the operating system runs are not to
// be reported by CheckBiosWriteProtect.
void HubSmi::OsTakesOver() { mHub.spi().TakeFlashChangesOutsideSmm(); }

// The order is fixed, because CheckBiosWriteProtect pairs each entry with mWriteEnableReported by
// index.
std::array<HubSmi::BiosControlBits, 2> HubSmi::BiosControls() {
  return {{
      {"0:31.5", mHub.spi().BiosControl(), SpiRegs::kWriteProtectDisable, SpiRegs::kBiosLockEnable,
       SpiRegs::kSmmWriteOnly},
      {"0:31.0", uint32_t(mHub.lpc().Get(LpcRegs::kBiosControl, 1)), LpcRegs::kBiosWriteEnable,
       LpcRegs::kBiosLockEnable, LpcRegs::kSmmWriteOnly},
  }};
}

void HubSmi::CheckBiosWriteProtect(const std::string &After) {
  const std::array<BiosControlBits, 2> Controls = BiosControls();
  for (size_t K = 0; K < 2; K++) {
    // True only when the write enable is set and the SMM-only bit is clear; with both set the
    // masked value differs from WriteEnable alone.
    const bool Writable = (Controls[K].Value & (Controls[K].WriteEnable | Controls[K].SmmWriteOnly)) ==
                          Controls[K].WriteEnable;
    if (Writable && !mWriteEnableReported[K]) {
      char Text[96];
      std::snprintf(Text, sizeof Text, "BIOS control (%s 0xDC) reads 0x%02X: ", Controls[K].Register,
                    Controls[K].Value & 0xFF);
      ReportRuleViolation("BIOS write protection: " + std::string(Text) +
                          "the BIOS write enable is set without SMM-only writes (bit 5) while the operating system "
                          "runs (after " + After + ")");
    }
    // Remembers the current state, so a register left open is reported once and reported again
    // only after it has been closed and reopened.
    mWriteEnableReported[K] = Writable;
  }
  const SpiController::FlashChanges Changes = mHub.spi().TakeFlashChangesOutsideSmm();
  // Catches what the register check cannot: flash that really changed from outside SMM, even if
  // the write enable is closed again by now.
  if (Changes.Cycles != 0) {
    char Text[160];
    std::snprintf(Text, sizeof Text,
                  "BIOS write protection: %u flash write or erase cycle(s) from outside SMM changed %u byte(s), the "
                  "first at flash address 0x%08X, while the operating system runs (after ",
                  Changes.Cycles, Changes.Bytes, Changes.FirstAddress);
    ReportRuleViolation(Text + After + ")");
  }
}

// Reports the locks that are missing at the moment named by When. The conditions of one register
// are gathered into a single message, so a register with two locks missing gives one violation
// that names both.
void HubSmi::AuditLockDown(const std::string &When) {
  const std::string Prefix = "lock-down " + When + ": ";
  char Text[160];
  // Adds Item when the condition does not hold; the items therefore describe the failure, and an
  // empty list means that the register passed.
  auto Missing = [](std::string &List, bool Holds, const char *Item) {
    if (Holds) return;
    List += (List.empty() ? "" : ", ") + std::string(Item);
  };
  for (const BiosControlBits &C : BiosControls()) {
    std::string List;
    Missing(List, (C.Value & C.LockEnable) != 0, "the lock enable (bit 1) clear");
    Missing(List, (C.Value & C.SmmWriteOnly) != 0, "SMM-only writes (bit 5) clear");
    if (List.empty()) continue;
    std::snprintf(Text, sizeof Text, "BIOS control (%s 0xDC) reads 0x%02X: ", C.Register, C.Value & 0xFF);
    ReportRuleViolation(Prefix + Text + List);
  }
  const uint32_t SmiEnable = mHub.acpi().Reg32(AcpiIoBlock::kSmiEnable);
  std::string List;
  Missing(List, (SmiEnable & AcpiIoRegs::kGlobalSmiEnable) != 0, "GBL_SMI_EN (bit 0) clear");
  Missing(List, (SmiEnable & AcpiIoRegs::kTcoSmiEnable) != 0, "TCO_EN (bit 13) clear");
  Missing(List, TcoLocked(), "the TCO lock (TCO1_CNT bit 12) clear");
  Missing(List, (mHub.pmc().Get(PmcRegs::kGenPmCon1, 4) & PmcRegs::kGlobalSmiLock) != 0,
          "the global SMI lock (0:31.2 0xA0 bit 4) clear");
  if (!List.empty()) {
    std::snprintf(Text, sizeof Text, "SMI_EN reads 0x%08X: ", SmiEnable);
    ReportRuleViolation(Prefix + Text + List);
  }
  if ((mHub.sideband().Get(PchPid::kDmi, PchDmiRegs::kDecodeLock) & PchDmiRegs::kDecodeLocked) == 0)
    ReportRuleViolation(Prefix +
                        "the decode lock (sideband DMI 0x2234 bit 31) clear: the ACPI and PWRM bases can move");
  const uint8_t Smram = uint8_t(mHub.hostBridge().Get(HostBridgeRegs::kSmramControl, 1));
  List.clear();
  Missing(List, (Smram & HostBridgeRegs::kSmramLock) != 0, "D_LCK (bit 4) clear");
  // The opposite sense of the other checks: D_OPEN has to be clear.
  Missing(List, (Smram & HostBridgeRegs::kSmramOpen) == 0, "D_OPEN (bit 6) set");
  if (!List.empty()) {
    std::snprintf(Text, sizeof Text, "SMRAM control (0:0.0 0x88) reads 0x%02X: ", Smram);
    ReportRuleViolation(Prefix + Text + List);
  }
}

void HubSmi::OnReset(ResetKind Kind) {
  // Only an S3 resume keeps the snapshot; after another kind of reset there is no sleep state to
  // compare with.
  if (Kind != ResetKind::S3Resume) mS3Expected.reset();
  mWriteEnableReported = {};
  mAssertedSinceReset = false;
  // Clears the TCO lock together with the status bytes, so firmware has to set it again after the
  // reset.
  mTco.fill(0);
  mClass0Event = mClass1Event = 0;  // the machine drops scheduled events on reset
  mStorm.Quiet();
  // Runs the slots through ProgramSlot again, so the port claims follow what the trap registers
  // hold now.
  ProgramTraps();
}

HubSmi &InstallHubSmi(Machine &M, Hub &H) { return M.AddDevice<HubSmi>(M, H); }

}  // namespace Host
