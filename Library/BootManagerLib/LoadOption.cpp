/** @file
  Load options in memory and in their variables: building, writing and
  parsing Boot####/Driver#### (with the library's trailer), freeing,
  comparing, and the variable helpers the rest of the library uses.

  A load-option variable is runtime-writable: every length in it is checked
  before it is used.
**/
#include "BootManagerLibInternal.h"

#include <Library/PrintLib.h>

namespace {

// Bytes before the description: UINT32 Attributes, UINT16 FilePathListLength.
constexpr UINTN kLoadOptionHeaderSize = 6;

// Size in bytes (terminator included) of the UCS-2 string at Data[Offset..Size),
// 0 when it is not terminated there.
UINTN TerminatedStringSize(CONST UINT8 *Data, UINTN Offset, UINTN Size) {
  // An odd last byte is never read as half a character. With Offset 6, "AB" has its terminator at
  // 10, so the result is 10 + 2 - 6 = 6.
  for (UINTN At = Offset; At + sizeof(CHAR16) <= Size; At += sizeof(CHAR16)) {
    if (BmRead16(Data + At) == 0) return At + sizeof(CHAR16) - Offset;
  }
  // Zero cannot be mistaken for a length: even an empty string counts its terminator and gives 2.
  return 0;
}

BOOLEAN SamePath(CONST EFI_DEVICE_PATH_PROTOCOL *A, CONST EFI_DEVICE_PATH_PROTOCOL *B) {
  if (A == NULL || B == NULL) return A == B;
  // Sizes first: a shorter path must never be read past its end.
  UINTN SizeA = GetDevicePathSize(A);
  UINTN SizeB = GetDevicePathSize(B);
  // GetDevicePathSize gives 0 for a malformed path, so such a path matches nothing, not even
  // itself.
  return SizeA != 0 && SizeA == SizeB && CompareMem(A, B, SizeA) == 0;
}

BOOLEAN SameDescription(CONST CHAR16 *A, CONST CHAR16 *B) {
  if (A == NULL || B == NULL) return A == B;
  return StrCmp(A, B) == 0;
}

// The sizes are compared first because the shared size bounds CompareMem. Two empty blocks match
// whatever their pointers hold.
BOOLEAN SameOptionalData(CONST BOOT_OPTION *A, CONST BOOT_OPTION *B) {
  if (A->OptionalDataSize != B->OptionalDataSize) return FALSE;
  if (A->OptionalDataSize == 0) return TRUE;
  if (A->OptionalData == NULL || B->OptionalData == NULL) return FALSE;
  return CompareMem(A->OptionalData, B->OptionalData, A->OptionalDataSize) == 0;
}

// Takes the address of the pointer so the owner's field is cleared too; freeing the same record
// twice then does nothing the second time.
VOID FreeAndNull(VOID **Buffer) {
  if (*Buffer != NULL) {
    FreePool(*Buffer);
    *Buffer = NULL;
  }
}

}  // namespace

// BufferSize is in bytes. The longest name, "Driver" plus four digits, takes 11 characters with
// its terminator, or 22 bytes. %04X sets only a minimum width, so the mask is what holds the
// number to four digits: 0x1000A gives "Boot000A".
CHAR16 *EFIAPI BmMakeOptionName(CHAR16 *Buffer, UINTN BufferSize, UINT32 OptionType, UINTN Number) {
  if (Buffer == NULL || BufferSize < sizeof(CHAR16)) return Buffer;
  // Upper-case digits, as UEFI names its load options: "Boot000A", never "Boot000a".
  UnicodeSPrint(Buffer, BufferSize, OptionType == LOAD_OPTION_TYPE_BOOT ? u"Boot%04X" : u"Driver%04X",
                (UINT32)(Number & 0xFFFF));
  return Buffer;
}

// Builds a record that owns deep copies of everything passed in; the caller keeps its own buffers
// and later releases the record with EfiBootManagerFreeLoadOption. Whatever Option held before is
// overwritten without being freed, so it must not own buffers on entry, and Trailer must not point
// into it.
EFI_STATUS EFIAPI EfiBootManagerInitializeLoadOption(BOOT_OPTION *Option, UINTN OptionNumber, UINT32 OptionType,
                                                     UINT32 Attributes, CONST CHAR16 *Description,
                                                     CONST EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                                     CONST UINT8 *OptionalData, UINT32 OptionalDataSize,
                                                     CONST BOOT_OPTION_TRAILER *Trailer) {
  if (Option == NULL || Description == NULL || FilePath == NULL) return EFI_INVALID_PARAMETER;
  // Pointer and size must agree: both present or both empty.
  if ((OptionalData == NULL) != (OptionalDataSize == 0)) return EFI_INVALID_PARAMETER;
  if (GetDevicePathSize(FilePath) == 0) return EFI_INVALID_PARAMETER;

  // Every pointer starts out NULL, so the failure path below can free the record however many of
  // the copies succeeded.
  ZeroMem(Option, sizeof(*Option));
  Option->OptionNumber = OptionNumber;
  Option->OptionType = OptionType;
  Option->Attributes = Attributes;
  Option->Description = (CHAR16 *)AllocateCopyPool(StrSize(Description), Description);
  Option->FilePath = DuplicateDevicePath(FilePath);
  if (OptionalDataSize != 0) {
    Option->OptionalData = (UINT8 *)AllocateCopyPool(OptionalDataSize, OptionalData);
    Option->OptionalDataSize = OptionalDataSize;
  }
  // The three allocations are checked together; freeing skips the ones that are NULL.
  if (Option->Description == NULL || Option->FilePath == NULL ||
      (OptionalDataSize != 0 && Option->OptionalData == NULL)) {
    EfiBootManagerFreeLoadOption(Option);
    ZeroMem(Option, sizeof(*Option));
    Option->Trailer.Signature = BOOT_OPTION_TRAILER_SIGNATURE;
    return EFI_OUT_OF_RESOURCES;
  }
  if (Trailer != NULL) CopyMem(&Option->Trailer, Trailer, sizeof(BOOT_OPTION_TRAILER));
  // Stamped after the copy, so the signature is right whatever the caller's trailer carried.
  // Without a trailer the other trailer fields stay zero.
  Option->Trailer.Signature = BOOT_OPTION_TRAILER_SIGNATURE;
  return EFI_SUCCESS;
}

// Packs the record as attributes, path length, description, path, optional data and trailer, with
// no padding between them. Only the path carries a stored length: the description ends at its
// terminator, and the optional data is whatever lies between path and trailer.
// EfiBootManagerVariableToLoadOption relies on this exact order.
EFI_STATUS EFIAPI EfiBootManagerLoadOptionToVariable(BOOT_OPTION *Option) {
  if (Option == NULL || Option->FilePath == NULL || Option->OptionType > LOAD_OPTION_TYPE_DRIVER) {
    return EFI_INVALID_PARAMETER;
  }
  // BmMakeOptionName keeps only the low 16 bits, so 0x10001 would otherwise overwrite option 0001.
  if (Option->OptionNumber > 0xFFFF) return EFI_INVALID_PARAMETER;
  if ((Option->OptionalData == NULL) != (Option->OptionalDataSize == 0)) return EFI_INVALID_PARAMETER;
  UINTN PathSize = GetDevicePathSize(Option->FilePath);
  // The stored length is a UINT16; a path of 0x10004 bytes would be recorded as 4.
  if (PathSize == 0 || PathSize > 0xFFFF) return EFI_INVALID_PARAMETER;
  // A missing description is written as a lone terminator, since BmValidateOption rejects a
  // variable without a terminated string.
  CONST CHAR16 *Description = Option->Description != NULL ? Option->Description : u"";
  UINTN DescriptionSize = StrSize(Description);

  // The caller's record is changed here, before the trailer is copied out: the parser recognises a
  // trailer only by this signature.
  Option->Trailer.Signature = BOOT_OPTION_TRAILER_SIGNATURE;
  UINTN Size = kLoadOptionHeaderSize + DescriptionSize + PathSize + Option->OptionalDataSize +
               sizeof(BOOT_OPTION_TRAILER);
  UINT8 *Image = (UINT8 *)AllocatePool(Size);
  if (Image == NULL) return EFI_OUT_OF_RESOURCES;
  UINT8 *At = Image;
  CopyMem(At, &Option->Attributes, sizeof(UINT32));
  At += sizeof(UINT32);
  UINT16 PathLength = (UINT16)PathSize;
  CopyMem(At, &PathLength, sizeof(UINT16));
  At += sizeof(UINT16);
  CopyMem(At, Description, DescriptionSize);
  At += DescriptionSize;
  CopyMem(At, Option->FilePath, PathSize);
  At += PathSize;
  if (Option->OptionalDataSize != 0) {
    CopyMem(At, Option->OptionalData, Option->OptionalDataSize);
    At += Option->OptionalDataSize;
  }
  // The trailer goes last because the parser finds it by counting back from the end of the
  // variable.
  CopyMem(At, &Option->Trailer, sizeof(BOOT_OPTION_TRAILER));

  CHAR16 Name[BM_OPTION_NAME_LENGTH];
  BmMakeOptionName(Name, sizeof(Name), Option->OptionType, Option->OptionNumber);
  EFI_STATUS Status = gRT->SetVariable(Name, &gEfiGlobalVariableGuid, BM_VARIABLE_NV_BS_RT, Size, Image);
  FreePool(Image);
  return Status;
}

// Takes either case: 'b' gives 1 + 10 = 11. A character that is not a hex digit gives 0, the same
// as '0', so the result cannot serve as a validity check.
UINTN EFIAPI BmCharToUint(CHAR16 Char) {
  if (Char >= u'0' && Char <= u'9') return (UINTN)(Char - u'0');
  if (Char >= u'A' && Char <= u'F') return (UINTN)(Char - u'A' + 10);
  if (Char >= u'a' && Char <= u'f') return (UINTN)(Char - u'a' + 10);
  return 0;
}

// Accepts a variable only if its description is terminated and its device path is well formed,
// both inside Size. EfiBootManagerVariableToLoadOption computes its offsets without further checks
// on the strength of this. Bytes after the path are not examined.
BOOLEAN EFIAPI BmValidateOption(CONST UINT8 *Variable, UINTN Size) {
  if (Variable == NULL || Size <= kLoadOptionHeaderSize) return FALSE;
  UINTN DescriptionSize = TerminatedStringSize(Variable, kLoadOptionHeaderSize, Size);
  if (DescriptionSize == 0) return FALSE;
  UINTN PathLength = BmRead16(Variable + 4);
  UINTN PathStart = kLoadOptionHeaderSize + DescriptionSize;
  // The terminator was found inside the variable, so PathStart is at most Size and the subtraction
  // cannot wrap.
  if (PathLength == 0 || PathLength > Size - PathStart) return FALSE;
  CONST UINT8 *Path = Variable + PathStart;
  // Steps from node to node by each node's own length. A 6-byte node and a 4-byte end node with
  // PathLength 10 are visited at offsets 0 and 6, and the second one ends the walk with TRUE.
  for (UINTN Offset = 0; Offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= PathLength;) {
    UINTN NodeLength = BmRead16(Path + Offset + 2);
    // A node shorter than its own header would never move the walk forward.
    if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL) || NodeLength > PathLength - Offset) return FALSE;
    // Only the end of the entire path stops the walk; an end-of-instance node is stepped over like
    // any other.
    if (Path[Offset] == END_DEVICE_PATH_TYPE && Path[Offset + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return NodeLength == sizeof(EFI_DEVICE_PATH_PROTOCOL);
    }
    Offset += NodeLength;
  }
  // The nodes ran out before an end node appeared, so code that walks the path would run past it.
  return FALSE;
}

// Reads the variable, validates it, splits it at computed offsets and lets
// EfiBootManagerInitializeLoadOption copy the parts. On success the caller owns the buffers in
// Option.
EFI_STATUS EFIAPI EfiBootManagerVariableToLoadOption(CONST CHAR16 *VariableName, BOOT_OPTION *Option,
                                                     CONST EFI_GUID *VendorGuid) {
  if (VendorGuid == NULL || VariableName == NULL) return EFI_INVALID_PARAMETER;

  // Number and type from the name: "Boot####" or "Driver####", digits of either case.
  UINT32 OptionType;
  UINTN DigitsAt;
  // The first character alone picks the type and where the digits start.
  if (VariableName[0] == u'B') {
    OptionType = LOAD_OPTION_TYPE_BOOT;
    DigitsAt = 4;
  } else {
    OptionType = LOAD_OPTION_TYPE_DRIVER;
    DigitsAt = 6;
  }
  // The scan stops after DigitsAt + 5 characters. For a boot option the name needs at least 8,
  // which keeps the four digit reads below within the string.
  if (StrnLenS(VariableName, DigitsAt + 5) < DigitsAt + 4) return EFI_INVALID_PARAMETER;

  UINT8 *Variable = NULL;
  UINTN Size = 0;
  // A zero-size read fetches only the length: EFI_BUFFER_TOO_SMALL is the expected answer and sets
  // Size.
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)VariableName, (EFI_GUID *)VendorGuid, NULL, &Size, NULL);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Variable = (UINT8 *)AllocatePool(Size);
    if (Variable == NULL) return EFI_OUT_OF_RESOURCES;
    Status = gRT->GetVariable((CHAR16 *)VariableName, (EFI_GUID *)VendorGuid, NULL, &Size, Variable);
  } else if (Status == EFI_SUCCESS) {
    Status = EFI_NOT_FOUND;  // an empty variable cannot exist
  }
  if (EFI_ERROR(Status)) {
    if (Variable != NULL) FreePool(Variable);
    // Only a missing variable is "not found"; other read errors stay distinguishable.
    return Status;
  }
  // Option is tested only after the read, so a missing variable reports its read error even when
  // Option is NULL.
  if (Option == NULL || !BmValidateOption(Variable, Size)) {
    FreePool(Variable);
    return EFI_INVALID_PARAMETER;
  }

  // Each digit shifts the earlier ones up by four bits: "001A" goes 0, 0, 1, 0x1A.
  UINTN Number = 0;
  for (UINTN Index = 0; Index < 4; Index++) Number = (Number << 4) | BmCharToUint(VariableName[DigitsAt + Index]);

  UINT32 Attributes = ReadUnaligned32((CONST UINT32 *)Variable);
  UINTN DescriptionSize = TerminatedStringSize(Variable, kLoadOptionHeaderSize, Size);
  UINTN PathStart = kLoadOptionHeaderSize + DescriptionSize;
  UINTN OptionalStart = PathStart + BmRead16(Variable + 4);
  UINTN OptionalEnd = Size;
  BOOT_OPTION_TRAILER Trailer;
  BOOLEAN HasTrailer = FALSE;
  // The trailer must lie wholly after the device path: a signature that overlaps
  // the path is path data, not a trailer.
  if (Size - OptionalStart >= sizeof(BOOT_OPTION_TRAILER)) {
    // Copied out instead of read in place, because the trailer can start at any alignment.
    CopyMem(&Trailer, Variable + Size - sizeof(BOOT_OPTION_TRAILER), sizeof(Trailer));
    if (Trailer.Signature == BOOT_OPTION_TRAILER_SIGNATURE) {
      HasTrailer = TRUE;
      OptionalEnd = Size - sizeof(BOOT_OPTION_TRAILER);
    }
  }
  // Without a recognised trailer, everything after the path counts as optional data.
  UINTN OptionalSize = OptionalEnd - OptionalStart;
  // The initializer takes a 32-bit size, and the cast below would silently cut a larger one.
  if (OptionalSize > 0xFFFFFFFFu) {
    FreePool(Variable);
    return EFI_INVALID_PARAMETER;
  }
  // The description is copied to an aligned buffer by the initializer; the path
  // is duplicated the same way.
  CHAR16 *Description = (CHAR16 *)AllocateCopyPool(DescriptionSize, Variable + kLoadOptionHeaderSize);
  if (Description == NULL) {
    FreePool(Variable);
    return EFI_OUT_OF_RESOURCES;
  }
  // Empty optional data is passed as NULL because the initializer refuses a pointer with size 0.
  // It copies what it is given, so both buffers are freed afterwards whether it succeeds or not.
  Status = EfiBootManagerInitializeLoadOption(Option, Number, OptionType, Attributes, Description,
                                              (CONST EFI_DEVICE_PATH_PROTOCOL *)(Variable + PathStart),
                                              OptionalSize != 0 ? Variable + OptionalStart : NULL,
                                              (UINT32)OptionalSize, HasTrailer ? &Trailer : NULL);
  FreePool(Description);
  FreePool(Variable);
  if (!EFI_ERROR(Status)) Option->IsBootNext = FALSE;
  return Status;
}

EFI_STATUS EFIAPI LoadBootOptionByNumber(UINT16 Number, BOOT_OPTION *Option) {
  CHAR16 Name[BM_OPTION_NAME_LENGTH];
  BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, Number);
  return EfiBootManagerVariableToLoadOption(Name, Option, &gEfiGlobalVariableGuid);
}

// Releases the buffers the record owns, not the record itself; number, type, attributes and
// trailer stay as they were.
EFI_STATUS EFIAPI EfiBootManagerFreeLoadOption(BOOT_OPTION *Option) {
  if (Option == NULL) return EFI_NOT_FOUND;
  FreeAndNull((VOID **)&Option->Description);
  FreeAndNull((VOID **)&Option->FilePath);
  FreeAndNull((VOID **)&Option->OptionalData);
  // Cleared along with the pointer, since EfiBootManagerLoadOptionToVariable rejects a record
  // where the two disagree.
  Option->OptionalDataSize = 0;
  // StartImage hands the exit data to the caller; the record owns it from then on.
  FreeAndNull((VOID **)&Option->ExitData);
  Option->ExitDataSize = 0;
  return EFI_SUCCESS;
}

// Array must itself be a single pool allocation; it is freed even when Count is 0.
EFI_STATUS EFIAPI EfiBootManagerFreeLoadOptions(BOOT_OPTION *Array, UINTN Count) {
  if (Array == NULL) return EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < Count; Index++) EfiBootManagerFreeLoadOption(&Array[Index]);
  FreePool(Array);
  return EFI_SUCCESS;
}

// Returns the index of the first match, or -1. Option numbers and trailers are not compared, so
// the same option stored under another number is still found.
INTN EFIAPI EfiBootManagerFindLoadOption(CONST BOOT_OPTION *Key, CONST BOOT_OPTION *Array, UINTN Count,
                                         BOOLEAN CompareAttributes) {
  if (Key == NULL || Array == NULL) return -1;
  for (UINTN Index = 0; Index < Count; Index++) {
    CONST BOOT_OPTION *Candidate = &Array[Index];
    if (Candidate->OptionType != Key->OptionType) continue;
    if (CompareAttributes && Candidate->Attributes != Key->Attributes) continue;
    if (!SameDescription(Candidate->Description, Key->Description)) continue;
    if (!SamePath(Candidate->FilePath, Key->FilePath)) continue;
    if (!SameOptionalData(Candidate, Key)) continue;
    return (INTN)Index;
  }
  return -1;
}

// With Count 4 and Index 1, entry 1 is freed, entries 2 and 3 move down to 1 and 2, and slot 3 is
// zeroed. The array keeps its allocation, and the caller must lower its own count.
EFI_STATUS EFIAPI DropLoadOptionAt(BOOT_OPTION *Array, UINTN Count, UINTN Index) {
  if (Array == NULL || Index >= Count) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = EfiBootManagerFreeLoadOption(&Array[Index]);
  // The ranges overlap, which CopyMem allows. The move is shallow, so ownership of the buffers
  // moves with the entries.
  if (Index + 1 < Count) CopyMem(&Array[Index], &Array[Index + 1], (Count - Index - 1) * sizeof(BOOT_OPTION));
  // The last slot still holds the pointers that were just moved down; left in place, they would be
  // freed twice.
  ZeroMem(&Array[Count - 1], sizeof(BOOT_OPTION));
  return Status;
}

EFI_STATUS EFIAPI RemoveLoadOptionAt(BOOT_OPTION *Array, UINTN *Count, UINTN Index) {
  if (Count == NULL) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = DropLoadOptionAt(Array, *Count, Index);
  // This status means the array was not touched, so the count must stay.
  if (Status == EFI_INVALID_PARAMETER) return Status;
  *Count -= 1;
  return Status;
}

// Returns a pool buffer that the caller frees, or NULL on any failure. *Size is zeroed first so
// that it agrees with a NULL result.
VOID *EFIAPI GetGlobalVariableAlloc(CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINTN *Size) {
  UINTN DataSize = 0;
  VOID *Data = NULL;
  if (Size != NULL) *Size = 0;
  if (Name == NULL || Guid == NULL) return NULL;
  EFI_STATUS Status = gRT->GetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, NULL, &DataSize, NULL);
  if (Status != EFI_BUFFER_TOO_SMALL || DataSize == 0) return NULL;
  Data = AllocatePool(DataSize);
  if (Data == NULL) return NULL;
  // DataSize goes in as the buffer's capacity and comes back as the length read. If the variable
  // grew since the first call, this read fails and the result is NULL.
  Status = gRT->GetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, NULL, &DataSize, Data);
  if (EFI_ERROR(Status)) {
    FreePool(Data);
    return NULL;
  }
  if (Size != NULL) *Size = DataSize;
  return Data;
}

// Returns the status of the write on every path; trouble while building or sending the report
// never replaces it.
EFI_STATUS EFIAPI BmSetVariableAndReportStatusCodeOnError(CONST CHAR16 *Name, CONST EFI_GUID *Guid,
                                                          UINT32 Attributes, UINTN DataSize, CONST VOID *Data) {
  EFI_STATUS Status = gRT->SetVariable((CHAR16 *)Name, (EFI_GUID *)Guid, Attributes, DataSize, (VOID *)Data);
  if (!EFI_ERROR(Status) || Name == NULL || Guid == NULL) return Status;

  UINTN NameSize = StrSize(Name);
  // With NULL Data nothing is copied, though the record still states the DataSize that was
  // requested.
  UINTN CopiedData = Data != NULL ? DataSize : 0;
  UINTN RecordSize = sizeof(SET_VARIABLE_ERROR_DATA) + NameSize + CopiedData;
  if (RecordSize > 0xFFFF) return Status;  // does not fit a status-code record
  SET_VARIABLE_ERROR_DATA *Record = (SET_VARIABLE_ERROR_DATA *)AllocateZeroPool(RecordSize);
  if (Record == NULL) return Status;
  CopyGuid(&Record->VendorGuid, Guid);
  Record->NameSize = NameSize;
  Record->DataSize = DataSize;
  Record->SetStatus = Status;
  Record->Attributes = Attributes;
  // The name follows the fixed fields and the data follows the name, so a reader needs NameSize to
  // find it: for "BootOrder" the data starts 20 bytes after the fixed fields.
  CopyMem(Record + 1, Name, NameSize);
  if (CopiedData != 0) CopyMem((UINT8 *)(Record + 1) + NameSize, Data, CopiedData);
  // BmReportStatusCode copies the record into a buffer of its own, so this one is still ours to
  // free.
  BmReportStatusCode(EFI_ERROR_CODE, BM_STATUS_CODE_SET_VARIABLE, &gSetVariableErrorDataGuid, Record, RecordSize);
  FreePool(Record);
  return Status;
}
