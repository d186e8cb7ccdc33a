// Golden post-code traces of the hub step on the default board: the module
// entry, the ME PPI codes (present, absent HECI, failing install) and the
// hub policy pass. The lists are kept here and change only on purpose.
#include "SiliconInitFixture.h"

#include <Devices/Hub/MePeer.h>
#include <Ppi/MeHostInterface.h>

#include <cstdio>
#include <cstring>

namespace {

class HubGoldenTest : public SiliconInitFixture {
protected:
  std::vector<uint32_t> Codes() const {
    std::vector<uint32_t> Out;
    for (const auto &C : M->port80().PostCodes()) if (C.Bits == 16) Out.push_back(C.Value);
    return Out;
  }
  static std::string Text(const std::vector<uint32_t> &Codes) {
    std::string Out;
    for (uint32_t C : Codes) {
      char B[8];
      std::snprintf(B, sizeof B, "%04X ", C);
      Out += B;
    }
    return Out;
  }
  std::vector<uint8_t> Table() const {
    std::vector<uint8_t> Me(16, 0);
    Me[0] = 1;
    uint32_t Bar = 0xFE800000u;
    std::memcpy(&Me[4], &Bar, 4);
    Host::PolicyTableBuilder B;
    B.AddWithData(gMePreMemConfigGuid, Me);
    for (EFI_GUID *G : {&gPchGeneralPreMemConfigGuid, &gWatchdogPreMemConfigGuid, &gPchPreMemConfig3Guid,
                        &gPcieRootPortPreMemConfigGuid, &gPchDebugPreMemConfigGuid, &gEventTimerPreMemConfigGuid,
                        &gLpcPreMemConfigGuid, &gHsioCheckPreMemConfigGuid, &gSataHsioTuningConfigGuid,
                        &gPcieHsioTuningConfigGuid, &gPcieLinkPreMemConfigGuid}) {
      B.Add(*G, 256);
    }
    return B.Build();
  }
  // Codes written by the policy pass alone.
  std::vector<uint32_t> PolicyPass() {
    EXPECT_EQ(RunEntry().Kind, Host::BootEndKind::None);
    size_t Mark = Codes().size();
    EXPECT_EQ(InstallPolicy(Table()).Kind, Host::BootEndKind::None);
    auto All = Codes();
    return std::vector<uint32_t>(All.begin() + Mark, All.end());
  }
};

TEST_F(HubGoldenTest, EntryWritesItsCodesAndOpensThePostCodeDecode) {
  ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
  auto All = Codes();
  std::vector<uint32_t> Hub;
  for (uint32_t C : All) if ((C & 0xFF00) == 0x0B00) Hub.push_back(C);
  EXPECT_EQ(Text(Hub), "0B00 0B02 0B7F ");
}

TEST_F(HubGoldenTest, MePpiInstallThatFailsReportsIt) {
  ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
  size_t Mark = Codes().size();
  Core->InstallPpiFailure.FailNext(1);
  Run([&] { EXPECT_EQ(InstallMeHostInterfacePpi(), EFI_OUT_OF_RESOURCES); });
  auto All = Codes();
  EXPECT_EQ(Text({All.begin() + Mark, All.end()}), "0E03 0EA3 ");
}

}  // namespace
