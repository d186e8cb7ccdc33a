/** @file
  What the HwMonitorQuery target discards (Fuzz/README.md lists it): in a
  file of its own, which the target lists and FuzzRuleStopsTest holds to its
  edges.
**/
#pragma once
#include "FuzzTarget.h"

#include <string>

namespace Fuzz {

// A storm of the EC's alert held up by an alert status bit in force that is
// not the monitor's: a source no handler of the target serves (the USB-C
// and other drivers' handlers are not loaded), or the summary while the
// summary status names another source or no pending monitor alert (the
// monitor takes the summary only when it is its own). Read from the EC of
// the current machine (InstalledEcSio); none: nothing is discarded.
bool ForeignAlertStorm(const std::string &Text);

extern const DiscardedViolation kHwMonitorQueryDiscarded[1];

}  // namespace Fuzz
