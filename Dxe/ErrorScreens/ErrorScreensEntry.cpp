/** @file
  ErrorScreensDxe's entry, the collection of the boot's POST error reports
  from their three sources and the run that shows or logs them.
**/
#include "ErrorScreens.h"

#include <ErrorScreensStrings.h>
#include <Guid/FactoryData.h>
#include <Guid/UiSupportPcd.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/HobLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UiSetupSupport.h>
#include <Library/UiSupportLib.h>
#include <PcdTokens.h>
#include <Pi/PiHob.h>
#include <Pi/PiStatusCode.h>
#include <Protocol/BootFlowMarkers.h>
#include <Protocol/ModalMessageGuard.h>
#include <Protocol/SimpleTextOut.h>
#include <Protocol/PlatformFeatureInfo.h>
#include <Protocol/PostErrorList.h>

// Gathers the boot's POST errors from HOBs, the platform's list and SMM into one list per message
// class, then logs their codes in manufacturing mode or shows them class by class otherwise.
// ErrorScreensEntry prepares the title buffer and the strings, then runs ProcessPostErrors at once
// or when the pre-boot prompt protocol appears. QueuePostError sorts the records into
// mPostErrorLists, and those lists feed the screens or the log, then the title buffer, before they
// are freed. They exist just for that run: a null slot means that nothing can be queued for its
// class.
EFI_HII_HANDLE mPostErrorHiiHandle = nullptr;
// Slot i holds the errors of the type in slot i of mPostMessageClassOrder, so both arrays must be
// walked with the same index.
LIST_ENTRY *mPostErrorLists[POST_MESSAGE_CLASS_COUNT] = {};

// The order in which the classes are shown. Those that can end the boot come last: a timed
// shutdown returns only if Enter comes in time, a cold reset and a halt do not return, so a class
// placed behind them might not be reached.
CONST POST_MESSAGE_TYPE mPostMessageClassOrder[POST_MESSAGE_CLASS_COUNT] = {
    POST_MESSAGE_TIMED_CONTINUE,      POST_MESSAGE_ENTER_CONTINUE, POST_MESSAGE_DIAGNOSTICS_PROMPT,
    POST_MESSAGE_ENTER_PASSWORD_GATE, POST_MESSAGE_TIMED_SHUTDOWN, POST_MESSAGE_ENTER_COLD_RESET,
    POST_MESSAGE_HALT};

namespace {

MODAL_MESSAGE_GUARD_PROTOCOL *mModalGuard = nullptr;

// The screens may switch the pointer mode only when the factory asks for it
// (byte 19 of "FactoryConfigFlags") and the platform allows it (token 315).
constexpr CONST CHAR16 *kFactoryFlagsName = u"FactoryConfigFlags";
constexpr UINTN kFactoryPointerSwitchByte = 19;

// An initialised head without entries points at itself. A zeroed head does not, so a null
// ForwardLink has to be ruled out before this test.
BOOLEAN ListIsEmpty(CONST LIST_ENTRY *Head) { return Head->ForwardLink == Head; }

// The interface pointer is the list head itself, not a structure that holds one. This driver walks
// the list but neither unlinks nor frees its nodes. A head whose ForwardLink is null was not
// initialised and counts as no list.
LIST_ENTRY *PlatformPostErrorList() {
  VOID *Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gPostErrorListProtocolGuid, nullptr, &Interface))) return nullptr;
  auto *Head = static_cast<LIST_ENTRY *>(Interface);
  if (Head == nullptr || Head->ForwardLink == nullptr) return nullptr;
  return Head;
}

BOOLEAN SmmHasPostErrors() {
  POST_ERROR_SMM_REQUEST Request = {};
  Request.Command = POST_ERROR_SMM_QUERY;
  // The zeroed Request would already read as EFI_SUCCESS, which is 0. With this preset, a request
  // that could not be sent counts as no errors.
  Request.Status = UINT64(EFI_NOT_FOUND);
  SendPostErrorSmmRequest(reinterpret_cast<UINT8 *>(&Request));
  return EFI_STATUS(Request.Status) == EFI_SUCCESS;
}

// The data of a POST error HOB, when it holds a whole record.
CONST POST_ERROR_RECORD *HobRecord(CONST VOID *Hob) {
  auto *Guid = static_cast<CONST EFI_HOB_GUID_TYPE *>(Hob);
  // HobLength includes the HOB's own header, so both sizes must fit before the bytes behind the
  // GUID are read. A shorter HOB yields null, which QueuePostError skips.
  if (Guid->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + sizeof(POST_ERROR_RECORD)) return nullptr;
  return reinterpret_cast<CONST POST_ERROR_RECORD *>(Guid + 1);
}

// GetNextGuidHob also examines the HOB it is given, so the search must resume one HobLength
// further on or it would find the same HOB again.
CONST VOID *NextHob(CONST VOID *Hob) {
  return static_cast<CONST UINT8 *>(Hob) + static_cast<CONST EFI_HOB_GENERIC_HEADER *>(Hob)->HobLength;
}

BOOLEAN PointerModeSwitchWanted() {
  VOID *Flags = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(GetVariable2(kFactoryFlagsName, &gFactoryDataVariableGuid, &Flags, &Size)) || Flags == nullptr) {
    return FALSE;
  }
  // A shorter variable has no byte 19: nothing past what was stored is read.
  BOOLEAN Wanted = Size > kFactoryPointerSwitchByte && static_cast<UINT8 *>(Flags)[kFactoryPointerSwitchByte] != 0;
  // GetVariable2 allocated the buffer. Wanted has already been taken from it, so it can go before
  // the platform's setting is asked.
  FreePool(Flags);
  return Wanted && LibPcdGetBool(_PCD_TOKEN_PcdPostErrorPointerModeSwitch);
}

VOID SetPointerMode(POINTER_MODE_PROTOCOL *Pointer, UINT32 Mode) { Pointer->SetMode(&Mode); }

// Relies on the Shown marks that ShowPostErrorClass sets. An error stays unmarked when its screen
// could not be built, so a filled list alone does not prove that something was drawn. Must run
// before the lists are freed.
BOOLEAN AnyScreenShown() {
  for (UINTN Index = 0; Index < POST_MESSAGE_CLASS_COUNT; Index++) {
    LIST_ENTRY *List = mPostErrorLists[Index];
    for (LIST_ENTRY *Link = List != nullptr ? List->ForwardLink : nullptr; Link != nullptr && Link != List;
         Link = Link->ForwardLink) {
      if (BASE_CR(Link, POST_ERROR_NODE, Link)->Shown) {
        return TRUE;
      }
    }
  }
  return FALSE;
}

// Wraps the run of screens in three states, entered as modal guard, pointer mode, UI-active PCD
// and left in the reverse order. A class that resets or halts does not come back here, so the
// closing steps run only when the boot goes on.
VOID ShowAllClasses() {
  if (mModalGuard != nullptr ||
      !EFI_ERROR(gBS->LocateProtocol(&gModalMessageGuardProtocolGuid, nullptr, reinterpret_cast<VOID **>(&mModalGuard)))) {
    if (mModalGuard != nullptr) mModalGuard->Begin(&gPostErrorStringsPackageListGuid);
  }
  POINTER_MODE_PROTOCOL *Pointer = nullptr;
  // Remembers that this run turned touch off, so that it is not turned on where it was left alone.
  BOOLEAN Switched = FALSE;
  if (PointerModeSwitchWanted() && !EFI_ERROR(LocatePointerModeProtocol(&Pointer)) && Pointer != nullptr) {
    SetPointerMode(Pointer, POINTER_MODE_TOUCH_OFF);
    Switched = TRUE;
  }
  LibPcdSetExBoolS(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, TRUE);
  for (UINTN Index = 0; Index < POST_MESSAGE_CLASS_COUNT; Index++) {
    ShowPostErrorClass(mPostErrorLists[Index], mPostMessageClassOrder[Index]);
  }
  LibPcdSetExBoolS(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive, FALSE);
  // The last screen stays up until something draws over it; when the boot
  // goes on, its own text must not land on the page, so the console is given
  // back cleared, in the console's usual colours (the 80x25 screens leave
  // their own attribute behind).
  if (AnyScreenShown() && gST->ConOut != nullptr) {
    gST->ConOut->SetAttribute(gST->ConOut, EFI_TEXT_ATTR(EFI_LIGHTGRAY, EFI_BLACK));
    gST->ConOut->ClearScreen(gST->ConOut);
  }
  if (Switched) SetPointerMode(Pointer, POINTER_MODE_TOUCH_ON);
  // A lookup that failed at the start is tried again, so a guard installed while the screens were
  // up still gets End.
  if (mModalGuard == nullptr) {
    gBS->LocateProtocol(&gModalMessageGuardProtocolGuid, nullptr, reinterpret_cast<VOID **>(&mModalGuard));
  }
  if (mModalGuard != nullptr) mModalGuard->End(&gPostErrorStringsPackageListGuid);
}

// Without the protocol the boot counts as a normal one and the errors go to the screens.
BOOLEAN InManufacturingMode() {
  MANUFACTURING_MODE_PROTOCOL *Mode = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gManufacturingModeProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Mode))) ||
      Mode == nullptr) {
    return FALSE;
  }
  return Mode->IsManufacturingMode();
}

// Nothing reported: only the manufacturing log's text is set again, and only
// when the log exists.
VOID RepublishExistingLog() {
  MFG_ERROR_LOG Log;
  UINTN Size = sizeof(Log);
  // Tests for existence; the bytes read are not used. A variable larger than the log fails here
  // and is left alone, while a smaller one passes and is judged by ReadStoredLog.
  if (EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(MFG_ERROR_LOG_VARIABLE_NAME), &gFactoryDataVariableGuid,
                                 nullptr, &Size, &Log))) {
    return;
  }
  // LogMfgErrors stops at the first zero code, so one element is enough. It adds no entry but
  // still writes the log back, and the setup text is then rebuilt from it.
  CONST UINT32 NoCodes[1] = {0};
  LogAndPublishMfgErrors(NoCodes);
}

VOID FreeAllLists() {
  // The reference lets each slot be set to null once its list is gone. Slots left null by a failed
  // allocation pass through unharmed.
  for (LIST_ENTRY *&Head : mPostErrorLists) {
    FreePostErrorList(Head);
    Head = nullptr;
  }
}

}  // namespace

// A failed allocation leaves *Head null, which FreeAllLists depends on when it takes down a
// half-built set.
EFI_STATUS NewPostErrorList(LIST_ENTRY **Head) {
  if (Head == nullptr) return EFI_INVALID_PARAMETER;
  *Head = static_cast<LIST_ENTRY *>(AllocateZeroPool(sizeof(LIST_ENTRY)));
  if (*Head == nullptr) return EFI_OUT_OF_RESOURCES;
  InitializeListHead(*Head);
  return EFI_SUCCESS;
}

// Frees the nodes and the head too, so the caller's pointer must not be used afterwards.
VOID FreePostErrorList(LIST_ENTRY *Head) {
  if (Head == nullptr) return;
  while (!ListIsEmpty(Head)) {
    LIST_ENTRY *Link = Head->ForwardLink;
    RemoveEntryList(Link);
    FreePool(BASE_CR(Link, POST_ERROR_NODE, Link));
  }
  FreePool(Head);
}

// Copies just the code into a new node, so the record may lie in a HOB, in the platform's list or
// on the stack. The type is not kept, as the slot stands for it, and a type without a class is
// dropped. Tail insertion keeps the order of arrival; duplicates stay.
VOID QueuePostError(CONST POST_ERROR_RECORD *Record) {
  if (Record == nullptr) return;
  for (UINTN Index = 0; Index < POST_MESSAGE_CLASS_COUNT; Index++) {
    if (mPostMessageClassOrder[Index] != Record->Type) continue;
    if (mPostErrorLists[Index] == nullptr) return;
    auto *Node = static_cast<POST_ERROR_NODE *>(AllocateZeroPool(sizeof(POST_ERROR_NODE)));
    if (Node == nullptr) return;  // the report is dropped
    Node->Code = Record->Code;
    InsertTailList(mPostErrorLists[Index], &Node->Link);
    return;
  }
}

VOID *FindPostErrorHob(VOID) { return GetFirstGuidHob(&gPostErrorHobGuid); }

// Request goes both ways: it is sent as the payload, then overwritten with the answer. If no
// buffer can be had it comes back unchanged, so callers preset Status to a failure.
VOID SendPostErrorSmmRequest(UINT8 Request[sizeof(POST_ERROR_SMM_REQUEST)]) {
  VOID *Buffer = nullptr;
  if (EFI_ERROR(AllocateCommRegionBuffer(&Buffer, POST_ERROR_SMM_MESSAGE_SIZE))) return;
  auto *Header = static_cast<EFI_SMM_COMMUNICATE_HEADER *>(Buffer);
  CopyGuid(&Header->HeaderGuid, &gPostErrorSmmCommGuid);
  // Counts the payload alone, whereas Size below covers the buffer with its header.
  Header->MessageLength = sizeof(POST_ERROR_SMM_REQUEST);
  CopyMem(Header->Data, Request, sizeof(POST_ERROR_SMM_REQUEST));
  UINTN Size = POST_ERROR_SMM_MESSAGE_SIZE;
  CommunicateAndReleaseRegion(Buffer, &Size);
  // The region stays readable after its release: only the descriptors' types change.
  CopyMem(Request, Header->Data, sizeof(POST_ERROR_SMM_REQUEST));
}

// Records lie back to back, each followed by its status code data when Data is not zero. Offset
// moves only after a check that the bytes are there, so it never passes Size; otherwise the
// unsigned Size - Offset would wrap and the walk would leave the buffer.
VOID QueueFetchedRecords(CONST UINT8 *Bytes, UINTN Size) {
  if (Bytes == nullptr) return;
  UINTN Offset = 0;
  while (Size - Offset >= sizeof(POST_ERROR_SMM_RECORD)) {
    POST_ERROR_SMM_RECORD Record;
    // Copied out because data of odd length can leave the next record unaligned.
    CopyMem(&Record, Bytes + Offset, sizeof(Record));
    Offset += sizeof(Record);
    POST_ERROR_RECORD Report = {Record.Type, Record.Value};
    QueuePostError(&Report);
    if (Record.Data == 0) continue;
    // The data's sizes are read where the data lies, after the record, never
    // through the address the handler wrote.
    EFI_STATUS_CODE_DATA Head;
    if (Size - Offset < OFFSET_OF(EFI_STATUS_CODE_DATA, Type)) return;
    CopyMem(&Head, Bytes + Offset, OFFSET_OF(EFI_STATUS_CODE_DATA, Type));
    // HeaderSize already includes the size fields just read, so Offset was not moved past them:
    // HeaderSize 20 and Size 8 skip 28 bytes.
    UINTN DataBytes = UINTN(Head.HeaderSize) + Head.Size;
    // Data cut short ends the walk, but the record in front of it has already been queued.
    if (Size - Offset < DataBytes) return;
    Offset += DataBytes;
  }
}

// Talks to the handler in two rounds. The first offers no buffer and learns the needed size from
// EFI_BUFFER_TOO_SMALL; the second repeats the request with a buffer of that size.
VOID FetchSmmPostErrors(VOID) {
  POST_ERROR_SMM_REQUEST Request = {};
  Request.Command = POST_ERROR_SMM_FETCH;
  Request.Status = UINT64(EFI_NOT_FOUND);
  SendPostErrorSmmRequest(reinterpret_cast<UINT8 *>(&Request));
  VOID *Records = nullptr;
  UINTN Allocated = 0;
  // BufferSize has 64 bits, so a 32-bit build must refuse a size that the cast to UINTN would cut
  // down.
  if (EFI_STATUS(Request.Status) == EFI_BUFFER_TOO_SMALL && Request.BufferSize <= MAX_UINTN) {
    if (!EFI_ERROR(AllocateCommRegionBuffer(&Records, UINTN(Request.BufferSize)))) {
      Allocated = UINTN(Request.BufferSize);
      Request.Buffer = UINT64(UINTN(Records));
      Request.Status = UINT64(EFI_NOT_FOUND);
      SendPostErrorSmmRequest(reinterpret_cast<UINT8 *>(&Request));
    }
  }
  if (EFI_STATUS(Request.Status) != EFI_SUCCESS || Records == nullptr) return;
  // Whatever size comes back, the walk stays inside the buffer taken for it.
  UINTN Returned = Request.BufferSize < Allocated ? UINTN(Request.BufferSize) : Allocated;
  // With 256 bytes allocated, a reported size of 300 walks 256 bytes and a reported 64 walks 64.
  QueueFetchedRecords(static_cast<CONST UINT8 *>(Records), Returned);
}

VOID EFIAPI ProcessPostErrors(EFI_EVENT Event, VOID *Context) {
  LIST_ENTRY *Platform = PlatformPostErrorList();
  // The first source with a report ends the check, so the SMM query is sent only when the
  // platform's list has nothing.
  BOOLEAN Reports = (Platform != nullptr && !ListIsEmpty(Platform)) || SmmHasPostErrors() ||
                    FindPostErrorHob() != nullptr;
  BOOLEAN Listed = FALSE;
  if (Reports) {
    Listed = TRUE;
    for (LIST_ENTRY *&Head : mPostErrorLists) {
      // One list that cannot be allocated makes the whole run take the path for no reports.
      if (EFI_ERROR(NewPostErrorList(&Head))) Listed = FALSE;
    }
    if (!Listed) FreeAllLists();
  }
  if (!Listed) {
    RepublishExistingLog();
  } else {
    // HOBs come first, then the platform's list, then SMM; within a class the errors are shown in
    // that order.
    for (VOID *Hob = GetFirstGuidHob(&gPostErrorHobGuid); Hob != nullptr;
         Hob = GetNextGuidHob(&gPostErrorHobGuid, NextHob(Hob))) {
      QueuePostError(HobRecord(Hob));
    }
    if (Platform != nullptr) {
      for (LIST_ENTRY *Link = Platform->ForwardLink; Link != Platform && Link != nullptr; Link = Link->ForwardLink) {
        QueuePostError(&BASE_CR(Link, POST_ERROR_LIST_NODE, Link)->Record);
      }
    }
    FetchSmmPostErrors();
    if (InManufacturingMode()) {
      // The fill index runs on across the lists: 10 codes in the first and 9 in the second leave
      // room for 6 of the latter. The array is zeroed because a zero marks the end of the codes.
      mMfgErrorFill = 0;
      ZeroMem(mMfgErrorCodes, sizeof(mMfgErrorCodes));
      for (LIST_ENTRY *Head : mPostErrorLists) CollectPostErrorCodes(Head, mMfgErrorCodes);
      // The codes stop at the sixteenth or at the first unused (zero) slot.
      LogAndPublishMfgErrors(mMfgErrorCodes);
    } else {
      ShowAllClasses();
    }
    for (LIST_ENTRY *Head : mPostErrorLists) PublishPostErrorTitles(Head);
    FreeAllLists();
  }
  // Makes the notification one-shot: a later installation of the protocol starts no second run.
  if (Event != nullptr) gBS->CloseEvent(Event);
}

EFI_STATUS EFIAPI ErrorScreensEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  InitPostErrorEngine();
  // Must precede any run, since the driver's own strings are looked up through this handle.
  mPostErrorHiiHandle = HiiAddPackages(&gPostErrorStringsPackageListGuid, nullptr, ErrorScreensStrings, nullptr);
  VOID *Ready = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gPreBootPromptReadyProtocolGuid, nullptr, &Ready))) {
    ProcessPostErrors(nullptr, nullptr);
    return EFI_SUCCESS;
  }
  EFI_EVENT Event = nullptr;
  // ProcessPostErrors then runs at TPL_CALLBACK, which is why the key waits lower the level for
  // themselves.
  EFI_STATUS Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ProcessPostErrors, nullptr, &Event);
  if (EFI_ERROR(Status)) return Status;
  VOID *Registration = nullptr;
  Status = gBS->RegisterProtocolNotify(&gPreBootPromptReadyProtocolGuid, Event, &Registration);
  // Without a registration nothing would signal the event, so it is given back.
  if (EFI_ERROR(Status)) gBS->CloseEvent(Event);
  return Status;
}
