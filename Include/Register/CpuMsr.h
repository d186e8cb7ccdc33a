/** @file
  The processor's model-specific registers that firmware reads or writes, and
  the CPUID bits it tests. The mailboxes' MSR layouts are in
  CpuMailboxRegs.h.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace CpuMsr {

// ---- Local APIC --------------------------------------------------------------------------
constexpr UINT32 kApicBase = 0x1B;
constexpr UINT64 kApicBaseBootProcessor = BIT8;
constexpr UINT64 kApicBaseX2Apic = BIT10;
constexpr UINT64 kApicBaseEnable = BIT11;
constexpr UINT64 kApicBaseAddressMask = 0xFFFFF000u;
constexpr UINT32 kX2ApicSpuriousVector = 0x80F;    // the xAPIC's spurious-vector register in x2APIC mode

// ---- Features and identity -----------------------------------------------------------------
constexpr UINT32 kFeatureControl = 0x3A;
constexpr UINT64 kFeatureControlLock = BIT0;
constexpr UINT64 kFeatureControlVmxOutsideSmx = BIT2;
constexpr UINT32 kMicrocodeRevision = 0x8B;         // revision in the upper half, after CPUID leaf 1
constexpr UINT32 kFlexRatio = 0x194;
constexpr UINT64 kFlexRatioEnable = BIT16;          // the override is allowed and on
constexpr UINT32 kFlexRatioShift = 8;               // the ratio, bits 8-15
constexpr UINT64 kFlexRatioMask = 0xFF00ull;
constexpr UINT32 kRingRatioLimit = 0x620;           // maximum ratio bits 0-6, minimum bits 8-14
constexpr UINT64 kRingRatioMaxMask = 0x7Full;
constexpr UINT64 kRingRatioMinMask = 0x7F00ull;
constexpr UINT32 kRingRatioMinShift = 8;

// ---- Memory types and caches ---------------------------------------------------------------
constexpr UINT32 kMtrrCap = 0xFE;
constexpr UINT64 kMtrrCapVariableCount = 0xFF;      // bits 0-7: variable range pairs
constexpr UINT64 kMtrrCapPrmrr = BIT12;             // the processor-reserved range exists
constexpr UINT32 kMtrrPhysBase0 = 0x200;            // pair N: base at 0x200 + 2N, mask at 0x201 + 2N
constexpr UINT32 MtrrPhysBase(UINT32 Pair) { return kMtrrPhysBase0 + 2 * Pair; }
constexpr UINT32 MtrrPhysMask(UINT32 Pair) { return kMtrrPhysBase0 + 2 * Pair + 1; }
constexpr UINT64 kMtrrCapWriteCombining = BIT10;    // the write-combining type is supported
constexpr UINT64 kMtrrTypeWriteCombining = 1;
constexpr UINT64 kMtrrTypeWriteBack = 6;
constexpr UINT64 kMtrrTypeMask = 0xFF;
constexpr UINT64 kMtrrAddressMask = ~0xFFFull;      // base and mask: bits 12 up
constexpr UINT64 kMtrrMaskValid = BIT11;
constexpr UINT32 kMtrrDefType = 0x2FF;
constexpr UINT64 kMtrrDefTypeEnable = BIT11;
constexpr UINT32 kNoEvictStatus = 0x1F5;            // bit 10: no-evict mode is not in use
constexpr UINT64 kNoEvictStatusUnused = BIT10;
constexpr UINT32 kNoEvictMode = 0x2E0;              // bit 0 set-up, bit 1 run
constexpr UINT64 kNoEvictModeSetup = BIT0;
constexpr UINT64 kNoEvictModeRun = BIT1;

// ---- Processor-reserved memory range ---------------------------------------------------------
constexpr UINT32 kPrmrrBase = 0x2F4;
constexpr UINT32 kPrmrrMask = 0x2F5;
constexpr UINT64 kPrmrrMaskLock = BIT10;
constexpr UINT64 kPrmrrMaskValid = BIT11;

// ---- TXT memory protection --------------------------------------------------------------------
constexpr UINT32 kTxtMemoryUnlock = 0x2E6;          // write 0: release the memory a launch locked
constexpr UINT32 kTxtMemoryLockStatus = 0x2E7;      // bits 1-2: memory is locked
constexpr UINT64 kTxtMemoryLocked = BIT1 | BIT2;

// ---- System agent -----------------------------------------------------------------------------
constexpr UINT32 kPlatformInfo = 0xCE;              // read-only facts about the part
constexpr UINT64 kPlatformInfoGatedBase = 1ull << 57;   // the MCHBAR gated base exists
constexpr UINT32 kLinkPhyWrite = 0x791;             // writes PHY register (bits 32-63) := data (bits 0-31)
constexpr UINT32 kLinkPhyOffsetShift = 32;

// ---- Machine check ----------------------------------------------------------------------------
// Status registers of the banks the launch clears (banks 0-4).
constexpr UINT32 kMcBankStatusFirst = 0x401;
constexpr UINT32 kMcBankStatusLast = 0x411;
constexpr UINT32 kMcBankStride = 4;

// ---- Platform power limit -------------------------------------------------------------------
constexpr UINT32 kPlatformPowerLimit = 0x65C;
constexpr UINT64 kPlatformPowerLimitValueMask = 0x7FFF;   // bits 14:0: the limit
constexpr UINT64 kPlatformPowerLimitHold = BIT15;         // set while a USB-C alert holds the limit

}  // namespace CpuMsr

// CPUID leaves and the bits the firmware tests.
namespace Cpuid {
constexpr UINT32 kLeafVersion = 0x01;               // EAX signature; EBX APIC id (31-24), logical count (23-16)
constexpr UINT32 kLeafTopology = 0x0B;              // sub-leaf 0 EBX bits 0-15: threads per core
constexpr UINT32 kLeafExtendedMax = 0x80000000u;
constexpr UINT32 kLeafAddressSizes = 0x80000008u;   // EAX bits 0-7: physical address width
constexpr UINT32 kVersionEcxVmx = BIT5;
constexpr UINT32 kVersionEcxSmx = BIT6;
constexpr UINT32 kVersionEdxSse2 = BIT26;
constexpr UINT32 kSignatureFamilyModelMask = 0x0FFF0FF0u;
constexpr UINT32 kSignatureSteppingMask = 0xF;
constexpr UINT32 kApicIdShift = 24;
constexpr UINT32 kLogicalCountShift = 16;
constexpr UINT32 kAddressWidthMask = 0xFF;
constexpr UINT32 kTopologyThreadsMask = 0xFFFF;
}  // namespace Cpuid

// Control-register bits the firmware sets.
namespace ControlRegs {
constexpr UINTN kCr0MonitorCoprocessor = BIT1;
constexpr UINTN kCr0NumericError = BIT5;
constexpr UINTN kCr0NotWriteThrough = BIT29;
constexpr UINTN kCr0CacheDisable = BIT30;
constexpr UINTN kCr4DebuggingExtensions = BIT3;
constexpr UINTN kCr4OsFxsr = BIT9;                  // SSE state saved by FXSAVE
constexpr UINTN kCr4OsXmmExceptions = BIT10;
constexpr UINTN kCr4Smx = BIT14;                    // GETSEC allowed
}  // namespace ControlRegs
