// The platform's POST error producers the simulated board carries: the PEI
// HOBs, the SMM store's communication handler, and the --post-error text.
#include <Guid/PiSmmCommunicationRegionTable.h>
#include <Machine.h>
#include <PeiCore.h>
#include <Pi/PiHob.h>
#include <Protocol/SmmCommunication.h>
#include <Protocol/SmmStatusCode.h>
#include <Services/PostErrorStandIns.h>
#include <SmmCore.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace Host;

namespace {

// These tests cover three ways a POST error enters the simulated board: the SMM handler, the PEI
// reporter and the command-line text. The fixture creates the machine first and then the SMM core,
// and installs a handler that holds a few reports. Send writes a request into a communication
// region, passes it to the core and reads the answer back from the same place. The PEI test walks
// the HOB list itself, and the last test gives the parser good and bad strings.
class SmmStore : public ::testing::Test {
 protected:
  void SetUp() override {
    Machine::Create(BoardProfile::Default());
    Core = &SmmCore::Create();
    // Three reports of two phases go in. Just the two marked smm come back from a fetch, so the
    // dxe one must be filtered out.
    Record = &InstallPostErrorSmmHandler(*Core, {{"smm", POST_MESSAGE_ENTER_CONTINUE, 0xF0858000},
                                                 {"dxe", POST_MESSAGE_ENTER_CONTINUE, 0xF0858001},
                                                 {"smm", POST_MESSAGE_HALT, 0xF0868002}});
    // A report of another type is not kept for the screens.
    auto *Codes = static_cast<EFI_SMM_STATUS_CODE_PROTOCOL *>(Core->FindProtocol(gEfiSmmStatusCodeProtocolGuid));
    Codes->ReportStatusCode(Codes, EFI_PROGRESS_CODE, 0x03078001, 0, nullptr, nullptr);
  }
  void TearDown() override { SmmCore::Destroy(); }

  // The descriptors start right behind the table header. The step is the table's own
  // DescriptorSize, as UEFI lets a descriptor be larger than the structure known here.
  EFI_MEMORY_DESCRIPTOR *Descriptor(UINT32 Index) {
    auto *Table = static_cast<EDKII_PI_SMM_COMMUNICATION_REGION_TABLE *>(Core->CommunicationRegionTable());
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(Table + 1) +
                                                     Index * Table->DescriptorSize);
  }
  // Descriptor 1 carries the message, while the fetch test uses descriptor 2 for the data, so the
  // request and the records do not overlap.
  POST_ERROR_SMM_REQUEST Send(UINT8 Command, UINT64 Buffer, UINT64 BufferSize) {
    auto *Message = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER *>(uintptr_t(Descriptor(1)->PhysicalStart));
    Message->HeaderGuid = gPostErrorSmmCommGuid;
    Message->MessageLength = sizeof(POST_ERROR_SMM_REQUEST);
    // Status starts as EFI_NOT_FOUND, so a handler that writes nothing back cannot pass for a
    // success.
    POST_ERROR_SMM_REQUEST Request{Command, {}, Buffer, BufferSize, UINT64(EFI_NOT_FOUND)};
    std::memcpy(Message->Data, &Request, sizeof(Request));
    UINTN Size = POST_ERROR_SMM_MESSAGE_SIZE;
    // Success here says that the message was delivered; the handler's own verdict is in the
    // request's Status.
    EXPECT_EQ(Core->Communicate(Message, &Size), EFI_SUCCESS);
    std::memcpy(&Request, Message->Data, sizeof(Request));
    return Request;
  }

  SmmCore *Core = nullptr;
  PostErrorSmmRecord *Record = nullptr;
};

}  // namespace

TEST_F(SmmStore, AnswersQueryAndFetchWithTheSizeNeededFirst) {
  EXPECT_EQ(Send(POST_ERROR_SMM_QUERY, 0, 0).Status, UINT64(EFI_SUCCESS));
  // A fetch with size 0 asks for the size: it fails with EFI_BUFFER_TOO_SMALL and fills in the
  // bytes needed.
  POST_ERROR_SMM_REQUEST Sized = Send(POST_ERROR_SMM_FETCH, 0, 0);
  EXPECT_EQ(Sized.Status, UINT64(EFI_BUFFER_TOO_SMALL));
  // Two records of 40 bytes each.
  EXPECT_EQ(Sized.BufferSize, 80u);
  UINT64 Buffer = Descriptor(2)->PhysicalStart;
  POST_ERROR_SMM_REQUEST Fetched = Send(POST_ERROR_SMM_FETCH, Buffer, 80);
  EXPECT_EQ(Fetched.Status, UINT64(EFI_SUCCESS));
  EXPECT_EQ(Fetched.BufferSize, 80u);
  POST_ERROR_SMM_RECORD Records[2];
  std::memcpy(Records, reinterpret_cast<void *>(uintptr_t(Buffer)), sizeof(Records));
  EXPECT_EQ(Records[0].Type, POST_MESSAGE_ENTER_CONTINUE);
  EXPECT_EQ(Records[0].Value, 0xF0858000u);
  EXPECT_EQ(Records[0].Data, 0u);
  EXPECT_EQ(Records[1].Type, POST_MESSAGE_HALT);
  EXPECT_EQ(Records[1].Value, 0xF0868002u);
  EXPECT_EQ(Record->Queries, 1u);
  // The fetch that just learned the size counts too.
  EXPECT_EQ(Record->Fetches, 2u);
}

TEST_F(SmmStore, RefusesAFetchBufferInSmramOrOutsideTheRegion) {
  const UINT64 Smram = Core->Smram().Base();
  EXPECT_EQ(Send(POST_ERROR_SMM_FETCH, Smram, 80).Status, UINT64(EFI_ACCESS_DENIED));
  // Starting just below SMRAM and reaching into it.
  EXPECT_EQ(Send(POST_ERROR_SMM_FETCH, Smram - 40, 80).Status, UINT64(EFI_ACCESS_DENIED));
  std::vector<uint8_t> Elsewhere(80);
  // Ordinary heap memory: outside SMRAM, but not in the communication region either.
  EXPECT_EQ(Send(POST_ERROR_SMM_FETCH, uintptr_t(Elsewhere.data()), 80).Status, UINT64(EFI_ACCESS_DENIED));
  // One refusal for each of the three fetches above.
  EXPECT_EQ(Record->Refused, 3u);
}

TEST(PeiPostErrorReporter, TurnsTheSevenTypesIntoHobs) {
  Machine::Create(BoardProfile::Default());
  PeiCore Core;
  // The smm report must not become a HOB. Of the four reports made in this test, two are expected
  // in the list: the pei one here and the timed one sent through the services table.
  InstallPeiPostErrorReporter(Core, {{"pei", POST_MESSAGE_ENTER_COLD_RESET, 0xF0848000},
                                     {"smm", POST_MESSAGE_ENTER_COLD_RESET, 0xF0848001}});
  // A PEIM's reports go through the services table.
  const EFI_PEI_SERVICES **Services = Core.Services();
  (*Services)->ReportStatusCode(Services, EFI_PROGRESS_CODE, 0x00051006, 0, nullptr, nullptr);
  (*Services)->ReportStatusCode(Services, POST_MESSAGE_TIMED_CONTINUE, 0x12345678, 0, nullptr, nullptr);
  std::vector<POST_ERROR_RECORD> Found;
  // Each HOB starts with a generic header, whose length leads to the next one; the end-of-list
  // type stops the walk.
  for (auto *P = static_cast<const UINT8 *>(Core.HobList());;) {
    auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(P);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    auto *Guid = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(P);
    // The type is checked before the name, because just a GUID extension HOB has a GUID at that
    // place.
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
        std::memcmp(&Guid->Name, &gPostErrorHobGuid, sizeof(EFI_GUID)) == 0) {
      EXPECT_EQ(Header->HobLength, sizeof(EFI_HOB_GUID_TYPE) + sizeof(POST_ERROR_RECORD));
      POST_ERROR_RECORD R;
      // The record lies directly behind the GUID header.
      std::memcpy(&R, Guid + 1, sizeof(R));
      Found.push_back(R);
    }
    P += Header->HobLength;
  }
  ASSERT_EQ(Found.size(), 2u);
  EXPECT_EQ(Found[0].Code, 0xF0848000u);
  EXPECT_EQ(Found[1].Type, POST_MESSAGE_TIMED_CONTINUE);
  EXPECT_EQ(Found[1].Code, 0x12345678u);
}

TEST(PostErrorOption, ParsesPhaseTypeAndCode) {
  PostErrorReport R;
  ASSERT_TRUE(ParsePostErrorReport("pei:0xA0000002:0xF0848000", R));
  EXPECT_EQ(R.Phase, "pei");
  EXPECT_EQ(R.Type, POST_MESSAGE_ENTER_COLD_RESET);
  EXPECT_EQ(R.Code, 0xF0848000u);
  // The 0x prefix may be left out, and lower-case digits are accepted.
  ASSERT_TRUE(ParsePostErrorReport("smm:8000F002:f0858003", R));
  EXPECT_EQ(R.Type, POST_MESSAGE_DIAGNOSTICS_PROMPT);
  // In order: an unknown phase, a missing code, an empty type, a type wider than 32 bits, a digit
  // that is not hexadecimal, and an empty text.
  for (const char *Bad : {"bds:0x40000002:1", "pei:0x40000002", "pei::1", "dxe:0x140000002:1", "dxe:0x4z:1", ""})
    EXPECT_FALSE(ParsePostErrorReport(Bad, R)) << Bad;
}
