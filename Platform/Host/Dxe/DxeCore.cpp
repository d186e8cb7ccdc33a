/** @file
  The DXE core: system table, handle database, events and TPL, pool and pages.
**/
#include "DxeCoreInternal.h"

#include <Guid/EventGroup.h>
#include <Guid/HobList.h>
#include <Protocol/DriverBinding.h>
#include <RuleViolations.h>
#include <SmmCore.h>

#include <cstdarg>
#include <stdexcept>

namespace Host {

namespace {
DxeCore *gCore = nullptr;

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
    ReportRuleViolation(std::string(Service) + " called through boot services from SMM after its DXE phase ended");
    return true;
  }
  return C().Admit(Service, Limit) != EFI_SUCCESS;
}

// ---- table thunks -------------------------------------------------------------
EFI_TPL EFIAPI BsRaiseTpl(EFI_TPL T) {
  if (Refused("RaiseTPL", TPL_HIGH_LEVEL)) return gCore != nullptr ? C().CurrentTpl() : TPL_HIGH_LEVEL;
  return C().RaiseTpl(T);
}
VOID EFIAPI BsRestoreTpl(EFI_TPL T) {
  if (Refused("RestoreTPL", TPL_HIGH_LEVEL)) return;
  C().RestoreTpl(T);
}
EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE T, EFI_MEMORY_TYPE M, UINTN P, EFI_PHYSICAL_ADDRESS *A) {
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
  return C().CreateEventEx(T, N, F, Ctx, nullptr, E);
}
EFI_STATUS EFIAPI BsSetTimer(EFI_EVENT E, EFI_TIMER_DELAY T, UINT64 V) {
  if (Refused("SetTimer", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  return C().SetTimer(E, T, V);
}
EFI_STATUS EFIAPI BsWaitForEvent(UINTN N, EFI_EVENT *E, UINTN *I) {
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
EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE *H, EFI_GUID *G, EFI_INTERFACE_TYPE T, VOID *I) {
  if (Refused("InstallProtocolInterface", TPL_NOTIFY)) return EFI_UNSUPPORTED;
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
  if (Refused("InstallConfigurationTable", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().InstallConfigurationTable(G, T);
}
EFI_STATUS EFIAPI BsLoadImage(BOOLEAN B, EFI_HANDLE P, EFI_DEVICE_PATH_PROTOCOL *D, VOID *S, UINTN N,
                              EFI_HANDLE *H) {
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
  if (Count == nullptr) return EFI_INVALID_PARAMETER;
  *Count = ((UINT64)C().impl().HighMonotonic << 32) | ++C().impl().MonotonicCount;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI BsStall(UINTN Us) {
  if (Refused("Stall", TPL_HIGH_LEVEL)) return EFI_UNSUPPORTED;
  return C().Stall(Us);
}
EFI_STATUS EFIAPI BsSetWatchdogTimer(UINTN T, UINT64 Code, UINTN S, CHAR16 *D) {
  if (Refused("SetWatchdogTimer", TPL_CALLBACK)) return EFI_UNSUPPORTED;
  return C().SetWatchdogTimer(T, Code, S, D);
}
EFI_STATUS EFIAPI BsConnectController(EFI_HANDLE H, EFI_HANDLE *D, EFI_DEVICE_PATH_PROTOCOL *R, BOOLEAN Rec) {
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
  return C().InstallMultiple(Handle, Pairs);
}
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
  if (Data == nullptr || Size == 0 || Crc == nullptr) return EFI_INVALID_PARAMETER;
  *Crc = Crc32(Data, Size);
  return EFI_SUCCESS;
}
VOID EFIAPI BsCopyMem(VOID *D, VOID *S, UINTN L) {
  if (Refused("CopyMem", TPL_HIGH_LEVEL)) return;
  if (L != 0) std::memmove(D, S, L);
}
VOID EFIAPI BsSetMem(VOID *B, UINTN S, UINT8 V) {
  if (Refused("SetMem", TPL_HIGH_LEVEL)) return;
  if (S != 0) std::memset(B, V, S);
}
EFI_STATUS EFIAPI BsCreateEventEx(UINT32 T, EFI_TPL N, EFI_EVENT_NOTIFY F, CONST VOID *Ctx, CONST EFI_GUID *G,
                                  EFI_EVENT *E) {
  if (Refused("CreateEventEx", TPL_NOTIFY)) return EFI_UNSUPPORTED;
  return C().CreateEventEx(T, N, F, Ctx, G, E);
}

bool ValidPoolType(EFI_MEMORY_TYPE Type) {
  UINT32 T = (UINT32)Type;
  if (T >= 0x70000000u) return true;  // OEM and OS ranges
  return T < EfiMaxMemoryType && T != EfiConventionalMemory && T != EfiPersistentMemory;
}
}  // namespace

// ---- helpers ------------------------------------------------------------------------
UINT32 Crc32(const VOID *Data, UINTN Size) {
  static UINT32 Table[256];
  static bool Ready = false;
  if (!Ready) {
    for (UINT32 I = 0; I < 256; ++I) {
      UINT32 V = I;
      for (int K = 0; K < 8; ++K) V = (V & 1) ? (V >> 1) ^ 0xEDB88320u : V >> 1;
      Table[I] = V;
    }
    Ready = true;
  }
  UINT32 Crc = 0xFFFFFFFFu;
  const UINT8 *P = (const UINT8 *)Data;
  for (UINTN I = 0; I < Size; ++I) Crc = Table[(Crc ^ P[I]) & 0xFF] ^ (Crc >> 8);
  return Crc ^ 0xFFFFFFFFu;
}

void UpdateTableCrc(EFI_TABLE_HEADER *Header) {
  Header->CRC32 = 0;
  Header->CRC32 = Crc32(Header, Header->HeaderSize);
}

static UINTN NodeLength(const EFI_DEVICE_PATH_PROTOCOL *Node) { return Node->Length[0] | (Node->Length[1] << 8); }

UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return 0;
  const UINT8 *Start = (const UINT8 *)Path;
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  for (UINTN Guard = 0; Guard < 4096; ++Guard) {
    UINTN Len = NodeLength(Node);
    if (Len < 4) return 0;  // malformed
    if (Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return (const UINT8 *)Node - Start + Len;
    Node = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + Len);
  }
  return 0;
}

std::string DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr) return "";
  std::string Out;
  char Buf[128];
  const EFI_DEVICE_PATH_PROTOCOL *Node = Path;
  for (UINTN Guard = 0; Guard < 512; ++Guard) {
    UINTN Len = NodeLength(Node);
    if (Len < 4) return Out + "/<bad>";
    if (Node->Type == END_DEVICE_PATH_TYPE) {
      if (Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
      Out += ",";
      Node = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + Len);
      continue;
    }
    if (!Out.empty() && Out.back() != ',') Out += "/";
    const UINT8 *B = (const UINT8 *)Node;
    auto Guid = [&](size_t Offset) {
      EFI_GUID G;
      std::memcpy(&G, B + Offset, sizeof(G));
      return FormatGuid(G);
    };
    auto U32 = [&](size_t Offset) {
      UINT32 V;
      std::memcpy(&V, B + Offset, 4);
      return V;
    };
    auto U16 = [&](size_t Offset) {
      UINT16 V;
      std::memcpy(&V, B + Offset, 2);
      return V;
    };
    if (Node->Type == HARDWARE_DEVICE_PATH && Node->SubType == HW_PCI_DP && Len >= 6) {
      std::snprintf(Buf, sizeof(Buf), "Pci(0x%X,0x%X)", B[5], B[4]);
    } else if (Node->Type == ACPI_DEVICE_PATH && Node->SubType == ACPI_DP && Len >= 12) {
      UINT32 Hid = U32(4);
      if ((Hid & 0xFFFF) == PNP_EISA_ID_CONST) {
        UINT32 Num = Hid >> 16;
        if (Num == 0x0A03 || Num == 0x0A08)
          std::snprintf(Buf, sizeof(Buf), "PciRoot(0x%X)", U32(8));
        else
          std::snprintf(Buf, sizeof(Buf), "Acpi(PNP%04X,0x%X)", Num, U32(8));
      } else {
        std::snprintf(Buf, sizeof(Buf), "Acpi(0x%08X,0x%X)", Hid, U32(8));
      }
    } else if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_SATA_DP && Len >= 10) {
      std::snprintf(Buf, sizeof(Buf), "Sata(0x%X,0x%X,0x%X)", U16(4), U16(6), U16(8));
    } else if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_USB_DP && Len >= 6) {
      std::snprintf(Buf, sizeof(Buf), "USB(0x%X,0x%X)", B[4], B[5]);
    } else if (Node->Type == MESSAGING_DEVICE_PATH && Node->SubType == MSG_NVME_NAMESPACE_DP && Len >= 16) {
      std::snprintf(Buf, sizeof(Buf), "NVMe(0x%X)", U32(4));
    } else if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_HARDDRIVE_DP && Len >= 42) {
      std::snprintf(Buf, sizeof(Buf), "HD(%u)", U32(4));
    } else if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_FILEPATH_DP) {
      std::string Name;
      for (UINTN I = 4; I + 1 < Len; I += 2) {
        UINT16 Ch = U16(I);
        if (Ch == 0) break;
        Name.push_back(Ch < 0x80 ? (char)Ch : '?');
      }
      Out += Name;
      Node = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + Len);
      continue;
    } else if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_PIWG_FW_FILE_DP && Len >= 20) {
      std::snprintf(Buf, sizeof(Buf), "FvFile(%s)", Guid(4).c_str());
    } else if (Node->Type == MEDIA_DEVICE_PATH && Node->SubType == MEDIA_PIWG_FW_VOL_DP && Len >= 20) {
      std::snprintf(Buf, sizeof(Buf), "Fv(%s)", Guid(4).c_str());
    } else if ((Node->SubType == HW_VENDOR_DP && Node->Type == HARDWARE_DEVICE_PATH) && Len >= 20) {
      std::snprintf(Buf, sizeof(Buf), "VenHw(%s)", Guid(4).c_str());
    } else {
      std::snprintf(Buf, sizeof(Buf), "Path(%u,%u)", Node->Type, Node->SubType);
    }
    Out += Buf;
    Node = (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + Len);
  }
  return Out;
}

// ---- construction -----------------------------------------------------------------------
DxeCore::DxeCore() : DxeCore(Config{}) {}

DxeCore::DxeCore(const Config &Configuration) : mImpl(std::make_unique<Impl>(*this)) {
  if (gCore != nullptr) throw std::logic_error("a DXE core exists already");
  gCore = this;
  Impl &I = *mImpl;
  mSystemTable = (EFI_SYSTEM_TABLE *)I.CoreAlloc(sizeof(EFI_SYSTEM_TABLE));
  mBootServices = (EFI_BOOT_SERVICES *)I.CoreAlloc(sizeof(EFI_BOOT_SERVICES));
  mRuntimeServices = (EFI_RUNTIME_SERVICES *)I.CoreAlloc(sizeof(EFI_RUNTIME_SERVICES));
  mDxeServices = (DXE_SERVICES *)I.CoreAlloc(sizeof(DXE_SERVICES));
  static const char16_t Vendor[] = u"Qx simulated platform";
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
  UpdateTableCrc(&S.Hdr);

  // The core's own image handle: the parent of platform loads and the agent of HandleProtocol.
  auto Core = std::make_unique<ImageRec>();
  Core->Name = "DxeCore";
  Core->Started = true;
  auto *Li = (EFI_LOADED_IMAGE_PROTOCOL *)I.CoreAlloc(sizeof(EFI_LOADED_IMAGE_PROTOCOL));
  Li->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  Li->SystemTable = mSystemTable;
  Li->ImageCodeType = EfiBootServicesCode;
  Li->ImageDataType = EfiBootServicesData;
  Core->Protocol = Li;
  EFI_HANDLE H = nullptr;
  InstallProtocolInterface(&H, &gEfiLoadedImageProtocolGuid, EFI_NATIVE_INTERFACE, Li);
  Core->Handle = H;
  mCoreImage = H;
  I.Images[H] = std::move(Core);

  InstallConfigurationTable(&gEfiDxeServicesTableGuid, mDxeServices);
  if (Configuration.HobList != nullptr) InstallConfigurationTable(&gEfiHobListGuid, Configuration.HobList);
  InstallCoreProtocols(*this, Configuration);
  HostTraceNote("DXE core started");
}

DxeCore::~DxeCore() {
  Impl &I = *mImpl;
  for (EventRec *E : I.EventOrder) {
    if (E->ClockId != 0) Machine::Get().clock().Cancel(E->ClockId);
    delete E;
  }
  for (InterfaceRec *R : I.InterfaceOrder) delete R;
  for (HandleRec *H : I.HandleList) delete H;
  gCore = nullptr;
  // Images are unmapped last: nothing may call into them after this.
  I.Images.clear();
  I.Graveyard.clear();
}

DxeCore *DxeCore::Current() { return gCore; }

VOID *DxeCore::Impl::CoreAlloc(UINTN Size) {
  VOID *P = Machine::Get().arena().Main().AllocatePool(Size == 0 ? 1 : Size);
  if (P == nullptr) throw std::runtime_error("DXE core: arena exhausted");
  std::memset(P, 0, Size);
  return P;
}
void DxeCore::Impl::CoreFree(VOID *Buffer) {
  if (Buffer != nullptr) Machine::Get().arena().Main().FreePool(Buffer);
}

const EFI_GUID *DxeCore::Impl::Intern(const EFI_GUID &Guid) {
  for (const EFI_GUID &G : GuidPool)
    if (GuidEq(G, Guid)) return &G;
  GuidPool.push_back(Guid);
  return &GuidPool.back();
}

std::string DxeCore::RunningImageName() const {
  return mImpl->Running.empty() ? std::string("core") : mImpl->Running.back()->Name;
}

// ---- memory -----------------------------------------------------------------------------
EFI_STATUS DxeCore::AllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  if (Buffer == nullptr || !ValidPoolType(PoolType)) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  if (AllocatePoolFailure.Consume()) return EFI_OUT_OF_RESOURCES;
  VOID *P = Machine::Get().arena().Main().AllocatePool(Size == 0 ? 1 : Size);
  if (P == nullptr) return EFI_OUT_OF_RESOURCES;
  mAllocations[(UINT64)(UINTN)P] = Allocation{Size, PoolType, RunningImageName(), false};
  *Buffer = P;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::FreePool(VOID *Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  auto It = mAllocations.find((UINT64)(UINTN)Buffer);
  if (It == mAllocations.end() || It->second.Pages) return EFI_INVALID_PARAMETER;
  const UINT8 *Begin = (const UINT8 *)Buffer, *End = Begin + It->second.Size;
  for (auto S = mSecrets.begin(); S != mSecrets.end();) {
    if (S->first >= Begin && S->first + S->second <= End) {
      bool Wiped = true;
      for (UINTN K = 0; K < S->second; ++K) Wiped = Wiped && S->first[K] == 0;
      if (!Wiped) {
        char Text[160];
        std::snprintf(Text, sizeof(Text), "secret of %zu bytes at %p freed without being zeroed (by %s)",
                      (size_t)S->second, (const void *)S->first, RunningImageName().c_str());
        mSecretViolations.push_back(Text);
        HostTraceNote(Text);
      }
      S = mSecrets.erase(S);
    } else {
      ++S;
    }
  }
  mAllocations.erase(It);
  Machine::Get().arena().Main().FreePool(Buffer);
  return EFI_SUCCESS;
}

void DxeCore::MarkSecret(const VOID *Buffer, UINTN Size) {
  if (Buffer != nullptr && Size != 0) mSecrets.emplace_back((const UINT8 *)Buffer, Size);
}

UINTN DxeCore::LiveAllocationsOf(const std::string &Owner) const {
  UINTN N = 0;
  for (auto &[A, R] : mAllocations) N += R.Owner == Owner;
  return N;
}

EFI_STATUS DxeCore::AllocatePages(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                  EFI_PHYSICAL_ADDRESS *Memory) {
  if (Memory == nullptr || Type >= MaxAllocateType || !ValidPoolType(MemoryType)) return EFI_INVALID_PARAMETER;
  if (Pages == 0) return EFI_INVALID_PARAMETER;
  if (Type == AllocateAddress && (*Memory & EFI_PAGE_MASK) != 0) return EFI_INVALID_PARAMETER;
  if (AllocatePagesFailure.Consume()) return EFI_OUT_OF_RESOURCES;
  MemoryRange &Main = Machine::Get().arena().Main();
  VOID *P = nullptr;
  if (Type == AllocateAddress) {
    if (!Main.Contains((const void *)(UINTN)*Memory, Pages * EFI_PAGE_SIZE)) return EFI_NOT_FOUND;
    P = Main.AllocatePagesAt(*Memory, Pages);
    if (P == nullptr) return EFI_NOT_FOUND;
  } else {
    P = Main.AllocatePages(Pages);
    if (P == nullptr) return EFI_OUT_OF_RESOURCES;
    if (Type == AllocateMaxAddress && (UINT64)(UINTN)P + Pages * EFI_PAGE_SIZE - 1 > *Memory) {
      Main.FreePages(P, Pages);
      return EFI_NOT_FOUND;
    }
  }
  mAllocations[(UINT64)(UINTN)P] = Allocation{Pages * EFI_PAGE_SIZE, MemoryType, RunningImageName(), true};
  *Memory = (UINT64)(UINTN)P;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::FreePages(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  if ((Memory & EFI_PAGE_MASK) != 0) return EFI_INVALID_PARAMETER;
  auto It = mAllocations.find(Memory);
  if (It == mAllocations.end() || !It->second.Pages || It->second.Size != Pages * EFI_PAGE_SIZE)
    return EFI_NOT_FOUND;
  if (!Machine::Get().arena().Main().FreePages((VOID *)(UINTN)Memory, Pages)) return EFI_NOT_FOUND;
  mAllocations.erase(It);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::GetMemoryMap(UINTN *MapSize, EFI_MEMORY_DESCRIPTOR *Map, UINTN *MapKey,
                                 UINTN *DescriptorSize, UINT32 *DescriptorVersion) {
  if (MapSize == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_MEMORY_DESCRIPTOR> Out;
  for (auto &[Address, A] : mAllocations)
    if (A.Pages) Out.push_back({(UINT32)A.Type, Address, 0, A.Size / EFI_PAGE_SIZE, EFI_MEMORY_WB});
  UINTN Need = Out.size() * sizeof(EFI_MEMORY_DESCRIPTOR);
  if (DescriptorSize != nullptr) *DescriptorSize = sizeof(EFI_MEMORY_DESCRIPTOR);
  if (DescriptorVersion != nullptr) *DescriptorVersion = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*MapSize < Need) {
    *MapSize = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Map == nullptr && Need != 0) return EFI_INVALID_PARAMETER;
  if (Need != 0) std::memcpy(Map, Out.data(), Need);
  *MapSize = Need;
  if (MapKey != nullptr) *MapKey = mAllocations.size() * 7919 + mImpl->MonotonicCount;
  return EFI_SUCCESS;
}

// ---- events and TPL --------------------------------------------------------------------------
EventRec *DxeCore::Impl::AsEvent(EFI_EVENT Event) const {
  auto *E = (EventRec *)Event;
  return (E != nullptr && Events.count(E) != 0 && !E->Closed) ? E : nullptr;
}

void DxeCore::Impl::QueueNotify(EventRec *E) {
  if (E->Queued) return;
  E->Queued = true;
  Queues[E->NotifyTpl].push_back(E);
}

void DxeCore::Impl::SignalOne(EventRec *E) {
  if (E->Signaled) return;
  E->Signaled = true;
  if (E->Type & EVT_NOTIFY_SIGNAL) QueueNotify(E);
}

// Runs queued notifies of levels above Tpl, highest first, each at its own level.
void DxeCore::Impl::DispatchAbove(EFI_TPL Tpl) {
  for (;;) {
    EFI_TPL Level = 0;
    for (auto It = Queues.rbegin(); It != Queues.rend(); ++It)
      if (!It->second.empty()) {
        Level = It->first;
        break;
      }
    if (Level <= Tpl) break;
    Core.mTpl = Level;
    auto &Q = Queues[Level];
    while (!Q.empty()) {
      EventRec *E = Q.front();
      Q.pop_front();
      E->Queued = false;
      if (E->Closed) continue;
      if (E->Type & EVT_NOTIFY_SIGNAL) E->Signaled = false;
      if (E->Notify != nullptr) E->Notify(E, E->Context);
    }
  }
  Core.mTpl = Tpl;
}

static std::string TplName(EFI_TPL Tpl) {
  switch (Tpl) {
    case TPL_APPLICATION: return "TPL_APPLICATION";
    case TPL_CALLBACK: return "TPL_CALLBACK";
    case TPL_NOTIFY: return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL: return "TPL_HIGH_LEVEL";
    default: return "TPL " + std::to_string(Tpl);
  }
}

void DxeCore::TplViolation(const std::string &Text) {
  ++mTplViolations;
  ReportRuleViolation(Text + " (by " + RunningImageName() + ")");
}

bool DxeCore::BootServicesTrapped() const {
  // SMM code keeps the boot-services table it was started with; once the
  // SMM core has seen ExitBootServices, a call through it from inside an SMI
  // would run code the operating system owns by then.
  return SmmCore::Exists() && SmmCore::Get().InSmi() && SmmCore::Get().BootServicesGone();
}

EFI_STATUS DxeCore::Admit(const char *Service, EFI_TPL Limit) {
  if (BootServicesTrapped()) {
    ReportRuleViolation(std::string(Service) + " called through boot services from SMM after ExitBootServices");
    return EFI_UNSUPPORTED;
  }
  if (mTpl <= Limit) return EFI_SUCCESS;
  TplViolation(std::string(Service) + " called at " + TplName(mTpl) + " (allowed up to " + TplName(Limit) + ")");
  return EFI_UNSUPPORTED;
}

EFI_STATUS DxeCore::AdmitRuntime(const char *Service, EFI_TPL Limit) {
  if (mTpl <= Limit) return EFI_SUCCESS;
  TplViolation(std::string(Service) + " called at " + TplName(mTpl) + " (allowed up to " + TplName(Limit) + ")");
  return EFI_UNSUPPORTED;
}

EFI_TPL DxeCore::RaiseTpl(EFI_TPL NewTpl) {
  EFI_TPL Old = mTpl;
  if (NewTpl < Old || NewTpl > TPL_HIGH_LEVEL) {
    TplViolation("RaiseTPL from " + TplName(Old) + " to " + TplName(NewTpl) + (NewTpl < Old ? " (lower)" : " (invalid)") +
                 " ignored");
    return Old;
  }
  mTpl = NewTpl;
  return Old;
}

void DxeCore::RestoreTpl(EFI_TPL OldTpl) {
  if (OldTpl > mTpl) {
    TplViolation("RestoreTPL from " + TplName(mTpl) + " to " + TplName(OldTpl) + " (higher) ignored");
    return;
  }
  Impl &I = *mImpl;
  if (OldTpl < TPL_HIGH_LEVEL && !I.DeferredTimers.empty()) {
    // Timer ticks that came while interrupts were off are delivered now.
    auto Deferred = std::move(I.DeferredTimers);
    I.DeferredTimers.clear();
    for (EventRec *E : Deferred)
      if (I.AsEvent(E) != nullptr) I.SignalOne(E);
  }
  I.DispatchAbove(OldTpl);
}

void DxeCore::Impl::TimerFired(EventRec *E) {
  E->ClockId = 0;
  if (E->PeriodNs != 0) {
    E->ClockId = Machine::Get().clock().ScheduleIn(E->PeriodNs, [this, E] { TimerFired(E); });
  }
  if (Core.mTpl >= TPL_HIGH_LEVEL) {
    DeferredTimers.push_back(E);
    return;
  }
  EFI_TPL Old = Core.mTpl;
  Core.mTpl = TPL_HIGH_LEVEL;
  SignalOne(E);
  DispatchAbove(Old);
}

EFI_STATUS DxeCore::CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, CONST VOID *Context,
                                  CONST EFI_GUID *Group, EFI_EVENT *Event) {
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 Known = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL | EVT_SIGNAL_EXIT_BOOT_SERVICES |
                       EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  if ((Type & ~Known) != 0) return EFI_INVALID_PARAMETER;
  if ((Type & EVT_NOTIFY_WAIT) && (Type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  const EFI_GUID *GroupGuid = Group;
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (Group != nullptr) return EFI_INVALID_PARAMETER;
    GroupGuid = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? &gEfiEventExitBootServicesGuid
                                                      : &gEfiEventVirtualAddressChangeGuid;
  }
  if (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (Notify == nullptr) return EFI_INVALID_PARAMETER;
    // Notifications run above the code they interrupt, so never at
    // TPL_APPLICATION; TPL_HIGH_LEVEL (interrupts off) is the firmware's own.
    if (NotifyTpl != TPL_CALLBACK && NotifyTpl != TPL_NOTIFY) {
      TplViolation("CreateEvent with a notification at " + TplName(NotifyTpl));
      return EFI_INVALID_PARAMETER;
    }
  }
  auto *E = new EventRec;
  E->Type = Type;
  E->NotifyTpl = NotifyTpl;
  E->Notify = (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) ? Notify : nullptr;
  E->Context = const_cast<VOID *>(Context);
  if (GroupGuid != nullptr) {
    E->HasGroup = true;
    E->Group = *GroupGuid;
  }
  mImpl->Events.insert(E);
  mImpl->EventOrder.push_back(E);
  *Event = E;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  EventRec *E = mImpl->AsEvent(Event);
  if (E == nullptr || !(E->Type & EVT_TIMER) || (UINT32)Type > TimerRelative) return EFI_INVALID_PARAMETER;
  Clock &Clk = Machine::Get().clock();
  if (E->ClockId != 0) Clk.Cancel(E->ClockId);
  E->ClockId = 0;
  E->PeriodNs = 0;
  if (Type == TimerCancel) return EFI_SUCCESS;
  UINT64 Ns = TriggerTime * 100;
  if (Type == TimerPeriodic) {
    // A zero period means every tick of the platform timer (10 ms).
    E->PeriodNs = Ns == 0 ? 10'000'000ull : Ns;
    Ns = E->PeriodNs;
  }
  Impl *I = mImpl.get();
  E->ClockId = Clk.ScheduleIn(Ns, [I, E] { I->TimerFired(E); });
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::SignalEvent(EFI_EVENT Event) {
  EventRec *E = mImpl->AsEvent(Event);
  if (E == nullptr) return EFI_INVALID_PARAMETER;
  EFI_TPL Old = RaiseTpl(TPL_HIGH_LEVEL);
  if (E->HasGroup) {
    for (EventRec *Other : std::vector<EventRec *>(mImpl->EventOrder))
      if (!Other->Closed && Other->HasGroup && GuidEq(Other->Group, E->Group)) mImpl->SignalOne(Other);
  } else {
    mImpl->SignalOne(E);
  }
  RestoreTpl(Old);
  return EFI_SUCCESS;
}

void DxeCore::SignalGroup(const EFI_GUID &Group) {
  EFI_TPL Old = RaiseTpl(TPL_HIGH_LEVEL);
  for (EventRec *Other : std::vector<EventRec *>(mImpl->EventOrder))
    if (!Other->Closed && Other->HasGroup && GuidEq(Other->Group, Group)) mImpl->SignalOne(Other);
  RestoreTpl(Old);
}

EFI_STATUS DxeCore::CheckEvent(EFI_EVENT Event) {
  EventRec *E = mImpl->AsEvent(Event);
  if (E == nullptr || (E->Type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  if (!E->Signaled && (E->Type & EVT_NOTIFY_WAIT)) {
    EFI_TPL Old = RaiseTpl(TPL_HIGH_LEVEL);
    mImpl->QueueNotify(E);
    RestoreTpl(Old);
  }
  if (mImpl->AsEvent(Event) == nullptr) return EFI_NOT_READY;  // closed by its own notify
  if (E->Signaled) {
    E->Signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS DxeCore::WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Events, UINTN *Index) {
  if (NumberOfEvents == 0 || Events == nullptr || Index == nullptr) return EFI_INVALID_PARAMETER;
  if (mTpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  Machine &M = Machine::Get();
  const uint64_t Start = M.clock().Now();
  for (;;) {
    for (UINTN K = 0; K < NumberOfEvents; ++K) {
      EFI_STATUS S = CheckEvent(Events[K]);
      if (S != EFI_NOT_READY) {
        *Index = K;
        return S;
      }
    }
    // Nothing yet: time runs to the next timer (at most 1 ms, so polled devices move too).
    uint64_t Now = M.clock().Now();
    uint64_t Step = 1'000'000;
    if (auto Next = M.clock().NextDeadline(); Next && *Next > Now) Step = std::min<uint64_t>(Step, *Next - Now);
    if (Now - Start > M.Board().DeadLoopBoundNs) M.EndBoot(BootEndKind::Hang, "WaitForEvent never satisfied");
    M.clock().Advance(Step == 0 ? 1 : Step);
  }
}

EFI_STATUS DxeCore::CloseEvent(EFI_EVENT Event) {
  Impl &I = *mImpl;
  EventRec *E = I.AsEvent(Event);
  if (E == nullptr) return EFI_INVALID_PARAMETER;
  if (E->ClockId != 0) Machine::Get().clock().Cancel(E->ClockId);
  E->ClockId = 0;
  E->Closed = true;
  for (auto &Q : I.Queues) std::erase(Q.second, E);
  std::erase(I.DeferredTimers, E);
  std::erase_if(I.Registrations, [E](const std::unique_ptr<NotifyRegistration> &R) { return R->Event == E; });
  I.Events.erase(E);
  std::erase(I.EventOrder, E);
  delete E;
  return EFI_SUCCESS;
}

// ---- handle database ---------------------------------------------------------------------------
HandleRec *DxeCore::Impl::AsHandle(EFI_HANDLE Handle) const {
  auto *H = (HandleRec *)Handle;
  return (H != nullptr && HandleSet.count(H) != 0) ? H : nullptr;
}

bool DxeCore::IsHandle(EFI_HANDLE Handle) const { return mImpl->AsHandle(Handle) != nullptr; }

std::vector<EFI_HANDLE> DxeCore::Handles() const {
  return std::vector<EFI_HANDLE>(mImpl->HandleList.begin(), mImpl->HandleList.end());
}

std::string DxeCore::DevicePathText(EFI_HANDLE Handle) const {
  HandleRec *H = mImpl->AsHandle(Handle);
  InterfaceRec *R = H ? mImpl->FindInterface(H, gEfiDevicePathProtocolGuid) : nullptr;
  return R ? DevicePathToText((const EFI_DEVICE_PATH_PROTOCOL *)R->Interface) : std::string();
}

InterfaceRec *DxeCore::Impl::FindInterface(HandleRec *Handle, const EFI_GUID &Guid) const {
  for (InterfaceRec *R : Handle->Interfaces)
    if (GuidEq(*R->Guid, Guid)) return R;
  return nullptr;
}

NotifyRegistration *DxeCore::Impl::AsRegistration(VOID *Key) const {
  for (auto &R : Registrations)
    if (R.get() == Key) return R.get();
  return nullptr;
}

void DxeCore::Impl::NotifyInstalled(InterfaceRec *Rec) {
  for (auto &R : Registrations)
    if (GuidEq(*R->Guid, *Rec->Guid)) {
      R->Pending.push_back(Rec);
      SignalOne(R->Event);
    }
}

void DxeCore::Impl::ForgetInterface(InterfaceRec *Rec) {
  for (auto &R : Registrations) std::erase(R->Pending, Rec);
  std::erase(InterfaceOrder, Rec);
}

void DxeCore::Impl::DestroyHandle(HandleRec *H) {
  HandleSet.erase(H);
  std::erase(HandleList, H);
  // Open records naming the handle as agent or controller go with it.
  for (InterfaceRec *R : InterfaceOrder)
    std::erase_if(R->Opens, [H](const OpenRecord &O) { return O.Agent == H || O.Controller == H; });
  delete H;
}

EFI_STATUS DxeCore::InstallProtocolInterface(EFI_HANDLE *Handle, CONST EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                             VOID *Interface) {
  Impl &I = *mImpl;
  if (Handle == nullptr || Protocol == nullptr || Type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  HandleRec *H = nullptr;
  if (*Handle != nullptr) {
    H = I.AsHandle(*Handle);
    if (H == nullptr) return EFI_INVALID_PARAMETER;
    if (I.FindInterface(H, *Protocol) != nullptr) return EFI_INVALID_PARAMETER;
  }
  EFI_TPL Old = RaiseTpl(TPL_NOTIFY);
  if (H == nullptr) {
    H = new HandleRec;
    H->Order = I.NextHandleOrder++;
    I.HandleList.push_back(H);
    I.HandleSet.insert(H);
  }
  auto *R = new InterfaceRec{I.Intern(*Protocol), Interface, H, {}};
  H->Interfaces.push_back(R);
  I.InterfaceOrder.push_back(R);
  *Handle = H;
  I.NotifyInstalled(R);
  RestoreTpl(Old);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::InstallMultiple(EFI_HANDLE *Handle, const std::vector<std::pair<EFI_GUID *, VOID *>> &Pairs) {
  if (Handle == nullptr) return EFI_INVALID_PARAMETER;
  EFI_TPL Old = RaiseTpl(TPL_NOTIFY);
  // A device path already published on another handle may not be installed twice.
  for (auto &[G, Iface] : Pairs) {
    if (G != nullptr && GuidEq(*G, gEfiDevicePathProtocolGuid) && Iface != nullptr) {
      auto *Path = (EFI_DEVICE_PATH_PROTOCOL *)Iface;
      EFI_HANDLE Found = nullptr;
      if (LocateDevicePath(&gEfiDevicePathProtocolGuid, &Path, &Found) == EFI_SUCCESS && Found != nullptr &&
          Path->Type == END_DEVICE_PATH_TYPE && Path->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
        RestoreTpl(Old);
        return EFI_ALREADY_STARTED;
      }
    }
  }
  EFI_HANDLE Target = *Handle;
  size_t Done = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (; Done < Pairs.size(); ++Done) {
    Status = InstallProtocolInterface(&Target, Pairs[Done].first, EFI_NATIVE_INTERFACE, Pairs[Done].second);
    if (EFI_ERROR(Status)) break;
  }
  if (EFI_ERROR(Status)) {
    for (size_t K = Done; K-- > 0;) UninstallProtocolInterface(Target, Pairs[K].first, Pairs[K].second);
  } else {
    *Handle = Target;
  }
  RestoreTpl(Old);
  return Status;
}

EFI_STATUS DxeCore::UninstallMultiple(EFI_HANDLE Handle, const std::vector<std::pair<EFI_GUID *, VOID *>> &Pairs) {
  EFI_TPL Old = RaiseTpl(TPL_NOTIFY);
  size_t Done = 0;
  EFI_STATUS Status = EFI_SUCCESS;
  for (; Done < Pairs.size(); ++Done) {
    Status = UninstallProtocolInterface(Handle, Pairs[Done].first, Pairs[Done].second);
    if (EFI_ERROR(Status)) break;
  }
  if (EFI_ERROR(Status)) {
    // Put back what was removed; the caller sees EFI_INVALID_PARAMETER as a real core answers.
    EFI_HANDLE Target = Handle;
    for (size_t K = Done; K-- > 0;) {
      if (!IsHandle(Target)) Target = nullptr;
      InstallProtocolInterface(&Target, Pairs[K].first, EFI_NATIVE_INTERFACE, Pairs[K].second);
    }
    Status = EFI_INVALID_PARAMETER;
  }
  RestoreTpl(Old);
  return Status;
}

EFI_STATUS DxeCore::Impl::DisconnectUsers(HandleRec *H, InterfaceRec *R) {
  // Drivers managing the controller through this interface are stopped first.
  std::vector<EFI_HANDLE> Agents;
  for (const OpenRecord &O : R->Opens)
    if (O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) Agents.push_back(O.Agent);
  for (EFI_HANDLE A : Agents) Core.DisconnectController(H, A, nullptr);
  for (const OpenRecord &O : R->Opens)
    if (O.Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) return EFI_ACCESS_DENIED;
  std::erase_if(R->Opens, [](const OpenRecord &O) {
    return (O.Attributes & (EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL | EFI_OPEN_PROTOCOL_GET_PROTOCOL |
                            EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) != 0;
  });
  return R->Opens.empty() ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

EFI_STATUS DxeCore::UninstallProtocolInterface(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID *Interface) {
  Impl &I = *mImpl;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *H = I.AsHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRec *R = I.FindInterface(H, *Protocol);
  if (R == nullptr || R->Interface != Interface) return EFI_NOT_FOUND;
  EFI_TPL Old = RaiseTpl(TPL_NOTIFY);
  EFI_STATUS Status = I.DisconnectUsers(H, R);
  if (EFI_ERROR(Status)) {
    ConnectController(H, nullptr, nullptr, TRUE);
    RestoreTpl(Old);
    return EFI_ACCESS_DENIED;
  }
  std::erase(H->Interfaces, R);
  I.ForgetInterface(R);
  delete R;
  if (H->Interfaces.empty()) I.DestroyHandle(H);
  RestoreTpl(Old);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::ReinstallProtocolInterface(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID *OldInterface,
                                               VOID *NewInterface) {
  Impl &I = *mImpl;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *H = I.AsHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  InterfaceRec *R = I.FindInterface(H, *Protocol);
  if (R == nullptr || R->Interface != OldInterface) return EFI_NOT_FOUND;
  EFI_TPL Old = RaiseTpl(TPL_NOTIFY);
  EFI_STATUS Status = I.DisconnectUsers(H, R);
  if (EFI_ERROR(Status)) {
    ConnectController(H, nullptr, nullptr, TRUE);
    RestoreTpl(Old);
    return EFI_ACCESS_DENIED;
  }
  R->Interface = NewInterface;
  for (auto &Reg : I.Registrations) std::erase(Reg->Pending, R);
  I.NotifyInstalled(R);
  RestoreTpl(Old);
  ConnectController(H, nullptr, nullptr, TRUE);
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::HandleProtocol(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID **Interface) {
  return OpenProtocol(Handle, Protocol, Interface, mCoreImage, nullptr, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS DxeCore::OpenProtocol(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE Agent,
                                 EFI_HANDLE Controller, UINT32 Attributes) {
  Impl &I = *mImpl;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && Interface == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *H = I.AsHandle(Handle);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (!IsHandle(Agent) || !IsHandle(Controller) || Controller == Handle) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(Agent) || !IsHandle(Controller)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(Agent)) return EFI_INVALID_PARAMETER;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  InterfaceRec *R = I.FindInterface(H, *Protocol);
  if (R == nullptr) {
    if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *Interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *Interface = R->Interface;
  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;

  if (Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
    const bool WantExclusive = (Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0;
    const bool WantDriver = (Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0;
    std::vector<EFI_HANDLE> ToDisconnect;
    for (const OpenRecord &O : R->Opens) {
      const bool SameAgent = O.Agent == Agent;
      if (O.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) {
        if (SameAgent && (O.Attributes == Attributes)) return EFI_ALREADY_STARTED;
        return EFI_ACCESS_DENIED;
      }
      if (O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
        if (!WantExclusive) {
          if (WantDriver && SameAgent) return EFI_ALREADY_STARTED;
          return EFI_ACCESS_DENIED;
        }
        ToDisconnect.push_back(O.Agent);
      }
    }
    for (EFI_HANDLE A : ToDisconnect) {
      if (EFI_ERROR(DisconnectController(Handle, A, nullptr))) return EFI_ACCESS_DENIED;
    }
    R = I.FindInterface(H, *Protocol);
    if (R == nullptr) return EFI_UNSUPPORTED;
    for (const OpenRecord &O : R->Opens)
      if (O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) return EFI_ACCESS_DENIED;
  }
  for (OpenRecord &O : R->Opens)
    if (O.Agent == Agent && O.Controller == Controller && O.Attributes == Attributes) {
      ++O.OpenCount;
      return EFI_SUCCESS;
    }
  R->Opens.push_back({Agent, Controller, Attributes, 1});
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::CloseProtocol(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, EFI_HANDLE Agent,
                                  EFI_HANDLE Controller) {
  Impl &I = *mImpl;
  if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *H = I.AsHandle(Handle);
  if (H == nullptr || !IsHandle(Agent)) return EFI_INVALID_PARAMETER;
  if (Controller != nullptr && !IsHandle(Controller)) return EFI_INVALID_PARAMETER;
  InterfaceRec *R = I.FindInterface(H, *Protocol);
  if (R == nullptr) return EFI_NOT_FOUND;
  size_t Before = R->Opens.size();
  std::erase_if(R->Opens, [&](const OpenRecord &O) { return O.Agent == Agent && O.Controller == Controller; });
  return R->Opens.size() == Before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS DxeCore::OpenProtocolInformation(EFI_HANDLE Handle, CONST EFI_GUID *Protocol,
                                            EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **Entries, UINTN *Count) {
  Impl &I = *mImpl;
  if (Protocol == nullptr || Entries == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  HandleRec *H = I.AsHandle(Handle);
  InterfaceRec *R = H ? I.FindInterface(H, *Protocol) : nullptr;
  if (R == nullptr) return EFI_NOT_FOUND;
  VOID *Buffer = nullptr;
  UINTN N = R->Opens.size();
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, (N == 0 ? 1 : N) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY),
                             &Buffer)))
    return EFI_OUT_OF_RESOURCES;
  auto *Out = (EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *)Buffer;
  for (UINTN K = 0; K < N; ++K)
    Out[K] = {R->Opens[K].Agent, R->Opens[K].Controller, R->Opens[K].Attributes, R->Opens[K].OpenCount};
  *Entries = Out;
  *Count = N;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***Protocols, UINTN *Count) {
  HandleRec *H = mImpl->AsHandle(Handle);
  if (H == nullptr || Protocols == nullptr || Count == nullptr) return EFI_INVALID_PARAMETER;
  VOID *Buffer = nullptr;
  UINTN N = H->Interfaces.size();
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, N * sizeof(EFI_GUID *), &Buffer))) return EFI_OUT_OF_RESOURCES;
  auto **Out = (EFI_GUID **)Buffer;
  for (UINTN K = 0; K < N; ++K) Out[K] = const_cast<EFI_GUID *>(H->Interfaces[K]->Guid);
  *Protocols = Out;
  *Count = N;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::RegisterProtocolNotify(CONST EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  if (Protocol == nullptr || Registration == nullptr) return EFI_INVALID_PARAMETER;
  EventRec *E = mImpl->AsEvent(Event);
  if (E == nullptr) return EFI_INVALID_PARAMETER;
  auto R = std::make_unique<NotifyRegistration>();
  R->Guid = mImpl->Intern(*Protocol);
  R->Event = E;
  *Registration = R.get();
  mImpl->Registrations.push_back(std::move(R));
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, CONST EFI_GUID *Protocol, VOID *SearchKey,
                                 UINTN *BufferSize, EFI_HANDLE *Buffer) {
  Impl &I = *mImpl;
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*BufferSize > 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> Found;
  NotifyRegistration *Reg = nullptr;
  switch (SearchType) {
    case AllHandles:
      Found.assign(I.HandleList.begin(), I.HandleList.end());
      break;
    case ByProtocol:
      if (Protocol == nullptr) return EFI_INVALID_PARAMETER;
      for (InterfaceRec *R : I.InterfaceOrder)
        if (GuidEq(*R->Guid, *Protocol)) Found.push_back(R->Owner);
      break;
    case ByRegisterNotify:
      Reg = SearchKey ? I.AsRegistration(SearchKey) : nullptr;
      if (Reg == nullptr) return EFI_INVALID_PARAMETER;
      // One new handle per call, as a real core hands them out.
      if (!Reg->Pending.empty()) Found.push_back(Reg->Pending.front()->Owner);
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  if (Found.empty()) return EFI_NOT_FOUND;
  UINTN Need = Found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < Need) {
    *BufferSize = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, Found.data(), Need);
  *BufferSize = Need;
  if (Reg != nullptr) Reg->Pending.pop_front();
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, CONST EFI_GUID *Protocol,
                                       VOID *SearchKey, UINTN *Count, EFI_HANDLE **Buffer) {
  if (Count == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Count = 0;
  *Buffer = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = LocateHandle(SearchType, Protocol, SearchKey, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  VOID *Out = nullptr;
  if (EFI_ERROR(AllocatePool(EfiBootServicesData, Size, &Out))) return EFI_OUT_OF_RESOURCES;
  Status = LocateHandle(SearchType, Protocol, SearchKey, &Size, (EFI_HANDLE *)Out);
  if (EFI_ERROR(Status)) {
    FreePool(Out);
    return Status;
  }
  *Count = Size / sizeof(EFI_HANDLE);
  *Buffer = (EFI_HANDLE *)Out;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::LocateProtocol(CONST EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  Impl &I = *mImpl;
  if (Interface == nullptr || Protocol == nullptr) return EFI_INVALID_PARAMETER;
  *Interface = nullptr;
  if (Registration != nullptr) {
    NotifyRegistration *Reg = I.AsRegistration(Registration);
    if (Reg == nullptr || Reg->Pending.empty()) return EFI_NOT_FOUND;
    *Interface = Reg->Pending.front()->Interface;
    Reg->Pending.pop_front();
    return EFI_SUCCESS;
  }
  for (InterfaceRec *R : I.InterfaceOrder)
    if (GuidEq(*R->Guid, *Protocol)) {
      *Interface = R->Interface;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

EFI_STATUS DxeCore::LocateDevicePath(CONST EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                     EFI_HANDLE *Device) {
  Impl &I = *mImpl;
  if (Protocol == nullptr || DevicePath == nullptr || *DevicePath == nullptr || Device == nullptr)
    return EFI_INVALID_PARAMETER;
  const EFI_DEVICE_PATH_PROTOCOL *Source = *DevicePath;
  UINTN SourceSize = DevicePathSize(Source);
  if (SourceSize == 0) return EFI_INVALID_PARAMETER;
  SourceSize -= END_DEVICE_PATH_LENGTH;
  INTN Best = -1;
  HandleRec *BestHandle = nullptr;
  for (InterfaceRec *R : I.InterfaceOrder) {
    if (!GuidEq(*R->Guid, *Protocol)) continue;
    InterfaceRec *Dp = I.FindInterface(R->Owner, gEfiDevicePathProtocolGuid);
    if (Dp == nullptr || Dp->Interface == nullptr) continue;
    UINTN Size = DevicePathSize((const EFI_DEVICE_PATH_PROTOCOL *)Dp->Interface);
    if (Size == 0) continue;
    Size -= END_DEVICE_PATH_LENGTH;
    if (Size > SourceSize || std::memcmp(Source, Dp->Interface, Size) != 0) continue;
    // The match must end on a node boundary of the source path.
    const UINT8 *Walk = (const UINT8 *)Source;
    UINTN Offset = 0;
    while (Offset < Size) Offset += NodeLength((const EFI_DEVICE_PATH_PROTOCOL *)(Walk + Offset));
    if (Offset != Size) continue;
    if ((INTN)Size > Best) {
      Best = (INTN)Size;
      BestHandle = R->Owner;
    }
  }
  if (BestHandle == nullptr) return EFI_NOT_FOUND;
  *Device = BestHandle;
  *DevicePath = (EFI_DEVICE_PATH_PROTOCOL *)((UINT8 *)*DevicePath + Best);
  return EFI_SUCCESS;
}

// ---- controllers -----------------------------------------------------------------------------------
EFI_STATUS DxeCore::ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImages,
                                      EFI_DEVICE_PATH_PROTOCOL *Remaining, BOOLEAN Recursive) {
  Impl &I = *mImpl;
  HandleRec *H = I.AsHandle(Controller);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  // A remaining path that is only the end node reaches Supported and Start as
  // given: it asks the driver to start without creating any child.
  // Drivers to try: the caller's list first, then every binding, highest version first.
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> Bindings;
  auto AddBinding = [&](EFI_DRIVER_BINDING_PROTOCOL *B) {
    if (B != nullptr && std::find(Bindings.begin(), Bindings.end(), B) == Bindings.end()) Bindings.push_back(B);
  };
  if (DriverImages != nullptr)
    for (UINTN K = 0; DriverImages[K] != nullptr; ++K) {
      HandleRec *D = I.AsHandle(DriverImages[K]);
      InterfaceRec *R = D ? I.FindInterface(D, gEfiDriverBindingProtocolGuid) : nullptr;
      if (R) AddBinding((EFI_DRIVER_BINDING_PROTOCOL *)R->Interface);
    }
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> All;
  for (InterfaceRec *R : I.InterfaceOrder)
    if (GuidEq(*R->Guid, gEfiDriverBindingProtocolGuid) && R->Interface) All.push_back((EFI_DRIVER_BINDING_PROTOCOL *)R->Interface);
  std::stable_sort(All.begin(), All.end(), [](auto *A, auto *B) { return A->Version > B->Version; });
  for (auto *B : All) AddBinding(B);
  if (Bindings.empty()) return EFI_NOT_FOUND;

  bool AnyStarted = false;
  std::set<EFI_DRIVER_BINDING_PROTOCOL *> Tried;
  for (bool Again = true; Again;) {
    Again = false;
    for (auto *B : Bindings) {
      if (Tried.count(B) || !IsHandle(Controller)) continue;
      if (B->Supported(B, Controller, Remaining) != EFI_SUCCESS) continue;
      Tried.insert(B);
      EFI_STATUS S = B->Start(B, Controller, Remaining);
      char Text[160];
      std::snprintf(Text, sizeof(Text), "connect %s: driver v%u -> %s", DevicePathText(Controller).c_str(),
                    B->Version, StatusToString(S).c_str());
      HostTraceNote(Text);
      if (!EFI_ERROR(S)) {
        AnyStarted = true;
        Again = true;  // a started driver may make others supported
        break;
      }
    }
  }
  if (Recursive && IsHandle(Controller)) {
    std::vector<EFI_HANDLE> Children;
    for (InterfaceRec *R : H->Interfaces)
      for (const OpenRecord &O : R->Opens)
        if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) &&
            std::find(Children.begin(), Children.end(), O.Controller) == Children.end())
          Children.push_back(O.Controller);
    for (EFI_HANDLE Child : Children)
      if (IsHandle(Child)) ConnectController(Child, nullptr, nullptr, TRUE);
  }
  return AnyStarted ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS DxeCore::DisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImage, EFI_HANDLE Child) {
  Impl &I = *mImpl;
  HandleRec *H = I.AsHandle(Controller);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  if (DriverImage != nullptr && !IsHandle(DriverImage)) return EFI_INVALID_PARAMETER;
  if (Child != nullptr && !IsHandle(Child)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> Drivers;
  for (InterfaceRec *R : H->Interfaces)
    for (const OpenRecord &O : R->Opens)
      if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && (DriverImage == nullptr || O.Agent == DriverImage) &&
          std::find(Drivers.begin(), Drivers.end(), O.Agent) == Drivers.end())
        Drivers.push_back(O.Agent);
  EFI_STATUS Result = EFI_SUCCESS;
  for (EFI_HANDLE D : Drivers) {
    HandleRec *DH = I.AsHandle(D);
    InterfaceRec *BR = DH ? I.FindInterface(DH, gEfiDriverBindingProtocolGuid) : nullptr;
    if (BR == nullptr || BR->Interface == nullptr) continue;
    auto *B = (EFI_DRIVER_BINDING_PROTOCOL *)BR->Interface;
    std::vector<EFI_HANDLE> Children;
    for (InterfaceRec *R : H->Interfaces)
      for (const OpenRecord &O : R->Opens)
        if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) && O.Agent == D &&
            (Child == nullptr || O.Controller == Child) &&
            std::find(Children.begin(), Children.end(), O.Controller) == Children.end())
          Children.push_back(O.Controller);
    UINTN Total = Children.size();
    EFI_STATUS S = EFI_SUCCESS;
    if (!Children.empty()) S = B->Stop(B, Controller, Children.size(), Children.data());
    if (!EFI_ERROR(S) && (Child == nullptr || Total <= 1)) S = B->Stop(B, Controller, 0, nullptr);
    HostTraceNote(("disconnect " + DevicePathText(Controller) + " -> " + StatusToString(S)).c_str());
    if (EFI_ERROR(S)) Result = S;
  }
  return Result;
}

// ---- configuration tables, misc ---------------------------------------------------------------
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
  HostTraceNote("ExitBootServices");
  return EFI_SUCCESS;
}

}  // namespace Host
