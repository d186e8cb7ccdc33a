// The entry's order of work and the fixed order of the pre-memory sequence.
#include "SiliconInitFixture.h"
#include <Register/AcpiIoRegs.h>

// Declared outside the unnamed namespace, because inside it these names would stand for other
// variables, local to this file.
extern std::vector<std::string> gStepLog;
extern EFI_STATUS gConfigureMeStatus;

namespace {

// What the policy triggers, in order, when the ME configuration succeeds. PchPreMemInit is not in
// the list because the entry runs it before there is a policy.
const std::vector<std::string> kFullSequence = {
    "ConfigureMeDevices", "InstallMeHostInterfacePpi", "PchPreMemPolicyInit", "CpuPreMemInit",
    "PresetSleepTypeS5",  "SaPreMemInit",              "RegisterMemoryInit"};

// The doubles record into program globals: each case starts with an empty
// log and the ME configuration succeeding.
class SequenceTest : public SiliconInitFixture {
protected:
  void SetUp() override {
    // Both globals outlive a test, and FailedMeConfigurationSkipsOnlyTheHostInterface leaves an
    // error behind that would shorten the sequence of a later test.
    gStepLog.clear();
    gConfigureMeStatus = EFI_SUCCESS;
    SiliconInitFixture::SetUp();
  }
};

// The work comes in two parts. The entry runs PchPreMemInit and installs its services, and the
// rest waits until the policy appears. The log is compared after each part, so a step that runs
// too early is seen.
TEST_F(SequenceTest, EntryRegistersServicesThenWaitsForThePolicy) {
  ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
  EXPECT_EQ(gStepLog, std::vector<std::string>{"PchPreMemInit"});
  EXPECT_EQ(InstalledPpiNames(),
            (std::vector<std::string>{"PreResetNotify", "PchWatchdog", "ChipsetReset", "Reset2", "SpiFlash"}));

  ASSERT_EQ(InstallPolicy().Kind, Host::BootEndKind::None);
  std::vector<std::string> Expected = {"PchPreMemInit"};
  Expected.insert(Expected.end(), kFullSequence.begin(), kFullSequence.end());
  EXPECT_EQ(gStepLog, Expected);  // step failures (c, g) stop nothing
}

// The reverse order of events: with the policy already there, the entry alone must bring about the
// whole sequence, 1 + 7 = 8 log lines.
TEST_F(SequenceTest, PolicyAlreadyInstalledRunsTheSequenceWhenTheEntryReturns) {
  ASSERT_EQ(InstallPolicy().Kind, Host::BootEndKind::None);
  ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
  ASSERT_EQ(gStepLog.size(), 1 + kFullSequence.size());
  EXPECT_EQ(gStepLog.back(), "RegisterMemoryInit");
}

TEST_F(SequenceTest, FailedMeConfigurationSkipsOnlyTheHostInterface) {
  gConfigureMeStatus = EFI_NOT_FOUND;
  RunEntry();
  InstallPolicy();
  EXPECT_EQ(gStepLog, (std::vector<std::string>{"PchPreMemInit", "ConfigureMeDevices", "PchPreMemPolicyInit",
                                                "CpuPreMemInit", "PresetSleepTypeS5", "SaPreMemInit",
                                                "RegisterMemoryInit"}));
}

// The skip PPI goes in before the policy, because installing the policy is what starts the steps.
TEST_F(SequenceTest, SkipPpiBeforeThePolicyRunsNoStep) {
  RunEntry();
  InstallSkip();
  InstallPolicy();
  EXPECT_EQ(gStepLog, std::vector<std::string>{"PchPreMemInit"});
  // The services of the entry stay.
  EXPECT_NE(Locate<PCH_WATCHDOG_PPI>(&gPchWatchdogPpiGuid), nullptr);
}

TEST_F(SequenceTest, EntryOrderOnTheHardware) {
  // Drops the accesses made during setup, so that the positions in Lines below count from the
  // entry's first access.
  M->trace().Clear();
  RunEntry();
  // Sideband window reported first, as MMIO with an allocation.
  bool Resource = false, Allocation = false;
  // Walks the HOB list by the length in each header until the end marker. The results are gathered
  // with |= because other HOBs of the same type may stand before or after the wanted one, and a
  // plain assignment would let a later one erase the match.
  for (auto *Hob = static_cast<UINT8 *>(Core->HobList());;) {
    auto *Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    if (Header->HobType == EFI_HOB_TYPE_RESOURCE_DESCRIPTOR) {
      auto *R = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR *>(Hob);
      Resource |= R->ResourceType == EFI_RESOURCE_MEMORY_MAPPED_IO && R->ResourceAttribute == 0x403 &&
                  R->PhysicalStart == AddressMap::kPchSidebandBase && R->ResourceLength == AddressMap::kPchSidebandSize;
    }
    if (Header->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
      auto *A = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION *>(Hob);
      Allocation |= A->AllocDescriptor.MemoryBaseAddress == AddressMap::kPchSidebandBase &&
                     A->AllocDescriptor.MemoryLength == AddressMap::kPchSidebandSize &&
                     A->AllocDescriptor.MemoryType == EfiMemoryMappedIO;
    }
    Hob += Header->HobLength;
  }
  EXPECT_TRUE(Resource);
  EXPECT_TRUE(Allocation);

  // The watchdog check: read, write back, read again; then the SPI BAR.
  std::vector<std::string> Lines;
  for (const auto &E : M->trace().Events()) {
    // Takes both reads and writes of the watchdog port but only writes to PCI function 31.5, whose
    // key is 31 << 3 | 5. Both kinds go into one list, so the indexes below also prove their
    // order.
    if ((E.Kind == Host::TraceKind::Io && E.Address == AddressMap::kPchAcpiBaseDefault + AcpiIoRegs::kWatchdog) ||
        (E.Kind == Host::TraceKind::Pci && E.Write && ((E.Address >> 12) == ((31u << 3 | 5u))))) {
      Lines.push_back(E.ToText());
    }
  }
  // Stops the test here if lines are missing, since the checks below index the first four.
  ASSERT_GE(Lines.size(), 4u);
  EXPECT_NE(Lines[0].find("io.r32 1854"), std::string::npos) << Lines[0];
  EXPECT_NE(Lines[1].find("io.w32 1854 <- 03000000"), std::string::npos) << Lines[1];
  EXPECT_NE(Lines[2].find("io.r32 1854"), std::string::npos) << Lines[2];
  EXPECT_NE(Lines[3].find("00:1f.5"), std::string::npos) << Lines[3];
  // No post code from the entry while PchPreMemInit is not there.
  EXPECT_TRUE(M->port80().Writes().empty());
}

}  // namespace
