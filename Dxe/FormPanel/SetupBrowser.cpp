/** @file
  FormPanelDxe's entry and the setup run: the five protocols, the browser's
  string package, the ReadyToBoot handler, the light and the full start,
  the takeover of the platform's form browser while setup runs, the
  embedded form browser's BrowserCallback, the exit prompts, the saving of
  the variable stores and the 66 ms tick of the key hold-off.
**/
#include "Dialog.h"
#include "FormBrowser.h"

#include <Guid/EventGroup.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/CpuLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UiSupportLib.h>
#include <Protocol/BootFlowMarkers.h>
#include <Protocol/DebugMessage.h>
#include <Protocol/HiiConfigRouting.h>
#include <Register/CpuMsr.h>

#include "FormPanelStrings.h"

// Runs the setup browser from driver entry to the final reset. SetupBrowserEntry installs the
// protocols; SetupBrowserRun then does the full start, enters the main loop and resets the machine
// when that loop returns. A light start may come before the full one, and the flags below record
// which steps are done. The full start also replaces the platform's form browser, so that
// BrowserCallback can read and change the buffers in mVarStoreList. Those buffers reach their
// drivers through SaveAllStorages, which does nothing once ReadyToBoot has been signalled.
LIST_ENTRY mVarStoreList;
BOOLEAN mReadyToBoot;
// Changes only after the new interface has been installed, and guards RestoreFormBrowser against
// putting back something that was never taken.
BOOLEAN mFormBrowserOwned;
BOOLEAN mFullyInitialized;
// Volatile because the timer notification lowers it at TPL_NOTIFY while input loops such as
// EditorPoll read it at a lower level.
volatile UINT8 BrowserInputHoldoff;
EFI_EVENT mBrowserTickEvent;

// Its last member is a complete form browser interface of its own; TakeOverFormBrowser installs
// the address of that member under the platform's form browser GUID.
SETUP_BROWSER_PROTOCOL mSetupBrowserProtocol = {SetupBrowserInitialize, SetupBrowserRun, RestoreFormBrowser,
                                                {SendForm, BrowserCallback}};

namespace {

SETUP_EXIT_PROMPT_PROTOCOL mExitPromptProtocol = {ConfirmSaveAndExit, ConfirmExitWithChoice};

BOOLEAN mInitializedOnce;
// The interface that was replaced, kept so that the same pointer can be installed again later.
EFI_FORM_BROWSER2_PROTOCOL *mPlatformFormBrowser;
EFI_EVENT mReadyToBootEvent;

// The exit prompts' answers (texts filled once the UI strings are loaded).
DIALOG_ITEM mSaveAnswer = {nullptr, 1};
DIALOG_ITEM mDiscardAnswer = {nullptr, 0};
// Has the same value that Selected starts with in the prompts, so a dialog that ends without an
// answer is treated like choosing to stay.
DIALOG_ITEM mStayAnswer = {nullptr, DIALOG_VALUE_CANCELLED};
// The defaults are positions in the Items arrays, not answer values: position 1 is mDiscardAnswer,
// whose value is 0.
constexpr UINT16 kSaveAndExitDefault = 1;    // the do-not-save answer
constexpr UINT16 kExitChoiceDefault = 2;     // the stay answer

// The areas meet here: the screen's buttons act on the browser's navigation,
// and a message-and-wait shows the browser's message form.
constexpr SCREEN_HANDLERS kScreenHandlers = {ShowGeneralHelp, GoToFirstForm, ScrollUp, ScrollDown, ScrollDrag};

VOID ConnectAreas(VOID) {
  SetScreenHandlers(&kScreenHandlers);
  SetMessageFormSource(LayOutMessageForm);
}

EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Protocol = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiHiiConfigRoutingProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Protocol)))) {
    return nullptr;
  }
  return Protocol;
}

// Makes the frame buffer write-combining with a free variable MTRR pair
// that covers it (a power-of-two range aligned to its size).
VOID MakeFrameBufferWriteCombining() {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = CacheGraphicsOutput();
  // A graphics mode without a linear frame buffer leaves nothing to map.
  if (Gop == nullptr || Gop->Mode == nullptr || Gop->Mode->FrameBufferSize == 0) {
    return;
  }
  UINT64 Cap = AsmReadMsr64(CpuMsr::kMtrrCap);
  if ((Cap & CpuMsr::kMtrrCapWriteCombining) == 0) {
    return;
  }
  UINT32 Eax = 0;
  AsmCpuid(Cpuid::kLeafExtendedMax, &Eax, nullptr, nullptr, nullptr);
  // 36 address bits are assumed when the processor does not report its width. A mask with bits
  // beyond the real width would make the MTRR write fault.
  UINT32 Width = 36;
  if (Eax >= Cpuid::kLeafAddressSizes) {
    AsmCpuid(Cpuid::kLeafAddressSizes, &Eax, nullptr, nullptr, nullptr);
    Width = (Eax & 0xFF) != 0 ? (Eax & 0xFF) : Width;
  }
  // Shifting a 64-bit value by 64 is undefined in C++, so that width gets its own case.
  UINT64 AddressMask = (Width >= 64 ? ~0ull : (1ull << Width) - 1) & CpuMsr::kMtrrAddressMask;
  UINT64 Start = Gop->Mode->FrameBufferBase;
  UINT64 End = Start + Gop->Mode->FrameBufferSize;
  UINT64 Size = 0x1000;
  // The range doubles until its aligned start plus its size reaches the end of the frame buffer.
  // For a start of 0xC0300000 and a length of 0x200000, sizes 0x200000 and 0x400000 both end at
  // 0xC0400000, short of 0xC0500000, so the size becomes 0x800000 with base 0xC0000000.
  while (Size < Gop->Mode->FrameBufferSize || ((Start & ~(Size - 1)) + Size) < End) {
    Size <<= 1;
  }
  UINT64 Base = Start & ~(Size - 1);
  UINT32 Pairs = (UINT32)(Cap & CpuMsr::kMtrrCapVariableCount);
  INT32 Free = -1;
  for (UINT32 Pair = 0; Pair < Pairs; ++Pair) {
    UINT64 PairBase = AsmReadMsr64(CpuMsr::MtrrPhysBase(Pair));
    UINT64 PairMask = AsmReadMsr64(CpuMsr::MtrrPhysMask(Pair));
    if ((PairMask & CpuMsr::kMtrrMaskValid) == 0) {
      // The first free pair is remembered but the scan goes on, because a later pair may already
      // hold this base as write-combining.
      Free = Free < 0 ? (INT32)Pair : Free;
    } else if ((PairBase & CpuMsr::kMtrrAddressMask & AddressMask) == Base &&
               (PairBase & CpuMsr::kMtrrTypeMask) == CpuMsr::kMtrrTypeWriteCombining) {
      return;  // already set (a second full start)
    }
  }
  if (Free < 0) {
    return;
  }
  // The base is written first because the valid bit sits in the mask register, so the pair takes
  // effect only with the second write. A size of 0x800000 and 36 address bits give the mask
  // 0xFFF800000 plus the valid bit.
  AsmWriteMsr64(CpuMsr::MtrrPhysBase((UINT32)Free), Base | CpuMsr::kMtrrTypeWriteCombining);
  AsmWriteMsr64(CpuMsr::MtrrPhysMask((UINT32)Free), (~(Size - 1) & AddressMask) | CpuMsr::kMtrrMaskValid);
}

// The exit prompts' answers take the UI strings' texts.
VOID FillAnswers() {
  // The items hold pointers into mUiTexts, so they have to be filled again whenever those texts
  // have been loaded anew.
  mSaveAnswer.Text = mUiTexts.SaveAnswer;
  mDiscardAnswer.Text = mUiTexts.DiscardAnswer;
  mStayAnswer.Text = mUiTexts.StayAnswer;
}

// The debug-message service of the platform: bound when it is there, or
// when it arrives; nothing is printed through it in this firmware.
CONST CHAR8 *CONST kDebugContext = "FormPanelDxe";
VOID *mDebugMessage;
EFI_EVENT mDebugNotify;
VOID *mDebugRegistration;

VOID EFIAPI DebugMessageArrived(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  // The event may be signalled before the protocol can be found; it then stays open and waits for
  // the next signal.
  if (!EFI_ERROR(gBS->LocateProtocol(&gDebugMessageProtocolGuid, nullptr, &mDebugMessage))) {
    gBS->CloseEvent(Event);
    mDebugNotify = nullptr;
  }
}

VOID BindDebugMessages() {
  if (!EFI_ERROR(gBS->LocateProtocol(&gDebugMessageProtocolGuid, nullptr, &mDebugMessage))) {
    return;
  }
  if (!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DebugMessageArrived,
                                  const_cast<CHAR8 *>(kDebugContext), &mDebugNotify))) {
    gBS->RegisterProtocolNotify(&gDebugMessageProtocolGuid, mDebugNotify, &mDebugRegistration);
  }
}

EFI_STATUS InstallOnNewHandle(EFI_GUID *Guid, VOID *Interface) {
  // A null handle makes the firmware create a new one, so each protocol installed this way sits on
  // its own handle.
  EFI_HANDLE Handle = nullptr;
  return gBS->InstallMultipleProtocolInterfaces(&Handle, Guid, Interface, nullptr);
}

}  // namespace

// Uses a protocol installation as a broadcast: drivers that registered a notification for the GUID
// are signalled by the install. The interface is null and is removed at once, so the next call is
// a fresh install and signals them again.
VOID SignalNamedEvent(EFI_GUID *Guid) {
  EFI_HANDLE Handle = nullptr;
  if (!EFI_ERROR(gBS->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, nullptr))) {
    gBS->UninstallProtocolInterface(Handle, Guid, nullptr);
  }
}

EFI_STATUS EFIAPI SetupBrowserEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  BindDebugMessages();
  // The setup browser and the exit prompts stop the installs that follow;
  // the dialog service, the list dialog and the pointer mode go in regardless.
  if (!EFI_ERROR(InstallOnNewHandle(&gSetupBrowserProtocolGuid, &mSetupBrowserProtocol)) &&
      !EFI_ERROR(InstallOnNewHandle(&gSetupExitPromptProtocolGuid, &mExitPromptProtocol))) {
    InstallOnNewHandle(&gDialogServiceProtocolGuid, &mDialogServiceProtocol);
    InstallOnNewHandle(&gMultiListDialogProtocolGuid, &mMultiListDialogProtocol);
    InstallOnNewHandle(&gPointerModeProtocolGuid, &mPointerModeProtocol);
    // The dialogs' "Esc" and the browser's other own texts, in every language.
    HiiAddPackages(&gFormBrowserStringsPackageListGuid, nullptr, FormPanelStrings, nullptr);
  }
  // CreateEventEx exists from UEFI 2.0 on, which the table revision encodes as 0x00020000; on
  // older tables the field must not be called.
  if (SystemTable != nullptr && SystemTable->Hdr.Revision >= 0x00020000) {
    gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &gEfiEventReadyToBootGuid,
                       &mReadyToBootEvent);
  }
  // An error from the entry point would make the firmware unload the image, although protocols
  // pointing into it may already be installed.
  return EFI_SUCCESS;
}

// Can be called with FALSE and later with TRUE: the light start prepares texts and screen, the
// full start adds the form sets and the browser takeover. After a full start, further calls only
// connect the handlers again.
EFI_STATUS EFIAPI SetupBrowserInitialize(BOOLEAN Full) {
  ConnectAreas();
  if (mFullyInitialized) {
    return EFI_SUCCESS;
  }
  BOOLEAN First = !mInitializedOnce;
  if (First) {
    // Done on the first start only, since repeating it would drop the stores already on the list.
    InitializeListHead(&mVarStoreList);
    VOID *Sol = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&gSolConsoleActiveProtocolGuid, nullptr, &Sol))) {
      // The front end has to be settled before the steps below, which build the glyph index only
      // for graphics.
      SetTextFrontEnd(TRUE);
    }
  }
  if (Full) {
    // Listeners are told before the form sets are loaded, so what they do at this signal comes
    // ahead of LoadAllFormsets.
    SignalNamedEvent(&gSetupBrowserStartEventGuid);
    MakeFrameBufferWriteCombining();
  }
  if (!IsTextFrontEnd()) {
    BuildGlyphIndex();
  }
  if (Full) {
    LoadAllFormsets();
  }
  if (First) {
    LoadUiStrings();
    FillAnswers();
  }
  // mInitializedOnce still has its old value here, so this is true only for a full start that
  // follows a light one.
  if (Full && mInitializedOnce) {
    FreeScreen();  // built again below, with the form sets' tabs
  }
  InitScreen();
  mInitializedOnce = TRUE;
  if (!Full) {
    return EFI_SUCCESS;
  }
  mFullyInitialized = TRUE;
  SaveAndSetFirmwareUiActive();
  TakeOverFormBrowser(TRUE);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetupBrowserRun(VOID) {
  SetupBrowserInitialize(TRUE);
  // Drops to the lowest task priority so that timer and notification functions can run during the
  // main loop; the key hold-off, for one, depends on its timer.
  gBS->RestoreTPL(TPL_APPLICATION);
  EFI_INPUT_KEY Key;
  // Throws away keys typed before setup was ready. The limit of 4096 ends the loop even if the
  // console keeps delivering keys.
  for (UINTN Count = 0; Count < 4096 && !EFI_ERROR(DialogReadKey(&Key)); ++Count) {
  }
  BrowserMainLoop();
  ReleasePointerState();
  if (!IsTextFrontEnd()) {
    StopBrowserTick();
  }
  // Whatever the variable says, setup ends in the same cold reset.
  UINT8 ColdBoot = 0;
  UINTN Size = sizeof(ColdBoot);
  gRT->GetVariable(const_cast<CHAR16 *>(F10_COLD_BOOT_ON_EXIT_VARIABLE_NAME), &gF10ColdBootOnExitVariableGuid,
                   nullptr, &Size, &ColdBoot);
  // A successful ResetSystem does not come back; the return below it only completes the function.
  gRT->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RestoreFormBrowser(VOID) { return TakeOverFormBrowser(FALSE); }

// Swaps the interface behind the form browser GUID: it finds the current one, uninstalls it and
// installs either the browser's own or the saved platform interface on a new handle. Giving back
// is refused unless a takeover succeeded before.
EFI_STATUS TakeOverFormBrowser(BOOLEAN Own) {
  if (!Own && (!mFormBrowserOwned || mPlatformFormBrowser == nullptr)) {
    return EFI_UNSUPPORTED;
  }
  UINTN Size = 0;
  // Called with size 0 just to learn how many bytes the handle list needs, so EFI_BUFFER_TOO_SMALL
  // is the expected answer here.
  EFI_STATUS Status = gBS->LocateHandle(ByProtocol, &gEfiFormBrowser2ProtocolGuid, nullptr, &Size, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }
  EFI_HANDLE *Handles = static_cast<EFI_HANDLE *>(AllocateZeroPool(Size));
  if (Handles == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  Status = gBS->LocateHandle(ByProtocol, &gEfiFormBrowser2ProtocolGuid, nullptr, &Size, Handles);
  EFI_FORM_BROWSER2_PROTOCOL *Current = nullptr;
  if (!EFI_ERROR(Status)) {
    Status = gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Current));
  }
  if (!EFI_ERROR(Status)) {
    // Uninstalling needs a handle and the interface on it to match. If Current is not the one on
    // Handles[0], the call fails and nothing has been changed.
    Status = gBS->UninstallMultipleProtocolInterfaces(Handles[0], &gEfiFormBrowser2ProtocolGuid, Current, nullptr);
  }
  if (!EFI_ERROR(Status)) {
    EFI_HANDLE NewHandle = nullptr;
    if (Own) {
      mPlatformFormBrowser = Current;
      Status = gBS->InstallMultipleProtocolInterfaces(&NewHandle, &gEfiFormBrowser2ProtocolGuid,
                                                      &mSetupBrowserProtocol.FormBrowser2, nullptr);
    } else {
      Status = gBS->InstallMultipleProtocolInterfaces(&NewHandle, &gEfiFormBrowser2ProtocolGuid, mPlatformFormBrowser,
                                                      nullptr);
    }
    if (!EFI_ERROR(Status)) {
      mFormBrowserOwned = Own;
    }
  }
  FreePool(Handles);
  return Status;
}

// While setup holds the form browser protocol, a driver asking for a form to be shown is turned
// down; BrowserCallback is the part of the interface that does work.
EFI_STATUS EFIAPI SendForm(CONST EFI_FORM_BROWSER2_PROTOCOL *This, EFI_HII_HANDLE *Handle, UINTN HandleCount,
                           EFI_GUID *FormSetGuid, EFI_FORM_ID FormId, CONST EFI_SCREEN_DESCRIPTOR *ScreenDimensions,
                           EFI_BROWSER_ACTION_REQUEST *ActionRequest) {
  (void)This, (void)Handle, (void)HandleCount, (void)FormSetGuid, (void)FormId, (void)ScreenDimensions;
  (void)ActionRequest;
  return EFI_UNSUPPORTED;
}

EFI_STATUS ConfigToBlockHelper(UINT8 *Buffer, UINTN Size, CONST CHAR16 *ConfigResp) {
  EFI_HII_CONFIG_ROUTING_PROTOCOL *Route = Routing();
  if (Buffer == nullptr || ConfigResp == nullptr || Size == 0 || Route == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STRING Progress = nullptr;
  // ConfigToBlock writes a result of its own into the size it is given, so it gets a local copy.
  UINTN BlockSize = Size;
  return Route->ConfigToBlock(Route, const_cast<CHAR16 *>(ConfigResp), Buffer, &BlockSize, &Progress);
}

// Lets a form's driver read or change the answers being edited. With RetrieveData TRUE the store's
// buffer is turned into configuration text without its header; otherwise the given text gets the
// header put in front and is written into the buffer. GUID and name select the store and must be
// given together or not at all.
EFI_STATUS EFIAPI BrowserCallback(CONST EFI_FORM_BROWSER2_PROTOCOL *This, UINTN *ResultsDataSize,
                                  EFI_STRING ResultsData, BOOLEAN RetrieveData, CONST EFI_GUID *VariableGuid,
                                  CONST CHAR16 *VariableName) {
  (void)This;
  if (ResultsDataSize == nullptr || ResultsData == nullptr || ((VariableGuid == nullptr) != (VariableName == nullptr))) {
    return EFI_INVALID_PARAMETER;
  }
  // A null ForwardLink means the list was never initialised, which is the case before the first
  // start.
  if (mVarStoreList.ForwardLink == nullptr || IsListEmpty(&mVarStoreList)) {
    return VariableGuid != nullptr ? EFI_NOT_FOUND : EFI_DEVICE_ERROR;
  }
  VARSTORE_LIST_ENTRY *Entry = nullptr;
  if (VariableGuid != nullptr) {
    for (LIST_ENTRY *Link = mVarStoreList.ForwardLink; Link != &mVarStoreList; Link = Link->ForwardLink) {
      VARSTORE_LIST_ENTRY *Candidate = VARSTORE_FROM_LINK(Link);
      if (CompareGuid(&Candidate->Guid, VariableGuid) && Candidate->Name != nullptr &&
          StrCmp(Candidate->Name, VariableName) == 0) {
        Entry = Candidate;
        break;
      }
    }
    if (Entry == nullptr) {
      return EFI_NOT_FOUND;
    }
  } else {
    // Without a GUID and name the first store on the list is used.
    Entry = VARSTORE_FROM_LINK(mVarStoreList.ForwardLink);
  }
  // A store whose form set had no config access has no header to join or strip.
  if (Entry->ConfigHdr == nullptr || Entry->ConfigRequest == nullptr || Entry->Buffer == nullptr) {
    return EFI_NOT_FOUND;
  }
  UINTN HeaderLength = StrLen(Entry->ConfigHdr);
  if (RetrieveData) {
    EFI_HII_CONFIG_ROUTING_PROTOCOL *Route = Routing();
    if (Route == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    EFI_STRING Config = nullptr;
    EFI_STRING Progress = nullptr;
    EFI_STATUS Status =
        Route->BlockToConfig(Route, Entry->ConfigRequest, Entry->Buffer, Entry->Size, &Config, &Progress);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    CONST CHAR16 *Answer = Config;
    // The header is removed only if it really leads the text and a '&' follows. With a header of
    // 80 characters the answer then starts at index 81. The length test comes first so that the
    // comparison stays within Config.
    if (StrLen(Config) > HeaderLength && CompareMem(Config, Entry->ConfigHdr, HeaderLength * sizeof(CHAR16)) == 0 &&
        Config[HeaderLength] == u'&') {
      Answer = Config + HeaderLength + 1;
    }
    // Counted in bytes with the terminator: 10 characters need 22. The size is reported on success
    // as well as when the caller's buffer is too small.
    UINTN Needed = StrSize(Answer);
    if (*ResultsDataSize < Needed) {
      Status = EFI_BUFFER_TOO_SMALL;
    } else {
      CopyMem(ResultsData, Answer, Needed);
    }
    *ResultsDataSize = Needed;
    // Answer points into Config, so the text can be freed only after it has been copied out.
    FreePool(Config);
    return Status;
  }
  UINTN TextLength = StrLen(ResultsData);
  // Room for the header, the '&', the text and its terminator: 80 and 20 characters make 102, or
  // 204 bytes.
  CHAR16 *Joined = static_cast<CHAR16 *>(AllocatePool((HeaderLength + 1 + TextLength + 1) * sizeof(CHAR16)));
  if (Joined == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  CopyMem(Joined, Entry->ConfigHdr, HeaderLength * sizeof(CHAR16));
  Joined[HeaderLength] = u'&';
  CopyMem(Joined + HeaderLength + 1, ResultsData, (TextLength + 1) * sizeof(CHAR16));
  // Changes just the buffer in memory; the owning driver sees the new values when SaveAllStorages
  // routes them.
  EFI_STATUS Status = ConfigToBlockHelper(Entry->Buffer, Entry->Size, Joined);
  FreePool(Joined);
  return Status;
}

// Returns TRUE only after saving; declining and cancelling both give FALSE.
BOOLEAN EFIAPI ConfirmSaveAndExit(VOID) {
  FillAnswers();  // a callback may have changed the language since
  DIALOG_ITEM *Items[] = {&mSaveAnswer, &mDiscardAnswer, nullptr};
  UINT64 Selected = DIALOG_VALUE_CANCELLED;
  ChooseEx(mUiTexts.SaveExitTitle, nullptr, nullptr, Items, nullptr, TRUE, FALSE, kSaveAndExitDefault, &Selected,
           FALSE, 0, FALSE);
  if (Selected == mSaveAnswer.Value) {
    SaveAllStorages();
    return TRUE;
  }
  return FALSE;
}

// Unlike ConfirmSaveAndExit, TRUE here means leave, whether the changes were saved or discarded,
// and FALSE means stay in setup.
BOOLEAN EFIAPI ConfirmExitWithChoice(VOID) {
  FillAnswers();
  DIALOG_ITEM *Items[] = {&mSaveAnswer, &mDiscardAnswer, &mStayAnswer, nullptr};
  DIALOG_LINE First = {0, 0, mUiTexts.SaveExitTitle};
  DIALOG_LINE Blank = {0, 0, const_cast<CHAR16 *>(u" ")};
  DIALOG_LINE *Lines[] = {&First, &Blank, nullptr};
  UINT64 Selected = DIALOG_VALUE_CANCELLED;
  ChooseEx(mUiTexts.ExitChoiceTitle, nullptr, Lines, Items, nullptr, TRUE, FALSE, kExitChoiceDefault, &Selected,
           FALSE, 0, FALSE);
  if (Selected == mSaveAnswer.Value) {
    SaveAllStorages();
    return TRUE;
  }
  if (Selected == mDiscardAnswer.Value) {
    SignalNamedEvent(&gSetupChangesDiscardedEventGuid);
    return TRUE;
  }
  // Setup goes on, so the whole screen is presented again after the dialog.
  PresentWholeScreen();
  return FALSE;
}

VOID SaveAllStorages(VOID) {
  // After ReadyToBoot no store is routed and the saved event is not signalled either.
  if (mReadyToBoot) {
    return;
  }
  if (mVarStoreList.ForwardLink != nullptr) {
    for (LIST_ENTRY *Link = mVarStoreList.ForwardLink; Link != &mVarStoreList; Link = Link->ForwardLink) {
      VARSTORE_LIST_ENTRY *Entry = VARSTORE_FROM_LINK(Link);
      EFI_HII_CONFIG_ROUTING_PROTOCOL *Route = Routing();
      if (Route == nullptr) {
        break;
      }
      // Without config access or a request string there is no driver to route to, so the entry is
      // passed over and the walk goes on.
      if (Entry->ConfigAccess == nullptr || Entry->ConfigRequest == nullptr) {
        continue;
      }
      EFI_STRING Config = nullptr;
      EFI_STRING Progress = nullptr;
      if (!EFI_ERROR(Route->BlockToConfig(Route, Entry->ConfigRequest, Entry->Buffer, Entry->Size, &Config,
                                          &Progress))) {
        // The driver's answer does not end the loop, so one refusal leaves the remaining stores to
        // be tried. Config was allocated by BlockToConfig and is freed here.
        Entry->ConfigAccess->RouteConfig(Entry->ConfigAccess, Config, &Progress);
        FreePool(Config);
      }
    }
  }
  SignalNamedEvent(&gSetupChangesSavedEventGuid);
}

VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID *Context) {
  (void)Context;
  mReadyToBoot = TRUE;
  CacheGraphicsOutput();
  // Closing its own event makes this run once; mReadyToBoot then stays TRUE.
  gBS->CloseEvent(Event);
}

VOID StartBrowserTick(VOID) {
  if (IsTextFrontEnd()) {
    return;
  }
  EFI_EVENT Event = nullptr;
  // TPL_NOTIFY lies above TPL_CALLBACK, so the count goes on while callback-level code is running.
  if (!EFI_ERROR(gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, BrowserTickNotify, nullptr, &Event))) {
    mBrowserTickEvent = Event;
    gBS->SetTimer(Event, TimerPeriodic, BROWSER_TICK_PERIOD);
  }
}

VOID StopBrowserTick(VOID) {
  if (mBrowserTickEvent != nullptr) {
    // Closing the event also cancels its timer. With the pointer cleared, a second stop does
    // nothing.
    gBS->CloseEvent(mBrowserTickEvent);
    mBrowserTickEvent = nullptr;
  }
}

VOID EFIAPI BrowserTickNotify(EFI_EVENT Event, VOID *Context) {
  (void)Event;
  (void)Context;
  // Stops at 0; without the test the 8-bit count would wrap to 255 and hold keys back for about 17
  // seconds of 66 ms ticks.
  if (BrowserInputHoldoff != 0) {
    BrowserInputHoldoff = (UINT8)(BrowserInputHoldoff - 1);
  }
}
