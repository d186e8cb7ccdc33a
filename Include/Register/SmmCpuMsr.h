/** @file
  The processor's SMM registers: the SMM capability and feature-control MSRs,
  SMRR, SMRR2, PRMRR, the MSR-based save state, and the uncore copies of the
  SMM registers on the models that keep them in PCI configuration space.
**/
#pragma once
#include <Uefi.h>

namespace SmmCpuMsr {
constexpr UINT32 kSmmMca = 0x17D;                  // SMM capabilities
constexpr UINT64 kSmmMcaSaveStateInMsr = 1ull << 57;
constexpr UINT64 kSmmMcaRegistersExist = 1ull << 58;
constexpr UINT64 kSmmMcaLongFlowIndication = 1ull << 59;
constexpr UINT64 kSmmMcaCodeAccessCheck = 1ull << 56;
constexpr UINT32 kSmmFeatureControl = 0x4E0;       // register 0; 1-3 follow at 0x4E1-0x4E3
constexpr UINT64 kFeatureControlLock = BIT0;
constexpr UINT64 kFeatureControlSaveStateInMsr = BIT1;
constexpr UINT64 kFeatureControlCodeAccessCheck = BIT2;
// MSR-based save state: the 0xC00 range. Where a register lives is the
// processor model's layout (kept in the layer's save-state map); these are
// the ones named on their own.
constexpr UINT32 kSaveStateBase = 0xC00;
constexpr UINT32 kSaveStateCount = 0x40;
constexpr UINT32 kSaveStateRflags = 0xC02;         // written with bit 1 clear
constexpr UINT32 kSaveStateIoMisc = 0xC0B;         // I/O information (low 4 bytes)
constexpr UINT32 kSaveStateRevision = 0xC1D;       // the save-state revision (low 4 bytes)
constexpr UINT32 kSaveStateSmbase = 0xC20;
constexpr UINT32 kSaveStateIedBase = 0xC22;        // IED base in bits 32-63
constexpr UINT32 kMtrrCap = 0xFE;
constexpr UINT64 kMtrrCapSmrr = BIT11;
constexpr UINT64 kMtrrCapPrmrr = BIT12;
constexpr UINT64 kMtrrCapSmrr2 = BIT13;
constexpr UINT32 kSmrrBase = 0x1F2;
constexpr UINT32 kSmrrMask = 0x1F3;
constexpr UINT32 kPrmrrPhysBase = 0x1F4;
constexpr UINT32 kPrmrrPhysMask = 0x1F5;
constexpr UINT32 kSmrr2Base = 0x1F6;
constexpr UINT32 kSmrr2Mask = 0x1F7;
constexpr UINT32 kPrmrrBase = 0x2F4;
constexpr UINT32 kPrmrrMask = 0x2F5;
constexpr UINT64 kRangeValid = BIT11;              // SMRR, SMRR2 mask: valid (SMRR2: also locked once set)
constexpr UINT64 kPrmrrMaskLock = BIT10;
constexpr UINT64 kPrmrrMaskValid = BIT11;
constexpr UINT64 kRangeAddressMask = 0xFFFFF000ull;
constexpr UINT64 kMemoryTypeWriteBack = 6;
constexpr UINT32 kPlatformInfo = 0xCE;
constexpr UINT64 kPlatformInfoSmmSaveControl = BIT16;
constexpr UINT32 kSmmSaveControl = 0x3E;
constexpr UINT64 kSmmSaveControlSaveFloat = BIT0;
constexpr UINT32 kThreadId = 0x53;                 // low byte: the thread's position (uncore models)
constexpr UINT32 kCpuBusNumber = 0x300;            // the uncore bus (group A bits 8-15 / 31, group B bits 0-7 / 63)
}  // namespace SmmCpuMsr

// SMRAM save state: the map is the last 0x400 bytes below SMBASE + 0x10000
// (offsets below are from SMBASE + 0xFC00). At the default SMBASE (0x30000)
// it is what a processor's first SMI saves, before relocation.
namespace SmmSaveState {
constexpr UINT64 kDefaultSmbase = 0x30000;
constexpr UINT32 kMapOffset = 0xFC00;              // from SMBASE
constexpr UINT32 kMapSize = 0x400;
constexpr UINT64 kSmbaseField = 0x3FEF8;
constexpr UINT64 kIedBaseField = 0x3FEEC;
// 64-bit map offsets (from SMBASE + 0xFC00).
constexpr UINT16 kGdtBaseHigh64 = 0x1D0;
constexpr UINT16 kLdtBaseHigh64 = 0x1D4;
constexpr UINT16 kIdtBaseHigh64 = 0x1D8;
constexpr UINT16 kIoRip64 = 0x1E8;
constexpr UINT16 kCr4_64 = 0x240;
constexpr UINT16 kGdtBaseLow64 = 0x28C;
constexpr UINT16 kIdtBaseLow64 = 0x294;
constexpr UINT16 kLdtBaseLow64 = 0x29C;
constexpr UINT16 kIedBase = 0x2EC;
constexpr UINT16 kSmbase = 0x2F8;
constexpr UINT16 kRevision = 0x2FC;
constexpr UINT16 kIoMemAddress64 = 0x39C;
constexpr UINT16 kIoMisc = 0x3A4;                  // same place in both maps
constexpr UINT16 kEs64 = 0x3A8;                    // ES, CS, SS, DS, FS, GS, LDTR, TR: 4 bytes each
constexpr UINT16 kDr7_64 = 0x3C8;
constexpr UINT16 kDr6_64 = 0x3D0;
constexpr UINT16 kR15_64 = 0x31C;                  // R15 up to R8 at 8-byte steps
constexpr UINT16 kR8_64 = 0x354;
constexpr UINT16 kRax64 = 0x35C;                   // RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI
constexpr UINT16 kRip64 = 0x3D8;
constexpr UINT16 kEfer64 = 0x3E0;
constexpr UINT16 kRflags64 = 0x3E8;
constexpr UINT16 kCr3_64 = 0x3F0;
constexpr UINT16 kCr0_64 = 0x3F8;
// The revision this processor saves: above 0x30003, so the I/O information is valid.
constexpr UINT32 kRevisionValue = 0x30064;
// I/O information (IO_MISC): bit 0 valid, bits 1-3 size, bits 4-7 type, bits 16-31 port.
constexpr UINT32 kIoMiscValid = BIT0;
}  // namespace SmmSaveState
