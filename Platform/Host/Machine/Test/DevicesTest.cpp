// CMOS/RTC, post-code ports, the register-file helper.
#include <Machine.h>
#include <Library/IoLib.h>
#include <Library/TimerLib.h>

#include <gtest/gtest.h>

using namespace Host;

static UINT8 CmosRead(UINT8 Index) {
  IoWrite8(0x70, Index);
  return IoRead8(0x71);
}

TEST(MachineCmos, StandardAndExtendedBanksWithReadableAliasIndex) {
  Machine &M = Machine::Create(BoardProfile::Default());
  // NMI mask bit: not part of the address.
  IoWrite8(0x70, 0x80 | 0x40);
  IoWrite8(0x71, 0x5A);
  EXPECT_EQ(M.cmos().Byte(0x40), 0x5A);
  EXPECT_EQ(CmosRead(0x40), 0x5A);
  // The upper bank through 0x72/0x73, with either form of index.
  IoWrite8(0x72, 0x10);
  IoWrite8(0x73, 0xA1);
  IoWrite8(0x72, 0x91);
  IoWrite8(0x73, 0xA2);
  EXPECT_EQ(M.cmos().Byte(0x90), 0xA1);
  EXPECT_EQ(M.cmos().Byte(0x91), 0xA2);
  // Aliases: 0x74/0x75 and 0x76/0x77; their index ports read back.
  IoWrite8(0x74, 0xC0 | 0x41);
  IoWrite8(0x75, 0x33);
  EXPECT_EQ(M.cmos().Byte(0x41), 0x33);
  EXPECT_EQ(IoRead8(0x74), 0xC1);
  IoWrite8(0x76, 0x92);
  EXPECT_EQ(IoRead8(0x76), 0x92);
  IoWrite8(0x77, 0x44);
  EXPECT_EQ(M.cmos().Byte(0x92), 0x44);
  EXPECT_EQ(IoRead8(0x73), 0x44);  // the alias shares the index latch
  // 0x70 and 0x72 themselves are write-only.
  EXPECT_EQ(IoRead8(0x70), 0xFF);
  // The index written through 0x70 is what 0x74 reads back (an SMI handler saves it).
  IoWrite8(0x70, 0x0B);
  EXPECT_EQ(IoRead8(0x74), 0x0B);
}

TEST(MachineCmos, RtcKeepsTimeAndUpdateInProgressClears) {
  Machine &M = Machine::Create(BoardProfile::Default());
  // Board default: 2024-01-01 00:00:00, BCD, 24 hour.
  EXPECT_EQ(CmosRead(9), 0x24);
  EXPECT_EQ(CmosRead(8), 0x01);
  EXPECT_EQ(CmosRead(7), 0x01);
  EXPECT_EQ(CmosRead(6), 0x02);  // a Monday
  EXPECT_EQ(CmosRead(0x0D) & 0x80, 0x80);

  // The update-in-progress bit is set just before each second and clears by itself.
  M.clock().Advance(1'000'000'000 - M.clock().Now() % 1'000'000'000 - 100'000);
  EXPECT_EQ(CmosRead(0x0A) & 0x80, 0x80);
  int Polls = 0;
  while (CmosRead(0x0A) & 0x80) {
    Polls++;
  }
  EXPECT_GT(Polls, 10);
  EXPECT_LT(Polls, 200);
  EXPECT_EQ(CmosRead(0), 0x01);  // the second ticked

  // Setting the clock: SET, write fields, clear SET.
  IoWrite8(0x70, 0x0B);
  IoWrite8(0x71, 0x82);
  IoWrite8(0x70, 4);
  IoWrite8(0x71, 0x23);
  IoWrite8(0x70, 2);
  IoWrite8(0x71, 0x59);
  IoWrite8(0x70, 0);
  IoWrite8(0x71, 0x58);
  IoWrite8(0x70, 0x0B);
  IoWrite8(0x71, 0x02);
  M.clock().Advance(3'000'000'000);
  EXPECT_EQ(CmosRead(0), 0x01);
  EXPECT_EQ(CmosRead(2), 0x00);
  EXPECT_EQ(CmosRead(4), 0x00);
  EXPECT_EQ(CmosRead(7), 0x02);  // next day
  // Binary, 12-hour mode.
  IoWrite8(0x70, 0x0B);
  IoWrite8(0x71, 0x04);
  M.cmos().SetRtcSeconds(13 * 3600);
  EXPECT_EQ(CmosRead(4), 0x81);  // 1 PM
}

TEST(MachinePostCodes, RawWritesReadBackAndTheCodeView) {
  Machine &M = Machine::Create(BoardProfile::Default());
  M.trace().Clear();
  IoWrite8(0x80, 0x0B);
  IoWrite8(0x81, 0xAB);
  IoWrite8(0x80, 0x12);
  IoWrite16(0x80, 0x3456);
  IoWrite32(0x80, 0xE1E1E1E1);
  IoWrite8(0x81, 0x77);  // the high byte waits for the next 0x80 write
  IoWrite8(0x80, 0x01);
  EXPECT_EQ(IoRead8(0x80), 0x01);
  EXPECT_EQ(IoRead8(0x81), 0x77);
  EXPECT_EQ(IoRead16(0x82), 0xE1E1);
  EXPECT_EQ(IoRead32(0x80), 0xE1E17701u);

  std::string Codes;
  for (const PostCode &C : M.port80().PostCodes()) {
    Codes += C.ToText() + " ";
  }
  EXPECT_EQ(Codes, "8:0b 16:ab12 16:3456 32:e1e1e1e1 16:7701 ");
  EXPECT_EQ(M.port80().Writes().size(), 7u);
  EXPECT_EQ(M.port80().Writes()[4].Width, 4);

  EXPECT_EQ(M.trace().ToText(),
            "io.w8 0080 <- 0b\n"
            "io.w8 0081 <- ab\n"
            "io.w8 0080 <- 12\n"
            "io.w16 0080 <- 3456\n"
            "io.w32 0080 <- e1e1e1e1\n"
            "io.w8 0081 <- 77\n"
            "io.w8 0080 <- 01\n"
            "io.r8 0080 -> 01\n"
            "io.r8 0081 -> 77\n"
            "io.r16 0082 -> e1e1\n"
            "io.r32 0080 -> e1e17701\n");
}

TEST(MachineRegisterFile, ScriptedFixedStickyAndHooks) {
  Machine &M = Machine::Create(BoardProfile::Default());
  auto &R = M.AddDevice<RegisterFile>("model", 0x100);
  M.router().ClaimIo(0x600, 0x100, &R);
  R.SetFixed(0x10, 0x1234);
  R.Script(0x20, {1, 2, 3});
  R.SetResetValue(0x30, 4, 0xAAAA5555);
  R.SetSticky(0x30, 2);
  int Hooked = 0;
  R.OnWrite(0x40, [&](uint64_t, uint32_t, uint64_t V) { Hooked = int(V); });

  IoWrite16(0x610, 0xFFFF);
  EXPECT_EQ(IoRead16(0x610), 0x1234);
  EXPECT_EQ(IoRead8(0x620), 1);
  EXPECT_EQ(IoRead8(0x620), 2);
  EXPECT_EQ(IoRead8(0x620), 3);
  EXPECT_EQ(IoRead8(0x620), 0);  // script done: storage
  IoWrite32(0x630, 0x11112222);
  IoWrite8(0x640, 9);
  EXPECT_EQ(Hooked, 9);
  ASSERT_EQ(R.Writes().size(), 3u);
  EXPECT_EQ(R.Writes()[1].Value, 0x11112222u);

  M.Reset(ResetKind::Warm);
  EXPECT_EQ(R.Get(0x30, 4), 0xAAAA2222u);  // low half sticky, high half reset
  M.Reset(ResetKind::Cold);
  EXPECT_EQ(R.Get(0x30, 4), 0xAAAA5555u);
}
