// The HDDP partition cache is a runtime-writable variable: whatever it holds,
// expanding a hard-drive short form must neither crash nor leave a cache
// that is not a device path of at most 12 instances, written non-volatile
// with boot and runtime access. Input: the cache's bytes, then a byte that
// picks the short form (the ESP's, or one no partition has).
#include "FuzzMachine.h"
#include "FuzzTarget.h"

#include <DxeCore.h>
#include <Boards/BootTestBoard.h>

#include <Guid/GlobalVariable.h>
#include <Library/BootManagerLib.h>
#include <Library/DevicePathLib.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

struct World {
  Host::DxeCore *Core;
  Host::BootTestBoard *Board;
};

World &Once() {
  static World W = [] {
    Fuzz::OnceMachine();
    World Made;
    Made.Core = new Host::DxeCore();
    gBS = Made.Core->BootServices();
    gST = Made.Core->SystemTable();
    gRT = Made.Core->RuntimeServices();
    gDS = Made.Core->DxeServices();
    gImageHandle = Made.Core->ImageHandle();
    Made.Board = new Host::BootTestBoard(*Made.Core, Host::BootTestBoardConfig{false});
    return Made;
  }();
  return W;
}

// Counts the instances of a valid multi-instance path.
size_t Instances(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  size_t Count = 1;
  for (; !IsDevicePathEnd(Path); Path = NextDevicePathNode(Path))
    if (IsDevicePathEndInstance(Path)) Count++;
  return Count;
}

void RunOne(const uint8_t *Data, size_t Size) {
  World &W = Once();
  Host::VariableStore &Store = Host::Machine::Get().variables();
  Fuzz::Bytes Cache(Data, Data + (Size > 0 ? Size - 1 : 0));
  bool Known = Size == 0 || (Data[Size - 1] & 1) == 0;
  Store.Put(u"HDDP", gHddpVariableGuid, 3, Cache);

  Fuzz::Bytes ShortForm = W.Board->SataShortForm;
  if (!Known) ShortForm[24 + 3] ^= 0x5A;  // another partition signature
  EFI_DEVICE_PATH_PROTOCOL *Path = DuplicateDevicePath((EFI_DEVICE_PATH_PROTOCOL *)ShortForm.data());
  ExpandHardDriveShortPath(&Path);
  if (Known) {
    Fuzz::Expect(Path != nullptr, "the ESP's short form did not expand");
  }
  if (Path != nullptr) {
    Fuzz::Expect(IsDevicePathValid(Path, 0), "expanded path is not a device path");
    FreePool(Path);
  }

  const auto *After = Store.Find(u"HDDP", gHddpVariableGuid);
  if (After != nullptr && After->Data != Cache) {
    // Whatever the library wrote.
    Fuzz::Expect(After->Attributes == 7, "HDDP rewritten without NV+BS+RT");
    const auto *P = (const EFI_DEVICE_PATH_PROTOCOL *)After->Data.data();
    Fuzz::Expect(IsDevicePathValid(P, After->Data.size()) && GetDevicePathSize(P) == After->Data.size(),
                 "HDDP is not a device path of its size");
    Fuzz::Expect(Instances(P) <= 12, "HDDP holds more than 12 instances");
  }
}

std::vector<Fuzz::Bytes> Seeds() {
  World &W = Once();
  std::vector<Fuzz::Bytes> Out;
  Fuzz::Bytes Esp(W.Board->SataDiskPath.begin(), W.Board->SataDiskPath.end() - 4);
  Esp.insert(Esp.end(), W.Board->SataEspNode.begin(), W.Board->SataEspNode.end());
  Esp.insert(Esp.end(), {0x7F, 0xFF, 4, 0});
  Fuzz::Bytes Two = Esp;
  Two[Two.size() - 3] = 0x01;
  Two.insert(Two.end(), Esp.begin(), Esp.end());
  for (const Fuzz::Bytes &Cache : {Fuzz::Bytes{}, Esp, Two}) {
    for (uint8_t Pick : {0, 1}) {
      Fuzz::Bytes Input = Cache;
      Input.push_back(Pick);
      Out.push_back(Input);
    }
  }
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"Hddp", RunOne, Seeds};
