// Records exchanged between the host test and the IA-32 helper probe.
#pragma once
#include <stdint.h>

namespace QxProbe {

#pragma pack(push, 1)
struct Operands {
  uint64_t A;
  uint64_t B;  // zero: only the multiply and the shifts are run
  uint32_t Count;
  uint32_t Reserved;
};
struct Results {
  uint64_t Mul, UDiv, URem, SDiv, SRem;
  uint64_t UDvRmQuotient, UDvRmRemainder, SDvRmQuotient, SDvRmRemainder;
  uint64_t Shl, Shr, Sar;
  uint32_t StackImbalance;  // non-zero when a divide-and-remainder helper did not pop its operands
  uint32_t Reserved;
};
#pragma pack(pop)
static_assert(sizeof(Operands) == 24 && sizeof(Results) == 104, "records are shared byte for byte");

}  // namespace QxProbe
