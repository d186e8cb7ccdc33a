/*
 * Builds the simulated machine that the module's tests run on and runs PEIMs on it. Boot makes a
 * new machine, hub and PEI core, while Reboot keeps the machine and hub and replaces only the
 * core. RunEntry and InstallPolicy go through RunBoot, whose record says how the boot ended. The
 * other helpers use the current core directly, so Boot must come first.
 */
#include "SiliconInitFixture.h"

#include <cstring>

#include <Ppi/MeMemoryInitDoneSent.h>
#include <Ppi/Reset2.h>

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof A) == 0; }

void SiliconInitFixture::Boot(const Host::HubProfile &Profile) {
  // Destroys the old core before the machine it ran on is replaced; the assignment below would
  // keep it until after that.
  Core.reset();
  M = &Host::Machine::Create(Host::BoardProfile::Default());
  H = &Host::InstallHub(*M, Profile);
  Core = std::make_unique<Host::PeiCore>();
}

void SiliconInitFixture::Reboot() {
  Core.reset();
  M->Reboot();
  Core = std::make_unique<Host::PeiCore>();
}

Host::BootEndRecord SiliconInitFixture::RunEntry() {
  return M->RunBoot([&] {
    Core->RunPeim({"SiliconInitPei", {}, [](EFI_PEI_FILE_HANDLE File, CONST EFI_PEI_SERVICES **Services) {
                     return SiliconInitEntry(File, Services);
                   }});
  });
}

Host::BootEndRecord SiliconInitFixture::InstallPolicy(std::vector<uint8_t> Table) {
  Host::PeiPlatformData Data;
  Data.SiliconPolicy = std::move(Table);
  auto Item = Host::PlatformStandIn("SiliconPolicy", Data);
  EXPECT_TRUE(Item.has_value());
  return M->RunBoot([&] { Core->RunPeim(*Item); });
}

void SiliconInitFixture::InstallSkip() {
  // Static because the core's records point to descriptors, so this one must outlive the call.
  static EFI_PEI_PPI_DESCRIPTOR Skip = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                        &gSiliconInitSkipPpiGuid, nullptr};
  ASSERT_EQ(Core->InstallPpi(&Skip), EFI_SUCCESS);
}

std::vector<std::string> SiliconInitFixture::InstalledPpiNames() const {
  struct Named { EFI_GUID *Guid; const char *Name; };
  const Named Known[] = {
      {&gPreResetNotifyPpiGuid, "PreResetNotify"}, {&gPchWatchdogPpiGuid, "PchWatchdog"},
      {&gChipsetResetPpiGuid, "ChipsetReset"},     {&gEfiPeiReset2PpiGuid, "Reset2"},
      {&gSpiFlashPpiGuid, "SpiFlash"},             {&gSiliconInitPolicyPpiGuid, "SiliconPolicy"},
      {&gSiliconInitSkipPpiGuid, "Skip"},
  };
  std::vector<std::string> Names;
  // Names follow the core's record order; a PPI installed twice is listed twice, and an unknown
  // GUID is left out.
  for (const auto &Record : Core->Ppis()) {
    for (const auto &K : Known) {
      if (SameGuid(*Record.Descriptor->Guid, *K.Guid)) Names.push_back(K.Name);
    }
  }
  return Names;
}
