// The sleep entry path: the operating system's SLP_EN write is trapped, the
// sleep handlers run once, then the path enters the state itself.
#include "Handlers.h"
#include <Register/AcpiIoRegs.h>
#include <Register/LpcRegs.h>
#include <Register/SpiRegs.h>
#include <RuleViolations.h>

namespace {

class SleepEntryTest : public ChipsetSmiTest {
protected:
  void SetUp() override {
    ChipsetSmiTest::SetUp();
    ASSERT_EQ(Enter(), EFI_SUCCESS);
    Sx = Smm<EFI_SMM_SX_DISPATCH2_PROTOCOL>(gEfiSmmSxDispatch2ProtocolGuid);
    ASSERT_NE(Sx, nullptr);
  }
  void RegisterSx(EFI_SLEEP_TYPE Type, EFI_SMM_HANDLER_ENTRY_POINT2 Handler) {
    EFI_SMM_SX_REGISTER_CONTEXT Context = {Type, SxEntry};
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(Sx->Register(Sx, Handler, &Context, &Handle), EFI_SUCCESS);
  }
  // What the operating system does to enter a sleep state.
  Host::BootEndRecord OsSleep(uint32_t SleepType) {
    return Run([&] { H->RequestSleep(SleepType); });
  }
  bool StatusCodeSeen(uint32_t Value) {
    for (auto &R : Core->StatusCodes()) {
      if (R.Value == Value) return true;
    }
    return false;
  }
  EFI_SMM_SX_DISPATCH2_PROTOCOL *Sx = nullptr;
};

TEST_F(SleepEntryTest, S3HandlerRunsOnceThenTheMachineSleeps) {
  RegisterSx(SxS3, Record<3>);
  RegisterSx(SxS5, Record<5>);
  Host::BootEndRecord End = OsSleep(5);
  EXPECT_EQ(End.Kind, Host::BootEndKind::SleepS3);
  ASSERT_EQ(gCalls.size(), 1u);
  EXPECT_EQ(gCalls[0].Name, "H3");
  EXPECT_EQ(FromBytes<EFI_SMM_SX_REGISTER_CONTEXT>(gCalls[0].Context).Type, SxS3);
  ASSERT_FALSE(Port80().empty());
  EXPECT_EQ(Port80().back(), 0xE3);
  EXPECT_TRUE(StatusCodeSeen(0x03078001));
}

// The machine's S3 rule: by the time the operating system runs again, SMI_EN
// (EOS aside) reads what its S3 request found, and both BIOS controls' lock
// and asynchronous-SMI enables that the request found read set. A resume that
// loses any of them is named; one that puts them back is not, nor one that
// sets a lock or an SMI enable the sleep did not find (the operating system
// turned it off, the boot script puts the full boot's back).
TEST_F(SleepEntryTest, AResumeThatLosesWhatTheSleepFoundIsARuleViolation) {
  RegisterSx(SxS3, Record<3>);
  const Host::PciFunction Spi{0, 31, 5}, Lpc{0, 31, 0};
  const uint32_t Enables = 0x2031;  // global, sleep, APM, TCO
  const uint32_t AsyncSmi = 1u << SpiRegs::kAsyncSmiEnableBit;
  auto Set = [&](uint32_t SpiBits, uint32_t LpcBits) {
    AcpiWrite(AcpiIoRegs::kSmiEnable, 4, Enables | AcpiIoRegs::kEndOfSmi);
    M->router().PciWrite(Spi, SpiRegs::kBiosControl, 4, SpiBits);
    M->router().PciWrite(Lpc, LpcRegs::kBiosControl, 4, LpcBits);
  };
  struct Case {
    const char *Name;
    uint32_t SpiAtSleep, LpcAtSleep;  // what the sleep finds
    bool Restore;                     // the resume puts SMI_EN back
    uint32_t SpiAfter, LpcAfter;      // what the resume sets
    std::vector<std::string> Named;
  } Cases[] = {
      {"nothing put back", 0x802, 0x002, false, 0, 0,
       {"S3 resume: SMI_EN reads 0x00000000 (EOS aside), the operating system's sleep "
        "request found 0x00002031",
        "S3 resume: BIOS control (0:31.5 0xDC) bits 1 and 11 read 0x000, the operating system's sleep "
        "request found 0x802",
        "S3 resume: BIOS control (0:31.0 0xDC) bits 1 and 11 read 0x000, the operating system's sleep "
        "request found 0x002"}},
      // The locks stick until a reset: each row's sleep state follows from the row before.
      {"more locks than the sleep found", AsyncSmi, 0, true, 0x802, 0x002, {}},
      {"all put back", 0x802, 0x002, true, 0x802, 0x002, {}},
      {"the LPC lock lost", 0x802, 0x002, true, 0x802, 0,
       {"S3 resume: BIOS control (0:31.0 0xDC) bits 1 and 11 read 0x000, the operating system's sleep "
        "request found 0x002"}},
      {"an asynchronous SMI the sleep did not have", 0x002, 0x002, true, 0x802, 0x002, {}},
      {"the asynchronous SMI lost", 0x802, 0x002, true, 0x002, 0x002,
       {"S3 resume: BIOS control (0:31.5 0xDC) bits 1 and 11 read 0x002, the operating system's sleep "
        "request found 0x802"}},
      {"the SPI lock lost", 0x802, 0x002, true, AsyncSmi, 0x002,
       {"S3 resume: BIOS control (0:31.5 0xDC) bits 1 and 11 read 0x800, the operating system's sleep "
        "request found 0x802"}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Set(C.SpiAtSleep, C.LpcAtSleep);
    ASSERT_EQ(M->router().PciRead(Spi, SpiRegs::kBiosControl, 4) & 0x802, C.SpiAtSleep);
    ASSERT_EQ(M->router().PciRead(Lpc, LpcRegs::kBiosControl, 4) & 0x802, C.LpcAtSleep);
    ASSERT_EQ(OsSleep(5).Kind, Host::BootEndKind::SleepS3);
    M->Reset(Host::ResetKind::S3Resume);
    if (C.Restore) Set(C.SpiAfter, C.LpcAfter);
    Smi->CheckS3Restore();
    EXPECT_EQ(Host::TakeRuleViolations(), C.Named);
  }
}

TEST_F(SleepEntryTest, S5WritesItsPostCodeWithoutTheS3StatusCode) {
  RegisterSx(SxS5, Record<5>);
  Host::BootEndRecord End = OsSleep(7);
  EXPECT_EQ(End.Kind, Host::BootEndKind::Shutdown);
  EXPECT_EQ(gCalls.size(), 1u);
  ASSERT_FALSE(Port80().empty());
  EXPECT_EQ(Port80().back(), 0xE5);
  EXPECT_FALSE(StatusCodeSeen(0x03078001));
}

TEST_F(SleepEntryTest, S1ReturnsAndReArmsTheSleepSmi) {
  RegisterSx(SxS1, Record<1>);
  Host::BootEndRecord End = OsSleep(1);
  EXPECT_EQ(End.Kind, Host::BootEndKind::None);
  EXPECT_EQ(gCalls.size(), 1u);
  EXPECT_NE(AcpiRead(AcpiIoRegs::kPm1Status, 2) & 0x8000, 0u);            // woke
  EXPECT_EQ(AcpiIoRegs::SleepTypeOf(AcpiRead(AcpiIoRegs::kPm1Control, 4)), 0u);          // sleep type cleared (SCI_EN off)
  EXPECT_NE(AcpiRead(AcpiIoRegs::kSmiEnable, 4) & (1u << 4), 0u);          // trapped again next time
  OsSleep(1);
  EXPECT_EQ(gCalls.size(), 2u);
}

TEST_F(SleepEntryTest, RootPortsAreQuiescedBeforeSleep) {
  // Root port 0 of the default hub: device 0x1C, function from port 0xE0's register 0.
  auto &Port = M->AddDevice<Host::RegisterFile>("root-port0", 0x1000);
  Port.Set(0x00, 4, 0xA2B88086);
  Port.Set(0xD8, 4, 0x80000000);
  M->router().ClaimPci({0, 0x1C, 0}, &Port);
  RegisterSx(SxS5, Record<5>);
  OsSleep(7);
  EXPECT_EQ(Port.Get(0xD8, 4), 0x00000000u);
  EXPECT_EQ(Port.Get(0xDC, 4), 0x80000000u);
}

}  // namespace
