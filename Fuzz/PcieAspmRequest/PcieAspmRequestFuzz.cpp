// PCIE_ASPM_REQUEST from outside SMM: the message goes through the SMM core's
// Communicate from the communication region, and straight to the handler
// from buffers inside SMRAM, straddling its start or end, or with a stated
// size that runs around the address space. SMRAM must never be read as a
// request nor written, and only a bus-0 bridge is touched.
//
// Input: placement (1 byte), stated size (8 bytes), the request bytes.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include <Devices/Hub/HubBoard.h>
#include <Devices/Sa/PciFunctionModel.h>
#include <Guid/PcieAspmSmmComm.h>
#include <Guid/PiSmmCommunicationRegionTable.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/SmmCommunication.h>
#include <SmmCore.h>

EFI_STATUS EFIAPI LinkPowerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI PcieAspmHandler(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                  UINTN *CommBufferSize);

namespace {

struct Bench {
  Host::SmmCore *Core;
  uint8_t *Region;
};

Bench &Once() {
  static Bench B = [] {
    Host::Machine &M = Fuzz::OnceMachine();
    Host::InstallHub(M, Host::HubProfile::Named("default"));
    Host::PciFunctionSpec Port{"rp", 28, 0, 0x8086, 0xA290, 0x060400};
    Host::InstallPciFunction(M, Port);
    Host::DxeCore &Dxe = Fuzz::OnceDxeCore();
    (void)Dxe;
    Host::SmmCore &Core = Host::SmmCore::Create();
    gSmst = Core.Smst();
    Core.RunDriverEntry([] { return LinkPowerEntry(gImageHandle, gST); });
    auto *Table = static_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(Core.CommunicationRegionTable());
    auto *Entry = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Table + 1);
    return Bench{&Core, reinterpret_cast<uint8_t *>(uintptr_t(Entry->PhysicalStart))};
  }();
  return B;
}

void RunOne(const uint8_t *Data, size_t Size) {
  Bench &B = Once();
  if (Size < 9) return;
  uint8_t Placement = Data[0];
  UINTN Stated = 0;
  std::memcpy(&Stated, Data + 1, sizeof(UINT64) <= sizeof(UINTN) ? 8 : sizeof(UINTN));
  const uint8_t *Request = Data + 9;
  size_t RequestSize = std::min<size_t>(Size - 9, 64);
  Host::SmmCore &Core = *B.Core;
  B.Core->WithSmramOpenForTest([&] {
    uint64_t Base = Core.Smram().Base(), End = Base + Core.Smram().Size();
    switch (Placement % 4) {
      case 0: {
        auto *Message = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(B.Region);
        Message->HeaderGuid = gPcieAspmSmmCommGuid;
        Message->MessageLength = std::min<UINTN>(Stated, RequestSize);
        std::memcpy(Message->Data, Request, RequestSize);
        UINTN CommSize = OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, Data) + Message->MessageLength;
        (void)Core.Communicate(Message, &CommSize);
        break;
      }
      case 1: {  // inside SMRAM
        auto *Inside = static_cast<uint8_t *>(Core.Smram().AllocatePool(64));
        if (Inside == nullptr) break;
        std::memcpy(Inside, Request, RequestSize);
        UINTN CommSize = Stated;
        (void)PcieAspmHandler(nullptr, nullptr, Inside, &CommSize);
        Core.Smram().FreePool(Inside);
        break;
      }
      case 2: {  // ending inside SMRAM: only the start is readable memory the caller owns
        UINTN CommSize = Stated | 3;
        (void)PcieAspmHandler(nullptr, nullptr, reinterpret_cast<void *>(uintptr_t(Base - 2)), &CommSize);
        break;
      }
      default: {  // from SMRAM's last byte, sizes that wrap around
        UINTN CommSize = Stated;
        (void)PcieAspmHandler(nullptr, nullptr, reinterpret_cast<void *>(uintptr_t(End - 1)), &CommSize);
        break;
      }
    }
  });
  Fuzz::ClearLogs(Fuzz::OnceMachine());
}

std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Out;
  for (uint8_t Placement = 0; Placement < 4; Placement++) {
    Fuzz::Bytes In = {Placement, 3, 0, 0, 0, 0, 0, 0, 0, 0x1C, 0x00, 0x0A};
    Out.push_back(In);
  }
  Out.push_back({0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1C, 0x00, 0x0F});
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"PcieAspmRequest", RunOne, Seeds};
