// The EC value commands as the operating system sends them through the
// platform's command dispatcher.
#include <Testing/PlatformSmmFixture.h>

#include <HostMachine.h>
#include <Protocol/PlatformCommandDispatch.h>

#include <cstring>

// Runs the SMM driver on a simulated platform and checks what each command leaves in the result
// code and the buffer. A test first calls Load, which installs the protocols, enters the driver
// and allocates Buffer; Call then sends a command through the dispatcher. Results are compared as
// raw numbers: 0 is done, 4 class not served, 5 wrong sizes, 6 refused. EcWordTap sits in front of
// the EC's I/O window to change the value between two reads.
EFI_STATUS EFIAPI EcValueEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI EcWordCommandHandler(UINT32 Class, UINT32 Id, UINT32 InSize, UINT32 OutSize, UINT8 *Buffer,
                                       UINT32 *Result);

namespace {

class EcValueTest : public PlatformSmmTest {
protected:
  // Protocols go in before Enter because the entry looks each one up only once. The flag is
  // installed on the DXE side, where gBS finds it, and the dispatcher on the SMM side, where gSmst
  // does; nullopt leaves the flag out.
  void Load(std::optional<uint8_t> Flag) {
    if (Flag) Host::InstallPlatformFlagByte(*Dxe, *Flag);
    Host::InstallPlatformCommandDispatch(*Core);
    ASSERT_EQ(Enter(EcValueEntry), EFI_SUCCESS);
    // The operating system's buffer: ordinary memory outside SMRAM.
    Buffer = static_cast<uint8_t *>(HostAllocatePool(16));
    // 0xAA exposes stray writes. It also makes byte 0 nonzero, which the EC word handler refuses
    // as already fetched, so tests of that command must clear byte 0 first.
    std::memset(Buffer, 0xAA, 16);
  }
  // The handlers report a refusal through Result and still return EFI_SUCCESS, so both statuses
  // must be success even for a refused command.
  Host::PlatformCommandOutcome Call(uint32_t Class, uint32_t Id, uint32_t InSize, uint32_t OutSize,
                                    void *Data) {
    Host::PlatformCommandOutcome Outcome = Host::CallPlatformCommand(*Core, Class, Id, InSize, OutSize, Data);
    EXPECT_EQ(Outcome.Communicate, EFI_SUCCESS);
    EXPECT_EQ(Outcome.Status, EFI_SUCCESS);
    return Outcome;
  }
  uint8_t *Buffer = nullptr;
};

TEST_F(EcValueTest, EntryNeedsTheDispatcherAndRegistersThreeCommands) {
  EXPECT_EQ(Enter(EcValueEntry), EFI_NOT_FOUND);
  Load(1);
  // The entry that failed above returned before registering, so the three are (1, 17), (1, 40) and
  // (2, 40) from Load.
  EXPECT_EQ(Host::PlatformSmm().Commands.size(), 3u);
}

TEST_F(EcValueTest, EcWordIsFetchedOnceIntoTheHighByte) {
  Load(1);
  Ec->SetRam(0x62C, 0x34);
  Ec->SetRam(0x62D, 0x12);
  Buffer[0] = 0;
  Buffer[1] = 0x77;
  // The word is 0x1234; only its high byte, 0x12, goes to byte 1, and byte 0 becomes the fetched
  // mark.
  EXPECT_EQ(Call(1, 40, 2, 2, Buffer).Result, 0u);
  EXPECT_EQ(Buffer[0], 1);
  EXPECT_EQ(Buffer[1], 0x12);
  // The same buffer again: the value was already fetched.
  Ec->SetRam(0x62D, 0x56);
  // Byte 0 is still 1 from the first call, so the handler refuses before it reads the new 0x56.
  EXPECT_EQ(Call(1, 40, 2, 2, Buffer).Result, 6u);
  EXPECT_EQ(Buffer[1], 0x12);
}

// Counts the host's reads of EC RAM 0x62D through the window and lets the EC
// change the value right after the first one.
class EcWordTap : public Host::Device {
public:
  EcWordTap(Host::EmbeddedController &Ec, uint8_t NewHigh) : Device("ec-word-tap"), mEc(Ec), mNewHigh(NewHigh) {}
  uint32_t IoRead(uint32_t Offset, uint32_t Width) override {
    uint32_t Value = mEc.WindowPorts().IoRead(Offset, Width);
    // Offset 0x2D on page 6 is EC RAM 0x62D. Value was fetched before the change, so the first
    // read returns the old byte and later ones the new.
    if (Offset == 0x2D && mEc.Page() == 6 && ++HighReads == 1) mEc.SetRam(0x62D, mNewHigh);
    return Value;
  }
  void IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) override {
    mEc.WindowPorts().IoWrite(Offset, Width, Value);
  }
  uint32_t HighReads = 0;

private:
  Host::EmbeddedController &mEc;
  uint8_t mNewHigh;
};

TEST_F(EcValueTest, AValueTheEcChangesMeanwhileIsReadAThirdTime) {
  Load(1);
  Ec->SetRam(0x62C, 0x34);
  Ec->SetRam(0x62D, 0x12);
  // With 0x12 nothing really changes and two reads agree. With 0x13 the reads give 0x1234, then
  // 0x1334, so a third is made and taken.
  for (uint8_t NewHigh : {uint8_t(0x12), uint8_t(0x13)}) {
    auto &Tap = M->AddDevice<EcWordTap>(*Ec, NewHigh);
    // The tap takes over the port range the EC window held; the end of the loop hands it back so
    // the next pass can do the same.
    M->router().Release(&Ec->WindowPorts());
    M->router().ClaimIo(0x900, 0x100, &Tap);
    Buffer[0] = 0;
    EXPECT_EQ(Call(1, 40, 2, 2, Buffer).Result, 0u);
    // Two agreeing reads are taken; after a change the third read is.
    EXPECT_EQ(Buffer[1], NewHigh);
    EXPECT_EQ(Tap.HighReads, NewHigh == 0x12 ? 2u : 3u);
    M->router().Release(&Tap);
    M->router().ClaimIo(0x900, 0x100, &Ec->WindowPorts());
  }
}

TEST_F(EcValueTest, RefusedAndUnservedRequestsLeaveTheBufferAlone) {
  Load(1);
  Buffer[0] = 0;
  EXPECT_EQ(Call(2, 40, 2, 2, Buffer).Result, 6u);
  EXPECT_EQ(Call(1, 40, 2, 2, nullptr).Result, 6u);
  UINT32 Result = 0xFF;
  // Called directly because the driver registers no command of class 3. The 0xFF start value shows
  // that the handler sets Result itself.
  EXPECT_EQ(EcWordCommandHandler(3, 40, 2, 2, Buffer, &Result), EFI_SUCCESS);
  EXPECT_EQ(Result, 4u);
  EXPECT_EQ(Buffer[0], 0);
  EXPECT_EQ(Buffer[1], 0xAA);
}

TEST_F(EcValueTest, EcWordSizesThatDoNotFitAreRefusedBeforeTheBufferIsTouched) {
  Load(1);
  Ec->SetRam(0x62D, 0x12);
  // {0, 2} has no input byte for the mark, {2, 1} and {2, 0} lack room for the value, and {0, 0}
  // fails both limits.
  struct { uint32_t In, Out; } Sizes[] = {{0, 2}, {2, 1}, {2, 0}, {0, 0}};
  for (auto S : Sizes) {
    std::memset(Buffer, 0, 16);
    EXPECT_EQ(Call(1, 40, S.In, S.Out, Buffer).Result, 5u) << S.In << "/" << S.Out;
    EXPECT_EQ(Buffer[0], 0);
    EXPECT_EQ(Buffer[1], 0);
  }
}

TEST_F(EcValueTest, ABufferInSmramIsNeverWritten) {
  Load(1);
  auto *Inside = static_cast<uint8_t *>(Core->Smram().AllocatePool(16));
  // A zero byte 0 passes the fetched check, so the location in SMRAM is the only ground for
  // refusal.
  std::memset(Inside, 0, 16);
  EXPECT_EQ(Call(1, 40, 2, 2, Inside).Result, 6u);
  EXPECT_EQ(Call(1, 17, 0, 4, Inside).Result, 6u);
  EXPECT_EQ(Inside[0], 0);
  EXPECT_EQ(Inside[1], 0);
  // A buffer that starts outside but runs into SMRAM is refused too.
  auto *Edge = reinterpret_cast<uint8_t *>(uintptr_t(Core->Smram().Base() - 1));
  // Two bytes from Base - 1 cover the last byte outside and the first inside. The range check
  // comes first, so the handler never reads this address.
  EXPECT_EQ(Call(1, 40, 2, 2, Edge).Result, 6u);
}

struct FlagCase {
  uint8_t Flag;
  uint8_t Answer;
  friend void PrintTo(const FlagCase &C, std::ostream *Os) { *Os << "flag " << int(C.Flag); }
};

class FlagByteTest : public EcValueTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(FlagByteTest, AnswersOneExactlyWhenTheFlagIsOne) {
  Load(GetParam().Flag);
  EXPECT_EQ(Call(1, 17, 0, 4, Buffer).Result, 0u);
  EXPECT_EQ(Buffer[0], GetParam().Answer);
  EXPECT_EQ(Buffer[1], 0xAA);
}

// 2 and 0xFF show that the answer is a comparison with 1, not a test for nonzero.
INSTANTIATE_TEST_SUITE_P(Values, FlagByteTest,
                         ::testing::Values(FlagCase{1, 1}, FlagCase{0, 0}, FlagCase{2, 0}, FlagCase{0xFF, 0}),
                         [](const ::testing::TestParamInfo<FlagCase> &Info) {
                           return "Flag" + std::to_string(Info.param.Flag);
                         });

TEST_F(EcValueTest, FlagByteChecksSizesAndTheFlagsPresence) {
  Load(1);
  // This command wants exactly 0 bytes in and 4 out, unlike the EC word command, which sets
  // minimums.
  EXPECT_EQ(Call(1, 17, 1, 4, Buffer).Result, 5u);
  EXPECT_EQ(Call(1, 17, 0, 2, Buffer).Result, 5u);
  EXPECT_EQ(Call(1, 17, 0, 4, nullptr).Result, 6u);
  EXPECT_EQ(Buffer[0], 0xAA);
}

TEST_F(EcValueTest, FlagByteWithoutThePlatformsFlagIsRefused) {
  Load(std::nullopt);
  EXPECT_EQ(Call(1, 17, 0, 4, Buffer).Result, 6u);
  EXPECT_EQ(Buffer[0], 0xAA);
}

}  // namespace
