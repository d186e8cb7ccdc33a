/** @file
  The SMM CPU protocol's save-state map: registers kept per processor and laid
  out in each processor's save state.
**/
#include "SmmCoreImpl.h"

#include <Register/SmmCpuMsr.h>

namespace Host {
namespace SmmCoreDetail {

// Implements register reads and writes of the SMM CPU protocol over each processor's save state.
// ShapeOf says whether a register is supported, how wide it is and whether it may be written,
// while SlotOf says whether its value sits in the raw save-state buffer or in the per-processor
// Registers map. ReadSaveState and WriteSaveState check the arguments, offer the request to a
// hook, deal with LMA and IO themselves and pass the rest to LoadRegister and StoreRegister.
// Buffer accesses run inside WithSaveStates. StoreIoMisc separately records an SMI's I/O details
// there.
struct RegisterShape {
  // Largest access accepted, in bytes; narrower ones are allowed and touch the low bytes.
  uint32_t Width;
  bool Writable;
};

std::optional<RegisterShape> ShapeOf(uint32_t Register) {
  if (Register >= 4 && Register <= 6) return RegisterShape{8, false};   // descriptor-table bases
  if (Register >= 7 && Register <= 10) return RegisterShape{4, false};  // limits, LDT info
  if (Register >= 20 && Register <= 27) return RegisterShape{4, false}; // selectors
  if (Register >= 28 && Register <= 46) return RegisterShape{8, true};  // DR7, DR6, general registers, RIP
  if (Register == 51) return RegisterShape{8, true};                    // RFLAGS
  if (Register >= 52 && Register <= 54) return RegisterShape{8, false}; // CR0, CR3, CR4
  if (Register == EFI_SMM_SAVE_STATE_REGISTER_PROCESSOR_ID) return RegisterShape{8, false};
  return std::nullopt;
}

// Where a register lives in the processor's 64-bit save-state map (the
// CPU's CpuSaveState buffer); the others are kept beside it.
struct MapSlot {
  uint16_t Low, High;  // High 0: not split
  uint8_t Width;
};

// An empty result is not an error: it sends LoadRegister and StoreRegister to the Registers map
// instead of the buffer.
std::optional<MapSlot> SlotOf(uint32_t Register) {
  using namespace SmmSaveState;
  switch (Register) {
  case EFI_SMM_SAVE_STATE_REGISTER_GDTBASE: return MapSlot{kGdtBaseLow64, kGdtBaseHigh64, 8};
  case EFI_SMM_SAVE_STATE_REGISTER_IDTBASE: return MapSlot{kIdtBaseLow64, kIdtBaseHigh64, 8};
  case EFI_SMM_SAVE_STATE_REGISTER_LDTBASE: return MapSlot{kLdtBaseLow64, kLdtBaseHigh64, 8};
  case EFI_SMM_SAVE_STATE_REGISTER_DR7: return MapSlot{kDr7_64, 0, 8};
  case EFI_SMM_SAVE_STATE_REGISTER_DR6: return MapSlot{kDr6_64, 0, 8};
  case EFI_SMM_SAVE_STATE_REGISTER_RAX: return MapSlot{kRax64, 0, 8};
  // The general registers follow RAX in steps of 8 in the order RCX, RDX, RBX, RSP, RBP, RSI, RDI,
  // so RBX is at kRax64 + 24.
  case EFI_SMM_SAVE_STATE_REGISTER_RCX: return MapSlot{uint16_t(kRax64 + 8), 0, 8};
  case EFI_SMM_SAVE_STATE_REGISTER_RDX: return MapSlot{uint16_t(kRax64 + 16), 0, 8};
  case EFI_SMM_SAVE_STATE_REGISTER_RBX: return MapSlot{uint16_t(kRax64 + 24), 0, 8};
  case EFI_SMM_SAVE_STATE_REGISTER_RSP: return MapSlot{uint16_t(kRax64 + 32), 0, 8};
  case EFI_SMM_SAVE_STATE_REGISTER_RBP: return MapSlot{uint16_t(kRax64 + 40), 0, 8};
  case EFI_SMM_SAVE_STATE_REGISTER_RSI: return MapSlot{uint16_t(kRax64 + 48), 0, 8};
  case EFI_SMM_SAVE_STATE_REGISTER_RDI: return MapSlot{uint16_t(kRax64 + 56), 0, 8};
  case EFI_SMM_SAVE_STATE_REGISTER_RIP: return MapSlot{kRip64, 0, 8};
  case EFI_SMM_SAVE_STATE_REGISTER_RFLAGS: return MapSlot{kRflags64, 0, 8};
  case EFI_SMM_SAVE_STATE_REGISTER_CR0: return MapSlot{kCr0_64, 0, 8};
  case EFI_SMM_SAVE_STATE_REGISTER_CR3: return MapSlot{kCr3_64, 0, 8};
  // Only four bytes are mapped although ShapeOf allows eight; LoadRegister supplies zeros for the
  // upper half.
  case EFI_SMM_SAVE_STATE_REGISTER_CR4: return MapSlot{kCr4_64, 0, 4};
  default: break;
  }
  // Selectors ascend in 4-byte steps: the register numbered two above ES is at kEs64 + 8.
  if (Register >= EFI_SMM_SAVE_STATE_REGISTER_ES && Register <= EFI_SMM_SAVE_STATE_REGISTER_TR_SEL)
    return MapSlot{uint16_t(kEs64 + 4 * (Register - EFI_SMM_SAVE_STATE_REGISTER_ES)), 0, 4};
  // R8 to R15 descend in memory, so R8 is at kR8_64 and R15 at kR8_64 - 56.
  if (Register >= EFI_SMM_SAVE_STATE_REGISTER_R8 && Register <= EFI_SMM_SAVE_STATE_REGISTER_R15)
    return MapSlot{uint16_t(kR8_64 - 8 * (Register - EFI_SMM_SAVE_STATE_REGISTER_R8)), 0, 8};
  return std::nullopt;
}

// Runs Body with the save-state buffers reachable (they live in SMRAM).
void WithSaveStates(const std::function<void()> &Body) {
  // Inside an SMI or before the lock the buffers can be used directly; otherwise SMRAM has to be
  // opened around Body.
  if (gCore->InSmi() || !gCore->Locked()) {
    Body();
  } else {
    gCore->WithSmramOpenForTest(Body);
  }
}

uint64_t LoadRegister(uint32_t Cpu, uint32_t Register) {
  auto Slot = SlotOf(Register);
  if (!Slot) {
    auto &Map = Core().Registers[Cpu];
    // A register never stored reads as 0, and find keeps the read from creating an entry.
    auto It = Map.find(Register);
    return It == Map.end() ? 0 : It->second;
  }
  // Must start at zero, because a 4-byte slot fills only the low half.
  uint64_t Value = 0;
  WithSaveStates([&] {
    auto *Bytes = static_cast<const uint8_t *>(Core().SaveStates[Cpu]);
    if (Slot->High != 0) {
      uint32_t Low = 0, High = 0;
      std::memcpy(&Low, Bytes + Slot->Low, 4);
      std::memcpy(&High, Bytes + Slot->High, 4);
      // High 0x1 and Low 0x80000000 join to 0x180000000.
      Value = (uint64_t(High) << 32) | Low;
    } else {
      std::memcpy(&Value, Bytes + Slot->Low, Slot->Width);
    }
  });
  return Value;
}

void StoreRegister(uint32_t Cpu, uint32_t Register, uint64_t Value) {
  auto Slot = SlotOf(Register);
  if (!Slot) {
    Core().Registers[Cpu][Register] = Value;
    return;
  }
  WithSaveStates([&] {
    auto *Bytes = static_cast<uint8_t *>(Core().SaveStates[Cpu]);
    if (Slot->High != 0) {
      uint32_t Low = uint32_t(Value), High = uint32_t(Value >> 32);
      std::memcpy(Bytes + Slot->Low, &Low, 4);
      std::memcpy(Bytes + Slot->High, &High, 4);
    } else {
      std::memcpy(Bytes + Slot->Low, &Value, Slot->Width);
    }
  });
}

// The I/O information of the current SMI in the save-state map (IO_MISC).
void StoreIoMisc(uint32_t Cpu, const std::optional<EFI_SMM_SAVE_STATE_IO_INFO> &Io) {
  // Stays zero without I/O information, which overwrites whatever an earlier SMI left.
  uint32_t Misc = 0;
  if (Io) {
    static constexpr uint32_t kSizes[] = {1, 2, 4, 0};
    uint32_t Type = Io->IoType == EFI_SMM_SAVE_STATE_IO_TYPE_INPUT    ? 1
                    : Io->IoType == EFI_SMM_SAVE_STATE_IO_TYPE_OUTPUT ? 0
                    : Io->IoType == EFI_SMM_SAVE_STATE_IO_TYPE_STRING ? 2
                                                                      : 6;
    // IoWidth indexes kSizes and the mask keeps it within the four entries. An output with IoWidth
    // 0 to port 0xB2 gives (1 << 1) | (0 << 4) | (0xB2 << 16) = 0x00B20002, plus the valid flag.
    Misc = SmmSaveState::kIoMiscValid | (kSizes[Io->IoWidth & 3] << 1) | (Type << 4) | (uint32_t(Io->IoPort) << 16);
  }
  WithSaveStates([&] {
    auto *Bytes = static_cast<uint8_t *>(Core().SaveStates[Cpu]);
    uint32_t Revision = SmmSaveState::kRevisionValue;
    std::memcpy(Bytes + SmmSaveState::kRevision, &Revision, 4);
    std::memcpy(Bytes + SmmSaveState::kIoMisc, &Misc, 4);
  });
}

EFI_STATUS EFIAPI ReadSaveState(CONST EFI_SMM_CPU_PROTOCOL *, UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register,
                                UINTN CpuIndex, VOID *Buffer) {
  if (Buffer == nullptr || CpuIndex >= gCore->Config().NumberOfCpus) return EFI_INVALID_PARAMETER;
  auto &I = Core();
  // The hook may answer any request first; only EFI_UNSUPPORTED falls through to the built-in
  // handling.
  if (gCore->mHooks.ReadSaveState) {
    EFI_STATUS Status = gCore->mHooks.ReadSaveState(CpuIndex, Register, Width, Buffer);
    if (Status != EFI_UNSUPPORTED) return Status;
  }
  if (Register == EFI_SMM_SAVE_STATE_REGISTER_LMA) {
    if (Width != 1) return EFI_INVALID_PARAMETER;
    *static_cast<uint8_t *>(Buffer) = EFI_SMM_SAVE_STATE_REGISTER_LMA_64BIT;
    return EFI_SUCCESS;
  }
  if (Register == EFI_SMM_SAVE_STATE_REGISTER_IO) {
    if (Width < sizeof(EFI_SMM_SAVE_STATE_IO_INFO)) return EFI_INVALID_PARAMETER;
    // Only the I/O instruction that caused the current SMI is visible.
    if (!I.IoInfo[CpuIndex]) return EFI_NOT_FOUND;
    std::memcpy(Buffer, &*I.IoInfo[CpuIndex], sizeof(EFI_SMM_SAVE_STATE_IO_INFO));
    return EFI_SUCCESS;
  }
  auto Shape = ShapeOf(Register);
  if (!Shape) return EFI_UNSUPPORTED;
  // A narrower read returns the low bytes: Width 2 on an 8-byte register gives bits 0 to 15.
  if (Width == 0 || Width > Shape->Width) return EFI_INVALID_PARAMETER;
  uint64_t Value = LoadRegister(uint32_t(CpuIndex), Register);
  std::memcpy(Buffer, &Value, Width);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WriteSaveState(CONST EFI_SMM_CPU_PROTOCOL *, UINTN Width, EFI_SMM_SAVE_STATE_REGISTER Register,
                                 UINTN CpuIndex, CONST VOID *Buffer) {
  if (Buffer == nullptr || CpuIndex >= gCore->Config().NumberOfCpus) return EFI_INVALID_PARAMETER;
  if (gCore->mHooks.WriteSaveState) {
    EFI_STATUS Status = gCore->mHooks.WriteSaveState(CpuIndex, Register, Width, Buffer);
    if (Status != EFI_UNSUPPORTED) return Status;
  }
  // A one-byte write succeeds without storing anything, so later built-in reads still report
  // 64-bit mode.
  if (Register == EFI_SMM_SAVE_STATE_REGISTER_LMA) return Width == 1 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  if (Register == EFI_SMM_SAVE_STATE_REGISTER_IO) return EFI_UNSUPPORTED;
  auto Shape = ShapeOf(Register);
  if (!Shape) return EFI_UNSUPPORTED;
  if (Width == 0 || Width > Shape->Width) return EFI_INVALID_PARAMETER;
  // Tested after the width, so a bad width on a read-only register yields EFI_INVALID_PARAMETER
  // rather than EFI_UNSUPPORTED.
  if (!Shape->Writable) return EFI_UNSUPPORTED;
  // The old value is loaded first so a partial write can merge: 0x1122334455667788 with two bytes
  // of 0xAABB becomes 0x112233445566AABB.
  uint64_t Value = LoadRegister(uint32_t(CpuIndex), Register);
  std::memcpy(&Value, Buffer, Width); // the bytes above Width keep their value
  StoreRegister(uint32_t(CpuIndex), Register, Value);
  return EFI_SUCCESS;
}

}  // namespace SmmCoreDetail
}  // namespace Host
