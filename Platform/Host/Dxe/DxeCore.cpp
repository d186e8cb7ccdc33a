/** @file
  The DXE core: the boot-services table, its thunks, and the core's construction and teardown.
**/
#include "DxeCoreInternal.h"

#include <Guid/HobList.h>
#include <RuleViolations.h>
#include <SmmCore.h>

#include <algorithm>
#include <cstdarg>
#include <dlfcn.h>
#include <stdexcept>

namespace Host {

namespace {
// Fills the UEFI tables that modules call through and sends boot-services calls to the one live
// core, which gCore points at. A thunk first asks Refused whether the call is allowed at the
// current TPL and in the current context; only then does it pass its arguments on or do the small
// job itself. The constructor publishes gCore, builds the tables in arena memory, then installs
// the core's own image, its configuration tables and its protocols. The destructor drops events
// first and images last. The remaining functions name images and protocol installers for reports.
DxeCore *gCore = nullptr;

// Gives the thunks the live core. With no core there is no status that would fit every caller, so
// it throws; Refused handles the one expected case, a call from inside an SMI, before it gets
// here.
DxeCore &C() {
  if (gCore == nullptr) throw std::logic_error("DXE service called with no DXE core");
  return *gCore;
}

// Every table entry passes here first: a call above the service's TPL limit,
// or any call from SMM inside an SMI once boot services are gone, is refused
// and recorded as a rule violation.
bool Refused(const char *Service, EFI_TPL Limit) {
  // An SMM driver resident over an S3 resume still holds the table of a DXE
  // phase that has ended: the call is refused, not run on a core that is gone.
  if (gCore == nullptr && SmmCore::Exists() && SmmCore::Get().InSmi()) {
    // Reported directly, because Admit is a member of the core and C() would throw here.
    ReportRuleViolation(std::string(Service) + " called through boot services from SMM after its DXE phase ended");
    return true;
  }
  // Admit writes its own violation report, so the thunks only have to turn a true result into
  // their return value.
  return C().Admit(Service, Limit) != EFI_SUCCESS;
}

// ---- table thunks -------------------------------------------------------------
EFI_TPL EFIAPI BsRaiseTpl(EFI_TPL T) {
  // RaiseTPL returns a level, not a status, so a refused call answers with the current level and a
  // later RestoreTPL to that value changes nothing. RaiseTpl takes no level above TPL_HIGH_LEVEL,
  // so with this limit a refusal comes from the SMM checks, not from the TPL comparison.
  if (Refused("RaiseTPL", TPL_HIGH_LEVEL)) return gCore != nullptr ? C().CurrentTpl() : TPL_HIGH_LEVEL;
  return C().RaiseTpl(T);
}
VOID EFIAPI BsRestoreTpl(EFI_TPL T) {
  // There is no status to return, so a refused call leaves the level and the queued notifies as
  // they are.
  if (Refused("RestoreTPL", TPL_HIGH_LEVEL)) return;
  C().RestoreTpl(T);
}
EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE T, EFI_MEMORY_TYPE M, UINTN P, EFI_PHYSICAL_ADDRESS *A) {
  // A limit of TPL_NOTIFY admits applications and notify functions but not code running at
  // TPL_HIGH_LEVEL. A refused call returns before the core sees it, so the caller's output
  // parameters are left unwritten.
  if (Refused("AllocatePages", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().AllocatePages(T, M, P, A);
}
EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS A, UINTN P) {
  if (Refused("FreePages", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().FreePages(A, P);
}
EFI_STATUS EFIAPI BsGetMemoryMap(UINTN *S, EFI_MEMORY_DESCRIPTOR *M, UINTN *K, UINTN *D, UINT32 *V) {
  if (Refused("GetMemoryMap", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().GetMemoryMap(S, M, K, D, V);
}
EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE T, UINTN S, VOID **B) {
  if (Refused("AllocatePool", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().AllocatePool(T, S, B);
}
EFI_STATUS EFIAPI BsFreePool(VOID *B) {
  if (Refused("FreePool", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().FreePool(B);
}
EFI_STATUS EFIAPI BsCreateEvent(UINT32 T, EFI_TPL N, EFI_EVENT_NOTIFY F, VOID *Ctx, EFI_EVENT *E) {
  if (Refused("CreateEvent", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  // A plain CreateEvent is a CreateEventEx without a group, so both entries share one set of
  // parameter checks.
  return C().CreateEventEx(T, N, F, Ctx, nullptr, E);
}
EFI_STATUS EFIAPI BsSetTimer(EFI_EVENT E, EFI_TIMER_DELAY T, UINT64 V) {
  if (Refused("SetTimer", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  return C().SetTimer(E, T, V);
}
EFI_STATUS EFIAPI BsWaitForEvent(UINTN N, EFI_EVENT *E, UINTN *I) {
  // Waiting from a notify function would hold back the notifies at or below its own level, perhaps
  // the one being waited for, so only TPL_APPLICATION may wait.
  if (Refused("WaitForEvent", TPL_APPLICATION)) return EFI_UNSUPPORTED;
  return C().WaitForEvent(N, E, I);
}
EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT E) {
  if (Refused("SignalEvent", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  return C().SignalEvent(E);
}
EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT E) {
  if (Refused("CloseEvent", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().CloseEvent(E);
}
EFI_STATUS EFIAPI BsCheckEvent(EFI_EVENT E) {
  if (Refused("CheckEvent", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  return C().CheckEvent(E);
}
// Keeps where a module's install call came from while it runs, so that the
// core can name the image that installed a protocol (InstallerOf).
class InstallCallerScope {
 public:
  // Create this only after Refused has passed: it reads the core through C(), which throws when
  // there is none. The old value is kept because installs can nest, for instance when a notify
  // function run by one install makes another.
  explicit InstallCallerScope(const void *Caller) : mKept(C().impl().InstallCaller) {
    C().impl().InstallCaller = Caller;
  }
  // Runs on every way out of the thunk, an exception included, so no later install is credited to
  // this caller.
  ~InstallCallerScope() { C().impl().InstallCaller = mKept; }
  InstallCallerScope(const InstallCallerScope &) = delete;
  InstallCallerScope &operator=(const InstallCallerScope &) = delete;

 private:
  const void *mKept;
};

EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE *H, EFI_GUID *G, EFI_INTERFACE_TYPE T, VOID *I) {
  if (Refused("InstallProtocolInterface", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  // The return address has to be read in the thunk itself, where it points into the calling
  // module. Read one call deeper, it would point back into this file, and InstallerOf could not
  // match it to an image.
  InstallCallerScope Scope(__builtin_return_address(0));
  return C().InstallProtocolInterface(H, G, T, I);
}
EFI_STATUS EFIAPI BsReinstallProtocolInterface(EFI_HANDLE H, EFI_GUID *G, VOID *O, VOID *N) {
  if (Refused("ReinstallProtocolInterface", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().ReinstallProtocolInterface(H, G, O, N);
}
EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE H, EFI_GUID *G, VOID *I) {
  if (Refused("UninstallProtocolInterface", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().UninstallProtocolInterface(H, G, I);
}
EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE H, EFI_GUID *G, VOID **I) {
  if (Refused("HandleProtocol", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().HandleProtocol(H, G, I);
}
EFI_STATUS EFIAPI BsRegisterProtocolNotify(EFI_GUID *G, EFI_EVENT E, VOID **R) {
  if (Refused("RegisterProtocolNotify", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().RegisterProtocolNotify(G, E, R);
}
EFI_STATUS EFIAPI BsLocateHandle(EFI_LOCATE_SEARCH_TYPE T, EFI_GUID *G, VOID *K, UINTN *S, EFI_HANDLE *B) {
  if (Refused("LocateHandle", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().LocateHandle(T, G, K, S, B);
}
EFI_STATUS EFIAPI BsLocateDevicePath(EFI_GUID *G, EFI_DEVICE_PATH_PROTOCOL **P, EFI_HANDLE *D) {
  if (Refused("LocateDevicePath", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().LocateDevicePath(G, P, D);
}
EFI_STATUS EFIAPI BsInstallConfigurationTable(EFI_GUID *G, VOID *T) {
  // The core's constructor calls the method of the same name directly, so this TPL limit binds
  // callers of the table and not the core itself.
  if (Refused("InstallConfigurationTable", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().InstallConfigurationTable(G, T);
}
EFI_STATUS EFIAPI BsLoadImage(BOOLEAN B, EFI_HANDLE P, EFI_DEVICE_PATH_PROTOCOL *D, VOID *S, UINTN N,
                              EFI_HANDLE *H) {
  // Image services are held to TPL_APPLICATION, so an image's entry point is not started from
  // within a notify function.
  if (Refused("LoadImage", TPL_APPLICATION)) return EFI_UNSUPPORTED;
  return C().LoadImage(B, P, D, S, N, H);
}
EFI_STATUS EFIAPI BsStartImage(EFI_HANDLE H, UINTN *S, CHAR16 **D) {
  if (Refused("StartImage", TPL_APPLICATION)) return EFI_UNSUPPORTED;
  return C().StartImage(H, S, D);
}
EFI_STATUS EFIAPI BsExit(EFI_HANDLE H, EFI_STATUS S, UINTN N, CHAR16 *D) {
  if (Refused("Exit", TPL_APPLICATION)) return EFI_UNSUPPORTED;
  return C().Exit(H, S, N, D);
}
EFI_STATUS EFIAPI BsUnloadImage(EFI_HANDLE H) {
  if (Refused("UnloadImage", TPL_APPLICATION)) return EFI_UNSUPPORTED;
  return C().UnloadImage(H);
}
EFI_STATUS EFIAPI BsExitBootServices(EFI_HANDLE H, UINTN K) {
  if (Refused("ExitBootServices", TPL_APPLICATION)) return EFI_UNSUPPORTED;
  return C().ExitBootServices(H, K);
}
EFI_STATUS EFIAPI BsGetNextMonotonicCount(UINT64 *Count) {
  if (Refused("GetNextMonotonicCount", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  // The count joins HighMonotonic as the upper 32 bits to a lower part that is incremented before
  // use: with a high part of 1 and a low part of 4, the caller gets 0x100000005 and the low part
  // stays at 5.
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = ((UINT64)C().impl().HighMonotonic << 32) | ++C().impl().MonotonicCount;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BsStall(UINTN Us) {
  if (Refused("Stall", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  return C().Stall(Us);
}
EFI_STATUS EFIAPI BsSetWatchdogTimer(UINTN T, UINT64 Code, UINTN S, CHAR16 *D) {
  // The only limit of TPL_CALLBACK in the table: a call at TPL_APPLICATION or TPL_CALLBACK passes,
  // one at TPL_NOTIFY is refused.
  if (Refused("SetWatchdogTimer", TPL_CALLBACK)) return EFI_UNSUPPORTED;
  return C().SetWatchdogTimer(T, Code, S, D);
}
EFI_STATUS EFIAPI BsConnectController(EFI_HANDLE H, EFI_HANDLE *D, EFI_DEVICE_PATH_PROTOCOL *R, BOOLEAN Rec) {
  // The core calls the drivers' Supported and Start from here, so this limit also fixes the level
  // at which those begin to run.
  if (Refused("ConnectController", TPL_APPLICATION)) return EFI_UNSUPPORTED;
  return C().ConnectController(H, D, R, Rec);
}
EFI_STATUS EFIAPI BsDisconnectController(EFI_HANDLE H, EFI_HANDLE D, EFI_HANDLE Ch) {
  if (Refused("DisconnectController", TPL_APPLICATION)) return EFI_UNSUPPORTED;
  return C().DisconnectController(H, D, Ch);
}
EFI_STATUS EFIAPI BsOpenProtocol(EFI_HANDLE H, EFI_GUID *G, VOID **I, EFI_HANDLE A, EFI_HANDLE Ctl, UINT32 At) {
  if (Refused("OpenProtocol", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().OpenProtocol(H, G, I, A, Ctl, At);
}
EFI_STATUS EFIAPI BsCloseProtocol(EFI_HANDLE H, EFI_GUID *G, EFI_HANDLE A, EFI_HANDLE Ctl) {
  if (Refused("CloseProtocol", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().CloseProtocol(H, G, A, Ctl);
}
EFI_STATUS EFIAPI BsOpenProtocolInformation(EFI_HANDLE H, EFI_GUID *G, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **E,
                                            UINTN *N) {
  if (Refused("OpenProtocolInformation", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().OpenProtocolInformation(H, G, E, N);
}
EFI_STATUS EFIAPI BsProtocolsPerHandle(EFI_HANDLE H, EFI_GUID ***P, UINTN *N) {
  if (Refused("ProtocolsPerHandle", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().ProtocolsPerHandle(H, P, N);
}
EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE T, EFI_GUID *G, VOID *K, UINTN *N, EFI_HANDLE **B) {
  if (Refused("LocateHandleBuffer", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().LocateHandleBuffer(T, G, K, N, B);
}
EFI_STATUS EFIAPI BsLocateProtocol(EFI_GUID *G, VOID *R, VOID **I) {
  if (Refused("LocateProtocol", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().LocateProtocol(G, R, I);
}
EFI_STATUS EFIAPI BsInstallMultiple(EFI_HANDLE *Handle, ...) {
  if (Refused("InstallMultipleProtocolInterfaces", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  // The pairs are gathered first so that the core gets the whole request in one call and can treat
  // it as a unit.
  std::vector<std::pair<EFI_GUID *, VOID *>> Pairs;
  va_list Args;
  va_start(Args, Handle);
  for (;;) {
    EFI_GUID *G = va_arg(Args, EFI_GUID *);
    // Only a null GUID ends the list, and no interface is read after it. A null interface inside a
    // pair is passed on as a value. The arguments (&H, &A, a, &B, b, NULL) give two pairs; a
    // caller that leaves out the final NULL makes va_arg read past its arguments.
    if (G == nullptr) break;
    VOID *I = va_arg(Args, VOID *);
    Pairs.emplace_back(G, I);
  }
  va_end(Args);
  InstallCallerScope Scope(__builtin_return_address(0));
  return C().InstallMultiple(Handle, Pairs);
}
// Takes the same null-terminated list as BsInstallMultiple, but the handle comes by value, since
// removal never has to hand a new one back.
EFI_STATUS EFIAPI BsUninstallMultiple(EFI_HANDLE Handle, ...) {
  if (Refused("UninstallMultipleProtocolInterfaces", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  std::vector<std::pair<EFI_GUID *, VOID *>> Pairs;
  va_list Args;
  va_start(Args, Handle);
  for (;;) {
    EFI_GUID *G = va_arg(Args, EFI_GUID *);
    if (G == nullptr) break;
    VOID *I = va_arg(Args, VOID *);
    Pairs.emplace_back(G, I);
  }
  va_end(Args);
  return C().UninstallMultiple(Handle, Pairs);
}
EFI_STATUS EFIAPI BsCalculateCrc32(VOID *Data, UINTN Size, UINT32 *Crc) {
  if (Refused("CalculateCrc32", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  // An empty buffer is an error here, not a checksum of nothing, and Crc is then left unwritten.
  if (Data == nullptr || Size == 0 || Crc == nullptr) return EFI_INVALID_PARAMETER;
  *Crc = Crc32(Data, Size);
  return EFI_SUCCESS;
}
VOID EFIAPI BsCopyMem(VOID *D, VOID *S, UINTN L) {
  if (Refused("CopyMem", TPL_HIGH_LEVEL)) return;
  // The two ranges may overlap, which memmove allows and memcpy does not. The length test keeps
  // null pointers with a zero length away from memmove, where they would be undefined.
  if (L != 0) std::memmove(D, S, L);
}
VOID EFIAPI BsSetMem(VOID *B, UINTN S, UINT8 V) {
  if (Refused("SetMem", TPL_HIGH_LEVEL)) return;
  // The table entry takes size before value, while memset takes value before size, so the
  // arguments change places here.
  if (S != 0) std::memset(B, V, S);
}
EFI_STATUS EFIAPI BsCreateEventEx(UINT32 T, EFI_TPL N, EFI_EVENT_NOTIFY F, CONST VOID *Ctx, CONST EFI_GUID *G,
                                  EFI_EVENT *E) {
  if (Refused("CreateEventEx", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().CreateEventEx(T, N, F, Ctx, G, E);
}

}  // namespace

// ---- construction -----------------------------------------------------------------------
DxeCore::DxeCore() : DxeCore(Config{}) {}

DxeCore::DxeCore(const Config &Configuration) : mImpl(std::make_unique<Impl>(*this)) {
  // A constructor that throws does not run the destructor, so the core that exists already keeps
  // its gCore.
  if (gCore != nullptr) throw std::logic_error("a DXE core exists already");
  // From this point the thunks and Current() reach this object, although its tables are still
  // empty.
  gCore = this;
  Impl &I = *mImpl;
  // CoreAlloc returns zeroed memory or throws, so these pointers need no null checks and any table
  // field not set below reads as zero or null.
  mSystemTable = (EFI_SYSTEM_TABLE *)I.CoreAlloc(sizeof(EFI_SYSTEM_TABLE));
  mBootServices = (EFI_BOOT_SERVICES *)I.CoreAlloc(sizeof(EFI_BOOT_SERVICES));
  mRuntimeServices = (EFI_RUNTIME_SERVICES *)I.CoreAlloc(sizeof(EFI_RUNTIME_SERVICES));
  mDxeServices = (DXE_SERVICES *)I.CoreAlloc(sizeof(DXE_SERVICES));
  static const char16_t Vendor[] = u"Qx simulated platform";
  // The copy puts the vendor string in arena memory next to the tables that point at it. sizeof
  // counts bytes with the terminator: 22 characters of two bytes each, 44 in all.
  CHAR16 *VendorCopy = (CHAR16 *)I.CoreAlloc(sizeof(Vendor));
  std::memcpy(VendorCopy, Vendor, sizeof(Vendor));

  EFI_BOOT_SERVICES &B = *mBootServices;
  B.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, EFI_BOOT_SERVICES_REVISION, sizeof(EFI_BOOT_SERVICES), 0, 0};
  B.RaiseTPL = BsRaiseTpl;
  B.RestoreTPL = BsRestoreTpl;
  B.AllocatePages = BsAllocatePages;
  B.FreePages = BsFreePages;
  B.GetMemoryMap = BsGetMemoryMap;
  B.AllocatePool = BsAllocatePool;
  B.FreePool = BsFreePool;
  B.CreateEvent = BsCreateEvent;
  B.SetTimer = BsSetTimer;
  B.WaitForEvent = BsWaitForEvent;
  B.SignalEvent = BsSignalEvent;
  B.CloseEvent = BsCloseEvent;
  B.CheckEvent = BsCheckEvent;
  B.InstallProtocolInterface = BsInstallProtocolInterface;
  B.ReinstallProtocolInterface = BsReinstallProtocolInterface;
  B.UninstallProtocolInterface = BsUninstallProtocolInterface;
  B.HandleProtocol = BsHandleProtocol;
  B.RegisterProtocolNotify = BsRegisterProtocolNotify;
  B.LocateHandle = BsLocateHandle;
  B.LocateDevicePath = BsLocateDevicePath;
  B.InstallConfigurationTable = BsInstallConfigurationTable;
  B.LoadImage = BsLoadImage;
  B.StartImage = BsStartImage;
  B.Exit = BsExit;
  B.UnloadImage = BsUnloadImage;
  B.ExitBootServices = BsExitBootServices;
  B.GetNextMonotonicCount = BsGetNextMonotonicCount;
  B.Stall = BsStall;
  B.SetWatchdogTimer = BsSetWatchdogTimer;
  B.ConnectController = BsConnectController;
  B.DisconnectController = BsDisconnectController;
  B.OpenProtocol = BsOpenProtocol;
  B.CloseProtocol = BsCloseProtocol;
  B.OpenProtocolInformation = BsOpenProtocolInformation;
  B.ProtocolsPerHandle = BsProtocolsPerHandle;
  B.LocateHandleBuffer = BsLocateHandleBuffer;
  B.LocateProtocol = BsLocateProtocol;
  B.InstallMultipleProtocolInterfaces = BsInstallMultiple;
  B.UninstallMultipleProtocolInterfaces = BsUninstallMultiple;
  B.CalculateCrc32 = BsCalculateCrc32;
  B.CopyMem = BsCopyMem;
  B.SetMem = BsSetMem;
  B.CreateEventEx = BsCreateEventEx;
  // The checksum covers the function pointers, so it is taken once the last one is set. Code that
  // changes an entry later has to update it again.
  UpdateTableCrc(&B.Hdr);

  InitRuntimeServices(mRuntimeServices);
  InitDxeServices(mDxeServices);
  InitGcd(I);

  EFI_SYSTEM_TABLE &S = *mSystemTable;
  S.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, EFI_SYSTEM_TABLE_REVISION, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  S.FirmwareVendor = VendorCopy;
  S.FirmwareRevision = 0x00010000;
  S.RuntimeServices = mRuntimeServices;
  S.BootServices = mBootServices;
  // Taken after both service-table pointers are stored, as they are part of the checksummed table.
  UpdateTableCrc(&S.Hdr);

  // The core's own image handle: the parent of platform loads and the agent of HandleProtocol.
  auto Core = std::make_unique<ImageRec>();
  Core->Name = "DxeCore";
  // The core never passes through StartImage, so its record is marked as started by hand;
  // UnreturnedImages leaves it out by comparing handles.
  Core->Started = true;
  auto *Li = (EFI_LOADED_IMAGE_PROTOCOL *)I.CoreAlloc(sizeof(EFI_LOADED_IMAGE_PROTOCOL));
  Li->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Li->SystemTable = mSystemTable;
  Li->ImageCodeType = EfiBootServicesCode;
  Li->ImageDataType = EfiBootServicesData;
  Core->Protocol = Li;
  // A null handle asks InstallProtocolInterface to create a new one, which then becomes the core's
  // image handle.
  EFI_HANDLE H = nullptr;
  InstallProtocolInterface(&H, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, Li);
  Core->Handle = H;
  mCoreImage = H;
  // The map takes ownership of the record and Core is empty afterwards, so its fields have to be
  // set before this line.
  I.Images[H] = std::move(Core);

  InstallConfigurationTable(&gEfiDxeServicesTableGuid, mDxeServices);
  // The HOB list is optional; without one the table gets no entry for it, so a lookup finds
  // nothing instead of a null pointer.
  if (Configuration.HobList != nullptr) InstallConfigurationTable(&gEfiHobListGuid, Configuration.HobList);
  // Comes last, when the service tables, the core's image handle and the configuration tables are
  // all in place for it to use.
  InstallCoreProtocols(*this, Configuration);
  HostTraceNote("DXE core started");
}

DxeCore::~DxeCore() {
  Impl &I = *mImpl;
  for (EventRec *E : I.EventOrder) {
    // The clock holds a callback with a raw pointer to the event, so a pending timer is cancelled
    // before its event is deleted.
    if (E->ClockId != 0) Machine::Get().clock().Cancel(E->ClockId);
    delete E;
  }
  for (InterfaceRec *R : I.InterfaceOrder) delete R;
  for (HandleRec *H : I.HandleList) delete H;
  // Cleared before the images go, so Current() returns null and no thunk reaches the
  // half-destroyed core from here on.
  gCore = nullptr;
  // Images are unmapped last: nothing may call into them after this.
  I.Images.clear();
  I.Graveyard.clear();
}

DxeCore *DxeCore::Current() { return gCore; }

VOID *DxeCore::Impl::CoreAlloc(UINTN Size) {
  // A request for zero bytes is made for one, so a null result can only mean that the arena is
  // exhausted.
  VOID *P = Machine::Get().arena().Main().AllocatePool(Size == 0 ? 1 : Size);
  if (P == nullptr) throw std::runtime_error("DXE core: arena exhausted");
  std::memset(P, 0, Size);
  return P;
}
void DxeCore::Impl::CoreFree(VOID *Buffer) {
  if (Buffer != nullptr) Machine::Get().arena().Main().FreePool(Buffer);
}

// Gives equal GUIDs one shared address for records to keep. Callers hold on to the pointer, so
// GuidPool has to be a container whose push_back does not move its elements.
const EFI_GUID *DxeCore::Impl::Intern(const EFI_GUID &Guid) {
  for (const EFI_GUID &G : GuidPool)
    if (GuidEq(G, Guid)) return &G;
  GuidPool.push_back(Guid);
  return &GuidPool.back();
}

std::string DxeCore::RunningImageName() const {
  // Running works as a stack: when image A starts image B, the last entry is B, and A is named
  // again once B has been popped.
  return mImpl->Running.empty() ? std::string("core") : mImpl->Running.back()->Name;
}

std::vector<DxeCore::UnreturnedImage> DxeCore::UnreturnedImages() const {
  // An image whose StartImage returned is finished (or unloaded); one the
  // boot ended inside (a reset, a hang) keeps its record as it was. The
  // core's own image runs for the whole phase.
  std::vector<const ImageRec *> Started;
  for (const auto &[Handle, Image] : mImpl->Images)
    if (Handle != mCoreImage && Image->Started && !Image->Finished) Started.push_back(Image.get());
  // Images is keyed by handle, which says nothing about time, so the list is sorted by start:
  // orders 7, 2 and 5 come out as 2, 5 and 7, with an outer image ahead of the one it started.
  std::sort(Started.begin(), Started.end(),
            [](const ImageRec *A, const ImageRec *B) { return A->StartOrder < B->StartOrder; });
  std::vector<UnreturnedImage> Out;
  // Names and GUIDs are copied, so the result stays usable after the image records are gone.
  for (const ImageRec *Image : Started) Out.push_back({Image->Name, Image->FileGuid});
  return Out;
}

// Compares the module that holds the recorded install call with the module of each image's entry
// point; two addresses in one shared object have the same load base. The first record with this
// GUID decides, even if others follow. An empty string means that nobody has installed the
// protocol, "platform" that no image could be matched.
std::string DxeCore::InstallerOf(const EFI_GUID &Protocol) const {
  for (const InterfaceRec *R : mImpl->InterfaceOrder) {
    if (!GuidEq(*R->Guid, Protocol)) continue;
    Dl_info Caller{};
    // A null caller marks an install that did not come through a table thunk, and dladdr returns 0
    // for an address in no loaded object.
    if (R->Caller == nullptr || dladdr(R->Caller, &Caller) == 0) return "platform";
    auto Holds = [&](const ImageRec &Image) {
      Dl_info Own{};
      return Image.Loaded != nullptr && dladdr(Image.Loaded->EntryPoint(), &Own) != 0 &&
             Own.dli_fbase == Caller.dli_fbase;
    };
    for (const auto &[Handle, Image] : mImpl->Images)
      if (Holds(*Image)) return Image->Name;
    // Records moved out of Images are searched too, since an interface can outlast the image entry
    // of its installer.
    for (const auto &Image : mImpl->Graveyard)
      if (Holds(*Image)) return Image->Name;
    return "platform";
  }
  return "";
}

}  // namespace Host
