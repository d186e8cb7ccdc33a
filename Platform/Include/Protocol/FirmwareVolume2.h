/** @file
  Firmware Volume 2: files and sections of a firmware volume by file name GUID.
**/
#pragma once
#include <Uefi/UefiSpec.h>

// Declares access to the files stored in one firmware volume. A caller either knows a file's GUID
// and goes straight to ReadFile or ReadSection, or enumerates with GetNextFile and feeds the names
// it gets into those calls. WriteFile changes the contents, while the attribute and info methods
// deal with the volume as a whole.
inline EFI_GUID gEfiFirmwareVolume2ProtocolGuid = {
    0x220e73b6, 0x6bdb, 0x4413, {0x84, 0x05, 0xb9, 0x74, 0xb1, 0x08, 0x61, 0x9a}};

typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_SECTION_TYPE;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT64 EFI_FV_ATTRIBUTES;
typedef UINT32 EFI_FV_WRITE_POLICY;

// A search filter for GetNextFile that matches files of differing types, not a type a stored file
// is given.
#define EFI_FV_FILETYPE_ALL 0x00
#define EFI_FV_FILETYPE_RAW 0x01
#define EFI_FV_FILETYPE_FREEFORM 0x02
#define EFI_FV_FILETYPE_SECURITY_CORE 0x03
#define EFI_FV_FILETYPE_PEI_CORE 0x04
#define EFI_FV_FILETYPE_DXE_CORE 0x05
#define EFI_FV_FILETYPE_PEIM 0x06
#define EFI_FV_FILETYPE_DRIVER 0x07
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER 0x08
#define EFI_FV_FILETYPE_APPLICATION 0x09
#define EFI_FV_FILETYPE_SMM 0x0A
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE 0x0B

#define EFI_SECTION_ALL 0x00
#define EFI_SECTION_COMPRESSION 0x01
#define EFI_SECTION_GUID_DEFINED 0x02
#define EFI_SECTION_PE32 0x10
#define EFI_SECTION_PIC 0x11
#define EFI_SECTION_TE 0x12
#define EFI_SECTION_DXE_DEPEX 0x13
#define EFI_SECTION_VERSION 0x14
#define EFI_SECTION_USER_INTERFACE 0x15
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE 0x17
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID 0x18
#define EFI_SECTION_RAW 0x19
#define EFI_SECTION_PEI_DEPEX 0x1B
#define EFI_SECTION_SMM_DEPEX 0x1C

// State bits telling whether the volume is currently enabled for reading or writing; test them
// with a mask on the value from GetVolumeAttributes.
#define EFI_FV2_READ_STATUS 0x0000000000000004ULL
#define EFI_FV2_WRITE_STATUS 0x0000000000000020ULL
#define EFI_FV_FILE_ATTRIB_FIXED 0x00000100
#define EFI_FV_FILE_ATTRIB_MEMORY_MAPPED 0x00000200
#define EFI_FV_UNRELIABLE_WRITE 0x00000000
#define EFI_FV_RELIABLE_WRITE 0x00000001

typedef struct _EFI_FIRMWARE_VOLUME2_PROTOCOL EFI_FIRMWARE_VOLUME2_PROTOCOL;

// One entry of the array given to WriteFile. BufferSize 0 asks for the named file to be deleted
// instead of written.
typedef struct {
  EFI_GUID *NameGuid;
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES FileAttributes;
  VOID *Buffer;
  UINT32 BufferSize;
} EFI_FV_WRITE_FILE_DATA;

typedef EFI_STATUS(EFIAPI *EFI_FV_GET_ATTRIBUTES)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                  OUT EFI_FV_ATTRIBUTES *FvAttributes);
// In and out: the caller passes the wanted settings and gets the resulting ones back in the same
// variable.
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_ATTRIBUTES)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                  IN OUT EFI_FV_ATTRIBUTES *FvAttributes);
// *Buffer NULL: the service allocates the pool buffer the caller frees. Buffer
// NULL: only the size, type and attributes are returned.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_FILE)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN CONST EFI_GUID *NameGuid,
                                             IN OUT VOID **Buffer, IN OUT UINTN *BufferSize,
                                             OUT EFI_FV_FILETYPE *FoundType,
                                             OUT EFI_FV_FILE_ATTRIBUTES *FileAttributes,
                                             OUT UINT32 *AuthenticationStatus);
// SectionInstance counts from 0 among the sections of the requested type, so type PE32 with
// instance 1 means the second PE32 section. Buffer works as in ReadFile: a NULL *Buffer makes the
// service allocate, otherwise *BufferSize gives the room available and returns the size.
typedef EFI_STATUS(EFIAPI *EFI_FV_READ_SECTION)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                                IN CONST EFI_GUID *NameGuid, IN EFI_SECTION_TYPE SectionType,
                                                IN UINTN SectionInstance, IN OUT VOID **Buffer,
                                                IN OUT UINTN *BufferSize, OUT UINT32 *AuthenticationStatus);
// NumberOfFiles is the length of the FileData array. The reliable policy asks that a power failure
// during the update not lose the old contents.
typedef EFI_STATUS(EFIAPI *EFI_FV_WRITE_FILE)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN UINT32 NumberOfFiles,
                                              IN EFI_FV_WRITE_POLICY WritePolicy,
                                              IN EFI_FV_WRITE_FILE_DATA *FileData);
// Key is the caller's cursor: a buffer of KeySize bytes, zeroed before the first call and then
// passed back untouched. FileType is a filter on entry and the found type on return, so a loop
// over differing types must set it back to EFI_FV_FILETYPE_ALL before each call.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_NEXT_FILE)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN OUT VOID *Key,
                                                 IN OUT EFI_FV_FILETYPE *FileType, OUT EFI_GUID *NameGuid,
                                                 OUT EFI_FV_FILE_ATTRIBUTES *Attributes, OUT UINTN *Size);
// InformationType selects what Buffer holds. If the buffer is too small, the call fails and
// *BufferSize returns the size needed.
typedef EFI_STATUS(EFIAPI *EFI_FV_GET_INFO)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                            IN CONST EFI_GUID *InformationType, IN OUT UINTN *BufferSize,
                                            OUT VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FV_SET_INFO)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This,
                                            IN CONST EFI_GUID *InformationType, IN UINTN BufferSize,
                                            IN CONST VOID *Buffer);

struct _EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  EFI_FV_READ_FILE ReadFile;
  EFI_FV_READ_SECTION ReadSection;
  EFI_FV_WRITE_FILE WriteFile;
  EFI_FV_GET_NEXT_FILE GetNextFile;
  // Bytes to allocate for the GetNextFile cursor. It depends on the implementation, so read it
  // here rather than assuming a size.
  UINT32 KeySize;
  // Handle of the enclosing volume when this one is nested in another, otherwise NULL.
  EFI_HANDLE ParentHandle;
  EFI_FV_GET_INFO GetInfo;
  EFI_FV_SET_INFO SetInfo;
};
