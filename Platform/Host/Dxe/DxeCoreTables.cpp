/** @file
  The DXE core's configuration tables, stall, watchdog and ExitBootServices.
**/
#include "DxeCoreInternal.h"

#include <Guid/EventGroup.h>

namespace Host {

void DxeCore::Impl::PublishTables() {
  EFI_SYSTEM_TABLE *St = Core.mSystemTable;
  VOID *Old = St->ConfigurationTable;
  auto *New = (EFI_CONFIGURATION_TABLE *)CoreAlloc((Tables.size() + 1) * sizeof(EFI_CONFIGURATION_TABLE));
  if (!Tables.empty()) std::memcpy(New, Tables.data(), Tables.size() * sizeof(EFI_CONFIGURATION_TABLE));
  St->ConfigurationTable = New;
  St->NumberOfTableEntries = Tables.size();
  UpdateTableCrc(&St->Hdr);
  CoreFree(Old);
}

EFI_STATUS DxeCore::InstallConfigurationTable(CONST EFI_GUID *Guid, VOID *Table) {
  Impl &I = *mImpl;
  if (Guid == nullptr) return EFI_INVALID_PARAMETER;
  auto It = std::find_if(I.Tables.begin(), I.Tables.end(),
                         [&](const EFI_CONFIGURATION_TABLE &T) { return GuidEq(T.VendorGuid, *Guid); });
  if (Table == nullptr) {
    if (It == I.Tables.end()) return EFI_NOT_FOUND;
    I.Tables.erase(It);
  } else if (It != I.Tables.end()) {
    It->VendorTable = Table;
  } else {
    I.Tables.push_back({*Guid, Table});
  }
  I.PublishTables();
  SignalGroup(*Guid);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::Stall(UINTN Microseconds) {
  HostAdvanceNs((UINT64)Microseconds * 1000);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::SetWatchdogTimer(UINTN Timeout, UINT64 Code, UINTN DataSize, CHAR16 *Data) {
  // Codes up to 0xFFFF belong to the firmware itself (the boot manager arms the
  // boot watchdog with code 0), so the core records every code.
  WatchdogRecord R{Timeout, Code, {}, Machine::Get().clock().Now()};
  if (Data != nullptr)
    for (UINTN K = 0; K < DataSize / 2 && Data[K] != 0; ++K) R.Data.push_back(Data[K]);
  mWatchdog.push_back(R);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  UINTN Size = 0, Key = 0, DSize = 0;
  UINT32 Ver = 0;
  GetMemoryMap(&Size, nullptr, &Key, &DSize, &Ver);
  std::vector<UINT8> Buf(Size + sizeof(EFI_MEMORY_DESCRIPTOR));
  Size = Buf.size();
  GetMemoryMap(&Size, (EFI_MEMORY_DESCRIPTOR *)Buf.data(), &Key, &DSize, &Ver);
  if (MapKey != Key) return EFI_INVALID_PARAMETER;
  SignalGroup(gEfiEventExitBootServicesGuid);
  mExitedBootServices = true;
  Machine::Get().variables().SetRuntime(true);
  // Boot-services and loader memory is the operating system's from here on.
  Machine::Get().arena().HandOverToOs();
  HostTraceNote("ExitBootServices");
  return EFI_SUCCESS;
}

}  // namespace Host
