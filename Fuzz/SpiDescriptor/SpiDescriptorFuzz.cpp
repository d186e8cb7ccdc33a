// The SPI flash descriptor as SiliconInitPei reads it through the controller:
// the input is the flash's descriptor region (its first 4 KB), which anyone
// who can write the flash controls. InitSpiInstance takes the component and
// strap layout from it, the controller takes the regions from it, and every
// SPI_FLASH_PPI read then runs on those numbers.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include <Devices/Hub/HubBoard.h>
#include <PeiCore.h>

#include "SiliconInit.h"

namespace {

constexpr size_t kDescriptorRegion = 0x1000;

struct Bench {
  Host::Machine *M;
  Host::Hub *H;
  std::unique_ptr<Host::PeiCore> Core;
};

Bench &Once() {
  static Bench *B = [] {
    auto *Made = new Bench;
    Made->M = &Fuzz::OnceMachine();
    Made->H = &Host::InstallHub(*Made->M, Host::HubProfile::Named("default"));
    Made->Core = std::make_unique<Host::PeiCore>();
    // The module's entry places the controller and the ACPI block as in a boot.
    Made->M->RunBoot([&] {
      Made->Core->RunPeim({"SiliconInitPei", {}, [](EFI_PEI_FILE_HANDLE File, CONST EFI_PEI_SERVICES **Services) {
                             return SiliconInitEntry(File, Services);
                           }});
    });
    return Made;
  }();
  return *B;
}

void Exercise(SPI_FLASH_INSTANCE &Instance) {
  SPI_FLASH_PPI *Spi = &Instance.SpiPpi;
  std::vector<UINT8> Buffer(0x400);
  for (UINT32 Region = 0; Region <= SpiRegionMax; Region++) {
    UINT32 Base = 0, Size = 0;
    EFI_STATUS Status = Spi->GetRegionInfo(Spi, SPI_REGION_TYPE(Region), &Base, &Size);
    if (Region >= SpiRegionMax) Fuzz::Expect(Status == EFI_INVALID_PARAMETER, "region past the last one accepted");
    if (EFI_ERROR(Status)) continue;
    Fuzz::Expect(Size != 0 || Region == SpiRegionAll, "a present region of size 0");
    // The first and the last bytes of the region, and one past it.
    std::vector<UINT8> Small(16);
    Spi->ReadFlash(Spi, SPI_REGION_TYPE(Region), 0, UINT32(Small.size()), Small.data());
    if (Size >= Small.size()) {
      Spi->ReadFlash(Spi, SPI_REGION_TYPE(Region), Size - UINT32(Small.size()), UINT32(Small.size()), Small.data());
    }
    Fuzz::Expect(Spi->ReadFlash(Spi, SPI_REGION_TYPE(Region), Size, 1, Small.data()) != EFI_SUCCESS,
                 "read past the end of a region");
  }
  // Straps: the length first, then as much as the descriptor says there is.
  for (auto Read : {Spi->ReadPchSoftStrap, Spi->ReadCpuSoftStrap}) {
    UINT8 Length[2] = {};
    if (EFI_ERROR(Read(Spi, 0, 0, Length))) continue;
    UINT32 Bytes = UINT32(Length[0] | (Length[1] << 8));
    std::vector<UINT8> Strap(Bytes + 1);
    if (Bytes != 0) Read(Spi, 0, Bytes, Strap.data());
    Fuzz::Expect(Read(Spi, 0, Bytes + 1, Strap.data()) == EFI_INVALID_PARAMETER, "strap read past its length");
  }
  UINT8 Id[3];
  Spi->ReadJedecId(Spi, 0, 3, Id);
  Spi->ReadJedecId(Spi, 1, 3, Id);
  UINT8 Sfdp[8];
  Spi->ReadSfdp(Spi, 0, 0, 8, Sfdp);
  Spi->ReadSfdp(Spi, 1, 0, 8, Sfdp);
}

void RunOne(const uint8_t *Data, size_t Size) {
  Bench &B = Once();
  Fuzz::ClearLogs(*B.M);
  auto &Flash = B.M->flash().Data();
  size_t Count = Size < kDescriptorRegion ? Size : kDescriptorRegion;
  std::memcpy(Flash.data(), Data, Count);
  std::memset(Flash.data() + Count, 0xFF, kDescriptorRegion - Count);
  B.H->spi().ClearCycles();

  Host::BootEndRecord End = B.M->RunBoot([&] {
    SPI_FLASH_INSTANCE Instance;
    std::memset(&Instance, 0, sizeof Instance);
    Fuzz::Expect(InitSpiInstance(&Instance) == EFI_SUCCESS, "InitSpiInstance failed");
    Fuzz::Expect(Instance.FlashSize <= 0x08000000u, "flash larger than the address space");
    Fuzz::Expect(Instance.ComponentCountMinusOne <= 1, "more than two components");
    if (Instance.ComponentCountMinusOne == 1) {
      Fuzz::Expect(Instance.Component1Start <= Instance.FlashSize, "second component starts past the flash");
    }
    Exercise(Instance);
  });
  Fuzz::Expect(End.Kind == Host::BootEndKind::None, "reading the flash ended the boot");
}

std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Out;
  auto Descriptor = [&](const Host::FlashLayout &Layout) {
    std::vector<uint8_t> Flash(0x1000000, 0xFF);
    Host::WriteFlashDescriptor(Flash, Layout);
    Out.emplace_back(Flash.begin(), Flash.begin() + kDescriptorRegion);
  };
  Descriptor(Host::HubProfile::Named("default").Flash);
  Descriptor(Host::HubProfile::Named("lowpower").Flash);
  Host::FlashLayout Two;
  Two.Components = 2;
  Two.Density0 = 4;
  Two.Density1 = 4;
  Two.Regions[4] = {0x00F00000, 0x00F0FFFF, true};
  Descriptor(Two);
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"SpiDescriptor", RunOne, Seeds};
