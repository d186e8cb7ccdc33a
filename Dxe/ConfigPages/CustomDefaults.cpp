/** @file
  "Save Custom Defaults": every buffer store that any form set of the HII
  database declares gets a boot-services copy of the browser's current value
  under its name followed by "_CUSTOM_BS"; then the platform's defaults
  service keeps them.
**/
#include "QuestionHandlers.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/SetupDefaults.h>

// Snapshots the browser's current values store by store. CollectVarStores exports each package
// list, ExtractFormsetIfr cuts out its form-set opcodes, and WalkVarStores passes each declared
// store to AddStore, which builds a list without duplicates. SaveCustomDefaults then turns each
// node into a variable, frees the list and calls the defaults service last, once the variables are
// in place. A store or package list that fails is skipped and the rest go on.
#define VARSTORE_NODE_SIGNATURE 0x47545356u  // "VSTG"

// Name and Buffer are separate pool blocks owned by the node, so all three must be freed together.
struct VARSTORE_NODE {
  UINT32 Signature;
  LIST_ENTRY Link;
  EFI_GUID Guid;
  CHAR16 *Name;
  UINT16 Size;
  UINT8 *Buffer;
};

namespace {

constexpr UINTN kPackageListHeaderSize = 20;
constexpr CONST CHAR16 *kCustomSuffix = u"_CUSTOM_BS";

// Steps back from the embedded link to the start of its node, as Link is not the first field.
VARSTORE_NODE *NodeOf(LIST_ENTRY *Link) {
  return reinterpret_cast<VARSTORE_NODE *>(reinterpret_cast<UINT8 *>(Link) - OFFSET_OF(VARSTORE_NODE, Link));
}

struct COLLECT {
  LIST_ENTRY *Head;
};

// Returns TRUE on each path, even when memory runs out, so that one bad store does not end the
// walk for those after it.
BOOLEAN AddStore(CONST EFI_GUID *Guid, UINT16, UINT16 Size, CONST CHAR8 *Name, UINTN NameMax, VOID *Context) {
  auto *Collect = static_cast<COLLECT *>(Context);
  UINTN Length = 0;
  while (Length < NameMax && Name[Length] != 0) Length++;
  if (Length == NameMax) return TRUE;  // a name that runs past its opcode is no name
  for (LIST_ENTRY *L = Collect->Head->ForwardLink; L != Collect->Head; L = L->ForwardLink) {
    VARSTORE_NODE *Node = NodeOf(L);
    if (!CompareGuid(&Node->Guid, Guid) || StrLen(Node->Name) != Length) continue;
    BOOLEAN Same = TRUE;
    // The cast through UINT8 stops sign extension: a name byte 0xE9 must become 0x00E9, not
    // 0xFFE9. The copy below widens the same way, so equal names compare equal.
    for (UINTN I = 0; I < Length && Same; I++) Same = Node->Name[I] == CHAR16(UINT8(Name[I]));
    if (Same) return TRUE;  // the first declaration wins, with its size
  }
  auto *Node = static_cast<VARSTORE_NODE *>(AllocateZeroPool(sizeof(VARSTORE_NODE)));
  CHAR16 *Copy = static_cast<CHAR16 *>(AllocateZeroPool((Length + 1) * sizeof(CHAR16)));
  UINT8 *Buffer = static_cast<UINT8 *>(AllocateZeroPool(Size == 0 ? 1 : Size));
  // Any of the three allocations may have failed, so those that succeeded are released one by one.
  if (Node == nullptr || Copy == nullptr || Buffer == nullptr) {
    if (Node != nullptr) FreePool(Node);
    if (Copy != nullptr) FreePool(Copy);
    if (Buffer != nullptr) FreePool(Buffer);
    return TRUE;
  }
  for (UINTN I = 0; I < Length; I++) Copy[I] = CHAR16(UINT8(Name[I]));
  Node->Signature = VARSTORE_NODE_SIGNATURE;
  CopyGuid(&Node->Guid, Guid);
  Node->Name = Copy;
  Node->Size = Size;
  Node->Buffer = Buffer;
  InsertTailList(Collect->Head, &Node->Link);
  return TRUE;
}

}  // namespace

// On success *Opcodes is a pool copy that the caller frees and *Size is its length. A package list
// without a form set gives EFI_NOT_FOUND.
EFI_STATUS ExtractFormsetIfr(EFI_HII_HANDLE Handle, UINTN *Size, UINT8 **Opcodes) {
  EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database));
  if (EFI_ERROR(Status)) return Status;
  UINTN ListSize = 0;
  Status = Database->ExportPackageLists(Database, Handle, &ListSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  auto *List = static_cast<UINT8 *>(AllocateZeroPool(ListSize));
  if (List == nullptr) return EFI_OUT_OF_RESOURCES;
  Status = Database->ExportPackageLists(Database, Handle, &ListSize, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List));
  if (!EFI_ERROR(Status)) {
    // The list's own length bounds the walk as much as the buffer does.
    UINT32 Declared = UINT32(List[16]) | UINT32(List[17]) << 8 | UINT32(List[18]) << 16 | UINT32(List[19]) << 24;
    UINTN Length = ListSize < kPackageListHeaderSize ? 0 : ListSize;
    // The smaller of the two lengths wins. If the export returned 500 bytes but the header
    // declares 300, the walk sees 280 bytes after the 20-byte header.
    if (Declared < Length) Length = Declared;
    UINTN Found = 0;
    CONST UINT8 *Start = Length > kPackageListHeaderSize
                             ? FindFormSetOpcodes(List + kPackageListHeaderSize, Length - kPackageListHeaderSize, &Found)
                             : nullptr;
    if (Start == nullptr) {
      Status = EFI_NOT_FOUND;
    } else if ((*Opcodes = static_cast<UINT8 *>(AllocateCopyPool(Found, Start))) == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
    } else {
      *Size = Found;
    }
  }
  FreePool(List);
  return Status;
}

// Returns null only when the head cannot be allocated. With no stores found it returns an empty
// list, which the caller still has to free.
LIST_ENTRY *CollectVarStores(VOID) {
  auto *Head = static_cast<LIST_ENTRY *>(AllocateZeroPool(sizeof(LIST_ENTRY)));
  if (Head == nullptr) return nullptr;
  InitializeListHead(Head);
  EFI_HII_HANDLE *Handles = HiiGetHiiHandles(nullptr);
  COLLECT Collect = {Head};
  for (UINTN Index = 0; Handles != nullptr && Handles[Index] != nullptr; Index++) {
    UINTN Size = 0;
    UINT8 *Opcodes = nullptr;
    // Package lists that hold no form set, such as ones with strings only, end up here and are
    // passed over.
    if (EFI_ERROR(ExtractFormsetIfr(Handles[Index], &Size, &Opcodes))) continue;
    WalkVarStores(Opcodes, Size, AddStore, &Collect);
    FreePool(Opcodes);
  }
  if (Handles != nullptr) FreePool(Handles);
  return Head;
}

CHAR16 *MakeCustomDefaultsName(CONST CHAR16 *StoreName) {
  // Counts both parts and the terminator. For "DeepS3" that is 6 + 10 + 1 = 17 characters or 34
  // bytes, giving "DeepS3_CUSTOM_BS".
  UINTN Bytes = (StrLen(StoreName) + StrLen(kCustomSuffix) + 1) * sizeof(CHAR16);
  auto *Name = static_cast<CHAR16 *>(AllocateZeroPool(Bytes));
  if (Name != nullptr) UnicodeSPrint(Name, Bytes, u"%s%s", StoreName, kCustomSuffix);
  return Name;
}

VOID SaveCustomDefaults(VOID) {
  LIST_ENTRY *Head = CollectVarStores();
  if (Head == nullptr) return;
  for (LIST_ENTRY *L = Head->ForwardLink; L != Head; L = L->ForwardLink) {
    VARSTORE_NODE *Node = NodeOf(L);
    auto *Data = static_cast<UINT8 *>(AllocateZeroPool(Node->Size == 0 ? 1 : Node->Size));
    if (Data == nullptr) continue;
    // When the browser has no data for the store, any earlier copy of its variable is left as it
    // is.
    if (HiiGetBrowserData(&Node->Guid, Node->Name, Node->Size, Data)) {
      CHAR16 *Name = MakeCustomDefaultsName(Node->Name);
      if (Name != nullptr) {
        // The attributes leave out the non-volatile bit, so this copy lasts only until reset. The
        // defaults service has to be called in the same boot.
        gRT->SetVariable(Name, &Node->Guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, Node->Size, Data);
        FreePool(Name);
      }
    }
    FreePool(Data);
  }
  while (!IsListEmpty(Head)) {
    VARSTORE_NODE *Node = NodeOf(Head->ForwardLink);
    // Unlinking comes before the frees because it reads the link stored inside the node.
    RemoveEntryList(&Node->Link);
    FreePool(Node->Name);
    FreePool(Node->Buffer);
    FreePool(Node);
  }
  FreePool(Head);
  SETUP_DEFAULTS_PROTOCOL *Defaults = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gSetupDefaultsProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Defaults)))) {
    SETUP_DEFAULTS_REQUEST Request = FreshDefaultsRequest();
    Defaults->SaveCustomDefaults(&Request);
  }
}

// Accepts only question 0x1003. It reports success even if some stores were skipped, as
// SaveCustomDefaults returns no status.
EFI_STATUS EFIAPI SaveCustomDefaultsHandler(SETUP_CALLBACK_ARGS *Args) {
  if (Args == nullptr || Args->QuestionId != 0x1003) return EFI_INVALID_PARAMETER;
  SaveCustomDefaults();
  return EFI_SUCCESS;
}
