// The SMBus host controller and its PPI against the bus model: transactions,
// errors, address resolution with its HOB, host notify, and a platform PEIM
// that uses the PPI (and the ME PPI) as another module would.
#include "SiliconInitFixture.h"

#include <Devices/Hub/MePeer.h>
#include <Devices/Hub/Smbus.h>
#include <Guid/SmbusArpMapHob.h>
#include <Image.h>
#include <Library/HobLib.h>
#include <Ppi/MeHostInterface.h>

#include "SmbusUserPeim.h"

#include <cstring>

// Checks the SMBus driver through its PPI against a modelled bus, comparing both the returned
// status and what the model recorded. Start runs module entry and then the policy pass, and only
// after that does it locate the PPI, so a test calls it before it touches Ppi. Exec and Arp wrap
// PPI calls in Run and hand back the status; bus faults, slaves and ARP devices are set up
// directly on Bus. The last test does its own bring-up, because it needs ME policy data, and
// leaves the PPI calls to a separately loaded PEIM.
inline EFI_GUID gQxTestSmbusUserPeimFileGuid = {
    0x9d3a6f18, 0x52c4, 0x4b7e, {0xa0, 0xe1, 0x7c, 0x28, 0xf5, 0xb9, 0xd4, 0x63}};

namespace {

constexpr uint16_t kIoBase = 0xEFA0;
constexpr uint32_t kArpFlag = BIT1, kSpdWriteDisable = BIT3;

// Builds the policy block byte by byte: flags at offset 0, I/O base at 4, the count of reserved
// addresses at 7, the addresses from 8. There is room for 128 of them, and more would run past the
// vector. Addresses go in 8-bit form, so 7-bit 0x10 is passed as 0x20.
std::vector<uint8_t> SmbusBlock(uint32_t Flags, std::vector<uint8_t> Reserved = {}) {
  std::vector<uint8_t> F(8 + 128, 0);
  std::memcpy(&F[0], &Flags, 4);
  std::memcpy(&F[4], &kIoBase, 2);
  F[7] = uint8_t(Reserved.size());
  std::copy(Reserved.begin(), Reserved.end(), F.begin() + 8);
  return F;
}

// Lays the UDID out most significant byte first. Tag 1 therefore gives device id 0x1201 and
// vendor-specific id 0xDE000001. Capabilities is the leading byte, so it decides the ARP order
// before Tag does.
std::array<uint8_t, 16> Udid(uint8_t Capabilities, uint8_t Tag) {
  std::array<uint8_t, 16> U{};
  U[0] = Capabilities;
  U[1] = 0x01;
  U[2] = 0x80, U[3] = 0x86;   // vendor
  U[4] = 0x12, U[5] = Tag;    // device
  U[12] = 0xDE, U[15] = Tag;  // vendor-specific id
  return U;
}

class SmbusTest : public SiliconInitFixture {
protected:
  void SetUp() override {
    // The base fixture has to run first, since the bus is installed into its machine M.
    SiliconInitFixture::SetUp();
    Bus = &Host::InstallSmbus(*M);
  }
  void TearDown() override {
    // Drops the loaded PEIM before the base fixture is torn down; left to the member's destructor,
    // this would happen only after TearDown.
    Image.reset();
    SiliconInitFixture::TearDown();
  }
  // Entry and policy pass; the SMBus block first when wanted.
  void Start(uint32_t Flags = kArpFlag, std::vector<uint8_t> Reserved = {}, bool WithBlock = true) {
    // A failing ASSERT_ returns from Start only, not from the test that called it.
    ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
    Host::PolicyTableBuilder B;
    // Without this block the policy table says nothing about SMBus, and Flags and Reserved are
    // ignored.
    if (WithBlock) B.AddWithData(gSmbusPreMemConfigGuid, SmbusBlock(Flags, Reserved));
    // The other policy blocks are the same in every call, so tests that use Start differ only in
    // their SMBus policy.
    for (EFI_GUID *G : {&gMePreMemConfigGuid, &gPchGeneralPreMemConfigGuid, &gWatchdogPreMemConfigGuid,
                        &gPchPreMemConfig3Guid, &gPcieRootPortPreMemConfigGuid, &gPchDebugPreMemConfigGuid,
                        &gEventTimerPreMemConfigGuid, &gLpcPreMemConfigGuid, &gHsioCheckPreMemConfigGuid,
                        &gSataHsioTuningConfigGuid, &gPcieHsioTuningConfigGuid, &gPcieLinkPreMemConfigGuid}) {
      B.Add(*G, 256);
    }
    ASSERT_EQ(InstallPolicy(B.Build()).Kind, Host::BootEndKind::None);
    Ppi = Locate<EFI_PEI_SMBUS2_PPI>(&gEfiPeiSmbus2PpiGuid);
    ASSERT_NE(Ppi, nullptr);
  }
  // Address is the 7-bit form. Length is in/out: the buffer's size or the data count goes in, the
  // transferred or needed count comes back.
  EFI_STATUS Exec(uint8_t Address, uint8_t Command, EFI_SMBUS_OPERATION Op, bool Pec, UINTN *Length, void *Buffer) {
    EFI_SMBUS_DEVICE_ADDRESS A = {};
    A.SmbusDeviceAddress = Address;
    // No test expects EFI_ABORTED, so a call that never reaches the assignment below can't pass
    // for a real result.
    EFI_STATUS Status = EFI_ABORTED;
    Run([&] { Status = Ppi->Execute(Ppi, A, Command, Op, Pec, Length, Buffer); });
    return Status;
  }
  // U and A matter only when a single device is resolved; a whole-bus run takes them as null.
  EFI_STATUS Arp(BOOLEAN All, EFI_SMBUS_UDID *U = nullptr, EFI_SMBUS_DEVICE_ADDRESS *A = nullptr) {
    EFI_STATUS Status = EFI_ABORTED;
    Run([&] { Status = Ppi->ArpDevice(Ppi, All, U, A); });
    return Status;
  }
  // Copies out the data of each ARP map HOB, in list order. The search has to resume from
  // GET_NEXT_HOB, because GetNextGuidHob also matches the HOB it is given and would return the
  // same one for ever.
  std::vector<std::vector<uint8_t>> ArpHobs() const {
    std::vector<std::vector<uint8_t>> Out;
    for (VOID *H = GetNextGuidHob(&gSmbusArpMapHobGuid, Core->HobList()); H;
         H = GetNextGuidHob(&gSmbusArpMapHobGuid, GET_NEXT_HOB(H))) {
      auto *Data = static_cast<uint8_t *>(GET_GUID_HOB_DATA(H));
      Out.emplace_back(Data, Data + GET_GUID_HOB_DATA_SIZE(H));
    }
    return Out;
  }
  // The controller ends every transaction idle: status, aux status and aux control clear.
  void ExpectIdle() {
    // The mask leaves out bit 6 (0x40), so that bit may still be set in an idle controller.
    EXPECT_EQ(Bus->PeekRegister(0x00) & 0xBF, 0);
    EXPECT_EQ(Bus->PeekRegister(0x0C), 0);
    EXPECT_EQ(Bus->PeekRegister(0x0D), 0);
  }
  Host::Smbus *Bus = nullptr;
  // Null until Start has located it.
  EFI_PEI_SMBUS2_PPI *Ppi = nullptr;
  // Tests attach this by address. GoogleTest builds a new fixture for each test, so bytes and
  // counters don't carry over.
  Host::SmbusMemorySlave Slave;
  std::unique_ptr<Host::LoadedImage> Image;
};

TEST_F(SmbusTest, InitProgramsTheControllerAndPublishesThePpi) {
  Start(kArpFlag | kSpdWriteDisable);
  EXPECT_EQ(Bus->Config().Get(0x64, 4), 0x0A0A0000u);
  EXPECT_EQ(Bus->IoBase(), kIoBase);
  EXPECT_EQ(Bus->Config().Get(0x04, 2) & 1, 1u);
  // 0x19 is 0x10 + 0x08 + 0x01; bits 5 to 7 are not compared.
  EXPECT_EQ(Bus->HostConfig() & 0x1F, 0x19);  // SPD write disable, bit 3, host enable
  EXPECT_TRUE(SameGuid(Ppi->Identifier, gQxSmbusControllerIdGuid));
  ExpectIdle();
}

TEST_F(SmbusTest, EveryOperationReachesTheSlave) {
  Start();
  Bus->Attach(0x50, &Slave);
  // The XOR makes each byte differ from its own offset, so a driver that returned the offset would
  // be caught: offset 0x10 holds 0x4A.
  for (int I = 0; I < 256; I++) Slave.Bytes[I] = uint8_t(I ^ 0x5A);
  UINTN Length;
  uint8_t B[40] = {};

  // Quick commands carry no data, so null for both length and buffer is accepted here, unlike for
  // a read byte.
  EXPECT_EQ(Exec(0x50, 0, EfiSmbusQuickWrite, false, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Exec(0x50, 0, EfiSmbusQuickRead, false, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Slave.QuickWrites, 1u);
  EXPECT_EQ(Slave.QuickReads, 1u);

  B[0] = 0x10, Length = 5;  // send byte sets the pointer; receive byte reads there
  EXPECT_EQ(Exec(0x50, 0, EfiSmbusSendByte, false, &Length, B), EFI_SUCCESS);
  // Five bytes were offered but a send byte moves one, and Length is corrected to say so.
  EXPECT_EQ(Length, 1u);
  Length = 1;
  EXPECT_EQ(Exec(0x50, 0, EfiSmbusReceiveByte, false, &Length, B), EFI_SUCCESS);
  EXPECT_EQ(B[0], 0x10 ^ 0x5A);

  B[0] = 0xC3, Length = 1;
  EXPECT_EQ(Exec(0x50, 0x20, EfiSmbusWriteByte, false, &Length, B), EFI_SUCCESS);
  EXPECT_EQ(Slave.Bytes[0x20], 0xC3);
  B[0] = 0, Length = 1;
  // The one transfer in this test with packet error checking on; the value must come back the
  // same.
  EXPECT_EQ(Exec(0x50, 0x20, EfiSmbusReadByte, true, &Length, B), EFI_SUCCESS);
  EXPECT_EQ(B[0], 0xC3);

  // Words travel low byte first: 0x1234 puts 0x34 at offset 0x30 and 0x12 at 0x31.
  B[0] = 0x34, B[1] = 0x12, Length = 2;
  EXPECT_EQ(Exec(0x50, 0x30, EfiSmbusWriteWord, false, &Length, B), EFI_SUCCESS);
  EXPECT_EQ(Slave.Bytes[0x30], 0x34);
  EXPECT_EQ(Slave.Bytes[0x31], 0x12);
  B[0] = B[1] = 0, Length = 2;
  EXPECT_EQ(Exec(0x50, 0x30, EfiSmbusReadWord, false, &Length, B), EFI_SUCCESS);
  EXPECT_EQ(B[0] | (B[1] << 8), 0x1234);
  // Sends 0xF00F and expects 0x0FF0 in the same two bytes; since the reply differs from the
  // request, an untouched buffer would fail.
  B[0] = 0x0F, B[1] = 0xF0, Length = 2;
  EXPECT_EQ(Exec(0x50, 0x40, EfiSmbusProcessCall, false, &Length, B), EFI_SUCCESS);
  EXPECT_EQ(B[0] | (B[1] << 8), 0x0FF0);

  for (int I = 0; I < 5; I++) B[I] = uint8_t(0xA0 + I);
  Length = 5;
  EXPECT_EQ(Exec(0x50, 0x60, EfiSmbusWriteBlock, false, &Length, B), EFI_SUCCESS);
  EXPECT_EQ(Slave.LastBlockWritten, (std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4}));
  Slave.Block = {9, 8, 7};
  // For a block read, Length goes in as the room available and comes back as the slave's own
  // count, here 3.
  Length = 32;
  EXPECT_EQ(Exec(0x50, 0, EfiSmbusReadBlock, false, &Length, B), EFI_SUCCESS);
  EXPECT_EQ(Length, 3u);
  EXPECT_EQ(std::vector<uint8_t>(B, B + 3), Slave.Block);

  // The slave still holds the block {9, 8, 7}, so the reply must replace the three request bytes
  // in B.
  B[0] = 1, B[1] = 2, B[2] = 3, Length = 3;
  EXPECT_EQ(Exec(0x50, 0x70, EfiSmbusBWBRProcessCall, false, &Length, B), EFI_SUCCESS);
  EXPECT_EQ(Slave.LastBlockWritten, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(Length, 3u);
  EXPECT_EQ(std::vector<uint8_t>(B, B + 3), Slave.Block);
  ExpectIdle();
}

TEST_F(SmbusTest, ReadByteOfSeveralBytesIsAnI2cRead) {
  Start();
  Bus->Attach(0x50, &Slave);
  for (int I = 0; I < 256; I++) Slave.Bytes[I] = uint8_t(I);
  for (UINTN Want : {2u, 3u, 7u}) {
    uint8_t B[8];
    // The 0xEE fill shows any byte written past the requested count; even the 7-byte read leaves
    // B[7] to check.
    std::memset(B, 0xEE, sizeof B);
    UINTN Length = Want;
    EXPECT_EQ(Exec(0x50, 0x80, EfiSmbusReadByte, false, &Length, B), EFI_SUCCESS) << Want;
    for (UINTN I = 0; I < Want; I++) EXPECT_EQ(B[I], 0x80 + I) << Want;
    for (UINTN I = Want; I < sizeof B; I++) EXPECT_EQ(B[I], 0xEE) << Want;
    // However many bytes are wanted, the last logged transaction is a single I2C read, not a
    // series of byte reads.
    EXPECT_EQ(Bus->Log.back(), "i2c-read rd 0x50 cmd 0x80 pec 0 -> ok");
    ExpectIdle();
  }
  UINTN Length = 3;
  uint8_t B[3];
  // Taken before the three refused calls, so the check at the end proves that none of them reached
  // the bus.
  size_t Started = Bus->Started;
  // Several bytes together with PEC is unsupported, although a one-byte read with PEC works.
  EXPECT_EQ(Exec(0x50, 0x80, EfiSmbusReadByte, true, &Length, B), EFI_UNSUPPORTED);
  Length = 257;
  EXPECT_EQ(Exec(0x50, 0x80, EfiSmbusReadByte, false, &Length, B), EFI_INVALID_PARAMETER);
  Length = 0;
  EXPECT_EQ(Exec(0x50, 0x80, EfiSmbusReadByte, false, &Length, B), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Bus->Started, Started);
}

TEST_F(SmbusTest, ArgumentFaultsStartNothingAndLeaveTheControllerClear) {
  Start();
  Bus->Attach(0x50, &Slave);
  uint8_t B[40];
  UINTN Length;
  struct Case { EFI_SMBUS_OPERATION Op; bool Pec; UINTN Length; EFI_STATUS Want; };
  // Fixed-size reads with too little room give EFI_BUFFER_TOO_SMALL, while block lengths outside 1
  // to 32 give EFI_INVALID_PARAMETER. Operation 12 is the first value past the enumeration, whose
  // last member is EfiSmbusBWBRProcessCall.
  for (const Case &C : {Case{EfiSmbusQuickRead, true, 0, EFI_UNSUPPORTED}, Case{EfiSmbusQuickWrite, true, 0, EFI_UNSUPPORTED},
                        Case{EfiSmbusReceiveByte, false, 0, EFI_BUFFER_TOO_SMALL},
                        Case{EfiSmbusReadWord, false, 1, EFI_BUFFER_TOO_SMALL},
                        Case{EfiSmbusReadBlock, false, 0, EFI_INVALID_PARAMETER},
                        Case{EfiSmbusWriteBlock, false, 33, EFI_INVALID_PARAMETER},
                        Case{EfiSmbusBWBRProcessCall, false, 33, EFI_INVALID_PARAMETER},
                        Case{EFI_SMBUS_OPERATION(12), false, 1, EFI_INVALID_PARAMETER}}) {
    Length = C.Length;
    EXPECT_EQ(Exec(0x50, 0, C.Op, C.Pec, &Length, B), C.Want) << C.Op;
    ExpectIdle();
  }
  EXPECT_EQ(Exec(0x50, 0, EfiSmbusReadByte, false, nullptr, B), EFI_INVALID_PARAMETER);
  Length = 1;
  EXPECT_EQ(Exec(0x50, 0, EfiSmbusReadByte, false, &Length, nullptr), EFI_INVALID_PARAMETER);
  // Covers the table and both null-pointer calls, and also shows that bring-up itself starts no
  // transaction.
  EXPECT_EQ(Bus->Started, 0u);
}

TEST_F(SmbusTest, DeviceBlockCountsLargerThanTheRoomNeverOverrunTheBuffer) {
  Start();
  Bus->Attach(0x50, &Slave);
  // The slave offers 20 bytes and the caller has room for 16.
  Slave.Block = std::vector<uint8_t>(20, 0x77);
  uint8_t B[32];
  std::memset(B, 0xEE, sizeof B);
  UINTN Length = 16;
  EXPECT_EQ(Exec(0x50, 0, EfiSmbusReadBlock, false, &Length, B), EFI_BUFFER_TOO_SMALL);
  // The needed size is reported, so a caller can retry with a larger buffer.
  EXPECT_EQ(Length, 20u);
  // Nothing is copied on this failure, not even the 16 bytes that would have fitted.
  for (uint8_t V : B) EXPECT_EQ(V, 0xEE);

  // Block process call: 12 bytes back for a 4-byte buffer (12 + 4 is within 32).
  Slave.Block = std::vector<uint8_t>(12, 0x66);
  B[0] = B[1] = B[2] = B[3] = 1;
  Length = 4;
  EXPECT_EQ(Exec(0x50, 0, EfiSmbusBWBRProcessCall, false, &Length, B), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Length, 12u);
  // Starts at 4, because the first four bytes hold the caller's own request.
  for (size_t I = 4; I < sizeof B; I++) EXPECT_EQ(B[I], 0xEE) << I;
  // A reply of zero bytes ends in the same status as one that is too long.
  Slave.Block.clear();
  Length = 4;
  EXPECT_EQ(Exec(0x50, 0, EfiSmbusBWBRProcessCall, false, &Length, B), EFI_BUFFER_TOO_SMALL);
  ExpectIdle();
}

TEST_F(SmbusTest, BusFaultsGiveTheirStatuses) {
  Start();
  Bus->Attach(0x50, &Slave);
  uint8_t B[2] = {};
  UINTN Length = 1;
  EXPECT_EQ(Exec(0x51, 0, EfiSmbusReadByte, false, &Length, B), EFI_DEVICE_ERROR);  // nobody answers
  ExpectIdle();
  // With PEC on, a checksum mismatch has a status of its own, distinct from the device error of an
  // address that doesn't answer.
  Bus->PecErrors = 1;
  EXPECT_EQ(Exec(0x50, 0, EfiSmbusReadByte, true, &Length, B), EFI_CRC_ERROR);
  ExpectIdle();

  Bus->Collisions = 2;  // two collisions are retried
  uint32_t Before = Bus->Started;
  EXPECT_EQ(Exec(0x50, 0, EfiSmbusReadByte, false, &Length, B), EFI_SUCCESS);
  // Two collided attempts and the one that succeeds.
  EXPECT_EQ(Bus->Started - Before, 3u);
  Bus->Collisions = 5;  // the third ends it
  Before = Bus->Started;
  EXPECT_EQ(Exec(0x50, 0, EfiSmbusReadByte, false, &Length, B), EFI_DEVICE_ERROR);
  // Five collisions are queued but only three starts happen, so three attempts are the limit.
  EXPECT_EQ(Bus->Started - Before, 3u);
  // The three attempts leave two of the five collisions over; without this reset they would
  // disturb the transactions below.
  Bus->Collisions = 0;
  ExpectIdle();

  // Here the controller can't be obtained at all; the next case is one that stays busy. Both waits
  // are bounded and end in a timeout.
  Bus->OwnedElsewhere = true;
  EXPECT_EQ(Exec(0x50, 0, EfiSmbusReadByte, false, &Length, B), EFI_TIMEOUT);
  Bus->OwnedElsewhere = false;
  Bus->StuckBusy = true;
  EXPECT_EQ(Exec(0x50, 0, EfiSmbusReadByte, false, &Length, B), EFI_TIMEOUT);
  Bus->StuckBusy = false;

  Bus->NeverCompletes = true;
  uint64_t T0 = M->clock().Now();
  EXPECT_EQ(Exec(0x50, 0, EfiSmbusReadByte, false, &Length, B), EFI_TIMEOUT);
  // The clock counts nanoseconds, so 100,000 polls of 10 us come to 1,000,000,000. Three full
  // waits would reach the upper bound, so passing also shows that a timeout is not retried like a
  // collision.
  uint64_t Waited = M->clock().Now() - T0;
  EXPECT_GE(Waited, 1'000'000'000ull);  // 100,000 polls 10 us apart
  EXPECT_LT(Waited, 3'000'000'000ull);
}

TEST_F(SmbusTest, ControllerWithoutItsPolicyBlockStaysOffAndOffersNoArp) {
  Start(0, {}, /*WithBlock=*/false);
  EXPECT_EQ(Bus->IoBase(), 0);  // no I/O base: the controller does not decode
  uint8_t B[1];
  UINTN Length = 1;
  EXPECT_EQ(Exec(0x50, 0, EfiSmbusReadByte, false, &Length, B), EFI_TIMEOUT);
  EXPECT_EQ(Arp(TRUE), EFI_UNSUPPORTED);
  UINTN MapLength = 0;
  EFI_SMBUS_DEVICE_MAP *Map = nullptr;
  EXPECT_EQ(Ppi->GetArpMap(Ppi, &MapLength, &Map), EFI_UNSUPPORTED);
  // The null callback would be an invalid parameter on a working controller; here the lack of ARP
  // support is reported first.
  EXPECT_EQ(Ppi->Notify(Ppi, {}, 0, nullptr), EFI_UNSUPPORTED);
}

TEST_F(SmbusTest, WholeBusArpAssignsFreeAddressesAndRecordsTheFirstMapInAHob) {
  // The policy holds 8-bit addresses, so 0x20 stands for 7-bit 0x10 and the first address free to
  // assign becomes 0x11.
  Start(kArpFlag, {0x20});  // the platform reserves 7-bit 0x10
  // The devices are added out of UDID order, so the addresses below follow from arbitration and
  // not from the order of these calls.
  auto &Dynamic = Bus->AddArpDevice(Udid(0xC0, 2));
  auto &Fixed = Bus->AddArpDevice(Udid(0x00, 3), 0x50, true);  // keeps 0x50 although it is reserved
  // The slave answers behind this device, which lets the read further down prove that the assigned
  // address works.
  auto &Second = Bus->AddArpDevice(Udid(0x40, 1), 0x7F, false, &Slave);
  Slave.Bytes[0] = 0x42;
  EXPECT_EQ(Arp(TRUE), EFI_SUCCESS);
  // Lowest UDID wins each round: Fixed (capabilities 0), then Second, then Dynamic.
  EXPECT_EQ(Fixed.Address, 0x50);
  EXPECT_TRUE(Fixed.AddressValid);
  EXPECT_EQ(Second.Address, 0x11);
  EXPECT_EQ(Dynamic.Address, 0x12);
  UINTN Length = 0;
  EFI_SMBUS_DEVICE_MAP *Map = nullptr;
  ASSERT_EQ(Ppi->GetArpMap(Ppi, &Length, &Map), EFI_SUCCESS);
  // Entries appear in the order the devices were resolved: 0x50, 0x11, 0x12.
  ASSERT_EQ(Length, 3 * sizeof(EFI_SMBUS_DEVICE_MAP));
  EXPECT_EQ(Map[0].SmbusDeviceAddress.SmbusDeviceAddress, 0x50u);
  EXPECT_EQ(Map[1].SmbusDeviceAddress.SmbusDeviceAddress, 0x11u);
  EXPECT_EQ(Map[1].SmbusDeviceUdid.DeviceId, 0x1201);
  EXPECT_EQ(Map[1].SmbusDeviceUdid.VendorId, 0x8086);
  EXPECT_EQ(Map[1].SmbusDeviceUdid.VendorSpecificId, 0xDE000001u);
  EXPECT_EQ(Map[1].SmbusDeviceUdid.DeviceCapabilities, 0x40);
  auto Hobs = ArpHobs();
  ASSERT_EQ(Hobs.size(), 1u);
  // Three entries of 20 bytes make 60, which HOB alignment rounds up to 64; hence a lower bound
  // and not an exact size.
  ASSERT_GE(Hobs[0].size(), 60u);  // the HOB data is padded to 8 bytes
  // The address struct is a UINTN bit-field, so a map entry in memory can be wider than the 20
  // bytes used in the HOB. The parts are compared one by one for that reason: entry 1 starts at
  // byte 20, its UDID at 24.
  for (int I = 0; I < 3; I++) {  // packed: the 32-bit address, then the UDID
    uint32_t Address = Map[I].SmbusDeviceAddress.SmbusDeviceAddress;
    EXPECT_EQ(std::memcmp(&Hobs[0][20 * I], &Address, 4), 0) << I;
    EXPECT_EQ(std::memcmp(&Hobs[0][20 * I + 4], &Map[I].SmbusDeviceUdid, 16), 0) << I;
  }
  // The resolved device answers at its new address.
  uint8_t B[1] = {};
  UINTN One = 1;
  EXPECT_EQ(Exec(0x11, 0, EfiSmbusReadByte, false, &One, B), EFI_SUCCESS);
  EXPECT_EQ(B[0], 0x42);

  // A later resolution gives known devices their addresses back, adds the
  // new one, and builds no second HOB.
  auto &Late = Bus->AddArpDevice(Udid(0xC0, 9));
  EXPECT_EQ(Arp(TRUE), EFI_SUCCESS);
  // Map and Length are fetched again, since the earlier values describe the three-device map.
  ASSERT_EQ(Ppi->GetArpMap(Ppi, &Length, &Map), EFI_SUCCESS);
  EXPECT_EQ(Length, 4 * sizeof(EFI_SMBUS_DEVICE_MAP));
  EXPECT_EQ(Second.Address, 0x11);
  EXPECT_EQ(Dynamic.Address, 0x12);
  // Its UDID sorts after Dynamic's (same capabilities, tag 9 against 2), and 0x10 to 0x12 are
  // reserved or taken.
  EXPECT_EQ(Late.Address, 0x13);
  EXPECT_EQ(ArpHobs().size(), 1u);
}

TEST_F(SmbusTest, WholeBusArpWithoutDevicesSucceedsWithAnEmptyMap) {
  Start();
  EXPECT_EQ(Arp(TRUE), EFI_SUCCESS);
  // Starts non-zero, so the 0 expected below must have been written by the call.
  UINTN Length = 99;
  EFI_SMBUS_DEVICE_MAP *Map = nullptr;
  EXPECT_EQ(Ppi->GetArpMap(Ppi, &Length, &Map), EFI_SUCCESS);
  EXPECT_EQ(Length, 0u);
  // An empty map is a success but leaves no HOB behind.
  EXPECT_TRUE(ArpHobs().empty());
}

TEST_F(SmbusTest, ADeviceThatNeverTakesItsAddressDoesNotHoldTheBoot) {
  Start();
  auto &Stubborn = Bus->AddArpDevice(Udid(0xC0, 1));
  Stubborn.FailAssign = true;
  EXPECT_EQ(Arp(TRUE), EFI_DEVICE_ERROR);
  // A device that never accepts its address answers again in each round. The driver stops after 16
  // rounds and reports an error instead of looping for ever.
  EXPECT_EQ(Stubborn.UdidReads, 16u);
  EXPECT_TRUE(ArpHobs().empty());
}

TEST_F(SmbusTest, ArpOfOneDeviceTakesTheLowestFreeAddressAndKeepsTheOtherBits) {
  Start();
  auto &Device = Bus->AddArpDevice(Udid(0xC0, 4));
  EFI_SMBUS_UDID U = {};
  // The same identity that Udid(0xC0, 4) gives the device, written as struct fields instead of
  // bytes.
  U.DeviceCapabilities = 0xC0, U.VendorRevision = 1, U.VendorId = 0x8086, U.DeviceId = 0x1204;
  U.VendorSpecificId = 0xDE000004u;
  EFI_SMBUS_DEVICE_ADDRESS A;
  // All ones, so that any bit the call clears outside the 7-bit address field shows up.
  UINTN Raw = ~UINTN(0);
  std::memcpy(&A, &Raw, sizeof A);
  // Both pointers are required for a single device. These refused calls use up no address, as the
  // valid one after them still gets 0x10.
  EXPECT_EQ(Arp(FALSE, &U, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Arp(FALSE, nullptr, &A), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Arp(FALSE, &U, &A), EFI_SUCCESS);
  std::memcpy(&Raw, &A, sizeof A);
  // Only the low seven bits change: the value ends in 0x90, which is 0x80 kept plus 0x10 assigned.
  EXPECT_EQ(Raw, (~UINTN(0) & ~UINTN(0x7F)) | 0x10);
  EXPECT_EQ(Device.Address, 0x10);
  EXPECT_EQ(ArpHobs().size(), 1u);
  // A UDID nobody owns is not acknowledged.
  U.DeviceId = 0x9999;
  EXPECT_EQ(Arp(FALSE, &U, &A), EFI_DEVICE_ERROR);
}

// Kept outside the fixture because the callbacks are plain functions and get no context pointer.
// Entries are in decimal: 0x2C and 0x1234 become "44 4660".
std::vector<std::string> gNotified;
EFI_STATUS EFIAPI NotifyA(CONST EFI_PEI_SMBUS2_PPI *, EFI_SMBUS_DEVICE_ADDRESS A, UINTN Data) {
  gNotified.push_back("A " + std::to_string(A.SmbusDeviceAddress) + " " + std::to_string(Data));
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NotifyB(CONST EFI_PEI_SMBUS2_PPI *, EFI_SMBUS_DEVICE_ADDRESS A, UINTN Data) {
  gNotified.push_back("B " + std::to_string(A.SmbusDeviceAddress) + " " + std::to_string(Data));
  return EFI_SUCCESS;
}

TEST_F(SmbusTest, HostNotifyCallsMatchingCallbacksInRegistrationOrder) {
  Start();
  Bus->Attach(0x50, &Slave);
  EFI_SMBUS_DEVICE_ADDRESS A = {};
  A.SmbusDeviceAddress = 0x2C;
  Run([&] {
    // 0x11234 matches a notification of 0x1234, and the callback is given 0x1234 (4660), not the
    // registered value.
    EXPECT_EQ(Ppi->Notify(Ppi, A, 0x10000 | 0x1234, NotifyA), EFI_SUCCESS);  // only the low 16 bits compare
    EXPECT_EQ(Ppi->Notify(Ppi, A, 0x1234, NotifyB), EFI_SUCCESS);
    EXPECT_EQ(Ppi->Notify(Ppi, A, 0x5555, NotifyB), EFI_SUCCESS);
    EXPECT_EQ(Ppi->Notify(Ppi, A, 0, nullptr), EFI_INVALID_PARAMETER);
  });
  EXPECT_TRUE(gNotified.empty());
  // Nothing is delivered yet; the notification waits until the driver next looks, which here is at
  // the end of an unrelated byte read.
  Bus->InjectHostNotify(0x2C, 0x1234);
  uint8_t B[1];
  UINTN Length = 1;
  EXPECT_EQ(Exec(0x50, 0, EfiSmbusReadByte, false, &Length, B), EFI_SUCCESS);
  // The third registration has the same address but data 0x5555, so it is not called.
  EXPECT_EQ(gNotified, (std::vector<std::string>{"A 44 4660", "B 44 4660"}));
  EXPECT_EQ(Bus->PeekRegister(0x10) & 1, 0);  // acknowledged
  // Registering runs the check at once.
  Bus->InjectHostNotify(0x2C, 0x5555);
  Run([&] { EXPECT_EQ(Ppi->Notify(Ppi, A, 7, NotifyA), EFI_SUCCESS); });
  // The pending 0x5555 (21845) goes to NotifyB, registered earlier, although the call that
  // triggers delivery registers NotifyA for 7.
  EXPECT_EQ(gNotified.back(), "B 44 21845");
  Run([&] {
    // Four registrations are held already, so these fill slots five to eight and the ninth is
    // refused. Data 7 with NotifyA is a duplicate and still takes its own slot; the null callback
    // above took none.
    for (int I = 4; I < 8; I++) EXPECT_EQ(Ppi->Notify(Ppi, A, I, NotifyA), EFI_SUCCESS);
    EXPECT_EQ(Ppi->Notify(Ppi, A, 9, NotifyA), EFI_OUT_OF_RESOURCES);
  });
}

TEST_F(SmbusTest, APlatformPeimUsesTheSmbusAndMePpis) {
  Host::MePeer &Peer = Host::InstallMePeer(*M);
  (void)Peer;
  auto &Device = Bus->AddArpDevice(Udid(0xC0, 5), 0x7F, false, &Slave);
  // Byte 0 is what the PEIM reads as a byte; bytes 2 and 3 form its word, low byte first: 0x1122.
  Slave.Bytes[0] = 0x91, Slave.Bytes[2] = 0x22, Slave.Bytes[3] = 0x11;
  // The ME policy block asks for HECI at a fixed BAR (flags bit 0).
  ASSERT_EQ(RunEntry().Kind, Host::BootEndKind::None);
  // Built here and not through Start, because the ME block needs real contents. Ppi therefore
  // stays null in this test.
  Host::PolicyTableBuilder B;
  B.AddWithData(gSmbusPreMemConfigGuid, SmbusBlock(kArpFlag));
  // Flags at offset 0 and the 32-bit BAR at offset 4; the rest stays zero.
  std::vector<uint8_t> Me(16, 0);
  Me[0] = 1;
  uint32_t Bar = 0xFE800000u;
  std::memcpy(&Me[4], &Bar, 4);
  B.AddWithData(gMePreMemConfigGuid, Me);
  for (EFI_GUID *G : {&gPchGeneralPreMemConfigGuid, &gWatchdogPreMemConfigGuid, &gPchPreMemConfig3Guid,
                      &gPcieRootPortPreMemConfigGuid, &gPchDebugPreMemConfigGuid, &gEventTimerPreMemConfigGuid,
                      &gLpcPreMemConfigGuid, &gHsioCheckPreMemConfigGuid, &gSataHsioTuningConfigGuid,
                      &gPcieHsioTuningConfigGuid, &gPcieLinkPreMemConfigGuid}) {
    B.Add(*G, 256);
  }
  ASSERT_EQ(InstallPolicy(B.Build()).Kind, Host::BootEndKind::None);

  Host::FirmwareVolume Volume = Host::FirmwareVolume::FromFolder(QX_IMAGE_DIR);
  // The PEIM is picked from the volume by its file GUID, which must match the one declared at the
  // top.
  ASSERT_EQ(Host::LoadImage(Volume, gQxTestSmbusUserPeimFileGuid, Image), EFI_SUCCESS);
  auto Entry = Image->EntryAs<EFI_PEIM_ENTRY_POINT2>();
  EFI_STATUS Status = EFI_ABORTED;
  Run([&] { Status = Core->RunPeim({"QxTestSmbusUserPeim", gQxTestSmbusUserPeimFileGuid, Entry}); });
  ASSERT_EQ(Status, EFI_SUCCESS);
  VOID *Hob = GetNextGuidHob(&gQxSmbusUserResultHobGuid, Core->HobList());
  ASSERT_NE(Hob, nullptr);
  QX_SMBUS_USER_RESULT R;
  // The record is copied out of the HOB, so the checks work on a local struct with the PEIM's
  // packed layout.
  std::memcpy(&R, GET_GUID_HOB_DATA(Hob), sizeof R);
  EXPECT_EQ(R.ArpStatus, EFI_SUCCESS);
  EXPECT_EQ(R.MapStatus, EFI_SUCCESS);
  EXPECT_EQ(R.MapEntries, 1u);
  // With no reserved addresses in the policy, the only device gets the lowest assignable one.
  EXPECT_EQ(R.FirstAddress, 0x10);
  EXPECT_EQ(Device.Address, 0x10);
  EXPECT_EQ(R.ByteStatus, EFI_SUCCESS);
  EXPECT_EQ(R.ByteValue, 0x91);
  EXPECT_EQ(R.WordStatus, EFI_SUCCESS);
  EXPECT_EQ(R.WordValue, 0x1122);
  EXPECT_EQ(R.MeModeStatus, EFI_SUCCESS);
  EXPECT_EQ(R.MeMode, uint32_t(ME_MODE_NORMAL));
  EXPECT_EQ(R.MeStatusStatus, EFI_SUCCESS);
  EXPECT_EQ(R.HsioStatus, EFI_SUCCESS);
  EXPECT_EQ(R.HsioTableId, 0x2D00);
  // The test never calls ArpDevice itself, so this HOB comes from the PEIM's call.
  EXPECT_EQ(ArpHobs().size(), 1u);
}

}  // namespace
