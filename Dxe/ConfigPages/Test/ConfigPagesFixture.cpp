/*
 * Stands in for the firmware around the setup driver: SetUp builds a machine, a DXE core and an
 * HII database, and the Install methods publish fake protocols in that core. Driver code finds the
 * fakes through boot services. They reach the running test through gFixture, take their answers
 * from its public fields and record there what they were asked. A test installs what it needs,
 * calls RunEntry, then compares variables, trace and records. ConfigHdr works only after RunEntry,
 * because it uses the driver handle of form set 0.
 */
#include "ConfigPagesFixture.h"

#include <Guid/PiSmmCommunicationRegionTable.h>
#include <HostMachine.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/SmmCommunication.h>
#include <Devices/StandardDevices.h>
#include <Testing/SmmCommRegionFixture.h>

#include <cstring>

using namespace Host;

// The protocol functions have fixed signatures with no context argument, so this is their way to
// the current test. It is valid from SetUp to TearDown, and the fakes use it unchecked.
ConfigPagesTest *gFixture;

namespace {

std::u16string Text(const CHAR16 *T) { return T != nullptr ? std::u16string(T) : std::u16string(); }

// The array ends at a null pointer and may itself be null. Lines and Grayed grow together, so the
// same index describes the same line in both.
void RecordLines(DialogRecord &R, DIALOG_LINE **Lines) {
  for (UINTN I = 0; Lines != nullptr && Lines[I] != nullptr; I++) {
    R.Lines.push_back(Text(Lines[I]->Text));
    R.Grayed.push_back(Lines[I]->Grayed);
  }
}

EFI_STATUS EFIAPI FakeChoose(CHAR16 *Title, DIALOG_HEADER *, DIALOG_LINE **Lines, DIALOG_ITEM **Items, BOOLEAN,
                             BOOLEAN, UINT16, UINT64 *Selected, BOOLEAN, UINT8) {
  DialogRecord R{"choose", Text(Title)};
  RecordLines(R, Lines);
  for (UINTN I = 0; Items != nullptr && Items[I] != nullptr; I++) R.Items.push_back(Text(Items[I]->Text));
  gFixture->Dialogs.push_back(R);
  // The answer is fixed: 0 with success, whatever items were offered.
  if (Selected) *Selected = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FakeInput(CHAR16 *Title, DIALOG_HEADER *, DIALOG_LINE **Lines, BOOLEAN, UINT16 MaxLength,
                            UINT16 *Length, CHAR16 **Out) {
  DialogRecord R{"input", Text(Title)};
  RecordLines(R, Lines);
  R.MaxLength = MaxLength;
  gFixture->Dialogs.push_back(R);
  *Length = UINT16(gFixture->InputAnswer.size());
  *Out = static_cast<CHAR16 *>(AllocateZeroPool((gFixture->InputAnswer.size() + 1) * 2));
  // The zeroed buffer has room for one character more than the answer, so the copy stays
  // terminated: "AB" copies 4 bytes into 6. The outputs are filled even when InputStatus is an
  // error.
  std::memcpy(*Out, gFixture->InputAnswer.data(), gFixture->InputAnswer.size() * 2);
  return gFixture->InputStatus;
}

DIALOG_SERVICE_PROTOCOL mDialog;

// The list keeps the full 64-bit id, while the map is keyed by its low 16 bits, the width that
// FakeGetHandler is asked with.
EFI_STATUS EFIAPI FakeRegister(UINT64 Id, SETUP_QUESTION_HANDLER Handler) {
  gFixture->Registered.push_back(Id);
  gFixture->Handlers.emplace(UINT16(Id), Handler);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FakeMember1() { return EFI_UNSUPPORTED; }
// Hands out the handlers of a question one by one, EFI_VOLUME_FULL while more follow.
EFI_STATUS EFIAPI FakeGetHandler(UINT16 Id, SETUP_QUESTION_HANDLER *Handler) {
  // The position is kept between calls, so a caller has to repeat the same id until the status is
  // no longer EFI_VOLUME_FULL. Asking for another id starts over.
  static uint16_t Current = 0;
  static size_t Next = 0;
  if (Id != Current) Current = Id, Next = 0;
  auto Range = gFixture->Handlers.equal_range(Id);
  size_t Count = size_t(std::distance(Range.first, Range.second));
  if (Next >= Count) {
    Next = 0;
    return EFI_NOT_FOUND;
  }
  auto It = Range.first;
  std::advance(It, Next);
  *Handler = It->second;
  // With two handlers, the first call moves Next to 1 and reports EFI_VOLUME_FULL. The second
  // moves it to 2, resets it to 0 and reports EFI_SUCCESS, so the next round begins at the first
  // handler again.
  Next++;
  if (Next < Count) return EFI_VOLUME_FULL;
  Next = 0;
  return EFI_SUCCESS;
}
SETUP_CALLBACK_DISPATCH_PROTOCOL mDispatch = {FakeRegister, FakeMember1, FakeGetHandler};

std::vector<uint8_t> mFeature;
EFI_STATUS EFIAPI FakeFeature(UINT8 *Record) {
  // The record is read at call time, so a later InstallFeatureInfo also changes what an already
  // installed protocol returns. It must hold at least PLATFORM_FEATURE_RECORD_SIZE bytes.
  std::memcpy(Record, mFeature.data(), PLATFORM_FEATURE_RECORD_SIZE);
  return EFI_SUCCESS;
}
PLATFORM_FEATURE_INFO_PROTOCOL mFeatureProtocol = {FakeFeature};

// Communicate as the SMM core does for these two handlers: the payload and
// any string it names must lie in the region.
EFI_STATUS EFIAPI FakeCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL *, VOID *Buffer, UINTN *Size) {
  auto *Header = static_cast<EFI_SMM_COMMUNICATE_HEADER *>(Buffer);
  std::vector<uint8_t> Payload(Header->Data, Header->Data + Header->MessageLength);
  // Recorded before the handler runs, so unanswered messages count too and the bytes are those the
  // sender wrote.
  gFixture->SmmMessages.push_back(Payload);
  gFixture->SmmBuffers.push_back(uintptr_t(Buffer));
  if (CompareGuid(&Header->HeaderGuid, &gFactoryDataSmmCommGuid) && Payload.size() == 24) {
    UINT64 Address;
    // Bytes 8 to 15 hold the address of a string outside the payload. It is copied now, while the
    // sender's buffer still has it; address 0 is recorded as an empty string.
    std::memcpy(&Address, Payload.data() + 8, 8);
    gFixture->SmmStrings.push_back(Address != 0 ? Text(reinterpret_cast<CHAR16 *>(UINTN(Address))) : u"");
  }
  if (!gFixture->SmmHandler || !gFixture->SmmHandler(Header->HeaderGuid, Payload)) return EFI_NOT_FOUND;
  // The handler must keep the payload at its length, since all of it is written back over the
  // message.
  std::memcpy(Header->Data, Payload.data(), Payload.size());
  (void)Size;
  return EFI_SUCCESS;
}
EFI_SMM_COMMUNICATION_PROTOCOL mCommunication = {FakeCommunicate};

EFI_HANDLE Install(EFI_GUID *Guid, VOID *Interface) {
  EFI_HANDLE Handle = nullptr;
  // A null handle makes a new one per call, so installing a protocol twice gives two instances.
  // EXPECT is used because ASSERT cannot appear in a function that returns a value.
  EXPECT_EQ(gBS->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
  return Handle;
}

}  // namespace

void ConfigPagesTest::SetUp() {
  gFixture = this;
  M = &Machine::Create(BoardProfile::Default());
  Core = std::make_unique<DxeCore>();
  Hii = std::make_unique<HiiDatabase>(*Core);
  gImageHandle = Core->ImageHandle();
  gST = Core->SystemTable();
  gBS = Core->BootServices();
  gRT = Core->RuntimeServices();
}

void ConfigPagesTest::TearDown() {
  // The database was built on the core, so it has to go first.
  Hii.reset();
  Core.reset();
  gBS = nullptr;
  gRT = nullptr;
  gST = nullptr;
  gFixture = nullptr;
}

// Left out of SetUp so that a test can place variables and protocols before the driver looks for
// them.
EFI_STATUS ConfigPagesTest::RunEntry() { return SetupFormsetEntry(Core->ImageHandle(), Core->SystemTable()); }

void ConfigPagesTest::PutVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Bytes,
                                  uint32_t Attributes) {
  M->variables().Put(Name, Guid, Attributes, std::move(Bytes));
}

// A missing variable gives an empty vector and leaves Attributes untouched.
std::vector<uint8_t> ConfigPagesTest::Variable(const std::u16string &Name, const EFI_GUID &Guid,
                                               uint32_t *Attributes) const {
  const VariableStore::Entry *E = M->variables().Find(Name, Guid);
  if (E != nullptr && Attributes != nullptr) *Attributes = E->Attributes;
  return E != nullptr ? E->Data : std::vector<uint8_t>();
}

size_t ConfigPagesTest::VariableWrites(const std::u16string &Name) const {
  std::string Narrow(Name.begin(), Name.end());
  size_t Count = 0;
  // The colon and the space bound the name, so QX_BootOptions does not match
  // QX_BootOptions_CUSTOM_BS. The GUID is not compared, so writes to one name under two GUIDs add
  // up.
  for (const TraceEvent &E : M->trace().Select({TraceKind::Variable}))
    if (E.Write && E.Text.find(":" + Narrow + " ") != std::string::npos) ++Count;
  return Count;
}

void ConfigPagesTest::InstallDialogService() {
  mDialog = {};
  mDialog.Choose = FakeChoose;
  mDialog.InputText = FakeInput;
  Install(&gDialogServiceProtocolGuid, &mDialog);
}

void ConfigPagesTest::InstallDispatcher() { Install(&gSetupCallbackDispatchProtocolGuid, &mDispatch); }

void ConfigPagesTest::InstallFeatureInfo(std::vector<uint8_t> Record) {
  mFeature = std::move(Record);
  Install(&gPlatformFeatureInfoProtocolGuid, &mFeatureProtocol);
}

void ConfigPagesTest::InstallSmmCommunication() {
  RegionTable = InstallTestCommRegion(gBS, 4, &mCommunication);
  ASSERT_NE(RegionTable, nullptr);
}

std::u16string ConfigPagesTest::ConfigHdr(const EFI_GUID &Guid, const std::u16string &Name) const {
  EFI_STRING Hdr = HiiConstructConfigHdr(&Guid, Name.c_str(), mSetupFormsets[0].DriverHandle);
  std::u16string Out(Hdr);
  FreePool(Hdr);
  return Out;
}

// The upper bank starts at 0x80, so index 0x05 reads byte 0x85.
uint8_t ConfigPagesTest::ExtendedCmos(uint8_t Index) const { return M->cmos().Byte(0x80u | Index); }
