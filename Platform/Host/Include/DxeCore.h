/** @file
  The simulated DXE core: a real system table with boot, runtime and DXE
  services in the arena; the handle database with open-protocol records and
  protocol notifications; events, event groups, TPL and timers on virtual
  time; pool and pages with leak accounting, failure injection and a check
  that buffers holding secrets are wiped before they are freed; images loaded
  from firmware volumes, device paths or buffers; Firmware Volume 2 on volume
  handles; the dispatcher; runtime services over the machine's variable store
  and RTC; status codes with a recorder; the PCD protocol over the
  machine-wide PCD database; a minimal GCD.

  One core exists at a time (DxeCore::Current()); the table entries reach it.
**/
#pragma once
#include <Uefi.h>
#include <Pi/PiDxeCis.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadedImage.h>

#include <Depex.h>
#include <Image.h>
#include <PeiCore.h>  // FailureSwitch

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Host {

// A host-built stand-in for an image (no shared object): what StartImage calls.
using DxeImageEntry = std::function<EFI_STATUS(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable)>;

// PE/COFF images handed to LoadImage as buffers (files on simulated disks,
// network downloads). A host image has no code to run from its bytes: a
// section named ".qxfile" holds the file GUID of the image (shared object or
// host stand-in) that the bytes stand for.
constexpr UINT16 kPeMachineX64 = 0x8664;
constexpr UINT16 kPeSubsystemApplication = 10;
constexpr UINT16 kPeSubsystemBootServiceDriver = 11;
// A minimal valid PE32+ image (headers and the file-GUID section, 1 KB) for
// the image FileGuid names; Machine other than x64 makes an image this core
// refuses to run.
std::vector<UINT8> MakeHostPeImage(const EFI_GUID &FileGuid, ImageType Type, UINT16 Machine = kPeMachineX64);
struct PeImageFacts {
  UINT16 Machine;
  UINT16 Subsystem;
  UINT32 SizeOfImage;
  bool HasFileGuid;
  EFI_GUID FileGuid;
};
// The header checks LoadImage makes: DOS header, e_lfanew inside the buffer,
// PE signature, optional header and its magic, section table inside the
// headers, sections inside the buffer and the image, SizeOfHeaders and
// SizeOfImage consistent. EFI_LOAD_ERROR for a malformed image,
// EFI_UNSUPPORTED for a machine or subsystem this core does not run.
EFI_STATUS CheckPeImage(const VOID *Buffer, UINTN Size, PeImageFacts *Facts);

// A section of a file in a simulated firmware volume.
struct FvSection {
  EFI_SECTION_TYPE Type;
  std::vector<UINT8> Data;
};

class DxeCore {
 public:
  struct Config {
    VOID *HobList = nullptr;          // the PEI hand-off (installed as a configuration table)
    bool InstallStatusCode = true;    // status-code and RSC-handler protocols at start
    bool InstallPcd = true;           // the PCD protocol at start
  };

  struct Allocation {
    UINTN Size;          // bytes (pool) or pages * 4 KB (pages)
    EFI_MEMORY_TYPE Type;
    std::string Owner;   // the image running when it was allocated ("core" outside one)
    bool Pages;
  };
  struct StatusCodeRecord {
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS_CODE_VALUE Value;
    UINT32 Instance;
    bool HasCallerId;
    EFI_GUID CallerId;
    bool HasData;
    EFI_GUID DataType;
    std::vector<UINT8> Data;  // the extended data after its header
  };
  struct WatchdogRecord {
    UINTN Timeout;
    UINT64 Code;
    std::u16string Data;
    UINT64 TimeNs;
  };
  struct DispatchRecord {
    std::string Name;
    EFI_STATUS Status;
  };

  DxeCore();
  explicit DxeCore(const Config &Configuration);
  ~DxeCore();
  DxeCore(const DxeCore &) = delete;
  DxeCore &operator=(const DxeCore &) = delete;
  static DxeCore *Current();

  EFI_SYSTEM_TABLE *SystemTable() const { return mSystemTable; }
  EFI_BOOT_SERVICES *BootServices() const { return mBootServices; }
  EFI_RUNTIME_SERVICES *RuntimeServices() const { return mRuntimeServices; }
  DXE_SERVICES *DxeServices() const { return mDxeServices; }
  // The core's own image handle (the parent of images the platform loads).
  EFI_HANDLE ImageHandle() const { return mCoreImage; }

  // ---- handle database views ----
  bool IsHandle(EFI_HANDLE Handle) const;
  std::vector<EFI_HANDLE> Handles() const;
  // An empty text when the handle has no device path.
  std::string DevicePathText(EFI_HANDLE Handle) const;

  // ---- events ----
  EFI_TPL CurrentTpl() const { return mTpl; }
  // Signals every event of the group (EndOfDxe, ReadyToBoot, a named group).
  void SignalGroup(const EFI_GUID &Group);
  // TPL misuse: Raise/RestoreTPL the wrong way, a service called above its
  // TPL limit, a notification TPL CreateEvent refuses. Each is also a rule
  // violation (RuleViolations.h), which fails the test it happens in.
  UINTN TplViolations() const { return mTplViolations; }
  // The gate of every boot-services table entry: EFI_SUCCESS when Service may
  // run at the current TPL (Limit is the highest level it allows) and boot
  // services are usable by the caller; otherwise the call is recorded as a
  // rule violation and EFI_UNSUPPORTED is what the caller gets.
  EFI_STATUS Admit(const char *Service, EFI_TPL Limit);
  // The TPL limit alone, for the runtime services (callable from SMM and
  // after ExitBootServices, where only the TPL rule still applies).
  EFI_STATUS AdmitRuntime(const char *Service, EFI_TPL Limit);
  // TRUE inside an SMI once the SMM core has seen ExitBootServices: SMM code
  // that calls through its boot-services table then is at fault.
  bool BootServicesTrapped() const;

  // ---- memory ----
  FailureSwitch AllocatePoolFailure;
  FailureSwitch AllocatePagesFailure;
  // Live allocations made through the boot services, by address.
  const std::map<UINT64, Allocation> &LiveAllocations() const { return mAllocations; }
  UINTN LiveAllocationsOf(const std::string &Owner) const;
  // [Buffer, +Size) holds a secret: freeing the buffer while any byte of that
  // range is non-zero is recorded as a violation (and traced).
  void MarkSecret(const VOID *Buffer, UINTN Size);
  const std::vector<std::string> &SecretViolations() const { return mSecretViolations; }

  // ---- firmware volumes and images ----
  // Publishes a volume on a new handle (Firmware Volume 2 and a device path);
  // FvName NULL gives a name derived from the volume's index.
  EFI_HANDLE AddVolume(const FirmwareVolume &Volume, const EFI_GUID *FvName = nullptr);
  // A host-built image in a volume (type DXE driver or application).
  void AddHostImage(EFI_HANDLE Volume, const std::string &Name, const EFI_GUID &FileGuid, ImageType Type,
                    DxeImageEntry Entry, Depex Dependencies = Depex());
  // A data file (FREEFORM by default) of sections in a volume.
  void AddDataFile(EFI_HANDLE Volume, const EFI_GUID &FileGuid, std::vector<FvSection> Sections,
                   EFI_FV_FILETYPE Type = EFI_FV_FILETYPE_FREEFORM);
  // The device path of a file in a volume: the volume's path + an FV file node.
  std::vector<UINT8> FvFilePath(EFI_HANDLE Volume, const EFI_GUID &FileGuid) const;

  // Where LoadImage gets bytes for a device path that names no volume file
  // (the simulated file systems hook in here). EFI_NOT_FOUND when unset.
  std::function<EFI_STATUS(const EFI_DEVICE_PATH_PROTOCOL *Path, BOOLEAN BootPolicy, std::vector<UINT8> &Bytes)>
      FileLoader;
  // The security policy LoadImage consults: EFI_SUCCESS, EFI_SECURITY_VIOLATION
  // (loaded but StartImage refuses) or EFI_ACCESS_DENIED (not loaded).
  std::function<EFI_STATUS(const EFI_DEVICE_PATH_PROTOCOL *Path, const VOID *Buffer, UINTN Size)> SecurityPolicy;

  // Loads and starts the DXE drivers of every volume not yet dispatched, in
  // rounds by their dependency expressions (volume and file order within a
  // round). EFI_NOT_FOUND when nothing new ran.
  EFI_STATUS Dispatch();
  // Drivers not dispatched yet, with the unmet part of their expressions.
  std::vector<NotDispatched> NeverDispatched();
  // TRUE when some handle carries the protocol.
  bool ProtocolInstalled(const EFI_GUID &Protocol);
  const std::vector<DispatchRecord> &DispatchLog() const { return mDispatchLog; }
  // Why each image of a volume that LoadImage could not load failed ("NAME: why"), in order.
  const std::vector<std::string> &LoadFailures() const { return mLoadFailures; }
  // Name of the image running now ("core" outside one).
  std::string RunningImageName() const;
  // Images whose StartImage never returned, in the order they were started:
  // after a boot ended inside an application (a reset, a hang), the chain of
  // applications it was in, the innermost last.
  struct UnreturnedImage {
    std::string Name;
    EFI_GUID FileGuid;
  };
  std::vector<UnreturnedImage> UnreturnedImages() const;
  // The image whose code installed the first interface of Protocol still
  // installed, through boot services; "platform" when the platform installed
  // it through the core itself, empty when nothing did.
  std::string InstallerOf(const EFI_GUID &Protocol) const;

  // ---- records ----
  const std::vector<StatusCodeRecord> &StatusCodes() const { return mStatusCodes; }
  const std::vector<WatchdogRecord> &Watchdog() const { return mWatchdog; }
  bool ExitBootServicesCalled() const { return mExitedBootServices; }

  // ---- services (the table entries call these) ----
  EFI_TPL RaiseTpl(EFI_TPL NewTpl);
  void RestoreTpl(EFI_TPL OldTpl);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                           EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  EFI_STATUS GetMemoryMap(UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *MapKey, UINTN *DescriptorSize,
                          UINT32 *DescriptorVersion);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  EFI_STATUS FreePool(VOID *Buffer);
  EFI_STATUS CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, CONST VOID *Context,
                           CONST EFI_GUID *Group, EFI_EVENT *Event);
  EFI_STATUS SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  EFI_STATUS WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Events, UINTN *Index);
  EFI_STATUS SignalEvent(EFI_EVENT Event);
  EFI_STATUS CloseEvent(EFI_EVENT Event);
  EFI_STATUS CheckEvent(EFI_EVENT Event);
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *Handle, CONST EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                      VOID *Interface);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID *OldInterface,
                                        VOID *NewInterface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID *Interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID **Interface);
  EFI_STATUS RegisterProtocolNotify(CONST EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, CONST EFI_GUID *Protocol, VOID *SearchKey,
                          UINTN *BufferSize, EFI_HANDLE *Buffer);
  EFI_STATUS LocateDevicePath(CONST EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device);
  EFI_STATUS InstallConfigurationTable(CONST EFI_GUID *Guid, VOID *Table);
  EFI_STATUS LoadImage(BOOLEAN BootPolicy, EFI_HANDLE Parent, EFI_DEVICE_PATH_PROTOCOL *Path, VOID *Buffer,
                       UINTN Size, EFI_HANDLE *ImageHandle);
  EFI_STATUS StartImage(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
  EFI_STATUS Exit(EFI_HANDLE ImageHandle, EFI_STATUS Status, UINTN ExitDataSize, CHAR16 *ExitData);
  EFI_STATUS UnloadImage(EFI_HANDLE ImageHandle);
  EFI_STATUS ExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey);
  EFI_STATUS Stall(UINTN Microseconds);
  EFI_STATUS SetWatchdogTimer(UINTN Timeout, UINT64 Code, UINTN DataSize, CHAR16 *Data);
  EFI_STATUS ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImages, EFI_DEVICE_PATH_PROTOCOL *Remaining,
                               BOOLEAN Recursive);
  EFI_STATUS DisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImage, EFI_HANDLE Child);
  EFI_STATUS OpenProtocol(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                          EFI_HANDLE Controller, UINT32 Attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, EFI_HANDLE Agent, EFI_HANDLE Controller);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE Handle, CONST EFI_GUID *Protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Entries, UINTN *Count);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Protocols, UINTN *Count);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, CONST EFI_GUID *Protocol, VOID *SearchKey,
                                UINTN *Count, EFI_HANDLE **Buffer);
  EFI_STATUS LocateProtocol(CONST EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  // Pairs of (GUID, interface) as one install: all or none, notifications after all.
  EFI_STATUS InstallMultiple(EFI_HANDLE *Handle, const std::vector<std::pair<EFI_GUID *, VOID *>> &Pairs);
  EFI_STATUS UninstallMultiple(EFI_HANDLE Handle, const std::vector<std::pair<EFI_GUID *, VOID *>> &Pairs);
  EFI_STATUS ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                              CONST EFI_GUID *CallerId, CONST EFI_STATUS_CODE_DATA *Data);

  struct Impl;
  Impl &impl() { return *mImpl; }

 private:
  struct PendingDriver {
    size_t Volume;
    size_t File;
    DepexCandidate Candidate;
  };
  std::vector<PendingDriver> PendingDrivers() const;
  void TplViolation(const std::string &Text);

  std::unique_ptr<Impl> mImpl;
  EFI_SYSTEM_TABLE *mSystemTable = nullptr;
  EFI_BOOT_SERVICES *mBootServices = nullptr;
  EFI_RUNTIME_SERVICES *mRuntimeServices = nullptr;
  DXE_SERVICES *mDxeServices = nullptr;
  EFI_HANDLE mCoreImage = nullptr;
  EFI_TPL mTpl = TPL_APPLICATION;
  UINTN mTplViolations = 0;
  std::map<UINT64, Allocation> mAllocations;
  std::vector<std::pair<const UINT8 *, UINTN>> mSecrets;
  std::vector<std::string> mSecretViolations;
  std::vector<StatusCodeRecord> mStatusCodes;
  std::vector<WatchdogRecord> mWatchdog;
  std::vector<DispatchRecord> mDispatchLog;
  std::vector<std::string> mLoadFailures;
  bool mExitedBootServices = false;
};

// The DXE phase of a boot: publishes the images folder as a volume, runs the
// DXE dispatcher and the SMM one in turn until neither starts anything (each
// may wait on the other's protocols), signals the end of DXE, lets SMM lock,
// dispatches DXE once more, then runs the boot-device-selection stand-in.
struct DxePhaseHooks {
  // Starts the SMM drivers whose expressions hold; TRUE when any started.
  std::function<bool(DxeCore &, const FirmwareVolume &)> DispatchSmm;
  std::function<void(DxeCore &)> SmmReadyToLock;                       // after EndOfDxe
  std::function<void(DxeCore &)> BootDeviceSelection;                  // last step
};
void RunDxePhase(DxeCore &Core, const FirmwareVolume &Volume, const DxePhaseHooks &Hooks = {});

}  // namespace Host
