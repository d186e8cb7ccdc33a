/** @file
  The setup driver's SMM requests: buffers taken from the SMM communication
  region's free descriptors, the platform query and the factory-data write.
**/
#include <Library/UiSetupSupport.h>

#include <Guid/PiSmmCommunicationRegionTable.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>

namespace {

// Talks to SMM handlers through the communication region published in the system's configuration
// table. A sender takes a buffer by marking a free descriptor as used, writes a GUID header and
// payload, communicates, and reads the answer from the same memory. Release frees all descriptors
// from index 1 on, not just one buffer, so one exchange must end before the next begins. This
// pointer keeps the communication protocol after the first successful lookup.
EFI_SMM_COMMUNICATION_PROTOCOL *mCommunication;

EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *FindRegionTable() {
  if (gST == nullptr) return nullptr;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid(&gST->ConfigurationTable[Index].VendorGuid, &gEdkiiPiSmmCommunicationRegionTableGuid)) {
      return static_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(gST->ConfigurationTable[Index].VendorTable);
    }
  }
  return nullptr;
}

// The descriptors start right behind the table header and are DescriptorSize apart, which may
// exceed the structure's size: with 48, index 2 lies 96 bytes in. Plain array indexing would then
// miss them.
EFI_MEMORY_DESCRIPTOR *Descriptor(EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *Table, UINTN Index) {
  return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(Table + 1) +
                                                   Index * Table->DescriptorSize);
}

// The descriptor walk steps by the table's own size; a table whose
// descriptors are smaller than a descriptor cannot be walked.
BOOLEAN UsableTable(EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *Table) {
  return Table != nullptr && Table->DescriptorSize >= sizeof(EFI_MEMORY_DESCRIPTOR);
}

}  // namespace

EFI_STATUS EFIAPI GetSmmCommunication(EFI_SMM_COMMUNICATION_PROTOCOL **Communication) {
  if (Communication == nullptr) return EFI_INVALID_PARAMETER;
  if (mCommunication == nullptr) {
    if (EFI_ERROR(gBS->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, nullptr,
                                      reinterpret_cast<VOID **>(&mCommunication)))) {
      mCommunication = nullptr;
      return EFI_NOT_FOUND;
    }
  }
  *Communication = mCommunication;
  return EFI_SUCCESS;
}

// First fit: a whole descriptor is taken however small Size is, and only Size bytes are zeroed. No
// single buffer can be given back; the release after communicating frees them together.
EFI_STATUS EFIAPI AllocateCommRegionBuffer(VOID **Buffer, UINTN Size) {
  if (Size == 0 || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *Table = FindRegionTable();
  if (!UsableTable(Table)) return EFI_OUT_OF_RESOURCES;
  // Entry 0 is never handed out, and the release loop skips it as well.
  for (UINTN Index = 1; Index < Table->NumberOfEntries; Index++) {
    EFI_MEMORY_DESCRIPTOR *Entry = Descriptor(Table, Index);
    // The page limit comes before the multiplication because 2^52 pages of 4 KiB would wrap to 0
    // bytes.
    if (Entry->Type != EfiConventionalMemory || Entry->NumberOfPages > (MAX_UINT64 >> EFI_PAGE_SHIFT) ||
        Entry->NumberOfPages * EFI_PAGE_SIZE < Size) {
      continue;
    }
    Entry->Type = 0;  // taken until the next release
    VOID *Start = reinterpret_cast<VOID *>(UINTN(Entry->PhysicalStart));
    ZeroMem(Start, Size);
    *Buffer = Start;
    return EFI_SUCCESS;
  }
  return EFI_OUT_OF_RESOURCES;
}

namespace {

// Communicates and releases every region buffer; *Answered tells whether a
// handler took the message.
EFI_STATUS CommunicateRelease(VOID *Buffer, UINTN *Size, BOOLEAN *Answered) {
  *Answered = FALSE;
  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = nullptr;
  EFI_STATUS Status = GetSmmCommunication(&Communication);
  // The returned status covers only the protocol lookup; how Communicate itself ended is told by
  // *Answered alone.
  if (!EFI_ERROR(Status)) *Answered = !EFI_ERROR(Communication->Communicate(Communication, Buffer, Size));
  // The release also runs when the lookup or the call failed; otherwise the buffers would stay
  // taken and later requests would find none.
  EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *Table = FindRegionTable();
  if (UsableTable(Table)) {
    for (UINTN Index = 1; Index < Table->NumberOfEntries; Index++) Descriptor(Table, Index)->Type = EfiConventionalMemory;
  }
  return Status;
}

}  // namespace

// Success does not mean that a handler answered, so callers have to judge that from the buffer's
// contents.
EFI_STATUS EFIAPI CommunicateAndReleaseRegion(VOID *Buffer, UINTN *Size) {
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  BOOLEAN Answered;
  return CommunicateRelease(Buffer, Size, &Answered);
}

// *Query is overwritten with the answer only when the message was taken; on FALSE it keeps what
// the caller put in.
BOOLEAN EFIAPI SendPlatformQuery(PLATFORM_QUERY_MESSAGE *Query) {
  if (Query == nullptr) return FALSE;
  VOID *Buffer = nullptr;
  if (EFI_ERROR(AllocateCommRegionBuffer(&Buffer, PLATFORM_QUERY_BUFFER_SIZE))) return FALSE;
  auto *Header = static_cast<EFI_SMM_COMMUNICATE_HEADER *>(Buffer);
  CopyGuid(&Header->HeaderGuid, &gPlatformQuerySmmCommGuid);
  Header->MessageLength = sizeof(PLATFORM_QUERY_MESSAGE);
  auto *Payload = reinterpret_cast<PLATFORM_QUERY_MESSAGE *>(Header->Data);
  *Payload = *Query;
  // Communicate gets the size of the whole buffer, not just the length of header and message.
  UINTN Size = PLATFORM_QUERY_BUFFER_SIZE;
  // The region stays readable after its release: only the descriptors' types change.
  BOOLEAN Answered;
  CommunicateRelease(Buffer, &Size, &Answered);
  if (!Answered) return FALSE;
  *Query = *Payload;
  return TRUE;
}

EFI_STATUS EFIAPI SendFactoryDataWrite(FACTORY_DATA_REQUEST *Request) {
  if (Request == nullptr) return EFI_INVALID_PARAMETER;
  VOID *Buffer = nullptr;
  EFI_STATUS Status = AllocateCommRegionBuffer(&Buffer, FACTORY_DATA_BUFFER_SIZE);
  if (EFI_ERROR(Status)) return Status;
  UINT64 Copy = 0;
  if (Request->Data != nullptr) {
    // Bytes include the terminator: a text of 3 characters needs (3 + 1) * 2 = 8.
    UINTN Bytes = (StrLen(Request->Data) + 1) * sizeof(CHAR16);
    VOID *Text = nullptr;
    // The message carries the text by address, so the text gets a region buffer of its own; the
    // first descriptor is already taken, so this is a different one. Without a text or a second
    // buffer the address sent is 0.
    if (!EFI_ERROR(AllocateCommRegionBuffer(&Text, Bytes))) {
      CopyMem(Text, Request->Data, Bytes);
      Copy = UINT64(UINTN(Text));
    }
  }
  auto *Header = static_cast<EFI_SMM_COMMUNICATE_HEADER *>(Buffer);
  CopyGuid(&Header->HeaderGuid, &gFactoryDataSmmCommGuid);
  Header->MessageLength = sizeof(FACTORY_DATA_WRITE_MESSAGE);
  auto *Payload = reinterpret_cast<FACTORY_DATA_WRITE_MESSAGE *>(Header->Data);
  Payload->Type = Request->Type;
  Payload->Data = Copy;
  // Set to an error beforehand, so that a request no handler touches reads back as failed. This
  // matters because the status of the communication call below is not looked at.
  Payload->Status = UINT64(EFI_INVALID_PARAMETER);
  UINTN Size = FACTORY_DATA_BUFFER_SIZE;
  CommunicateAndReleaseRegion(Buffer, &Size);
  Request->Status = EFI_STATUS(Payload->Status);
  return Request->Status;
}
