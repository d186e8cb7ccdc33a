/** @file
  Processor-side models: CPUID profiles of the SKU matrix, the host bridge's
  MCHBAR with the power-control unit mailbox, the overclocking and BIOS
  mailboxes (MSRs), the early power-on bits in PWRM, the TXT public registers,
  the local APIC's interrupt command register with application processors
  that check in through the TXT join count after a SIPI, a BIOS ACM in flash,
  and the SEC platform-information stand-in.

  What survives which reset:
  - the power-control unit mailbox's values, the overclocking unit's settings
    and the early power-on bits survive warm and cold resets (they are lost
    only at power-on);
  - the feature-control MSR (with its lock) clears at every reset;
  - the TXT extended status's wake-error bit survives every reset, power-on
    included, and is cleared only on the boot after an ACM launch (the
    module scrubbed memory); a state folder keeps it between runs (txt.bin,
    there only while the wake error is); other TXT registers keep their
    configured values;
  - the application processors' check-in count (TXT join, high word) restarts at 0.
**/
#pragma once
#include <Machine.h>
#include <Register/AddressMap.h>
#include <Register/CpuMailboxRegs.h>
#include <Register/TxtRegs.h>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "CpuThreads.h"
#include "Tpm.h"

namespace Host {

class Hub;

struct CpuModelSettings {
  uint32_t Signature = 0x000906EA;       // CPUID leaf 1 EAX
  uint32_t LogicalProcessors = 1;        // CPUID leaf 1 EBX bits 16-23 and leaf 0x0B EBX
  uint32_t ApicId = 0;
  bool Sse2 = true, Smx = true, Vmx = true;
  uint32_t GetSecCapabilities = 0x1;     // bit 0: TXT-capable chipset
  uint32_t MicrocodeRevision = 0xB4;     // what CPUID leaf 1 loads into MSR 0x8B
  uint32_t PhysicalAddressBits = 39;
  uint64_t MtrrCap = 0x1D0A;             // 10 variable pairs, PRMRR supported (bit 12)
  uint64_t MchBar = AddressMap::kMchBarDefault;
  bool ClaimPwrmEarlyPowerOn = true;     // the early power-on register, in the hub's PWRM window
  uint32_t EarlyPowerOnAtPowerOn = 0;
  // TXT public registers at power-on.
  uint32_t TxtExtendedStatus = 0;
  uint32_t TxtErrorCode = 0;
  bool ProductionFused = true;
  uint32_t TxtTpmPollControl = 0;
  // A BIOS ACM placed in flash (0 = none).
  uint64_t AcmBase = 0;
  uint32_t AcmBytes = 0x8000;
  bool AcmDebugSigned = false;
  // Self-test result given by the SEC platform-information stand-in.
  uint32_t SelfTest = 0;
  TpmModel::Settings Tpm;
};

// The processor's threads per core as its CPUID topology leaf reports them:
// two (hyper-threading) when it has more than one logical processor.
inline uint32_t CpuThreadsPerCore(const CpuModelSettings &S) { return S.LogicalProcessors > 1 ? 2u : 1u; }

// The mailboxes. Each answers at once with status 0 unless told otherwise.
class CpuMailboxes : public Device {
public:
  CpuMailboxes(Machine &M, uint64_t MchBar);
  uint64_t MsrRead(uint32_t Index) override;
  void MsrWrite(uint32_t Index, uint64_t Value) override;
  uint64_t MmioRead(uint64_t Offset, uint32_t Width) override;
  void MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) override;
  void OnReset(ResetKind Kind) override;

  // Busy bit stays set (1 PCU, 2 OC, 3 BIOS).
  void SetBusyForever(uint32_t Type, bool On) { mBusyForever[Type & 3] = On; }
  // Status the following commands of a type return.
  void SetStatus(uint32_t Type, uint32_t Status) { mStatus[Type & 3] = Status; }
  // Settings the units hold, read back by read commands and replaced by writes.
  // Power-control unit: keyed by the read command (kPcuReadBit; PcuReadValue
  // without its top bit; otherwise the command's bits 0-7, bit 8 selecting a
  // write; the DRAM engine's reports 0x20, 0x120 and 0x122 by their whole
  // command). Overclocking: keyed by (read command << 16) | parameters (bits
  // 40-55 of the mailbox MSR), e.g. OcKey(kOcReadCapabilities, Domain) for a
  // domain's capabilities, OcKey(kOcReadVoltageFrequency, Domain) for its
  // voltage/frequency word (written by kOcWriteVoltageFrequency).
  std::map<uint32_t, uint32_t> &PcuValues() { return mPcuValues; }
  std::map<uint64_t, uint32_t> &OcValues() { return mOcValues; }
  static uint64_t OcKey(uint32_t ReadCommand, uint32_t Params) { return (uint64_t(ReadCommand) << 16) | Params; }
  static uint32_t PcuKey(uint32_t Index) { return CpuMailboxRegs::kPcuValueRead | (Index << 8); }
  struct Command { uint32_t Type, Command, Data; };
  const std::vector<Command> &Commands() const { return mCommands; }

private:
  static bool IsOcWrite(uint32_t Command);
  static uint32_t OcSettingCommand(uint32_t Command);
  static void PcuSetting(uint32_t Command, uint32_t *Key, bool *Write);
  Machine &mMachine;
  uint64_t mOc = 0;
  uint64_t mBiosInterface = 0, mBiosData = 0;
  uint32_t mPcuInterface = 0, mPcuData = 0;
  bool mBusyForever[4] = {};
  uint32_t mStatus[4] = {};
  std::map<uint32_t, uint32_t> mPcuValues;   // survive warm and cold resets
  std::map<uint64_t, uint32_t> mOcValues;
  std::optional<uint32_t> mPendingMemorySetting;   // kPcuMemorySettingWrite, applied at reset
  std::vector<Command> mCommands;
};

// TXT public registers (64 KB), 32-bit register file.
class TxtPublicSpace : public RegisterFile {
public:
  static constexpr uint64_t kBase = AddressMap::kTxtPublicBase;
  explicit TxtPublicSpace(Machine &M);
  void OnReset(ResetKind Kind) override;
  // The platform was reset while a measured environment ran: the extended
  // status's wake error is set now and after every reset, power-on included,
  // until a boot launches the BIOS ACM (its memory scrub clears it).
  void RaiseWakeError();
  bool WakeError() const { return (Get(TxtRegs::kExtendedStatus) & TxtRegs::kExtendedStatusWakeError) != 0; }
  // The wake error lives on past this run: raised, and no scrub since (the
  // last boot's ACM launch is one, though the reset that clears it is yet to come).
  bool WakeErrorKept() const;
  // txt.bin: the extended status's bits that outlive power-on (the wake
  // error), a 32-bit little-endian word; written only while there are any.
  void SaveState(StateFiles &Files) const override;
  void LoadState(StateFiles &Files) override;

private:
  Machine &mMachine;
  bool mWakeErrorRaised = false;
};

// The local APIC (xAPIC): spurious vector and the ICR; INIT and SIPI to all
// others start the modelled processors, which check in by incrementing the
// byte at the TXT join count.
class LocalApic : public Device {
public:
  static constexpr uint64_t kBase = AddressMap::kLocalApicBase;
  LocalApic(Machine &M, TxtPublicSpace &Txt, uint32_t OtherProcessors);
  uint64_t MmioRead(uint64_t Offset, uint32_t Width) override;
  void MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) override;
  void OnReset(ResetKind Kind) override { mIcr.clear(); mCheckedIn = false; mSpurious = 0; }
  const std::vector<uint32_t> &IcrWrites() const { return mIcr; }
  uint32_t Spurious() const { return mSpurious; }
  // The processors don't answer the SIPI.
  void SetSilent(bool On) { mSilent = On; }

private:
  TxtPublicSpace &mTxt;
  uint32_t mOthers;
  std::vector<uint32_t> mIcr;
  uint32_t mSpurious = 0;
  bool mCheckedIn = false, mSilent = false;
};

// The early power-on bits in PWRM: kept across warm and cold resets, lost at power-on.
class EarlyPowerOnRegister : public Device {
public:
  EarlyPowerOnRegister(Hub &H, uint32_t AtPowerOn);
  uint64_t MmioRead(uint64_t Offset, uint32_t Width) override { return uint32_t(mValue >> (8 * Offset)); }
  void MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) override;
  void OnReset(ResetKind Kind) override { if (Kind == ResetKind::PowerOn) mValue = mAtPowerOn; }
  uint32_t Value() const { return mValue; }
  void SetValue(uint32_t Value) { mValue = Value; }
  uint32_t Writes() const { return mWrites; }
  // The register ignores writes (the setting never takes).
  void SetStuck(bool On) { mStuck = On; }

private:
  uint32_t mValue, mAtPowerOn;
  uint32_t mWrites = 0;
  bool mStuck = false;
};

// Applies the CPUID profile and the processor's fixed MSRs again after every reset.
class CpuProfile : public Device {
public:
  CpuProfile(Machine &M, const CpuModelSettings &S) : Device("cpu-profile"), mMachine(M), mSettings(S) { Apply(); }
  void OnReset(ResetKind Kind) override { Apply(); }
  void Apply();

private:
  Machine &mMachine;
  CpuModelSettings mSettings;
};

struct CpuModels {
  CpuMailboxes *Mailboxes = nullptr;
  TxtPublicSpace *Txt = nullptr;
  LocalApic *Apic = nullptr;
  TpmModel *Tpm = nullptr;
  EarlyPowerOnRegister *EarlyPowerOn = nullptr;  // the early power-on register (4 bytes)
  CpuThreads *Threads = nullptr;                 // the logical processors' SMM MSRs and APIC ids
  CpuModelSettings Settings;
};

// Installs the models on a machine that already has the hub (for the host
// bridge's MCHBAR register). Call again on a new machine only.
CpuModels InstallCpuModels(Machine &M, Hub &H, const CpuModelSettings &S = {});

// The processor settings of a known board (Platform/Host/Boards); unknown names give the default board's.
CpuModelSettings CpuSettingsFor(const std::string &HubProfileName);

// A BIOS ACM header of Bytes bytes written into flash at Base.
void WriteAcm(Machine &M, uint64_t Base, uint32_t Bytes, bool DebugSigned);

}  // namespace Host
