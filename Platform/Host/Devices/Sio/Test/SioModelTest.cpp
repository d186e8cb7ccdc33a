// The Super-I/O model: configuration access, the event latch and its address
// registers, the GPIO event output, and what survives a reset.
#include <Machine.h>
#include <Devices/Ec/EcSioBoard.h>
#include <Library/IoLib.h>

#include <gtest/gtest.h>

using namespace Host;

namespace {

class SioModelTest : public ::testing::Test {
protected:
  void SetUp() override {
    M = &Machine::Create(BoardProfile::Default());
    Sio = InstallEcSio(*M).Sio;
  }
  uint8_t Read(uint8_t Ldn, uint8_t Reg) {
    IoWrite8(0x2E, 0x07);
    IoWrite8(0x2F, Ldn);
    IoWrite8(0x2E, Reg);
    return IoRead8(0x2F);
  }
  void Write(uint8_t Ldn, uint8_t Reg, uint8_t Value) {
    IoWrite8(0x2E, 0x07);
    IoWrite8(0x2F, Ldn);
    IoWrite8(0x2E, Reg);
    IoWrite8(0x2F, Value);
  }
  Machine *M = nullptr;
  SuperIo *Sio = nullptr;
};

}  // namespace

TEST_F(SioModelTest, IndexAndSelectionReadBackAndGlobalsAreSharedByAllDevices) {
  IoWrite8(0x2E, 0x07);
  IoWrite8(0x2F, 0x1C);
  EXPECT_EQ(IoRead8(0x2E), 0x07);
  EXPECT_EQ(IoRead8(0x2F), 0x1C);
  EXPECT_EQ(Read(3, 0x60) << 8 | Read(3, 0x61), 0x3F8);
  EXPECT_EQ(Read(7, 0x60) << 8 | Read(7, 0x61), 0xA20);
  EXPECT_EQ(Read(0x1C, 0x60) << 8 | Read(0x1C, 0x61), 0xA30);
  Write(2, 0x14, 0x50);
  EXPECT_EQ(Read(9, 0x14), 0x50);
  Write(0, 0x20, 0x00);  // identification is read-only
  EXPECT_EQ(Read(0, 0x20), 0x5A);
}

TEST_F(SioModelTest, EventLatchClearsTheBitsWrittenAsZeroAndSoftwareRaisesOnlyTheEcEvent) {
  Sio->RaiseSerialEvent(0x20, 0x2F8);
  Sio->RaiseSerialEvent(0x40, 0x3F8);
  Sio->RaiseEcEvent();
  EXPECT_EQ(Read(8, 0xF7), 0xE0);
  Write(8, 0xF7, 0xE0 & ~0x40);
  EXPECT_EQ(Read(8, 0xF7), 0xA0);
  Write(8, 0xF7, 0xFF);  // software cannot set a serial-port event
  EXPECT_EQ(Read(8, 0xF7), 0xA0);
  // The EC event is SMM's to raise as well as to acknowledge.
  Write(8, 0xF7, 0x20);
  EXPECT_EQ(Read(8, 0xF7), 0x20);
  Write(8, 0xF7, 0xA0);
  EXPECT_EQ(Read(8, 0xF7), 0xA0);
  // LDN 15 shows the address of the source 0xFC selects.
  Write(15, 0xFC, 0x00);
  EXPECT_EQ(Read(15, 0xFE) << 8 | Read(15, 0xFF), 0x2F8);
  Write(15, 0xFC, 0x80);
  EXPECT_EQ(Read(15, 0xFE) << 8 | Read(15, 0xFF), 0x3F8);
  Write(15, 0xFF, 0x00);  // captured, not writable
  EXPECT_EQ(Read(15, 0xFF), 0xF8);
}

TEST_F(SioModelTest, EventOutputCountsLowPulses) {
  uint8_t Value = IoRead8(0xA2A);
  EXPECT_EQ(Value & 0x80, 0x80);
  IoWrite8(0xA2A, Value & 0x7F);
  IoWrite8(0xA2A, Value | 0x80);
  IoWrite8(0xA2A, Value | 0x80);
  EXPECT_EQ(Sio->EventOutputPulses(), 1u);
}

TEST_F(SioModelTest, GlobalsSurviveEveryResetAndDevicesReturnToDefaultsOnACold) {
  Sio->SetGlobal(0x1B, 0x01);
  Sio->SetGlobal(0x1C, 0x02);
  Write(2, 0x70, 0x0B);
  Sio->RaiseEcEvent();
  M->Reset(ResetKind::Warm);
  EXPECT_EQ(Sio->Register(2, 0x70), 0x0B);
  EXPECT_EQ(Sio->Index(), 0);
  M->Reset(ResetKind::Cold);
  EXPECT_EQ(Sio->Register(2, 0x70), 0x03);
  EXPECT_EQ(Sio->Latch(), 0);
  EXPECT_EQ(Sio->Global(0x1B), 0x01);
  EXPECT_EQ(Sio->Global(0x1C), 0x02);
}
