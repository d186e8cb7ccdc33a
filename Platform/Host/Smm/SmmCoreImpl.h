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
  std::map<std::string, LockBoxRecord> LockBoxes; // by GuidToString
};
SmmS3State &S3State();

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
  void InstallMarker(const EFI_GUID &Guid, const char *Reason);
  void InstallServices();     // SmmServices.cpp
  void BuildCommRegion();     // SmmServices.cpp
  void FreeCommRegion();      // SmmServices.cpp
};

} // namespace Host
