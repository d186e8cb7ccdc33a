/** @file
  The form sets of the HII database: found once when setup starts, cut into
  forms whose opcode streams carry the browser's own end markers, their
  questions listed with their storage places, and one buffer per variable
  store, filled from the owning driver and written back only on saving.

  The package bytes come from other drivers: every field is read only when
  the opcode is long enough to hold it, and a question's value is used only
  when it lies wholly inside its store.
**/
#include "FormBrowser.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UiSupportLib.h>
#include <Protocol/HiiDatabase.h>

// Loads the form sets in stages: LoadAllFormsets has DiscoverFormsets export the package lists,
// gives the records heap blocks of their own, then parses them through this table. ParseFormset
// relies on SplitForms, whose single walk over the opcodes cuts the forms, registers the variable
// stores and notes the questions in a table shared at file level. After a successful parse that
// table is compacted into a list sorted by id, and it is cleared before the next form set. Value
// reads later go from a question id through FindQuestion to the buffer of its store.
// FreeAllFormsets releases form sets and stores together.
FORMSET_CLASS mFormsetClass = {ParseFormset, nullptr, nullptr, FormsetCallbackEntry, InvokeQuestionCallback};

namespace {

constexpr UINT32 kPackageListHeaderSize = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
// The GUID fills bytes 2 to 17 and the title id bytes 18 and 19, so 20 bytes are needed before
// either may be read.
constexpr UINT32 kFormSetMinLength = 20;       // GUID at 2, title at 18
constexpr UINT32 kClassOpcodeMinLength = 21;   // extension at 18, class at 19
constexpr UINT32 kQuestionMinLength = 12;      // id, store id, offset
constexpr UINT32 kQuestionFlagsLength = 14;    // the flags byte at 13
constexpr UINT32 kVarStoreNameOffset = 22;
constexpr UINT32 kFormMinLength = 4;

// The question table of the form set being parsed, indexed by question id.
QUESTION_ENTRY *mQuestionTable;
// Counts question opcodes even when they are too short or have no id, so it can exceed the number
// of questions listed. It is reset after each form set.
UINT32 mQuestionOpcodeCount;

BOOLEAN IsQuestionOpcode(UINT8 Opcode) {
  switch (Opcode) {
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_CHECKBOX_OP:
    case EFI_IFR_NUMERIC_OP:
    case EFI_IFR_ACTION_OP:
    case EFI_IFR_REF_OP:
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP:
    case EFI_IFR_ORDERED_LIST_OP:
      return TRUE;
    default:
      return FALSE;
  }
}

// The constructs whose end the stream marks, and with which marker.
UINT8 EndMarkerOf(UINT8 Opcode) {
  // Zero stands for "no marker" and callers test for it, so a real marker must not be zero. A
  // numeric question, for example, falls to the default: its END leaves no trace in the stream.
  switch (Opcode) {
    case EFI_IFR_ONE_OF_OP:
    case EFI_IFR_CHECKBOX_OP:
    case EFI_IFR_ORDERED_LIST_OP:
    case EFI_IFR_DATE_OP:
    case EFI_IFR_TIME_OP:
      return STREAM_OPTIONS_END;
    case EFI_IFR_SUPPRESS_IF_OP:
    case EFI_IFR_GRAY_OUT_IF_OP:
      return STREAM_CONDITION_END;
    default:
      return 0;
  }
}

// Runs for question opcodes anywhere in the form set, also those in a form that is later dropped.
// When an id occurs twice, the later opcode overwrites the earlier entry.
VOID NoteQuestion(CONST UINT8 *Opcode, UINT8 Length) {
  ++mQuestionOpcodeCount;
  if (mQuestionTable == nullptr || Length < kQuestionMinLength) {
    return;
  }
  UINT16 Id = IfrRead16(Opcode, 6);
  // Id 0 means "no question". The table also uses a zero QuestionId as the sign of an unused slot,
  // so such an entry could not be told from an empty one.
  if (Id == 0) {
    return;
  }
  // The raw 16-bit id is the index, so QUESTION_TABLE_ENTRIES has to cover the whole range from 0
  // to 65535.
  QUESTION_ENTRY *Entry = &mQuestionTable[Id];
  Entry->QuestionId = Id;
  Entry->VarStoreId = IfrRead16(Opcode, 8);
  Entry->VarOffset = IfrRead16(Opcode, 10);
  Entry->Reserved = 0;
  Entry->ValueFlags = 0;
  // For these three opcodes the low two bits of byte 13 give the storage width, which
  // ReadQuestionValue decodes. Other kinds keep 0 there, which decodes to one byte.
  if ((Opcode[0] == EFI_IFR_NUMERIC_OP || Opcode[0] == EFI_IFR_DATE_OP || Opcode[0] == EFI_IFR_TIME_OP) &&
      Length >= kQuestionFlagsLength) {
    Entry->ValueFlags = Opcode[13];
  }
}

// Takes the address of the pointer so that it can be nulled after the free; a second call on the
// same field then does nothing.
VOID FreeAndClear(VOID **Buffer) {
  if (*Buffer != nullptr) {
    FreePool(*Buffer);
    *Buffer = nullptr;
  }
}

VOID FreeText(CHAR16 **Text) { FreeAndClear(reinterpret_cast<VOID **>(Text)); }

// Releases the opcode stream but not the record itself, because it also serves records that are
// elements of the array in ParseFormset and cannot be freed one by one.
VOID FreeFormRecord(FORM_RECORD *Form) {
  if (Form->Opcodes != nullptr) {
    FreePool(Form->Opcodes);
    Form->Opcodes = nullptr;
  }
}

// The stream of the form being cut.
struct FormCut {
  // One buffer serves all forms of the set in turn: Length returns to 0 at each form opcode, and a
  // finished form takes away a copy of exactly Length bytes.
  UINT8 *Scratch;
  UINT32 Length;
  // Open and Counted are separate because a form past the limit must still be followed to its END,
  // or its scopes would be taken for those of the form set.
  BOOLEAN Open;     // a form has started and not completed
  BOOLEAN Counted;  // it has a slot in the room (forms past the limit are left out)

  VOID Put(CONST UINT8 *Bytes, UINT32 Count) {
    // Bytes that arrive while no form is open are dropped, so constructs at form set level never
    // reach a stream. There is no bounds check here: the size of Scratch is what keeps the copy
    // inside.
    if (Open) {
      CopyMem(Scratch + Length, Bytes, Count);
      Length += Count;
    }
  }
  VOID PutMarker(UINT8 Marker) {
    // A marker has the shape of an opcode, code first and length second, so a reader can step over
    // it like any other entry.
    UINT8 Bytes[STREAM_MARKER_LENGTH] = {Marker, STREAM_MARKER_LENGTH};
    Put(Bytes, STREAM_MARKER_LENGTH);
  }
};

// GUID and name together identify a store. Form sets that declare the same pair share one entry,
// and so see each other's unsaved changes in one buffer.
VARSTORE_LIST_ENTRY *FindVarStoreByName(CONST EFI_GUID *Guid, CONST CHAR16 *Name) {
  for (LIST_ENTRY *Link = mVarStoreList.ForwardLink; Link != &mVarStoreList; Link = Link->ForwardLink) {
    VARSTORE_LIST_ENTRY *Entry = VARSTORE_FROM_LINK(Link);
    if (CompareGuid(&Entry->Guid, Guid) && Entry->Name != nullptr && StrCmp(Entry->Name, Name) == 0) {
      return Entry;
    }
  }
  return nullptr;
}

// One store can be known under several ids, since each form set numbers its stores itself. Each
// declaration adds a link, and a repeated id is not filtered out.
EFI_STATUS AddIdLink(VARSTORE_LIST_ENTRY *Entry, UINT16 FormSetClass, UINT16 VarStoreId) {
  VARSTORE_ID_LINK *Link = static_cast<VARSTORE_ID_LINK *>(AllocateZeroPool(sizeof(VARSTORE_ID_LINK)));
  if (Link == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Link->Signature = VARSTORE_ID_LINK_SIGNATURE;
  Link->FormSetClass = FormSetClass;
  Link->VarStoreId = VarStoreId;
  InsertTailList(&Entry->VarStoreIds, &Link->Link);
  return EFI_SUCCESS;
}

BOOLEAN CarriesId(VARSTORE_LIST_ENTRY *Entry, UINT16 VarStoreId) {
  for (LIST_ENTRY *L = Entry->VarStoreIds.ForwardLink; L != &Entry->VarStoreIds; L = L->ForwardLink) {
    if (BASE_CR(L, VARSTORE_ID_LINK, Link)->VarStoreId == VarStoreId) {
      return TRUE;
    }
  }
  return FALSE;
}

VOID EnsureVarStoreList() {
  // A null forward link means the head was never set up; an initialized empty list points to
  // itself. Without this step the list walks would follow a null pointer.
  if (mVarStoreList.ForwardLink == nullptr) {
    InitializeListHead(&mVarStoreList);
  }
}

// Fills the store's buffer from its driver. A store whose driver did not
// answer keeps no request: saving must not route its zeros over the
// driver's settings.
VOID ExtractStore(VARSTORE_LIST_ENTRY *Entry) {
  EFI_STRING Progress = nullptr;
  EFI_STRING Results = nullptr;
  // By the UEFI convention Progress points into the request string and is not freed, while Results
  // is a new allocation that the caller has to free.
  EFI_STATUS Status = Entry->ConfigAccess->ExtractConfig(Entry->ConfigAccess, Entry->ConfigRequest, &Progress,
                                                        &Results);
  if (!EFI_ERROR(Status) && Results != nullptr) {
    Status = ConfigToBlockHelper(Entry->Buffer, Entry->Size, Results);
  } else if (!EFI_ERROR(Status)) {
    // Success without a result string counts as a failure too, so that the store loses its request
    // like one whose driver returned an error.
    Status = EFI_NOT_FOUND;
  }
  if (Results != nullptr) {
    FreePool(Results);
  }
  if (EFI_ERROR(Status)) {
    // A conversion that failed halfway may have written part of the buffer. Clearing it leaves a
    // defined state of all zeros.
    ZeroMem(Entry->Buffer, Entry->Size);
    FreePool(Entry->ConfigRequest);
    Entry->ConfigRequest = nullptr;
  }
}

}  // namespace

VOID FreeAllFormsets(VOID) {
  // Works from the inside out, statements before forms and forms before their form set, since each
  // level is reachable only through the one above it.
  for (UINT16 K = 0; K < mFormsetCount && mFormsets != nullptr; ++K) {
    FORMSET_RECORD *FormSet = mFormsets[K];
    for (UINT16 F = 0; F < FormSet->FormCount; ++F) {
      FORM_RECORD *Form = FormSet->Forms[F];
      for (UINT32 S = 0; S < Form->StatementCount; ++S) {
        STATEMENT *Statement = Form->Statements[S];
        STATEMENT_CLASS *Class = ClassOf(Statement->Opcode);
        // A class with a Destroy method takes over the whole release. The loop frees nothing more
        // for that statement, so Destroy must free the statement block as well.
        if (Class != nullptr && Class->Destroy != nullptr) {
          Class->Destroy(Statement);
          continue;
        }
        if (Statement->Opcode == EFI_IFR_ONE_OF_OPTION_OP) {
          ONE_OF_OPTION_STATEMENT *Option = reinterpret_cast<ONE_OF_OPTION_STATEMENT *>(Statement);
          ResetStringImage(&Option->Option);
          FreeText(&Option->Option.Text);
          FreeImage(&Option->NormalImage);
          FreeImage(&Option->SelectedImage);
          FreeImage(&Option->HoverImage);
          FreeText(&Option->OptionLine);
        }
        BLT_IMAGE *Looks[] = {&Statement->Bitmap, &Statement->FocusBitmap, &Statement->HoverBitmap,
                              &Statement->GrayBitmap, &Statement->HitMask};
        for (BLT_IMAGE *Look : Looks) {
          FreeImage(Look);
        }
        FreeText(&Statement->TextLine);
        FreePool(Statement);
      }
      FreeAndClear(reinterpret_cast<VOID **>(&Form->Statements));
      FreeFormRecord(Form);
      FreeImage(&Form->Content);
      FreeImage(&Form->ContentHits);
      FreeText(&Form->TextLines);
      FreeAndClear(reinterpret_cast<VOID **>(&Form->LineAttributes));
      FreeText(&Form->Title);
      FreePool(Form);
    }
    FreeAndClear(reinterpret_cast<VOID **>(&FormSet->Forms));
    FreeAndClear(reinterpret_cast<VOID **>(&FormSet->Questions));
    ResetStringImage(&FormSet->Title);
    FreeText(&FormSet->Title.Text);
    // FormsPackage points into this exported list, so the list has to live as long as the record
    // and the package pointer must not be freed by itself.
    FreeAndClear(&FormSet->ExportedList);
    FreePool(FormSet);
  }
  FreeAndClear(reinterpret_cast<VOID **>(&mFormsets));
  // Only the array is freed: its elements are the same records that mFormsets held, and they are
  // already gone.
  FreeAndClear(reinterpret_cast<VOID **>(&mTabFormsets));
  mFormsetCount = 0;
  mTabCount = 0;
  // IsListEmpty needs an initialized head, and this function may run before any load. The emptied
  // head stays initialized and can take new stores.
  if (mVarStoreList.ForwardLink != nullptr) {
    while (!IsListEmpty(&mVarStoreList)) {
      VARSTORE_LIST_ENTRY *Entry = VARSTORE_FROM_LINK(mVarStoreList.ForwardLink);
      RemoveEntryList(&Entry->Link);
      while (!IsListEmpty(&Entry->VarStoreIds)) {
        LIST_ENTRY *Link = Entry->VarStoreIds.ForwardLink;
        RemoveEntryList(Link);
        FreePool(BASE_CR(Link, VARSTORE_ID_LINK, Link));
      }
      FreeText(&Entry->Name);
      FreeText(&Entry->ConfigRequest);
      FreeText(&Entry->ConfigHdr);
      FreeAndClear(reinterpret_cast<VOID **>(&Entry->Buffer));
      FreePool(Entry);
    }
  }
}

BOOLEAN IsTabClass(UINT16 Class) {
  return Class == FORMSET_CLASS_MAIN || Class == FORMSET_CLASS_SECOND || Class == FORMSET_CLASS_THIRD ||
         Class == FORMSET_CLASS_FOURTH;
}

EFI_STATUS LoadAllFormsets(VOID) {
  EnsureVarStoreList();
  if (mFormsets != nullptr) {
    return EFI_ALREADY_STARTED;  // read once per boot
  }
  // A temporary array of full size is used because the number of form sets is known only after
  // discovery. The permanent arrays are then allocated for Count entries.
  FORMSET_RECORD *Room = static_cast<FORMSET_RECORD *>(AllocateZeroPool(MAX_FORMSETS * sizeof(FORMSET_RECORD)));
  if (Room == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT16 Count = 0;
  EFI_STATUS Status = DiscoverFormsets(Room, &Count);
  if (EFI_ERROR(Status) || Count == 0) {
    FreePool(Room);
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  mFormsets = static_cast<FORMSET_RECORD **>(AllocateZeroPool(Count * sizeof(FORMSET_RECORD *)));
  // Sized for the case that every form set is a tab, so the filling loop below needs no bounds
  // check.
  mTabFormsets = static_cast<FORMSET_RECORD **>(AllocateZeroPool(Count * sizeof(FORMSET_RECORD *)));
  mQuestionTable = static_cast<QUESTION_ENTRY *>(AllocateZeroPool(QUESTION_TABLE_ENTRIES * sizeof(QUESTION_ENTRY)));
  if (mFormsets == nullptr || mTabFormsets == nullptr || mQuestionTable == nullptr) {
    Status = EFI_OUT_OF_RESOURCES;
  }
  for (UINT16 K = 0; K < Count && !EFI_ERROR(Status); ++K) {
    // The last form set found comes first.
    FORMSET_RECORD *Copy = static_cast<FORMSET_RECORD *>(AllocateZeroPool(FORMSET_RECORD_ALLOCATION));
    if (Copy == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    // The order is reversed: with Count 3, K = 0 takes Room[2] and K = 2 takes Room[0]. Ownership
    // of the exported list and the title text moves with the bytes.
    CopyMem(Copy, &Room[Count - 1 - K], sizeof(FORMSET_RECORD));
    mFormsets[K] = Copy;
    // The count grows with each finished copy, so after a failed allocation it covers just the
    // slots that are filled, and FreeAllFormsets meets no null record.
    mFormsetCount = (UINT16)(K + 1);
  }
  mTabCount = 0;
  for (UINT16 K = 0; K < mFormsetCount; ++K) {
    if (mFormsets[K]->IsTab) {
      mTabFormsets[mTabCount++] = mFormsets[K];
    }
  }
  EFI_STATUS Last = Status;
  // Parsing has to wait for the copies: each form stores the address of its form set, and an
  // address inside Room would dangle once Room is freed.
  for (UINT16 K = 0; K < mFormsetCount && mQuestionTable != nullptr; ++K) {
    FORMSET_RECORD *FormSet = mFormsets[K];
    // Besides the forms, this fills mQuestionTable through SplitForms and NoteQuestion. A form set
    // that fails keeps its place in the list, and the loop goes on with the next.
    Last = mFormsetClass.Parse(FormSet);
    if (!EFI_ERROR(Last)) {
      UINT32 Listed = 0;
      // The first pass counts and the second copies, both in ascending id order. This leaves
      // Questions sorted, which the binary search in FindQuestion depends on. Ids 7, 2 and 9 in
      // the stream end up as 2, 7, 9.
      for (UINT32 Id = 1; Id < QUESTION_TABLE_ENTRIES; ++Id) {
        Listed += mQuestionTable[Id].QuestionId != 0 ? 1 : 0;
      }
      if (Listed != 0) {
        FormSet->Questions = static_cast<QUESTION_ENTRY *>(AllocateZeroPool(Listed * sizeof(QUESTION_ENTRY)));
      }
      // If the allocation failed, QuestionCount stays 0 and lookups in this form set find nothing;
      // loading continues all the same.
      if (FormSet->Questions != nullptr) {
        UINT32 Next = 0;
        for (UINT32 Id = 1; Id < QUESTION_TABLE_ENTRIES; ++Id) {
          if (mQuestionTable[Id].QuestionId != 0) {
            FormSet->Questions[Next++] = mQuestionTable[Id];
          }
        }
        FormSet->QuestionCount = Listed;
      }
      // The pages are created only now, when the question list of the form set is in place.
      for (UINT16 F = 0; F < FormSet->FormCount; ++F) {
        mPageClass.Create(FormSet->Forms[F]);
      }
    }
    // Question ids are unique only within a form set. Without the clearing, entries of this one
    // would be listed again under the next, also when parsing failed halfway.
    ZeroMem(mQuestionTable, QUESTION_TABLE_ENTRIES * sizeof(QUESTION_ENTRY));
    mQuestionOpcodeCount = 0;
  }
  if (mQuestionTable != nullptr) {
    FreePool(mQuestionTable);
    mQuestionTable = nullptr;
  }
  FreePool(Room);
  return Last;
}

// Appends to Room from *Count on, so the caller must set *Count to 0 first. A record is kept when
// its forms package holds the class extension opcode; at most one is taken per package list.
EFI_STATUS DiscoverFormsets(FORMSET_RECORD *Room, UINT16 *Count) {
  if (Room == nullptr || Count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_HII_HANDLE *Handles = HiiGetHiiHandles(nullptr);
  for (UINTN H = 0; Handles != nullptr && Handles[H] != nullptr; ++H) {
    EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
    EFI_STATUS Status =
        gBS->LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database));
    UINTN Size = 0;
    if (!EFI_ERROR(Status)) {
      // The sizing call answers EFI_BUFFER_TOO_SMALL by design.
      Status = Database->ExportPackageLists(Database, Handles[H], &Size, nullptr);
      if (Status == EFI_BUFFER_TOO_SMALL) {
        Status = EFI_SUCCESS;
      }
    }
    UINT8 *List = nullptr;
    if (!EFI_ERROR(Status)) {
      List = static_cast<UINT8 *>(AllocatePool(Size));
      Status = List == nullptr ? EFI_OUT_OF_RESOURCES
                               : Database->ExportPackageLists(Database, Handles[H], &Size,
                                                              reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List));
    }
    if (EFI_ERROR(Status)) {
      if (List != nullptr) {
        FreePool(List);
      }
      FreePool(Handles);
      return Status;
    }
    // A list too short for its own header is skipped, whereas a failed export above ends the whole
    // search.
    if (Size < kPackageListHeaderSize) {
      FreePool(List);
      continue;
    }
    UINT32 ListLength = reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(List)->PackageLength;
    // The length stated in the list is believed only up to the number of bytes exported, so the
    // walk below cannot leave the buffer.
    if (ListLength > Size) {
      ListLength = (UINT32)Size;
    }
    BOOLEAN Found = FALSE;
    FORMSET_RECORD Record = {};
    for (UINT32 Pos = kPackageListHeaderSize; !Found && Pos + sizeof(UINT32) <= ListLength;) {
      // A package header packs a 24-bit length and an 8-bit type: 0x02000120 is type 2, a forms
      // package, of 0x120 bytes. The read is unaligned because packages may start at any byte.
      UINT32 Header = ReadUnaligned32(reinterpret_cast<UINT32 *>(List + Pos));
      UINT32 PackageLength = Header & 0xFFFFFF;
      // A length below four could stop the walk from advancing, and one past the end would lead
      // outside the list. Either ends the search of this list.
      if (PackageLength < sizeof(UINT32) || Pos + PackageLength > ListLength) {
        break;
      }
      if ((Header >> 24) == EFI_HII_PACKAGE_FORMS) {
        UINT8 *Package = List + Pos;
        // Starts afresh for each forms package, so that the GUID and title of a package without
        // the class opcode are not paired with the class of a later one.
        Record = {};
        for (UINT32 At = sizeof(UINT32); At + 2 <= PackageLength;) {
          UINT8 *Opcode = Package + At;
          UINT8 Length = IFR_LENGTH(Opcode);
          if (Length < 2 || At + Length > PackageLength) {
            break;
          }
          if (Opcode[0] == EFI_IFR_FORM_SET_OP && Length >= kFormSetMinLength) {
            CopyMem(&Record.FormSetGuid, Opcode + 2, sizeof(EFI_GUID));
            Record.Title.StringId = IfrRead16(Opcode, 18);
          } else if (Opcode[0] == EFI_IFR_GUID_OP && Length >= kClassOpcodeMinLength &&
                     CompareGuid(reinterpret_cast<EFI_GUID *>(Opcode + 2), &gQxIfrExtensionGuid) &&
                     Opcode[18] == QX_IFR_EXTEND_OP_CLASS) {
            Record.Class = IfrRead16(Opcode, 19);
            Record.FormsPackage = Package;
            Record.FormsPackageLength = PackageLength;
            // The walk stops at the class opcode, so the form set opcode with GUID and title has
            // to come before it to be picked up.
            Found = TRUE;
            break;
          }
          At += Length;
        }
      }
      Pos += PackageLength;
    }
    if (!Found || *Count >= MAX_FORMSETS) {
      FreePool(List);  // no form set of the browser's (or past the room's end)
      continue;
    }
    Record.HiiHandle = Handles[H];
    Record.ExportedList = List;
    Record.Title.Text = Record.Title.StringId != 0 ? GetStringWithFallback(Handles[H], Record.Title.StringId) : nullptr;
    // Neither a missing driver handle nor a missing config access protocol rejects the form set.
    // AddVarStore then creates its stores with zeroed buffers and no request.
    if (EFI_ERROR(Database->GetPackageListHandle(Database, Handles[H], &Record.DriverHandle))) {
      Record.DriverHandle = nullptr;
    }
    if (Record.DriverHandle != nullptr &&
        EFI_ERROR(gBS->HandleProtocol(Record.DriverHandle, &gEfiHiiConfigAccessProtocolGuid,
                                      reinterpret_cast<VOID **>(&Record.ConfigAccess)))) {
      Record.ConfigAccess = nullptr;
    }
    Record.IsTab = IsTabClass(Record.Class);
    // From here the record owns List and the title text; Record itself is overwritten on the next
    // handle.
    Room[(*Count)++] = Record;
  }
  if (Handles != nullptr) {
    FreePool(Handles);
  }
  return *Count == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

// Fills Forms and FormCount from the streams that SplitForms cuts. The records are built in a
// temporary array first, because the number of forms is known only after the walk.
EFI_STATUS ParseFormset(FORMSET_RECORD *FormSet) {
  if (FormSet == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  FORM_RECORD *Room = static_cast<FORM_RECORD *>(AllocateZeroPool(MAX_FORMS_PER_FORMSET * sizeof(FORM_RECORD)));
  if (Room == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT16 Count = 0;
  EFI_STATUS Status = SplitForms(FormSet, Room, &Count);
  if (!EFI_ERROR(Status) && Count == 0) {
    Status = EFI_NOT_FOUND;
  }
  FORM_RECORD **Forms = nullptr;
  if (!EFI_ERROR(Status)) {
    Forms = static_cast<FORM_RECORD **>(AllocateZeroPool(Count * sizeof(FORM_RECORD *)));
    Status = Forms == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
  }
  for (UINT16 K = 0; K < Count && !EFI_ERROR(Status); ++K) {
    Forms[K] = static_cast<FORM_RECORD *>(AllocateZeroPool(FORM_RECORD_ALLOCATION));
    if (Forms[K] == nullptr) {
      Status = EFI_OUT_OF_RESOURCES;
      break;
    }
    CopyMem(Forms[K], &Room[K], sizeof(FORM_RECORD));
    Room[K].Opcodes = nullptr;  // owned by the copy now
  }
  if (EFI_ERROR(Status)) {
    // A failed form set keeps its place with no forms.
    for (UINT16 K = 0; Forms != nullptr && K < Count; ++K) {
      // Streams already handed over are freed here and the others with Room below. As the pointer
      // in Room was nulled at the handover, no stream is freed twice.
      if (Forms[K] != nullptr) {
        FreeFormRecord(Forms[K]);
        FreePool(Forms[K]);
      }
    }
    if (Forms != nullptr) {
      FreePool(Forms);
    }
    Forms = nullptr;
    Count = 0;
  }
  for (UINT16 K = 0; K < MAX_FORMS_PER_FORMSET; ++K) {
    FreeFormRecord(&Room[K]);
  }
  FreePool(Room);
  // Written on failure too, as 0 and null, so that later loops over the forms simply do nothing.
  FormSet->FormCount = Count;
  FormSet->Forms = Forms;
  return Status;
}

// Walks the package once with a stack of open scopes, since an END opcode does not say what it
// closes. Opcodes inside a form are copied to its stream, with ENDs replaced by markers or
// dropped. On an error, forms already finished stay in Room and are the caller's to free.
EFI_STATUS SplitForms(FORMSET_RECORD *FormSet, FORM_RECORD *Room, UINT16 *FormCount) {
  if (FormSet == nullptr || Room == nullptr || FormCount == nullptr || FormSet->FormsPackage == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 *Package = static_cast<UINT8 *>(FormSet->FormsPackage);
  UINT32 PackageLength = FormSet->FormsPackageLength;
  FormCut Cut = {};
  // A construct without a scope gains its two-byte end marker after it, and
  // an opcode is at least two bytes: the stream is at most twice the package.
  Cut.Scratch = static_cast<UINT8 *>(AllocatePool(2 * PackageLength + 2));
  // Every scope needs an opcode of at least two bytes: half the package bounds the depth.
  UINT8 *Scopes = static_cast<UINT8 *>(AllocatePool(PackageLength / 2 + 1));
  if (Cut.Scratch == nullptr || Scopes == nullptr) {
    if (Cut.Scratch != nullptr) {
      FreePool(Cut.Scratch);
    }
    if (Scopes != nullptr) {
      FreePool(Scopes);
    }
    return EFI_OUT_OF_RESOURCES;
  }
  UINT32 Depth = 0;
  UINT32 FormSetDepth = 0;  // scopes open outside any form
  EFI_STATUS Status = EFI_SUCCESS;
  BOOLEAN Done = FALSE;
  *FormCount = 0;

  // The first opcode follows the four-byte package header.
  for (UINT32 Pos = sizeof(UINT32); !Done && Pos < PackageLength;) {
    if (Pos + 2 > PackageLength) {
      Status = EFI_BAD_BUFFER_SIZE;
      break;
    }
    UINT8 *Opcode = Package + Pos;
    UINT8 Length = IFR_LENGTH(Opcode);
    // A zero length ends the walk without an error, and the forms completed so far are kept. A
    // length of 1 or one past the package end is reported as a bad size instead.
    if (Length == 0) {
      break;
    }
    if (Length < 2 || Pos + Length > PackageLength) {
      Status = EFI_BAD_BUFFER_SIZE;
      break;
    }
    BOOLEAN Scoped = IFR_SCOPE(Opcode);
    if (IsQuestionOpcode(Opcode[0])) {
      NoteQuestion(Opcode, Length);
    }
    switch (Opcode[0]) {
      case EFI_IFR_END_OP: {
        if (Depth == 0) {
          break;  // an END that closes nothing
        }
        // The popped opcode decides what the END means: the form set's stops the walk, a form's
        // completes its stream, and those with an end marker write it. Other ENDs vanish from the
        // stream.
        UINT8 Closed = Scopes[--Depth];
        if (Closed == EFI_IFR_FORM_SET_OP) {
          Done = TRUE;
        } else if (Closed == EFI_IFR_FORM_OP && Cut.Open) {
          UINT8 End = STREAM_FORM_END;
          Cut.Put(&End, 1);
          if (Cut.Counted) {
            // The slot was taken when the form began, so the open form is the last one counted, at
            // *FormCount - 1.
            FORM_RECORD *Form = &Room[*FormCount - 1];
            Form->Opcodes = static_cast<UINT8 *>(AllocateCopyPool(Cut.Length, Cut.Scratch));
            if (Form->Opcodes == nullptr) {
              Status = EFI_OUT_OF_RESOURCES;
              Done = TRUE;
            }
            Form->OpcodesLength = Cut.Length;
          }
          Cut.Open = FALSE;
        } else if (EndMarkerOf(Closed) != 0) {
          Cut.PutMarker(EndMarkerOf(Closed));
        }
        // An END must not open a scope itself, whatever its scope bit says.
        Scoped = FALSE;
        break;
      }
      case EFI_IFR_LOCKED_OP:
        Scoped = FALSE;  // dropped; it closes nothing
        break;
      case EFI_IFR_RESET_BUTTON_OP:
        if (Pos + Length < PackageLength) {
          Status = EFI_BAD_BUFFER_SIZE;
          Done = TRUE;
        }
        break;
      // These are kept out of the stream, but an open scope is still pushed below so that their
      // END is matched correctly.
      case EFI_IFR_FORM_SET_OP:
      case EFI_IFR_DEFAULTSTORE_OP:
      case EFI_IFR_GUID_OP:
        break;
      case EFI_IFR_VARSTORE_OP:
        // The result is ignored on purpose of the walk: a store that cannot be registered leaves
        // the splitting of the forms unaffected.
        AddVarStore(FormSet, Opcode);
        break;
      case EFI_IFR_FORM_OP:
        // A form left open is lost; the scopes open inside it with it.
        if (Cut.Open && Cut.Counted) {
          --*FormCount;
          ZeroMem(&Room[*FormCount], sizeof(FORM_RECORD));
        }
        // Scopes the lost form left open are discarded, so the new form starts at the depth of the
        // form set and its END closes the right entry.
        Depth = FormSetDepth;
        Cut.Open = TRUE;
        Cut.Length = 0;
        // A form opcode under four bytes has no id to read at offset 2. Such a form, like one past
        // the limit, is followed but not stored.
        Cut.Counted = *FormCount < MAX_FORMS_PER_FORMSET && Length >= kFormMinLength;
        if (Cut.Counted) {
          FORM_RECORD *Form = &Room[(*FormCount)++];
          ZeroMem(Form, sizeof(FORM_RECORD));
          Form->FormId = IfrRead16(Opcode, 2);
          Form->FormSet = FormSet;
        }
        Cut.Put(Opcode, Length);
        break;
      default:
        Cut.Put(Opcode, Length);
        // A construct without a scope ends where it stands.
        if (!Scoped && EndMarkerOf(Opcode[0]) != 0) {
          // An unscoped checkbox of 14 bytes thus adds 16 to the stream. With a scope the same
          // marker is written when its END arrives, so a reader finds it in both cases.
          Cut.PutMarker(EndMarkerOf(Opcode[0]));
        }
        break;
    }
    // The form opcode itself is pushed too, which is how its END is recognized later.
    if (Scoped && !Done) {
      Scopes[Depth++] = Opcode[0];
    }
    // The depth is recorded only outside forms, so during a form it keeps the value from before
    // the form began.
    if (!Cut.Open) {
      FormSetDepth = Depth;
    }
    Pos += Length;
  }
  if (Cut.Open && Cut.Counted) {
    --*FormCount;  // the package ended inside a form
    ZeroMem(&Room[*FormCount], sizeof(FORM_RECORD));
  }
  FreePool(Scopes);
  FreePool(Cut.Scratch);
  return Status;
}

// Registers a store once per GUID and name and links the form set's id to it. The first
// declaration fixes size, buffer and driver; later ones add just an id. Form sets without a tab
// class are refused.
EFI_STATUS AddVarStore(FORMSET_RECORD *FormSet, CONST UINT8 *Opcode) {
  if (FormSet == nullptr || Opcode == nullptr || Opcode[0] != EFI_IFR_VARSTORE_OP || !IsTabClass(FormSet->Class)) {
    return EFI_INVALID_PARAMETER;
  }
  UINT8 Length = IFR_LENGTH(Opcode);
  // The name starts at byte 22, so an opcode of exactly 22 bytes passes and gets an empty name.
  if (Length < kVarStoreNameOffset) {
    return EFI_INVALID_PARAMETER;
  }
  EnsureVarStoreList();
  EFI_GUID Guid;
  CopyMem(&Guid, Opcode + 2, sizeof(EFI_GUID));
  UINT16 VarStoreId = IfrRead16(Opcode, 18);
  UINT16 Size = IfrRead16(Opcode, 20);
  // The name ends at its NUL or at the opcode's end, whichever comes first.
  UINT32 NameLength = 0;
  while (kVarStoreNameOffset + NameLength < Length && Opcode[kVarStoreNameOffset + NameLength] != 0) {
    ++NameLength;
  }
  CHAR16 *Name = static_cast<CHAR16 *>(AllocateZeroPool((NameLength + 1) * sizeof(CHAR16)));
  if (Name == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  for (UINT32 K = 0; K < NameLength; ++K) {
    // Each name byte is widened to a 16-bit character, because the config header and StrCmp work
    // on wide strings.
    Name[K] = Opcode[kVarStoreNameOffset + K];
  }
  VARSTORE_LIST_ENTRY *Entry = FindVarStoreByName(&Guid, Name);
  if (Entry != nullptr) {
    FreePool(Name);
    return AddIdLink(Entry, FormSet->Class, VarStoreId);
  }
  Entry = static_cast<VARSTORE_LIST_ENTRY *>(AllocateZeroPool(sizeof(VARSTORE_LIST_ENTRY)));
  // A store of size 0 still gets one byte, since FindVarStoreById passes over entries without a
  // buffer.
  UINT8 *Buffer = static_cast<UINT8 *>(AllocateZeroPool(Size != 0 ? Size : 1));
  if (Entry == nullptr || Buffer == nullptr) {
    if (Entry != nullptr) {
      FreePool(Entry);
    }
    if (Buffer != nullptr) {
      FreePool(Buffer);
    }
    FreePool(Name);
    return EFI_OUT_OF_RESOURCES;
  }
  Entry->Signature = VARSTORE_LIST_SIGNATURE;
  Entry->Guid = Guid;
  Entry->Name = Name;
  Entry->Size = Size;
  Entry->Buffer = Buffer;
  InitializeListHead(&Entry->VarStoreIds);
  if (FormSet->ConfigAccess != nullptr) {
    CHAR16 *Header = HiiConstructConfigHdr(&Guid, Name, FormSet->DriverHandle);
    if (Header != nullptr) {
      // The suffix takes 16 fixed characters and at most four hex digits, as Size has 16 bits.
      // With the terminator that is 21, inside the 32 added here.
      UINTN RequestSize = (StrLen(Header) + 32) * sizeof(CHAR16);
      CHAR16 *Request = static_cast<CHAR16 *>(AllocateZeroPool(RequestSize));
      if (Request != nullptr) {
        // Asks for the whole store as one block: a size of 288 bytes gives "&OFFSET=0&WIDTH=120",
        // the width being hexadecimal.
        UnicodeSPrint(Request, RequestSize, u"%s&OFFSET=0&WIDTH=%x", Header, (UINTN)Size);
        // Header, driver interface and request are set together, after both strings exist. If
        // either is missing, the store is still listed, with zeros and no request.
        Entry->ConfigHdr = Header;
        Entry->ConfigAccess = FormSet->ConfigAccess;
        Entry->ConfigRequest = Request;
        ExtractStore(Entry);
      } else {
        FreePool(Header);
      }
    }
  }
  InsertTailList(&mVarStoreList, &Entry->Link);
  return AddIdLink(Entry, FormSet->Class, VarStoreId);
}

VARSTORE_LIST_ENTRY *FindVarStoreById(UINT16 VarStoreId) {
  if (mVarStoreList.ForwardLink == nullptr) {
    return nullptr;
  }
  for (LIST_ENTRY *Link = mVarStoreList.ForwardLink; Link != &mVarStoreList; Link = Link->ForwardLink) {
    VARSTORE_LIST_ENTRY *Entry = VARSTORE_FROM_LINK(Link);
    if (Entry->Buffer != nullptr && CarriesId(Entry, VarStoreId)) {
      return Entry;
    }
  }
  return nullptr;
}

UINT8 *GetVarStoreBuffer(UINT16 VarStoreId) {
  VARSTORE_LIST_ENTRY *Entry = FindVarStoreById(VarStoreId);
  return Entry != nullptr ? Entry->Buffer : nullptr;
}

// Name receives a fresh copy that the caller must free. It is set to null when the copy fails and
// left untouched when no store carries the id.
EFI_STATUS GetVarStoreNameAndGuid(UINT16 VarStoreId, CHAR16 **Name, EFI_GUID *Guid) {
  if (Name == nullptr || Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (mVarStoreList.ForwardLink == nullptr) {
    return EFI_NOT_FOUND;
  }
  for (LIST_ENTRY *Link = mVarStoreList.ForwardLink; Link != &mVarStoreList; Link = Link->ForwardLink) {
    VARSTORE_LIST_ENTRY *Entry = VARSTORE_FROM_LINK(Link);
    if (CarriesId(Entry, VarStoreId)) {
      *Name = Entry->Name != nullptr ? static_cast<CHAR16 *>(AllocateCopyPool(StrSize(Entry->Name), Entry->Name))
                                     : nullptr;
      if (*Name == nullptr) {
        return EFI_OUT_OF_RESOURCES;
      }
      CopyGuid(Guid, &Entry->Guid);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

QUESTION_ENTRY *FindQuestion(FORMSET_RECORD *FormSet, UINT16 QuestionId) {
  if (FormSet == nullptr || FormSet->Questions == nullptr || QuestionId == 0) {
    return nullptr;
  }
  // The range is half open, High being one past the last candidate, so an empty list ends the loop
  // at once. Ids must be in ascending order, as LoadAllFormsets leaves them.
  UINT32 Low = 0;
  UINT32 High = FormSet->QuestionCount;
  while (Low < High) {
    UINT32 Middle = Low + (High - Low) / 2;
    UINT16 Id = FormSet->Questions[Middle].QuestionId;
    if (Id == QuestionId) {
      return &FormSet->Questions[Middle];
    }
    if (Id < QuestionId) {
      Low = Middle + 1;
    } else {
      High = Middle;
    }
  }
  return nullptr;
}

UINT8 *QuestionValuePointer(UINT16 VarStoreId, UINT16 VarOffset, UINT32 Width) {
  VARSTORE_LIST_ENTRY *Entry = FindVarStoreById(VarStoreId);
  // The value must end within the store: with a size of 4, offset 2 and width 2 fit exactly, while
  // offset 3 and width 2 would end at 5 and give null.
  if (Entry == nullptr || (UINTN)VarOffset + Width > Entry->Size) {
    return nullptr;
  }
  return Entry->Buffer + VarOffset;
}

// Returns 0 for an unknown question or a value outside its store, so a caller cannot tell these
// cases from a stored zero.
UINT64 ReadQuestionValue(FORMSET_RECORD *FormSet, UINT16 QuestionId) {
  QUESTION_ENTRY *Question = FindQuestion(FormSet, QuestionId);
  if (Question == nullptr) {
    return 0;
  }
  // The low two flag bits are an exponent: 0, 1, 2 and 3 give 1, 2, 4 and 8 bytes.
  UINT32 Width = 1u << (Question->ValueFlags & 3);
  UINT8 *Value = QuestionValuePointer(Question->VarStoreId, Question->VarOffset, Width);
  if (Value == nullptr) {
    return 0;
  }
  UINT64 Result = 0;
  for (UINT32 K = 0; K < Width; ++K) {
    // Assembles the value bytewise, lowest byte first, so VarOffset needs no alignment. Bytes 0x34
    // and 0x12 become 0x1234. The cast comes before the shift because shifts go up to 56 bits.
    Result |= (UINT64)Value[K] << (8 * K);
  }
  return Result;
}
