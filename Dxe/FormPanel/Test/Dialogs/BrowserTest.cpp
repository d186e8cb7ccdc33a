// The driver entry and the setup run: protocols, the light and full start,
// the takeover of the platform's form browser, BrowserCallback, the exit
// prompts, saving, ReadyToBoot, the tick and the frame buffer's memory type.
#include "DialogFixture.h"
#include "InputDialog.h"

#include <Guid/EventGroup.h>
#include <Library/UiSupportLib.h>
#include <Protocol/FormBrowser2.h>
#include <Protocol/HiiConfigRouting.h>

namespace {

// Counts the signals of a named event.
struct NamedEventCounter {
  // One map serves every counter because Notify is a plain function that learns which counter it
  // serves only from Context, the counter's address.
  static inline std::map<const void *, int> Counts;
  static VOID EFIAPI Notify(EFI_EVENT, VOID *Context) { ++Counts[Context]; }
  EFI_EVENT Event = nullptr;
  VOID *Registration = nullptr;
  // The protocol GUID acts as the event: each installation made after the registration signals
  // Event once. A counter must therefore exist before the step it measures, and since its own
  // address is the key, it must not be copied or moved while the event is live.
  NamedEventCounter(EFI_GUID *Guid) {
    gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Notify, this, &Event);
    gBS->RegisterProtocolNotify(Guid, Event, &Registration);
  }
  // A counter that was never signalled reads 0, because the lookup inserts a zero for a missing
  // key. The method can still be const, as the map is static and not part of the object.
  int Count() const { return Counts[this]; }
};

}  // namespace

TEST_F(DialogTest, EntryInstallsTheFiveProtocols) {
  Start();
  for (EFI_GUID *Guid : {&gSetupBrowserProtocolGuid, &gSetupExitPromptProtocolGuid, &gDialogServiceProtocolGuid,
                         &gMultiListDialogProtocolGuid, &gPointerModeProtocolGuid}) {
    EXPECT_TRUE(Core->ProtocolInstalled(*Guid));
  }
  DIALOG_SERVICE_PROTOCOL *Dialogs = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gDialogServiceProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Dialogs)),
            EFI_SUCCESS);
  EXPECT_EQ(Dialogs->Reserved(), EFI_UNSUPPORTED);
  // The input members in their slots (a NULL result pointer is refused).
  EXPECT_EQ(Dialogs->InputText(nullptr, nullptr, nullptr, FALSE, 8, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The refused call above shows only that something rejects the arguments; comparing the
  // addresses also catches two members that changed places.
  EXPECT_EQ(Dialogs->InputText, &InputText);
  EXPECT_EQ(Dialogs->EnterPassword, &EnterPassword);
  EXPECT_EQ(Dialogs->InputTextWithList, &InputTextWithList);
  EXPECT_EQ(Dialogs->InputTextEx, &InputTextEx);
  EXPECT_EQ(Dialogs->InputTextWithListEx, &InputTextWithListEx);
  SETUP_BROWSER_PROTOCOL *Browser = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gSetupBrowserProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Browser)), EFI_SUCCESS);
  EXPECT_EQ(Browser->FormBrowser2.SendForm(&Browser->FormBrowser2, nullptr, 0, nullptr, 0, nullptr, nullptr),
            EFI_UNSUPPORTED);
}

TEST_F(DialogTest, FullStartTakesTheFormBrowserOnceAndRestoreGivesItBack) {
  Start();
  EFI_FORM_BROWSER2_PROTOCOL *Platform = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Platform)),
            EFI_SUCCESS);
  EXPECT_EQ(RestoreFormBrowser(), EFI_UNSUPPORTED);  // nothing taken yet
  // Registered before the first start, so the single signal expected below is the total over all
  // four calls.
  NamedEventCounter Started(&gSetupBrowserStartEventGuid);
  // The light start builds the layout; the full one builds it again, once.
  ASSERT_EQ(SetupBrowserInitialize(FALSE), EFI_SUCCESS);
  EXPECT_FALSE(UiActive());
  ASSERT_NE(mScreen, nullptr);
  ASSERT_EQ(SetupBrowserInitialize(TRUE), EFI_SUCCESS);
  // The layout's address after the first full start. A repeated full start and a later light one
  // must both leave it alone, or pointers into the layout would go stale.
  SCREEN_LAYOUT *Layout = mScreen;
  ASSERT_EQ(SetupBrowserInitialize(TRUE), EFI_SUCCESS);
  ASSERT_EQ(SetupBrowserInitialize(FALSE), EFI_SUCCESS);
  EXPECT_EQ(mScreen, Layout);
  EXPECT_EQ(Started.Count(), 1);
  EXPECT_TRUE(UiActive());
  EFI_FORM_BROWSER2_PROTOCOL *Now = nullptr;
  ASSERT_EQ(gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Now)), EFI_SUCCESS);
  EXPECT_EQ(Now, &mSetupBrowserProtocol.FormBrowser2);
  ASSERT_EQ(RestoreFormBrowser(), EFI_SUCCESS);
  ASSERT_EQ(gBS->LocateProtocol(&gEfiFormBrowser2ProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Now)), EFI_SUCCESS);
  EXPECT_EQ(Now, Platform);
  EXPECT_EQ(RestoreFormBrowser(), EFI_UNSUPPORTED);
  // The frame buffer is write-combining now.
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = Con->Gop();
  bool Covered = false;
  for (const Host::MtrrRange &R : Host::Console::WriteCombiningRanges()) {
    // A single range has to span the whole frame buffer; two ranges covering it only together do
    // not count. For a buffer at 0x80000000 of size 0x300000, a range of 0x400000 from the same
    // base passes, since 0x80400000 >= 0x80300000.
    Covered |= R.Base <= Gop->Mode->FrameBufferBase &&
               R.Base + R.Size >= Gop->Mode->FrameBufferBase + Gop->Mode->FrameBufferSize;
  }
  EXPECT_TRUE(Covered);
}

TEST_F(DialogTest, SolChoosesTheTextFrontEndAtTheFirstStart) {
  Text();
  ASSERT_EQ(SetupBrowserInitialize(FALSE), EFI_SUCCESS);
  EXPECT_TRUE(IsTextFrontEnd());
}

TEST_F(DialogTest, RunEndsInAColdReset) {
  Start();
  UINT8 One = 1;
  // Without the non-volatile attribute the variable lives in memory only, which is enough for a
  // run that ends at the reset.
  ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16 *>(u"F10_COLD_BOOT_ON_EXIT"), &gF10ColdBootOnExitVariableGuid,
                             EFI_VARIABLE_BOOTSERVICE_ACCESS, 1, &One),
            EFI_SUCCESS);
  // No form set: an empty page whose F10 opens the exit prompt; leave without saving.
  Key(50, SCAN_F10);
  Key(100, SCAN_UP);
  Enter(150);
  auto End = Host::Machine::Get().RunBoot([&] { SetupBrowserRun(); });
  EXPECT_EQ(End.Kind, Host::BootEndKind::ColdReset);
  EXPECT_EQ(mBrowserTickEvent, nullptr);
}

TEST_F(DialogTest, BrowserCallbackWorksOnTheBrowsersOwnStoreBuffers) {
  Start();
  ASSERT_EQ(SetupBrowserInitialize(FALSE), EFI_SUCCESS);
  CHAR16 Buffer[64];
  UINTN Size = sizeof(Buffer);
  EFI_GUID Guid = {0x4e0f5d1a, 0x2b7c, 0x4d93, {0x8e, 0x61, 0x0a, 0x3f, 0x52, 0xc4, 0x9b, 0x17}};
  CONST EFI_FORM_BROWSER2_PROTOCOL *This = &mSetupBrowserProtocol.FormBrowser2;
  EXPECT_EQ(BrowserCallback(This, nullptr, Buffer, TRUE, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // GUID and name go together: one without the other is refused, while leaving out both is valid
  // and asks for a store without naming it.
  EXPECT_EQ(BrowserCallback(This, &Size, Buffer, TRUE, &Guid, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(BrowserCallback(This, &Size, Buffer, TRUE, nullptr, nullptr), EFI_DEVICE_ERROR);  // no store yet
  EXPECT_EQ(BrowserCallback(This, &Size, Buffer, TRUE, &Guid, u"Store"), EFI_NOT_FOUND);

  UINT8 Data[4] = {0x11, 0x22, 0x33, 0x44};
  // The header spells the GUID as its bytes lie in memory, so 0x4e0f5d1a becomes 1a5d0f4e, and the
  // name as four hex digits per character: 0053 is S, 0074 is t.
  std::u16string Header = u"GUID=1a5d0f4e7c2b934d8e610a3f52c49b17&NAME=00530074006f00720065&PATH=00";
  std::u16string Request = Header + u"&OFFSET=0&WIDTH=4";
  VARSTORE_LIST_ENTRY Entry = {};
  Entry.Signature = VARSTORE_LIST_SIGNATURE;
  Entry.Guid = Guid;
  Entry.Name = const_cast<CHAR16 *>(u"Store");
  Entry.Size = sizeof(Data);
  Entry.Buffer = Data;
  Entry.ConfigHdr = Header.data();
  Entry.ConfigRequest = Request.data();
  InitializeListHead(&Entry.VarStoreIds);
  InsertTailList(&mVarStoreList, &Entry.Link);

  EXPECT_EQ(BrowserCallback(This, &Size, Buffer, TRUE, &Guid, u"Other"), EFI_NOT_FOUND);
  // The header is left out of the result, and VALUE is one number with the highest byte first, so
  // the bytes 11 22 33 44 read 44332211.
  std::u16string Expected = u"OFFSET=0&WIDTH=4&VALUE=44332211";
  // The text has 31 characters, so it needs 62 bytes plus 2 for the terminator. Size is 63 here,
  // and the refused call raises it to 64, which the next call then passes on.
  Size = Expected.size() * 2 + 1;  // one byte short
  EXPECT_EQ(BrowserCallback(This, &Size, Buffer, TRUE, &Guid, u"Store"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, Expected.size() * 2 + 2);
  ASSERT_EQ(BrowserCallback(This, &Size, Buffer, TRUE, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(Buffer)), Expected);
  // Writing goes into the browser's buffer only.
  CHAR16 Text[] = u"OFFSET=1&WIDTH=2&VALUE=BEEF";
  ASSERT_EQ(BrowserCallback(This, &Size, Text, FALSE, &Guid, u"Store"), EFI_SUCCESS);
  // BEEF is stored low byte first from offset 1: EF at 1, BE at 2.
  EXPECT_EQ(Data[1], 0xEF);
  EXPECT_EQ(Data[2], 0xBE);
  // A store whose form set had no config access has no header: not found, no NULL joined.
  Entry.ConfigHdr = nullptr;
  EXPECT_EQ(BrowserCallback(This, &Size, Text, FALSE, &Guid, u"Store"), EFI_NOT_FOUND);
  EXPECT_EQ(BrowserCallback(This, &Size, Buffer, TRUE, nullptr, nullptr), EFI_NOT_FOUND);
  // The entry and its buffers are locals, so it must leave the global list before the test
  // returns.
  RemoveEntryList(&Entry.Link);
}

TEST_F(DialogTest, ExitPromptsSaveDiscardOrStay) {
  Start();
  NamedEventCounter Saved(&gSetupChangesSavedEventGuid);
  NamedEventCounter Discarded(&gSetupChangesDiscardedEventGuid);
  Enter(5);  // the stay answer is the default
  EXPECT_FALSE(ConfirmExitWithChoice());
  Esc(5);
  EXPECT_FALSE(ConfirmExitWithChoice());
  // 0x01 is the scan code of the up arrow, which moves from the default to the answer before it.
  Key(5, 0x01);
  Enter(10);  // do not save
  EXPECT_TRUE(ConfirmExitWithChoice());
  EXPECT_EQ(Discarded.Count(), 1);
  EXPECT_EQ(Saved.Count(), 0);
  // The same two keys as above give another answer, because this prompt starts on a different
  // default.
  Key(5, 0x01);
  Enter(10);  // save
  EXPECT_TRUE(ConfirmSaveAndExit());
  EXPECT_EQ(Saved.Count(), 1);
  Enter(5);  // the do-not-save default
  EXPECT_FALSE(ConfirmSaveAndExit());
  // After ReadyToBoot the save answer leaves setup but saves and signals nothing.
  Core->SignalGroup(gEfiEventReadyToBootGuid);
  EXPECT_TRUE(mReadyToBoot);
  Key(5, 0x01);
  Enter(10);
  EXPECT_TRUE(ConfirmSaveAndExit());
  EXPECT_EQ(Saved.Count(), 1);
  // Still 1, so declining the save prompt above did not signal a discard either.
  EXPECT_EQ(Discarded.Count(), 1);
}

TEST_F(DialogTest, TickCountsTheHoldOffDown) {
  Start();
  StartBrowserTick();
  BrowserInputHoldoff = 3;
  Host::Machine::Get().clock().Advance(133 * kMs);
  // Two ticks fall into 133 ms: 3 - 2 = 1. The second span takes the last count and must then stay
  // at 0 instead of going below it.
  EXPECT_EQ(BrowserInputHoldoff, 1);
  Host::Machine::Get().clock().Advance(133 * kMs);
  EXPECT_EQ(BrowserInputHoldoff, 0);
  StopBrowserTick();
}
