/** @file
  What the boot-manager fuzz targets (BootSector, PeHeader, UsbWwid,
  ConsoleVariables) share: a DXE core built once per process, bound to the
  library through copies of its service tables in which

  - the library's pool buffers come from the host heap (not the machine's
    arena, which AddressSanitizer does not track), so a read past one is
    caught; buffers the core or a simulated device allocated itself (handle
    buffers, USB strings) still go back to the core;
  - one SetVariable call of an input may be made to fail, as a full or
    broken variable store does.
**/
#pragma once
#include "FuzzMachine.h"
#include "FuzzTarget.h"

#include <DxeCore.h>

#include <Library/BootManagerLib.h>
#include <Library/DevicePathLib.h>
#include <Library/DxeServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstdlib>
#include <unordered_set>

namespace BmFuzz {

struct State {
  Host::DxeCore *Core = nullptr;
  EFI_BOOT_SERVICES Bs{};
  EFI_RUNTIME_SERVICES Rt{};
  std::unordered_set<void *> HeapBlocks;
  unsigned Writes = 0;      // SetVariable calls of this input
  unsigned FailWrite = 0;   // the call that fails (1-based; 0: none)
  EFI_STATUS FailStatus = EFI_DEVICE_ERROR;
  bool Failed = false;      // the failure happened
  unsigned Errors = 0;      // SetVariable calls that failed (the planned one or the store's own refusals)
};

inline State &S() {
  static State Instance;
  return Instance;
}

inline EFI_STATUS EFIAPI HeapAllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = std::malloc(Size == 0 ? 1 : Size);
  if (*Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  S().HeapBlocks.insert(*Buffer);
  return EFI_SUCCESS;
}

inline EFI_STATUS EFIAPI HeapFreePool(VOID *Buffer) {
  if (S().HeapBlocks.erase(Buffer) != 0) {
    std::free(Buffer);
    return EFI_SUCCESS;
  }
  return S().Core->BootServices()->FreePool(Buffer);
}

inline EFI_STATUS EFIAPI FaultySetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN Size, VOID *Data) {
  State &St = S();
  if (++St.Writes == St.FailWrite) {
    St.Failed = true;
    St.Errors++;
    return St.FailStatus;
  }
  EFI_STATUS Status = St.Core->RuntimeServices()->SetVariable(Name, Guid, Attributes, Size, Data);
  // Deleting what is not there is no failure of the store.
  if (EFI_ERROR(Status) && !(Status == EFI_NOT_FOUND && Size == 0)) St.Errors++;
  return Status;
}

// The core, built and bound the first time.
inline Host::DxeCore &Core() {
  State &St = S();
  if (St.Core == nullptr) {
    Fuzz::OnceMachine();
    St.Core = new Host::DxeCore();
    St.Bs = *St.Core->BootServices();
    St.Bs.AllocatePool = HeapAllocatePool;
    St.Bs.FreePool = HeapFreePool;
    St.Rt = *St.Core->RuntimeServices();
    St.Rt.SetVariable = FaultySetVariable;
    gBS = &St.Bs;
    gRT = &St.Rt;
    gST = St.Core->SystemTable();
    gDS = St.Core->DxeServices();
    gImageHandle = St.Core->ImageHandle();
    BootManagerLibSetImageContext(gImageHandle, nullptr);
  }
  return *St.Core;
}

// Starts an input: no variables, no write failure planned.
inline void BeginInput(unsigned FailWrite = 0, EFI_STATUS FailStatus = EFI_DEVICE_ERROR) {
  Core();
  Host::Machine::Get().variables().Clear();
  State &St = S();
  St.Writes = 0;
  St.FailWrite = FailWrite;
  St.FailStatus = FailStatus;
  St.Failed = false;
  St.Errors = 0;
}

// A pool copy of Bytes (the library frees or replaces what it is given).
inline EFI_DEVICE_PATH_PROTOCOL *PoolPath(const Fuzz::Bytes &Bytes) {
  VOID *Copy = nullptr;
  if (gBS->AllocatePool(EfiBootServicesData, Bytes.size(), &Copy) != EFI_SUCCESS) return nullptr;
  std::memcpy(Copy, Bytes.data(), Bytes.size());
  return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Copy);
}

// Device-path bytes for seeds and fixed paths.
inline Fuzz::Bytes Node(uint8_t Type, uint8_t SubType, const Fuzz::Bytes &Body) {
  Fuzz::Bytes N{Type, SubType, uint8_t(4 + Body.size()), uint8_t((4 + Body.size()) >> 8)};
  N.insert(N.end(), Body.begin(), Body.end());
  return N;
}
inline Fuzz::Bytes Path(std::initializer_list<Fuzz::Bytes> Nodes) {
  Fuzz::Bytes P;
  for (const auto &N : Nodes) P.insert(P.end(), N.begin(), N.end());
  P.insert(P.end(), {0x7F, 0xFF, 4, 0});
  return P;
}
inline Fuzz::Bytes PciRoot() { return Node(2, 1, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}); }
inline Fuzz::Bytes Pci(uint8_t Device, uint8_t Function) { return Node(1, 1, {Function, Device}); }
inline Fuzz::Bytes FileNode(const std::u16string &Name) {
  Fuzz::Bytes Body;
  for (char16_t C : Name) Fuzz::Put16(Body, uint16_t(C));
  Fuzz::Put16(Body, 0);
  return Node(4, 4, Body);
}

// TRUE when the bytes are a device path (end node included) of exactly their size.
inline bool IsPathOfSize(const Fuzz::Bytes &Bytes) {
  if (Bytes.size() < 4) return false;
  auto *P = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
  return IsDevicePathValid(P, Bytes.size()) && GetDevicePathSize(P) == Bytes.size();
}

}  // namespace BmFuzz
