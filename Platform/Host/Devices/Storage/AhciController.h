/** @file
  The SATA function 0:23.0 as an AHCI host controller: the hub's device-23
  model (its port-banked registers and the registers kept over S3) with
  class 01/06 and ABAR in BAR 5, decoded while memory space is on.

  Registers: CAP (ports, SCLO, SSS), GHC.AE, IS, PI; per port CLB/CLBU,
  FB/FBU, IS, IE, CMD (ST/CR, FRE/FR, SUD, CLO, ICC, ALPE), TFD, SSTS, SCTL,
  SERR, CI. A command in slot 0 is read from memory (header, table, FIS,
  PRDs), run on the port's drive (AtaDrive's task file and PIO data), and
  answered with the PIO Setup FIS at 0x20 (data in) and the D2H register FIS
  at 0x40, the byte count in the header; a drive that stays busy keeps CI
  and TFD.BSY until the virtual clock has passed its busy time.

  COMRESET (SCTL.DET 1, then 0) brings the link up after LinkUpNs (SSTS.DET
  3) and the drive ready after ReadyNs more; TFD reads 0x7F until then.
  Ports start with no link after every reset.

  Losing power (every reset but a warm one) puts the controller's and the
  ports' registers back to their reset values and power-cycles the drives:
  a drive with a password comes back locked.

  Memory the firmware allocated (the arena) is read and written in place;
  other addresses go through the simulated physical address space.
**/
#pragma once
#include <Devices/Hub/Device23Model.h>
#include <Devices/Storage/AtaDrive.h>
#include <Machine.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace Host {

struct AhciControllerSpec {
  uint32_t PortCount = 6;                 // CAP.NP + 1; PI has these bits
  bool StaggeredSpinUp = true;            // CAP.SSS
  bool CommandListOverride = true;        // CAP.SCLO
  uint64_t LinkUpNs = 5'000'000;          // COMRESET released to SSTS.DET = 3
  uint64_t ReadyNs = 20'000'000;          // link up to TFD no longer 0x7F
};

class AhciController : public Device {
 public:
  static constexpr uint32_t kAbarSize = 0x800;
  AhciController(Machine &M, AhciControllerSpec Spec = {});
  ~AhciController() override;

  Device23Model &Function() { return *mFunction; }
  const AhciControllerSpec &Spec() const { return mSpec; }
  // A drive on a port (the controller does not own it).
  void AttachDrive(uint32_t Port, AtaDrive &Drive);
  // A drive the controller owns, attached to Port.
  AtaDrive &AddDrive(uint32_t Port, const AtaDriveSpec &Spec, std::shared_ptr<DiskImage> Medium);
  AtaDrive *Drive(uint32_t Port) const { return Port < kPorts ? mPorts[Port].Drive : nullptr; }
  // The port's link never comes up after COMRESET (a dead cable).
  void SetNeverReady(uint32_t Port, bool NeverReady) { mPorts.at(Port).NeverReady = NeverReady; }
  // Register value without side effects (tests).
  uint32_t Peek(uint32_t Offset) const;

  uint64_t MmioRead(uint64_t Offset, uint32_t Width) override;
  void MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) override;
  void OnReset(ResetKind Kind) override;

  // The controller installed on this machine (nullptr when none).
  static AhciController *Installed();

 private:
  static constexpr uint32_t kPorts = 32;
  struct PortState {
    uint32_t Clb = 0, Clbu = 0, Fb = 0, Fbu = 0, Is = 0, Ie = 0, Cmd = 0, Tfd = 0x7F, Ssts = 0, Sctl = 0, Serr = 0,
             Ci = 0;
    AtaDrive *Drive = nullptr;
    bool NeverReady = false;
    std::optional<uint64_t> LinkUpAt, ReadyAt;
    uint64_t Pending = 0;  // clock event of a busy command (0: none)
  };
  void Remap();
  void ResetRegisters();
  void Settle(PortState &P);
  uint32_t Read32(uint32_t Offset);
  void Write32(uint32_t Offset, uint32_t Value);
  void WritePort(uint32_t Port, uint32_t Register, uint32_t Value);
  void RunCommand(uint32_t Port);
  void DmaRead(uint64_t Address, void *Buffer, size_t Length) const;
  void DmaWrite(uint64_t Address, const void *Buffer, size_t Length) const;
  uint32_t PortsImplemented() const;

  Machine &mMachine;
  AhciControllerSpec mSpec;
  std::unique_ptr<Device23Model> mOwned;
  std::vector<std::unique_ptr<AtaDrive>> mDrives;
  Device23Model *mFunction = nullptr;
  std::array<PortState, kPorts> mPorts{};
  uint32_t mGhc = 0, mIs = 0;
  uint64_t mMapped = 0;
};

}  // namespace Host
