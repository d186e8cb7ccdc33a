/** @file
  Private state of the simulated SMM core, shared by its source files.
**/
#pragma once

#include <SmmCore.h>
#include <Protocol/QxSmmLockBox.h>
#include <Protocol/S3SmmSaveState.h>
#include <Protocol/SmmStatusCode.h>
#include <Protocol/SmmVariable.h>

#include <cstring>
#include <deque>
#include <set>

namespace Host {

inline bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

struct SmmProtocolEntry {
  EFI_GUID Guid;
  void *Interface;
};

struct SmmHandleRecord {
  std::vector<SmmProtocolEntry> Protocols;
};

// Records are kept until the core goes away (a removed one is only marked),
// so a notify or handler that unregisters another during a walk is safe.
struct SmmNotifyRecord {
  EFI_GUID Guid;
  EFI_SMM_NOTIFY_FN Function;
  bool Removed = false;
  std::deque<std::pair<EFI_HANDLE, void *>> Pending; // installs not yet located through this key
};

struct SmiHandlerRecord {
  bool Root;
  EFI_GUID Type;
  EFI_SMM_HANDLER_ENTRY_POINT2 Handler;
  bool Removed = false;
};

struct LockBoxRecord {
  std::vector<uint8_t> Data;
  uint64_t Attributes = 0;
  void *Original = nullptr;
};

// What survives in SMRAM across a reset that keeps DRAM.
struct SmmS3State {
  std::vector<BootScriptEntry> BootScript;
  // Positions handed out by the S3 save-state protocol: one id per entry of
  // BootScript (same index), so a position survives insertions before it.
  std::vector<uint64_t> EntryIds;
  uint64_t NextEntryId = 1;
  // Ids of the entries whose position a caller was given (Insert, Label).
  std::set<uint64_t> Positions;
  std::map<std::string, LockBoxRecord> LockBoxes; // by GuidToString
};
SmmS3State &S3State();
// After an append: an entry, or the run of entries, that takes the place of
// an earlier one with the same effect on the replay is not kept twice
// (BootScriptCompaction.cpp).
void CompactBootScriptTail(SmmS3State &S);

struct SmmCore::Impl {
  SmmCore &Core;
  explicit Impl(SmmCore &Owner) : Core(Owner) {}

  std::vector<std::unique_ptr<SmmHandleRecord>> Handles;
  std::vector<std::unique_ptr<SmmNotifyRecord>> Notifies;
  std::vector<std::unique_ptr<SmiHandlerRecord>> SmiHandlers;
  std::vector<EFI_CONFIGURATION_TABLE> ConfigTables;
  EFI_CONFIGURATION_TABLE *ConfigArray = nullptr;

  // Per CPU: register values of the save-state map and the I/O information of the current SMI.
  std::vector<std::map<uint32_t, uint64_t>> Registers;
  std::vector<std::optional<EFI_SMM_SAVE_STATE_IO_INFO>> IoInfo;
  UINTN *SaveStateSizes = nullptr;
  void **SaveStates = nullptr;

  std::deque<SmiSource> PendingSmis;
  const SmiSource *Running = nullptr;  // the SMI being handled, while RunSmi runs one
  Device *ApmPort = nullptr;
  std::vector<std::pair<void *, size_t>> RegionPages; // communication region (arena pages)
  EFI_HANDLE CoreHandle = nullptr;

  EFI_SMM_CPU_IO2_PROTOCOL CpuIo{};
  EFI_SMM_VARIABLE_PROTOCOL Variable{};
  EFI_SMM_STATUS_CODE_PROTOCOL StatusCode{};
  EFI_S3_SMM_SAVE_STATE_PROTOCOL S3SaveState{};
  QX_S3_BOOT_SCRIPT_STORE_PROTOCOL ScriptStore{};
  QX_SMM_LOCK_BOX_PROTOCOL LockBox{};

  SmmHandleRecord *FindHandle(EFI_HANDLE Handle);
  EFI_STATUS Install(EFI_HANDLE *Handle, const EFI_GUID &Guid, void *Interface);
  EFI_STATUS Manage(const EFI_GUID *HandlerType, const void *Context, void *CommBuffer, UINTN *CommBufferSize);
  void RunSmi(const SmiSource &Source, const std::function<void()> &Before);
  // Reports the free-memory writes noted since the last report, made by
  // Handler (NULL: SMM code outside a handler) in the running SMI.
  void ReportFreeWrites(const void *Handler);
  void InstallMarker(const EFI_GUID &Guid, const char *Reason);
  void InstallServices();     // SmmServices.cpp
  void BuildCommRegion();     // SmmServices.cpp
  void FreeCommRegion();      // SmmServices.cpp
};

// The core's one instance and the services its tables point at, shared by the
// core's source files.
namespace SmmCoreDetail {
extern std::unique_ptr<SmmCore> gCore;
inline SmmCore::Impl &Core() { return gCore->impl(); }

// SMRAM pool and pages, configuration tables (SmmCoreMemory.cpp).
EFI_STATUS EFIAPI SmmAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
EFI_STATUS EFIAPI SmmFreePool(VOID *Buffer);
EFI_STATUS EFIAPI SmmAllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                   EFI_PHYSICAL_ADDRESS *Memory);
EFI_STATUS EFIAPI SmmFreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
EFI_STATUS EFIAPI SmmInstallConfigurationTable(CONST EFI_SMM_SYSTEM_TABLE2 *SystemTable, CONST EFI_GUID *Guid,
                                               VOID *Table, UINTN TableSize);

// The protocol database, SMI handlers, processors (SmmProtocolDatabase.cpp).
EFI_STATUS EFIAPI SmmInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                              VOID *Interface);
EFI_STATUS EFIAPI SmmUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface);
EFI_STATUS EFIAPI SmmHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface);
EFI_STATUS EFIAPI SmmRegisterProtocolNotify(CONST EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                            VOID **Registration);
EFI_STATUS EFIAPI SmmLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                  UINTN *BufferSize, EFI_HANDLE *Buffer);
EFI_STATUS EFIAPI SmmLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
EFI_STATUS EFIAPI SmiManage(CONST EFI_GUID *HandlerType, CONST VOID *Context, VOID *CommBuffer,
                            UINTN *CommBufferSize);
EFI_STATUS EFIAPI SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 Handler, CONST EFI_GUID *HandlerType,
                                     EFI_HANDLE *DispatchHandle);
EFI_STATUS EFIAPI SmiHandlerUnRegister(EFI_HANDLE DispatchHandle);
EFI_STATUS EFIAPI SmmStartupThisAp(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber, VOID *ProcArguments);

// SMM CPU I/O (SmmCpuIo.cpp).
EFI_STATUS EFIAPI SmmMemRead(CONST EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH W, UINT64 A, UINTN C, VOID *B);
EFI_STATUS EFIAPI SmmMemWrite(CONST EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH W, UINT64 A, UINTN C, VOID *B);
EFI_STATUS EFIAPI SmmIoRead(CONST EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH W, UINT64 A, UINTN C, VOID *B);
EFI_STATUS EFIAPI SmmIoWrite(CONST EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH W, UINT64 A, UINTN C, VOID *B);

// The save-state map (SmmSaveState.cpp).
uint64_t LoadRegister(uint32_t Cpu, uint32_t Register);
void StoreRegister(uint32_t Cpu, uint32_t Register, uint64_t Value);
void StoreIoMisc(uint32_t Cpu, const std::optional<EFI_SMM_SAVE_STATE_IO_INFO> &Io);
EFI_STATUS EFIAPI ReadSaveState(CONST EFI_SMM_CPU_PROTOCOL *, UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register,
                                UINTN CpuIndex, VOID *Buffer);
EFI_STATUS EFIAPI WriteSaveState(CONST EFI_SMM_CPU_PROTOCOL *, UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register,
                                 UINTN CpuIndex, CONST VOID *Buffer);
}  // namespace SmmCoreDetail

} // namespace Host
