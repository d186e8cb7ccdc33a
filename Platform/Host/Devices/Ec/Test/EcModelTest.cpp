// The embedded-controller model: ACPI EC interface, power requests, host
// mailbox, SMBus mailbox bookkeeping, tick counter and the host-interface port map.
#include <Machine.h>
#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Hub/HubBoard.h>
#include <Library/IoLib.h>

#include <gtest/gtest.h>

using namespace Host;

namespace {

// Exercises the EC model from the host's side, mostly through port I/O, and checks the results in
// the model's RAM, logs and counters. SetUp creates a new machine with the EC and Super-I/O for
// each test, so no state passes between tests. The helpers wrap two of the ways into EC RAM, the
// ACPI command ports and the paged window; the host mailbox is called directly on the model. Time
// is virtual: delayed EC actions happen only when a test advances the machine's clock.
class EcModelTest : public ::testing::Test {
public:  // the case tables reach the helpers through a reference
  void SetUp() override {
    M = &Machine::Create(BoardProfile::Default());
    Models = InstallEcSio(*M);
    Ec = Models.Ec;
    Sio = Models.Sio;
  }
  // The host side of the ACPI EC protocol, with its input-empty waits.
  void WaitInputEmpty() {
    // The wait gives up after 100 polls without failing, so a stuck input flag cannot hang a test.
    for (int Poll = 0; Poll < 100 && (IoRead8(0x66) & 0x02); Poll++) {
    }
  }
  // Waits before the command and before each data byte. For a RAM write, command 0x81, the data
  // are the address and then the value.
  void AcpiCommand(uint8_t Command, std::initializer_list<uint8_t> Data) {
    WaitInputEmpty();
    IoWrite8(0x66, Command);
    for (uint8_t Byte : Data) {
      WaitInputEmpty();
      IoWrite8(0x62, Byte);
    }
  }
  // Port 0x9FF selects the page and the 0x900 range reaches the bytes in it: 0x05D goes out as
  // page 0x00, port 0x95D. An address ending in 0xFF cannot be used, since its port would be the
  // page select itself.
  void WindowWrite(uint16_t Address, uint8_t Value) {
    IoWrite8(0x9FF, uint8_t(Address >> 8));
    IoWrite8(0x900 + (Address & 0xFF), Value);
  }
  Machine *M = nullptr;
  EcSio Models;
  EmbeddedController *Ec = nullptr;
  SuperIo *Sio = nullptr;
};

}  // namespace

TEST_F(EcModelTest, AcpiInterfaceReadsAndWritesTheFirstPageOfEcRam) {
  // With two busy reads, the next two status reads show input full and the third shows it empty.
  Ec->SetAcpiInputBusyReads(2);
  IoWrite8(0x66, 0x81);
  EXPECT_EQ(IoRead8(0x66) & 0x0A, 0x0A);  // input full, command flag
  EXPECT_EQ(IoRead8(0x66) & 0x02, 0x02);
  EXPECT_EQ(IoRead8(0x66) & 0x02, 0x00);
  AcpiCommand(0x81, {});  // a new command restarts the sequence
  // The address is 0x40. The first 0x81 never got its address, and the second one must not take
  // this byte as the value.
  IoWrite8(0x62, 0x50 - 0x10);
  WaitInputEmpty();
  IoWrite8(0x62, 0x3C);
  EXPECT_EQ(Ec->Ram(0x40), 0x3C);
  EXPECT_EQ(Ec->RamWrites().back().From, EmbeddedController::Via::AcpiEc);

  Ec->SetRam(0x12, 0x77);
  AcpiCommand(0x80, {0x12});
  // Output full stays set until the data port is read; that read also clears it.
  EXPECT_EQ(IoRead8(0x66) & 0x01, 0x01);
  EXPECT_EQ(IoRead8(0x62), 0x77);
  EXPECT_EQ(IoRead8(0x66) & 0x01, 0x00);

  // Burst enable answers 0x90 and then shows as bit 0x10 of the status.
  AcpiCommand(0x82, {});
  EXPECT_EQ(IoRead8(0x62), 0x90);
  EXPECT_EQ(IoRead8(0x66) & 0x10, 0x10);
  Ec->QueueQueryEvent(0x42);
  EXPECT_EQ(IoRead8(0x66) & 0x20, 0x20);
  // The query hands over the queued event and, as the queue is then empty, drops the event flag
  // 0x20.
  AcpiCommand(0x84, {});
  EXPECT_EQ(IoRead8(0x62), 0x42);
  EXPECT_EQ(IoRead8(0x66) & 0x20, 0x00);
}

TEST_F(EcModelTest, AcpiInterfaceFaults) {
  Ec->SetAcpiInputStuck(true);
  for (int I = 0; I < 10; I++) EXPECT_EQ(IoRead8(0x66) & 0x02, 0x02);
  Ec->SetAcpiInputStuck(false);
  Ec->SetAcpiOutputStuck(true);
  // This read would normally clear output full; the stuck setting keeps it set.
  IoRead8(0x62);
  EXPECT_EQ(IoRead8(0x66) & 0x01, 0x01);
  // An absent EC answers all ones at every width, as an undecoded port does.
  Ec->SetPresent(false);
  EXPECT_EQ(IoRead8(0x66), 0xFF);
  EXPECT_EQ(IoRead8(0x904), 0xFF);
  EXPECT_EQ(IoRead32(0xA14), 0xFFFFFFFFu);
}

TEST_F(EcModelTest, PowerBytesEndTheBootShortlyAfterTheirWrite) {
  struct Case {
    const char *Name;
    std::function<void(EcModelTest &)> Write;
    BootEndKind Expected;
  };
  // The same two EC bytes are reached by different routes: 0x0C in 0x50 powers off, 0x04 in 0x5D
  // resets. The route must not change the result.
  const Case Cases[] = {
      {"power-off via ACPI EC", [](EcModelTest &T) { T.AcpiCommand(0x81, {0x50, 0x0C}); }, BootEndKind::Shutdown},
      {"power-off via window", [](EcModelTest &T) { T.WindowWrite(0x050, 0x0C); }, BootEndKind::Shutdown},
      {"reset via host mailbox",
       [](EcModelTest &T) {
         T.Ec->MailboxWrite(13, 0x5D);
         T.Ec->MailboxWrite(14, 0x04);
         T.Ec->MailboxWrite(12, 8);
         uint8_t Status = 0xFF;
         while (Status != 0) T.Ec->MailboxRead(12, &Status);
       },
       BootEndKind::ColdReset},
  };
  for (const Case &C : Cases) {
    bool Returned = false;
    BootEndRecord End = M->RunBoot([&] {
      C.Write(*this);
      Returned = true;  // the write itself returns: the EC acts a moment later
      // Advancing by the full delay has to end the boot inside this call, so the failure after it
      // is reached only if the EC did not act.
      M->clock().Advance(EmbeddedController::kActionDelayNs);
      ADD_FAILURE() << C.Name << ": the boot went on";
    });
    EXPECT_TRUE(Returned) << C.Name;
    EXPECT_EQ(End.Kind, C.Expected) << C.Name;
    M->Reboot();
  }
  // Two of the three cases power off and one resets. The counters add up over the reboots between
  // the cases.
  EXPECT_EQ(Ec->PowerOffRequests(), 2u);
  EXPECT_EQ(Ec->ResetRequests(), 1u);
  // Other values of those bytes are plain EC RAM.
  BootEndRecord End = M->RunBoot([&] {
    // Each value is one above the one that acts, and ten times the delay passes without the boot
    // ending.
    WindowWrite(0x050, 0x0D);
    WindowWrite(0x05D, 0x05);
    M->clock().Advance(10 * EmbeddedController::kActionDelayNs);
  });
  EXPECT_EQ(End.Kind, BootEndKind::None);
}

TEST_F(EcModelTest, AResetTheHostStartsBeforeTheEcActsWins) {
  BootEndRecord End = M->RunBoot([&] {
    WindowWrite(0x05D, 0x04);
    // Writing 0x00 first makes the 0x06 a rising edge of the reset bit, which is what triggers the
    // reset.
    IoWrite8(0xCF9, 0x00);
    IoWrite8(0xCF9, 0x06);
  });
  EXPECT_EQ(End.Kind, BootEndKind::WarmReset);
  M->Reboot();
  End = M->RunBoot([&] { M->clock().Advance(10 * EmbeddedController::kActionDelayNs); });
  EXPECT_EQ(End.Kind, BootEndKind::None);  // the EC's pending request went with the reset
}

TEST_F(EcModelTest, HostMailboxRunsCommandsAfterItsBusyReads) {
  uint8_t Value = 0;
  // The first two reads of the command register still return 8; the third runs the command and
  // returns 0. RAM is unchanged until then.
  Ec->SetMailboxBusyReads(2);
  Ec->MailboxWrite(13, 0x62);
  Ec->MailboxWrite(14, 0xAB);
  Ec->MailboxWrite(12, 8);
  Ec->MailboxRead(12, &Value);
  EXPECT_EQ(Value, 8);
  Ec->MailboxRead(12, &Value);
  EXPECT_EQ(Value, 8);
  EXPECT_EQ(Ec->Ram(0x62), 0x00);
  Ec->MailboxRead(12, &Value);
  EXPECT_EQ(Value, 0);
  EXPECT_EQ(Ec->Ram(0x62), 0xAB);
  EXPECT_EQ(Ec->RamWrites().back().From, EmbeddedController::Via::HostMailbox);

  // With no busy reads the result of the RAM read, command 7, can be taken from register 14 at
  // once.
  Ec->SetMailboxBusyReads(0);
  Ec->MailboxWrite(13, 0x62);
  Ec->MailboxWrite(12, 7);
  Ec->MailboxRead(14, &Value);
  EXPECT_EQ(Value, 0xAB);
  Ec->MailboxWrite(12, 1);
  EXPECT_TRUE(Ec->MailboxClaimed());
  EXPECT_EQ(Ec->MailboxCommands(), (std::vector<uint8_t>{8, 7, 1}));

  Ec->SetMailboxStuck(true);
  Ec->MailboxWrite(12, 8);
  for (int I = 0; I < 5; I++) {
    Ec->MailboxRead(12, &Value);
    EXPECT_EQ(Value, 8);
  }
  // The registers are numbered 0 to 15, so 16 is the first one refused.
  EXPECT_FALSE(Ec->MailboxRead(16, &Value));
  EXPECT_FALSE(Ec->MailboxWrite(16, 0));
}

TEST_F(EcModelTest, SmbusCountsBeyondTheDataAreaAreClampedAndCounted) {
  std::vector<uint8_t> Seen;
  Ec->AttachSmbusTarget(0x08, [&](const std::vector<uint8_t> &Written, uint8_t) {
    Seen = Written;
    return std::vector<uint8_t>{};
  });
  Ec->SetRam(0xA9, 0x08);
  Ec->SetRam(0xAA, 0);
  // The count of 30 is more than the data area holds, so the target receives 21 bytes and one
  // overrun is counted.
  Ec->SetRam(0xAB, 30);
  // Writing the start byte from the host side launches the transaction, so target, command and
  // count must be set before it.
  WindowWrite(0xA8, 1);
  EXPECT_EQ(Seen.size(), 21u);
  EXPECT_EQ(Ec->SmbusOverruns(), 1u);
  // A start while the previous transaction runs is lost.
  WindowWrite(0xA8, 1);
  EXPECT_EQ(Ec->SmbusTransactions().size(), 1u);
  EXPECT_EQ(Ec->SmbusOverruns(), 2u);
}

TEST_F(EcModelTest, TickCounterRunsOnVirtualTimeAndWraps) {
  // Starts just below the 32-bit limit so that the following reads cross it; the unsigned
  // differences stay right over the wrap.
  Ec->SetTickCounter(0xFFFFFFFEu);
  uint32_t First = IoRead32(0xA14);
  uint32_t Second = IoRead32(0xA14);
  EXPECT_EQ(Second - First, 1u);  // one tick per read
  M->clock().Advance(5 * EmbeddedController::kTickNs);
  // Five ticks from the clock and one from the read itself make 6.
  EXPECT_EQ(IoRead32(0xA14) - Second, 6u);
  EXPECT_LT(IoRead32(0xA14), 0x10u);
  Ec->SetTickCounter(0x12345678);
  // The highest port holds the top byte, which the few ticks added by reads do not change.
  EXPECT_EQ(IoRead8(0xA17), 0x12);
  IoWrite32(0xA14, 0);  // the counter is the EC's
  EXPECT_GE(Ec->TickCounter(), 0x12345678u);
}

TEST_F(EcModelTest, HostInterfacePortsGoToOneModelEach) {
  struct Case {
    uint16_t Port;
    HostPortOwner Owner;
  };
  // The ports are chosen at and near the edges of the blocks, where a wrong range would show
  // first.
  const Case Defaults[] = {{0xA01, HostPortOwner::Ec},        {0xA03, HostPortOwner::Ec},
                           {0xA14, HostPortOwner::Ec},        {0xA1D, HostPortOwner::Ec},
                           {0xA20, HostPortOwner::SioGpio},   {0xA2A, HostPortOwner::SioGpio},
                           {0xA2D, HostPortOwner::SioGpio},   {0xA34, HostPortOwner::SioRuntime},
                           {0xA3F, HostPortOwner::SioRuntime}, {0xA4B, HostPortOwner::Ec},
                           {0xA4C, HostPortOwner::Ec},        {0xA50, HostPortOwner::None}};
  for (const Case &C : Defaults) EXPECT_EQ(Models.Ports->OwnerOf(C.Port), C.Owner) << std::hex << C.Port;

  // Bytes reach the model that owns them.
  IoWrite8(0xA4B, 0x0A);
  IoWrite8(0xA34, 0x82);
  IoWrite8(0xA22, 0x04);
  EXPECT_EQ(Ec->HostRegister(0x4B), 0x0A);
  EXPECT_EQ(Sio->BlockRead(SuperIo::Block::Runtime, 4), 0x82);
  EXPECT_EQ(IoRead8(0xA22), 0x04);
  // The alert input (GPIO + 1 bit 1) is active low and reads high until asserted.
  EXPECT_EQ(IoRead8(0xA21) & 0x02, 0x02);
  Sio->SetGpioInput(1, 0x02, 0x00);
  EXPECT_EQ(IoRead8(0xA21) & 0x02, 0x00);

  // A block moved onto EC ports leaves them to the EC; its old ports go quiet.
  Sio->SetRegister(SuperIo::kLdnGpio, 0x61, 0x10);  // GPIO base 0xA10
  EXPECT_EQ(Models.Ports->OwnerOf(0xA14), HostPortOwner::Ec);
  EXPECT_EQ(Models.Ports->OwnerOf(0xA22), HostPortOwner::None);
  EXPECT_EQ(IoRead8(0xA22), 0xFF);
  Sio->SetRegister(SuperIo::kLdnRuntime, 0x61, 0x28);  // runtime block 0xA28-0xA37
  // 0xA2C lies inside the moved block, while 0xA38 is the first port past its 16.
  EXPECT_EQ(Models.Ports->OwnerOf(0xA2C), HostPortOwner::SioRuntime);
  EXPECT_EQ(Models.Ports->OwnerOf(0xA38), HostPortOwner::None);
}

TEST_F(EcModelTest, PwrmPowerPolicyRegistersKeepTheirBitsOverAWarmReset) {
  // The hub is installed here because SetUp adds only the EC and Super-I/O.
  Hub &H = InstallHub(*M, HubProfile::Named("default"));
  MmioWrite32(0xFE000030, 0x0000C000);
  MmioWrite32(0xFE000034, 0x00000004);
  EXPECT_EQ(MmioRead32(0xFE000030), 0x0000C000u);
  EXPECT_EQ(H.pwrmPowerPolicy().Get(4, 4), 0x4u);
  M->Reset(ResetKind::Warm);
  EXPECT_EQ(MmioRead32(0xFE000034), 0x4u);
}

TEST_F(EcModelTest, ResetLockIsFoundThroughTheInstalledModels) {
  ASSERT_NE(InstalledEcSio(), nullptr);
  EXPECT_EQ(InstalledEcSio()->Ec, Ec);
  EXPECT_FALSE(InstalledEcSio()->ResetLocked());
  // Index 0x1C with value 0x02, through the Super-I/O's index and data ports, is what ResetLocked
  // reports.
  IoWrite8(0x2E, 0x1C);
  IoWrite8(0x2F, 0x02);
  EXPECT_TRUE(InstalledEcSio()->ResetLocked());
  // Replacing the machine drops the installed models. This has to stay last, since the fixture's
  // pointers belong to the previous machine.
  Machine::Create(BoardProfile::Default());
  EXPECT_EQ(InstalledEcSio(), nullptr);
}
