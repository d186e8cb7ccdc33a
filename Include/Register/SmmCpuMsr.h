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
constexpr UINT32 kSaveStateBase = 0xC00;           // MSR-based save state: 0xC00 range
constexpr UINT32 kSaveStateIoMisc = 0xC02;         // bit 1 is cleared before a write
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

// SMRAM save state at the default SMBASE (0x30000), written before relocation.
namespace SmmSaveState {
constexpr UINT64 kDefaultSmbase = 0x30000;
constexpr UINT64 kSmbaseField = 0x3FEF8;
constexpr UINT64 kIedBaseField = 0x3FEEC;
}  // namespace SmmSaveState
