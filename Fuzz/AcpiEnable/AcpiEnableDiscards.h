/** @file
  What the AcpiEnable target discards (Fuzz/README.md lists it): in a file of
  its own, which the target lists and FuzzRuleStopsTest holds to its edges.
**/
#pragma once
#include "FuzzTarget.h"

#include <string>

namespace Fuzz {

// The handoff's write of 0xFF to the SMBus I/O base the input put where no
// device decodes: the port the SMBus function's base register (0:31.4 0x20)
// names now, on the machine's router.
bool SmbusBaseWrite(const std::string &Text);

extern const DiscardedViolation kAcpiEnableDiscarded[1];

}  // namespace Fuzz
