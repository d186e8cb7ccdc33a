#include "ErrorScreensFixture.h"

#include <Guid/FactoryData.h>
#include <Guid/PiSmmCommunicationRegionTable.h>
#include <Guid/UiSupportPcd.h>
#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <PcdTokens.h>
#include <PeiCore.h>
#include <Pi/PiHob.h>
#include <Protocol/AdminPasswordGate.h>
#include <Protocol/BootFlowMarkers.h>
#include <Protocol/PostMessageProvider.h>
#include <Protocol/SmmCommunication.h>
#include <Testing/SmmCommRegionFixture.h>

#include <cstring>

using namespace Host;

// Set by SetUp and cleared by TearDown, because the EFIAPI callbacks receive no pointer to the
// test they serve.
ErrorScreensTest *gFixture;

namespace {

// The size is fixed because the core receives the buffer's address once, while AddHob rewrites the
// contents in place.
constexpr size_t kHobRoom = 8192;
constexpr UINT32 kRegionEntries = 4;

// Takes a copy, so the record stays readable after the driver frees its strings; a null pointer
// becomes an empty string.
std::u16string Text(const CHAR16 *T) { return T != nullptr ? std::u16string(T) : std::u16string(); }

// The zeroed allocation has one character more than the text, which supplies the NUL. The copy
// comes from pool and belongs to the driver that asked for it.
CHAR16 *PoolCopy(const std::u16string &S) {
  auto *Out = static_cast<CHAR16 *>(AllocateZeroPool((S.size() + 1) * sizeof(CHAR16)));
  std::memcpy(Out, S.data(), S.size() * sizeof(CHAR16));
  return Out;
}

bool UiActiveNow() {
  return PcdDatabase::Instance().GetValue(&gFirmwareUiPcdTokenSpaceGuid, _PCD_TOKEN_PcdFirmwareUiActive) != 0;
}

// Stands in for drawing: it copies the title and the lines up to the null entry, with the UI flag
// and clock as they are at that moment. It returns at once and reads no keys.
EFI_STATUS EFIAPI FakeShowMessage(CHAR16 *Title, DIALOG_HEADER *, DIALOG_LINE **Lines, PROGRESS_LINE **) {
  ScreenRecord R{Text(Title), {}, UiActiveNow(), Machine::Get().clock().Now()};
  for (UINTN I = 0; Lines != nullptr && Lines[I] != nullptr; I++) R.Lines.push_back(Text(Lines[I]->Text));
  gFixture->Screens.push_back(R);
  return EFI_SUCCESS;
}
DIALOG_SERVICE_PROTOCOL mDialog;

struct KnownText {
  UINT32 Code;
  std::u16string CodeLine, Body, Prompt;
};
// This outlives a single test, so SetUp empties it; otherwise codes from an earlier test would
// still be known.
std::vector<KnownText> mKnown;

// The code line is required while body and prompt are optional outputs. An unknown code gives
// EFI_NOT_FOUND, and if a code was added twice the earlier entry wins.
EFI_STATUS EFIAPI KnownProvider(UINT32 Code, CONST CHAR8 *, CHAR16 **Body, CHAR16 **CodeLine, CHAR16 **Prompt) {
  if (CodeLine == nullptr) return EFI_INVALID_PARAMETER;
  for (const KnownText &K : mKnown) {
    if (K.Code != Code) continue;
    *CodeLine = PoolCopy(K.CodeLine);
    if (Body != nullptr) *Body = PoolCopy(K.Body);
    if (Prompt != nullptr) *Prompt = PoolCopy(K.Prompt);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}
POST_MESSAGE_PROVIDER_PROTOCOL mKnownProvider = {KnownProvider};
// One protocol instance serves all the known codes, so it is installed with the first code only.
bool mKnownInstalled = false;

EFI_STATUS EFIAPI EmptyProvider(UINT32, CONST CHAR8 *, CHAR16 **, CHAR16 **, CHAR16 **) {
  gFixture->EmptyProviderCalls++;
  return EFI_NOT_FOUND;
}
POST_MESSAGE_PROVIDER_PROTOCOL mEmptyProvider = {EmptyProvider};

EFI_STATUS EFIAPI GateCheck() {
  gFixture->GateCalls++;
  return gFixture->GateAnswer;
}
ADMIN_PASSWORD_GATE_PROTOCOL mGate = {GateCheck};

// The platform's SMM handler as the driver meets it: query and fetch over
// the test's store, the fetch filling the caller's region buffer.
VOID AnswerAsPlatform(POST_ERROR_SMM_REQUEST &Request) {
  // Lays the store out as the driver will walk it, with each record followed directly by its data.
  // A record with StatusData(12) and a plain one make 40 + 32 + 40 = 112 bytes.
  std::vector<uint8_t> Bytes;
  for (const auto &S : gFixture->SmmStore) {
    POST_ERROR_SMM_RECORD R{};
    R.Type = S.Record.Type;
    R.Value = S.Record.Code;
    size_t At = Bytes.size();
    Bytes.resize(At + sizeof(R));
    if (!S.Data.empty()) R.Data = 1;  // any non-zero address: the driver reads the sizes where the data lie
    std::memcpy(Bytes.data() + At, &R, sizeof(R));
    Bytes.insert(Bytes.end(), S.Data.begin(), S.Data.end());
  }
  if (Request.Command == POST_ERROR_SMM_QUERY) {
    Request.Status = gFixture->SmmStore.empty() ? UINT64(EFI_NOT_FOUND) : UINT64(EFI_SUCCESS);
    return;
  }
  // The request goes back unchanged, so the driver sees the status it sent.
  if (gFixture->SmmStore.empty()) return;
  // The needed size is returned both for a missing buffer and for a short one, which lets the
  // driver repeat the fetch with enough room.
  if (Request.Buffer == 0 || Request.BufferSize < Bytes.size()) {
    Request.Status = UINT64(EFI_BUFFER_TOO_SMALL);
    Request.BufferSize = Bytes.size();
    return;
  }
  std::memcpy(reinterpret_cast<void *>(uintptr_t(Request.Buffer)), Bytes.data(), Bytes.size());
  Request.BufferSize = Bytes.size();
  Request.Status = UINT64(EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeCommunicate(const EFI_SMM_COMMUNICATION_PROTOCOL *, VOID *Buffer, UINTN *Size) {
  auto *Header = static_cast<EFI_SMM_COMMUNICATE_HEADER *>(Buffer);
  // The message must be exactly one request: 32 bytes behind a 24-byte header (GUID and 8-byte
  // length), 56 in total. Other traffic is refused before it can be recorded.
  if (!CompareGuid(&Header->HeaderGuid, &gPostErrorSmmCommGuid) || Header->MessageLength != 32 || *Size != 56)
    return EFI_NOT_FOUND;
  POST_ERROR_SMM_REQUEST Request;
  std::memcpy(&Request, Header->Data, sizeof(Request));
  // Recorded before the answer is made, so tests see the fields as the driver sent them.
  gFixture->SmmRequests.push_back(Request);
  if (gFixture->SmmAnswer) {
    gFixture->SmmAnswer(Request);
  } else {
    AnswerAsPlatform(Request);
  }
  // The answer travels back in the same buffer that carried the request.
  std::memcpy(Header->Data, &Request, sizeof(Request));
  return EFI_SUCCESS;
}
EFI_SMM_COMMUNICATION_PROTOCOL mCommunication = {FakeCommunicate};

// A null handle makes the core create a new one on every call, so the same GUID can be installed
// twice. A failed ASSERT leaves this helper only, not the test that called it.
void Install(EFI_GUID *Guid, VOID *Interface) {
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, Interface), EFI_SUCCESS);
}

// Writes one HOB at At and moves At behind it. A GUID HOB with 8 data bytes has length 24 + 8 =
// 32, with the GUID at offset 8 and the data at 24; without a name or data it is the 8-byte
// generic header alone.
void PutHob(std::vector<uint8_t> &Bytes, size_t &At, UINT16 Type, const void *Data, UINT16 DataSize,
            const EFI_GUID *Name) {
  UINT16 Length = UINT16((Name != nullptr ? sizeof(EFI_HOB_GUID_TYPE) : sizeof(EFI_HOB_GENERIC_HEADER)) + DataSize);
  EFI_HOB_GENERIC_HEADER Header{Type, Length, 0};
  std::memcpy(Bytes.data() + At, &Header, sizeof(Header));
  if (Name != nullptr) std::memcpy(Bytes.data() + At + sizeof(Header), Name, sizeof(EFI_GUID));
  if (DataSize != 0) std::memcpy(Bytes.data() + At + Length - DataSize, Data, DataSize);
  At += Length;
}

}  // namespace

// Splits at line feeds alone and keeps empty pieces: "a\n" gives "a" and "", and an empty text
// gives one empty line.
std::vector<std::u16string> SplitLines(const std::u16string &Text) {
  std::vector<std::u16string> Out;
  size_t Start = 0;
  for (;;) {
    size_t Lf = Text.find(u'\n', Start);
    if (Lf == std::u16string::npos) {
      Out.push_back(Text.substr(Start));
      return Out;
    }
    Out.push_back(Text.substr(Start, Lf - Start));
    Start = Lf + 1;
  }
}

void ErrorScreensTest::SetUp() {
  gFixture = this;
  mKnown.clear();
  mKnownInstalled = false;
  M = &Machine::Create(BoardProfile::Default());
  DefineUiPcdTokens();
  HobBytes.assign(kHobRoom, 0);
  Hobs.clear();
  AddHob(0, 0);  // writes the end of the list only (type 0 is not kept)
  DxeCore::Config Config;
  Config.HobList = HobBytes.data();
  Core = std::make_unique<DxeCore>(Config);
  Hii = std::make_unique<HiiDatabase>(*Core);
  Con = std::make_unique<Console>(*Core);
  // These library globals are what the driver and the helpers here call through, so they must
  // point at this test's core.
  gImageHandle = Core->ImageHandle();
  gST = Core->SystemTable();
  gBS = Core->BootServices();
  gRT = Core->RuntimeServices();
  Strings = std::make_unique<SetupDynamicStringStandIn>(*Core);
  Guard = &InstallModalMessageGuard(*Core);
  Pointer = &InstallPointerMode(*Core);
  Audio = &InstallAudioAlert(*Core);
  Mfg = &InstallManufacturingMode(*Core);
  Named = &InstallAcpiNamedBuffer(*Core);
  InstallPostErrorList(*Core);
}

// Objects built on the core go before the core itself. The globals are then nulled so that no
// pointer into the destroyed core is left for the next test.
void ErrorScreensTest::TearDown() {
  Strings.reset();
  Con.reset();
  Hii.reset();
  Core.reset();
  gBS = nullptr;
  gRT = nullptr;
  gST = nullptr;
  gFixture = nullptr;
}

void ErrorScreensTest::InstallDialogService() {
  mDialog = {};
  mDialog.ShowMessage = FakeShowMessage;
  Install(&gDialogServiceProtocolGuid, &mDialog);
}

void ErrorScreensTest::InstallSmm() {
  // The table is kept so that tests can inspect the descriptors or change their types before the
  // run.
  RegionTable = InstallTestCommRegion(gBS, kRegionEntries, &mCommunication);
  ASSERT_NE(RegionTable, nullptr);
}

void ErrorScreensTest::InstallPromptReady() { Install(&gPreBootPromptReadyProtocolGuid, nullptr); }

void ErrorScreensTest::InstallGate(EFI_STATUS Answer) {
  GateAnswer = Answer;
  Install(&gAdminPasswordGateProtocolGuid, &mGate);
}

// The provider searches the list at call time, so codes added after it was installed are found as
// well.
void ErrorScreensTest::InstallProvider(UINT32 Code, std::u16string CodeLine, std::u16string Body,
                                       std::u16string Prompt) {
  mKnown.push_back({Code, std::move(CodeLine), std::move(Body), std::move(Prompt)});
  if (!mKnownInstalled) Install(&gPostMessageProviderProtocolGuid, &mKnownProvider);
  mKnownInstalled = true;
}

void ErrorScreensTest::InstallEmptyProvider() { Install(&gPostMessageProviderProtocolGuid, &mEmptyProvider); }

void ErrorScreensTest::AddHob(UINT32 Type, UINT32 Code) {
  if (Type != 0) Hobs.push_back({Type, Code});
  // The whole list is written anew, since the former end marker sits where the next HOB has to go.
  std::fill(HobBytes.begin(), HobBytes.end(), 0);
  size_t At = 0;
  // Another module's GUID HOB first: only the POST error ones are taken.
  const EFI_GUID Other = {0x7e1f9b52, 0x3c04, 0x4a8d, {0x91, 0x6e, 0x2b, 0xd0, 0x55, 0x8a, 0x13, 0xc7}};
  UINT64 Noise = 0xF0848000u;  // HOB lengths are multiples of 8
  PutHob(HobBytes, At, EFI_HOB_TYPE_GUID_EXTENSION, &Noise, sizeof(Noise), &Other);
  for (const POST_ERROR_RECORD &R : Hobs)
    PutHob(HobBytes, At, EFI_HOB_TYPE_GUID_EXTENSION, &R, sizeof(R), &gPostErrorHobGuid);
  PutHob(HobBytes, At, EFI_HOB_TYPE_END_OF_HOB_LIST, nullptr, 0, nullptr);
}

void ErrorScreensTest::AddListed(UINT32 Type, UINT32 Code) {
  Core->ReportStatusCode(Type, Code, 0, nullptr, nullptr);
}

void ErrorScreensTest::AddSmm(UINT32 Type, UINT32 Code, std::vector<uint8_t> Data) {
  SmmStore.push_back({{Type, Code}, std::move(Data)});
}

BootEndRecord ErrorScreensTest::Run() {
  // Drops the PCD writes made so far, so that UiActiveWrites reports this boot alone.
  PcdDatabase::Instance().ClearWrites();
  return M->RunBoot([this] { EntryStatus = ErrorScreensEntry(Core->ImageHandle(), Core->SystemTable()); });
}

void ErrorScreensTest::Key(uint64_t AtMs, UINT16 ScanCode, CHAR16 Char) {
  // The console counts in nanoseconds, so a key at 2 ms is queued for 2,000,000.
  Con->QueueKey(AtMs * 1'000'000ull, ScanCode, Char);
}

void ErrorScreensTest::PutVariable(const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> Bytes) {
  M->variables().Put(Name, Guid,
                     EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                     std::move(Bytes));
}

// A missing variable and an empty one both come back as an empty vector.
std::vector<uint8_t> ErrorScreensTest::Variable(const std::u16string &Name, const EFI_GUID &Guid) const {
  const VariableStore::Entry *E = M->variables().Find(Name, Guid);
  return E != nullptr ? E->Data : std::vector<uint8_t>();
}

// Reads the memory behind the first registered address, and gives an empty vector while the driver
// has registered nothing.
std::vector<uint8_t> ErrorScreensTest::TitleBuffer() const {
  if (Named->Buffers.empty()) return {};
  const auto *P = reinterpret_cast<const uint8_t *>(uintptr_t(Named->Buffers[0].Address));
  return std::vector<uint8_t>(P, P + POST_ERROR_TITLE_BUFFER_SIZE);
}

std::vector<bool> ErrorScreensTest::UiActiveWrites() const {
  std::vector<bool> Out;
  for (const PcdDatabase::WriteRecord &W : PcdDatabase::Instance().Writes())
    if (W.HasSpace && W.Token == _PCD_TOKEN_PcdFirmwareUiActive) Out.push_back(W.Value != 0);
  return Out;
}

// Decodes a little-endian 16-bit count and then the records: a Length byte, the text with its NUL,
// and an end mark. Length includes the NUL, so "After" has Length 6 and takes 8 bytes, which is
// the step of Length + 2.
std::vector<std::string> ErrorScreensTest::Titles() const {
  std::vector<uint8_t> B = TitleBuffer();
  std::vector<std::string> Out;
  if (B.empty()) return Out;
  uint16_t Count = uint16_t(B[0] | (B[1] << 8));
  size_t At = 2;
  for (uint16_t I = 0; I < Count && At < B.size(); I++) {
    uint8_t Length = B[At];
    Out.push_back(std::string(reinterpret_cast<const char *>(&B[At + 1])));
    EXPECT_EQ(B[At + Length], 0) << "record " << I << " ends in NUL";
    EXPECT_EQ(B[At + 1 + Length], POST_ERROR_TITLE_RECORD_END) << "record " << I;
    At += 2u + Length;
  }
  return Out;
}
