/** @file
  What the DrivePasswordS3Comm target discards (DrivePasswordS3CommDiscards.h).
**/
#include "DrivePasswordS3CommDiscards.h"

#include <Register/AhciRegs.h>
#include <RuleViolations.h>

namespace Fuzz {

// Decides by the address in a violation's text whether the target may discard it. The range is
// half-open: the first byte past the window matches, the first register of port 32 does not, nor
// does an address inside the window.
bool PortPastTheWindow(const std::string &Text) {
  const uint64_t At = ViolationAddress(Text, Host::kSmmUndecodedMmioWriteRule);
  return At >= kDrivePasswordAbar + AhciRegs::kAbarSize &&
         At < kDrivePasswordAbar + AhciRegs::PortRegister(kDrivePasswordRecordPorts, 0);
}

const DiscardedViolation kDrivePasswordS3CommDiscarded[1] = {
    {Host::kSmmUndecodedMmioWriteRule,
     "a record's port number is the input: the unlock puts back the saved registers of a port past the "
     "controller's register window, where no device decodes",
     PortPastTheWindow},
};

}  // namespace Fuzz
