// ThermalNoticeDxe: the thermal-shutdown flag reported and acknowledged,
// other flags left alone, and the provider's texts.
#include "WarningDxeFixture.h"

#include "ThermalNotice.h"

#include <Devices/Sio/SioModel.h>

namespace {

// Runs the driver's entry on a modelled board and checks the codes it reports and the texts it
// provides. Flag bits are set before Run, because the entry reads the register once. FlagWrites
// recovers register writes from the I/O trace, so tests see the value sent as well as the state
// left.
class ThermalNoticeTest : public WarningDxeTest {
protected:
  EFI_STATUS Run() { return ThermalNoticeEntry(gImageHandle, gST); }
  // Writes to the Super-I/O data port while global 0x1B is selected.
  std::vector<uint32_t> FlagWrites() const {
    std::vector<uint32_t> Out;
    // Last index written to 0x2E, followed in trace order; it decides which register a 0x2F write
    // reaches.
    uint32_t Index = 0;
    for (const auto &E : M->trace().Events()) {
      if (E.Kind != Host::TraceKind::Io || !E.Write) continue;
      if (E.Address == 0x2E) Index = uint32_t(E.Value);
      if (E.Address == 0x2F && Index == 0x1B) Out.push_back(uint32_t(E.Value));
    }
    return Out;
  }
};

TEST_F(ThermalNoticeTest, ThermalShutdownIsReportedAndAcknowledged) {
  Board.Sio->SetGlobal(0x1B, 0x02);
  Monitor->ThermalShutdown();
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(Codes(), (std::vector<Code>{{PostMessageEnterContinue, POST_MSG_SYSTEM_TEMPERATURE}}));
  // The entry reads 0x02 | 0x01 = 0x03 and writes that value back once.
  EXPECT_EQ(FlagWrites(), std::vector<uint32_t>{0x03});
  EXPECT_EQ(Board.Sio->Global(0x1B), 0x02);  // the flag cleared, the other bit kept
}

TEST_F(ThermalNoticeTest, OtherFlagsAloneGiveNothing) {
  Board.Sio->SetGlobal(0x1B, 0x02);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_TRUE(Codes().empty());
  EXPECT_TRUE(FlagWrites().empty());
  EXPECT_EQ(Board.Sio->Global(0x1B), 0x02);
}

TEST_F(ThermalNoticeTest, ProviderGivesTheTemperatureTexts) {
  ASSERT_EQ(Run(), EFI_SUCCESS);
  Texts T = Ask(POST_MSG_SYSTEM_TEMPERATURE);
  EXPECT_EQ(T.Status, EFI_SUCCESS);
  EXPECT_EQ(T.Body, u" System Temperature\r\n");
  EXPECT_EQ(T.Prompt, u" Halt with Enter prompt\r\n");
  EXPECT_EQ(T.CodeLine.rfind(u"90D-System Temperature.\r\nThe System BIOS has detected", 0), 0u);
  const std::u16string End = u"once the situation is resolved.\r\n";
  // Stops a shorter text from making the unsigned subtraction below wrap.
  ASSERT_GT(T.CodeLine.size(), End.size());
  EXPECT_EQ(T.CodeLine.substr(T.CodeLine.size() - End.size()), End);
  // The explanation comes with the first request only, so the order of the two calls matters.
  EXPECT_EQ(Ask(POST_MSG_SYSTEM_TEMPERATURE).CodeLine, u"90D-System Temperature.");
}

}  // namespace
