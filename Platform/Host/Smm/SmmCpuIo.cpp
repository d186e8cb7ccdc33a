/** @file
  The SMM CPU I/O protocol: memory and port accesses from SMM, checked as the
  protocol requires.
**/
#include "SmmCoreImpl.h"

namespace Host {
namespace SmmCoreDetail {

// Carries out memory and port accesses for SMM code, one element at a time. The four protocol
// entry points only choose space and direction; CpuIoAccess does the work and has CheckCpuIo pass
// the whole request before the first element moves. Memory elements go through MemRead and
// MemWrite, which use IsMmio to send addresses with an MMIO owner, or inside the PCI Express
// window, to the router and the others to physical memory.
bool IsMmio(uint64_t Address) {
  Router &R = Machine::Get().router();
  uint64_t Base = R.PciExpressBase();
  return R.MmioOwner(Address) != nullptr || (Address >= Base && Address - Base < R.PciExpressSize());
}

uint64_t MemRead(uint64_t Address, uint32_t Size) {
  if (IsMmio(Address)) return Machine::Get().router().MmioRead(Address, Size);
  uint64_t Value = 0;
  Machine::Get().PhysRead(Address, &Value, Size);
  return Value;
}

void MemWrite(uint64_t Address, uint32_t Size, uint64_t Value) {
  if (IsMmio(Address)) {
    Machine::Get().router().MmioWrite(Address, Size, Value);
    return;
  }
  Machine::Get().PhysWrite(Address, &Value, Size);
}

EFI_STATUS CheckCpuIo(bool Io, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count, VOID *Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Width < SMM_IO_UINT8 || Width > SMM_IO_UINT64) return EFI_INVALID_PARAMETER;
  if (Io && Width == SMM_IO_UINT64) return EFI_INVALID_PARAMETER;
  uint64_t Size = 1ull << Width;
  if (Address & (Size - 1)) return EFI_UNSUPPORTED;
  // Keeps the multiplication below from wrapping, which would make a huge request look small.
  if (Count > ~0ull / Size) return EFI_UNSUPPORTED;
  uint64_t Span = Count * Size;
  if (Io) {
    // The address is tested first so that the subtraction cannot wrap. Two 4-byte accesses at
    // 0xFFFC span 8 bytes with only 4 left, and are refused.
    if (Address > 0x10000ull || Span > 0x10000ull - Address) return EFI_UNSUPPORTED;
  } else if (Span != 0 && Address > ~0ull - (Span - 1)) {
    return EFI_UNSUPPORTED; // the range wraps around the address space
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CpuIoAccess(bool Io, bool Write, EFI_SMM_IO_WIDTH Width, UINT64 Address, UINTN Count,
                              VOID *Buffer) {
  EFI_STATUS Status = CheckCpuIo(Io, Width, Address, Count, Buffer);
  if (EFI_ERROR(Status)) return Status;
  uint32_t Size = 1u << Width;
  auto *Bytes = static_cast<uint8_t *>(Buffer);
  // Memory is classified again for each element, so one request may cross between RAM and MMIO. A
  // zero Count moves nothing and succeeds.
  for (UINTN I = 0; I < Count; I++, Address += Size, Bytes += Size) {
    uint64_t Value = 0;
    if (Write) {
      // Only Size bytes are copied; the upper bytes of Value stay zero.
      std::memcpy(&Value, Bytes, Size);
      if (Io) Machine::Get().router().IoWrite(uint32_t(Address), Size, uint32_t(Value));
      else MemWrite(Address, Size, Value);
    } else {
      Value = Io ? Machine::Get().router().IoRead(uint32_t(Address), Size) : MemRead(Address, Size);
      std::memcpy(Bytes, &Value, Size);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmMemRead(CONST EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH W, UINT64 A, UINTN C, VOID *B) {
  return CpuIoAccess(false, false, W, A, C, B);
}
EFI_STATUS EFIAPI SmmMemWrite(CONST EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH W, UINT64 A, UINTN C, VOID *B) {
  return CpuIoAccess(false, true, W, A, C, B);
}
EFI_STATUS EFIAPI SmmIoRead(CONST EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH W, UINT64 A, UINTN C, VOID *B) {
  return CpuIoAccess(true, false, W, A, C, B);
}
EFI_STATUS EFIAPI SmmIoWrite(CONST EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH W, UINT64 A, UINTN C, VOID *B) {
  return CpuIoAccess(true, true, W, A, C, B);
}

}  // namespace SmmCoreDetail
}  // namespace Host
