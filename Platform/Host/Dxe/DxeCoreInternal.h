/** @file
  The DXE core's private state, shared by its source files.
**/
#pragma once
#include <DxeCore.h>
#include <Machine.h>
#include <Protocol/DevicePath.h>

#include <cstring>
#include <deque>
#include <list>

namespace Host {

inline bool GuidEq(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

struct OpenRecord {
  EFI_HANDLE Agent;
  EFI_HANDLE Controller;
  UINT32 Attributes;
  UINT32 OpenCount;
};

struct HandleRec;
struct InterfaceRec {
  const EFI_GUID *Guid;  // interned: stays valid for the core's life
  VOID *Interface;
  HandleRec *Owner;
  std::vector<OpenRecord> Opens;
  const void *Caller = nullptr;  // where a boot-services install was called from (NULL: the platform's own)
};

struct HandleRec {
  UINT64 Magic = 0x454c444e41485851ull;
  UINT64 Order = 0;
  std::vector<InterfaceRec *> Interfaces;  // install order
};

struct EventRec {
  UINT64 Magic = 0x544e455645585851ull;
  UINT32 Type = 0;
  EFI_TPL NotifyTpl = 0;
  EFI_EVENT_NOTIFY Notify = nullptr;
  VOID *Context = nullptr;
  bool HasGroup = false;
  EFI_GUID Group = {};
  bool Signaled = false;
  bool Queued = false;
  bool Closed = false;
  // timer
  uint64_t ClockId = 0;
  uint64_t PeriodNs = 0;
};

struct NotifyRegistration {
  UINT64 Magic = 0x5946544f4e585851ull;
  const EFI_GUID *Guid;
  EventRec *Event;
  std::deque<InterfaceRec *> Pending;  // installed since the last lookup by this registration
};

struct ImageRec {
  std::string Name;
  ImageType Type = ImageType::DxeDriver;
  EFI_HANDLE Handle = nullptr;
  EFI_HANDLE Parent = nullptr;
  std::unique_ptr<LoadedImage> Loaded;  // a shared object, or
  DxeImageEntry HostEntry;              // a host stand-in
  EFI_LOADED_IMAGE_PROTOCOL *Protocol = nullptr;  // arena
  VOID *DevicePath = nullptr;                     // arena copy of the full path
  EFI_GUID FileGuid{};       // the volume file it was loaded from
  bool Started = false;
  bool Finished = false;
  UINT64 StartOrder = 0;     // when Started: the how-many-th StartImage it was
  EFI_STATUS SecurityStatus = EFI_SUCCESS;
  UINTN ExitDataSize = 0;
  CHAR16 *ExitData = nullptr;
};

// What Exit throws to unwind to StartImage of the image (module code never
// catches it: it is built without exceptions, with unwind tables).
struct ImageExitSignal {
  ImageRec *Image;
  EFI_STATUS Status;
};

struct FvFile {
  std::string Name;
  EFI_GUID Guid;
  EFI_FV_FILETYPE Type;
  std::vector<FvSection> Sections;
  // For images: how to load them.
  const ModuleDescriptor *Module = nullptr;
  ImageType ImgType = ImageType::DxeDriver;
  DxeImageEntry HostEntry;
  Depex Dependencies;  // drivers: when the dispatcher may start it
  bool Dispatched = false;
};

struct FvInstance {
  EFI_FIRMWARE_VOLUME2_PROTOCOL Protocol;  // first: the protocol pointer is the instance
  EFI_HANDLE Handle = nullptr;
  EFI_GUID Name = {};
  FirmwareVolume Volume;
  std::vector<FvFile> Files;
  VOID *DevicePath = nullptr;  // arena
};

struct SpaceDesc {
  UINT64 Length;
  UINT32 Type;  // EFI_GCD_MEMORY_TYPE or EFI_GCD_IO_TYPE
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_HANDLE Image;
  EFI_HANDLE Device;
};

struct DxeCore::Impl {
  DxeCore &Core;
  explicit Impl(DxeCore &C) : Core(C) {}

  std::deque<EFI_GUID> GuidPool;
  const EFI_GUID *Intern(const EFI_GUID &Guid);

  UINT64 NextHandleOrder = 1;
  std::vector<HandleRec *> HandleList;  // creation order
  std::set<HandleRec *> HandleSet;
  std::vector<InterfaceRec *> InterfaceOrder;  // install order, all handles
  HandleRec *AsHandle(EFI_HANDLE Handle) const;
  InterfaceRec *FindInterface(HandleRec *Handle, const EFI_GUID &Guid) const;
  void DestroyHandle(HandleRec *Handle);
  void NotifyInstalled(InterfaceRec *Rec);
  void ForgetInterface(InterfaceRec *Rec);
  EFI_STATUS DisconnectUsers(HandleRec *Handle, InterfaceRec *Rec);

  std::set<EventRec *> Events;
  std::vector<EventRec *> EventOrder;
  std::map<EFI_TPL, std::deque<EventRec *>> Queues;
  EventRec *AsEvent(EFI_EVENT Event) const;
  void QueueNotify(EventRec *Event);
  void SignalOne(EventRec *Event);
  void DispatchAbove(EFI_TPL Tpl);
  void TimerFired(EventRec *Event);
  bool TimerTickPending = false;
  std::vector<EventRec *> DeferredTimers;

  std::vector<std::unique_ptr<NotifyRegistration>> Registrations;
  NotifyRegistration *AsRegistration(VOID *Key) const;

  std::vector<EFI_CONFIGURATION_TABLE> Tables;
  void PublishTables();

  // The return address of the boot-services install running now (NULL
  // outside one, and inside the notifications it runs).
  const void *InstallCaller = nullptr;

  std::map<EFI_HANDLE, std::unique_ptr<ImageRec>> Images;
  std::vector<std::unique_ptr<ImageRec>> Graveyard;  // unloaded images keep their code mapped
  UINT64 StartCount = 0;  // StartImage calls that started an image
  std::vector<ImageRec *> Running;
  ImageRec *AsImage(EFI_HANDLE Handle) const;
  void FreeImage(ImageRec *Image);

  std::vector<std::unique_ptr<FvInstance>> Volumes;
  FvInstance *FindVolume(EFI_HANDLE Handle) const;

  UINT64 MonotonicCount = 0;
  UINT32 HighMonotonic = 0;
  INT16 TimeZone = EFI_UNSPECIFIED_TIMEZONE;
  UINT8 Daylight = 0;

  std::map<UINT64, SpaceDesc> MemorySpace, IoSpace;

  std::vector<std::pair<VOID *, EFI_TPL>> RscHandlers;
  bool InReport = false;

  VOID *CoreImageProtocol = nullptr;

  // Allocation helper for the core's own tables (arena, not counted as leaks).
  VOID *CoreAlloc(UINTN Size);
  void CoreFree(VOID *Buffer);
};

void UpdateTableCrc(EFI_TABLE_HEADER *Header);
UINT32 Crc32(const VOID *Data, UINTN Size);
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path);  // with the end node
std::string DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *Path);
inline UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) { return Node->Length[0] | (Node->Length[1] << 8); }

// Filled by the service files.
void InitRuntimeServices(EFI_RUNTIME_SERVICES *Rt);
void InitDxeServices(DXE_SERVICES *Ds);
void InitGcd(DxeCore::Impl &Impl);
void InstallCoreProtocols(DxeCore &Core, const DxeCore::Config &Config);

}  // namespace Host
