/** @file
  Port I/O and memory-mapped I/O on real hardware: IN/OUT instructions for
  ports, volatile accesses for MMIO so that every read and write reaches the
  device exactly once and in program order.
**/
#include <Library/IoLib.h>

namespace {

template <typename T>
inline T PortIn(UINTN Port) {
  T Value;
  if constexpr (sizeof(T) == 1) {
    __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"((UINT16)Port) : "memory");
  } else if constexpr (sizeof(T) == 2) {
    __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"((UINT16)Port) : "memory");
  } else {
    __asm__ __volatile__("inl %w1, %k0" : "=a"(Value) : "Nd"((UINT16)Port) : "memory");
  }
  return Value;
}

template <typename T>
inline T PortOut(UINTN Port, T Value) {
  if constexpr (sizeof(T) == 1) {
    __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"((UINT16)Port) : "memory");
  } else if constexpr (sizeof(T) == 2) {
    __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"((UINT16)Port) : "memory");
  } else {
    __asm__ __volatile__("outl %k0, %w1" : : "a"(Value), "Nd"((UINT16)Port) : "memory");
  }
  return Value;
}

template <typename T>
inline T MmioIn(UINTN Address) {
  return *reinterpret_cast<volatile T *>(Address);
}

template <typename T>
inline T MmioOut(UINTN Address, T Value) {
  *reinterpret_cast<volatile T *>(Address) = Value;
  return Value;
}

}  // namespace

extern "C" {

UINT8 EFIAPI IoRead8(UINTN Port) { return PortIn<UINT8>(Port); }
UINT16 EFIAPI IoRead16(UINTN Port) { return PortIn<UINT16>(Port); }
UINT32 EFIAPI IoRead32(UINTN Port) { return PortIn<UINT32>(Port); }
UINT8 EFIAPI IoWrite8(UINTN Port, UINT8 Value) { return PortOut<UINT8>(Port, Value); }
UINT16 EFIAPI IoWrite16(UINTN Port, UINT16 Value) { return PortOut<UINT16>(Port, Value); }
UINT32 EFIAPI IoWrite32(UINTN Port, UINT32 Value) { return PortOut<UINT32>(Port, Value); }

UINT8 EFIAPI IoOr8(UINTN Port, UINT8 OrData) { return PortOut<UINT8>(Port, PortIn<UINT8>(Port) | OrData); }
UINT16 EFIAPI IoOr16(UINTN Port, UINT16 OrData) { return PortOut<UINT16>(Port, PortIn<UINT16>(Port) | OrData); }
UINT32 EFIAPI IoOr32(UINTN Port, UINT32 OrData) { return PortOut<UINT32>(Port, PortIn<UINT32>(Port) | OrData); }
UINT8 EFIAPI IoAnd8(UINTN Port, UINT8 AndData) { return PortOut<UINT8>(Port, PortIn<UINT8>(Port) & AndData); }
UINT16 EFIAPI IoAnd16(UINTN Port, UINT16 AndData) { return PortOut<UINT16>(Port, PortIn<UINT16>(Port) & AndData); }
UINT32 EFIAPI IoAnd32(UINTN Port, UINT32 AndData) { return PortOut<UINT32>(Port, PortIn<UINT32>(Port) & AndData); }
UINT8 EFIAPI IoAndThenOr8(UINTN Port, UINT8 AndData, UINT8 OrData) {
  return PortOut<UINT8>(Port, (PortIn<UINT8>(Port) & AndData) | OrData);
}
UINT16 EFIAPI IoAndThenOr16(UINTN Port, UINT16 AndData, UINT16 OrData) {
  return PortOut<UINT16>(Port, (PortIn<UINT16>(Port) & AndData) | OrData);
}
UINT32 EFIAPI IoAndThenOr32(UINTN Port, UINT32 AndData, UINT32 OrData) {
  return PortOut<UINT32>(Port, (PortIn<UINT32>(Port) & AndData) | OrData);
}

UINT8 EFIAPI MmioRead8(UINTN Address) { return MmioIn<UINT8>(Address); }
UINT16 EFIAPI MmioRead16(UINTN Address) { return MmioIn<UINT16>(Address); }
UINT32 EFIAPI MmioRead32(UINTN Address) { return MmioIn<UINT32>(Address); }
UINT64 EFIAPI MmioRead64(UINTN Address) { return MmioIn<UINT64>(Address); }
UINT8 EFIAPI MmioWrite8(UINTN Address, UINT8 Value) { return MmioOut<UINT8>(Address, Value); }
UINT16 EFIAPI MmioWrite16(UINTN Address, UINT16 Value) { return MmioOut<UINT16>(Address, Value); }
UINT32 EFIAPI MmioWrite32(UINTN Address, UINT32 Value) { return MmioOut<UINT32>(Address, Value); }
UINT64 EFIAPI MmioWrite64(UINTN Address, UINT64 Value) { return MmioOut<UINT64>(Address, Value); }

UINT8 EFIAPI MmioOr8(UINTN Address, UINT8 OrData) { return MmioOut<UINT8>(Address, MmioIn<UINT8>(Address) | OrData); }
UINT16 EFIAPI MmioOr16(UINTN Address, UINT16 OrData) {
  return MmioOut<UINT16>(Address, MmioIn<UINT16>(Address) | OrData);
}
UINT32 EFIAPI MmioOr32(UINTN Address, UINT32 OrData) {
  return MmioOut<UINT32>(Address, MmioIn<UINT32>(Address) | OrData);
}
UINT64 EFIAPI MmioOr64(UINTN Address, UINT64 OrData) {
  return MmioOut<UINT64>(Address, MmioIn<UINT64>(Address) | OrData);
}
UINT8 EFIAPI MmioAnd8(UINTN Address, UINT8 AndData) {
  return MmioOut<UINT8>(Address, MmioIn<UINT8>(Address) & AndData);
}
UINT16 EFIAPI MmioAnd16(UINTN Address, UINT16 AndData) {
  return MmioOut<UINT16>(Address, MmioIn<UINT16>(Address) & AndData);
}
UINT32 EFIAPI MmioAnd32(UINTN Address, UINT32 AndData) {
  return MmioOut<UINT32>(Address, MmioIn<UINT32>(Address) & AndData);
}
UINT64 EFIAPI MmioAnd64(UINTN Address, UINT64 AndData) {
  return MmioOut<UINT64>(Address, MmioIn<UINT64>(Address) & AndData);
}
UINT8 EFIAPI MmioAndThenOr8(UINTN Address, UINT8 AndData, UINT8 OrData) {
  return MmioOut<UINT8>(Address, (MmioIn<UINT8>(Address) & AndData) | OrData);
}
UINT16 EFIAPI MmioAndThenOr16(UINTN Address, UINT16 AndData, UINT16 OrData) {
  return MmioOut<UINT16>(Address, (MmioIn<UINT16>(Address) & AndData) | OrData);
}
UINT32 EFIAPI MmioAndThenOr32(UINTN Address, UINT32 AndData, UINT32 OrData) {
  return MmioOut<UINT32>(Address, (MmioIn<UINT32>(Address) & AndData) | OrData);
}
UINT64 EFIAPI MmioAndThenOr64(UINTN Address, UINT64 AndData, UINT64 OrData) {
  return MmioOut<UINT64>(Address, (MmioIn<UINT64>(Address) & AndData) | OrData);
}

}  // extern "C"
