// DriveSanitizerDxe: the drive list and form 10 at browser start, the erase
// flows over the ATA and NVMe drive models (command traces, dialogs, the
// erase log, the medium, the password buffers), and the slot search.
#include "DriveSanitizer.h"

#include <DxeCore.h>
#include <HiiDatabase.h>
#include <Machine.h>
#include <Bus/Pci.h>
#include <Devices/Storage/AtaDrive.h>
#include <Devices/Storage/NvmeController.h>
#include <Guid/SecureErase.h>
#include <Guid/SetupFormsets.h>
#include <IndustryStandard/Ata.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/DialogService.h>
#include <Protocol/SetupBrowser.h>
#include <Protocol/SetupFormsetHandle.h>
#include <Services/BootStandIns.h>
#include <Boards/BootTestBoard.h>
#include <Services/DrivePassThru.h>
#include <Services/SetupFormStandIns.h>
#include <Services/UiStandIns.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace Host;

constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// One dialog the driver showed, in the order shown. Items holds the button texts and stays empty
// for a message box.
struct Box {
  std::string Kind;  // "choose" or "message"
  std::vector<std::u16string> Lines, Items;
};

class DriveSanitizerTest;
DriveSanitizerTest *gTest = nullptr;
// A global for the same reason as gTest: the form set lookup has to return it from a lambda
// without captures.
EFI_HII_HANDLE gPage = nullptr;

std::u16string Text(const CHAR16 *T) { return T != nullptr ? std::u16string(T) : std::u16string(); }
std::string Narrow(const std::u16string &T) {
  std::string Out;
  for (char16_t C : T) Out += char(C);
  return Out;
}

// Each test gets a fresh machine with two SATA drives, one NVMe drive, the Security page and
// scripted dialogs, with the driver's entry point already run. Tests queue answers, signal the
// browser start, call the erase by question number and then compare traces, boxes, the log and the
// drive state.
class DriveSanitizerTest : public ::testing::Test {
 public:
  std::vector<Box> Boxes;
  std::deque<UINT64> Choices;  // answers of the choice boxes (none left: the first item)

 protected:
  // The order matters: the boot and runtime service globals must be set before anything that
  // installs protocols, and the driver starts last, when the whole environment is in place.
  void SetUp() override {
    gTest = this;
    M = &Machine::Create(BoardProfile::Default());
    Core = std::make_unique<DxeCore>();
    Hii = std::make_unique<HiiDatabase>(*Core);
    gImageHandle = Core->ImageHandle();
    gST = Core->SystemTable();
    gBS = Core->BootServices();
    gRT = Core->RuntimeServices();
    Board = std::make_unique<BootTestBoard>(*Core);
    GiveRootPortSlot(true);
    Sata0 = std::make_unique<AtaDrive>(AtaDriveSpec{}, Board->Sata->Image());
    // The gate looks up Sata0 when it is called, so tests that replace the drive model with
    // another one still get the new drive's security state.
    Board->Sata->AccessGate = [this] { return Sata0->MediaAccess(); };
    AtaDriveSpec Frozen;
    Frozen.Model = "QX SATA HDD 1TB";
    Frozen.Serial = "QXH0000002";
    Sata1 = std::make_unique<AtaDrive>(Frozen, std::make_shared<DiskImage>(4096));
    // Freezing makes this the drive that is listed but cannot be selected; the list tests count on
    // it at port 1.
    Sata1->Freeze();
    Ata = &InstallAtaPassThru(*Core, Board->SataPci, HandlePath(*Core, Board->SataPci));
    Ata->AddDrive(0, 0xFFFF, *Sata0);
    Ata->AddDrive(1, 0xFFFF, *Sata1);
    NvmeControllerSpec Spec;
    Spec.Namespaces[0].Medium = Board->Nvme->Image();
    // A format other than 0, so the NVMe test can tell that the current format was looked up and
    // not just left at zero.
    Spec.Namespaces[0].CurrentFormat = 1;
    Nvme = std::make_unique<NvmeController>(Spec);
    Board->NvmeInfo->Identify = Nvme->IdentifyNamespace(1);
    NvmePass = &InstallNvmePassThru(*Core, Board->NvmePci, *Nvme);

    InstallSecurityPage();
    Dispatch = &InstallCallbackDispatch(*Core);
    Passwords = &InstallPasswordDialog(*Core);
    Alert = &InstallAudioAlert(*Core);
    InstallPlatformBdsTable(*Core);
    // Only port 0 gets a platform label. Port 1 stays without one so that the driver's own "SATA1:
    // " naming is tested as well.
    std::vector<UINT8> Port0 = AppendPath(HandlePath(*Core, Board->SataPci), SataNode(0, 0xFFFF));
    AddDrivePortLabels(*Core, {}, {{Port0, u"SATA0 "}});
    InstallDialogService();
    // The 0xEE filling makes it visible whether a test wrote the log at all and which bytes an
    // update left alone.
    PutLog(std::vector<uint8_t>(88, 0xEE));
    ASSERT_EQ(DriveSanitizerEntry(gImageHandle, gST), EFI_SUCCESS);
  }
  void TearDown() override {
    // The board and the HII database were built on the core, so they go before it. The service
    // globals are cleared afterwards so that no later code reaches a destroyed core.
    Board.reset();
    Hii.reset();
    Core.reset();
    ResetDrivePassThruStandIns();
    gTest = nullptr;
    gBS = nullptr;
    gRT = nullptr;
    gST = nullptr;
  }

  // The root port above the NVMe drive: a PCI Express capability at 0x40,
  // with a slot (number 3) when Slot.
  void GiveRootPortSlot(bool Slot) {
    // Looks up the bridge at bus 0, device 0x1D, function 0. Tests may call this again at run time
    // to take the slot away and give it back.
    const PciDeviceInfo *Port = EnumeratePci(*Core).Find(0, 0x1D, 0);
    ASSERT_NE(Port, nullptr);
    EFI_PCI_IO_PROTOCOL *Io = Port->PciIo;
    UINT16 Status = 0x0010;
    UINT8 CapPointer = 0x40;
    UINT16 Header = 0x0010;  // id 0x10, last in the list
    // Gives 0x0142 with a slot and 0x0042 without; bit 8 is the flag that says the port has a
    // slot.
    UINT16 Caps = uint16_t(0x0042 | (Slot ? 0x0100 : 0));
    // The slot number sits in bits 19 and up, and the register lies 0x14 bytes into the
    // capability, hence the write to 0x54 below.
    UINT32 SlotCaps = 3u << 19;
    Io->Pci.Write(Io, EfiPciIoWidthUint16, 0x06, 1, &Status);
    Io->Pci.Write(Io, EfiPciIoWidthUint8, 0x34, 1, &CapPointer);
    Io->Pci.Write(Io, EfiPciIoWidthUint16, 0x40, 1, &Header);
    Io->Pci.Write(Io, EfiPciIoWidthUint16, 0x42, 1, &Caps);
    Io->Pci.Write(Io, EfiPciIoWidthUint32, 0x54, 1, &SlotCaps);
  }

  // The Security form set's form 10 with its two labels.
  void InstallSecurityPage() {
    std::vector<UINT8> Forms = {0, 0, 0, EFI_HII_PACKAGE_FORMS};
    // Appends one opcode: code, length, body. The length counts its own two header bytes and bit 7
    // marks an opened scope, so the form set with its 21-byte body gets 23 | 0x80 = 0x97.
    auto Op = [&](UINT8 Code, std::vector<UINT8> Body, bool Scope) {
      Forms.push_back(Code);
      Forms.push_back(UINT8((Body.size() + 2) | (Scope ? 0x80 : 0)));
      Forms.insert(Forms.end(), Body.begin(), Body.end());
    };
    auto Guid = [](const EFI_GUID &G) {
      std::vector<UINT8> B(16);
      std::memcpy(B.data(), &G, 16);
      return B;
    };
    std::vector<UINT8> FormSet = Guid(gSetupSecurityFormsetGuid);
    FormSet.insert(FormSet.end(), {1, 0, 0, 0, 0});
    Op(EFI_IFR_FORM_SET_OP, FormSet, true);
    Op(EFI_IFR_FORM_OP, {10, 0, 1, 0}, true);
    for (UINT8 Label : {1, 2}) {
      // A label takes 2 + 16 + 1 + 2 = 21 bytes with its number at byte 19; Form10 recognises
      // labels by exactly these two values.
      std::vector<UINT8> L = Guid(gQxIfrExtensionGuid);
      L.insert(L.end(), {QX_IFR_EXTEND_OP_LABEL, Label, 0});
      Op(EFI_IFR_GUID_OP, L, false);
    }
    // The two END opcodes close the scopes opened by the form and by the form set.
    Op(EFI_IFR_END_OP, {}, false);
    Op(EFI_IFR_END_OP, {}, false);
    UINT32 Length = UINT32(Forms.size());
    // The package length is a 24-bit field in the first three bytes. It is filled in last, when
    // the size of the opcodes is known.
    Forms[0] = UINT8(Length);
    Forms[1] = UINT8(Length >> 8);
    Forms[2] = UINT8(Length >> 16);
    std::vector<UINT8> Blob(4);
    // HiiAddPackages expects each array to begin with a 32-bit length that includes those four
    // bytes.
    UINT32 Total = UINT32(Forms.size() + 4);
    std::memcpy(Blob.data(), &Total, 4);
    Blob.insert(Blob.end(), Forms.begin(), Forms.end());
    mPageBlob = Blob;
    // The page's own strings (English and one more language), into which the driver adds its labels.
    std::vector<UINT8> List = BuildStringPackageList(gSetupSecurityFormsetGuid, {"en-US", "fr-FR"},
                                                     {{1, {{"en-US", u"Security"}, {"fr-FR", u"S\u00e9curit\u00e9"}}}});
    std::vector<UINT8> Strings(4);
    // Cuts the list header off the front and the 4-byte end package off the back, leaving bare
    // packages to put behind a length of their own.
    std::vector<UINT8> Packages(List.begin() + sizeof(EFI_HII_PACKAGE_LIST_HEADER), List.end() - 4);
    UINT32 StringsLength = UINT32(Packages.size() + 4);
    std::memcpy(Strings.data(), &StringsLength, 4);
    Strings.insert(Strings.end(), Packages.begin(), Packages.end());
    mStringsBlob = Strings;
    gPage = HiiAddPackages(&gSetupSecurityFormsetGuid, nullptr, mPageBlob.data(), mStringsBlob.data(), nullptr);
    ASSERT_NE(gPage, nullptr);
    static SETUP_FORMSET_HANDLE_PROTOCOL Lookup = {[](EFI_GUID *Guid) -> EFI_HII_HANDLE {
      return Guid != nullptr && CompareGuid(Guid, &gSetupSecurityFormsetGuid) ? gPage : nullptr;
    }};
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Core->InstallProtocolInterface(&Handle, &gSetupFormsetHandleProtocolGuid, EFI_NATIVE_INTERFACE, &Lookup),
              EFI_SUCCESS);
  }

  // Reads up to the NULL pointer that ends the list, so it also depends on the driver supplying
  // that terminator.
  static void Record(Box &B, DIALOG_LINE **Lines) {
    for (UINTN I = 0; Lines != nullptr && Lines[I] != nullptr; I++) B.Lines.push_back(Text(Lines[I]->Text));
  }
  void InstallDialogService() {
    static DIALOG_SERVICE_PROTOCOL Dialog;
    // The structure is static and outlives a test, so it is cleared before its two used functions
    // are set again.
    std::memset(&Dialog, 0, sizeof(Dialog));
    Dialog.ShowMessage = [](CHAR16 *, DIALOG_HEADER *, DIALOG_LINE **Lines, PROGRESS_LINE **) -> EFI_STATUS {
      Box B{"message"};
      Record(B, Lines);
      gTest->Boxes.push_back(B);
      return EFI_SUCCESS;
    };
    Dialog.Choose = [](CHAR16 *, DIALOG_HEADER *, DIALOG_LINE **Lines, DIALOG_ITEM **Items, BOOLEAN, BOOLEAN, UINT16,
                       UINT64 *Selected, BOOLEAN, UINT8) -> EFI_STATUS {
      Box B{"choose"};
      Record(B, Lines);
      for (UINTN I = 0; Items != nullptr && Items[I] != nullptr; I++) B.Items.push_back(Text(Items[I]->Text));
      gTest->Boxes.push_back(B);
      // With no queued answer the first button is taken: Continue in the warning box, and the sole
      // button in the notices. A test therefore has to queue a value just for the boxes it wants
      // to answer differently.
      UINT64 Choice = 0;
      if (!gTest->Choices.empty()) {
        Choice = gTest->Choices.front();
        gTest->Choices.pop_front();
      }
      // A cancelled box returns an error and leaves *Selected unwritten, so the driver has to act
      // on the status.
      if (Choice == DIALOG_VALUE_CANCELLED) return EFI_ABORTED;
      *Selected = Choice;
      return EFI_SUCCESS;
    };
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Core->InstallProtocolInterface(&Handle, &gDialogServiceProtocolGuid, EFI_NATIVE_INTERFACE, &Dialog),
              EFI_SUCCESS);
  }

  void PutLog(std::vector<uint8_t> Bytes) {
    M->variables().Put(SECURE_ERASE_LOG_VARIABLE_NAME, gSetupOptionsVariableGuid, kNvBsRt, std::move(Bytes));
  }
  // A missing variable and an empty one both come back as an empty vector.
  std::vector<uint8_t> Log() const {
    const VariableStore::Entry *E = M->variables().Find(SECURE_ERASE_LOG_VARIABLE_NAME, gSetupOptionsVariableGuid);
    return E != nullptr ? E->Data : std::vector<uint8_t>();
  }
  // The status is the eight bytes at offset 80. A record shorter than 88 bytes yields 0, the same
  // value as a success, so tests for a short log compare its bytes instead.
  static uint64_t LogStatus(const std::vector<uint8_t> &L) {
    uint64_t S = 0;
    if (L.size() >= 88) std::memcpy(&S, L.data() + 80, 8);
    return S;
  }

  void BrowserStarts() { ASSERT_EQ(EfiNamedEventSignal(&gSetupBrowserStartEventGuid), EFI_SUCCESS); }

  // The opcodes between the labels of form 10 (the labels included).
  struct Op {
    UINT8 Code;
    std::vector<UINT8> Bytes;
  };
  // Exports the page as the HII database now holds it and walks the packages by their 24-bit
  // length, then the opcodes of the form package by their 7-bit length. The result shows what the
  // driver inserted between the labels.
  std::vector<Op> Form10() const {
    std::vector<UINT8> List = Hii->Export(gPage);
    std::vector<Op> Out;
    size_t At = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
    while (At + 4 <= List.size()) {
      UINT32 Length = List[At] | List[At + 1] << 8 | List[At + 2] << 16;
      UINT8 Type = List[At + 3];
      if (Type == EFI_HII_PACKAGE_FORMS) {
        // Set before the opening label is stored and cleared after the closing one is, which is
        // how both labels end up in the result. With no entries between them the result would have
        // two opcodes.
        bool In = false;
        for (size_t P = At + 4; P + 2 <= At + Length;) {
          UINT8 Len = List[P + 1] & 0x7F;
          Op O{List[P], std::vector<UINT8>(List.begin() + P, List.begin() + P + Len)};
          bool Label = O.Code == EFI_IFR_GUID_OP && Len == 21;
          if (Label && O.Bytes[19] == 1) In = true;
          if (In) Out.push_back(O);
          if (Label && O.Bytes[19] == 2) In = false;
          // A zero length would keep the loop on the same opcode for ever; the package loop below
          // has the same guard.
          if (Len == 0) break;
          P += Len;
        }
      }
      if (Length == 0) break;
      At += Length;
    }
    return Out;
  }
  // Reads the English text. The driver's string is a pool copy, so it is freed here after being
  // taken over into a standard string.
  std::u16string PageString(EFI_STRING_ID Id) const {
    CHAR16 *S = HiiGetString(gPage, Id, "en-US");
    std::u16string T = Text(S);
    if (S != nullptr) gBS->FreePool(S);
    return T;
  }
  // Little-endian: the bytes 0x00 0x50 read as 0x5000. The caller has to make sure that At + 1
  // lies inside the opcode.
  static UINT16 U16(const std::vector<UINT8> &B, size_t At) { return UINT16(B[At] | B[At + 1] << 8); }

  // Calls the erase callback directly with the question number, without going through the
  // dispatcher. BrowserStarts must have run first, or there is no drive to find.
  EFI_STATUS Select(UINT16 QuestionId) {
    SETUP_CALLBACK_ARGS Args{};
    Args.QuestionId = QuestionId;
    Args.Action = EFI_BROWSER_ACTION_CHANGED;
    return SecureEraseDrive(&Args);
  }
  // Queues one successful answer per password prompt, in the order the prompts will come up.
  void Type(std::initializer_list<std::u16string> Texts) {
    for (const auto &T : Texts) Passwords->Answers.push_back({T, EFI_SUCCESS});
  }
  std::vector<std::u16string> MessageLines(size_t Index) const {
    size_t N = 0;
    // The counter moves on for message boxes alone, so Index 0 is the first progress box however
    // many choice boxes came before it. An index past the end gives an empty list.
    for (const Box &B : Boxes)
      if (B.Kind == "message" && N++ == Index) return B.Lines;
    return {};
  }
  size_t MessageCount() const {
    size_t N = 0;
    for (const Box &B : Boxes) N += B.Kind == "message";
    return N;
  }
  // Needs at least one recorded box; back() on an empty vector is undefined.
  const Box &LastBox() const { return Boxes.back(); }
  bool MediumIsZero(const DiskImage &D) const { return D.TouchedChunks() == 0; }

  Machine *M = nullptr;
  std::unique_ptr<DxeCore> Core;
  std::unique_ptr<HiiDatabase> Hii;
  std::unique_ptr<BootTestBoard> Board;
  std::unique_ptr<AtaDrive> Sata0, Sata1;
  std::unique_ptr<NvmeController> Nvme;
  AtaPassThruStandIn *Ata = nullptr;
  NvmePassThruStandIn *NvmePass = nullptr;
  CallbackDispatchScript *Dispatch = nullptr;
  PasswordDialogScript *Passwords = nullptr;
  AudioAlertRecord *Alert = nullptr;
  std::vector<UINT8> mPageBlob, mStringsBlob;
};

TEST_F(DriveSanitizerTest, BrowserStartListsTheDrivesInForm10) {
  BrowserStarts();
  std::vector<Op> Ops = Form10();
  // The two labels and three drives, the frozen one included.
  ASSERT_EQ(Ops.size(), 5u);
  EXPECT_EQ(Ops[0].Code, EFI_IFR_GUID_OP);
  // The unlocked drive on port 0: a REF to form 10 with the callback flag, under the platform's label.
  ASSERT_EQ(Ops[1].Code, EFI_IFR_REF_OP);
  // In this 15-byte opcode the prompt is at byte 2, help at 4, the question at 6, the variable
  // store at 8, the flags at 12 and the target form at 13.
  ASSERT_EQ(Ops[1].Bytes.size(), 15u);
  EXPECT_EQ(PageString(U16(Ops[1].Bytes, 2)), u"SATA0 QX SATA SSD 256GB");
  EXPECT_EQ(U16(Ops[1].Bytes, 4), 0);        // help
  EXPECT_EQ(U16(Ops[1].Bytes, 6), 0x5000);   // question
  EXPECT_EQ(U16(Ops[1].Bytes, 8), 0);        // no variable store
  EXPECT_EQ(Ops[1].Bytes[12], EFI_IFR_FLAG_CALLBACK);
  EXPECT_EQ(U16(Ops[1].Bytes, 13), 10);      // form
  // The frozen drive on port 1, no platform label: text only, still counted.
  ASSERT_EQ(Ops[2].Code, EFI_IFR_TEXT_OP);
  ASSERT_EQ(Ops[2].Bytes.size(), 8u);
  EXPECT_EQ(PageString(U16(Ops[2].Bytes, 2)), u"SATA1: QX SATA HDD 1TB(Drive is Locked)");
  EXPECT_EQ(PageString(U16(Ops[2].Bytes, 6)), u"");
  ASSERT_EQ(Ops[3].Code, EFI_IFR_REF_OP);
  EXPECT_EQ(PageString(U16(Ops[3].Bytes, 2)).substr(0, 5), u"M.2: ");
  EXPECT_NE(PageString(U16(Ops[3].Bytes, 2)).find(u"QX NVMe SSD 512GB"), std::u16string::npos);
  // The frozen drive between the two used up 0x5001, so the NVMe drive gets the next number. The
  // registrations below skip it, as a text entry has no callback.
  EXPECT_EQ(U16(Ops[3].Bytes, 6), 0x5002);
  EXPECT_EQ(Ops[4].Code, EFI_IFR_GUID_OP);
  EXPECT_EQ(Ops[4].Bytes[19], 2);
  std::vector<uint64_t> Registered(Dispatch->Registrations.begin(), Dispatch->Registrations.end());
  EXPECT_EQ(Registered, (std::vector<uint64_t>{0x5000, 0x5002}));
  // Enumeration asks IDENTIFY of each drive and Identify Controller of the NVMe drive, nothing else.
  EXPECT_EQ(Ata->Trace.size(), 2u);
  EXPECT_EQ(NvmePass->Trace.size(), 1u);
}

TEST_F(DriveSanitizerTest, SecondBrowserStartRebuildsFromTheFirstQuestionId) {
  BrowserStarts();
  BrowserStarts();
  std::vector<Op> Ops = Form10();
  ASSERT_EQ(Ops.size(), 5u);
  EXPECT_EQ(U16(Ops[1].Bytes, 6), 0x5000);
  EXPECT_EQ(U16(Ops[3].Bytes, 6), 0x5002);
  // If the second start had added to the list instead of rebuilding it, numbering would have gone
  // on and 0x5003 would belong to a drive.
  EXPECT_EQ(Select(0x5003), EFI_NOT_FOUND);
  EXPECT_EQ(SecureEraseDrive(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(DriveSanitizerTest, NvmeDriveWithoutASlotAboveIsLeftOut) {
  GiveRootPortSlot(false);
  BrowserStarts();
  std::vector<Op> Ops = Form10();
  // Label, two SATA entries and label; the NVMe drive is gone, and index 2 is the frozen drive's
  // text.
  ASSERT_EQ(Ops.size(), 4u);
  EXPECT_EQ(Ops[2].Code, EFI_IFR_TEXT_OP);
  UINT16 Slot = 0;
  EXPECT_EQ(GetNvmeSlotNumber(1, &Slot), EFI_NOT_FOUND);
  GiveRootPortSlot(true);
  // The same call succeeds once the capability is back, so the slot number is read anew on each
  // call and not remembered from the first.
  EXPECT_EQ(GetNvmeSlotNumber(1, &Slot), EFI_SUCCESS);
  EXPECT_EQ(Slot, 3);
  EXPECT_EQ(GetNvmeSlotNumber(7, &Slot), EFI_NOT_FOUND);  // no bridge covers bus 7
}

TEST_F(DriveSanitizerTest, OnlyTheFirst32DevicesOfAControllerAreListed) {
  // A second controller with 33 drives behind port multipliers (three ports of 11).
  std::vector<std::unique_ptr<AtaDrive>> Drives;
  EFI_HANDLE Controller = nullptr;
  std::vector<UINT8> Path = PciDevicePath({{0x17, 1}});
  ASSERT_EQ(Core->InstallProtocolInterface(&Controller, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, Path.data()),
            EFI_SUCCESS);
  AtaPassThruStandIn &Many = InstallAtaPassThru(*Core, Controller, Path);
  for (uint16_t N = 0; N < 33; N++) {
    AtaDriveSpec S;
    S.Model = "QX DISK " + std::to_string(N);
    Drives.push_back(std::make_unique<AtaDrive>(S, nullptr));
    // Drive 31 lands on port 2, multiplier port 9, and is the last one listed; drive 32 on
    // multiplier port 10 is the one too many.
    Many.AddDrive(N / 11, N % 11, *Drives.back());
  }
  // A drive without the security feature set is not offered at all.
  AtaDriveSpec Plain;
  Plain.SecuritySupported = false;
  AtaDrive NoSecurity(Plain, nullptr);
  // Goes on port 2 of the first controller, so a wrongly offered drive would raise the entry count
  // below from 37 to 38.
  Ata->AddDrive(2, 0xFFFF, NoSecurity);
  BrowserStarts();
  std::vector<Op> Ops = Form10();
  // label, two drives of the first controller, 32 of the second, NVMe, label.
  ASSERT_EQ(Ops.size(), 2u + 2u + 32u + 1u);
  EXPECT_EQ(PageString(U16(Ops[3].Bytes, 2)), u"SATA0: QX DISK 0");
  // Index 34 is the label, the two drives of the first controller and then the 32nd of the second.
  // The name carries the port alone, not the multiplier port.
  EXPECT_EQ(PageString(U16(Ops[34].Bytes, 2)), u"SATA2: QX DISK 31");
  // The 33rd drive is not even asked for its IDENTIFY data.
  EXPECT_EQ(Many.Trace.size(), 32u);
}

// The capability walk over a configuration image.
struct ConfigImage {
  UINT8 Bytes[256] = {};
  // Puts the bytes together with the lowest address in the low bits, as configuration space does.
  // Bytes past the 256 read as zero.
  static UINT32 Read(VOID *Context, UINT32 Offset, UINT32 Width) {
    auto *I = static_cast<ConfigImage *>(Context);
    UINT32 V = 0;
    for (UINT32 B = 0; B < Width && Offset + B < 256; B++) V |= UINT32(I->Bytes[Offset + B]) << (8 * B);
    return V;
  }
};

TEST(DriveSanitizerSlotWalk, CapabilityWalkIsBoundedAndMasked) {
  ConfigImage C;
  C.Bytes[6] = 0x10;
  C.Bytes[0x34] = 0x43;  // the low bits are reserved: the walk starts at 0x40
  C.Bytes[0x40] = 0x01;  // power management, next 0x80
  // The low two bits are dropped here as well, so 0x82 leads to the capability at 0x80.
  C.Bytes[0x41] = 0x82;
  C.Bytes[0x80] = 0x10;
  C.Bytes[0x83] = 0x01;  // slot implemented
  // This is the third byte of the register at 0x94: 0x48 << 16 = 0x480000, and shifted right by 19
  // that is 9.
  C.Bytes[0x96] = 0x48;  // slot capabilities bits 19-31: slot 9
  UINT16 Slot = 0;
  EXPECT_EQ(FindPcieSlotNumber(ConfigImage::Read, &C, &Slot), EFI_SUCCESS);
  EXPECT_EQ(Slot, 9);
  // A list that points back at itself ends after a bounded number of steps.
  C.Bytes[0x41] = 0x40;
  EXPECT_EQ(FindPcieSlotNumber(ConfigImage::Read, &C, &Slot), EFI_NOT_FOUND);
  // A pointer into the standard header ends the walk.
  C.Bytes[0x41] = 0x3C;
  EXPECT_EQ(FindPcieSlotNumber(ConfigImage::Read, &C, &Slot), EFI_NOT_FOUND);
  // Without the capability-list bit there is nothing to walk.
  C.Bytes[0x41] = 0x80;
  C.Bytes[6] = 0;
  // The chain itself is intact again at this point, so the cleared status bit is the one reason
  // for the failure.
  EXPECT_EQ(FindPcieSlotNumber(ConfigImage::Read, &C, &Slot), EFI_NOT_FOUND);
}

TEST(DriveSanitizerSlotWalk, CapabilityRunningPastTheHeaderSpaceIsNotRead) {
  // A PCI Express capability at 0xFC would have its slot register at 0x110:
  // the walk stops without reading beyond the 256-byte header space.
  struct Fenced : ConfigImage {
    // Counts reads that reach over the end of the 256 bytes. ConfigImage::Read would quietly
    // return zeros for them, so the result alone would not show them.
    UINT32 Beyond = 0;
    static UINT32 Read(VOID *Context, UINT32 Offset, UINT32 Width) {
      auto *I = static_cast<Fenced *>(Context);
      if (Offset + Width > 256) I->Beyond++;
      return ConfigImage::Read(Context, Offset, Width);
    }
  } C;
  C.Bytes[6] = 0x10;
  C.Bytes[0x34] = 0xFC;
  C.Bytes[0xFC] = 0x10;
  C.Bytes[0xFF] = 0x01;  // slot implemented
  // A marker value: the check after the failed walk shows that Slot is left as it was.
  UINT16 Slot = 0x1234;
  EXPECT_EQ(FindPcieSlotNumber(Fenced::Read, &C, &Slot), EFI_NOT_FOUND);
  EXPECT_EQ(C.Beyond, 0u);
  EXPECT_EQ(Slot, 0x1234);
  // The last place a whole capability fits still serves. A fresh image: the
  // capability above sat where this one's slot register lies.
  Fenced Last;
  Last.Bytes[6] = 0x10;
  // 0xE8 + 0x14 = 0xFC, so the 4-byte slot register ends exactly at the last byte, 0xFF.
  Last.Bytes[0x34] = 0xE8;
  Last.Bytes[0xE8] = 0x10;
  Last.Bytes[0xEB] = 0x01;
  // The third byte of the register at 0xFC: 0x28 << 16, shifted right by 19, is 5.
  Last.Bytes[0xFE] = 0x28;  // slot capabilities at 0xFC, bits 19-31: slot 5
  EXPECT_EQ(FindPcieSlotNumber(Fenced::Read, &Last, &Slot), EFI_SUCCESS);
  EXPECT_EQ(Slot, 5);
  EXPECT_EQ(Last.Beyond, 0u);
}

TEST(DriveSanitizerIdentify, EraseTimeUnits) {
  struct Case {
    // Bit 5 of word 128 selects between the two times: 0x0001 uses word 89, 0x0021 uses word 90.
    // In the long format bit 15 is the marker, so 0x8010 means 16 units.
    UINT16 Word89, Word90, Word128;
    UINT32 Units;
  } Cases[] = {
      {0x8010, 0, 0x0001, 16},     // extended format
      {0x0110, 0, 0x0001, 0x10},   // short format: bits 0-7 only
      {0x0010, 0x8020, 0x0021, 32},  // enhanced erase: word 90
      {0x0000, 0, 0x0001, 255},    // not reported: the longest short value
      {0x8000, 0, 0x0001, 255},
  };
  for (const Case &C : Cases) {
    UINT16 Identify[256] = {};
    Identify[89] = C.Word89;
    Identify[90] = C.Word90;
    Identify[128] = C.Word128;
    EXPECT_EQ(AtaEraseTimeUnits(Identify), C.Units) << std::hex << C.Word89;
  }
}

TEST_F(DriveSanitizerTest, ErasingADriveWithoutSecuritySetsThePasswordFirst) {
  std::vector<uint8_t> Block(512, 0x5A);
  Board->Sata->Image()->Write(0, Block.data(), Block.size());
  BrowserStarts();
  // Drops the IDENTIFY commands sent while the list was built, so the trace below holds the erase
  // alone.
  Ata->Trace.clear();
  Type({u"Qx7pass", u"Qx7pass"});
  std::vector<std::vector<uint8_t>> LogWhileErasing;
  Ata->WhileBusy = [&](uint64_t Elapsed) {
    // Takes the log two seconds into the erase. The first tick at one second has by then written
    // the failed entry.
    if (Elapsed == 2000000000ull) LogWhileErasing.push_back(Log());
  };

  ASSERT_EQ(Select(0x5000), EFI_SUCCESS);

  // The erase time-out is 16 units of 1320000000, which makes 21120000000. The password is set
  // before the prepare command, and prepare comes directly before the erase.
  EXPECT_EQ(Ata->Trace, (std::vector<std::string>{
                            "port 0:65535 IDENTIFY DEVICE (0xEC), time-out 30000000: ok",
                            "port 0:65535 SECURITY SET PASSWORD (0xF1), data word 0 = 0x0000, time-out 30000000: ok",
                            "port 0:65535 SECURITY ERASE PREPARE (0xF3), time-out 30000000: ok",
                            "port 0:65535 SECURITY ERASE UNIT (0xF4), data word 0 = 0x0000, time-out 21120000000: ok",
                        }));
  // Two prompts, both with the new-password lines.
  ASSERT_EQ(Passwords->Prompts.size(), 2u);
  EXPECT_EQ(Passwords->Prompts[0].Lines.size(), 2u);
  EXPECT_EQ(Passwords->Prompts[1].Lines.back(), u"Please re-enter your password to confirm");
  EXPECT_EQ(Passwords->Prompts[0].MaxLength, 32);
  // The estimate, then a progress box per second of the 90-second erase.
  ASSERT_EQ(Passwords->Notices.size(), 1u);
  EXPECT_EQ(Passwords->Notices[0].Lines.back(), u"Estimated time : 32 minutes");
  EXPECT_EQ(Passwords->Notices[0].Buttons, (std::vector<std::u16string>{u"Continue", u"Abort"}));
  // One box drawn before the command starts and one for each of the 90 ticks.
  ASSERT_EQ(MessageCount(), 91u);
  EXPECT_EQ(MessageLines(0), (std::vector<std::u16string>{u"There is no progress information available.",
                                                          u"Interrupting this process may render the drive unusable.",
                                                          u"Please wait for confirmation of completion.",
                                                          u"Estimated time : 32 minutes", u"Elapsed time : 0:1"}));
  EXPECT_EQ(MessageLines(1).back(), u"Elapsed time : 0:2");
  EXPECT_EQ(MessageLines(59).back(), u"Elapsed time : 1:0");
  // The count starts at 1, so after 90 ticks it stands at 91 seconds, shown as 1:31.
  EXPECT_EQ(MessageLines(90).back(), u"Elapsed time : 1:31");
  EXPECT_EQ(LastBox().Lines, (std::vector<std::u16string>{u"Secure Erase Complete."}));
  // On record as failed while it ran, then as done, with the drive's serial, model and the date.
  ASSERT_EQ(LogWhileErasing.size(), 1u);
  EXPECT_EQ(LogStatus(LogWhileErasing[0]), EFI_ABORTED);
  std::vector<uint8_t> L = Log();
  ASSERT_EQ(L.size(), 88u);
  EXPECT_EQ(LogStatus(L), 0u);
  // The record holds the serial at 0, the model at 20, the date at 60 and the status at 80.
  EXPECT_EQ(std::string(L.begin(), L.begin() + 10), "QXS0000001");
  EXPECT_EQ(L[10], 0);
  EXPECT_EQ(std::string(L.begin() + 20, L.begin() + 37), "QX SATA SSD 256GB");
  EXPECT_EQ(L[60 + 2], '/');
  EXPECT_EQ(L[60 + 10], ' ');
  EXPECT_EQ(L[60 + 13], ':');
  EXPECT_EQ(L[76], 0);
  EXPECT_EQ(L[77], 0xEE);  // bytes 77-79 untouched
  // The medium reads zeros, the drive's security is off again, and no password copy was left behind.
  std::vector<uint8_t> Read(512, 1);
  Board->Sata->Image()->Read(0, Read.data(), Read.size());
  EXPECT_EQ(Read, std::vector<uint8_t>(512, 0));
  EXPECT_EQ(Sata0->State(), AtaDrive::Security::Disabled);
  EXPECT_TRUE(Core->SecretViolations().empty());
  EXPECT_EQ(Alert->AlertBeeps, 0u);
}

TEST_F(DriveSanitizerTest, DriveWithPasswordAsksOnceAndAWrongOneFails) {
  Sata0->SetUserPassword("Right9word", false);
  BrowserStarts();
  Ata->Trace.clear();
  PutLog(std::vector<uint8_t>(88, 0));  // an earlier success on record
  Type({u"Wrong9word"});

  EXPECT_EQ(Select(0x5000), EFI_DEVICE_ERROR);

  ASSERT_EQ(Passwords->Prompts.size(), 1u);
  EXPECT_EQ(Passwords->Prompts[0].Lines, std::vector<std::u16string>{u"Enter Diskward User Password"});
  // IDENTIFY, prepare and erase: a drive that already has a password gets no SECURITY SET
  // PASSWORD.
  ASSERT_EQ(Ata->Trace.size(), 3u);
  EXPECT_EQ(Ata->Trace[2], "port 0:65535 SECURITY ERASE UNIT (0xF4), data word 0 = 0x0000, time-out 21120000000: "
                           "device error");
  EXPECT_EQ(LastBox().Lines, std::vector<std::u16string>{u"Incorrect password."});
  // Failed before the first tick: still on record as a failure.
  EXPECT_EQ(LogStatus(Log()), EFI_ABORTED);
  EXPECT_TRUE(Core->SecretViolations().empty());

  // The right password erases.
  Boxes.clear();
  Type({u"Right9word"});
  // No new browser start is needed: the drive list survives a failed attempt.
  EXPECT_EQ(Select(0x5000), EFI_SUCCESS);
  EXPECT_EQ(LogStatus(Log()), 0u);
  EXPECT_TRUE(Core->SecretViolations().empty());
}

TEST_F(DriveSanitizerTest, EnhancedEraseUsesWord90AndAsksForIt) {
  AtaDriveSpec Spec;
  Spec.EnhancedErase = true;
  Spec.EraseTime = 0x8010;
  Spec.EnhancedEraseTime = 0x8004;
  Spec.EraseNs = 3000000000ull;
  Sata0 = std::make_unique<AtaDrive>(Spec, Board->Sata->Image());
  Ata->Devices.front().Drive = Sata0.get();
  BrowserStarts();
  Ata->Trace.clear();
  Type({u"Qx7pass", u"Qx7pass"});
  ASSERT_EQ(Select(0x5000), EFI_SUCCESS);
  // Word 90 gives 4 units, so 8 minutes here and a time-out of 4 x 1320000000 = 5280000000 below.
  // Word 89 would have given 32 minutes.
  EXPECT_EQ(Passwords->Notices[0].Lines.back(), u"Estimated time : 8 minutes");
  EXPECT_EQ(Ata->Trace.back(),
            "port 0:65535 SECURITY ERASE UNIT (0xF4), data word 0 = 0x0002, time-out 5280000000: ok");
}

TEST_F(DriveSanitizerTest, EraseStillRunningAtTheTimeOutFails) {
  AtaDriveSpec Spec;
  Spec.EraseTime = 0x8001;             // one unit: 132 s allowed
  Spec.EraseNs = 200ull * 1000000000;  // the drive needs 200 s
  Sata0 = std::make_unique<AtaDrive>(Spec, Board->Sata->Image());
  Ata->Devices.front().Drive = Sata0.get();
  BrowserStarts();
  Type({u"Qx7pass", u"Qx7pass"});
  EXPECT_EQ(Select(0x5000), EFI_TIMEOUT);
  EXPECT_EQ(Ata->Trace.back(),
            "port 0:65535 SECURITY ERASE UNIT (0xF4), data word 0 = 0x0000, time-out 1320000000: time-out");
  EXPECT_EQ(MessageLines(0)[3], u"Estimated time : 2 minutes");
  // The count starts at 1 and 132 ticks pass before the time-out: 133 seconds, shown as 2:13.
  EXPECT_EQ(MessageLines(MessageCount() - 1).back(), u"Elapsed time : 2:13");
  EXPECT_EQ(LastBox().Lines, std::vector<std::u16string>{u"Incorrect password."});
  EXPECT_EQ(LogStatus(Log()), EFI_ABORTED);
  EXPECT_TRUE(Core->SecretViolations().empty());
}

// One way of leaving the erase before it starts. An empty Typed list leaves the password prompts
// without a queued answer, and Prompts is the number of prompts expected to appear.
struct AbortCase {
  const char *Name;
  std::deque<UINT64> Choices;        // the confirmation box
  std::vector<std::u16string> Typed;
  std::deque<uint8_t> Estimate;      // the estimate box
  EFI_STATUS Status;
  size_t Prompts;
};

class DriveSanitizerAbortTest : public DriveSanitizerTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(DriveSanitizerAbortTest, NothingIsSentToTheDriveAndNoPasswordStays) {
  const AbortCase &C = GetParam();
  BrowserStarts();
  Ata->Trace.clear();
  Choices = C.Choices;
  for (const auto &T : C.Typed) Type({T});
  Passwords->NoticeChoices = C.Estimate;
  EXPECT_EQ(Select(0x5000), C.Status);
  EXPECT_EQ(Passwords->Prompts.size(), C.Prompts);
  // IDENTIFY is allowed, because the driver needs it to choose its prompts; the commands that
  // would change the drive all carry SECURITY in their trace line.
  for (const std::string &Line : Ata->Trace) EXPECT_EQ(Line.find("SECURITY"), std::string::npos) << Line;
  EXPECT_EQ(MessageCount(), 0u);
  // Still the filling from SetUp: an erase that was not started leaves no entry, neither failed
  // nor done.
  EXPECT_EQ(LogStatus(Log()), 0xEEEEEEEEEEEEEEEEull);
  EXPECT_EQ(Sata0->State(), AtaDrive::Security::Disabled);
  EXPECT_TRUE(Core->SecretViolations().empty());
}

// The last three cases expect two prompts even when the first entry is already unusable, since the
// driver asks for both before it judges them. The first two stop at the warning box, before any
// prompt.
const AbortCase kAborts[] = {
    {"AbortInConfirmation", {1}, {}, {}, EFI_ABORTED, 0},
    {"EscInConfirmation", {DIALOG_VALUE_CANCELLED}, {}, {}, EFI_ABORTED, 0},
    {"AbortAtEstimate", {0}, {u"Qx7pass", u"Qx7pass"}, {1}, EFI_ABORTED, 2},
    {"MismatchedPasswords", {0}, {u"Qx7pass", u"Qx7pasS"}, {}, EFI_SECURITY_VIOLATION, 2},
    {"EmptyPassword", {0}, {u"", u""}, {}, EFI_SECURITY_VIOLATION, 2},
    {"PromptCancelled", {0}, {}, {}, EFI_SECURITY_VIOLATION, 2},
};
INSTANTIATE_TEST_SUITE_P(Cases, DriveSanitizerAbortTest, ::testing::ValuesIn(kAborts),
                         [](const ::testing::TestParamInfo<AbortCase> &I) { return std::string(I.param.Name); });

TEST_F(DriveSanitizerTest, MismatchBeepsOnlyWhenBothAlertBytesAreSet) {
  // Both bytes must be 1 for the beep; the next test clears the second one and expects silence.
  M->variables().Put(u"QX_AudioAlert", gSetupOptionsVariableGuid, kNvBsRt, std::vector<uint8_t>{1, 1});
  BrowserStarts();
  Type({u"Qx7pass", u"Other77"});
  EXPECT_EQ(Select(0x5000), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Alert->AlertBeeps, 1u);
  EXPECT_EQ(LastBox().Lines, std::vector<std::u16string>{u"Passwords are not the same, Please try again"});
  EXPECT_EQ(LastBox().Items, std::vector<std::u16string>{u"OK"});
}

TEST_F(DriveSanitizerTest, MismatchIsSilentWhenTheAlertSettingIsOff) {
  M->variables().Put(u"QX_AudioAlert", gSetupOptionsVariableGuid, kNvBsRt, std::vector<uint8_t>{1, 0});
  BrowserStarts();
  Type({u"Qx7pass", u"Other77"});
  EXPECT_EQ(Select(0x5000), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Alert->AlertBeeps, 0u);
}

TEST_F(DriveSanitizerTest, NvmeEraseFormatsWithTheCurrentLbaFormatAndUserDataErase) {
  std::vector<uint8_t> Block(512, 0xA5);
  Board->Nvme->Image()->Write(4096, Block.data(), Block.size());
  BrowserStarts();
  NvmePass->Trace.clear();
  ASSERT_EQ(Select(0x5002), EFI_SUCCESS);
  // The NVMe path has no password step; the password dialog's protocol is used for the estimate
  // box alone.
  EXPECT_TRUE(Passwords->Prompts.empty());
  EXPECT_EQ(Passwords->Notices[0].Lines.back(), u"Estimated time : 5 minutes");
  // CDW10 0x201 is the current format 1 in the low bits plus 1 << 9, the erase setting for user
  // data.
  EXPECT_EQ(NvmePass->Trace, (std::vector<std::string>{
                                 "namespace 0 opcode 0x06 CDW10 0x1, time-out 50000000: ok",
                                 "namespace 1 opcode 0x80 CDW10 0x201, time-out 3000000000: ok",
                             }));
  EXPECT_TRUE(MediumIsZero(*Board->Nvme->Image()));
  std::vector<uint8_t> L = Log();
  EXPECT_EQ(LogStatus(L), 0u);
  // All 20 bytes are compared, blanks included, since the NVMe serial goes into the log without
  // trimming.
  EXPECT_EQ(std::string(L.begin(), L.begin() + 20), "QXN0001234567       ");
  EXPECT_EQ(std::string(L.begin() + 20, L.begin() + 37), "QX NVMe SSD 512GB");
  EXPECT_EQ(MessageLines(0)[3], u"Estimated time : 5 minutes");
}

TEST_F(DriveSanitizerTest, ShortOrMissingLogIsLeftAlone) {
  BrowserStarts();
  PutLog(std::vector<uint8_t>(60, 0x11));
  // The erase itself must succeed although its result cannot be logged; the same holds below
  // without a record.
  ASSERT_EQ(Select(0x5002), EFI_SUCCESS);
  EXPECT_EQ(Log(), std::vector<uint8_t>(60, 0x11));
  PutLog({});
  ASSERT_EQ(Select(0x5002), EFI_SUCCESS);
  EXPECT_TRUE(Log().empty());
}

TEST_F(DriveSanitizerTest, LockedDriveRefusesReadsUntilErased) {
  Sata0->SetUserPassword("Right9word", false);
  // Setting a password leaves the drive open for the time being; the power cycle is what locks it.
  Sata0->PowerCycle();
  EXPECT_EQ(Sata0->State(), AtaDrive::Security::Locked);
  std::vector<uint8_t> Block(512);
  EFI_BLOCK_IO_PROTOCOL *Io = Board->Sata->BlockIo();
  // The refusal comes through the access gate set up in SetUp, which asks the drive model before
  // the medium is read.
  EXPECT_EQ(Io->ReadBlocks(Io, Io->Media->MediaId, 0, 512, Block.data()), EFI_DEVICE_ERROR);
  BrowserStarts();
  std::vector<Op> Ops = Form10();
  EXPECT_EQ(Ops[1].Code, EFI_IFR_TEXT_OP);  // locked: listed, not selectable
  EXPECT_EQ(PageString(U16(Ops[1].Bytes, 2)), u"SATA0 QX SATA SSD 256GB(Drive is Locked)");
}

}  // namespace
