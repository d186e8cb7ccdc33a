// The controller models as the EC's SMBus sees them, and the shared alert
// line with the EC's latch of it.
#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Pd/PdController.h>
#include <Register/PdControllerRegs.h>

#include <gtest/gtest.h>

using Bytes = std::vector<uint8_t>;
using Kind = Host::PdController::Kind;
using Message = Host::PdController::Message;

class PdModelTest : public ::testing::Test {
protected:
  void SetUp() override {
    M = &Host::Machine::Create(Host::BoardProfile::Default());
    Board = Host::InstallEcSio(*M);
    Pd = &Host::InstallPdControllers(*M, Board, {{Kind::Wide16, 0x40}, {Kind::Narrow8, 0x08}});
  }
  // A host transfer: register bytes (low first) and data, or a read.
  Bytes Read(Host::PdController &C, uint16_t Register, uint8_t Count) {
    return C.Transfer(C.kind() == Kind::Wide16 ? Bytes{uint8_t(Register), uint8_t(Register >> 8)}
                                              : Bytes{uint8_t(Register)},
                      Count);
  }
  void Write(Host::PdController &C, uint16_t Register, Bytes Data) {
    Bytes W = C.kind() == Kind::Wide16 ? Bytes{uint8_t(Register), uint8_t(Register >> 8)} : Bytes{uint8_t(Register)};
    W.insert(W.end(), Data.begin(), Data.end());
    C.Transfer(W, 0);
  }
  Host::Machine *M = nullptr;
  Host::EcSio Board;
  Host::PdControllers *Pd = nullptr;
};

TEST_F(PdModelTest, MessagesQueuePerSourceAndAcknowledgingLoadsTheNext) {
  Host::PdController &C = Pd->At(0);
  C.PostPortMessage(0, Message{0x86, {1, 2}, {}});
  C.PostPortMessage(0, Message{0x91, {3}, uint16_t(300)});
  C.PostPortMessage(1, Message{0x82, {}, {}});
  EXPECT_EQ(Read(C, PdRegs::kInterrupt, 1), Bytes{0x06});
  EXPECT_EQ(Read(C, 0x1400, 6), (Bytes{0x86, 0, 2, 0, 1, 2}));
  EXPECT_EQ(Read(C, 0x2400, 4), (Bytes{0x82, 0, 0, 0}));
  // Acknowledging bit 1 loads the queued port-0 message; bit 2 stays.
  Write(C, PdRegs::kInterrupt, {0x02});
  EXPECT_EQ(Read(C, PdRegs::kInterrupt, 1), Bytes{0x06});
  EXPECT_EQ(Read(C, 0x1400, 5), (Bytes{0x91, 0, 0x2C, 0x01, 3}));  // the claimed length, not the data's
  Write(C, PdRegs::kInterrupt, {0x06});
  EXPECT_EQ(C.Interrupt(), 0);
  EXPECT_EQ(C.Acknowledged(), (Bytes{0x02, 0x06}));
}

TEST_F(PdModelTest, WritesAreAnsweredAsTheControllerKindAnswersThem) {
  Host::PdController &Wide = Pd->At(0);
  Write(Wide, 0x2006, {11});
  EXPECT_EQ(Wide.Commands(), (std::vector<std::pair<uint8_t, uint8_t>>{{1, 11}}));
  EXPECT_EQ(Read(Wide, 0x2400, 1), Bytes{2});
  EXPECT_EQ(Wide.Interrupt(), PdRegs::kIntPort1Message);
  Write(Wide, PdRegs::kInterrupt, {0x04});
  Write(Wide, 0x1024, {0xFF, 0xFF, 0xFF, 0x01});  // event mask: a status-only event
  EXPECT_EQ(Wide.Interrupt(), PdRegs::kIntStatusOnly);
  EXPECT_EQ(Wide.Reg32(0x1024), PdRegs::kAllEventsUnmasked);
  Host::PdController &Narrow = Pd->At(1);
  Write(Narrow, PdRegs::kNarrowCommand, {10});
  EXPECT_EQ(Narrow.Interrupt(), PdRegs::kIntControllerMessage);
  EXPECT_EQ(Read(Narrow, PdRegs::kMessageHeader, 2), (Bytes{2, 0}));
  // A controller that is not there answers nothing (the EC pads with ones).
  Narrow.SetPresent(false);
  EXPECT_TRUE(Read(Narrow, PdRegs::kInterrupt, 1).empty());
}

TEST_F(PdModelTest, TheEcLatchesTheLineWhileForwardingAndAgainAfterAClear) {
  Host::EmbeddedController &Ec = *Board.Ec;
  EXPECT_EQ(Ec.Ram(PdEcRegs::kForwarding) & PdEcRegs::kForwardingOn, PdEcRegs::kForwardingOn);
  Ec.HostWriteRam(PdEcRegs::kForwarding, 0, Host::EmbeddedController::Via::Window);
  Pd->At(1).PostStatusOnly();
  EXPECT_TRUE(Pd->AlertAsserted());
  EXPECT_EQ(Ec.Ram(PdEcRegs::kAlertStatus), 0);  // not forwarded
  Ec.HostWriteRam(PdEcRegs::kForwarding, PdEcRegs::kForwardingOn, Host::EmbeddedController::Via::Window);
  EXPECT_EQ(Ec.Ram(PdEcRegs::kAlertStatus), PdEcRegs::kAlertKind1);
  // A clear while the line stays low latches again; once the line is up it stays clear.
  Ec.HostWriteRam(PdEcRegs::kAlertStatus, 0xFF, Host::EmbeddedController::Via::Window);
  EXPECT_EQ(Ec.Ram(PdEcRegs::kAlertStatus), PdEcRegs::kAlertKind1);
  Pd->At(1).Transfer({PdRegs::kInterrupt, PdRegs::kIntStatusOnly}, 0);
  EXPECT_FALSE(Pd->AlertAsserted());
  Ec.HostWriteRam(PdEcRegs::kAlertStatus, 0xFF, Host::EmbeddedController::Via::Window);
  EXPECT_EQ(Ec.Ram(PdEcRegs::kAlertStatus), 0);
  // The line itself is the Super-I/O's GPIO +1 bit 1, active low.
  using Block = Host::SuperIo::Block;
  EXPECT_EQ(Board.Sio->BlockRead(Block::Gpio, PdSioRegs::kAlertIoOffset) & PdSioRegs::kAlertMask,
            PdSioRegs::kAlertMask);
  Pd->At(0).PostStatusOnly();
  EXPECT_EQ(Board.Sio->BlockRead(Block::Gpio, PdSioRegs::kAlertIoOffset) & PdSioRegs::kAlertMask, 0);
}

TEST_F(PdModelTest, ADelayedInterruptShowsAtTheReadAfterItsCount) {
  Host::PdController &C = Pd->At(0);
  C.DelayInterrupt(2);
  Write(C, PdRegs::kControl, {0x01});  // answered at once, but not shown yet
  EXPECT_EQ(C.Interrupt(), PdRegs::kIntStatusOnly);
  EXPECT_FALSE(Pd->AlertAsserted());
  EXPECT_EQ(Read(C, PdRegs::kInterrupt, 1), Bytes{0});
  EXPECT_EQ(Read(C, PdRegs::kStatus, 1), Bytes{0x04});  // other registers read as they are
  EXPECT_TRUE(Pd->AlertAsserted());
  EXPECT_EQ(Read(C, PdRegs::kInterrupt, 1), Bytes{PdRegs::kIntStatusOnly});
}
