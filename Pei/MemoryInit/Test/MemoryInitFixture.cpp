/*
 * Sets up a simulated machine with DIMMs and memory models, and gives tests two ways into the
 * memory code: a full run from a policy table, or a bare context for calling single steps. Policy
 * values live in raw byte blocks that tests edit by offset; RunMemoryInit turns them into a table,
 * while NewContext copies the platform block directly, so edits must come before either call. Host
 * service addresses belong to the running machine and are fetched again for each table or context.
 * Text results are compared with golden files.
 */
#include "MemoryInitFixture.h"

#include <Ppi/MemoryInitPolicy.h>
#include <Ppi/SiliconInitPolicy.h>
#include <Library/Addr32Lib.h>
#include <CpuPreMem.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

MemoryPolicy::MemoryPolicy() {
  Put<uint32_t>(SaPlatform, MEMCFG_STEP_ENABLES, 0xFFFFFFFFu);
  SaPlatform[MEMCFG_STEP_ENABLES2] = 0x0F;
  Put<uint32_t>(SaPlatform, MEMCFG_REFERENCE_CLOCK_HZ, 100000000u);
  Put<uint16_t>(SaPlatform, MEMCFG_CONFIG_ADDRESS_PORT, AddressMap::kPciConfigAddressPort);
  Put<uint16_t>(SaPlatform, MEMCFG_CONFIG_DATA_PORT, AddressMap::kPciConfigDataPort);
  HostBridge[HBCFG_SPD_ADDRESSES + 0] = 0xA0;   // channel 0, DIMM 0 at 0x50
  HostBridge[HBCFG_SPD_ADDRESSES + 2] = 0xA4;   // channel 1, DIMM 0 at 0x52
  Put<uint32_t>(HostBridge, HBCFG_MCHBAR, AddressMap::kMchBarDefault);
  // In bytes, unlike the MB values in the context's inputs: 8 << 20 is 0x800000.
  Put<uint32_t>(HostBridge, HBCFG_TSEG_SIZE, 8u << 20);
  Put<uint16_t>(HostBridge, HBCFG_MMIO_SIZE, 2048);   // the machine's 2 GB of low DRAM
  Put<uint64_t>(Platform, MIPCFG_PEI_MEMORY_SIZE, 64ull << 20);
  // Build only looks at whether an entry is zero, so a test can clear one to leave that service
  // out.
  Services = Host::MemoryHostServiceSlots();
}

std::vector<uint8_t> MemoryPolicy::Build() const {
  // Service addresses are handles of the running machine: take them now.
  std::vector<uint8_t> Platform = this->Platform;
  auto Slots = Host::MemoryHostServiceSlots();
  for (size_t I = 0; I < Slots.size(); I++) {
    // A cleared entry stays 0; any other is replaced by the current address, as the one stored by
    // the constructor may belong to an earlier machine. The local Platform is a copy, so the
    // policy itself stays unchanged.
    uint32_t Value = Services[I] == 0 ? 0 : Slots[I];
    // Skips slots that would not fit completely into a shortened platform block.
    if (Platform.size() >= MIPCFG_HOST_SERVICES + 4 * I + 4) Put<uint32_t>(Platform, MIPCFG_HOST_SERVICES + 4 * I, Value);
  }
  Host::PolicyTableBuilder B;
  // Field offsets count from the start of the block, including its first 28 bytes, which are
  // dropped here; each block must be at least that long.
  auto Fields = [](const std::vector<uint8_t> &Block) { return std::vector<uint8_t>(Block.begin() + 28, Block.end()); };
  if (WithSaPlatform) B.AddWithData(gSaPlatformPreMemConfigGuid, Fields(SaPlatform));
  B.AddWithData(gHostBridgePreMemConfigGuid, Fields(HostBridge));
  B.AddWithData(gMemoryInitPlatformConfigGuid, Fields(Platform));
  B.AddWithData(gGraphicsPreMemConfigGuid, Fields(Graphics));
  if (WithMemoryInit) B.AddWithData(gCpuMemoryInitConfigGuid, Fields(MemoryInit));
  return B.Build();
}

// Chooses the steps to veto; a step not listed falls to the default and is left alone.
bool MemoryInitFixture::IsSweepStep(uint32_t StepId) {
  switch (StepId) {
    case STEP_ID_TRAIN_DIMM_TERMINATION:
    case STEP_ID_OPTIMIZE_WRITE_EQUALIZATION:
    case STEP_ID_OPTIMIZE_WRITE_DRIVE_UP_DOWN:
    case STEP_ID_TRAIN_COMMAND_VREF_EARLY:
    case STEP_ID_OPTIMIZE_COMMAND_DRIVE:
    case STEP_ID_TRAIN_COMMAND_VREF:
    case STEP_ID_OPTIMIZE_COMMAND_SLEW:
    case STEP_ID_TRAIN_COMMAND_TIMING:
      return true;
    default: return false;
  }
}

void MemoryInitFixture::SetUp() {
  SiliconInitFixture::SetUp();
  BootWithDimms({{0x50, Host::MakeDdr4Spd()}, {0x52, Host::MakeDdr4Spd()}});
  Host::SetMemoryStepVeto(IsSweepStep);
}

void MemoryInitFixture::TearDown() {
  Host::ResetMemoryHostServices();
  // The models were installed on the machine, so they go before the base class tears it down.
  Mem.reset();
  SiliconInitFixture::TearDown();
}

void MemoryInitFixture::BootWithDimms(std::vector<std::pair<uint8_t, Host::SpdImage>> Dimms) {
  // Releases the models of the previous machine before Boot replaces it.
  Mem.reset();
  Boot(Host::HubProfile::Named("default"));
  if (!Traced) M->trace().EnableAll(false);
  Bus = &Host::InstallSmbus(*M);
  Host::MemoryModelSettings S;
  S.Dimms = std::move(Dimms);
  Mem = Host::InstallMemoryModels(*M, *H, Bus, S);
}

EFI_STATUS MemoryInitFixture::RunMemoryInit(EFI_BOOT_MODE Mode) {
  PolicyBytes = Pol.Build();
  Core->SetBootMode(Mode);
  InstallPolicy(PolicyBytes);
  // A run that ends early leaves this value, so it cannot pass for success.
  EFI_STATUS Status = EFI_ABORTED;
  auto End = Run([&] { Status = MemoryInitMain(nullptr); });
  EXPECT_EQ(End.Kind, Host::BootEndKind::None) << End.Reason;
  return Status;
}

std::vector<uint16_t> MemoryInitFixture::EngineCodes() const {
  std::vector<uint16_t> Codes;
  for (const auto &Code : M->port80().PostCodes()) {
    uint32_t V = Code.Value;
    // Only 16-bit writes count, with 0xDD in the high byte or one of two fixed values: 0xDD12 is
    // kept, an 8-bit 0x55 is not.
    if (Code.Bits == 16 && ((V & 0xFF00) == 0xDD00 || V == 0x0055 || V == 0x00D5)) Codes.push_back(uint16_t(V));
  }
  return Codes;
}

// Static because RecordPrmrr is a plain function and has no fixture to store into. The list
// outlives a test, so NewContext clears it.
std::vector<std::pair<uint32_t, uint32_t>> &MemoryInitFixture::PrmrrCalls() {
  static std::vector<std::pair<uint32_t, uint32_t>> Calls;
  return Calls;
}

namespace {
VOID EFIAPI RecordPrmrr(UINT32 Base, UINT32 Size) { MemoryInitFixture::PrmrrCalls().push_back({Base, Size}); }
}  // namespace

MEMORY_INIT_CONTEXT *MemoryInitFixture::NewContext() {
  Ctx = std::make_unique<MEMORY_INIT_CONTEXT>();
  std::memset(Ctx.get(), 0, sizeof *Ctx);
  std::memset(&Pass, 0, sizeof Pass);
  std::memset(&Services, 0, sizeof Services);
  auto Slots = Host::MemoryHostServiceSlots();
  VOID **Table = reinterpret_cast<VOID **>(&Services);
  for (size_t I = 0; I < Slots.size(); I++) Table[I] = Slots[I] ? HostAddr32ToPtr(Slots[I]) : nullptr;
  // Slot 44, which MemoryInitMain fills from the processor code: recorded here.
  PrmrrCalls().clear();
  Services.ProgramPrmrr = RecordPrmrr;
  Ctx->Inputs.HostServices = &Services;
  Ctx->PassRecord = &Pass;
  Pass.Size = TRAINING_PASS_RECORD_SIZE;
  Ctx->Outputs.Size = MEMORY_INIT_OUTPUTS_SIZE;
  Ctx->Inputs.MchBarBase = AddressMap::kMchBarDefault;
  Ctx->Inputs.EventTimerBase = AddressMap::kHpetBase;
  Ctx->Inputs.PcieBase = AddressMap::kPciExpressBase;
  Ctx->Inputs.ConfigAddressPort = 0xCF8;
  Ctx->Inputs.ConfigDataPort = 0xCFC;
  std::memcpy(Ctx->MemoryConfig, Pol.SaPlatform.data(), 244);
  return Ctx.get();
}

void MemoryInitFixture::ExpectGolden(const std::string &Name, const std::string &Text) {
  const std::string File = std::string(QX_MEMORY_INIT_GOLDEN) + "/" + Name;
  const char *Regenerate = std::getenv("QX_REGENERATE_GOLDEN");
  // Unset, empty and "0" all mean compare only. After regenerating, the file is read back and
  // compared too, so a failed write is noticed.
  if (Regenerate != nullptr && *Regenerate != '\0' && std::string(Regenerate) != "0") {
    // The temporary stream closes at the end of the statement, so the text is on disk before it is
    // read. Binary mode keeps line ends the same on every host.
    std::ofstream(File, std::ios::binary) << Text;
  }
  std::ifstream In(File, std::ios::binary);
  ASSERT_TRUE(In.good()) << File << " is missing: regenerate with QX_REGENERATE_GOLDEN=1";
  std::stringstream Golden;
  Golden << In.rdbuf();
  EXPECT_EQ(Golden.str(), Text) << "differs from " << File << " (regenerate on purpose with QX_REGENERATE_GOLDEN=1)";
}
