/** @file
  What the PdControllerReplies target discards (Fuzz/README.md lists it): in
  a file of its own, which the target lists and FuzzRuleStopsTest holds to
  its edges.
**/
#pragma once
#include "FuzzTarget.h"

#include <string>

namespace Fuzz {

// A storm of the EC's alert held up by a controller that asserts an
// interrupt bit no source of a controller has: no message read explains it,
// so no acknowledgement clears it. Read from the controllers of the current
// machine (InstalledPdControllers); none: nothing is discarded.
bool UnknownInterruptStorm(const std::string &Text);

extern const DiscardedViolation kPdControllerRepliesDiscarded[1];

}  // namespace Fuzz
