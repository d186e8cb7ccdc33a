/** @file
  The processor's system agent as the pre-memory code sees it: the host
  bridge 0:0.0 (windows placed where they are programmed, graphics control,
  device enables hiding 0:1.x, 0:2.0 and 0:7.0, the capability fuses), the
  DMI link behind DMIBAR, EPBAR, the integrated graphics device 0:2.0 with a
  temporary register space, the PCIe graphics ports 0:1.0-0:1.2 as bridges,
  the processor's platform-information and PHY-write MSRs, and the board's
  display topology (cards on PEG ports and behind hub root ports).
**/
#pragma once
#include "PciFunctionModel.h"
#include "PegModels.h"

#include <Register/DmiBarRegs.h>
#include <Register/HostBridgeRegs.h>

#include <array>
#include <map>
#include <vector>

namespace Host {

class Hub;
class SidebandWindow;

// ---- Host bridge 0:0.0 ---------------------------------------------------------------
// PCIEXBAR reads the platform's configuration window, enabled; the window
// stays at AddressMap::kPciExpressBase whatever is written there (README.md
// says why). SMRAM control (0x88) keeps its compatible-base bits; once
// locked it ignores writes until reset and its open bit stays clear. TSEG,
// from TSEGMB (0xB8) up to the graphics stolen memory's base BGSM (0xB4), is
// closed to the processor outside SMM: a read there returns all ones and a
// write is dropped; SMM's accesses reach it as before.
class HostBridgeModel : public RegisterFile {
public:
  explicit HostBridgeModel(Machine &M);
  ~HostBridgeModel() override;
  void PciWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) override;
  void OnReset(ResetKind Kind) override;

  // The devices placed at DMIBAR and EPBAR while those are enabled.
  void SetDmiWindow(Device *Window, uint64_t Size);
  void SetEpWindow(Device *Window, uint64_t Size);
  uint32_t DeviceEnable() const { return uint32_t(Get(HostBridgeRegs::kDeviceEnable, 4)); }
  bool Enabled(uint32_t DevenBit) const { return (DeviceEnable() & DevenBit) != 0; }
  uint64_t DmiBarPlaced() const { return mDmiPlaced; }
  uint64_t EpBarPlaced() const { return mEpPlaced; }
  // Whether an access of [Address, +Width) by the processor now falls in TSEG
  // while it is outside SMM (TSEG not programmed, TSEGMB at or above BGSM: none does).
  bool ClosedToProcessor(uint64_t Address, uint32_t Width) const;

private:
  void Place(uint32_t Register, Device *Window, uint64_t Size, uint64_t *Placed);
  Machine &mMachine;
  Device *mDmiWindow = nullptr, *mEpWindow = nullptr;
  uint64_t mDmiSize = 0, mEpSize = 0, mDmiPlaced = 0, mEpPlaced = 0;
};

// ---- DMI link (DMIBAR) ------------------------------------------------------------------
// A retrain (0x88 bit 5) shows the training bit (0x8A bit 11) for a short
// virtual time; the link then runs at min(target 0x98, the hub's capability,
// the hub's target), with equalization complete (0x9A bit 1) at the third
// speed, the link state 7 in 0x214 and the hub's status following. A virtual
// channel enabled in its resource control shows its pending bit for a few
// reads. The coefficient window at +0x384 answers a full-swing read.
class DmiLinkModel : public RegisterFile {
public:
  static constexpr uint64_t kSize = 0x1000;
  static constexpr uint64_t kTrainingNs = 20'000;        // the training bit after a retrain
  static constexpr uint32_t kVcPendingReads = 2;
  DmiLinkModel(Machine &M, SidebandWindow &Sideband, uint8_t FullSwing);
  uint64_t MmioRead(uint64_t Offset, uint32_t Width) override;
  void MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) override;
  void OnReset(ResetKind Kind) override;

  uint32_t Retrains() const { return mRetrains; }
  uint8_t Speed() const { return uint8_t(Get(DmiBarRegs::kLinkStatus, 2) & DmiBarRegs::kLinkSpeedMask); }
  // Knobs: the link trains no faster than this (0: no cap); it never leaves training.
  void CapSpeed(uint8_t Speed) { mSpeedCap = Speed; }
  void StickInTraining(bool On) { mStuck = On; }
  // Coefficients written per lane through the window ({pre, cursor, post}).
  const std::map<uint32_t, std::array<uint8_t, 3>> &Coefficients() const { return mCoefficients; }

private:
  void Retrain();
  Machine &mMachine;
  SidebandWindow &mSideband;
  uint8_t mFullSwing;
  uint64_t mTrainingUntil = 0;
  uint32_t mRetrains = 0;
  uint8_t mSpeedCap = 0;
  bool mStuck = false;
  std::map<uint64_t, uint32_t> mVcPending;   // status register -> reads left
  std::map<uint32_t, std::array<uint8_t, 3>> mCoefficients;
};

// ---- Integrated graphics 0:2.0 ----------------------------------------------------------
// BAR 0 (GTTMMADR, 16 MB, 64-bit) decodes a register space while memory decode
// is on; BAR 2 (GMADR, 256 MB, 64-bit prefetchable) is sized but not decoded.
class IgdModel : public PciFunctionModel {
public:
  IgdModel(Machine &M, HostBridgeModel &HostBridge, uint16_t DeviceId);
  void PciWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) override;
  void OnReset(ResetKind Kind) override;
  // The register space (sparse, 32-bit registers by offset).
  std::map<uint64_t, uint32_t> &Registers() { return mRegisters; }
  uint64_t MmioPlaced() const { return mPlaced; }

private:
  void Place();
  Machine &mMachine;
  Device *mWindow = nullptr;
  uint64_t mPlaced = 0;
  std::map<uint64_t, uint32_t> mRegisters;
};

// ---- Processor MSRs of the agent: platform information (read) and PHY writes (logged) --
class SaProcessorMsrs : public Device {
public:
  SaProcessorMsrs(Machine &M, uint64_t PlatformInfo);
  uint64_t MsrRead(uint32_t Index) override;
  void MsrWrite(uint32_t Index, uint64_t Value) override;
  const std::vector<uint64_t> &PhyWrites() const { return mPhyWrites; }
  void ClearPhyWrites() { mPhyWrites.clear(); }

private:
  uint64_t mPlatformInfo;
  std::vector<uint64_t> mPhyWrites;
};

// ---- Board description -------------------------------------------------------------------
struct RootPortSpec {
  uint8_t Device = 28, Function = 0;
  uint16_t DeviceId = 0x9D10;
  std::vector<PciFunctionSpec> Below;
};

// The PEG fields of the platform's PCIe link block (offsets from the block start).
struct PegPolicySettings {
  uint32_t Ports = (2u << 10) | (2u << 12) | (2u << 14);   // +28 bits 10-21: every port automatic, speed automatic
  uint32_t Equalization = (1u << 27) | (7u << 9);          // +32: presets programmed, unused lanes powered down
  uint32_t Options = 0;                                    // +36
  uint8_t Downstream = 8, Upstream = 7, Hint = 2;          // +54, +70, +86: the same on every lane
  uint16_t DwellUs = 1000, ErrorThreshold = 10;            // +110, +116
  uint16_t Dwell2Us = 1000, ErrorThreshold2 = 10;          // +118, +120
  uint32_t ResetPad = 0;                                   // +128: slot-reset GPIO pad id
  uint8_t ResetActiveLevel = 0;                            // +136 bit 0
  uint8_t ResetPresent = 0;                                // +140
};

struct SaBoardSettings {
  uint32_t CapabilityA = 0, CapabilityB = 0;   // host bridge 0xE4/0xE8 fuses
  uint64_t PlatformInfo = 0;                    // MSR 0xCE
  uint8_t HubDmiSpeed = 3;                      // hub side: 0xEF:0x21A4 bits 3:0
  uint8_t DmiFullSwing = 48;
  bool PegPorts = true;                         // 0:1.0-0:1.2 exist (PEG-capable parts)
  bool Igd = true;
  uint16_t IgdDeviceId = 0x3E92;
  // Cards on the PEG ports (index = port function) and root ports with what is behind them.
  std::vector<PciFunctionSpec> Peg[3];
  PegPolicySettings PegPolicy;
  // The PEG links: bifurcation, lane reversal, what each card offers, lane margins, knobs.
  PegBoardSettings PegLinks;
  std::vector<RootPortSpec> RootPorts;

  // The policy the platform hands over for the agent's step.
  uint32_t DmiBar = 0xFED18000u, EpBar = 0xFED19000u;
  uint32_t HostBridgeFlags = 0;                 // +76: bit 0 skip the display scan, bit 3 probe ROMs
  uint32_t RomWindowBase = 0xE0000000u, RomWindowLimit = 0xE00FFFFFu;
  uint32_t GraphicsFlags = 0;                   // GRAPHICS_PREMEM_CONFIG +28
  uint32_t IgdMmioBase = 0xDF000000u, IgdApertureBase = 0xC0000000u;
  uint16_t GttSize = 0;
};

// Writes the agent's fields into the platform's host-bridge and graphics
// blocks (whole blocks, header included), growing them to the sizes the
// agent's step reads.
void FillSaPolicy(const SaBoardSettings &Settings, std::vector<uint8_t> &HostBridgeBlock,
                  std::vector<uint8_t> &GraphicsBlock);

// Writes the PEG fields into the platform's PCIe link block (whole block,
// header included; the DMI fields are kept), growing it to the PEG size, and
// the address of the PEG data saved by an earlier boot (0: none).
void FillPegPolicy(const SaBoardSettings &Settings, std::vector<uint8_t> &PcieLinkBlock, uint32_t SavedPegData = 0);
constexpr size_t kPcieLinkPegBlockSize = 144;   // +140 and up to the next dword: blocks after it stay aligned
// Policy with the software Gen3 preset search (phase-3 method 2) asked on every port.
PegPolicySettings PegSearchPolicy(PegPolicySettings Policy);

struct SaModels {
  HostBridgeModel *HostBridge = nullptr;
  DmiLinkModel *Dmi = nullptr;
  RegisterFile *EpBar = nullptr;
  IgdModel *Igd = nullptr;
  SaProcessorMsrs *Msrs = nullptr;
  PciFunctionModel *PegPort[3] = {nullptr, nullptr, nullptr};
  PegComplexModel *Peg = nullptr;              // the PEG links and error counters (PEG parts only)
  std::vector<PciSubtree> Cards;               // what the board put on the PEG ports
  std::vector<PciSubtree> RootPorts;           // each root port with its subtree
  // The function of that name anywhere in the topology, or nullptr.
  PciFunctionModel *Find(const std::string &Name) const;
};

// Installs the agent's models around the hub's host bridge, with their
// section of the summary. The hub must be installed.
SaModels InstallSa(Machine &M, Hub &H, const SaBoardSettings &Settings);
// The system agent's section of a boot's summary, reported at the end of
// PEI: its three HOBs' data bytes, the PEG complex and the MMIO window the
// silicon policy asked for.
void RegisterSaSummary();
// The settings the agent of machine M was installed with (nullptr before
// InstallSa on it), and those of the current machine.
const SaBoardSettings *SaSettingsOf(const Machine &M);
const SaBoardSettings *CurrentSaSettings();

// The sideband strap that maps a controller's four root ports to functions 0-3 or 4-7.
uint32_t RootPortStrap(uint32_t FirstFunction);

}  // namespace Host
