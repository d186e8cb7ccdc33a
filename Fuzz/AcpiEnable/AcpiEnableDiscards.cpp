/** @file
  What the AcpiEnable target discards (AcpiEnableDiscards.h).
**/
#include "AcpiEnableDiscards.h"

#include <Machine.h>
#include <Register/SmbusRegs.h>
#include <RuleViolations.h>

namespace Fuzz {

namespace {
// Recognises the one undecoded I/O write the target tolerates, by comparing the port named in the
// violation text with the base the SMBus function holds at that moment.
constexpr Host::PciFunction kSmbus{0, 31, 4};
}

bool SmbusBaseWrite(const std::string &Text) {
  // Bit 0 marks an I/O BAR, not an address: 0xEFA1 gives port 0xEFA0.
  const uint64_t Base = Host::Machine::Get().router().PciRead(kSmbus, SmbusRegs::kIoBase, 2) & ~uint64_t(1);
  return ViolationAddress(Text, Host::kSmmUndecodedIoWriteRule) == Base;
}

const DiscardedViolation kAcpiEnableDiscarded[1] = {
    {Host::kSmmUndecodedIoWriteRule,
     "the SMBus I/O base is the input's: the handoff's write to it goes nowhere where no device decodes the port",
     SmbusBaseWrite},
};

}  // namespace Fuzz
