// The system-agent fixture with the PEG operation tables built as PegInit
// builds them, for tests that drive single operations.
#pragma once
#include "SaFixture.h"

#include "PegInit.h"

#include <Library/Addr32Lib.h>

class PegFixture : public SaFixture {
protected:
  void SetUp() override { BootBoard("default"); }

  // Runs Body inside a boot with the windows placed, the HOBs built and both tables ready.
  void WithOps(const Blocks &B, const std::function<void(PEG_PORT_OPS &, PEG_PORT *, UINT8)> &Body) {
    RunWith(B, [&] {
      VOID *HostBridge = FindPolicyBlock(&gHostBridgePreMemConfigGuid);
      ProgramSaBars(HostBridge);
      SA_DATA_HOB *SaData = nullptr;
      SA_RESERVED_REGIONS_HOB *Regions = nullptr;
      PEG_DATA_HOB *PegData = nullptr;
      BuildSaHobs(HostBridge, &SaData, &Regions, &PegData);
      PegHob = PegData;
      PEG_PORT_OPS Ops;
      PEG_CONTROLLER_OPS Controller;
      InitPortOps(&Ops);
      InitControllerOps(FindPolicyBlock(&gPcieLinkPreMemConfigGuid), HostBridge, &Controller);
      Ops.Controller = &Controller;
      PEG_PORT Ports[PEG_MAX_PORTS] = {};
      UINT8 Count = 0;
      Ops.EnumeratePorts(&Ops, Ports, &Count);
      Body(Ops, Ports, Count);
    });
  }
  // Runs PegInit as the agent's step calls it; with Saved, the platform hands back that PEG data.
  void RunPegInit(const Blocks &B, const PEG_DATA_HOB_DATA *Saved = nullptr) {
    RunWith(B, [&] {
      if (Saved != nullptr) HandBack(*Saved);
      VOID *HostBridge = FindPolicyBlock(&gHostBridgePreMemConfigGuid);
      ProgramSaBars(HostBridge);
      SA_DATA_HOB *SaData = nullptr;
      SA_RESERVED_REGIONS_HOB *Regions = nullptr;
      PEG_DATA_HOB *PegData = nullptr;
      BuildSaHobs(HostBridge, &SaData, &Regions, &PegData);
      PegInit(HostBridge, FindPolicyBlock(&gPcieLinkPreMemConfigGuid));
    });
  }
  // Copies Data into this boot's pool and points the installed PCIe link block's +112 at it.
  void HandBack(const PEG_DATA_HOB_DATA &Data) {
    VOID *Copy = nullptr;
    ASSERT_EQ(Core->AllocatePool(sizeof(Data), &Copy), EFI_SUCCESS);
    std::memcpy(Copy, &Data, sizeof(Data));
    uint32_t Address = PtrToAddr32(Copy);
    std::memcpy(InstalledBlock(&gPcieLinkPreMemConfigGuid) + PCIECFG_PEG_SAVED_DATA, &Address, 4);
  }
  const PEG_DATA_HOB_DATA *PegData() {
    return reinterpret_cast<const PEG_DATA_HOB_DATA *>(HobData(gPegDataHobGuid));
  }
  // PCIe link block fields.
  static void SetPortMode(Blocks &B, int Port, uint32_t Mode) {
    uint32_t V = Get32(B.PcieLink, PCIECFG_PEG_PORTS);
    Put32(B.PcieLink, PCIECFG_PEG_PORTS, (V & ~(3u << (10 + 2 * Port))) | (Mode << (10 + 2 * Port)));
  }
  static void SetPhase3(Blocks &B, int Port, uint32_t Method) {
    uint32_t V = Get32(B.PcieLink, PCIECFG_PEG_EQ);
    Put32(B.PcieLink, PCIECFG_PEG_EQ, (V & ~(7u << (18 + 3 * Port))) | (Method << (18 + 3 * Port)));
  }
  static uint32_t Get32(const std::vector<uint8_t> &Block, size_t Offset) {
    uint32_t V = 0;
    std::memcpy(&V, &Block[Offset], 4);
    return V;
  }
  // Register of PEG port P (its configuration space as the model keeps it).
  uint32_t PortReg(int P, uint32_t Offset, uint32_t Width = 4) const { return uint32_t(Sa.PegPort[P]->Get(Offset, Width)); }
  uint32_t Mch(uint32_t Offset) { return uint32_t(M->router().MmioRead(AddressMap::kMchBarDefault + Offset, 4)); }
  PEG_DATA_HOB *PegHob = nullptr;
  uint8_t Deven() const { return uint8_t(Sa.HostBridge->DeviceEnable()); }
};
