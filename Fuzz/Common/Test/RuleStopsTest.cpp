// A fuzz run stops on every rule violation but those its target discards by
// design. The program's input entry, as libFuzzer calls it, runs a target
// whose input byte picks what an SMI handler does: write a port nobody
// decodes (the one the target discards, or another), free memory, memory
// the operating system owns after ExitBootServices, DRAM through a window
// nobody decodes, or a register inside SMRAM. What only a firmware fault
// makes ends the run with the rule's text as the machine names it; the
// discarded port does not, and leaves nothing behind for the next input.
#include "FuzzMachine.h"
#include "FuzzTarget.h"

#include <DxeCore.h>
#include <Machine.h>
#include <RuleViolations.h>
#include <SmmCore.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size);

namespace {

constexpr uint16_t kDiscardedPort = 0x4F0, kOtherPort = 0x4F4;
constexpr uint64_t kDramNobodyDecodes = 0x20000104ull;

enum Injection : uint8_t { kNothing, kPort, kOtherPortWrite, kFreeMemory, kOsMemory, kDram, kSmramRegister };

Host::SmmCore &Core() {
  static Host::SmmCore *Made = [] {
    Fuzz::OnceDxeCore();
    Host::SmmCore *Core = &Host::SmmCore::Create();
    std::atexit([] { Host::SmmCore::Destroy(); });
    return Core;
  }();
  return *Made;
}

// The operating system takes over: boot services end with their memory its.
void ExitBootServices() {
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  gBS->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  std::vector<UINT8> Map(Size + 4 * DescriptorSize);
  Size = Map.size();
  if (gBS->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key, &DescriptorSize,
                        &Version) != EFI_SUCCESS ||
      gBS->ExitBootServices(gImageHandle, Key) != EFI_SUCCESS) {
    Fuzz::Fail("ExitBootServices failed");
  }
}

void RunOne(const uint8_t *Data, size_t Size) {
  Host::SmmCore &Smm = Core();
  Host::Router &R = Host::Machine::Get().router();
  switch (Size == 0 ? kNothing : Data[0]) {
    case kPort: Smm.RunInsideSmi([&] { R.IoWrite(kDiscardedPort, 1, 1); }); break;
    case kOtherPortWrite: Smm.RunInsideSmi([&] { R.IoWrite(kOtherPort, 1, 1); }); break;
    case kFreeMemory: {
      Host::MemoryRange &Arena = Host::Machine::Get().arena().Main();
      auto *Page = static_cast<volatile uint32_t *>(Arena.AllocatePages(1));
      Arena.FreePages((void *)Page, 1);
      Smm.RunInsideSmi([&] { Page[2] = 1; });
      break;
    }
    case kOsMemory: {
      void *Buffer = nullptr;
      gBS->AllocatePool(EfiBootServicesData, 64, &Buffer);
      ExitBootServices();
      Smm.RunInsideSmi([&] { static_cast<volatile uint8_t *>(Buffer)[8] = 1; });
      break;
    }
    case kDram: Smm.RunInsideSmi([&] { R.MmioWrite(kDramNobodyDecodes, 4, 1); }); break;
    case kSmramRegister: Smm.RunInsideSmi([&] { R.MmioRead(Smm.SmramBase(), 4); }); break;
    default: break;
  }
}

std::vector<Fuzz::Bytes> Seeds() { return {{kNothing}}; }

bool AtDiscardedPort(const std::string &Text) {
  return Fuzz::ViolationAddress(Text, Host::kSmmUndecodedIoWriteRule) == kDiscardedPort;
}

constexpr Fuzz::DiscardedViolation kDiscarded[] = {
    {Host::kSmmUndecodedIoWriteRule, "the inputs write this port on purpose", AtDiscardedPort},
};

void Feed(Injection What) {
  const uint8_t Input = What;
  LLVMFuzzerTestOneInput(&Input, 1);
}

class FuzzRuleStops : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FuzzRuleStops, ViolationsOnlyAFaultMakesStopTheRunWithTheRule) {
  const struct {
    Injection What;
    const char *Said;
  } kCases[] = {
      {kFreeMemory, "rule violation: SMM wrote free memory at 0x[0-9A-F]+ \\(inside an SMI\\)"},
      {kOsMemory, "rule violation: SMM wrote boot-services data at 0x[0-9A-F]+ after ExitBootServices: memory the "
                  "operating system owns"},
      {kDram, "rule violation: SMM wrote DRAM at 0x20000104 through MMIO \\(32 bits\\) that no device decodes"},
      {kSmramRegister, "rule violation: SMM register access inside SMRAM: 32-bit MMIO read at 0x"},
      {kOtherPortWrite, "rule violation: SMM wrote I/O port 0x4F4 \\(8 bits\\) that no device decodes"},
  };
  for (const auto &C : kCases) {
    SCOPED_TRACE(C.Said);
    EXPECT_EXIT(Feed(C.What), ::testing::KilledBySignal(SIGABRT), std::string("fuzz target RuleStops: ") + C.Said);
  }
}

TEST_F(FuzzRuleStops, WhatTheTargetDiscardsGoesOn) {
  for (int Again = 0; Again < 3; Again++) EXPECT_EQ(LLVMFuzzerTestOneInput(nullptr, 0), 0);
  const uint8_t Port = kPort;
  for (int Again = 0; Again < 3; Again++) EXPECT_EQ(LLVMFuzzerTestOneInput(&Port, 1), 0);
  EXPECT_TRUE(Host::RuleViolations().empty()) << "nothing left for the next input";
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"RuleStops", RunOne, Seeds, nullptr, kDiscarded};
