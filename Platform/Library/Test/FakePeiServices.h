// A hand-built PEI services table for the PEI library tests: the table and its
// pointer cell live in the arena (below 4 GB) and the cell is published below
// an IDT the test sets up, exactly where module code looks for it. Services a
// test does not care about stay NULL.
#pragma once
#include <PiPei.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

class FakePei : public ::testing::Test {
 public:
  static FakePei *Current;

  struct PpiEntry {
    EFI_GUID Guid;
    VOID *Ppi;
  };
  struct StatusCode {
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS_CODE_VALUE Value;
    UINT32 Instance;
    const EFI_GUID *CallerId;
    bool HasData;
    EFI_STATUS_CODE_DATA Header;
    std::vector<UINT8> Data;
  };

  // HOB list: a hand-off table, then the end HOB; CreateHob appends before the end.
  UINT8 *HobStart = nullptr;
  UINTN HobCapacity = 0;
  UINTN CreateHobCalls = 0;
  UINTN FailCreateHob = 0;  // the next N calls fail
  bool NoHobList = false;

  std::vector<PpiEntry> Ppis;
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  std::vector<StatusCode> StatusCodes;

  bool FailAllocations = false;
  std::vector<UINTN> PoolRequests;
  std::vector<std::pair<EFI_MEMORY_TYPE, UINTN>> PageRequests;
  std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> FreedPages;

  EFI_PEI_SERVICES *Table = nullptr;
  CONST EFI_PEI_SERVICES **Cell = nullptr;
  VOID *Idt = nullptr;

  void AddPpi(const EFI_GUID &Guid, VOID *Ppi) { Ppis.push_back({Guid, Ppi}); }
  // The end of the HOB list (the end HOB itself).
  UINT8 *HobEnd();
  UINTN HobBytesUsed() { return HobEnd() + sizeof(EFI_HOB_GENERIC_HEADER) - HobStart; }

 protected:
  void SetUp() override;
};
