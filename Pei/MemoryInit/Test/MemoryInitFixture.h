// A simulated machine with the hub, the SMBus controller and the memory
// models, a silicon policy that carries the memory engine's blocks, and an
// engine context wired to the platform's host services for unit tests.
#pragma once
#include "SiliconInitFixture.h"

#include <Devices/Hub/Smbus.h>
#include <Devices/Memory/HostServices.h>
#include <Devices/Memory/MemoryModels.h>

#include "Engine/MemoryInitContext.h"

#include <Register/AddressMap.h>
#include <Register/HpetRegs.h>
#include <Register/MchBarRegs.h>

#include <cstring>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Field offsets in the tests count from the block header, as the engine's do.
struct MemoryPolicy {
  std::vector<uint8_t> SaPlatform = std::vector<uint8_t>(244, 0);
  std::vector<uint8_t> HostBridge = std::vector<uint8_t>(112, 0);
  std::vector<uint8_t> Platform = std::vector<uint8_t>(288, 0);
  std::vector<uint8_t> Graphics = std::vector<uint8_t>(40, 0);
  std::vector<uint8_t> MemoryInit = std::vector<uint8_t>(64, 0);
  bool WithSaPlatform = true, WithMemoryInit = true;
  std::array<uint32_t, 44> Services{};   // a zero entry leaves that slot empty

  MemoryPolicy();
  template <class T> static void Put(std::vector<uint8_t> &Block, size_t Offset, T Value) {
    std::memcpy(Block.data() + Offset, &Value, sizeof Value);
  }
  std::vector<uint8_t> Build() const;
};

class MemoryInitFixture : public SiliconInitFixture {
public:
  // The (base, size) of every call of the context's slot 44 since NewContext.
  static std::vector<std::pair<uint32_t, uint32_t>> &PrmrrCalls();
  // The command and electrical sweeps (DRAM termination, write equalization
  // and drive, command Vref, drive, slew and timing). The fixture's machine
  // vetoes them unless a test sets its own veto: the unit walks look at other
  // steps, and on this DRAM model (the fixture's own policy, without a
  // board's termination) the walk through the DRAM termination step ends at
  // the round-trip step. The boards' flows (Tests/MemoryFlows) run them all.
  static bool IsSweepStep(uint32_t StepId);

protected:
  void SetUp() override;
  void TearDown() override;
  // Rebuilds the machine with these DIMMs (7-bit address, image).
  void BootWithDimms(std::vector<std::pair<uint8_t, Host::SpdImage>> Dimms);
  // Installs the policy and runs MemoryInitMain in one boot; returns its status.
  EFI_STATUS RunMemoryInit(EFI_BOOT_MODE Mode = BOOT_WITH_FULL_CONFIGURATION);
  // The 0xDDxx and 0x00xx codes the engine wrote, in order.
  std::vector<uint16_t> EngineCodes() const;
  // A context for unit tests: host services from the policy, windows of the board.
  MEMORY_INIT_CONTEXT *NewContext();
  // Compares Text with the golden file Name of this folder's Golden/ (rewritten
  // first when QX_REGENERATE_GOLDEN is set).
  static void ExpectGolden(const std::string &Name, const std::string &Text);

  // Off (a test class that reads no trace sets it in its constructor): the
  // machines the fixture builds record nothing, which makes a boot faster.
  bool Traced = true;
  MemoryPolicy Pol;
  Host::Smbus *Bus = nullptr;
  std::unique_ptr<Host::MemoryModels> Mem;
  std::vector<uint8_t> PolicyBytes;
  std::unique_ptr<MEMORY_INIT_CONTEXT> Ctx;
  TRAINING_PASS_RECORD Pass{};
  MEMORY_INIT_HOST_SERVICES Services{};
};
