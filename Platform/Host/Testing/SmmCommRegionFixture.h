/** @file
  The SMM side of a DXE unit test, as far as a driver's messages need it: a
  communication-region table of free one-page buffers, published as the
  configuration table the driver finds the region by, and a scripted
  EFI_SMM_COMMUNICATION_PROTOCOL that the test supplies.
**/
#pragma once
#include <Guid/PiSmmCommunicationRegionTable.h>
#include <Protocol/SmmCommunication.h>
#include <Uefi/UefiSpec.h>

namespace Host {

// Publishes the table (Entries descriptors, each a free page) and installs
// Communication on a new handle. Returns the table, NULL when a step failed.
inline EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *InstallTestCommRegion(EFI_BOOT_SERVICES *Bs, UINT32 Entries,
                                                                      EFI_SMM_COMMUNICATION_PROTOCOL *Communication) {
  UINTN Bytes = sizeof(EDKII_PI_SMM_COMMUNICATION_REGION_TABLE) + Entries * sizeof(EFI_MEMORY_DESCRIPTOR);
  VOID *Memory = nullptr;
  if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, Bytes, &Memory))) return nullptr;
  Bs->SetMem(Memory, Bytes, 0);
  auto *Table = static_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(Memory);
  Table->Version = 1;
  Table->NumberOfEntries = Entries;
  Table->DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR);
  auto *D = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Table + 1);
  for (UINT32 I = 0; I < Entries; I++) {
    D[I].Type = EfiConventionalMemory;
    D[I].NumberOfPages = 1;
    if (EFI_ERROR(Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &D[I].PhysicalStart))) return nullptr;
  }
  if (EFI_ERROR(Bs->InstallConfigurationTable(&gEdkiiPiSmmCommunicationRegionTableGuid, Table))) return nullptr;
  EFI_HANDLE Handle = nullptr;
  if (EFI_ERROR(Bs->InstallProtocolInterface(&Handle, &gEfiSmmCommunicationProtocolGuid, EFI_NATIVE_INTERFACE,
                                             Communication)))
    return nullptr;
  return Table;
}

}  // namespace Host
