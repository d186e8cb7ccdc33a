// The EC_MAILBOX_PROTOCOL stand-in over the EC model.
#include <Machine.h>
#include <SmmCore.h>
#include <Devices/Ec/EcSioBoard.h>
#include <Services/EcMailboxStandIn.h>

#include <gtest/gtest.h>

using namespace Host;

namespace {

class EcMailboxStandInTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A core left over from an earlier test has to go before a new one is created for the new
    // machine.
    if (SmmCore::Exists()) SmmCore::Destroy();
    M = &Machine::Create(BoardProfile::Default());
    Core = &SmmCore::Create();
    Ec = InstallEcSio(*M).Ec;
  }
  void TearDown() override { SmmCore::Destroy(); }
  EC_MAILBOX_PROTOCOL *Located() { return static_cast<EC_MAILBOX_PROTOCOL *>(Core->FindProtocol(gEcMailboxProtocolGuid)); }
  Machine *M = nullptr;
  SmmCore *Core = nullptr;
  EmbeddedController *Ec = nullptr;
};

}  // namespace

TEST_F(EcMailboxStandInTest, WritesEcRamThroughCommandEight) {
  EcMailboxStandIn StandIn(*Core, *Ec);
  EC_MAILBOX_PROTOCOL *Mailbox = Located();
  ASSERT_EQ(Mailbox, StandIn.Protocol());
  EXPECT_EQ(Mailbox->Revision, EC_MAILBOX_PROTOCOL_REVISION);
  ASSERT_EQ(Mailbox->Write(Mailbox, EC_MAILBOX_REG_ADDRESS, 0x62), EFI_SUCCESS);
  ASSERT_EQ(Mailbox->Write(Mailbox, EC_MAILBOX_REG_DATA, 0x5A), EFI_SUCCESS);
  // The command goes last, because it is what makes the EC use the address and data already in
  // place.
  ASSERT_EQ(Mailbox->Write(Mailbox, EC_MAILBOX_REG_COMMAND, EC_MAILBOX_CMD_WRITE_RAM), EFI_SUCCESS);
  // Starting from a nonzero value forces at least one poll; the limit of 10 turns a command that
  // never finishes into a failed check instead of a hang.
  UINT8 Status = 0xFF;
  int Polls = 0;
  while (Status != 0 && Polls++ < 10) ASSERT_EQ(Mailbox->Read(Mailbox, EC_MAILBOX_REG_COMMAND, &Status), EFI_SUCCESS);
  EXPECT_EQ(Status, 0);
  EXPECT_EQ(Ec->Ram(0x62), 0x5A);
  // The accesses are in the trace, for golden files.
  bool Noted = false;
  for (const TraceEvent &E : M->trace().Select({TraceKind::Note})) Noted |= E.Text == "ec-mailbox w 12 <- 08";
  EXPECT_TRUE(Noted);
}

TEST_F(EcMailboxStandInTest, RefusesBadArgumentsAndLeavesOutMembersOnRequest) {
  EcMailboxStandIn::Options Without;
  // Both members are then null in the protocol, so a caller has to test them before calling.
  Without.WithAcquire = Without.WithRelease = false;
  EcMailboxStandIn StandIn(*Core, *Ec, Without);
  EC_MAILBOX_PROTOCOL *Mailbox = StandIn.Protocol();
  UINT8 Value;
  EXPECT_EQ(Mailbox->Read(Mailbox, 16, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mailbox->Write(Mailbox, 16, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mailbox->Read(Mailbox, 12, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Mailbox->Acquire, nullptr);
  EXPECT_EQ(Mailbox->Release, nullptr);
  // Refused calls do not reach the counters, which count accepted accesses only.
  EXPECT_EQ(StandIn.ReadCalls + StandIn.WriteCalls, 0u);
}

TEST_F(EcMailboxStandInTest, AcquireIsExclusiveUntilRelease) {
  EcMailboxStandIn StandIn(*Core, *Ec);
  EC_MAILBOX_PROTOCOL *Mailbox = StandIn.Protocol();
  EXPECT_TRUE(Mailbox->Acquire(Mailbox));
  EXPECT_FALSE(Mailbox->Acquire(Mailbox));
  Mailbox->Release(Mailbox);
  EXPECT_TRUE(Mailbox->Acquire(Mailbox));
  Mailbox->Release(Mailbox);
  Ec->SetAcquireRefused(true);
  EXPECT_FALSE(Mailbox->Acquire(Mailbox));
  // Four attempts were made and two granted, so a refused attempt does not count as an acquire.
  EXPECT_EQ(Ec->Acquires(), 2u);
  EXPECT_EQ(Ec->Releases(), 2u);
  EXPECT_FALSE(Ec->MailboxHeld());
}
