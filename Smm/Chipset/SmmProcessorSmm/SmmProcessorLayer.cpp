/** @file
  The processor SMM feature layer: the models it serves and what it sets up on
  each of them while the SMM CPU driver relocates SMBASE.
**/
#include "SmmProcessorSmm.h"

#include <Guid/SaDataHob.h>
#include <PcdTokens.h>
#include <Register/AddressMap.h>
#include <Register/CpuMsr.h>
#include <Register/SmmCpuMsr.h>
#include <Library/BaseMemoryLib.h>
#include <Library/CpuLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PcdLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PhysMemLib.h>
#include <Library/SynchronizationLib.h>

namespace {

// Recognises the running processor by its CPUID signature and prepares it for SMM: save-state
// SMBASE, IED, SMRR, PRMRR and the SMM feature control. ConfigureSmmProcessor must run first,
// because it wipes the shared layer state; InitializeSmmProcessor then runs on each processor
// being relocated. The first of those calls places the IED and may enlarge the caller's SMRR size,
// which later steps and later processors rely on. What is learned per processor (uncore bus,
// thread mask, enabled features) is kept by index and used again by the register accessors and
// IsSmmFeatureSupported.
constexpr UINT32 kModelMask = 0x0FFF0FF0u;
constexpr SMM_CPU_SIGNATURE kInertSignatures[] = {{0x00590, kModelMask}};
constexpr SMM_CPU_SIGNATURE kClass0Signatures[] = {{0x306C0, kModelMask}, {0x306F0, kModelMask},
                                                   {0x40650, kModelMask}, {0x306D0, kModelMask},
                                                   {0x406F0, kModelMask}, {0x50660, kModelMask}};
constexpr SMM_CPU_SIGNATURE kClass1Signatures[] = {{0x406E0, kModelMask}, {0x506E0, kModelMask},
                                                   {0x50650, kModelMask}, {0x806E0, kModelMask},
                                                   {0x906E0, kModelMask}};
constexpr SMM_CPU_MODEL kModels[] = {
    {kSmmCpuClassInert, ARRAY_SIZE(kInertSignatures), kInertSignatures},
    {kSmmCpuClassMsr, ARRAY_SIZE(kClass0Signatures), kClass0Signatures},
    {kSmmCpuClassCurrent, ARRAY_SIZE(kClass1Signatures), kClass1Signatures},
};

// Models that keep their SMM registers on the uncore bus.
constexpr UINT32 kGroupASignatures[] = {0x306F0, 0x406F0, 0x50660};
constexpr UINT32 kGroupBSignature = 0x50650;
constexpr UINT32 kExcludedSignature = 0x00590;  // SMRR and PRMRR are not touched

// Tells how the SMM feature registers are reached: through MSRs, or through one of two uncore
// layouts that differ in offsets and in how the bus number is encoded. This is independent of the
// model class: group A signatures sit in the class 0 list, the group B one in the class 1 list.
enum class Group : UINT8 { Msr, A, B };

// Uncore register addresses (bus << 20 OR the value) by register number:
// {low or 32-bit register, high half}.
constexpr UINT32 kGroupARegs[4][2] = {{0x86058, 0}, {0x86050, 0x86054}, {0x86040, 0x86044}, {0x86048, 0x8604C}};
constexpr UINT32 kGroupBRegs[4][2] = {{0x4107C, 0}, {0x41050, 0x41054}, {0x41040, 0x41044}, {0x41048, 0x4104C}};
constexpr UINT32 kGroupAIedValue = 0x8706C;
constexpr UINT32 kGroupBIedValue = 0x420E8;

constexpr CHAR8 kIedSignature[] = "INTEL RSVD";
constexpr UINTN kIedHeaderSize = 0x30;
constexpr UINT64 kIedClearOffset = 0x100000;
constexpr UINTN kIedClearSize = 0x20480;
constexpr UINT32 kClass0PostCode = 0xE1E1E1E1u;
constexpr UINT32 kDefaultAddressWidth = 36;
constexpr UINT64 kPrmrrFirstPackageOffset = 0x200000;
constexpr UINT64 kPrmrrOtherPackageOffset = 0x300000;
constexpr UINT32 kPrmrrMaskLowBit = 21;

struct LayerState {
  SMM_PROCESSOR_CONFIG Config;
  // One-time latch: set when placement was tried, even if no IED came of it.
  BOOLEAN IedPlaced;
  BOOLEAN IedHeaderWritten;
  // One answer for the whole system, although it is set while single processors are initialised.
  BOOLEAN MsrSaveState;
  // Holds kIedUnused while there is no IED; the IED and PRMRR steps test for that marker.
  UINT32 IedBase;
  UINT32 Smbase[kSmmCpuMaxProcessors];
  // Read on the processor itself during initialisation, so that its uncore registers can be
  // addressed by index afterwards.
  UINT8 UncoreBus[kSmmCpuMaxProcessors];
  SMM_CPU_FEATURE_RECORD Features[kSmmCpuMaxProcessors];
};
LayerState mLayer = {{}, FALSE, FALSE, FALSE, kIedUnused, {}, {}, {}};
// The uncore registers are one set per package, reached by every processor:
// one access at a time.
SPIN_LOCK mUncoreLock = 0;

// The lock covers one 32-bit access. A 64-bit register read as two halves takes it twice, so
// callers must not hold it already.
UINT32 UncoreRead(UINTN Address) {
  AcquireSpinLock(&mUncoreLock);
  UINT32 Value = PciExpressRead32(Address);
  ReleaseSpinLock(&mUncoreLock);
  return Value;
}

VOID UncoreWrite(UINTN Address, UINT32 Value) {
  AcquireSpinLock(&mUncoreLock);
  PciExpressWrite32(Address, Value);
  ReleaseSpinLock(&mUncoreLock);
}

UINT32 Signature() {
  UINT32 Eax = 0;
  AsmCpuid(Cpuid::kLeafVersion, &Eax, nullptr, nullptr, nullptr);
  return Eax;
}

// The mask drops the stepping and the other bits outside family and model: 0x306C3 and 0x306C0
// both reduce to 0x306C0 and match.
BOOLEAN Matches(UINT32 Eax, UINT32 Sig) { return (Eax & kModelMask) == (Sig & kModelMask); }

Group GroupOf(UINT32 Eax) {
  for (UINT32 Sig : kGroupASignatures) {
    if (Matches(Eax, Sig)) return Group::A;
  }
  return Matches(Eax, kGroupBSignature) ? Group::B : Group::Msr;
}

// The uncore bus from MSR 0x300; an invalid bus reads as 0.
UINT8 ReadUncoreBus(Group G) {
  UINT64 Value = AsmReadMsr64(SmmCpuMsr::kCpuBusNumber);
  // Group A keeps its valid flag in bit 31 and the bus in bits 8-15, so 0x80007F00 gives bus 0x7F.
  // Group B uses bit 63 and bits 0-7.
  if (G == Group::A) return (Value & BIT31) != 0 ? UINT8(Value >> 8) : 0;
  return (Value & (1ull << 63)) != 0 ? UINT8(Value) : 0;
}

// Example: bus 0x7F and register 0x86058 give 0x7F86058. An index out of range falls back to bus 0
// instead of reading past the array.
UINTN UncoreAddress(UINTN CpuIndex, UINT32 Reg) {
  UINT8 Bus = CpuIndex < kSmmCpuMaxProcessors ? mLayer.UncoreBus[CpuIndex] : 0;
  return (UINTN(Bus) << 20) | Reg;
}

// CPUID(0xB, 1) EAX bits 0-4: the shift that leaves the package part of an APIC ID.
UINT32 PackageShift() {
  UINT32 Eax = 0;
  AsmCpuidEx(Cpuid::kLeafTopology, 1, &Eax, nullptr, nullptr, nullptr);
  return Eax & 0x1F;
}

UINT32 ApicId() {
  UINT32 Ebx = 0;
  AsmCpuid(Cpuid::kLeafVersion, nullptr, &Ebx, nullptr, nullptr);
  return Ebx >> Cpuid::kApicIdShift;
}

// A width of 0 or above 52 is replaced by the default, which also keeps the shift by this width in
// ProgramPrmrr below 64.
UINT32 AddressWidth() {
  UINT32 Max = 0;
  AsmCpuid(Cpuid::kLeafExtendedMax, &Max, nullptr, nullptr, nullptr);
  if (Max < Cpuid::kLeafAddressSizes) return kDefaultAddressWidth;
  UINT32 Eax = 0;
  AsmCpuid(Cpuid::kLeafAddressSizes, &Eax, nullptr, nullptr, nullptr);
  UINT32 Width = Eax & Cpuid::kAddressWidthMask;
  return Width == 0 || Width > 52 ? kDefaultAddressWidth : Width;
}

BOOLEAN IsPowerOfTwo(UINT64 Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

// The IED sits right after SMRR and SMRR grows over it, which only works when
// the grown range is still a naturally aligned power of two: SMRR's mask
// cannot describe anything else.
VOID PlaceIed(UINT32 SmrrBase, UINT32 *SmrrSize) {
  // Latched before the checks, so a rejected placement is not tried again and SMRR never grows
  // twice. Later calls must therefore pass in the size as the first call left it.
  mLayer.IedPlaced = TRUE;
  mLayer.IedBase = kIedUnused;
  UINT32 IedSize = mLayer.Config.IedSize;
  if (IedSize == 0 || SmrrSize == nullptr) return;
  UINT64 Grown = UINT64(*SmrrSize) + IedSize;
  // Example: SMRR at 0x7B000000 with 4 MB and a 4 MB IED grows to 8 MB, and the base is a multiple
  // of that, so the IED lands at 0x7B400000. With 8 MB of SMRR the sum is 12 MB, no power of two,
  // and there is no IED. The sum is 64-bit so that it cannot wrap before the range check.
  if (!IsPowerOfTwo(Grown) || Grown > 0xFFFFFFFFull || (SmrrBase % Grown) != 0) return;
  // Uses the size before it grows; after the next statement the sum would point past the end of
  // the IED.
  mLayer.IedBase = SmrrBase + *SmrrSize;
  *SmrrSize = UINT32(Grown);
}

// Runs once for the system, on the first processor that gets here with an IED placed. The IED
// memory is shared, so a second run would clear it under processors already set up.
VOID WriteIedHeader(Group G, UINTN CpuIndex) {
  mLayer.IedHeaderWritten = TRUE;
  UINT64 Base = mLayer.IedBase;
  UINT32 Size = mLayer.Config.IedSize;
  // Only inside the reserved region: a small IED holds no header.
  if (Size >= kIedHeaderSize) {
    // Layout: the ten signature characters without their terminator, the IED size directly behind
    // them at offset 10, and a 64-bit value at offset 0x10. The rest of the 0x30 bytes stays zero.
    PhysSetMem(Base, kIedHeaderSize, 0);
    PhysCopyTo(Base, kIedSignature, sizeof kIedSignature - 1);
    PhysWrite32(Base + 10, Size);
    // All ones stands unless the model has an uncore register for this value; that register counts
    // in units of 1 MB, so 0x800 becomes 0x80000000.
    UINT64 Value = ~0ull;
    if (G != Group::Msr) {
      UINT32 Reg = G == Group::A ? kGroupAIedValue : kGroupBIedValue;
      Value = UINT64(UncoreRead(UncoreAddress(CpuIndex, Reg))) << 20;
    }
    PhysWrite64(Base + 0x10, Value);
  }
  // Cleared only when the whole block fits: the IED must be at least 0x120480 bytes long.
  if (UINT64(Size) >= kIedClearOffset + kIedClearSize) PhysSetMem(Base + kIedClearOffset, kIedClearSize, 0);
}

// Places PRMRR inside the IED: 2 MB above its base for package 0, 3 MB above for other packages.
// With an IED at 0x7B400000, package 0 gets 0x7B600000. The mask ignores the low 21 address bits;
// at 39 address bits it is 0x7FFFE00000. The caller must make sure that an IED exists.
VOID ProgramPrmrr(UINT32 Apic) {
  UINT32 Width = AddressWidth();
  UINT64 Limit = (1ull << Width) - 1;
  UINT64 Offset = (Apic >> PackageShift()) == 0 ? kPrmrrFirstPackageOffset : kPrmrrOtherPackageOffset;
  UINT64 Base = (UINT64(mLayer.IedBase) + Offset) & Limit & ~0xFFFull;
  UINT64 Mask = Limit & ~((1ull << kPrmrrMaskLowBit) - 1);
  // A locked pair is left as it is. The base goes first, because the mask write sets the lock.
  if ((AsmReadMsr64(SmmCpuMsr::kPrmrrMask) & SmmCpuMsr::kPrmrrMaskLock) == 0) {
    AsmWriteMsr64(SmmCpuMsr::kPrmrrBase, Base);
    AsmWriteMsr64(SmmCpuMsr::kPrmrrMask, Mask | SmmCpuMsr::kPrmrrMaskLock | SmmCpuMsr::kPrmrrMaskValid);
  }
  // The second pair has a lock of its own and is checked separately; its base register also
  // carries the memory type.
  if ((AsmReadMsr64(SmmCpuMsr::kPrmrrPhysMask) & SmmCpuMsr::kPrmrrMaskLock) == 0) {
    AsmWriteMsr64(SmmCpuMsr::kPrmrrPhysBase, Base | SmmCpuMsr::kMemoryTypeWriteBack);
    AsmWriteMsr64(SmmCpuMsr::kPrmrrPhysMask, Mask | SmmCpuMsr::kPrmrrMaskLock);
  }
}

}  // namespace

// Returns an entry of the constant table, so the caller frees nothing; null means the model is not
// served. CPUID is read at each call, on the calling processor.
const SMM_CPU_MODEL *EFIAPI FindSmmCpuModel(VOID) {
  UINT32 Eax = Signature();
  for (const SMM_CPU_MODEL &Model : kModels) {
    for (UINT32 I = 0; I < Model.Count; I++) {
      if ((Eax & Model.Signatures[I].Mask) == (Model.Signatures[I].Signature & Model.Signatures[I].Mask)) return &Model;
    }
  }
  return nullptr;
}

// Brings the layer back to its starting state, one-time latches included. Calling it after
// processors were initialised loses their buses, SMBASE values and features. A null Config leaves
// all options off, with no IED and no SMRR2.
VOID EFIAPI ConfigureSmmProcessor(const SMM_PROCESSOR_CONFIG *Config) {
  ZeroMem(&mLayer, sizeof mLayer);
  if (Config != nullptr) mLayer.Config = *Config;
  mLayer.IedBase = kIedUnused;
  for (SMM_CPU_FEATURE_RECORD &F : mLayer.Features) F.ThreadMask = ~0ull;
  InitializeSpinLock(&mUncoreLock);
}

VOID EFIAPI ReadSmmProcessorConfig(SMM_PROCESSOR_CONFIG *Config) {
  ZeroMem(Config, sizeof *Config);
  Config->Feature1Enable = PcdGetBool(PcdSmmCpuFeature1Enable);
  Config->MsrSaveStateEnable = PcdGetBool(PcdSmmCpuMsrSaveStateEnable);
  Config->Feature2Enable = PcdGetBool(PcdSmmCpuFeature2Enable);
  Config->Feature3Enable = PcdGetBool(PcdSmmCpuFeature3Enable);
  // A missing or short HOB counts as no IED.
  const auto *Hob = static_cast<const EFI_HOB_GUID_TYPE *>(GetFirstGuidHob(&gSaDataHobGuid));
  // HobLength includes the GUID header, so the payload must add at least the four bytes copied
  // below; otherwise IedSize stays 0 and PlaceIed reserves nothing.
  if (Hob != nullptr && Hob->Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE) + sizeof(UINT32)) {
    CopyMem(&Config->IedSize, Hob + 1, sizeof(UINT32));
  }
  // SMRR2 stays empty in this system.
  Config->Smrr2Type = 5;
  Config->SaveStateWidth = 64;
}

// For MSR models CpuIndex is ignored and the calling processor's own register is read. For uncore
// models the bus saved by InitializeSmmProcessor is used, so that must have run for this index.
// Numbers above 3 read as 0 and never reach the address tables.
UINT64 EFIAPI ReadSmmFeatureRegister(UINTN CpuIndex, UINT32 Number) {
  if (Number > 3) return 0;
  Group G = GroupOf(Signature());
  if (G == Group::Msr) return AsmReadMsr64(SmmCpuMsr::kSmmFeatureControl + Number);
  const UINT32 *Regs = G == Group::A ? kGroupARegs[Number] : kGroupBRegs[Number];
  UINT64 Value = UncoreRead(UncoreAddress(CpuIndex, Regs[0]));
  if (Regs[1] != 0) Value |= UINT64(UncoreRead(UncoreAddress(CpuIndex, Regs[1]))) << 32;
  return Value;
}

VOID EFIAPI WriteSmmFeatureControl(UINTN CpuIndex, UINT64 Value) {
  Group G = GroupOf(Signature());
  if (G == Group::Msr) {
    AsmWriteMsr64(SmmCpuMsr::kSmmFeatureControl, Value);
    return;
  }
  const UINT32 *Regs = G == Group::A ? kGroupARegs[0] : kGroupBRegs[0];
  // The uncore control register is 32 bits wide; the upper half of Value is dropped.
  UncoreWrite(UncoreAddress(CpuIndex, Regs[0]), UINT32(Value));
}

VOID EFIAPI ProgramSmrr2(VOID) {
  const SMM_PROCESSOR_CONFIG &C = mLayer.Config;
  if (C.Smrr2Size == 0) return;
  if ((AsmReadMsr64(SmmCpuMsr::kSmrr2Mask) & SmmCpuMsr::kRangeValid) != 0) return;  // locked
  AsmWriteMsr64(SmmCpuMsr::kSmrr2Base, C.Smrr2Base | C.Smrr2Type);
  // The formula needs a size that is a power of two: 0x200000 clears the low 21 bits of the mask.
  // The mask is written after the base because its valid bit turns the range on.
  AsmWriteMsr64(SmmCpuMsr::kSmrr2Mask, (~(C.Smrr2Size - 1) & SmmCpuMsr::kRangeAddressMask) | SmmCpuMsr::kRangeValid);
}

// Must run on the processor that CpuIndex names, since CPUID and the MSRs belong to the caller.
// SmrrSize is both input and output.
VOID EFIAPI InitializeSmmProcessor(UINTN CpuIndex, UINT32 NewSmbase, UINT32 *SmrrBase, UINT32 *SmrrSize) {
  if (CpuIndex >= kSmmCpuMaxProcessors || SmrrBase == nullptr || SmrrSize == nullptr) return;
  // Comes before anything that uses the size: the SMRR mask written below must already cover the
  // IED.
  if (!mLayer.IedPlaced) PlaceIed(*SmrrBase, SmrrSize);
  mLayer.Features[CpuIndex] = {FALSE, FALSE, FALSE, ~0ull};
  mLayer.Smbase[CpuIndex] = NewSmbase;

  const SMM_CPU_MODEL *Model = FindSmmCpuModel();
  // An unlisted model gets its SMBASE recorded in the layer, but none of its registers or save
  // state are touched.
  if (Model == nullptr || Model->Class > kSmmCpuClassCurrent) return;
  UINT32 Eax = Signature();
  Group G = GroupOf(Eax);
  // Needed before the feature register read below, which builds its address from this bus.
  if (G != Group::Msr) mLayer.UncoreBus[CpuIndex] = ReadUncoreBus(G);
  BOOLEAN Excluded = Matches(Eax, kExcludedSignature);

  UINT64 Mca = AsmReadMsr64(SmmCpuMsr::kSmmMca);
  UINT64 Control = ReadSmmFeatureRegister(CpuIndex, 0);
  const UINT64 MsrSaveStateBits = SmmCpuMsr::kSmmMcaRegistersExist | SmmCpuMsr::kSmmMcaSaveStateInMsr;
  // The save state counts as being in MSRs only if the processor reports both capability bits and
  // the control bit is already on.
  BOOLEAN SaveStateInMsr = (Mca & MsrSaveStateBits) == MsrSaveStateBits &&
                           (Control & SmmCpuMsr::kFeatureControlSaveStateInMsr) != 0;
  if (SaveStateInMsr) {
    // The processor loads SMBASE from its save state on RSM, so the value must go to the copy in
    // use for the current SMI.
    AsmWriteMsr64(SmmCpuMsr::kSaveStateSmbase, NewSmbase);
  } else {
    PhysWrite32(SmmSaveState::kSmbaseField, NewSmbase);
  }

  if (mLayer.IedBase != kIedUnused) {
    if (SaveStateInMsr) {
      // The MSR form holds the IED base in its upper 32 bits, while the SMRAM field takes it
      // directly.
      AsmWriteMsr64(SmmCpuMsr::kSaveStateIedBase, UINT64(mLayer.IedBase) << 32);
    } else {
      PhysWrite32(SmmSaveState::kIedBaseField, mLayer.IedBase);
    }
    if (!mLayer.IedHeaderWritten) WriteIedHeader(G, CpuIndex);
  }

  // These capability bits guard the range registers: accessing an MSR that the processor lacks
  // raises a general protection fault.
  UINT64 MtrrCap = AsmReadMsr64(SmmCpuMsr::kMtrrCap);
  if (!Excluded && (MtrrCap & SmmCpuMsr::kMtrrCapSmrr) != 0) {
    AsmWriteMsr64(SmmCpuMsr::kSmrrBase, UINT64(*SmrrBase) | SmmCpuMsr::kMemoryTypeWriteBack);
    // An 8 MB size gives a mask with the low 23 bits clear. Unlike ProgramSmrr2, this write does
    // not add kRangeValid.
    AsmWriteMsr64(SmmCpuMsr::kSmrrMask, ~UINT64(*SmrrSize - 1) & SmmCpuMsr::kRangeAddressMask);
  }
  if (!Excluded && (MtrrCap & SmmCpuMsr::kMtrrCapSmrr2) != 0 && mLayer.Config.Smrr2Size != 0) ProgramSmrr2();

  if (Model->Class == kSmmCpuClassMsr) {
    IoWrite32(AddressMap::kPostCodePort, kClass0PostCode);
    // PRMRR is placed from the IED; without an IED there is nothing to place it from.
    if (!Excluded && (MtrrCap & SmmCpuMsr::kMtrrCapPrmrr) != 0 && mLayer.IedBase != kIedUnused) ProgramPrmrr(ApicId());
  }

  // Switches a capable processor to the MSR save state. This comes after the SMBASE and IED writes
  // because the current SMI was still saved to SMRAM, and SaveStateInMsr keeps describing that.
  // The flag set here sends later register accesses to the MSRs.
  if (mLayer.Config.MsrSaveStateEnable && (Mca & MsrSaveStateBits) == MsrSaveStateBits &&
      (Control & SmmCpuMsr::kFeatureControlSaveStateInMsr) == 0) {
    WriteSmmFeatureControl(CpuIndex, Control | SmmCpuMsr::kFeatureControlSaveStateInMsr);
    mLayer.MsrSaveState = TRUE;
  } else if (SaveStateInMsr) {
    mLayer.MsrSaveState = TRUE;
  }

  // The save control register is touched only where the platform information reports it.
  if ((AsmReadMsr64(SmmCpuMsr::kPlatformInfo) & SmmCpuMsr::kPlatformInfoSmmSaveControl) != 0) {
    AsmMsrOr64(SmmCpuMsr::kSmmSaveControl, SmmCpuMsr::kSmmSaveControlSaveFloat);
  }

  const SMM_PROCESSOR_CONFIG &C = mLayer.Config;
  if (C.Feature1Enable || C.Feature2Enable || C.Feature3Enable) {
    // The thread's position within its package. Example: APIC ID 0x13 with a package shift of 4
    // gives position 3 and thus the mask 0x8.
    UINT32 Position = G != Group::Msr ? UINT32(AsmReadMsr64(SmmCpuMsr::kThreadId) & 0xFF)
                                      : ApicId() & ((1u << PackageShift()) - 1);
    SMM_CPU_FEATURE_RECORD &F = mLayer.Features[CpuIndex];
    // Shifting by 64 or more is undefined. A zero mask instead makes IsSmmFeatureSupported answer
    // FALSE for features 1 to 3.
    F.ThreadMask = Position < 64 ? 1ull << Position : 0;
    // Features 1 and 2 need both the option and a processor capability; feature 3 follows its
    // option alone.
    F.Feature2 = C.Feature2Enable && (Mca & SmmCpuMsr::kSmmMcaLongFlowIndication) != 0;
    F.Feature3 = C.Feature3Enable;
    F.Feature1 = C.Feature1Enable && (Mca & SmmCpuMsr::kSmmMcaCodeAccessCheck) != 0;
  }
}

// Number 0 asks whether the control register exists and is non-zero. Numbers 1 to 3 need the
// feature recorded as on and this thread's bit set in the register: mask 0x8 against a value of
// 0x9 is TRUE. On MSR models it must run on the processor in question.
BOOLEAN EFIAPI IsSmmFeatureSupported(UINTN CpuIndex, UINT32 Number) {
  if (CpuIndex >= kSmmCpuMaxProcessors) return FALSE;
  const SMM_CPU_MODEL *Model = FindSmmCpuModel();
  if (Model == nullptr || Model->Class > kSmmCpuClassCurrent) return FALSE;
  if (Number == 0) {
    return (AsmReadMsr64(SmmCpuMsr::kSmmMca) & SmmCpuMsr::kSmmMcaRegistersExist) != 0 &&
           ReadSmmFeatureRegister(CpuIndex, 0) != 0;
  }
  if (Number > 3) return FALSE;
  const SMM_CPU_FEATURE_RECORD &F = mLayer.Features[CpuIndex];
  BOOLEAN On = Number == 1 ? F.Feature1 : Number == 2 ? F.Feature2 : F.Feature3;
  return On && (ReadSmmFeatureRegister(CpuIndex, Number) & F.ThreadMask) != 0;
}

UINT32 EFIAPI SmmProcessorIedBase(VOID) { return mLayer.IedBase; }
// Probes by taking the lock without waiting and giving it straight back. When the lock is held
// elsewhere, the release is skipped and the holder is not disturbed.
BOOLEAN EFIAPI SmmProcessorUncoreLockFree(VOID) { return AcquireSpinLockOrFail(&mUncoreLock) && ReleaseSpinLock(&mUncoreLock) != nullptr; }
BOOLEAN EFIAPI SmmProcessorSmrr2InUse(VOID) { return mLayer.Config.Smrr2Size != 0; }
// Anything other than 32, including the 0 of an empty configuration, counts as 64.
UINT8 EFIAPI SmmProcessorSaveStateWidth(VOID) { return mLayer.Config.SaveStateWidth == 32 ? 32 : 64; }
BOOLEAN EFIAPI SmmProcessorMsrSaveState(VOID) { return mLayer.MsrSaveState; }
const SMM_CPU_FEATURE_RECORD *EFIAPI SmmProcessorFeatures(UINTN CpuIndex) {
  return CpuIndex < kSmmCpuMaxProcessors ? &mLayer.Features[CpuIndex] : nullptr;
}
// An index out of range gives 0, the same answer as a processor not yet initialised.
UINT32 EFIAPI SmmProcessorSmbase(UINTN CpuIndex) {
  return CpuIndex < kSmmCpuMaxProcessors ? mLayer.Smbase[CpuIndex] : 0;
}
