/** @file
  The simulated machine's C entry points. Host-face library instances (linked
  into every image) and the simulated cores call these; the machine itself is
  one instance in the host platform library that every image shares.
  The C++ view of the machine (devices, trace, board profile, reboot) is in
  Machine.h.
**/
#pragma once
#include <Base.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- address router ---------------------------------------------------------
// Width is in bytes: 1, 2, 4 (and 8 for MMIO). An unclaimed read returns all ones.
UINT32 HostIoRead(UINT32 Port, UINT32 Width);
VOID HostIoWrite(UINT32 Port, UINT32 Width, UINT32 Value);
UINT64 HostMmioRead(UINT64 Address, UINT32 Width);
VOID HostMmioWrite(UINT64 Address, UINT32 Width, UINT64 Value);

// ---- processor -----------------------------------------------------------------
UINT64 HostMsrRead(UINT32 Index);
VOID HostMsrWrite(UINT32 Index, UINT64 Value);
// Regs: EAX, EBX, ECX, EDX out.
VOID HostCpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Regs[4]);
UINT64 HostCrRead(UINT32 Cr);
VOID HostCrWrite(UINT32 Cr, UINT64 Value);
// 0 = INVD, 1 = WBINVD.
VOID HostCacheOp(UINT32 Op);
// Regs: EAX, EBX, ECX, EDX in and out. ENTERACCS ends the boot.
VOID HostGetSec(UINT32 Regs[4]);
// Regs: EAX, EBX, ECX, EDX, ESI, EDI in and out (ENTERACCS takes its function in ESI).
VOID HostGetSecEx(UINT32 Regs[6]);
VOID HostGetIdtr(UINT64 *Base, UINT16 *Limit);
VOID HostSetIdtr(UINT64 Base, UINT16 Limit);
BOOLEAN HostGetInterruptState(VOID);
VOID HostSetInterruptState(BOOLEAN Enabled);
// HLT: with interrupts off this ends the boot as a halt; otherwise time runs
// to the next timer event.
VOID HostCpuSleep(VOID);
// A loop that never ends: time keeps running so devices (a watchdog) can act;
// past a generous bound the boot ends as a hang.
[[noreturn]] VOID HostDeadLoop(VOID);

// ---- time ------------------------------------------------------------------------
// Advances the simulated clock (timer events and device deadlines fire as it passes them).
VOID HostAdvanceNs(UINT64 Nanoseconds);
UINT64 HostNowNs(VOID);
UINT64 HostReadTsc(VOID);
UINT64 HostTscFrequency(VOID);

// ---- simulated physical addresses -------------------------------------------------
VOID HostPhysRead(UINT64 Address, VOID *Buffer, UINTN Length);
VOID HostPhysWrite(UINT64 Address, CONST VOID *Buffer, UINTN Length);
VOID HostPhysSet(UINT64 Address, UINTN Length, UINT8 Value);

// ---- 32-bit address fields ---------------------------------------------------------
UINT32 HostPtrToAddr32(CONST VOID *Pointer);
VOID *HostAddr32ToPtr(UINT32 Address);

// ---- allocation arena (below 2 GB, real host addresses) ------------------------------
// Page-granular memory; returns NULL when exhausted or when failure injection says so.
VOID *HostAllocatePages(UINTN Pages);
VOID HostFreePages(VOID *Memory, UINTN Pages);
// Byte-granular pool on top of the arena (8-byte aligned).
VOID *HostAllocatePool(UINTN Size);
// Pool of a memory type (an EFI_MEMORY_TYPE value) as a real platform gives
// its areas one (ACPI NVS for what SMM and the OS share); HostAllocatePool
// gives boot-services data.
VOID *HostAllocatePoolOfType(UINT32 MemoryType, UINTN Size);
VOID HostFreePool(VOID *Buffer);
// TRUE when [Buffer, Buffer+Length) lies wholly inside the arena.
BOOLEAN HostIsArenaRange(CONST VOID *Buffer, UINTN Length);

// ---- trace ------------------------------------------------------------------------
VOID HostTraceStatusCode(UINT32 Type, UINT32 Value, UINT32 Instance, CONST VOID *CallerId);
// A free-form note in the trace, e.g. "PEIM SiliconInitPei entry".
VOID HostTraceNote(CONST CHAR8 *Text);

// ---- paths that never return ---------------------------------------------------------
// How a boot ends (Host::BootEndKind has the same values).
#define HOST_BOOT_END_COLD_RESET 1
#define HOST_BOOT_END_WARM_RESET 2
#define HOST_BOOT_END_GLOBAL_RESET 3
#define HOST_BOOT_END_SHUTDOWN 4
#define HOST_BOOT_END_SLEEP_S3 5
#define HOST_BOOT_END_SLEEP_S4 6
#define HOST_BOOT_END_HALT 7
#define HOST_BOOT_END_ACM_LAUNCH 8
#define HOST_BOOT_END_HANG 9
// Firmware touched memory it may not reach now (see MemoryGuard.h).
#define HOST_BOOT_END_FAULT 10
// Ends the running boot: the machine records Kind and Reason, and control
// unwinds (through module frames) to whoever runs the boot.
[[noreturn]] VOID HostEndBoot(UINT32 Kind, CONST CHAR8 *Reason);

// ---- faults in module code -----------------------------------------------------------
[[noreturn]] VOID HostAssertFailed(CONST CHAR8 *File, UINTN Line, CONST CHAR8 *Expression);

#ifdef __cplusplus
}
#endif
