// A fresh machine for the power-delivery SMM drivers: the platform SMM
// fixture's machine and cores, the platform stand-ins the drivers locate,
// and the board's controllers on the EC's SMBus (two 16-bit controllers and
// the 8-bit one, at the addresses the controller table expects).
#pragma once
#include <Testing/PlatformSmmFixture.h>

#include <Devices/Pd/PdController.h>
#include <Guid/PiSmmCommunicationRegionTable.h>
#include <Library/PdControllerLib.h>
#include <Protocol/SmmCommunication.h>
#include <Register/PdControllerRegs.h>

#include <cstring>
#include <string>

// Every test of the group runs over PdTableSmm's table; the event and alert
// drivers' tests run over the register access and event drivers too.
EFI_STATUS EFIAPI PdTableEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI PdAccessEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI PdEventEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

class UsbcSmmTest : public PlatformSmmTest {
protected:
  using Kind = Host::PdController::Kind;
  using Message = Host::PdController::Message;

  void SetUp() override {
    PlatformSmmTest::SetUp();
    Pd = &Host::InstallPdControllers(*M, Board, {{Kind::Wide16, 0x40}, {Kind::Wide16, 0x42}, {Kind::Narrow8, 0x08}});
  }
  Host::PdController &Controller(size_t Index) { return Pd->At(Index); }
  // The board flags and the controller table (default: all three controllers).
  void StartTable(uint32_t Variant0 = 1, uint32_t Option0 = 0, uint32_t Option1 = 1) {
    Host::InstallBoardVariantFlags(*Core, Variant0, 0);
    Host::InstallBoardOptionFlags(*Core, Option0, Option1);
    ASSERT_EQ(Enter(PdTableEntry), EFI_SUCCESS);
  }

  // Mailbox transactions since Mark(), as "40 r 1404 16" / "08 w 28 0b" (target, direction, register, count or data).
  std::vector<std::string> Transfers() const {
    std::vector<std::string> Lines;
    const auto &All = Ec->SmbusTransactions();
    for (size_t I = mMark; I < All.size(); I++) Lines.push_back(Pd->Describe(All[I]));
    return Lines;
  }
  void Mark() { mMark = Ec->SmbusTransactions().size(); }

  // The DXE side's SMM communication buffer (outside SMRAM).
  EFI_SMM_COMMUNICATE_HEADER *CommunicationBuffer() {
    auto *Table = static_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(Core->CommunicationRegionTable());
    auto *Entry = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Table + 1);
    return reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(uintptr_t(Entry->PhysicalStart));
  }

  Host::PdControllers *Pd = nullptr;
  size_t mMark = 0;
};
