// The EC SMBus mailbox: byte order, counts, length limits and bounded waits.
#include "EcAccessFixture.h"

#include <map>

using Bytes = std::vector<uint8_t>;

namespace {

// EC RAM writes of the mailbox area as {address, value} in order.
std::vector<std::pair<uint16_t, uint8_t>> MailboxWrites(const Host::EmbeddedController &Ec) {
  std::vector<std::pair<uint16_t, uint8_t>> Writes;
  // No address filter is applied, so an exact comparison also catches a stray write outside the
  // mailbox.
  for (const auto &W : Ec.RamWrites()) Writes.push_back({W.Address, W.Value});
  return Writes;
}

}  // namespace

class EcSmbusTest : public EcAccessTest {
protected:
  void SetUp() override {
    EcAccessTest::SetUp();
    // The reply counts up from 0xA0, so a byte's value tells its place on the bus: the byte
    // received k-th is 0xA0 + k.
    Ec->AttachSmbusTarget(0x40, [this](const Bytes &Written, uint8_t Count) {
      Seen.push_back(Written);
      Bytes Reply;
      for (uint8_t K = 0; K < Count; K++) Reply.push_back(uint8_t(0xA0 + K));
      return Reply;
    });
  }
  // One entry per transaction that reached the target at 0x40, register bytes included, in the
  // order they went over the bus.
  std::vector<Bytes> Seen;
};

TEST_F(EcSmbusTest, ReadWritesHeaderAndReturnsDataInBusOrder) {
  uint8_t Data[4] = {};
  ASSERT_EQ(EcSmbusRead(0x40, 0x06, 1, Data), EFI_SUCCESS);
  using W = std::vector<std::pair<uint16_t, uint8_t>>;
  // The write to 0xA8 has to come last: it starts the transaction, which uses the address, counts
  // and command byte placed before it.
  EXPECT_EQ(MailboxWrites(*Ec), (W{{0xA9, 0x40}, {0xAA, 1}, {0xAB, 1}, {0xB0, 0x06}, {0xA8, 1}}));
  EXPECT_EQ(Data[0], 0xA0);
  // The one-byte reply lands where the command byte was, since both use offset 0 of the data area.
  EXPECT_EQ(Ec->Ram(0xB0), 0xA0);

  // Four bytes: Data = {EC 0xB3, 0xB2, 0xB1, 0xB0}.
  ASSERT_EQ(EcSmbusRead(0x40, 0x7E, 4, Data), EFI_SUCCESS);
  EXPECT_EQ(Bytes(Data, Data + 4), (Bytes{0xA0, 0xA1, 0xA2, 0xA3}));
  // With n = 4 the first byte received sits at 0xB0 + 4 - 1 - 0 = 0xB3 and the last at 0xB0.
  EXPECT_EQ(Ec->Ram(0xB3), 0xA0);
  EXPECT_EQ(Ec->Ram(0xB0), 0xA3);
  EXPECT_EQ(Seen.back(), Bytes{0x7E});
}

TEST_F(EcSmbusTest, SixteenBitRegisterGoesLowByteFirst) {
  uint8_t Data[4];
  ASSERT_EQ(EcSmbusRead16(0x40, 0x1400, 4, Data), EFI_SUCCESS);
  EXPECT_EQ(Ec->Ram(0xAB), 2);
  EXPECT_EQ(Seen.back(), (Bytes{0x00, 0x14}));
  uint8_t Value = 0x5C;
  ASSERT_EQ(EcSmbusWrite16(0x40, 0x1006, 1, &Value), EFI_SUCCESS);
  // Three bytes go out, so the first one sent, the register's low byte 0x06, sits highest at 0xB2
  // and the data byte lowest at 0xB0.
  EXPECT_EQ(Ec->Ram(0xB0), 0x5C);
  EXPECT_EQ(Ec->Ram(0xB1), 0x10);
  EXPECT_EQ(Ec->Ram(0xB2), 0x06);
  EXPECT_EQ(Ec->Ram(0xAB), 3);
  EXPECT_EQ(Seen.back(), (Bytes{0x06, 0x10, 0x5C}));
}

TEST_F(EcSmbusTest, WriteSendsCommandThenDataWithoutWaitingForCompletion) {
  const uint8_t Value = 0x0F;
  ASSERT_EQ(EcSmbusWrite(0x40, 0x06, 1, &Value), EFI_SUCCESS);
  EXPECT_EQ(Ec->Ram(0xB0), 0x0F);
  EXPECT_EQ(Ec->Ram(0xB1), 0x06);
  // The write count covers the command byte as well as the data: 1 + 1 = 2.
  EXPECT_EQ(Ec->Ram(0xAB), 2);
  EXPECT_EQ(Ec->Ram(0xAA), 0);
  EXPECT_EQ(Seen.back(), (Bytes{0x06, 0x0F}));
  // The last EC access was the start: the busy bit was not read afterwards.
  EXPECT_EQ(Ec->RamWrites().back().Address, 0xA8);
  auto Last = M->trace().Select({Host::TraceKind::Io});
  // An EC byte access makes four port accesses: page select, the byte itself, then a read and a
  // write that restore the page. The byte is therefore third from the end, and a later busy poll
  // would put a read there.
  EXPECT_TRUE(Last[Last.size() - 3].Write && Last[Last.size() - 3].Address == 0x9A8);
}

TEST_F(EcSmbusTest, LengthsThatDoNotFitAreRefusedBeforeTheMailboxIsTouched) {
  struct Case {
    const char *Name;
    std::function<EFI_STATUS(uint8_t *)> Call;
    EFI_STATUS Expected;
  };
  uint8_t Buffer[32] = {};
  // A write's register bytes share the 21 bytes with its data, so 20 + 1 and 19 + 2 fit while 21 +
  // 1 does not. A read is limited by its reply length alone. The 255 case needs the sum taken in
  // 32 bits: in 8 bits, 255 + 1 would wrap to 0 and pass.
  const Case Cases[] = {
      {"read 22", [](uint8_t *D) { return EcSmbusRead(0x40, 1, 22, D); }, EFI_INVALID_PARAMETER},
      {"read16 22", [](uint8_t *D) { return EcSmbusRead16(0x40, 1, 22, D); }, EFI_INVALID_PARAMETER},
      {"write 21", [](uint8_t *D) { return EcSmbusWrite(0x40, 1, 21, D); }, EFI_INVALID_PARAMETER},
      {"write 255", [](uint8_t *D) { return EcSmbusWrite(0x40, 1, 255, D); }, EFI_INVALID_PARAMETER},
      {"write16 20", [](uint8_t *D) { return EcSmbusWrite16(0x40, 1, 20, D); }, EFI_INVALID_PARAMETER},
      {"read NULL", [](uint8_t *) { return EcSmbusRead(0x40, 1, 1, nullptr); }, EFI_INVALID_PARAMETER},
      {"write NULL", [](uint8_t *) { return EcSmbusWrite(0x40, 1, 1, nullptr); }, EFI_INVALID_PARAMETER},
      {"read 21", [](uint8_t *D) { return EcSmbusRead(0x40, 1, 21, D); }, EFI_SUCCESS},
      {"write 20", [](uint8_t *D) { return EcSmbusWrite(0x40, 1, 20, D); }, EFI_SUCCESS},
      {"write16 19", [](uint8_t *D) { return EcSmbusWrite16(0x40, 1, 19, D); }, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    ClearIo();
    Ec->ClearRamWrites();
    EXPECT_EQ(C.Call(Buffer), C.Expected) << C.Name;
    // The length check comes before the idle wait, so a refused call makes no port access, not
    // even a poll.
    bool Touched = !M->trace().Select({Host::TraceKind::Io}).empty();
    EXPECT_EQ(Touched, C.Expected == EFI_SUCCESS) << C.Name;
  }
  EXPECT_EQ(Ec->SmbusOverruns(), 0u);
}

TEST_F(EcSmbusTest, FullReadTakesTheWholeDataAreaLastByteFirst) {
  uint8_t Data[21];
  ASSERT_EQ(EcSmbusRead(0x40, 0x80, 21, Data), EFI_SUCCESS);
  for (int K = 0; K < 21; K++) EXPECT_EQ(Data[K], 0xA0 + K);
  // The first byte is at 0xB0 + 21 - 1 = 0xC4, the last address of the data area.
  EXPECT_EQ(Ec->Ram(0xC4), 0xA0);
  EXPECT_EQ(Ec->Ram(0xB0), 0xA0 + 20);
}

TEST_F(EcSmbusTest, BusyMailboxTimesOutBeforeOrAfterTheTransaction) {
  uint8_t Data[2] = {0x11, 0x22};
  M->trace().Enable(Host::TraceKind::Io, false);  // a million polls each
  Ec->SetSmbusStuck(true);
  EXPECT_EQ(EcSmbusRead(0x40, 1, 2, Data), EFI_TIMEOUT);
  EXPECT_EQ(EcSmbusWrite(0x40, 1, 2, Data), EFI_TIMEOUT);
  EXPECT_TRUE(Ec->RamWrites().empty());  // nothing written while busy

  // Idle before, never idle after: the read leaves Data alone.
  Ec->SetSmbusStuck(false);
  // The busy reads outlast one full wait by five, so the wait after the start gives up and the
  // call returns before its copy loop.
  Ec->SetSmbusBusyReads(EC_SMBUS_IDLE_POLLS + 5);
  EXPECT_EQ(EcSmbusRead(0x40, 1, 2, Data), EFI_TIMEOUT);
  EXPECT_EQ(Data[0], 0x11);
  EXPECT_EQ(Data[1], 0x22);
}

TEST_F(EcSmbusTest, AbsentTargetMovesNoDataAndIsNotReported) {
  Ec->SetRam(0xB0, 0x99);
  uint8_t Data = 0;
  // Success means only that the mailbox went idle again; the read checks no acknowledge status.
  EXPECT_EQ(EcSmbusRead(0x23, 0x06, 1, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, 0x06);  // whatever the data area holds: the command byte
  ASSERT_FALSE(Ec->SmbusTransactions().empty());
  EXPECT_FALSE(Ec->SmbusTransactions().back().Acknowledged);
}
