// The HECI transport and the ME messages against the engine peer, and the
// hub's post codes, on the default board.
#include "SiliconInitFixture.h"

#include <Devices/Hub/MePeer.h>
#include <Guid/HsioTableIdHob.h>
#include <Ppi/MeHostInterface.h>
#include <Ppi/MeMemoryInitDoneSent.h>

#include <cstring>

namespace {

// Exercises the messages between the host and a simulated management engine. Start runs the entry
// and then a policy pass, which installs the host interface PPI when HECI is present. Tests then
// shape the peer's answers through its fields and call the PPI or the message routines inside Run,
// so that a reset they cause comes back as a boot-end record. What the peer received, the post
// codes and the virtual clock show what the module did.
constexpr uint32_t kHeciBar = 0xFE800000u;

// Data of the ME policy block: the flags in bytes 0-3, the HECI base address in bytes 4-7, and
// zeros up to 16 bytes.
std::vector<uint8_t> MeBlock(uint32_t Flags) {
  std::vector<uint8_t> F(16, 0);
  std::memcpy(&F[0], &Flags, 4);
  uint32_t Bar = kHeciBar;
  std::memcpy(&F[4], &Bar, 4);
  return F;
}

class HubMeTest : public SiliconInitFixture {
protected:
  void SetUp() override {
    SiliconInitFixture::SetUp();
    Peer = &Host::InstallMePeer(*M);
  }
  // Entry and policy pass with this ME policy block first in the table.
  void Start(uint32_t MeFlags = 0x1, bool WithMeBlock = true) {
    // A failed ASSERT leaves this helper but not the calling test, and Ppi then keeps its null
    // value.
    ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
    Host::PolicyTableBuilder B;
    if (WithMeBlock) B.AddWithData(gMePreMemConfigGuid, MeBlock(MeFlags));
    auto Rest = Host::PolicyTableBuilder::DefaultTable();
    // The default table's blocks after its ME block (the first one).
    Host::PolicyTableBuilder Defaults;
    for (EFI_GUID *G : {&gPchGeneralPreMemConfigGuid, &gWatchdogPreMemConfigGuid, &gPchPreMemConfig3Guid,
                        &gPcieRootPortPreMemConfigGuid, &gPchDebugPreMemConfigGuid, &gEventTimerPreMemConfigGuid,
                        &gLpcPreMemConfigGuid, &gHsioCheckPreMemConfigGuid, &gSataHsioTuningConfigGuid,
                        &gPcieHsioTuningConfigGuid, &gPcieLinkPreMemConfigGuid}) {
      B.Add(*G, 256);
    }
    ASSERT_EQ(InstallPolicy(B.Build()).Kind, Host::BootEndKind::None);
    // Null when the policy pass installed no PPI, which is what the test without HECI expects.
    Ppi = Locate<ME_HOST_INTERFACE_PPI>(&gMeHostInterfacePpiGuid);
  }
  std::vector<uint32_t> Codes() const {
    std::vector<uint32_t> Out;
    // Post codes written with another width are left out, so the traces hold 16-bit codes only.
    for (const auto &C : M->port80().PostCodes()) if (C.Bits == 16) Out.push_back(C.Value);
    return Out;
  }
  // True when the wanted codes appear in this order, with other codes allowed between them:
  // 0x0E03, 0x0B00, 0x0E23 contains 0x0E03, 0x0E23.
  bool HasSubsequence(std::vector<uint32_t> Want) const {
    auto All = Codes();
    size_t I = 0;
    for (uint32_t C : All) if (I < Want.size() && C == Want[I]) I++;
    return I == Want.size();
  }
  Host::MePeer *Peer = nullptr;
  ME_HOST_INTERFACE_PPI *Ppi = nullptr;
};

TEST_F(HubMeTest, EntryAndPolicyPassWriteTheirPostCodesAndInstallTheEnginePpi) {
  Start();
  EXPECT_TRUE(HasSubsequence({0x0B00, 0x0B02, 0x0B7F}));
  EXPECT_TRUE(HasSubsequence({0x0E03, 0x0E23, 0x0B48, 0x0B49, 0x0B4A, 0x0B4D, 0x0B15, 0x0B52, 0x0B55}));
  ASSERT_NE(Ppi, nullptr);
  // Starts at a value other than the expected 0, so that the check proves the call wrote it.
  UINT32 Mode = 9;
  EXPECT_EQ(Ppi->GetMeMode(&Mode), EFI_SUCCESS);
  EXPECT_EQ(Mode, 0u);
  EXPECT_EQ(Ppi->GetMeMode(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(HubMeTest, AbsentHeciGivesNoPpi) {
  // Takes the engine off the bus before the entry and the policy pass run, so both see a machine
  // without HECI.
  M->router().Release(Peer);
  Start();
  EXPECT_EQ(Ppi, nullptr);
  EXPECT_TRUE(HasSubsequence({0x0E03, 0x0E83}));
  UINT16 Id = 0x1234;
  Run([&] { EXPECT_EQ(QueryMeHsioTableId(&Id), EFI_NOT_FOUND); });
  EXPECT_EQ(Id, 0x1234);
}

TEST_F(HubMeTest, HsioTableIdAgreesWithTheDefaultBoard) {
  Start();
  Run([&] {
    UINT16 Id = 0;
    EXPECT_EQ(QueryMeHsioTableId(&Id), EFI_SUCCESS);
    EXPECT_EQ(Id, 0x2D00);
    // The id the engine reports and the table the module chooses for this hub must be the same,
    // 0x2D00.
    HSIO_TABLE Table;
    ASSERT_TRUE(ChooseHsioTable(&Table));
    EXPECT_EQ(Table.Record->TableId, 0x2D00);
    EXPECT_EQ(Table.RowCount, 182u);
  });
}

TEST_F(HubMeTest, MultiPacketOddLengthReplyIsReassembledExactly) {
  Start();
  ASSERT_NE(Ppi, nullptr);
  std::vector<uint8_t> Reply(23);
  for (size_t I = 0; I < Reply.size(); I++) Reply[I] = uint8_t(I + 1);
  Peer->ReplyOverride = Reply;
  Peer->ReplyPacketBytes = 7;  // 7 + 7 + 7 + 2
  uint8_t Buffer[40];
  // The fill shows a write past the reply: bytes 23 to 39 must still be 0xEE, although the room
  // offered is 32.
  std::memset(Buffer, 0xEE, sizeof Buffer);
  uint32_t Message = 0x000001F2u;
  std::memcpy(Buffer, &Message, 4);
  // In: the bytes the caller can take. Out: the length of the reply, here 23.
  UINT32 Room = 32;
  Run([&] {
    EXPECT_EQ(Ppi->SendAndReceive(0, reinterpret_cast<UINT32 *>(Buffer), 4, &Room, 0, 7), EFI_SUCCESS);
  });
  EXPECT_EQ(Room, 23u);
  EXPECT_EQ(std::memcmp(Buffer, Reply.data(), 23), 0);
  for (size_t I = 23; I < sizeof Buffer; I++) EXPECT_EQ(Buffer[I], 0xEE) << I;
}

// A packet's length has 9 bits in its header: however deep the engine's
// buffer, no packet carries more than 508 bytes, and every byte of a message
// arrives. Up to a depth of 128 dwords a packet is the buffer less its header.
TEST_F(HubMeTest, LongMessagesArriveWholeAtEveryDepth) {
  Start();
  ASSERT_NE(Ppi, nullptr);
  // The peer records messages without answering, which is enough because SendMessage does not wait
  // for a reply.
  Peer->Silent = true;
  struct Case {
    uint32_t Depth;
    uint32_t Length;
    std::vector<uint32_t> Packets;  // payload bytes of each packet, in order
  };
  // The packet size is depth times 4 less the 4-byte header: 32 dwords give 124 bytes, so 600
  // bytes go as four packets of 124 and one of 104. At 128 dwords the same sum gives 508, and
  // deeper buffers stay there, since 508 is the largest multiple of 4 that fits in 9 bits.
  const Case Cases[] = {
      {32, 512, {124, 124, 124, 124, 16}},  {32, 516, {124, 124, 124, 124, 20}},
      {32, 600, {124, 124, 124, 124, 104}}, {32, 1020, {124, 124, 124, 124, 124, 124, 124, 124, 28}},
      {128, 512, {508, 4}},                 {128, 516, {508, 8}},
      {128, 600, {508, 92}},                {128, 1020, {508, 508, 4}},
      {129, 512, {508, 4}},                 {129, 516, {508, 8}},
      {129, 600, {508, 92}},                {129, 1020, {508, 508, 4}},
      {255, 512, {508, 4}},                 {255, 516, {508, 8}},
      {255, 600, {508, 92}},                {255, 1020, {508, 508, 4}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(testing::Message() << "depth " << C.Depth << ", " << C.Length << " bytes");
    Peer->Depth = C.Depth;
    Peer->Received.clear();
    Peer->PacketHeaders.clear();
    std::vector<uint32_t> Words((C.Length + 3) / 4);
    std::vector<uint8_t> Message(C.Length);
    // The pattern repeats after 256 bytes, which is no multiple of 124 or 508, so a packet that is
    // lost, repeated or swapped shows up in the comparison.
    for (size_t I = 0; I < Message.size(); I++) Message[I] = uint8_t(I * 7 + 1);
    std::memcpy(Words.data(), Message.data(), Message.size());
    Run([&] { EXPECT_EQ(Ppi->SendMessage(0, Words.data(), C.Length, 0, 7), EFI_SUCCESS); });
    ASSERT_EQ(Peer->Received.size(), 1u);
    EXPECT_EQ(Peer->Received[0], Message);
    std::vector<uint32_t> Packets;
    for (size_t I = 0; I < Peer->PacketHeaders.size(); I++) {
      uint32_t Header = Peer->PacketHeaders[I];
      // Bits 16-24 of a header hold the payload length, and BIT31 marks the last packet: 516 bytes
      // at depth 128 give lengths 508 and 8, with BIT31 on the second.
      Packets.push_back((Header >> 16) & 0x1FF);
      EXPECT_EQ((Header & BIT31) != 0, I + 1 == Peer->PacketHeaders.size()) << "packet " << I;
    }
    EXPECT_EQ(Packets, C.Packets);
  }
}

TEST_F(HubMeTest, ReplyLargerThanTheRoomLeavesTheBufferAlone) {
  Start(0x1 | BIT11);  // single try
  ASSERT_NE(Ppi, nullptr);
  Peer->ReplyOverride = std::vector<uint8_t>(20, 0x55);
  uint8_t Buffer[16];
  std::memset(Buffer, 0xEE, sizeof Buffer);
  uint32_t Message = 0x000001F2u;
  std::memcpy(Buffer, &Message, 4);
  UINT32 Room = 8;
  Run([&] {
    EXPECT_EQ(Ppi->SendAndReceive(0, reinterpret_cast<UINT32 *>(Buffer), 4, &Room, 0, 7), EFI_BUFFER_TOO_SMALL);
  });
  // A refused reply reports a length of 0, and the request is still in the buffer it shares with
  // the reply.
  EXPECT_EQ(Room, 0u);
  EXPECT_EQ(std::memcmp(Buffer, &Message, 4), 0);
  for (size_t I = 4; I < sizeof Buffer; I++) EXPECT_EQ(Buffer[I], 0xEE);
}

TEST_F(HubMeTest, ShortReplyIsAnErrorAndTheOutputStaysUnwritten) {
  Start();
  Peer->ReplyOverride = {0xF2, 0x01, 0x00, 0x00, 0x34};  // five bytes: the id needs six
  // A value the engine did not send, so that a partial copy of the id would show.
  UINT16 Id = 0xABCD;
  Run([&] { EXPECT_EQ(QueryMeHsioTableId(&Id), EFI_DEVICE_ERROR); });
  EXPECT_EQ(Id, 0xABCD);
}

TEST_F(HubMeTest, SilentEngineTimesOutAfterThreeTriesWithinTheBound) {
  Start();
  Peer->Silent = true;
  uint64_t Before = M->clock().Now();
  UINT8 Requested = 0;
  Run([&] { EXPECT_EQ(QueryMeResetRequest(&Requested), EFI_TIMEOUT); });
  // Three sends with a host reset between one try and the next make two resets. At 5 to 7 seconds
  // a try, the whole call takes 15 to 21 seconds.
  EXPECT_EQ(Peer->Received.size(), 3u);
  EXPECT_EQ(Peer->HostResets, 2u);
  uint64_t Elapsed = M->clock().Now() - Before;
  EXPECT_GE(Elapsed, 3 * 5'000'000'000ull);
  EXPECT_LT(Elapsed, 3 * 7'000'000'000ull);
}

TEST_F(HubMeTest, SlowReplyWithinTheTransferTimeIsTaken) {
  Start();
  // Two seconds lie well inside the five or more that a try waits, so the first send succeeds.
  Peer->ReplyDelayNs = 2'000'000'000ull;
  Peer->ResetRequested = 1;
  UINT8 Requested = 0;
  Run([&] { EXPECT_EQ(QueryMeResetRequest(&Requested), EFI_SUCCESS); });
  EXPECT_EQ(Requested, 1);
}

TEST_F(HubMeTest, MemoryInitDoneSendsTheStatusBitsAndPerformsTheRequestedReset) {
  Start(0x1 | BIT10);
  H->hostBridge().Set(0x70, 4, 0x7F000000u);
  H->hostBridge().Set(0x74, 4, 0);
  Peer->BiosAction = 1;  // warm reset
  // The requested reset ends the boot inside the call, so there is no return status to check; the
  // record carries the result.
  Host::BootEndRecord End = Run([&] { SendMemoryInitDone(0x85, 0); });
  EXPECT_EQ(End.Kind, Host::BootEndKind::WarmReset);
  ASSERT_EQ(Peer->Received.size(), 1u);
  const auto &Sent = Peer->Received[0];
  ASSERT_EQ(Sent.size(), 8u);
  uint32_t Data = 0;
  std::memcpy(&Data, &Sent[4], 4);
  // The 5 of status 0x85 lands in bits 24-27 below a fixed 1, giving 0x15. The low part is the
  // host bridge value moved down by 20 bits: 0x7F000000 becomes 0x7F0.
  EXPECT_EQ(Data, 0x15000000u | 0x7F0u);
}

TEST_F(HubMeTest, MemoryInitDoneWithoutResetInstallsTheMarker) {
  Start(0x1 | BIT10 | (1u << 1));  // override: report status 0
  Run([&] { EXPECT_EQ(SendMemoryInitDone(0x85, 0), EFI_SUCCESS); });
  ASSERT_EQ(Peer->Received.size(), 1u);
  // Byte 7 is the top byte of the data dword. With the override it is 0x10 and no longer 0x15,
  // although the caller passes the same 0x85.
  EXPECT_EQ(Peer->Received[0][7], 0x10);
  VOID *Marker = nullptr;
  EXPECT_EQ(Core->LocatePpi(&gMeMemoryInitDoneSentPpiGuid, 0, nullptr, &Marker), EFI_SUCCESS);
  EXPECT_EQ(Codes().back(), 0x0E21u);
}

TEST_F(HubMeTest, WaitMeMemoryValidTimesOutAfterFiftyPolls) {
  Start();
  // With the status cleared the wait cannot succeed. It must end by itself after at least 50 ms
  // and set Training to 1.
  Peer->SetFwsts2(0);
  UINT8 Training = 0;
  uint64_t Before = M->clock().Now();
  Run([&] { WaitMeMemoryValid(&Training); });
  EXPECT_EQ(Training, 1);
  EXPECT_GE(M->clock().Now() - Before, 50'000'000ull);
}

TEST_F(HubMeTest, GlobalResetRequestReportsItsCodes) {
  Start();
  Run([&] { EXPECT_EQ(RequestMeGlobalReset(), EFI_SUCCESS); });
  EXPECT_TRUE(HasSubsequence({0x0E06, 0x0E26}));
  // A nonzero result in the engine's answer turns the same request into a device error, with
  // 0x0EE6 as the last code.
  Peer->Result = 1;
  Run([&] { EXPECT_EQ(RequestMeGlobalReset(), EFI_DEVICE_ERROR); });
  EXPECT_EQ(Codes().back(), 0x0EE6u);
}

TEST_F(HubMeTest, MissingMeBlockKeepsTimeoutsAndSendsNothingForMemoryInitDone) {
  Start(0, /*WithMeBlock=*/false);
  Run([&] {
    // Without the block the timeouts stay on and the retries off, and the memory message reports
    // success although nothing reaches the engine.
    EXPECT_TRUE(AreHeciTimeoutsEnabled());
    EXPECT_FALSE(AreHeciRetriesEnabled());
    EXPECT_EQ(SendMemoryInitDone(0, 0), EFI_SUCCESS);
  });
  EXPECT_TRUE(Peer->Received.empty());
}

TEST_F(HubMeTest, MessageFilterFollowsTheFirmwareStatus) {
  Start();
  Run([&] {
    struct Case { uint32_t Fwsts1; uint32_t Filter; };
    for (const Case &C : {Case{0x000F0005u, 0x0A0C8000u}, Case{0x000F0001u, 0x0A0C0061u},
                          Case{0x00003005u, 0x040E0000u}, Case{0x00020005u, 0x080F0000u}}) {
      // The status changes between calls within one boot, so the filter has to come from a fresh
      // read of the register.
      Peer->SetFwsts1(C.Fwsts1);
      UINT32 Filter = 0;
      GetHeciMessageFilter(&Filter);
      EXPECT_EQ(Filter, C.Filter) << std::hex << C.Fwsts1;
    }
    Peer->SetFwsts1(0x00003005u);  // error code 3: only group 0xFF command 0x0C passes
    // A message's low byte is its group and the next byte its command: 0x00000CFF is group 0xFF,
    // command 0x0C, while 0x000001F2 is group 0xF2, command 0x01.
    UINT32 Allowed = 0x00000CFFu, Other = 0x000001F2u;
    EXPECT_TRUE(IsHeciMessageAllowed(0, 0, 7, &Allowed, 4));
    EXPECT_FALSE(IsHeciMessageAllowed(0, 0, 7, &Other, 4));
  });
}

}  // namespace
