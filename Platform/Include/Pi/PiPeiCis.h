/** @file
  The PEI services table, PPI and notify descriptors, and the PEIM entry.
**/
#pragma once
#include <Uefi/UefiBaseType.h>
#include <Pi/PiBootMode.h>
#include <Pi/PiHob.h>
#include <Pi/PiStatusCode.h>

// Declares the binary contract between PEI modules and the PEI core: a table of service pointers,
// the descriptors a module passes to those services, and the function types through which the core
// calls into a module. A module gets the table as a double pointer at its entry point and hands
// that pointer back as the first argument of most services. Interfaces are published through a PPI
// descriptor, looked up by GUID, or awaited through a notify descriptor. The two structs are
// declared ahead of their bodies because the function types and the structs refer to each other.
typedef struct _EFI_PEI_SERVICES EFI_PEI_SERVICES;
typedef struct _EFI_PEI_NOTIFY_DESCRIPTOR EFI_PEI_NOTIFY_DESCRIPTOR;

// File and volume handles are opaque, and both are plain VOID pointers, so the compiler does not
// catch one passed in place of the other.
typedef VOID *EFI_PEI_FILE_HANDLE;
typedef VOID *EFI_PEI_FV_HANDLE;
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_SECTION_TYPE;

#define EFI_PEI_PPI_DESCRIPTOR_PIC 0x00000001
#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010
// A callback notification runs as soon as the awaited PPI is installed; a dispatch notification is
// queued until the PEI dispatcher regains control.
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK 0x00000020
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH 0x00000040
// Mask of both notify bits, 0x20 | 0x40 = 0x60. A nonzero result of Flags & 0x60 marks a notify
// descriptor, while a PPI descriptor carries 0x10 instead.
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES 0x00000060
// Descriptor lists are passed without a count, so the last entry must carry this bit or the walk
// runs past the array. A list of one PPI has Flags 0x10 | 0x80000000 = 0x80000010.
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000

typedef struct {
  UINTN Flags;
  EFI_GUID *Guid;
  VOID *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

// PeiServices is not CONST here, although the services take a CONST double pointer. C++ does not
// convert one to the other implicitly, so a notify function needs a cast before it calls a
// service.
typedef EFI_STATUS(EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(
    IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, IN VOID *Ppi);

struct _EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  EFI_GUID *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

// A list may mix PPI and notify descriptors; the type is told by the flags.
typedef union {
  // Both views begin with Flags and Guid at the same offsets, so Flags can be tested before the
  // kind is known. The third field must be read through the matching view: a function pointer in
  // one, an interface pointer in the other.
  EFI_PEI_NOTIFY_DESCRIPTOR Notify;
  EFI_PEI_PPI_DESCRIPTOR Ppi;
} EFI_PEI_DESCRIPTOR;

// FileHandle identifies the module's own firmware file; it is what the module passes to
// RegisterForShadow or to a search for sections in its own file.
typedef EFI_STATUS(EFIAPI *EFI_PEIM_ENTRY_POINT2)(IN EFI_PEI_FILE_HANDLE FileHandle,
                                                  IN CONST EFI_PEI_SERVICES **PeiServices);

// Shared by the PEI services table and the UEFI tables; defined once.
#ifndef QX_EFI_TABLE_HEADER_DEFINED
#define QX_EFI_TABLE_HEADER_DEFINED
typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  // Covers the whole table that starts with this header, not just the header; the CRC is computed
  // over that many bytes with the CRC32 field taken as zero.
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
#endif

#define PEI_SERVICES_SIGNATURE 0x5652455320494550ULL
#define PEI_SPECIFICATION_MAJOR_REVISION 1
#define PEI_SPECIFICATION_MINOR_REVISION 70
// Major goes in the upper 16 bits and minor in the lower, so revisions compare as plain integers:
// (1 << 16) | 70 = 0x00010046.
#define PEI_SERVICES_REVISION ((PEI_SPECIFICATION_MAJOR_REVISION << 16) | (PEI_SPECIFICATION_MINOR_REVISION))

typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                IN CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REINSTALL_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                  IN CONST EFI_PEI_PPI_DESCRIPTOR *OldPpi,
                                                  IN CONST EFI_PEI_PPI_DESCRIPTOR *NewPpi);
// Instance counts from zero among PPIs with the same GUID, so a caller can raise it until
// EFI_NOT_FOUND. The optional descriptor result is what ReInstallPpi needs as OldPpi.
typedef EFI_STATUS(EFIAPI *EFI_PEI_LOCATE_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices, IN CONST EFI_GUID *Guid,
                                               IN UINTN Instance,
                                               IN OUT EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor OPTIONAL,
                                               IN OUT VOID **Ppi);
// Also triggers for a matching PPI that was installed before the registration, so the order of the
// two modules does not matter.
typedef EFI_STATUS(EFIAPI *EFI_PEI_NOTIFY_PPI)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                               IN CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_BOOT_MODE)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                  OUT EFI_BOOT_MODE *BootMode);
typedef EFI_STATUS(EFIAPI *EFI_PEI_SET_BOOT_MODE)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                  IN EFI_BOOT_MODE BootMode);
// Fetch the list again after permanent memory is installed, because the core moves the HOBs and an
// earlier pointer goes stale.
typedef EFI_STATUS(EFIAPI *EFI_PEI_GET_HOB_LIST)(IN CONST EFI_PEI_SERVICES **PeiServices, OUT VOID **HobList);
typedef EFI_STATUS(EFIAPI *EFI_PEI_CREATE_HOB)(IN CONST EFI_PEI_SERVICES **PeiServices, IN UINT16 Type,
                                               IN UINT16 Length, IN OUT VOID **Hob);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_VOLUME2)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                          IN UINTN Instance,
                                                          OUT EFI_PEI_FV_HANDLE *VolumeHandle);
// FileHandle is both cursor and result: start with a NULL handle, then pass back the one returned
// to get the next file of SearchType.
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_NEXT_FILE2)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                        IN EFI_FV_FILETYPE SearchType,
                                                        IN CONST EFI_PEI_FV_HANDLE FvHandle,
                                                        IN OUT EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA2)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                           IN EFI_SECTION_TYPE SectionType,
                                                           IN EFI_PEI_FILE_HANDLE FileHandle,
                                                           OUT VOID **SectionData);
// Registers the range for the core; the move out of temporary memory follows after the calling
// module returns to the dispatcher.
typedef EFI_STATUS(EFIAPI *EFI_PEI_INSTALL_PEI_MEMORY)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                       IN EFI_PHYSICAL_ADDRESS MemoryBegin,
                                                       IN UINT64 MemoryLength);
// Pages counts 4 KB units, so 0x2001 bytes need 3 pages.
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_PAGES)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                   IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages,
                                                   OUT EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FREE_PAGES)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                               IN EFI_PHYSICAL_ADDRESS Memory, IN UINTN Pages);
// The table has no service to free pool, unlike pages, so these buffers stay allocated for the
// rest of PEI.
typedef EFI_STATUS(EFIAPI *EFI_PEI_ALLOCATE_POOL)(IN CONST EFI_PEI_SERVICES **PeiServices, IN UINTN Size,
                                                  OUT VOID **Buffer);
typedef VOID(EFIAPI *EFI_PEI_COPY_MEM)(IN VOID *Destination, IN VOID *Source, IN UINTN Length);
// Size comes before Value, the reverse of memset; swapped arguments still compile, and the length
// would be cut to 8 bits.
typedef VOID(EFIAPI *EFI_PEI_SET_MEM)(IN VOID *Buffer, IN UINTN Size, IN UINT8 Value);
typedef EFI_STATUS(EFIAPI *EFI_PEI_REPORT_STATUS_CODE)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                       IN EFI_STATUS_CODE_TYPE Type,
                                                       IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance,
                                                       IN CONST EFI_GUID *CallerId OPTIONAL,
                                                       IN CONST EFI_STATUS_CODE_DATA *Data OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_PEI_RESET_SYSTEM)(IN CONST EFI_PEI_SERVICES **PeiServices);
typedef VOID(EFIAPI *EFI_PEI_RESET2_SYSTEM)(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus,
                                            IN UINTN DataSize, IN VOID *ResetData OPTIONAL);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_BY_NAME)(IN CONST EFI_GUID *FileName,
                                                     IN EFI_PEI_FV_HANDLE VolumeHandle,
                                                     OUT EFI_PEI_FILE_HANDLE *FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_FILE_INFO)(IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID *FileInfo);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_GET_VOLUME_INFO)(IN EFI_PEI_FV_HANDLE VolumeHandle, OUT VOID *VolumeInfo);
// On first use the module is registered to be run again from permanent memory; on that second run
// the call returns EFI_ALREADY_STARTED, which tells the module which pass it is in.
typedef EFI_STATUS(EFIAPI *EFI_PEI_REGISTER_FOR_SHADOW)(IN EFI_PEI_FILE_HANDLE FileHandle);
typedef EFI_STATUS(EFIAPI *EFI_PEI_FFS_FIND_SECTION_DATA3)(IN CONST EFI_PEI_SERVICES **PeiServices,
                                                           IN EFI_SECTION_TYPE SectionType,
                                                           IN UINTN SectionInstance,
                                                           IN EFI_PEI_FILE_HANDLE FileHandle,
                                                           OUT VOID **SectionData,
                                                           OUT UINT32 *AuthenticationStatus);

// Callers reach services by fixed offset, so entries must keep their order and size.
struct _EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_REINSTALL_PPI ReInstallPpi;
  EFI_PEI_LOCATE_PPI LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_SET_BOOT_MODE SetBootMode;
  EFI_PEI_GET_HOB_LIST GetHobList;
  EFI_PEI_CREATE_HOB CreateHob;
  EFI_PEI_FFS_FIND_NEXT_VOLUME2 FfsFindNextVolume;
  EFI_PEI_FFS_FIND_NEXT_FILE2 FfsFindNextFile;
  EFI_PEI_FFS_FIND_SECTION_DATA2 FfsFindSectionData;
  EFI_PEI_INSTALL_PEI_MEMORY InstallPeiMemory;
  EFI_PEI_ALLOCATE_PAGES AllocatePages;
  EFI_PEI_ALLOCATE_POOL AllocatePool;
  EFI_PEI_COPY_MEM CopyMem;
  EFI_PEI_SET_MEM SetMem;
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
  EFI_PEI_RESET_SYSTEM ResetSystem;
  VOID *CpuIo;   // the CPU I/O PPI; module code here reaches hardware through the I/O library
  VOID *PciCfg;  // the PCI configuration PPI; likewise unused by module code
  EFI_PEI_FFS_FIND_BY_NAME FfsFindFileByName;
  EFI_PEI_FFS_GET_FILE_INFO FfsGetFileInfo;
  EFI_PEI_FFS_GET_VOLUME_INFO FfsGetVolumeInfo;
  EFI_PEI_REGISTER_FOR_SHADOW RegisterForShadow;
  EFI_PEI_FFS_FIND_SECTION_DATA3 FindSectionData3;
  // Untyped slot that keeps ResetSystem2 and FreePages at their offsets; a caller must cast it to
  // the right function type.
  VOID *FfsGetFileInfo2;
  EFI_PEI_RESET2_SYSTEM ResetSystem2;
  EFI_PEI_FREE_PAGES FreePages;
};

