// A machine with a board's processor, hub and system-agent models and a PEI
// core, that runs the agent's windows, HOBs and the PEG training in one boot:
// for the benchmark and the fuzz target, which build it once per process.
#pragma once
#include <Machine.h>
#include <PeiCore.h>
#include <Boards/Board.h>
#include <Devices/Cpu/CpuModels.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Sa/SaModels.h>
#include <Library/Addr32Lib.h>
#include <Ppi/MemoryInitPolicy.h>

#include "PegInit.h"

#include <cstring>
#include <memory>
#include <optional>

namespace PegBench {

struct Bench {
  Host::Machine *M = nullptr;
  Host::Hub *Hub = nullptr;
  Host::SaModels Sa;
  Host::BoardDescription Board;

  Bench(Host::Machine &Machine, const Host::BoardDescription &B) : M(&Machine), Board(B) {
    Hub = &Host::InstallHub(Machine, B.Hub);
    Host::InstallCpuModels(Machine, *Hub, B.Cpu);
    Sa = Host::InstallSa(Machine, *Hub, B.Sa);
  }

  // The agent's blocks with the board's fields and this PEG policy.
  std::vector<uint8_t> Table(const Host::PegPolicySettings &Peg) const {
    std::vector<uint8_t> HostBridge(HOST_BRIDGE_PREMEM_CONFIG_SA_SIZE, 0), Graphics(GRAPHICS_PREMEM_CONFIG_SA_SIZE, 0);
    Host::FillSaPolicy(Board.Sa, HostBridge, Graphics);
    uint32_t MchBar = AddressMap::kMchBarDefault;
    std::memcpy(&HostBridge[HBCFG_MCHBAR], &MchBar, 4);
    Host::SaBoardSettings Settings = Board.Sa;
    Settings.PegPolicy = Peg;
    std::vector<uint8_t> Link(28, 0);
    Host::FillPegPolicy(Settings, Link);
    auto Fields = [](const std::vector<uint8_t> &Block) { return std::vector<uint8_t>(Block.begin() + 28, Block.end()); };
    Host::PolicyTableBuilder T;
    T.AddWithData(gHostBridgePreMemConfigGuid, Fields(HostBridge));
    T.AddWithData(gGraphicsPreMemConfigGuid, Fields(Graphics));
    T.AddWithData(gPcieLinkPreMemConfigGuid, Fields(Link));
    T.Add(gCpuMemoryInitConfigGuid, 64);
    T.Add(gTxtPreMemConfigGuid, 64);
    return T.Build();
  }

  // One boot up to the end of the PEG training; Saved: the 32 bytes the platform hands back.
  // Returns the PEG data HOB's bytes.
  std::vector<uint8_t> RunPegInit(const std::vector<uint8_t> &PolicyTable, const std::vector<uint8_t> *Saved) {
    Host::PeiPlatformData Data;
    Data.SiliconPolicy = PolicyTable;
    auto Item = Host::PlatformStandIn("SiliconPolicy", Data);
    auto Core = std::make_unique<Host::PeiCore>();
    std::vector<uint8_t> Out;
    M->RunBoot([&] {
      Core->RunPeim(*Item);
      VOID *HostBridge = FindPolicyBlock(&gHostBridgePreMemConfigGuid);
      VOID *Link = FindPolicyBlock(&gPcieLinkPreMemConfigGuid);
      if (HostBridge == nullptr || Link == nullptr) return;
      ProgramSaBars(HostBridge);
      SA_DATA_HOB *SaData = nullptr;
      SA_RESERVED_REGIONS_HOB *Regions = nullptr;
      PEG_DATA_HOB *PegData = nullptr;
      BuildSaHobs(HostBridge, &SaData, &Regions, &PegData);
      if (Saved != nullptr) {
        VOID *Copy = nullptr;
        if (EFI_ERROR(Core->AllocatePool(Saved->size(), &Copy))) return;
        std::memcpy(Copy, Saved->data(), Saved->size());
        uint32_t Address = PtrToAddr32(Copy);
        std::memcpy(static_cast<uint8_t *>(Link) + PCIECFG_PEG_SAVED_DATA, &Address, 4);
      }
      PegInit(HostBridge, Link);
      if (PegData != nullptr) {
        const uint8_t *Bytes = reinterpret_cast<const uint8_t *>(&PegData->Data);
        Out.assign(Bytes, Bytes + sizeof(PegData->Data));
      }
    });
    Core.reset();
    return Out;
  }
};

}  // namespace PegBench
