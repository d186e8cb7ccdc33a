/** @file
  The C entry points of the machine, called by the host-face library
  instances linked into every image and by the simulated cores.
**/
#include <Machine.h>
#include <Pi/PiStatusCode.h>

#include <cstdio>
#include <cstdlib>

using Host::Machine;

namespace {

// Passes on 1, 2 and 4, and 8 only when the caller's Max is 8, which the MMIO entry points use and
// the port ones do not. Other widths abort the process, so the router never sees them.
uint32_t CleanWidth(uint32_t Width, uint32_t Max) {
  if (Width == 1 || Width == 2 || Width == 4 || (Width == 8 && Max == 8)) {
    return Width;
  }
  fprintf(stderr, "host machine: access width %u is not supported\n", Width);
  abort();
}

} // namespace

extern "C" {

UINT32 HostIoRead(UINT32 Port, UINT32 Width) { return Machine::Get().router().IoRead(Port, CleanWidth(Width, 4)); }

VOID HostIoWrite(UINT32 Port, UINT32 Width, UINT32 Value) {
  Machine::Get().router().IoWrite(Port, CleanWidth(Width, 4), Value);
}

UINT64 HostMmioRead(UINT64 Address, UINT32 Width) {
  return Machine::Get().router().MmioRead(Address, CleanWidth(Width, 8));
}

VOID HostMmioWrite(UINT64 Address, UINT32 Width, UINT64 Value) {
  Machine::Get().router().MmioWrite(Address, CleanWidth(Width, 8), Value);
}

UINT64 HostMsrRead(UINT32 Index) { return Machine::Get().router().MsrRead(Index); }
VOID HostMsrWrite(UINT32 Index, UINT64 Value) { Machine::Get().router().MsrWrite(Index, Value); }

VOID HostCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Regs[4]) {
  Machine &M = Machine::Get();
  M.cpu().Cpuid(Leaf, SubLeaf, Regs);
  // The text is formatted only if the trace wants this leaf. Address holds the leaf and Value the
  // subleaf, while the four results go into the text.
  if (M.trace().Wants(Host::TraceKind::Cpuid, Leaf)) {
    char Text[64];
    snprintf(Text, sizeof Text, "%08x %08x %08x %08x", Regs[0], Regs[1], Regs[2], Regs[3]);
    Host::TraceEvent E;
    E.Kind = Host::TraceKind::Cpuid;
    E.Address = Leaf;
    E.Value = SubLeaf;
    E.Text = Text;
    M.trace().Record(std::move(E));
  }
}

UINT64 HostCrRead(UINT32 Cr) {
  Machine &M = Machine::Get();
  UINT64 Value = M.cpu().Cr(Cr);
  if (M.trace().Wants(Host::TraceKind::Cr, Cr)) {
    Host::TraceEvent E;
    E.Kind = Host::TraceKind::Cr;
    E.Address = Cr;
    E.Value = Value;
    M.trace().Record(std::move(E));
  }
  return Value;
}

VOID HostCrWrite(UINT32 Cr, UINT64 Value) {
  Machine &M = Machine::Get();
  // Recorded before SetCr runs, so the event holds the value that was asked for, whatever the
  // processor then makes of it.
  if (M.trace().Wants(Host::TraceKind::Cr, Cr)) {
    Host::TraceEvent E;
    E.Kind = Host::TraceKind::Cr;
    E.Write = true;
    E.Address = Cr;
    E.Value = Value;
    M.trace().Record(std::move(E));
  }
  M.cpu().SetCr(Cr, Value);
}

// Op 0 counts and notes an invd; every other value is taken as wbinvd.
VOID HostCacheOp(UINT32 Op) {
  Machine &M = Machine::Get();
  (Op == 0 ? M.cpu().InvdCount : M.cpu().WbinvdCount)++;
  HostTraceNote(Op == 0 ? "invd" : "wbinvd");
}

// Regs holds eax, ebx, ecx, edx, esi and edi in that order. The leaf comes in through Regs[0] and
// results overwrite the array in place, so the inputs are formatted for the trace first.
VOID HostGetSecEx(UINT32 Regs[6]) {
  Machine &M = Machine::Get();
  char Text[128];
  if (Regs[4] != 0 || Regs[5] != 0) {
    snprintf(Text, sizeof Text, "leaf %u ebx %08x ecx %08x edx %08x esi %08x edi %08x", Regs[0], Regs[1], Regs[2],
             Regs[3], Regs[4], Regs[5]);
  } else {
    snprintf(Text, sizeof Text, "leaf %u ebx %08x ecx %08x edx %08x", Regs[0], Regs[1], Regs[2], Regs[3]);
  }
  Host::TraceEvent E;
  E.Kind = Host::TraceKind::GetSec;
  E.Address = Regs[0];
  E.Text = Text;
  // Recorded before the hook and the switch, since either may change Regs and ENTERACCS does not
  // come back.
  M.trace().Record(std::move(E));
  // A hook that returns true has dealt with the leaf completely; one that returns false leaves it
  // to the defaults below.
  if (M.cpu().GetSecHook && M.cpu().GetSecHook(Regs)) return;
  switch (Regs[0]) {
  case 0:  // CAPABILITIES
    Regs[0] = M.cpu().GetSecCapabilities;
    break;
  case 2: {  // ENTERACCS: control passes to the authenticated code module
    char Reason[96];
    snprintf(Reason, sizeof Reason, "GETSEC[ENTERACCS] module %08x size %08x function %08x", Regs[1], Regs[2],
             Regs[4]);
    // EndBoot throws BootEnded, so control never falls through into the PARAMETERS case.
    M.EndBoot(Host::BootEndKind::AcmLaunch, Reason);
  }
  case 6:  // PARAMETERS: no parameter types to report
    Regs[0] = Regs[1] = Regs[2] = 0;
    break;
  default:
    break;
  }
}

// The four-register form runs the full one with esi and edi as zero and drops whatever comes back
// in them. If the boot ends inside, the copy back is skipped and Regs stays as it was.
VOID HostGetSec(UINT32 Regs[4]) {
  UINT32 All[6] = {Regs[0], Regs[1], Regs[2], Regs[3], 0, 0};
  HostGetSecEx(All);
  for (int I = 0; I < 4; I++) Regs[I] = All[I];
}

VOID HostGetIdtr(UINT64 *Base, UINT16 *Limit) {
  Machine &M = Machine::Get();
  if (Base != nullptr) *Base = M.cpu().IdtrBase;
  if (Limit != nullptr) *Limit = M.cpu().IdtrLimit;
}

VOID HostSetIdtr(UINT64 Base, UINT16 Limit) {
  Machine &M = Machine::Get();
  M.cpu().IdtrBase = Base;
  M.cpu().IdtrLimit = Limit;
}

BOOLEAN HostGetInterruptState(VOID) { return Machine::Get().cpu().InterruptsEnabled ? TRUE : FALSE; }
VOID HostSetInterruptState(BOOLEAN Enabled) { Machine::Get().cpu().InterruptsEnabled = Enabled != FALSE; }
VOID HostCpuSleep(VOID) { Machine::Get().CpuSleep(); }
VOID HostDeadLoop(VOID) { Machine::Get().DeadLoop(); }

VOID HostAdvanceNs(UINT64 Nanoseconds) { Machine::Get().clock().Advance(Nanoseconds); }
UINT64 HostNowNs(VOID) { return Machine::Get().clock().Now(); }

// Each read first moves virtual time on by a fixed cost. Without that, a loop that polls the
// counter until a deadline would see the same time forever.
UINT64 HostReadTsc(VOID) {
  Machine &M = Machine::Get();
  M.clock().Advance(Host::kTscReadCostNs);
  return M.cpu().Tsc(M.clock().Now());
}

UINT64 HostTscFrequency(VOID) { return Machine::Get().cpu().TscHz; }

VOID HostPhysRead(UINT64 Address, VOID *Buffer, UINTN Length) { Machine::Get().PhysRead(Address, Buffer, Length); }
VOID HostPhysWrite(UINT64 Address, CONST VOID *Buffer, UINTN Length) {
  Machine::Get().PhysWrite(Address, Buffer, Length);
}
VOID HostPhysSet(UINT64 Address, UINTN Length, UINT8 Value) { Machine::Get().PhysSet(Address, Length, Value); }

// Host pointers above 4 GB get a handle here that HostAddr32ToPtr turns back into the same
// pointer; addresses below 4 GB pass through as they are.
UINT32 HostPtrToAddr32(CONST VOID *Pointer) { return Machine::Get().addr32().ToAddr32(Pointer); }
VOID *HostAddr32ToPtr(UINT32 Address) { return Machine::Get().addr32().ToPointer(Address); }

VOID *HostAllocatePages(UINTN Pages) { return Machine::Get().arena().Main().AllocatePages(Pages); }

// A range the arena refuses is noted in the trace and the boot carries on.
VOID HostFreePages(VOID *Memory, UINTN Pages) {
  if (!Machine::Get().arena().Main().FreePages(Memory, Pages)) {
    HostTraceNote("FreePages of memory that is not an allocated page range (ignored)");
  }
}

VOID *HostAllocatePool(UINTN Size) { return Machine::Get().arena().Main().AllocatePool(Size); }

VOID *HostAllocatePoolOfType(UINT32 MemoryType, UINTN Size) {
  Host::Arena &Memory = Machine::Get().arena();
  // Once the arena reports that the operating system owns boot memory, the caller's memory type is
  // dropped and the block is allocated as untyped.
  return Memory.Main().AllocatePool(Size, Memory.OsOwnsBootMemory() ? Host::MemoryRange::kUntyped : MemoryType);
}

VOID HostFreePool(VOID *Buffer) {
  // Freeing NULL does nothing and leaves no note; a non-null buffer the arena does not know is
  // noted and otherwise ignored.
  if (Buffer != nullptr && !Machine::Get().arena().Main().FreePool(Buffer)) {
    HostTraceNote("FreePool of a buffer that is not a pool allocation (ignored)");
  }
}

BOOLEAN HostIsArenaRange(CONST VOID *Buffer, UINTN Length) {
  return Machine::Get().arena().Contains(Buffer, Length) ? TRUE : FALSE;
}

// Turns the two fields of Type into text: the code type in the low byte and the severity in the
// top byte. 0x80000002 reads "error(major)", and an unlisted severity such as 0x20000000 on a
// progress code reads "progress(severity 32)". CallerId is not recorded.
VOID HostTraceStatusCode(UINT32 Type, UINT32 Value, UINT32 Instance, CONST VOID *CallerId) {
  std::string Text;
  switch (Type & EFI_STATUS_CODE_TYPE_MASK) {
  case EFI_PROGRESS_CODE: Text = "progress"; break;
  case EFI_ERROR_CODE: Text = "error"; break;
  case EFI_DEBUG_CODE: Text = "debug"; break;
  default: Text = "type" + std::to_string(Type & EFI_STATUS_CODE_TYPE_MASK); break;
  }
  switch (Type & EFI_STATUS_CODE_SEVERITY_MASK) {
  case 0: break;
  case EFI_ERROR_MINOR: Text += "(minor)"; break;
  case EFI_ERROR_MAJOR: Text += "(major)"; break;
  case EFI_ERROR_UNRECOVERED: Text += "(unrecovered)"; break;
  case EFI_ERROR_UNCONTAINED: Text += "(uncontained)"; break;
  default: Text += "(severity " + std::to_string(Type >> 24) + ")"; break;
  }
  Host::TraceEvent E;
  E.Kind = Host::TraceKind::StatusCode;
  // Address carries the status code value and Value carries the instance.
  E.Address = Value;
  E.Value = Instance;
  E.Text = std::move(Text);
  Machine::Get().trace().Record(std::move(E));
}

VOID HostTraceNote(CONST CHAR8 *Text) {
  Host::TraceEvent E;
  E.Kind = Host::TraceKind::Note;
  E.Text = Text != nullptr ? Text : "";
  Machine::Get().trace().Record(std::move(E));
}

// Does not return: Machine::EndBoot records the reason and throws BootEnded, which RunBoot
// catches.
VOID HostEndBoot(UINT32 Kind, CONST CHAR8 *Reason) {
  std::string Why = Reason != nullptr ? Reason : "";
  // Kind is cast straight to BootEndKind below, so it has to lie in the known range first. Kind 99
  // with the reason "x" becomes a hang with the reason "unknown end of boot 99: x".
  if (Kind < HOST_BOOT_END_COLD_RESET || Kind > HOST_BOOT_END_HANG) {
    // Not a way a boot can end: treat it as the machine stopping for good.
    Why = "unknown end of boot " + std::to_string(Kind) + (Why.empty() ? "" : ": " + Why);
    Kind = HOST_BOOT_END_HANG;
  }
  Machine::Get().EndBoot(Host::BootEndKind(Kind), Why);
}

VOID HostAssertFailed(CONST CHAR8 *File, UINTN Line, CONST CHAR8 *Expression) {
  fprintf(stderr, "%s:%zu: %s\n", File != nullptr ? File : "?", size_t(Line),
          Expression != nullptr ? Expression : "?");
  // Flushed before the handler is called, so the message is out even if the handler throws or ends
  // the process.
  fflush(stderr);
  // Exists is asked first, so an assert that fires with no machine goes straight to abort. The
  // same happens when no handler is set or when the handler returns.
  if (Machine::Exists() && Machine::Get().GetAssertHandler()) {
    Machine::Get().GetAssertHandler()(File, Line, Expression);
  }
  abort();
}

} // extern "C"
