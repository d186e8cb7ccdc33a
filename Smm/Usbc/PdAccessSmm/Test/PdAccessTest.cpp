// PdAccessSmm: the register members over the controller table, by index and port.
#include "UsbcSmmFixture.h"

#include "PdAccess.h"

// Checks the protocol against modelled controllers by comparing both the returned values and the
// exact bus transfers. Start has to run first: it sets up the table, enters the driver and fetches
// Access. Mark is called before the step under test so that Transfers lists only what that step
// caused. Controllers 0 and 1 use the wide register map and controller 2 the 8-bit one.
class PdAccessTest : public UsbcSmmTest {
protected:
  void Start() {
    StartTable();
    ASSERT_EQ(Enter(PdAccessEntry), EFI_SUCCESS);
    Access = Smm<PD_REGISTER_ACCESS_PROTOCOL>(gPdRegisterAccessProtocolGuid);
    ASSERT_NE(Access, nullptr);
  }
  PD_REGISTER_ACCESS_PROTOCOL *Access = nullptr;
};

// The expected strings pin down the register choice: port 1 status on the wide map is 2008, while
// the 8-bit controller uses short offsets such as 30.
TEST_F(PdAccessTest, MembersReadThePortRegistersOfEachKind) {
  Start();
  Controller(0).SetPortStatus(1, 0x12345678);
  Controller(1).SetPowerObject(0, 0x0006412C);
  Controller(2).SetPortStatusByte(0, 0x1C);
  Controller(2).SetReg32(PdRegs::kNarrowPortData, 0xCAFEF00D);
  struct Case {
    const char *Name;
    std::function<EFI_STATUS(uint32_t *)> Call;
    std::string Transfer;
    uint32_t Value;
  };
  const Case Cases[] = {
      {"status, port 1", [&](uint32_t *V) { return Access->ReadPortStatus(0, 1, V); }, "40 r 2008 4", 0x12345678},
      {"power object", [&](uint32_t *V) { return Access->ReadPowerObject(1, 0, V); }, "42 r 1010 4", 0x0006412C},
      {"status byte, 8-bit", [&](uint32_t *V) {
         // The member writes a single byte, so it gets its own variable, which is then widened to
         // fit the common signature.
         uint8_t B = 0;
         EFI_STATUS S = Access->ReadPortStatusByte(2, 0, &B);
         *V = B;
         return S;
       }, "08 r 30 1", 0x1C},
      {"data, 8-bit ignores the port", [&](uint32_t *V) { return Access->ReadPortData(2, 5, V); }, "08 r 38 4",
       0xCAFEF00D},
  };
  for (const Case &C : Cases) {
    // Names the failing case, since all of them share the same checks.
    SCOPED_TRACE(C.Name);
    Mark();
    uint32_t Value = 0;
    ASSERT_EQ(C.Call(&Value), EFI_SUCCESS);
    EXPECT_EQ(Transfers(), std::vector<std::string>{C.Transfer});
    EXPECT_EQ(Value, C.Value);
  }
  EXPECT_EQ(Access->GetControllerCount(), 3u);
  EXPECT_EQ(Access->GetControllerTable()[2].Address, 0x11);
}

// Covers one command on each map: register 28 on the 8-bit controller, and 2006 for port 1 on the
// wide one.
TEST_F(PdAccessTest, CommandsWriteTheValueAndLetTheControllerSettle) {
  Start();
  Mark();
  uint32_t Before = Ec->TickCounter();
  ASSERT_EQ(Access->IssueCommand0B(2, 0), EFI_SUCCESS);
  EXPECT_EQ(Transfers(), std::vector<std::string>{"08 w 28 0b"});
  // 200 is the driver's settling wait, which must have passed before the call returns.
  EXPECT_GE(Ec->TickCounter() - Before, 200u);
  Mark();
  ASSERT_EQ(Access->IssueCommand0A(1, 1), EFI_SUCCESS);
  EXPECT_EQ(Transfers(), std::vector<std::string>{"42 w 2006 0a"});
}

TEST_F(PdAccessTest, RefusalsMakeNoTransferAndFailuresKeepTheCallersValue) {
  Start();
  Mark();
  // A recognisable pattern that must survive the failed read.
  uint32_t Value = 0xA5A5A5A5;
  EXPECT_EQ(Access->ReadPortStatus(3, 0, &Value), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Access->IssueCommand0A(0xFF, 0), EFI_INVALID_PARAMETER);
  // Port 2 is refused on a wide controller, whereas the 8-bit one accepts port 5 in the test
  // above.
  EXPECT_EQ(Access->ReadPortStatus(0, 2, &Value), EFI_UNSUPPORTED);
  EXPECT_EQ(Access->IssueCommand0B(1, 2), EFI_UNSUPPORTED);
  EXPECT_TRUE(Transfers().empty());
  // Set only after the empty transfer list is checked, so the refusals are tested on a working
  // bus.
  Ec->SetSmbusStuck(true);
  EXPECT_EQ(Access->ReadPortStatus(0, 0, &Value), EFI_TIMEOUT);
  EXPECT_EQ(Value, 0xA5A5A5A5u);
  EXPECT_EQ(Access->IssueCommand0A(0, 0), EFI_TIMEOUT);
}

// Start is not called, so there is no table protocol and the entry point returns the lookup's own
// status.
TEST_F(PdAccessTest, NoProtocolWithoutATable) {
  EXPECT_EQ(Enter(PdAccessEntry), EFI_NOT_FOUND);
  EXPECT_EQ(Smm<PD_REGISTER_ACCESS_PROTOCOL>(gPdRegisterAccessProtocolGuid), nullptr);
}
