/** @file
  What the PdControllerReplies target discards (PdControllerRepliesDiscards.h).
**/
#include "PdControllerRepliesDiscards.h"

#include <Devices/Pd/PdController.h>
#include <RuleViolations.h>
#include <Services/PlatformSmmStandIns.h>

namespace Fuzz {

bool UnknownInterruptStorm(const std::string &Text) {
  // A storm from another SMI source stays a violation, even while a controller asserts an unknown
  // bit.
  if (!IsSmiStormOf(Text, Host::kEcAlertSmiSource)) return false;
  constexpr uint8_t kSources = Host::PdController::kSourceController | Host::PdController::kSourcePort0 |
                               Host::PdController::kSourcePort1 | Host::PdController::kSourceStatusOnly;
  const Host::PdControllers *Pd = Host::InstalledPdControllers();
  if (Pd == nullptr) return false;
  for (size_t I = 0; I < Pd->Count(); I++) {
    // One stray bit on one controller is enough, even beside known ones. The bits are read live,
    // so this must run before the next input, which starts by setting them to 0.
    if ((Pd->At(I).Interrupt() & ~kSources) != 0) return true;
  }
  return false;
}

// The header declares the same bound, so a further entry means changing both.
const DiscardedViolation kPdControllerRepliesDiscarded[1] = {
    {Host::kSmiStormRule,
     "the controllers' interrupt bits are the input: a controller asserting a bit no source has keeps the EC's "
     "alert up, whatever the handler acknowledges",
     UnknownInterruptStorm},
};

}  // namespace Fuzz
