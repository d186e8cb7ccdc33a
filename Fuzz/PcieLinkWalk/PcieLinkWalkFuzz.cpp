// The capability walks and the link programming over configuration spaces a
// hot-plugged device controls: a root port at 0:28.0 and the function below
// it take their first 512 configuration bytes from the input (lists that
// loop, point into the header or run off the end), then the SMM link
// programming and the ASPM request's walk must end on every input.
//
// Input: a 44-byte root-port policy, then 512 bytes of the root port's
// configuration space, then 512 bytes of the function's (missing bytes read 0).
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include <Devices/Hub/HubBoard.h>
#include <Devices/Sa/PciFunctionModel.h>
#include <Library/SmmServicesTableLib.h>
#include <SmmCore.h>

#include "ChipsetInit.h"

UINT32 SetLinkAspm(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Value);

namespace {

constexpr size_t kSpace = 512;

struct Bench {
  Host::PciFunctionModel *Port;
  Host::PciFunctionModel *Below;
};

Bench &Once() {
  static Bench B = [] {
    Host::Machine &M = Fuzz::OnceMachine();
    Host::InstallHub(M, Host::HubProfile::Named("default"));
    Host::PciFunctionSpec Port{"rp", 28, 0, 0x8086, 0xA290, 0x060400};
    Port.Below = {Host::PciFunctionSpec{"ep", 0, 0, 0x8086, 0x1539, 0x020000}};
    Host::PciSubtree Tree = Host::InstallPciFunction(M, Port);
    Host::SmmCore::Create();
    gSmst = Host::SmmCore::Get().Smst();
    mLinkConfig = {};
    mLinkConfig.HasPolicies = TRUE;
    mLinkConfig.HasTempBus = TRUE;
    mLinkConfig.TempSecondaryBus = 1;
    mLinkConfig.TempSubordinateBus = 1;
    return Bench{Tree.Functions[0], Tree.Functions[1]};
  }();
  return B;
}

void Fill(Host::PciFunctionModel &F, const uint8_t *Data, size_t Size) {
  for (uint32_t Offset = 0; Offset < 0x1000; Offset += 4) F.Set(Offset, 4, 0);
  for (size_t I = 0; I < Size && I < kSpace; I++) F.Set(I, 1, Data[I]);
}

void RunOne(const uint8_t *Data, size_t Size) {
  Bench &B = Once();
  ROOT_PORT_PM_POLICY Policy{};
  std::memcpy(&Policy, Data, std::min(Size, sizeof(Policy)));
  size_t At = std::min(Size, sizeof(Policy));
  Fill(*B.Port, Data + At, Size - At);
  At = std::min(Size, At + kSpace);
  Fill(*B.Below, Data + At, Size - At);
  // The routed topology needs the port's own bus numbers: keep them sane half the time.
  if (Size > 0 && (Data[0] & 1)) B.Port->Set(0x18, 4, 0x00010100);
  Fuzz::ClearLogs(Fuzz::OnceMachine());
  (void)FindPcieCapability(0, 28, 0);
  (void)FindPcieCapability(1, 0, 0);
  (void)FindPcieExtendedCapability(0, 28, 0, 0x1E);
  (void)FindPcieExtendedCapability(1, 0, 0, 0x18);
  (void)ProgramRootPortLinkPm(28, 0, &Policy, nullptr);
  (void)ProgramHotPluggedPort(0, 28, 0, TRUE);
  (void)SetLinkAspm(0, 28, 0, 2);
  (void)SetLinkAspm(1, 0, 0, 2);
}

// A PCI Express capability at 0x40 and L1 PM Substates and LTR capabilities.
Fuzz::Bytes Function(bool Bridge, uint8_t Next, uint32_t ExtendedNext) {
  Fuzz::Bytes B(kSpace, 0);
  B[0] = 0x86; B[1] = 0x80;
  B[6] = 0x10;
  B[0x0B] = Bridge ? 0x06 : 0x02;
  B[0x0A] = Bridge ? 0x04 : 0x00;
  B[0x0E] = Bridge ? 0x01 : 0x00;
  B[0x34] = 0x40;
  B[0x40] = 0x10; B[0x41] = Next;
  B[0x44] = 0x01; B[0x45] = 0x80;           // 256 bytes, role based
  B[0x4D] = 0x0C; B[0x4E] = 0x04;           // ASPM, clock PM
  B[0x5A] = 0x40; B[0x52] = 0x00; B[0x53] = 0x30;
  B[0x65] = 0x08;                           // LTR
  uint32_t L1 = 0x1E | (1u << 16) | (ExtendedNext << 20);
  std::memcpy(&B[0x100], &L1, 4);
  B[0x104] = 0x1F;
  return B;
}

std::vector<Fuzz::Bytes> Seeds() {
  Fuzz::Bytes Policy(44, 0);
  Policy[4] = 4;   // ASPM automatic
  Policy[5] = 1;   // LTR
  std::vector<Fuzz::Bytes> Out;
  for (auto [Next, ExtNext] : {std::pair<uint8_t, uint32_t>{0, 0}, {0x40, 0x100}, {0xFF, 0xFFC}}) {
    Fuzz::Bytes In = Policy;
    In[0] |= 1;
    Fuzz::Bytes Port = Function(true, Next, ExtNext), Below = Function(false, Next, ExtNext);
    In.insert(In.end(), Port.begin(), Port.end());
    In.insert(In.end(), Below.begin(), Below.end());
    Out.push_back(In);
  }
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"PcieLinkWalk", RunOne, Seeds};
