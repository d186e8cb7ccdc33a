/** @file
  Register-level models of the platform controller hub, at the fidelity the
  pre-memory silicon code needs: LPC identity and decode ranges, P2SB with its
  hide bit and sideband message engine, the sideband register window (GPIO
  communities included), the PMC with its bases and the global-reset enable,
  the ACPI I/O block (PM1, PM timer, SMI/GPE enables, the watchdog), and the
  SPI controller with hardware sequencing over the machine's flash image.
**/
#pragma once
#include <Machine.h>
#include <Register/AcpiIoRegs.h>
#include <Register/AddressMap.h>
#include <Register/LpcRegs.h>
#include <Register/PmcRegs.h>
#include <Register/SpiRegs.h>

#include <array>
#include <functional>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

namespace Host {

// ---- Sideband register window (AddressMap::kPchSidebandBase): port id x 64 KB + offset
class SidebandWindow : public Device {
public:
  static constexpr uint64_t kBase = AddressMap::kPchSidebandBase;
  // 256 port ids x 64 KB. The firmware reports 24 MB for the window, but PWRM
  // and the SPI BAR live just above the decoded 16 MB.
  static constexpr uint64_t kSize = AddressMap::kPchSidebandDecoded;
  explicit SidebandWindow(Machine &M);
  uint64_t MmioRead(uint64_t Offset, uint32_t Width) override;
  void MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) override;
  void OnReset(ResetKind Kind) override { mRegs = mResetRegs; }

  static uint64_t Address(uint8_t Pid, uint32_t Offset) {
    return uint64_t(Pid) * AddressMap::kPchSidebandPortStride + Offset;
  }
  uint32_t Get(uint8_t Pid, uint32_t Offset) const;   // 32-bit, Offset dword aligned
  void Set(uint8_t Pid, uint32_t Offset, uint32_t Value) { mRegs[Address(Pid, Offset & ~3u)] = Value; }
  void SetResetValue(uint8_t Pid, uint32_t Offset, uint32_t Value);
  uint8_t ReadByte(uint64_t WindowOffset) const;
  void WriteByte(uint64_t WindowOffset, uint8_t Value);

  // Registers with behaviour (write-one-to-clear status, summaries, triggers):
  // Read gives the dword software sees from the stored one; Write gets the
  // stored dword, the dword as software wrote it (other bytes kept) and the
  // mask of the bytes written, and returns what is stored.
  struct RegisterHook {
    std::function<uint32_t(uint32_t Stored)> Read;
    std::function<uint32_t(uint32_t Stored, uint32_t Written, uint32_t ByteMask)> Write;
  };
  void Hook(uint8_t Pid, uint32_t Offset, RegisterHook Hook) { mHooks[Address(Pid, Offset & ~3u)] = std::move(Hook); }

private:
  uint32_t ReadDword(uint64_t WindowOffset) const;
  std::map<uint64_t, uint32_t> mRegs, mResetRegs;  // by window offset, dword aligned
  std::map<uint64_t, RegisterHook> mHooks;
};

// ---- LPC 0:31.0 ------------------------------------------------------------------
class LpcModel : public RegisterFile {
public:
  LpcModel(Machine &M, uint16_t DeviceId, uint8_t Revision);
  static constexpr PciFunction kFunction{0, 31, 0};
  // BIOS control: the BIOS-write status bits 8 and 10 are write one to clear;
  // the lock enable (bit 1) and SMM-only writes (bit 5) are set by software
  // and cleared only by a reset.
  void PciWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) override;
  // Called when software sets the BIOS write enable (bit 0) while the lock enable (bit 1) is set.
  std::function<void()> OnLockedWriteEnable;
};

// ---- P2SB 0:31.1: hide bit and the sideband message (SBI) engine -------------------
// Put in front of the machine's P2sb register file (which keeps the HPET
// placement); while hidden every configuration read returns all ones.
class P2sbGate : public Device {
public:
  P2sbGate(Machine &M, SidebandWindow &Sideband, bool HiddenAtReset);
  uint32_t PciRead(PciFunction Function, uint32_t Register, uint32_t Width) override;
  void PciWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) override;
  void OnReset(ResetKind Kind) override;

  bool Hidden() const;
  struct Message {
    uint8_t Pid, Opcode, Fid;
    uint64_t Offset;
    uint32_t Data;
  };
  const std::vector<Message> &Messages() const { return mMessages; }
  // Busy stays set for this many reads of SBISTAT after each start.
  void SetBusyReads(uint64_t Reads) { mBusyReadsPerMessage = Reads; }
  // Busy never clears (the engine hangs).
  void SetBusyForever(bool On) { mBusyForever = On; }
  // Response (bits 1-2 of SBISTAT) of the following messages.
  void SetResponse(uint8_t Response) { mResponse = Response & 3; }
  // Configuration space behind a port id and function id (opcodes 4 and 5).
  uint32_t &Config(uint8_t Pid, uint8_t Fid, uint32_t Register) { return mConfig[{Pid, Fid, Register & 0xFFC}]; }

private:
  void Execute();
  Machine &mMachine;
  SidebandWindow &mSideband;
  P2sb &mRegs;
  bool mHiddenAtReset;
  uint64_t mBusyReadsPerMessage = 0, mBusyReadsLeft = 0;
  bool mBusyForever = false;
  uint8_t mResponse = 0;
  std::vector<Message> mMessages;
  std::map<std::tuple<uint8_t, uint8_t, uint32_t>, uint32_t> mConfig;
};

// ---- ACPI I/O block at the PMC's ACPI base ------------------------------------------
// The SMI logic of the hub (Smi*.cpp) plugs into the ACPI block through this.
class SmiSink {
public:
  virtual ~SmiSink() = default;
  // SMI_STS bits that follow leaves elsewhere in the hub (read only here).
  virtual uint32_t SummaryStatus() = 0;
  // A write touched an SMI enable or status: raise the SMI when one is due.
  virtual void Evaluate() = 0;
  // SMI_EN changed from Old to New (the periodic timers start and stop here).
  virtual void SmiEnableChanged(uint32_t Old, uint32_t New) = 0;
  // Software set SLP_EN with this sleep type (before the sleep SMI, if any, traps it).
  virtual void SleepRequested(uint32_t SleepType) {}
};

class AcpiIoBlock : public Device {
public:
  static constexpr uint32_t kSize = AcpiIoRegs::kSize;
  static constexpr uint32_t kPm1Status = AcpiIoRegs::kPm1Status, kPm1Enable = AcpiIoRegs::kPm1Enable,
                            kPm1Control = AcpiIoRegs::kPm1Control, kPmTimer = AcpiIoRegs::kPmTimer,
                            kSmiEnable = AcpiIoRegs::kSmiEnable, kSmiStatus = AcpiIoRegs::kSmiStatus,
                            kExtraSmiStatus = AcpiIoRegs::kExtraSmiStatus, kWatchdog = AcpiIoRegs::kWatchdog,
                            kGpe0Status = AcpiIoRegs::kGpe0Status, kGpe0Enable = AcpiIoRegs::kGpe0Enable;
  static constexpr uint64_t kPmTimerHz = AcpiIoRegs::kPmTimerHz;
  // Watchdog bits kept across every reset but a power-on: the later stage's
  // request (16-21), the unexpected-reset and expired-last-boot marks (22, 23)
  // and the expiry status (24, 25).
  static constexpr uint32_t kWatchdogSticky = AcpiIoRegs::kWatchdogSticky;

  explicit AcpiIoBlock(Machine &M);
  uint32_t IoRead(uint32_t Offset, uint32_t Width) override;
  void IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) override;
  void OnReset(ResetKind Kind) override;

  uint32_t Reg32(uint32_t Offset) const;
  void SetReg32(uint32_t Offset, uint32_t Value);
  uint32_t Watchdog() const { return mWatchdog; }
  void SetWatchdog(uint32_t Value) { mWatchdog = Value; }
  bool WatchdogArmed() const { return mWatchdogEvent != 0; }

  // ---- SMI side ----
  void SetSmiSink(SmiSink *Sink) { mSmi = Sink; }
  // SMI_STS as software reads it: the stored leaf bits and the summaries.
  uint32_t SmiStatus();
  // Sets SMI_STS leaf bits (hardware events) and raises the SMI when one is due.
  void SetSmiStatusBits(uint32_t Bits);
  // PM1_STS / GPE0_STS bits set by hardware (power button, RTC, PME...).
  void SetPm1StatusBits(uint16_t Bits);
  void SetGpe0StatusBits(uint32_t Bits);
  // True when an enabled SMI source is pending (whatever GBL_SMI_EN and EOS say).
  bool SmiPending();
  bool SciEnabled() const { return (Reg32(kPm1Control) & AcpiIoRegs::kSciEnable) != 0; }
  // EOS cleared by the hardware when it raises an SMI.
  void ClearEos() { mRegs[kSmiEnable] &= uint8_t(~AcpiIoRegs::kEndOfSmi); }
  // A lock elsewhere in the hub that holds SMI_EN bits at their value against
  // software writes (the PMC's global SMI lock, the TCO lock): Held answers
  // the bits it holds now.
  void AddSmiEnableLock(std::function<uint32_t()> Held) { mSmiEnableLocks.push_back(std::move(Held)); }

private:
  void WriteControl(uint32_t Value);
  void EnterSleep(uint32_t SleepType);
  void WriteWatchdog(uint32_t Value);
  void Expire();
  Machine &mMachine;
  std::array<uint8_t, kSize> mRegs{};
  uint32_t mWatchdog = 0;
  uint64_t mWatchdogEvent = 0;
  SmiSink *mSmi = nullptr;
  std::vector<std::function<uint32_t()>> mSmiEnableLocks;
};

// ---- PWRM: the power manager's memory-mapped registers ----------------------------------
// The blocks of PWRM the models keep (each a device of its own, at a fixed
// offset), decoded together where the PMC's base puts the window. Placed over
// a range something else decodes (a device, the configuration window, DRAM),
// the window decodes nowhere until its base or decode is written again (the
// router's rule, Router::PlaceMmioParts).
class PwrmWindow : public Device {
public:
  static constexpr uint64_t kSize = uint64_t(~PmcRegs::kPwrmBaseMask) + 1;  // the base's alignment
  explicit PwrmWindow(Machine &M) : Device("pwrm"), mMachine(M) {}
  // A block of Size bytes at Offset that Dev answers, wherever the window decodes.
  void Attach(uint32_t Offset, uint32_t Size, Device *Dev);
  // Decodes the window at Base (0: nowhere).
  void PlaceAt(uint64_t Base);
  // Where it decodes (0: nowhere).
  uint64_t Placed() const { return mPlaced; }

private:
  Machine &mMachine;
  std::vector<Router::MmioPart> mParts;
  uint64_t mWanted = 0, mPlaced = 0;
};

// ---- PMC 0:31.2 --------------------------------------------------------------------
class PmcModel : public RegisterFile {
public:
  static constexpr PciFunction kFunction{0, 31, 2};
  PmcModel(Machine &M, AcpiIoBlock &Acpi, SidebandWindow &Sideband, PwrmWindow &Pwrm, uint16_t AcpiBase);
  // The eSPI SMI lock (0xA0 bit 3) and the global SMI lock (0xA0 bit 4, which
  // holds GBL_SMI_EN) are set by software and cleared only by a reset. While
  // the hub's decode lock (sideband DMI 0x2234 bit 31, which the sideband
  // window keeps set until a reset) is set, the ACPI base (0x40), both
  // decodes (0x44) and the PWRM base (0x48) keep their values. PWRM decodes
  // at the base 0x48 gives (bits 16-31) while its decode (0x44 bit 8) is set.
  void PciWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) override;
  void OnReset(ResetKind Kind) override;
  void PlaceAcpi();
  void PlacePwrm();
  uint16_t AcpiBase() const { return uint16_t(Get(PmcRegs::kAcpiBase, 2) & PmcRegs::kAcpiBaseMask); }
  uint32_t PwrmBase() const { return uint32_t(Get(PmcRegs::kPwrmBase, 4)) & PmcRegs::kPwrmBaseMask; }
  bool GlobalResetEnabled() const {
    return (Get(PmcRegs::kGlobalResetControl, 4) & PmcRegs::kGlobalResetEnable) != 0;
  }

private:
  static constexpr uint32_t kLocks = PmcRegs::kSmiLock | PmcRegs::kGlobalSmiLock;
  Machine &mMachine;
  AcpiIoBlock &mAcpi;
  SidebandWindow &mSideband;
  PwrmWindow &mPwrm;
};

// ---- SPI controller 0:31.5 with hardware sequencing ------------------------------------
class SpiController : public Device {
public:
  static constexpr PciFunction kFunction{0, 31, 5};
  struct Settings {
    uint32_t Component0Caps = SpiRegs::kCaps64KErase;
    uint32_t Component1Caps = SpiRegs::kCaps64KErase;
    std::vector<uint8_t> JedecId = {0xEF, 0x40, 0x18};
    bool LockedDown = false;
  };
  SpiController(Machine &M, const Settings &S);
  uint32_t PciRead(PciFunction Function, uint32_t Register, uint32_t Width) override;
  void PciWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) override;
  uint64_t MmioRead(uint64_t Offset, uint32_t Width) override;
  void MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) override;
  void OnReset(ResetKind Kind) override;

  struct Cycle {
    uint8_t Type;
    uint32_t Address;
    uint32_t Count;
  };
  const std::vector<Cycle> &Cycles() const { return mCycles; }
  void ClearCycles() { mCycles.clear(); }
  void SetBusyForever(bool On) { mBusyForever = On; if (On) mHsfs |= SpiRegs::kCycleInProgress; }
  void FailNextCycles(uint32_t Count) { mFailCycles = Count; }
  std::vector<uint8_t> &StatusRegister() { return mStatus; }
  std::vector<uint8_t> &Sfdp() { return mSfdp; }
  uint8_t BiosControl() const { return mConfig[SpiRegs::kBiosControl]; }
  uint16_t StrapOverride() const { return uint16_t(mStrapValue); }
  bool StrapOverrideValid() const { return mStrapControl & 1; }
  bool StrapLocked() const { return mStrapLock & 1; }
  Settings &settings() { return mSettings; }
  // Setting the BIOS write enable (bit 0) while the lock enable (bit 1) is set
  // sets the BIOS-write status (bit 8, write one to clear) and calls this.
  // The lock enable, SMM-only writes (bit 5) and the interface lock-down
  // (bit 7) are set by software and cleared only by a reset. While SMM-only
  // writes is set, a write or erase cycle from a processor not in SMM fails
  // (the cycle error), whatever the write enable reads.
  std::function<void()> OnLockedWriteEnable;
  bool BiosWriteStatus() const { return (mConfig[SpiRegs::kBiosControl + 1] & 1) != 0; }
  // Write and erase cycles from outside SMM that changed the flash, since the last take.
  struct FlashChanges {
    uint32_t Cycles = 0;        // cycles that changed at least one byte
    uint32_t Bytes = 0;         // bytes they changed
    uint32_t FirstAddress = 0;  // the first such cycle's flash address
  };
  FlashChanges TakeFlashChangesOutsideSmm() { FlashChanges Taken = mChangesOutsideSmm; mChangesOutsideSmm = {}; return Taken; }

private:
  std::vector<uint8_t> &Flash();
  void Place();
  void Run(uint32_t Control);
  uint32_t Descriptor(uint32_t Section, uint32_t Index);
  uint32_t DescriptorAt(uint32_t Offset);
  uint32_t Region(uint32_t Index);
  Machine &mMachine;
  Settings mSettings;
  std::array<uint8_t, 0x100> mConfig{};
  uint64_t mPlacedAt = 0;
  uint32_t mHsfs = 0;          // bits 0-15 status, 16-31 control (go not kept)
  uint32_t mFaddr = 0, mFdoc = 0;
  std::array<uint8_t, 64> mData{};
  uint32_t mStrapLock = 0, mStrapControl = 0, mStrapValue = 0;
  std::vector<Cycle> mCycles;
  bool mBusyForever = false;
  uint32_t mFailCycles = 0;
  std::vector<uint8_t> mStatus = {0x00, 0x00};
  std::vector<uint8_t> mSfdp;
  FlashChanges mChangesOutsideSmm;
};

}  // namespace Host
