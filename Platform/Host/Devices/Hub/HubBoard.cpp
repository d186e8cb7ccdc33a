/** @file
  Controller-hub board profiles and the policy table builder.
**/
#include "HubBoard.h"

#include <Boards/Board.h>
#include <Devices/Sa/SaModels.h>
#include <Ppi/SiliconInitPolicy.h>
#include <Register/AcpiIoRegs.h>
#include <Register/PmcRegs.h>
#include <Register/PwrmFuseRegs.h>

#include <cstring>
#include <stdexcept>

namespace Host {

namespace {

// Defaults() adds one block for each GUID in this order, which fixes the blocks' offsets in the
// default table.
const EFI_GUID kPolicyBlocks[] = {
    gMePreMemConfigGuid,
    gPchGeneralPreMemConfigGuid,
    gWatchdogPreMemConfigGuid,
    gPchPreMemConfig3Guid,
    gPcieRootPortPreMemConfigGuid,
    gPchDebugPreMemConfigGuid,
    gEventTimerPreMemConfigGuid,
    gLpcPreMemConfigGuid,
    gHsioCheckPreMemConfigGuid,
    gSataHsioTuningConfigGuid,
    gPcieHsioTuningConfigGuid,
    gPcieLinkPreMemConfigGuid,
};

// The caller makes sure that four bytes exist at Offset; nothing is checked here.
void Put32(std::vector<uint8_t> &Bytes, size_t Offset, uint32_t Value) {
  std::memcpy(&Bytes[Offset], &Value, 4);
}

}  // namespace

// An unknown name falls back to the default board, whose entry must exist because its pointer is
// used without a test.
HubProfile HubProfile::Named(const std::string &Name) {
  const BoardDescription *Board = FindBoard(Name);
  return Board != nullptr ? Board->Hub : FindBoard("default")->Hub;
}

// Fills the first 4 KB with 0xFF and lays the maps, regions and straps over it; the flash beyond
// is left as it was unless the layout puts straps there. SpiController::Descriptor finds the
// sections again through the maps written here.
void WriteFlashDescriptor(std::vector<uint8_t> &Flash, const FlashLayout &L) {
  if (Flash.size() < 0x1000) throw std::invalid_argument("flash too small for a descriptor");
  std::fill(Flash.begin(), Flash.begin() + 0x1000, 0xFF);
  constexpr uint32_t Fcba = 0x30, Frba = 0x40, Fmba = 0x80;
  Put32(Flash, 0x10, SpiRegs::kDescriptorSignature);
  // Section bases are stored divided by 16: with one component this is 0x05040003, which puts the
  // components at 0x30 and the regions at 0x40.
  Put32(Flash, 0x14, (Fcba >> 4) | (uint32_t((L.Components - 1) & 3) << 8) | ((Frba >> 4) << 16) | (5u << 24));
  // With the default layout this is 0x20100308: masters at 0x80, straps at 0x100, 0x20 dwords of
  // them.
  Put32(Flash, 0x18, (Fmba >> 4) | (3u << 8) | ((L.PchStrapBase >> 4) << 16) | ((L.PchStrapLength / 4) << 24));
  Put32(Flash, 0x1C, (L.CpuStrapBase >> 4) | ((L.CpuStrapLength / 4) << 8));
  Put32(Flash, Fcba, (L.Density0 & 0xF) | (uint32_t(L.Density1 & 0xF) << 4));
  for (uint32_t N = 0; N < 6; N++) {
    const auto &R = L.Regions[N];
    // Base and limit are kept in 4 KB units: 0x800000 to 0xFFFFFF becomes 0x0FFF0800. An absent
    // region has its base above its limit.
    uint32_t Value = R.Present ? ((R.Base >> 12) & 0x7FFF) | (((R.Limit >> 12) & 0x7FFF) << 16) : 0x00007FFF;
    Put32(Flash, Frba + 4 * N, Value);
  }
  // Straps: recognisable bytes.
  for (uint32_t I = 0; I < L.PchStrapLength; I++) Flash[L.PchStrapBase + I] = uint8_t(0xA0 + I);
  for (uint32_t I = 0; I < L.CpuStrapLength; I++) Flash[L.CpuStrapBase + I] = uint8_t(0xC0 + I);
}

// The order matters: the P2SB gate and the PMC take references to the sideband, ACPI and PWRM
// models, so those are added first. The PMC's constructor already places the PWRM window, and each
// later Attach places it again with the new block.
Hub::Hub(Machine &M, const HubProfile &Profile) : Device("hub"), mMachine(M), mProfile(Profile) {
  mSideband = &M.AddDevice<SidebandWindow>(M);
  for (const auto &V : Profile.Sideband) mSideband->SetResetValue(V.Pid, V.Offset, V.Value);
  mLpc = &M.AddDevice<LpcModel>(M, Profile.LpcDeviceId, Profile.LpcRevision);
  mP2sb = &M.AddDevice<P2sbGate>(M, *mSideband, Profile.P2sbHidden);
  mAcpi = &M.AddDevice<AcpiIoBlock>(M);
  mAcpi->SetWatchdog(Profile.WatchdogAtPowerOn);
  mPwrm = &M.AddDevice<PwrmWindow>(M);
  mPmc = &M.AddDevice<PmcModel>(M, *mAcpi, *mSideband, *mPwrm, Profile.AcpiBase);
  mSpi = &M.AddDevice<SpiController>(M, Profile.Spi);
  mHostBridge = &M.AddDevice<HostBridgeModel>(M);
  mHostBridge->SetResetValue(0x00, 2, 0x8086);
  mHostBridge->SetResetValue(0x02, 2, Profile.HostBridgeDeviceId);
  M.router().ClaimPci({0, 0, 0}, mHostBridge);
  // The blocks of PWRM the models keep, decoded wherever the PMC puts PWRM.
  mPwrmPowerPolicy = &M.AddDevice<RegisterFile>("pwrm-power-policy", PwrmRegs::kPowerFailurePolicySize);
  mPwrmPowerPolicy->SetSticky(0, PwrmRegs::kPowerFailurePolicySize);
  mPwrm->Attach(PwrmRegs::kPowerFailurePolicy, PwrmRegs::kPowerFailurePolicySize, mPwrmPowerPolicy);
  mPwrmEarlyControl = &M.AddDevice<RegisterFile>("pwrm-early-control", 4);
  mPwrm->Attach(PwrmFuseRegs::kEarlyControl, 4, mPwrmEarlyControl);
  mPwrmHighEndFixup = &M.AddDevice<RegisterFile>("pwrm-high-end-fixup", 4);
  mPwrm->Attach(PwrmFuseRegs::kHighEndFixup, 4, mPwrmHighEndFixup);
  // The LTR override control the SMM link programming writes (reset value 0: chosen).
  mPwrm->Attach(PwrmRegs::kLtrControl, 4, &M.AddDevice<RegisterFile>("pwrm-ltr-control", 4));
  mPwrmFuseDisable = &M.AddDevice<RegisterFile>("pwrm-fuse-disable", 4);
  mPwrmFuseDisable->SetResetValue(0, 4, Profile.PwrmFuseDisable);
  // Software can read which functions are fused off but cannot change them.
  mPwrmFuseDisable->SetReadOnlyMask(0, 4, 0xFFFFFFFFu);
  mPwrm->Attach(PwrmFuseRegs::kFuseDisable, 4, mPwrmFuseDisable);
  WriteFlashDescriptor(M.flash().Data(), Profile.Flash);
  PmcModel *Pmc = mPmc;
  // While the PMC has global reset enabled, whatever end of boot the reset control asks for
  // becomes a global reset.
  M.resetControl().SetHook([Pmc](BootEndKind Requested) {
    return Pmc->GlobalResetEnabled() ? BootEndKind::GlobalReset : Requested;
  });
  ApplyCpuid();
  if (Profile.WithMePeer) {
    mMe = &InstallMePeer(M);
    mMe->CarryRedirectionFunctions(Profile.MePolicyFlags);
  }
  if (Profile.WithSmbus) mSmbus = &InstallSmbus(M);
}

// Reads leaf 1 and puts it back with only EAX, the signature, replaced, so the processor model's
// other feature words stay.
void Hub::ApplyCpuid() {
  uint32_t Regs[4] = {};
  mMachine.cpu().Cpuid(1, 0, Regs);
  mMachine.cpu().SetCpuid({1, 0, true, mProfile.CpuSignature, Regs[1], Regs[2], Regs[3]});
}

void Hub::OnReset(ResetKind Kind) {
  ApplyCpuid();
  // AcpiIoBlock::OnReset zeroes the watchdog at power-on, so the profile's value is set again;
  // other resets keep that block's sticky bits.
  if (Kind == ResetKind::PowerOn) mAcpi->SetWatchdog(mProfile.WatchdogAtPowerOn);
}

Hub &InstallHub(Machine &M, const HubProfile &Profile) { return M.AddDevice<Hub>(M, Profile); }

// ---- Policy tables ----------------------------------------------------------------------
PolicyTableBuilder &PolicyTableBuilder::Add(const EFI_GUID &Guid, uint16_t Size) {
  // Size counts the header, so 64 gives 36 zero bytes of fields.
  if (Size < 28) throw std::invalid_argument("a policy block is at least its 28-byte header");
  return AddWithData(Guid, std::vector<uint8_t>(Size - 28, 0));
}

// The header holds the block's size at offset 2 and its GUID at offset 8. The size is 16 bits
// wide, so header and fields together must stay below 64 KB.
PolicyTableBuilder &PolicyTableBuilder::AddWithData(const EFI_GUID &Guid, const std::vector<uint8_t> &Fields) {
  std::vector<uint8_t> Block(28 + Fields.size(), 0);
  uint16_t Size = uint16_t(Block.size());
  std::memcpy(&Block[2], &Size, 2);
  std::memcpy(&Block[8], &Guid, 16);
  std::copy(Fields.begin(), Fields.end(), Block.begin() + 28);
  mBlocks.push_back(std::move(Block));
  return *this;
}

PolicyTableBuilder &PolicyTableBuilder::ReplaceWithData(const EFI_GUID &Guid, const std::vector<uint8_t> &Fields) {
  for (size_t I = 0; I < mBlocks.size(); I++) {
    if (std::memcmp(&mBlocks[I][8], &Guid, 16) == 0) {
      // The blocks behind the match are set aside and put back after the new one, so the order is
      // kept and earlier offsets do not move.
      std::vector<std::vector<uint8_t>> Rest(mBlocks.begin() + I + 1, mBlocks.end());
      mBlocks.resize(I);
      AddWithData(Guid, Fields);
      mBlocks.insert(mBlocks.end(), Rest.begin(), Rest.end());
      return *this;
    }
  }
  return AddWithData(Guid, Fields);
}

// Block 2 of the default table lies at 36 + 2 * 128 = 292. An index past the last block gives the
// table's end.
size_t PolicyTableBuilder::BlockOffset(size_t Index) const {
  size_t Offset = 36;
  for (size_t I = 0; I < Index && I < mBlocks.size(); I++) Offset += mBlocks[I].size();
  return Offset;
}

// The total size goes to offset 2 and the block count to offset 30; the default table states 12
// blocks and 36 + 12 * 128 = 1572 bytes. Stated values change only these two fields, not the bytes
// that follow.
std::vector<uint8_t> PolicyTableBuilder::Build() const {
  std::vector<uint8_t> Table(36, 0);
  for (const auto &B : mBlocks) Table.insert(Table.end(), B.begin(), B.end());
  uint16_t Size = mHasStatedSize ? mStatedSize : uint16_t(Table.size());
  uint16_t Count = mHasStatedCount ? mStatedCount : uint16_t(mBlocks.size());
  std::memcpy(&Table[2], &Size, 2);
  std::memcpy(&Table[30], &Count, 2);
  return Table;
}

std::vector<uint8_t> PolicyTableBuilder::DefaultTable() { return Defaults().Build(); }

PolicyTableBuilder PolicyTableBuilder::Defaults() {
  PolicyTableBuilder B;
  for (const EFI_GUID &Guid : kPolicyBlocks) B.Add(Guid, 128);
  return B;
}

void Hub::RequestSleep(uint32_t SleepType) {
  Router &R = mMachine.router();
  // The port comes from the profile, so the ACPI block must still be decoded at that base.
  uint16_t Pm1 = uint16_t(mProfile.AcpiBase + AcpiIoRegs::kPm1Control);
  R.IoWrite(Pm1, 4, AcpiIoRegs::WithSleepType(R.IoRead(Pm1, 4), SleepType));
  R.IoWrite(Pm1, 4, R.IoRead(Pm1, 4) | AcpiIoRegs::kSleepEnable);
}

}  // namespace Host
