// PdTableSmm: which controllers the table holds, what is read from them, and
// the table copy handed to DXE through SMM communication.
#include "UsbcSmmFixture.h"

#include "PdTable.h"

#include <Protocol/SmmReadyToBoot.h>

namespace {
std::vector<uint8_t> Addresses(const PD_CONTROLLER_RECORD *Table, UINTN Count) {
  std::vector<uint8_t> Out;
  for (UINTN I = 0; I < Count; I++) Out.push_back(Table[I].Address);
  return Out;
}
}  // namespace

class PdTableTest : public UsbcSmmTest {
protected:
  // Sends a copy request through SMM communication from the DXE side.
  EFI_STATUS RequestCopy(UINT32 Signature, PD_TABLE_COPY_REQUEST *Reply) {
    EFI_SMM_COMMUNICATE_HEADER *Header = CommunicationBuffer();
    Header->HeaderGuid = gPdControllerTableProtocolGuid;
    Header->MessageLength = sizeof(PD_TABLE_COPY_REQUEST);
    auto *Request = reinterpret_cast<PD_TABLE_COPY_REQUEST *>(Header->Data);
    *Request = {Signature, {}, 0, nullptr};
    // Communicate takes the size of header and payload together, while MessageLength above counts
    // the payload alone.
    UINTN Size = OFFSET_OF(EFI_SMM_COMMUNICATE_HEADER, Data) + sizeof(PD_TABLE_COPY_REQUEST);
    // The status is returned rather than asserted, and the reply is copied out even on failure, so
    // a caller can check that a refused request left Table null.
    EFI_STATUS Status = Core->Communicate(Header, &Size);
    *Reply = *Request;
    return Status;
  }
};

TEST_F(PdTableTest, BoardFlagsChooseTheControllersAndIdentityIsRead) {
  struct Case {
    uint32_t Variant0, Option0, Option1;
    std::vector<uint8_t> Addresses;
  };
  // 0x81 is in every row, 0x85 follows Variant0, and 0x11 needs Option1 = 1 with Option0 not 1. So
  // {0, 0, 1} drops the middle controller yet keeps the 8-bit one, which then moves up to second
  // place.
  const Case Cases[] = {
      {1, 0, 1, {0x81, 0x85, 0x11}},
      {1, 1, 1, {0x81, 0x85}},   // member 0 says the extra part is replaced
      {0, 0, 0, {0x81}},
      {0, 0, 1, {0x81, 0x11}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << C.Variant0 << C.Option0 << C.Option1);
    Host::ResetPlatformSmmStandIns();
    Host::InstallBoardVariantFlags(*Core, C.Variant0, 0);
    Host::InstallBoardOptionFlags(*Core, C.Option0, C.Option1);
    ASSERT_EQ(Enter(PdTableEntry), EFI_SUCCESS);
    UINTN Count = 0;
    PD_CONTROLLER_RECORD *Table = nullptr;
    ASSERT_EQ(PdGetTable(&Count, &Table), EFI_SUCCESS);
    EXPECT_EQ(Addresses(Table, Count), C.Addresses);
    // Later entries find the protocol of the first: start each case from a fresh table.
    PdRebuildTable();
  }
}

TEST_F(PdTableTest, RecordsCarryWhatTheControllersReport) {
  Host::InstallBoardVariantFlags(*Core, 1, 0);
  Host::InstallBoardOptionFlags(*Core, 0, 1);
  Controller(1).SetPresent(false);  // the second does not answer: zeros, still listed
  // Set before the entry runs, so that Transfers() lists exactly the reads made while the table is
  // built.
  Mark();
  ASSERT_EQ(Enter(PdTableEntry), EFI_SUCCESS);
  auto *Protocol = Smm<PD_CONTROLLER_TABLE_PROTOCOL>(gPdControllerTableProtocolGuid);
  ASSERT_NE(Protocol, nullptr);
  UINTN Count = 0;
  PD_CONTROLLER_RECORD *Table = nullptr;
  ASSERT_EQ(Protocol->GetTable(&Count, &Table), EFI_SUCCESS);
  ASSERT_EQ(Count, 3u);
  // Three reads per 16-bit controller, in table order. The silent one at 0x42 is still asked for
  // all three, and nothing goes to 0x08: the 8-bit controller's record is filled without bus
  // traffic.
  EXPECT_EQ(Transfers(), (std::vector<std::string>{"40 r 0020 8", "40 r 0000 1", "40 r 0028 4", "42 r 0020 8",
                                                   "42 r 0000 1", "42 r 0028 4"}));
  const PD_CONTROLLER_RECORD &First = Table[0];
  EXPECT_EQ(First.RegisterWidth, PD_REGISTER_WIDTH_16);
  EXPECT_EQ(UINT32(First.Id), 0xCF9E);
  // The version is the last byte of the eight-byte block, hence offset 7.
  EXPECT_EQ(First.Version, Controller(0).Reg(PdRegs::kVersion + 7));
  // An index, not a count: 1 means ports 0 and 1.
  EXPECT_EQ(First.LastPortIndex, 1);
  EXPECT_EQ(UINT32(First.Info0), 0x0051u);
  EXPECT_EQ(UINT32(First.Info1), 0x1234u);
  EXPECT_EQ(First.Address7, 0x40);
  EXPECT_EQ(First.NewAddress7, 0x40);
  EXPECT_EQ(First.AlertLine, 1);
  EXPECT_EQ(First.AlertIoOffset, 1);
  EXPECT_EQ(First.AlertMask, 2);
  EXPECT_EQ(First.Reserved1, 1);
  EXPECT_EQ(First.AlertKind, 1);
  // An absent controller reads all ones: the table keeps what it was given.
  EXPECT_EQ(UINT32(Table[1].Id), 0xCF8E);
  EXPECT_EQ(Table[1].Address7, 0x42);
  const PD_CONTROLLER_RECORD &Extra = Table[2];
  EXPECT_EQ(Extra.RegisterWidth, PD_REGISTER_WIDTH_8);
  EXPECT_EQ(UINT32(Extra.Id), 0xCF8E);
  // No read was made for this controller, so Version stays zero.
  EXPECT_EQ(Extra.Version, 0);
  EXPECT_EQ(Extra.LastPortIndex, 0);
  EXPECT_EQ(Extra.Address7, 0x08);
  // The marker in the boot-services database.
  VOID *Marker = reinterpret_cast<VOID *>(1);
  // Marker starts non-null so that the null checked next must have been written by LocateProtocol.
  // The DXE side learns that the table exists but gets no pointer from this protocol.
  EXPECT_EQ(gBS->LocateProtocol(&gPdControllerTableProtocolGuid, nullptr, &Marker), EFI_SUCCESS);
  EXPECT_EQ(Marker, nullptr);
}

TEST_F(PdTableTest, NoTableWithoutTheVariantProtocolOrBeforeTheEntry) {
  UINTN Count = 7;
  PD_CONTROLLER_RECORD *Table = nullptr;
  // Asked before the entry has run; the next line then shows that the entry itself fails while no
  // variant flags are installed.
  EXPECT_EQ(PdGetTable(&Count, &Table), EFI_NOT_FOUND);
  EXPECT_EQ(Enter(PdTableEntry), EFI_NOT_FOUND);
  // A failed entry leaves nothing half published: neither the SMM protocol nor the copy handler is
  // registered.
  EXPECT_EQ(Smm<PD_CONTROLLER_TABLE_PROTOCOL>(gPdControllerTableProtocolGuid), nullptr);
  EXPECT_EQ(Core->HandlerCount(&gPdControllerTableProtocolGuid), 0u);
}

TEST_F(PdTableTest, RebuildReadsTheFlagsAgain) {
  Host::InstallBoardVariantFlags(*Core, 0, 0);
  ASSERT_EQ(Enter(PdTableEntry), EFI_SUCCESS);
  // Changes the flag behind the already installed protocol. The table built with 0 held only 0x81;
  // the rebuild must ask again and add 0x85.
  Host::PlatformSmm().Variant[0] = 1;
  ASSERT_EQ(PdRebuildTable(), EFI_SUCCESS);
  UINTN Count = 0;
  PD_CONTROLLER_RECORD *Table = nullptr;
  ASSERT_EQ(PdGetTable(&Count, &Table), EFI_SUCCESS);
  EXPECT_EQ(Addresses(Table, Count), (std::vector<uint8_t>{0x81, 0x85}));
}

TEST_F(PdTableTest, CopyRequestsUntilReadyToBoot) {
  Host::InstallBoardVariantFlags(*Core, 1, 0);
  ASSERT_EQ(Enter(PdTableEntry), EFI_SUCCESS);
  PD_TABLE_COPY_REQUEST Reply;
  ASSERT_EQ(RequestCopy(PD_TABLE_COPY_SIGNATURE, &Reply), EFI_SUCCESS);
  ASSERT_EQ(Reply.Count, 2u);
  ASSERT_NE(Reply.Table, nullptr);
  // The requester runs outside SMM, so the records must be a copy in ordinary memory, not a
  // pointer to the driver's own table.
  EXPECT_FALSE(Core->OverlapsSmram(uintptr_t(Reply.Table), 2 * sizeof(PD_CONTROLLER_RECORD)));
  EXPECT_EQ(Addresses(Reply.Table, 2), (std::vector<uint8_t>{0x81, 0x85}));
  // The copy belongs to the requester, who releases it with the boot-services FreePool.
  gBS->FreePool(Reply.Table);

  // An unknown signature still gives EFI_SUCCESS, so a requester has to look at Table and Count,
  // not at the status alone.
  ASSERT_EQ(RequestCopy(SIGNATURE_32('H', 'C', 'F', 'E'), &Reply), EFI_SUCCESS);
  EXPECT_EQ(Reply.Count, 0u);
  EXPECT_EQ(Reply.Table, nullptr);

  Core->SignalReadyToBoot();
  // Here the call itself fails, and Table keeps the null that RequestCopy put there.
  EXPECT_NE(RequestCopy(PD_TABLE_COPY_SIGNATURE, &Reply), EFI_SUCCESS);
  EXPECT_EQ(Reply.Table, nullptr);
}

TEST_F(PdTableTest, CopyHandlerRefusesShortBuffersAndSmram) {
  Host::InstallBoardVariantFlags(*Core, 1, 0);
  ASSERT_EQ(Enter(PdTableEntry), EFI_SUCCESS);
  // A request whose size does not cover the answer fields.
  EFI_SMM_COMMUNICATE_HEADER *Header = CommunicationBuffer();
  auto *Request = reinterpret_cast<PD_TABLE_COPY_REQUEST *>(Header->Data);
  *Request = {PD_TABLE_COPY_SIGNATURE, {}, 0, nullptr};
  // Ends just before Count: the signature is covered, but there is no room for Count and Table.
  UINTN Short = OFFSET_OF(PD_TABLE_COPY_REQUEST, Count);
  Core->RunInsideSmi([&] { EXPECT_EQ(PdTableCopyHandler(nullptr, nullptr, Request, &Short), EFI_SUCCESS); });
  EXPECT_EQ(Request->Table, nullptr);
  // A request placed in SMRAM is not written.
  auto *Inside = static_cast<PD_TABLE_COPY_REQUEST *>(Core->Smram().AllocatePool(sizeof(PD_TABLE_COPY_REQUEST)));
  *Inside = {PD_TABLE_COPY_SIGNATURE, {}, 0, nullptr};
  // The full size this time, so only the request's location can be the ground for refusal.
  UINTN Size = sizeof(PD_TABLE_COPY_REQUEST);
  Core->RunInsideSmi([&] {
    EXPECT_EQ(PdTableCopyHandler(nullptr, nullptr, Inside, &Size), EFI_SUCCESS);
    EXPECT_EQ(Inside->Table, nullptr);
  });
}
