// The compiler helpers of the firmware face checked against native
// arithmetic and the C library: the division core and memory bodies on the
// host, and the IA-32 helpers themselves, as compiled code calls them, in a
// 32-bit probe program when this machine can run one.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Arith64.h"
#include "MemoryOps.h"
#include "ProbeRecords.h"

namespace {

// The operands are held as unsigned bits; the signed checks cast the same bits, so
// 0xFFFFFFFFFFFFFFFF serves as both the largest unsigned value and -1.
struct Pair {
  uint64_t A, B;
};

// Boundaries of the 32-bit halves and signs, all against each other, then
// random operands of random widths (so both division paths see many cases).
std::vector<Pair> Operands() {
  // 18 edge values make 324 pairs, and the random loop adds 4000. Zero is among them, so the list
  // holds pairs with B equal to 0, and a caller must skip division for those.
  const uint64_t Edges[] = {0,
                            1,
                            2,
                            3,
                            7,
                            0x7FFFFFFFu,
                            0x80000000u,
                            0xFFFFFFFEu,
                            0xFFFFFFFFu,
                            0x100000000ull,
                            0x100000001ull,
                            0x1FFFFFFFFull,
                            0x123456789ABCDEF0ull,
                            0x7FFFFFFFFFFFFFFFull,
                            0x8000000000000000ull,
                            0xFFFFFFFF00000000ull,
                            0xFFFFFFFFFFFFFFFEull,
                            0xFFFFFFFFFFFFFFFFull};
  std::vector<Pair> All;
  for (uint64_t A : Edges) {
    for (uint64_t B : Edges) All.push_back({A, B});
  }
  // The fixed seed makes every call return the same list, so a failing pair turns up again on the
  // next run and both tests see the same operands.
  std::mt19937_64 Random(20240607);
  for (int Index = 0; Index < 4000; Index++) {
    // The shift of 0 to 63 varies the operand's width: a shift of 60 leaves at most 4 bits.
    // Unshifted 64-bit draws would almost never have an empty upper half.
    uint64_t A = Random() >> (Random() % 64);
    uint64_t B = Random() >> (Random() % 64);
    All.push_back({A, B});
  }
  return All;
}

// INT64_MIN / -1 has no 64-bit result and is undefined in C++ (x86 traps on it), so it is answered
// before the native division. B must not be 0. Otherwise the quotient truncates toward zero: -7 /
// 2 gives -3.
int64_t SignedQuotient(uint64_t A, uint64_t B) {
  if ((int64_t)A == INT64_MIN && (int64_t)B == -1) return INT64_MIN;  // wraps, as the helpers do
  return (int64_t)A / (int64_t)B;
}
// The same operand pair is undefined for % too, though the exact remainder is 0. Otherwise the
// remainder takes the dividend's sign: -7 % 2 gives -1.
int64_t SignedRemainder(uint64_t A, uint64_t B) {
  if ((int64_t)A == INT64_MIN && (int64_t)B == -1) return 0;
  return (int64_t)A % (int64_t)B;
}

TEST(FirmwareHelpers, DivisionCoreMatchesNativeArithmetic) {
  int Failures = 0;
  for (const auto &P : Operands()) {
    // Both sides keep the low 64 bits of the product. This runs before the zero check because
    // multiplication is defined for every pair.
    EXPECT_EQ(QxFace::MulU64(P.A, P.B), P.A * P.B) << P.A << " * " << P.B;
    if (P.B == 0) continue;
    UINT64 Rest = 0;
    INT64 SignedRest = 0;
    // The && chain fixes the order: each remainder is read only after the call that fills it. The
    // last term repeats the unsigned division with a null remainder pointer, which the core has to
    // accept.
    bool Ok = QxFace::DivModU64(P.A, P.B, &Rest) == P.A / P.B && Rest == P.A % P.B &&
              QxFace::DivModS64((INT64)P.A, (INT64)P.B, &SignedRest) == SignedQuotient(P.A, P.B) &&
              SignedRest == SignedRemainder(P.A, P.B) && QxFace::DivModU64(P.A, P.B, nullptr) == P.A / P.B;
    EXPECT_TRUE(Ok) << std::hex << P.A << " / " << P.B;
    Failures += !Ok;
    // One broken path would fail for thousands of pairs, so the loop gives up at the eleventh
    // division failure. Failed products are reported but not counted.
    if (Failures > 10) break;
  }
}

// With length 1000 and offset 13 the target starts inside the source, so a plain ascending copy
// would overwrite bytes it has yet to read; offset -13 is the mirror case for a descending copy.
TEST(FirmwareHelpers, MoveCopiesOverlappingRangesInBothDirections) {
  for (size_t Length : {0u, 1u, 7u, 64u, 1000u}) {
    for (int Offset : {-13, -1, 0, 1, 13}) {
      std::vector<uint8_t> Buffer(1100), Expected;
      // 7 is odd, so the pattern repeats only after 256 bytes, and a copy that is off by a few
      // bytes shows up.
      for (size_t Index = 0; Index < Buffer.size(); Index++) Buffer[Index] = (uint8_t)(Index * 7 + 1);
      Expected = Buffer;
      // Starting at 40 keeps every case inside the 1100 bytes: the lowest target is 27, and the
      // highest end is 40 + 13 + 1000 = 1053.
      uint8_t *Source = Buffer.data() + 40;
      std::memmove(Expected.data() + 40 + Offset, Expected.data() + 40, Length);
      QxFace::Move(Source + Offset, Source, Length);
      // The whole buffers are compared, so a stray write outside the moved range fails as well.
      EXPECT_EQ(Buffer, Expected) << "length " << Length << " offset " << Offset;
    }
  }
}

TEST(FirmwareHelpers, FillAndCompareAgreeWithTheCLibrary) {
  std::vector<uint8_t> Buffer(300, 0x11);
  // The fill covers indexes 3 to 292 (3 + 290 - 1). Indexes 2 and 293 are the neighbours that must
  // keep 0x11.
  QxFace::Fill(Buffer.data() + 3, 0xA5, 290);
  EXPECT_EQ(Buffer[2], 0x11);
  EXPECT_EQ(Buffer[3], 0xA5);
  EXPECT_EQ(Buffer[292], 0xA5);
  EXPECT_EQ(Buffer[293], 0x11);

  const uint8_t Low[] = {1, 2, 0x7F}, High[] = {1, 2, 0x80};
  // Bytes compare as unsigned: 0x80 is greater than 0x7F.
  EXPECT_LT(QxFace::Compare(Low, High, 3), 0);
  EXPECT_GT(QxFace::Compare(High, Low, 3), 0);
  // The arrays differ only in their third byte, so a length of 2 must give equality, and so must a
  // length of 0.
  EXPECT_EQ(QxFace::Compare(Low, High, 2), 0);
  EXPECT_EQ(QxFace::Compare(Low, High, 0), 0);
}

// How to run the 32-bit probe here: directly when the kernel runs 32-bit
// programs, else through qemu-i386; empty when neither works.
std::string Ia32Runner(const std::string &Probe) {
  // With empty input the probe's first read ends its loop and it exits with 0, so the exit status
  // tells only whether the program can run here.
  const std::string Empty = "< /dev/null > /dev/null 2>&1";
  if (std::system((Probe + " " + Empty).c_str()) == 0) return "";
  if (std::system(("qemu-i386 " + Probe + " " + Empty).c_str()) == 0) return "qemu-i386 ";
  // The caller puts the result straight in front of the probe's path, hence the trailing space in
  // the qemu prefix. "none" is a marker to be tested for, not a command.
  return "none";
}

TEST(FirmwareHelpers, Ia32HelpersComputeWhatCompiledCodeExpects) {
  const std::string Probe = QX_IA32_PROBE;
  if (Probe.empty() || !std::filesystem::exists(Probe)) {
    GTEST_SKIP() << "the IA-32 probe was not built (needs clang and ld.lld)";
  }
  const std::string Runner = Ia32Runner(Probe);
  if (Runner == "none") {
    GTEST_SKIP() << "this machine cannot run 32-bit programs (no IA-32 emulation, no qemu-i386)";
  }

  std::vector<QxProbe::Operands> In;
  uint32_t Count = 0;
  for (const auto &P : Operands()) {
    // Counts cycle from 0 to 71, so each one meets about 60 of the 4324 pairs.
    In.push_back({P.A, P.B, Count, 0});
    Count = (Count + 1) % 72;  // 64 and beyond shift every bit out
  }
  const std::string Dir = testing::TempDir();
  const std::string InPath = Dir + "/qx_ia32_in.bin", OutPath = Dir + "/qx_ia32_out.bin";
  {
    // The inner scope closes the stream, which flushes the records to disk before the probe opens
    // the file.
    std::ofstream InFile(InPath, std::ios::binary);
    InFile.write(reinterpret_cast<const char *>(In.data()), In.size() * sizeof(In[0]));
  }
  ASSERT_EQ(std::system((Runner + Probe + " < " + InPath + " > " + OutPath).c_str()), 0) << "probe crashed";
  std::ifstream OutFile(OutPath, std::ios::binary);
  std::vector<char> Raw((std::istreambuf_iterator<char>(OutFile)), std::istreambuf_iterator<char>());
  // One result is due for each operand record. The probe also exits with 0 when its input stops
  // short, so the size is checked here, and the copies below rely on it.
  ASSERT_EQ(Raw.size(), In.size() * sizeof(QxProbe::Results));

  int Failures = 0;
  for (size_t Index = 0; Index < In.size() && Failures < 10; Index++) {
    QxProbe::Results Out;
    std::memcpy(&Out, Raw.data() + Index * sizeof(Out), sizeof(Out));
    const uint64_t A = In[Index].A, B = In[Index].B;
    const unsigned C = In[Index].Count;
    // Starting from zero matters: for B equal to 0 neither side fills the division fields.
    // StackImbalance also stays 0 here, so a helper that pops 12 of its 16 operand bytes leaves 4
    // in Out and fails the comparison.
    QxProbe::Results Want = {};
    Want.Mul = A * B;
    if (B != 0) {
      Want.UDiv = Want.UDvRmQuotient = A / B;
      Want.URem = Want.UDvRmRemainder = A % B;
      Want.SDiv = Want.SDvRmQuotient = (uint64_t)SignedQuotient(A, B);
      Want.SRem = Want.SDvRmRemainder = (uint64_t)SignedRemainder(A, B);
    }
    // C++ leaves shifts by 64 or more undefined, so those results are spelled out. For A =
    // 0x8000000000000000 and C = 70, both logical shifts give 0, while the arithmetic one is held
    // at 63 and gives all ones.
    Want.Shl = C >= 64 ? 0 : A << C;
    Want.Shr = C >= 64 ? 0 : A >> C;
    Want.Sar = (uint64_t)((int64_t)A >> (C >= 64 ? 63 : C));
    const bool Same = std::memcmp(&Out, &Want, sizeof(Out)) == 0;
    EXPECT_TRUE(Same) << std::hex << "a=" << A << " b=" << B << " count=" << std::dec << C
                      << ": mul " << std::hex << Out.Mul << "/" << Want.Mul << " udiv " << Out.UDiv << "/"
                      << Want.UDiv << " urem " << Out.URem << "/" << Want.URem << " sdiv " << Out.SDiv << "/"
                      << Want.SDiv << " srem " << Out.SRem << "/" << Want.SRem << " udvrm " << Out.UDvRmQuotient
                      << "," << Out.UDvRmRemainder << " sdvrm " << Out.SDvRmQuotient << "," << Out.SDvRmRemainder
                      << " shl " << Out.Shl << "/" << Want.Shl << " shr " << Out.Shr << "/" << Want.Shr << " sar "
                      << Out.Sar << "/" << Want.Sar << " stack " << Out.StackImbalance;
    Failures += !Same;
  }
}

}  // namespace
