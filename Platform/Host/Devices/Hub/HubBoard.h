/** @file
  Controller-hub board profiles: which hub and processor a board has and how
  its flash is laid out, the function that installs the hub models into a
  machine, and a builder of silicon policy tables for tests.
**/
#pragma once
#include "HubModels.h"
#include "MePeer.h"
#include "Smbus.h"

#include <Uefi/UefiBaseType.h>

#include <string>
#include <vector>

namespace Host {

struct FlashLayout {
  uint8_t Components = 1;          // 1 or 2
  uint8_t Density0 = 5;            // 0x80000 << density bytes
  uint8_t Density1 = 5;
  // Region n: {base, limit} in bytes (limit inclusive); {0x7FFF000, 0} marks absent.
  struct Range { uint32_t Base, Limit; bool Present; };
  Range Regions[6] = {
      {0x000000, 0x000FFF, true},   // descriptor
      {0x800000, 0xFFFFFF, true},   // BIOS
      {0x003000, 0x7FFFFF, true},   // management engine
      {0x001000, 0x002FFF, true},   // GbE
      {0, 0, false},                // platform data
      {0, 0, false},
  };
  uint32_t PchStrapBase = 0x100, PchStrapLength = 0x80;
  uint32_t CpuStrapBase = 0x200, CpuStrapLength = 0x04;
};

struct HubProfile {
  std::string Name = "default";
  uint16_t LpcDeviceId = 0xA2C8;
  uint8_t LpcRevision = 0x00;
  uint32_t CpuSignature = 0x000906EA;
  uint16_t HostBridgeDeviceId = 0x3EC2;
  bool P2sbHidden = false;
  uint16_t AcpiBase = AddressMap::kPchAcpiBaseDefault;
  uint32_t WatchdogAtPowerOn = 0;    // the watchdog register's power-on value
  // PWRM fuse-disable register: the functions this part has fused off
  // (PwrmFuseRegs::kFuse*); read only.
  uint32_t PwrmFuseDisable = 0;
  FlashLayout Flash;
  SpiController::Settings Spi;
  // GPIO pad ownership registers set to a non-host owner: {port id, offset, value}.
  struct SidebandValue { uint8_t Pid; uint32_t Offset; uint32_t Value; };
  std::vector<SidebandValue> Sideband;
  // The management engine behind HECI 1 and the SMBus controller (both boards have them).
  bool WithMePeer = true;
  bool WithSmbus = true;
  // The engine policy's flags word (the silicon code's ME pre-memory block,
  // offset 28): bit 15 enables the SOL function 0:22.3 and bit 16 the remote
  // IDE function 0:22.2, which the peer then carries. The known boards leave
  // both off (the firmware parks the functions).
  uint32_t MePolicyFlags = 0;

  // The hub of a known board (Platform/Host/Boards): "default" (desktop,
  // second-generation high-end hub) or "lowpower". Unknown names give the
  // default board's hub.
  static HubProfile Named(const std::string &Name);
  HubProfile WithRevision(uint8_t Revision) const { HubProfile P = *this; P.LpcRevision = Revision; return P; }
  HubProfile WithP2sbHidden(bool Hidden = true) const { HubProfile P = *this; P.P2sbHidden = Hidden; return P; }
};

// The installed hub: the models, reachable for tests.
class Hub : public Device {
public:
  Hub(Machine &M, const HubProfile &Profile);
  void OnReset(ResetKind Kind) override;

  const HubProfile &Profile() const { return mProfile; }
  SidebandWindow &sideband() { return *mSideband; }
  LpcModel &lpc() { return *mLpc; }
  P2sbGate &p2sb() { return *mP2sb; }
  AcpiIoBlock &acpi() { return *mAcpi; }
  PmcModel &pmc() { return *mPmc; }
  // The PWRM window: the blocks below and any a board adds (the processor's
  // early power-on bits) move with it.
  PwrmWindow &pwrm() { return *mPwrm; }
  SpiController &spi() { return *mSpi; }
  RegisterFile &hostBridge() { return *mHostBridge; }
  // PwrmRegs::kPowerFailurePolicy, 8 bytes (the power-failure policy bits; offsets 0-7 here),
  // kept across warm resets and S3.
  RegisterFile &pwrmPowerPolicy() { return *mPwrmPowerPolicy; }
  // PWRM + 0x10, + 0x624 (storage) and the read-only fuse-disable register + 0x644.
  RegisterFile &pwrmEarlyControl() { return *mPwrmEarlyControl; }
  RegisterFile &pwrmHighEndFixup() { return *mPwrmHighEndFixup; }
  RegisterFile &pwrmFuseDisable() { return *mPwrmFuseDisable; }
  // NULL when the profile leaves them out.
  MePeer *me() { return mMe; }
  Smbus *smbus() { return mSmbus; }

  // What an operating system does to enter a sleep state: the sleep type
  // written into PM1 control, then sleep enable, through the I/O ports at the
  // ACPI base so that the I/O traps and the sleep SMI see both writes.
  void RequestSleep(uint32_t SleepType);

private:
  void ApplyCpuid();
  Machine &mMachine;
  HubProfile mProfile;
  SidebandWindow *mSideband;
  LpcModel *mLpc;
  P2sbGate *mP2sb;
  AcpiIoBlock *mAcpi;
  PwrmWindow *mPwrm;
  PmcModel *mPmc;
  SpiController *mSpi;
  RegisterFile *mHostBridge;
  RegisterFile *mPwrmPowerPolicy;
  RegisterFile *mPwrmEarlyControl;
  RegisterFile *mPwrmHighEndFixup;
  RegisterFile *mPwrmFuseDisable;
  MePeer *mMe = nullptr;
  Smbus *mSmbus = nullptr;
};

// Adds the hub models to M, writes the flash descriptor into M's flash image,
// sets the processor's CPUID signature and hooks the global reset into 0xCF9.
Hub &InstallHub(Machine &M, const HubProfile &Profile);

// Writes a flash descriptor with this layout at the start of Flash.
void WriteFlashDescriptor(std::vector<uint8_t> &Flash, const FlashLayout &Layout);

// Silicon policy tables: a 36-byte header and blocks with 28-byte headers.
class PolicyTableBuilder {
public:
  // A block of Size bytes (header included; at least 28) whose fields after the header are zero.
  PolicyTableBuilder &Add(const EFI_GUID &Guid, uint16_t Size = 64);
  // A block with these bytes after the header.
  PolicyTableBuilder &AddWithData(const EFI_GUID &Guid, const std::vector<uint8_t> &Fields);
  // Replaces the first block of Guid with one carrying these bytes (adds it when there is none).
  PolicyTableBuilder &ReplaceWithData(const EFI_GUID &Guid, const std::vector<uint8_t> &Fields);
  // Overrides the stated total size (default: the real size) and block count.
  PolicyTableBuilder &StatedSize(uint16_t Size) { mStatedSize = Size; mHasStatedSize = true; return *this; }
  PolicyTableBuilder &StatedCount(uint16_t Count) { mStatedCount = Count; mHasStatedCount = true; return *this; }
  std::vector<uint8_t> Build() const;
  // Offset of block Index's header inside the built table.
  size_t BlockOffset(size_t Index) const;

  // Every block the pre-memory steps locate, zero-filled.
  static std::vector<uint8_t> DefaultTable();
  // The same blocks as a builder, for boards that add their own (the memory blocks).
  static PolicyTableBuilder Defaults();

private:
  std::vector<std::vector<uint8_t>> mBlocks;
  uint16_t mStatedSize = 0, mStatedCount = 0;
  bool mHasStatedSize = false, mHasStatedCount = false;
};

}  // namespace Host
