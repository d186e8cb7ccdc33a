/** @file
  The system agent's models: host bridge, DMI link, EPBAR, integrated
  graphics, the PEG ports and the board's display topology.
**/
#include "SaModels.h"

#include <Devices/Hub/HubBoard.h>
#include <Register/AddressMap.h>
#include <Register/CpuMsr.h>
#include <Register/IgdRegs.h>
#include <Register/LinkPhyRegs.h>
#include <Register/PegPortRegs.h>
#include <Register/PchDmiRegs.h>
#include <Register/PchRootPortRegs.h>
#include <Register/PchSidebandPorts.h>
#include <SmmCore.h>

#include <Ppi/MemoryInitPolicy.h>

#include <cstring>
#include <map>
#include <stdexcept>

namespace Host {

namespace {
// The settings the agent was installed with, kept by its machine: the record
// is one of the machine's devices, and its entry goes with it, so a machine
// made later (even at the same address) finds none until its own install.
class SaSettingsRecord : public Device {
public:
  SaSettingsRecord(Machine &M, const SaBoardSettings &Settings);
  ~SaSettingsRecord() override;
  SaBoardSettings Settings;

private:
  Machine &mMachine;
};

// Holds plain pointers to records that belong to their machines. Each record enters itself here
// when built and removes itself when destroyed.
std::map<const Machine *, SaSettingsRecord *> gSettingsRecords;

SaSettingsRecord::SaSettingsRecord(Machine &M, const SaBoardSettings &S)
    : Device("sa-settings"), Settings(S), mMachine(M) {
  gSettingsRecords[&M] = this;
}

SaSettingsRecord::~SaSettingsRecord() {
  auto It = gSettingsRecords.find(&mMachine);
  // The second test leaves the entry alone if another record has since taken this machine's key.
  if (It != gSettingsRecords.end() && It->second == this) gSettingsRecords.erase(It);
}

// Grows the block with zeros when the field would not fit: a four-byte value at offset 28 of a
// 20-byte block extends it to 32 bytes. The byte copy lets a field sit at an unaligned offset.
template <class T> void PutField(std::vector<uint8_t> &Block, size_t Offset, T Value) {
  if (Block.size() < Offset + sizeof(T)) Block.resize(Offset + sizeof(T), 0);
  std::memcpy(Block.data() + Offset, &Value, sizeof Value);
}
}  // namespace

// Returns null for a machine without an install. The pointer refers to the record's own copy,
// whose contents a repeated InstallSa on the same machine replaces.
const SaBoardSettings *SaSettingsOf(const Machine &M) {
  auto It = gSettingsRecords.find(&M);
  return It == gSettingsRecords.end() ? nullptr : &It->second->Settings;
}

// The existence test comes first, so that Machine::Get is not asked for a machine when there is
// none.
const SaBoardSettings *CurrentSaSettings() { return Machine::Exists() ? SaSettingsOf(Machine::Get()) : nullptr; }

void FillSaPolicy(const SaBoardSettings &S, std::vector<uint8_t> &HostBridge, std::vector<uint8_t> &Graphics) {
  // The blocks are only enlarged, so a longer one from the caller keeps its tail and the bytes not
  // written below.
  if (HostBridge.size() < HOST_BRIDGE_PREMEM_CONFIG_SA_SIZE) HostBridge.resize(HOST_BRIDGE_PREMEM_CONFIG_SA_SIZE, 0);
  if (Graphics.size() < GRAPHICS_PREMEM_CONFIG_SA_SIZE) Graphics.resize(GRAPHICS_PREMEM_CONFIG_SA_SIZE, 0);
  PutField<uint32_t>(HostBridge, HBCFG_DMIBAR, S.DmiBar);
  PutField<uint32_t>(HostBridge, HBCFG_EPBAR, S.EpBar);
  // Bits 0 and 3 are taken from the settings alone, and the other bits of the stored flag byte
  // survive. A stored 0x0B with a setting of 0x01 becomes 0x03.
  PutField<uint32_t>(HostBridge, HBCFG_FLAGS, S.HostBridgeFlags | (HostBridge[HBCFG_FLAGS] & ~0x9u));
  PutField<uint32_t>(HostBridge, HBCFG_ROM_WINDOW_BASE, S.RomWindowBase);
  PutField<uint32_t>(HostBridge, HBCFG_ROM_WINDOW_LIMIT, S.RomWindowLimit);
  PutField<uint32_t>(Graphics, GFXCFG_STOLEN, S.GraphicsFlags);
  PutField<uint32_t>(Graphics, GFXCFG_MMIO_BASE, S.IgdMmioBase);
  PutField<uint16_t>(Graphics, GFXCFG_GTT_SHIFT, S.GttSize);
  PutField<uint32_t>(Graphics, GFXCFG_APERTURE_BASE, S.IgdApertureBase);
}

void FillPegPolicy(const SaBoardSettings &S, std::vector<uint8_t> &Block, uint32_t SavedPegData) {
  // The direct indexing below does not grow the block as PutField does, so this minimum size has
  // to be in place first.
  if (Block.size() < kPcieLinkPegBlockSize) Block.resize(kPcieLinkPegBlockSize, 0);
  const PegPolicySettings &P = S.PegPolicy;
  uint32_t Flags = 0;
  std::memcpy(&Flags, &Block[28], 4);
  // The low ten bits stay as the caller's block had them, and the bits above come from the policy.
  PutField<uint32_t>(Block, 28, (Flags & 0x3FFu) | (P.Ports & ~0x3FFu));
  PutField<uint32_t>(Block, 32, P.Equalization);
  PutField<uint32_t>(Block, 36, P.Options);
  for (size_t Lane = 0; Lane < 16; Lane++) {
    // Three adjacent arrays of sixteen bytes start at 54, 70 and 86, and each lane receives the
    // same values.
    Block[54 + Lane] = P.Downstream;
    Block[70 + Lane] = P.Upstream;
    Block[86 + Lane] = P.Hint;
  }
  PutField<uint16_t>(Block, 110, P.DwellUs);
  PutField<uint32_t>(Block, 112, SavedPegData);
  PutField<uint16_t>(Block, 116, P.ErrorThreshold);
  PutField<uint16_t>(Block, 118, P.Dwell2Us);
  PutField<uint16_t>(Block, 120, P.ErrorThreshold2);
  PutField<uint32_t>(Block, 128, P.ResetPad);
  Block[136] = P.ResetActiveLevel;
  Block[140] = P.ResetPresent;
}

PegPolicySettings PegSearchPolicy(PegPolicySettings Policy) {
  for (uint32_t Port = 0; Port < 3; Port++) {
    uint32_t Shift = 18 + 3 * Port;
    // Each port has a three-bit field, at bits 18, 21 and 24. It is cleared before 2 is put in, so
    // earlier bits cannot mix with the new value: an all-zero input becomes 0x02480000. Policy is
    // a copy, and the caller's settings stay unchanged.
    Policy.Equalization = (Policy.Equalization & ~(7u << Shift)) | (2u << Shift);
  }
  return Policy;
}

using namespace HostBridgeRegs;

// ---- Host bridge -------------------------------------------------------------------------
HostBridgeModel::HostBridgeModel(Machine &M) : RegisterFile("host-bridge", 0x1000), mMachine(M) {
  // The configuration window is where the platform decodes it, and enabled.
  SetResetValue(kPciExBar, 4, AddressMap::kPciExpressBase | kBarEnable);
  SetResetValue(kSmramControl, 1, kSmramCompatibleBase);
  // The router keeps a callback that captures this object, which is why the destructor takes it
  // back.
  M.router().SetClosedDram([this](uint64_t Address, uint32_t Width) { return ClosedToProcessor(Address, Width); });
}

HostBridgeModel::~HostBridgeModel() { mMachine.router().SetClosedDram(nullptr); }

// Applies to the range from the TSEG base up to the BGSM base, and an access that overlaps it in a
// single byte is closed. A zero base or a base not below the top closes nothing, as before the
// registers are programmed.
bool HostBridgeModel::ClosedToProcessor(uint64_t Address, uint32_t Width) const {
  const uint64_t Base = Get(kTsegmb, 4) & kStolenBaseMask, Top = Get(kBgsm, 4) & kStolenBaseMask;
  if (Base == 0 || Base >= Top || Address >= Top || Address + Width <= Base) return false;
  // The range opens while the processor is in an SMI or in SMM. Without an SMM core it stays
  // closed.
  return !(SmmCore::Exists() && (SmmCore::Get().InSmi() || SmmCore::Get().InSmm()));
}

void HostBridgeModel::SetDmiWindow(Device *Window, uint64_t Size) {
  mDmiWindow = Window;
  mDmiSize = Size;
  // Placed immediately, because the BAR may already be programmed and enabled when the window is
  // attached.
  Place(kDmiBar, mDmiWindow, mDmiSize, &mDmiPlaced);
}

void HostBridgeModel::SetEpWindow(Device *Window, uint64_t Size) {
  mEpWindow = Window;
  mEpSize = Size;
  Place(kEpBar, mEpWindow, mEpSize, &mEpPlaced);
}

void HostBridgeModel::Place(uint32_t Register, Device *Window, uint64_t Size, uint64_t *Placed) {
  // Reset and register writes can come before a window is attached, and there is nothing to place
  // then.
  if (Window == nullptr) return;
  // Released first, so a BAR that is disabled, zero or refused by the router leaves no window
  // behind, and *Placed stays 0.
  mMachine.router().ReleaseMmio(Window);
  *Placed = 0;
  uint64_t Value = Get(Register, 4) | (Get(Register + 4, 4) << 32);
  // The mask relies on Size being a power of two: 0x1000 clears the low twelve bits, which also
  // removes the enable flag from the base.
  uint64_t Base = Value & ~uint64_t(Size - 1);
  if (!(Value & kBarEnable) || Base == 0) return;
  if (mMachine.router().PlaceMmio(Base, Size, Window)) *Placed = Base;
}

void HostBridgeModel::PciWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) {
  // A locked SMRAM control register keeps its value until reset, with the window closed to non-SMM code.
  uint8_t Smram = uint8_t(Get(kSmramControl, 1));
  RegisterFile::PciWrite(Function, Register, Width, Value);
  if (Register <= kSmramControl && kSmramControl < Register + Width) {
    if (Smram & kSmramLock) {
      // The lock is judged by the value saved before the write, since the base class has already
      // stored the new one. Restoring the saved byte undoes the write to this register, while
      // other bytes of the same access keep their new values.
      Set(kSmramControl, 1, Smram);
    } else if (Get(kSmramControl, 1) & kSmramLock) {
      // This write has set the lock itself: its other bits are accepted, but the open bit is
      // cleared before the value freezes.
      Set(kSmramControl, 1, (Get(kSmramControl, 1) & ~uint64_t(kSmramOpen)) | kSmramCompatibleBase);
    } else {
      Set(kSmramControl, 1, Get(kSmramControl, 1) | kSmramCompatibleBase);
    }
  }
  // Either half of a 64-bit BAR leads to a new placement, so the base is right whichever half is
  // written last.
  uint32_t Dword = Register & ~3u;
  if (Dword == kDmiBar || Dword == kDmiBarHigh) Place(kDmiBar, mDmiWindow, mDmiSize, &mDmiPlaced);
  if (Dword == kEpBar || Dword == kEpBarHigh) Place(kEpBar, mEpWindow, mEpSize, &mEpPlaced);
}

void HostBridgeModel::OnReset(ResetKind Kind) {
  RegisterFile::OnReset(Kind);
  // The base class has restored the BAR registers, so both windows must follow them to their reset
  // positions or disappear.
  Place(kDmiBar, mDmiWindow, mDmiSize, &mDmiPlaced);
  Place(kEpBar, mEpWindow, mEpSize, &mEpPlaced);
}

// ---- DMI link ------------------------------------------------------------------------------
namespace {
using namespace DmiBarRegs;
// Runs parallel to kVcStatuses: a control register and its status register share the same index.
constexpr uint64_t kVcControls[3] = {kVc0Control, kVc1Control, kVcmControl};
constexpr uint64_t kVcStatuses[3] = {kVc0Status, kVc1Status, kVcmStatus};
}  // namespace

DmiLinkModel::DmiLinkModel(Machine &M, SidebandWindow &Sideband, uint8_t FullSwing)
    : RegisterFile("dmi-link", kSize), mMachine(M), mSideband(Sideband), mFullSwing(FullSwing) {
  // Out of reset the link runs at the first speed.
  SetResetValue(kLinkStatus, 2, 1);
  SetResetValue(kLinkControl2, 2, 1);
  SetResetValue(kLinkState, 4, kLinkStateUp << kLinkStateShift);
}

void DmiLinkModel::OnReset(ResetKind Kind) {
  RegisterFile::OnReset(Kind);
  mTrainingUntil = 0;
  mVcPending.clear();
  mCoefficients.clear();
}

// The link takes the lowest of its own target, the hub's capability, the hub's target and the
// model's cap. A zero means no limit, except for the link's own target, where it means the first
// speed. With a target of 3, a capability of 3 and a hub target of 2, the result is 2.
void DmiLinkModel::Retrain() {
  mRetrains++;
  mTrainingUntil = mMachine.clock().Now() + kTrainingNs;
  uint8_t Target = uint8_t(Get(kLinkControl2, 2) & kTargetSpeedMask);
  uint8_t HubCaps = uint8_t(mSideband.Get(PchPid::kDmi, PchDmiRegs::kLinkCapabilities) & PchDmiRegs::kLinkSpeedMask);
  // The sideband is read by whole dwords, so the 16-bit register is taken from its half by
  // shifting eight bits per byte of offset.
  uint8_t HubTarget = uint8_t((mSideband.Get(PchPid::kDmi, PchDmiRegs::kLinkControl2 & ~3u) >>
                               ((PchDmiRegs::kLinkControl2 & 3) * 8)) & 0xF);
  uint8_t Speed = Target == 0 ? 1 : Target;
  if (HubCaps != 0) Speed = std::min(Speed, HubCaps);
  if (HubTarget != 0) Speed = std::min(Speed, HubTarget);
  if (mSpeedCap != 0) Speed = std::min(Speed, mSpeedCap);
  Set(kLinkStatus, 2, Speed);
  Set(kLinkStatus2, 2, Speed >= 3 ? kEqualizationComplete : 0);
  Set(kLinkState, 4, kLinkStateUp << kLinkStateShift);
  // The hub's end reports the same speed.
  uint32_t HubStatus = mSideband.Get(PchPid::kDmi, PchDmiRegs::kLinkStatus & ~3u);
  uint32_t Shift = (PchDmiRegs::kLinkStatus & 3) * 8;
  // Replaces the four speed bits and keeps the rest of the dword, including the register that
  // shares it.
  HubStatus = (HubStatus & ~(0xFu << Shift)) | (uint32_t(Speed) << Shift);
  mSideband.Set(PchPid::kDmi, PchDmiRegs::kLinkStatus & ~3u, HubStatus);
}

uint64_t DmiLinkModel::MmioRead(uint64_t Offset, uint32_t Width) {
  uint64_t Dword = Offset & ~3ull;
  // Compares whole dwords, so a read of the neighbouring register in the same dword also brings
  // the training bit up to date.
  if (Dword == (kLinkStatus & ~3u)) {
    bool Training = mStuck || mMachine.clock().Now() < mTrainingUntil;
    uint16_t Status = uint16_t(Get(kLinkStatus, 2) & ~kLinkTraining) | (Training ? kLinkTraining : 0);
    Set(kLinkStatus, 2, Status);
  }
  for (uint64_t Status : kVcStatuses) {
    if (Dword == (Status & ~3ull)) {
      auto It = mVcPending.find(Status);
      bool Pending = It != mVcPending.end() && It->second > 0;
      // Each read of the dword uses up one count. The pending bit therefore shows for a fixed
      // number of reads rather than for a span of time, and a polling loop ends after
      // kVcPendingReads of them.
      if (Pending) It->second--;
      uint16_t Value = uint16_t(Get(Status, 2) & ~kVcPending) | (Pending ? kVcPending : 0);
      Set(Status, 2, Value);
    }
  }
  return RegisterFile::MmioRead(Offset, Width);
}

void DmiLinkModel::MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) {
  using namespace LinkPhyRegs;
  if (Offset == kCoefficientWindow && Width == 4) {
    uint32_t V = uint32_t(Value);
    uint32_t Lane = (V & kCoefLaneMask) >> kCoefLaneShift;
    if ((V & ~kCoefLaneMask) == kCoefReadFullSwing) {
      // The reply is stored in place of the command, and the early return keeps the original value
      // from overwriting it.
      RegisterFile::MmioWrite(Offset, Width, V | (uint32_t(mFullSwing & kCoefFieldMask) << kFullSwingShift));
      return;
    }
    if (V & kCoefWrite) {
      mCoefficients[Lane] = {uint8_t((V >> kCoefPreShift) & kCoefFieldMask),
                             uint8_t((V >> kCoefCursorShift) & kCoefFieldMask), uint8_t(V & kCoefFieldMask)};
    }
  }
  // Stored before the checks below, because they clear or test bits in the register as it stands
  // after the write.
  RegisterFile::MmioWrite(Offset, Width, Value);
  if (Offset == kLinkControl && (Value & kLinkRetrain)) {
    // The retrain bit clears itself, so software that writes the register back later does not
    // start another training by accident.
    Set(kLinkControl, 1, Get(kLinkControl, 1) & ~uint64_t(kLinkRetrain));
    Retrain();
  }
  for (int V = 0; V < 3; V++) {
    if ((Offset & ~3ull) == kVcControls[V] && (Get(kVcControls[V], 4) & kVcControlEnable)) {
      // A write that leaves the channel enabled starts the count afresh, even if the channel was
      // enabled before.
      mVcPending[kVcStatuses[V]] = kVcPendingReads;
    }
  }
}

// ---- Integrated graphics -------------------------------------------------------------------
namespace {
PciFunctionSpec IgdSpec(uint16_t DeviceId) {
  PciFunctionSpec S;
  S.Name = "igd";
  S.Device = 2;
  S.DeviceId = DeviceId;
  S.ClassCode = 0x030000;
  S.Bars = {{IgdRegs::kGttMmAdr, IgdRegs::kSize, PciBarSpec::Kind::Mem64, false},
            {IgdRegs::kGmAdr, 0x10000000, PciBarSpec::Kind::Mem64, true}};
  return S;
}
}  // namespace

IgdModel::IgdModel(Machine &M, HostBridgeModel &HostBridge, uint16_t DeviceId)
    : PciFunctionModel(M, IgdSpec(DeviceId)), mMachine(M) {
  HostBridgeModel *Bridge = &HostBridge;
  // The device-enable bit is looked up whenever visibility is asked for, so a later change in the
  // host bridge takes effect without any notice to this model.
  SetHidden([Bridge] { return !Bridge->Enabled(kDevenIgd); });
}

void IgdModel::OnReset(ResetKind Kind) {
  PciFunctionModel::OnReset(Kind);
  mRegisters.clear();
  Place();
}

void IgdModel::PciWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) {
  PciFunctionModel::PciWrite(Function, Register, Width, Value);
  // Any configuration write may have changed the BAR or the command register, so the placement is
  // checked after each one; Place returns early if nothing moved.
  Place();
}

void IgdModel::Place() {
  // The window device is created on the first call and reused afterwards, so moving the BAR
  // changes its address but not the register contents.
  if (mWindow == nullptr) {
    mWindow = &mMachine.AddDevice<FunctionDevice>(
        "igd-mmio",
        [this](uint64_t Offset, uint32_t Width) -> uint64_t {
          auto It = mRegisters.find(Offset & ~3ull);
          uint64_t Dword = It == mRegisters.end() ? 0 : It->second;
          // Narrow reads are cut out of the stored dword: one byte at offset 2 of 0x11223344 gives
          // 0x22. Registers not written yet read as zero.
          return (Dword >> ((Offset & 3) * 8)) & (Width >= 4 ? 0xFFFFFFFFull : ((1ull << (Width * 8)) - 1));
        },
        [this](uint64_t Offset, uint32_t Width, uint64_t Value) {
          if (Width == 4) mRegisters[Offset & ~3ull] = uint32_t(Value);
        });
  }
  uint64_t Base = (Get(IgdRegs::kGttMmAdr, 4) & ~0xFull) | (Get(IgdRegs::kGttMmAdr + 4, 4) << 32);
  // Bit 1 of the command register at 0x04 enables memory decoding. The window also needs a visible
  // device and a nonzero base.
  bool On = !Hidden() && (Get(0x04, 2) & 0x2) && Base != 0;
  if (On && Base == mPlaced) return;
  mMachine.router().ReleaseMmio(mWindow);
  // Cleared before the new attempt, so a refused placement is tried again at the next write
  // instead of being taken for a window in place.
  mPlaced = 0;
  if (!On) return;
  if (mMachine.router().PlaceMmio(Base, IgdRegs::kSize, mWindow)) mPlaced = Base;
}

// ---- Processor MSRs ------------------------------------------------------------------------
SaProcessorMsrs::SaProcessorMsrs(Machine &M, uint64_t PlatformInfo) : Device("sa-msrs"), mPlatformInfo(PlatformInfo) {
  M.router().ClaimMsr(CpuMsr::kPlatformInfo, this);
  M.router().ClaimMsr(CpuMsr::kLinkPhyWrite, this);
}

uint64_t SaProcessorMsrs::MsrRead(uint32_t Index) { return Index == CpuMsr::kPlatformInfo ? mPlatformInfo : 0; }

void SaProcessorMsrs::MsrWrite(uint32_t Index, uint64_t Value) {
  // Values are kept in the order written. MsrRead returns 0 for this register, so the list is
  // where they can be seen.
  if (Index == CpuMsr::kLinkPhyWrite) mPhyWrites.push_back(Value);
}

// ---- Installation ----------------------------------------------------------------------------
PciFunctionModel *SaModels::Find(const std::string &Name) const {
  // Cards are searched before root ports, and the first match wins if a name occurs twice. The PEG
  // ports are not searched; they are reached through PegPort.
  for (const auto *Trees : {&Cards, &RootPorts}) {
    for (const PciSubtree &T : *Trees) {
      if (PciFunctionModel *F = T.Find(Name)) return F;
    }
  }
  if (Name == "igd") return Igd;
  return nullptr;
}

uint32_t RootPortStrap(uint32_t FirstFunction) {
  uint32_t Map = 0;
  for (uint32_t Port = 0; Port < PchRootPortRegs::kPortsPerController; Port++) {
    // Each port gets a function number counted up from FirstFunction, wrapped by the mask and
    // packed into its own field. Starting at 1, port 0 gets 1 and port 1 gets 2.
    Map |= ((FirstFunction + Port) & PchRootPortRegs::kStrapFunctionMask) << (Port * PchRootPortRegs::kStrapFunctionBits);
  }
  return Map;
}

SaModels InstallSa(Machine &M, Hub &H, const SaBoardSettings &S) {
  SaModels Out;
  RegisterSaSummary();
  if (auto It = gSettingsRecords.find(&M); It != gSettingsRecords.end()) {
    // A repeated install overwrites the existing record in place, so pointers handed out by
    // SaSettingsOf stay valid and show the new settings.
    It->second->Settings = S;
  } else {
    M.AddDevice<SaSettingsRecord>(M, S);
  }
  // The hub owns the bridge and offers it under a more general type, while the code below needs
  // the agent's own model, so another kind of bridge stops the installation.
  auto *HostBridge = dynamic_cast<HostBridgeModel *>(&H.hostBridge());
  if (HostBridge == nullptr) throw std::logic_error("InstallSa: the hub's host bridge is not the agent's model");
  Out.HostBridge = HostBridge;
  HostBridge->SetResetValue(kCapabilityA, 4, S.CapabilityA);
  HostBridge->SetResetValue(kCapabilityB, 4, S.CapabilityB);
  uint32_t Deven = BIT0 | (S.Igd ? kDevenIgd : 0) | (S.PegPorts ? (kDevenPeg10 | kDevenPeg11 | kDevenPeg12) : 0);
  HostBridge->SetResetValue(kDeviceEnable, 4, Deven);

  // DmiLinkModel::Retrain reads this register as the hub's limit, so the setting bounds the speed
  // the link can train to.
  H.sideband().SetResetValue(PchPid::kDmi, PchDmiRegs::kLinkCapabilities, S.HubDmiSpeed);
  Out.Dmi = &M.AddDevice<DmiLinkModel>(M, H.sideband(), S.DmiFullSwing);
  HostBridge->SetDmiWindow(Out.Dmi, DmiLinkModel::kSize);
  Out.EpBar = &M.AddDevice<RegisterFile>("epbar", 0x1000);
  HostBridge->SetEpWindow(Out.EpBar, 0x1000);
  Out.Msrs = &M.AddDevice<SaProcessorMsrs>(M, S.PlatformInfo);

  if (S.Igd) {
    Out.Igd = &M.AddDevice<IgdModel>(M, *HostBridge, S.IgdDeviceId);
    M.router().ClaimPci({0, 2, 0}, Out.Igd);
  }
  if (S.PegPorts) {
    static constexpr uint32_t kDeven[3] = {kDevenPeg10, kDevenPeg11, kDevenPeg12};
    for (uint8_t P = 0; P < 3; P++) {
      PciFunctionSpec Port;
      Port.Name = "peg" + std::to_string(P);
      Port.Device = 1;
      Port.Function = P;
      Port.DeviceId = uint16_t(0x1901 + P);
      Port.ClassCode = 0x060400;
      // Function 0 must announce further functions, or a PCI scan stops there and does not look
      // for ports 1 and 2.
      Port.MultiFunction = P == 0;
      PciSubtree Tree = InstallPciFunction(M, Port);
      PciFunctionModel *Bridge = Tree.Top();
      uint32_t Bit = kDeven[P];
      Bridge->SetHidden([HostBridge, Bit] { return !HostBridge->Enabled(Bit); });
      // Slot status: presence detect when a card sits in the slot.
      Bridge->SetResetRegister(0xBA, 2, S.Peg[P].empty() ? 0 : 0x40);
      Out.PegPort[P] = Bridge;
    }
    bool HasCard[3] = {!S.Peg[0].empty(), !S.Peg[1].empty(), !S.Peg[2].empty()};
    // The link model needs all three ports, because its constructor sets their reset registers and
    // hooks and trains the links. The cards follow later, since their visibility depends on this
    // model.
    Out.Peg = &M.AddDevice<PegComplexModel>(M, S.PegLinks, Out.PegPort, HasCard, H.sideband());
    PegComplexModel *Links = Out.Peg;
    Out.Peg->InstallCounterDevice([HostBridge] { return !HostBridge->Enabled(kDevenErrorCounter); });
    for (int P = 0; P < 3; P++) {
      for (const PciFunctionSpec &Card : S.Peg[P]) {
        PciSubtree Tree = InstallPciFunction(M, Card, Out.PegPort[P]);
        // A card answers only while its link is up.
        for (PciFunctionModel *F : Tree.Functions) F->SetHidden([Links, P] { return !Links->LinkUp(P); });
        const PegEndpointSpec &E = S.PegLinks.Endpoint[P];
        if (E.PcieCapability && Tree.Top() != nullptr) {
          constexpr uint32_t kCap = 0x60;
          // Status bit 4 announces a capability list and the byte at 0x34 points to its first
          // entry. Both are needed before software walking the list can find the PCI Express
          // capability at 0x60.
          Tree.Top()->SetResetRegister(0x06, 2, 0x0010);
          Tree.Top()->SetResetRegister(0x34, 1, kCap);
          Tree.Top()->SetResetRegister(kCap, 2, PegPortRegs::kPcieCapabilityId);
          Tree.Top()->SetResetRegister(kCap + PegPortRegs::kCapLinkCapabilities, 4,
                                       E.MaxSpeed | (uint32_t(E.MaxWidth) << PegPortRegs::kLinkWidthShift));
        }
        Out.Cards.push_back(Tree);
      }
    }
  }
  for (const RootPortSpec &R : S.RootPorts) {
    PciFunctionSpec Port;
    Port.Name = "root-port-" + std::to_string(R.Device) + "." + std::to_string(R.Function);
    Port.Device = R.Device;
    Port.Function = R.Function;
    Port.DeviceId = R.DeviceId;
    Port.ClassCode = 0x060400;
    // Set on each root port, whatever its function number, so a scan goes on to the other
    // functions of the device.
    Port.MultiFunction = true;
    Port.Below = R.Below;
    Out.RootPorts.push_back(InstallPciFunction(M, Port));
  }
  return Out;
}

}  // namespace Host
