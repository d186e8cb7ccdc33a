// Address router: claims, unclaimed accesses, PCI through both mechanisms, the trace text form.
#include <Machine.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/CpuLib.h>
#include <Library/PhysMemLib.h>
#include <Pi/PiStatusCode.h>

#include <gtest/gtest.h>

using namespace Host;

TEST(MachineRouter, ClaimedAndUnclaimedAccesses) {
  Machine &M = Machine::Create(BoardProfile::Default());
  auto &Regs = M.AddDevice<RegisterFile>("test-io", 0x10);
  M.router().ClaimIo(0x500, 0x10, &Regs);
  auto &Mmio = M.AddDevice<RegisterFile>("test-mmio", 0x1000);
  M.router().ClaimMmio(0xFE000000, 0x1000, &Mmio);
  M.trace().Clear();

  IoWrite16(0x504, 0xBEEF);
  EXPECT_EQ(IoRead16(0x504), 0xBEEF);
  EXPECT_EQ(IoRead8(0x505), 0xBE);
  EXPECT_EQ(Regs.Writes().size(), 1u);
  EXPECT_EQ(Regs.Writes()[0].Offset, 4u);
  EXPECT_EQ(IoRead32(0x600), 0xFFFFFFFFu);
  EXPECT_EQ(IoRead8(0x601), 0xFF);
  IoWrite8(0x600, 0x12);  // dropped
  MmioWrite32(0xFE000010, 0x11223344);
  EXPECT_EQ(MmioRead32(0xFE000010), 0x11223344u);
  EXPECT_EQ(MmioRead32(0xFE100000), 0xFFFFFFFFu);
  EXPECT_EQ(MmioRead64(0xFE100000), ~0ull);

  EXPECT_EQ(M.trace().ToText(),
            "io.w16 0504 <- beef\n"
            "io.r16 0504 -> beef\n"
            "io.r8 0505 -> be\n"
            "io.r32 0600 -> ffffffff (unclaimed)\n"
            "io.r8 0601 -> ff (unclaimed)\n"
            "io.w8 0600 <- 12 (unclaimed)\n"
            "mmio.w32 fe000010 <- 11223344\n"
            "mmio.r32 fe000010 -> 11223344\n"
            "mmio.r32 fe100000 -> ffffffff (unclaimed)\n"
            "mmio.r64 fe100000 -> ffffffffffffffff (unclaimed)\n");
}

TEST(MachineRouter, OverlappingClaimsAreRefused) {
  Machine &M = Machine::Create(BoardProfile::Default());
  auto &A = M.AddDevice<RegisterFile>("a", 4);
  EXPECT_THROW(M.router().ClaimIo(0x72, 2, &A), std::logic_error);  // CMOS owns 0x70-0x77
  EXPECT_THROW(M.router().ClaimPci(P2sb::kFunction, &A), std::logic_error);
  M.router().ClaimIo(0x78, 1, &A);
}

TEST(MachineRouter, PciWindowAndCf8ReachTheSameFunction) {
  Machine &M = Machine::Create(BoardProfile::Default());
  auto &Fn = M.AddDevice<RegisterFile>("fn", 0x1000);
  Fn.SetResetValue(0, 4, 0x12345678);
  M.router().ClaimPci({2, 3, 4}, &Fn);

  const UINTN Id = PCI_EXPRESS_LIB_ADDRESS(2, 3, 4, 0);
  EXPECT_EQ(PciExpressRead32(Id), 0x12345678u);
  EXPECT_EQ(PciCf8Read32(Id), 0x12345678u);
  EXPECT_EQ(PciCf8Read16(Id + 2), 0x1234);
  EXPECT_EQ(PciCf8Read8(Id + 1), 0x56);

  PciCf8Write8(PCI_EXPRESS_LIB_ADDRESS(2, 3, 4, 0x43), 0xAB);
  EXPECT_EQ(PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(2, 3, 4, 0x40)), 0xAB000000u);
  PciExpressWrite16(PCI_EXPRESS_LIB_ADDRESS(2, 3, 4, 0x44), 0xCAFE);
  EXPECT_EQ(PciCf8Read32(PCI_EXPRESS_LIB_ADDRESS(2, 3, 4, 0x44)), 0x0000CAFEu);
  // Extended registers exist only through the window.
  PciExpressWrite32(PCI_EXPRESS_LIB_ADDRESS(2, 3, 4, 0x400), 7);
  EXPECT_EQ(Fn.Get(0x400), 7u);

  // An absent function reads all ones either way; without the enable bit CFC decodes nothing.
  EXPECT_EQ(PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(9, 0, 0, 0)), 0xFFFFFFFFu);
  EXPECT_EQ(PciCf8Read16(PCI_EXPRESS_LIB_ADDRESS(9, 0, 0, 0)), 0xFFFF);
  IoWrite32(0xCF8, 0x00020000 | (3 << 11) | (4 << 8));
  EXPECT_EQ(IoRead32(0xCFC), 0xFFFFFFFFu);
  // Interrupts are restored after a CF8/CFC pair.
  EnableInterrupts();
  PciCf8Read32(Id);
  EXPECT_TRUE(GetInterruptState());
}

TEST(MachineRouter, PciTraceNamesTheFunction) {
  Machine &M = Machine::Create(BoardProfile::Default());
  M.trace().Clear();
  PciExpressRead8(PCI_EXPRESS_LIB_ADDRESS(0, 31, 1, 0x60));
  PciCf8Read32(PCI_EXPRESS_LIB_ADDRESS(0, 0x1F, 1, 0x60));
  EXPECT_EQ(M.trace().ToText(),
            "pci.r8 00:1f.1 060 -> 80\n"
            "io.w32 0cf8 <- 8000f960\n"
            "pci.r32 00:1f.1 060 -> 00000080\n");
}

TEST(MachineRouter, ProcessorAndTraceOfOtherKinds) {
  BoardProfile B = BoardProfile::Default();
  B.Msrs[0x3A] = 5;
  B.Msrs[0x1A0] = 0;
  B.Cpuid.push_back({7, 0, false, 0, 0x11, 0, 0});
  B.Cpuid.push_back({7, 1, false, 0, 0x22, 0, 0});
  Machine &M = Machine::Create(B);
  EXPECT_EQ(AsmReadMsr64(0x3A), 5u);
  AsmMsrOr64(0x3A, 1ull << 40);
  EXPECT_EQ(M.cpu().Msr(0x3A), 5u | (1ull << 40));
  UINT32 Ebx = 0;
  AsmCpuidEx(7, 1, nullptr, &Ebx, nullptr, nullptr);
  EXPECT_EQ(Ebx, 0x22u);
  AsmCpuidEx(7, 0, nullptr, &Ebx, nullptr, nullptr);
  EXPECT_EQ(Ebx, 0x11u);
  AsmWriteCr4(AsmReadCr4() | BIT14);
  EXPECT_EQ(M.cpu().Cr(4) & BIT14, BIT14);

  M.trace().Clear();
  AsmWriteMsr64(0x1A0, 0x850089);
  AsmReadMsr64(0x1A0);
  HostTraceStatusCode(EFI_PROGRESS_CODE, 0x03051001, 0, nullptr);
  HostTraceStatusCode(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x03058000, 2, nullptr);
  HostTraceNote("PEIM Test entry");
  EXPECT_EQ(M.trace().ToText(),
            "msr.w 000001a0 <- 0000000000850089\n"
            "msr.r 000001a0 -> 0000000000850089\n"
            "status progress 0x03051001\n"
            "status error(major) 0x03058000 inst 2\n"
            "note PEIM Test entry\n");
}

TEST(MachineRouter, TraceFiltersAndCap) {
  Machine &M = Machine::Create(BoardProfile::Default());
  Trace &T = M.trace();
  T.Clear();
  T.Exclude(TraceKind::Mem, 0x100000, 0x7FFFFFFF);  // the "DRAM engine" range
  PhysWrite32(0x200000, 1);
  PhysRead32(0x200000);
  PhysWrite32(0x1000, 0xA5A5A5A5);
  T.Enable(TraceKind::Io, false);
  IoWrite8(0x80, 1);
  T.Enable(TraceKind::Io, true);
  EXPECT_EQ(T.ToText(), "mem.w32 00001000 <- a5a5a5a5\n");

  T.Clear();
  T.SetCap(2);
  for (int I = 0; I < 5; I++) {
    HostTraceNote("n");
  }
  EXPECT_EQ(T.Events().size(), 2u);
  EXPECT_EQ(T.Dropped(), 3u);
  EXPECT_EQ(T.ToText(), "note n\nnote n\ndropped 3\n");
}

TEST(MachineRouter, TraceExclusionsThatOverlapAndAdjoin) {
  Trace &T = Machine::Get().trace();
  T.ClearExclusions();
  T.Exclude(TraceKind::Mmio, 0x1000, 0x1FFF);
  T.Exclude(TraceKind::Mmio, 0x1100, 0x1200);   // inside the first
  T.Exclude(TraceKind::Mmio, 0x1800, 0x2FFF);   // overlaps its end
  T.Exclude(TraceKind::Mmio, 0x3000, 0x3000);   // adjoins
  T.Exclude(TraceKind::Io, 0x80, 0x80);
  // In an order that walks in and out of the ranges and back (each answer
  // must not depend on the one before).
  const std::pair<uint64_t, bool> Kept[] = {
      {0x0FFF, true}, {0x1000, false}, {0x1150, false}, {0x1250, false}, {0x2500, false}, {0x2FFF, false},
      {0x3000, false}, {0x3001, true}, {0x1050, false}, {0x0000, true}, {~0ull, true}, {0x1FFF, false}, {0x0800, true}};
  for (auto [Address, Wanted] : Kept) EXPECT_EQ(T.Wants(TraceKind::Mmio, Address), Wanted) << std::hex << Address;
  EXPECT_FALSE(T.Wants(TraceKind::Io, 0x80));
  EXPECT_TRUE(T.Wants(TraceKind::Io, 0x1000));
  EXPECT_TRUE(T.Wants(TraceKind::Mem, 0x1000));
  T.ClearExclusions();
  EXPECT_TRUE(T.Wants(TraceKind::Mmio, 0x1000));
}

// The answers the trace keeps per register must follow every change of the
// exclusions, however many registers were asked about before it.
TEST(MachineRouter, TraceExclusionAnswersFollowEveryChange) {
  Trace &T = Machine::Get().trace();
  T.ClearExclusions();
  T.Exclude(TraceKind::Mmio, 0xFED14300, 0xFED1437F);
  // Many registers, on both sides of the range and in it, spread so that
  // several share an answer slot.
  auto ExpectAll = [&](auto Wanted) {
    for (uint64_t Address = 0xFED10000; Address < 0xFED18000; Address += 0x24) {
      ASSERT_EQ(T.Wants(TraceKind::Mmio, Address), Wanted(Address)) << std::hex << Address;
      ASSERT_TRUE(T.Wants(TraceKind::Io, Address & 0xFFFF)) << std::hex << Address;
    }
  };
  auto In = [](uint64_t A, uint64_t First, uint64_t Last) { return A >= First && A <= Last; };
  ExpectAll([&](uint64_t A) { return !In(A, 0xFED14300, 0xFED1437F); });
  // A second range where every register was kept so far.
  T.Exclude(TraceKind::Mmio, 0xFED16000, 0xFED16FFF);
  ExpectAll([&](uint64_t A) { return !In(A, 0xFED14300, 0xFED1437F) && !In(A, 0xFED16000, 0xFED16FFF); });
  // Gone again, and another in place of the first.
  T.ClearExclusions();
  ExpectAll([](uint64_t) { return true; });
  T.Exclude(TraceKind::Mmio, 0xFED14000, 0xFED142FF);
  ExpectAll([&](uint64_t A) { return !In(A, 0xFED14000, 0xFED142FF); });
  // The same addresses of another kind are their own.
  T.Exclude(TraceKind::Io, 0x4000, 0x42FF);
  EXPECT_FALSE(T.Wants(TraceKind::Io, 0x4010));
  EXPECT_TRUE(T.Wants(TraceKind::Mmio, 0x4010));
  EXPECT_FALSE(T.Wants(TraceKind::Mmio, 0xFED14010));
  T.ClearExclusions();
}

// Each kind's text form, at the edges of its fields: widths, values wider
// than the access, addresses longer than their field, large numbers.
TEST(MachineRouter, TraceTextAtTheEdgesOfItsFields) {
  struct Case {
    TraceEvent Event;
    const char *Text;
  };
  const Case Cases[] = {
      {{0, TraceKind::Io, true, false, 1, 0x80, 0x5}, "io.w8 0080 <- 05"},
      {{0, TraceKind::Io, false, true, 2, 0x12345, 0xFFFF}, "io.r16 12345 -> ffff (unclaimed)"},
      {{0, TraceKind::Mmio, false, false, 8, 0xFED000F0, 0x123456789ABCDEF0}, "mmio.r64 fed000f0 -> 123456789abcdef0"},
      {{0, TraceKind::Mmio, true, false, 4, 0x1234567890, 0x1FFFFFFFF, "note"},
       "mmio.w32 1234567890 <- 1ffffffff note"},
      {{0, TraceKind::Mmio, true, false, 0, 0x10, 0}, "mmio.w0 00000010 <- 0"},
      {{0, TraceKind::Mem, false, false, 2, 0x1000, 0xA}, "mem.r16 00001000 -> 000a"},
      {{0, TraceKind::Mem, true, false, 0, 0x200000, 0x1000}, "mem.w 00200000 len 1000"},
      {{0, TraceKind::Mem, true, false, 0, 0, 0}, "mem.w 00000000 len 0"},
      {{0, TraceKind::Mem, true, true, 0, 0xE0000, 0x8000, "fill 0"}, "mem.w 000e0000 len 8000 (unclaimed) fill 0"},
      {{0, TraceKind::Pci, false, false, 4, (uint64_t(0xFF) << 20) | (0x1Full << 15) | (7ull << 12) | 0xFFC, 0x8086},
       "pci.r32 ff:1f.7 ffc -> 00008086"},
      {{0, TraceKind::Pci, true, true, 1, 0x004, 0x6}, "pci.w8 00:00.0 004 <- 06 (unclaimed)"},
      {{0, TraceKind::Msr, true, true, 8, 0xC0000080, 0}, "msr.w c0000080 <- 0000000000000000 (unclaimed)"},
      {{0, TraceKind::Cr, false, false, 8, 4, 0x640}, "cr4.r -> 0000000000000640"},
      {{0, TraceKind::Cr, true, false, 8, 18446744073709551615ull, 1}, "cr18446744073709551615.w <- 0000000000000001"},
      {{0, TraceKind::Cpuid, false, true, 0, 0x80000008, 0x1, "eax=0"}, "cpuid 80000008.01 -> eax=0 (unclaimed)"},
      {{0, TraceKind::StatusCode, false, false, 0, 0x3051001, 0, "progress"}, "status progress 0x03051001"},
      {{0, TraceKind::StatusCode, false, false, 0, 0x123456789, 18446744073709551615ull, "error"},
       "status error 0x123456789 inst 18446744073709551615"},
  };
  for (const Case &C : Cases) EXPECT_EQ(C.Event.ToText(), C.Text);
  // A value far wider than any access still ends the line at 127 characters.
  TraceEvent Wide{0, TraceKind::Mmio, false, false, 200, 0xFE000000, 1, "after"};
  const std::string Start = "mmio.r1600 fe000000 -> ";
  EXPECT_EQ(Wide.ToText(), Start + std::string(127 - Start.size(), '0') + " after");
}

TEST(MachineRouter, TraceFoldsTheAccessesBetweenLoopRuns) {
  Machine &M = Machine::Get();
  auto &Regs = M.AddDevice<RegisterFile>("test-loop", 0x100);
  M.router().ClaimMmio(0xFE000000, 0x100, &Regs);
  Trace &T = M.trace();
  T.Clear();
  T.ClearExclusions();
  T.SetCap(1000);
  T.SetFoldLoops(true);
  MmioWrite32(0xFE000000, 1);        // before the loop: kept
  T.LoopRun("engine");
  MmioWrite32(0xFE000004, 2);        // between runs: folded
  MmioRead32(0xFE000004);
  T.LoopRun("engine");
  MmioWrite32(0xFE000004, 3);
  T.LoopRun("engine");
  MmioWrite32(0xFE000008, 4);        // after the last run: kept
  IoWrite8(0x80, 0x11);              // the firmware moves on
  T.LoopRun("engine");
  MmioRead32(0xFE100000);            // unclaimed: never folded, ends the loop
  T.LoopRun("engine");
  T.LoopRun("other");                // another loop ends this one
  T.CloseLoop();
  EXPECT_EQ(T.ToText(),
            "mmio.w32 fe000000 <- 00000001\n"
            "note engine: 3 runs, the 1 reads and 2 writes between them folded\n"
            "mmio.w32 fe000008 <- 00000004\n"
            "io.w8 0080 <- 11\n"
            "note engine: 1 run\n"
            "mmio.r32 fe100000 -> ffffffff (unclaimed)\n"
            "note engine: 1 run\n"
            "note other: 1 run\n");
  // Without folding every access is kept and runs leave no note.
  T.Clear();
  T.SetFoldLoops(false);
  T.LoopRun("engine");
  MmioWrite32(0xFE000004, 5);
  T.LoopRun("engine");
  T.CloseLoop();
  EXPECT_EQ(T.ToText(), "mmio.w32 fe000004 <- 00000005\n");
  // Folding again: a reader in the middle of a loop sees the accesses since
  // its last run, and the next run still folds them; they count against the
  // cap like any kept event.
  T.Clear();
  T.SetFoldLoops(true);
  T.SetCap(3);
  T.LoopRun("engine");
  MmioWrite32(0xFE000004, 6);
  MmioRead32(0xFE000004);
  EXPECT_EQ(T.ToText(), "mmio.w32 fe000004 <- 00000006\nmmio.r32 fe000004 -> 00000006\n");
  MmioRead32(0xFE000008);
  MmioWrite32(0xFE00000C, 7);        // past the cap: dropped, not folded
  EXPECT_EQ(T.Events().size(), 3u);
  T.LoopRun("engine");
  T.CloseLoop();
  EXPECT_EQ(T.ToText(), "note engine: 2 runs, the 2 reads and 1 writes between them folded\ndropped 1\n");
  T.SetCap(1000);
}

TEST(MachineRouter, PhysicalSpaceIsBackedByModels) {
  Machine &M = Machine::Create(BoardProfile::Default());
  // Never-written DRAM reads zero; writes stick; address 0 is DRAM like any other.
  EXPECT_EQ(PhysRead64(0x12345000), 0u);
  PhysWrite32(0, 0xDEADBEEF);
  EXPECT_EQ(PhysRead32(0), 0xDEADBEEFu);
  PhysSetMem(0x3FEF8, 0x300, 0x5A);
  EXPECT_EQ(PhysRead8(0x3FEF8 + 0x2FF), 0x5A);
  // Flash at the top of 4 GB is read-only.
  M.flash().Data().back() = 0x90;
  EXPECT_EQ(PhysRead8(0xFFFFFFFF), 0x90);
  PhysWrite8(0xFFFFFFFF, 0);
  EXPECT_EQ(MmioRead8(0xFFFFFFFF), 0x90);
  // The F-segment is its own RAM block.
  PhysWrite16(0xFFFF0, 0xEAEA);
  EXPECT_EQ(PhysRead16(0xFFFF0), 0xEAEA);
  // Between DRAM and the MMIO devices nothing decodes.
  EXPECT_EQ(PhysRead32(0xC0000000), 0xFFFFFFFFu);
  // A copy spanning DRAM into an unclaimed hole is split at the edge.
  uint8_t Buffer[8];
  PhysCopyFrom(Buffer, M.Board().DramBelow4G - 4, sizeof Buffer);
  EXPECT_EQ(Buffer[3], 0);
  EXPECT_EQ(Buffer[4], 0xFF);
}
