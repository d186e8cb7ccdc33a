// The silicon-init fixture with a board's processor and system-agent models,
// and policy tables carrying the system agent's blocks.
#pragma once
#include "SiliconInitFixture.h"

#include <Boards/Board.h>
#include <Devices/Cpu/CpuModels.h>
#include <Devices/Sa/SaModels.h>

#include "SaPreMem.h"

class SaFixture : public SiliconInitFixture {
protected:
  void SetUp() override { BootBoard("lowpower"); }

  void BootBoard(const std::string &Name, std::function<void(Host::BoardDescription &)> Adjust = {}) {
    Board = *Host::FindBoard(Name);
    if (Adjust) Adjust(Board);
    Boot(Board.Hub);
    Cpu = Host::InstallCpuModels(*M, *H, Board.Cpu);
    Sa = Host::InstallSa(*M, *H, Board.Sa);
  }

  // The blocks the step reads. Edit changes the host-bridge and graphics
  // blocks (header included) before they are added.
  struct Blocks {
    std::vector<uint8_t> HostBridge, Graphics, PcieLink, MemoryInit, Txt;
    bool WithHostBridge = true;
  };
  Blocks DefaultBlocks() const {
    Blocks B;
    B.HostBridge.assign(HOST_BRIDGE_PREMEM_CONFIG_SA_SIZE, 0);
    B.Graphics.assign(GRAPHICS_PREMEM_CONFIG_SA_SIZE, 0);
    Host::FillSaPolicy(Board.Sa, B.HostBridge, B.Graphics);
    Put32(B.HostBridge, HBCFG_MCHBAR, AddressMap::kMchBarDefault);
    B.PcieLink.assign(PCIE_LINK_PREMEM_CONFIG_DMI_SIZE + 2, 0);
    Host::FillPegPolicy(Board.Sa, B.PcieLink);
    B.MemoryInit.assign(64, 0);
    B.Txt.assign(64, 0);
    return B;
  }
  static std::vector<uint8_t> Table(const Blocks &B) {
    auto Fields = [](const std::vector<uint8_t> &Block) { return std::vector<uint8_t>(Block.begin() + 28, Block.end()); };
    Host::PolicyTableBuilder T;
    if (B.WithHostBridge) T.AddWithData(gHostBridgePreMemConfigGuid, Fields(B.HostBridge));
    T.AddWithData(gGraphicsPreMemConfigGuid, Fields(B.Graphics));
    T.AddWithData(gPcieLinkPreMemConfigGuid, Fields(B.PcieLink));
    T.AddWithData(gCpuMemoryInitConfigGuid, Fields(B.MemoryInit));
    T.AddWithData(gTxtPreMemConfigGuid, Fields(B.Txt));
    return T.Build();
  }

  // Installs the policy and runs the step; the post codes of this run are kept.
  EFI_STATUS RunStep(const Blocks &B) {
    InstallPolicy(Table(B));
    M->port80().Clear();
    EFI_STATUS Status = EFI_DEVICE_ERROR;
    Run([&] { Status = SaPreMemInit(); });
    return Status;
  }
  // Runs Body inside the boot with the policy of B installed.
  void RunWith(const Blocks &B, const std::function<void()> &Body) {
    InstallPolicy(Table(B));
    Run(Body);
  }

  std::vector<uint32_t> PostCodes() const {
    std::vector<uint32_t> Codes;
    for (const auto &Code : M->port80().PostCodes()) Codes.push_back(Code.Value);
    return Codes;
  }
  // The installed policy's block (header first), or nullptr.
  uint8_t *InstalledBlock(EFI_GUID *Guid) {
    VOID *Table = nullptr;
    if (EFI_ERROR(Core->LocatePpi(&gSiliconInitPolicyPpiGuid, 0, nullptr, &Table))) return nullptr;
    VOID *Block = nullptr;
    return EFI_ERROR(LookupPolicyBlock(Table, Guid, &Block)) ? nullptr : static_cast<uint8_t *>(Block);
  }
  // The data of the first GUID HOB of Guid, or nullptr.
  const uint8_t *HobData(const EFI_GUID &Guid) {
    EFI_PEI_HOB_POINTERS Hob;
    Hob.Raw = static_cast<UINT8 *>(Core->HobList());
    while (!END_OF_HOB_LIST(Hob.Raw)) {
      if (Hob.Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && SameGuid(Hob.Guid->Name, Guid)) {
        return reinterpret_cast<const uint8_t *>(Hob.Guid + 1);
      }
      Hob.Raw = static_cast<UINT8 *>(GET_NEXT_HOB(Hob.Raw));
    }
    return nullptr;
  }
  // Register writes of the trace (kind, address, value) between two marks.
  std::vector<Host::TraceEvent> Writes(Host::TraceKind Kind, size_t From = 0) const {
    std::vector<Host::TraceEvent> Out;
    const auto &Events = M->trace().Events();
    for (size_t I = From; I < Events.size(); I++) {
      if (Events[I].Kind == Kind && Events[I].Write) Out.push_back(Events[I]);
    }
    return Out;
  }
  static void Put32(std::vector<uint8_t> &Block, size_t Offset, uint32_t Value) {
    if (Block.size() < Offset + 4) Block.resize(Offset + 4, 0);
    std::memcpy(&Block[Offset], &Value, 4);
  }
  static void Put16(std::vector<uint8_t> &Block, size_t Offset, uint16_t Value) {
    if (Block.size() < Offset + 2) Block.resize(Offset + 2, 0);
    std::memcpy(&Block[Offset], &Value, 2);
  }

  Host::BoardDescription Board;
  Host::CpuModels Cpu;
  Host::SaModels Sa;
};
