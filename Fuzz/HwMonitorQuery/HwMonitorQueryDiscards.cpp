/** @file
  What the HwMonitorQuery target discards (HwMonitorQueryDiscards.h).
**/
#include "HwMonitorQueryDiscards.h"

#include <Devices/Ec/EcSioBoard.h>
#include <Register/HwMonitorEcRegs.h>
#include <RuleViolations.h>
#include <Services/PlatformSmmStandIns.h>

namespace Fuzz {

bool ForeignAlertStorm(const std::string &Text) {
  using namespace HwMonitorEcRegs;
  // Any other violation is kept, whatever the EC's registers hold.
  if (!IsSmiStormOf(Text, Host::kEcAlertSmiSource)) return false;
  const Host::EcSio *Board = Host::InstalledEcSio();
  if (Board == nullptr || Board->Ec == nullptr) return false;
  const Host::EmbeddedController &Ec = *Board->Ec;
  // A status bit counts only while its enable bit is set; kAlertToSmm is masked out so that it
  // never passes for a source.
  const uint8_t InForce = uint8_t(Ec.Ram(kAlertStatus) & Ec.Ram(kAlertEnable) & ~kAlertToSmm);
  const uint8_t Summary = Ec.Ram(kSummaryStatus);
  // Another source's summary bit makes this false even when that bit is not enabled, whereas the
  // monitor's own bit must be both pending and enabled.
  const bool MonitorsSummary =
      (Summary & ~kSummaryHwMonitor) == 0 && (Summary & Ec.Ram(kSummaryEnable) & kSummaryHwMonitor) != 0;
  // The hood alone never discards a storm, since the monitor's handler has to clear that bit
  // itself.
  return (InForce & ~(kAlertSummary | kAlertHood)) != 0 || ((InForce & kAlertSummary) != 0 && !MonitorsSummary);
}

const DiscardedViolation kHwMonitorQueryDiscarded[1] = {
    {Host::kSmiStormRule,
     "the EC's alert and summary status are the input's: a bit in force for a source no handler of this target "
     "serves keeps the alert up",
     ForeignAlertStorm},
};

}  // namespace Fuzz
