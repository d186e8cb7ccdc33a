/** @file
  A PCI function with the behaviour enumeration and sizing rely on: a type 0
  (endpoint) or type 1 (bridge) header, BARs that answer the write-ones sizing
  with their size (32-bit, 64-bit and I/O), an expansion-ROM BAR that maps an
  image into the address space while enabled (and readable only while the
  bridge above opens a memory window over it), and an optional condition that
  hides the function (the host bridge's device enables). Other registers are
  plain storage.

  Bridges and the functions behind them are placed with the router's routed
  topology (Router::ClaimPciBridge / ClaimPciBehind), so a function answers
  only while the bridges above it route its bus.
**/
#pragma once
#include <Machine.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Host {

struct PciBarSpec {
  enum class Kind { Mem32, Mem64, Io };
  uint32_t Register = 0x10;   // the BAR's register (a 64-bit BAR takes the next one too)
  uint64_t Size = 0x1000;     // a power of two
  Kind Type = Kind::Mem32;
  bool Prefetchable = false;
};

// What the board says about a function (and, for a bridge, what sits below it).
struct PciFunctionSpec {
  std::string Name;
  uint8_t Device = 0, Function = 0;
  uint16_t VendorId = 0x8086, DeviceId = 0;
  uint32_t ClassCode = 0;           // base << 16 | sub << 8 | interface
  bool MultiFunction = false;       // header type bit 7 (function 0)
  std::vector<PciBarSpec> Bars;
  std::vector<uint8_t> Rom;         // expansion ROM image (sized to a power of two, at least 2 KB)
  std::vector<PciFunctionSpec> Below;  // bridges: the functions on the secondary bus
  bool IsBridge() const { return (ClassCode >> 8) == 0x0604; }
};

class PciFunctionModel : public RegisterFile {
public:
  PciFunctionModel(Machine &M, const PciFunctionSpec &Spec);
  ~PciFunctionModel() override;

  uint32_t PciRead(PciFunction Function, uint32_t Register, uint32_t Width) override;
  void PciWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) override;
  void OnReset(ResetKind Kind) override;

  const PciFunctionSpec &Spec() const { return mSpec; }
  // While it returns true the function reads all ones and drops writes.
  void SetHidden(std::function<bool()> Hidden) { mHidden = std::move(Hidden); }
  bool Hidden() const { return mHidden && mHidden(); }
  // The bridge above (nullptr on bus 0): its memory window gates the ROM's reads.
  void SetParent(PciFunctionModel *Parent) { mParent = Parent; }
  PciFunctionModel *Parent() const { return mParent; }
  // Bridges: does the memory window (0x20) and memory decode cover Address?
  bool WindowCovers(uint64_t Address) const;
  // The ROM image as mapped now (0 when the ROM BAR is off).
  uint64_t RomAddress() const { return mRomMapped; }
  // Behaviour beyond storage: Before runs ahead of every read and write that
  // reaches the function (a model may refresh registers or settle its state),
  // After once a write is stored.
  struct Hooks {
    std::function<void(uint32_t Register, uint32_t Width, bool Write)> Before;
    std::function<void(uint32_t Register, uint32_t Width, uint32_t Value)> After;
  };
  void SetHooks(Hooks H) { mHooks = std::move(H); }
  // Register values stored at the start of every boot (on top of the header).
  void SetResetRegister(uint32_t Register, uint32_t Width, uint32_t Value) { SetResetValue(Register, Width, Value); }

private:
  void StoreWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value);
  void Header();
  void PlaceRom();
  uint32_t RomRegister() const { return mSpec.IsBridge() ? 0x38 : 0x30; }
  Machine &mMachine;
  PciFunctionSpec mSpec;
  std::function<bool()> mHidden;
  Hooks mHooks;
  PciFunctionModel *mParent = nullptr;
  uint64_t mRomSize = 0, mRomMapped = 0;
  Device *mRomWindow = nullptr;
};

// A function and everything below it: the models in tree order.
struct PciSubtree {
  std::vector<PciFunctionModel *> Functions;
  PciFunctionModel *Top() const { return Functions.empty() ? nullptr : Functions.front(); }
  PciFunctionModel *Find(const std::string &Name) const;
};

// Adds Spec (and, for a bridge, everything below it) to M. With Parent
// nullptr the function sits on bus 0 at its device and function; else on
// Parent's secondary bus.
PciSubtree InstallPciFunction(Machine &M, const PciFunctionSpec &Spec, PciFunctionModel *Parent = nullptr);

// An option-ROM image for tests and boards: images of {code type, machine
// type, 512-byte units} in order, the last one marked last.
struct RomImageSpec {
  uint8_t CodeType;        // 0 PC-AT, 3 UEFI
  uint16_t MachineType;    // UEFI images: 0x8664, 0x0EBC, 0x014C
  uint16_t Units = 1;      // image length in 512-byte units
  // The ids the data structure names (0: left zero).
  uint16_t VendorId = 0, DeviceId = 0;
};
std::vector<uint8_t> BuildOptionRom(const std::vector<RomImageSpec> &Images, size_t MinimumSize = 2048);

}  // namespace Host
