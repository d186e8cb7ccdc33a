/** @file
  The machine's rules on the boot manager's variables, checked around every
  simulated boot and recorded as rule violations (RuleViolations.h): every
  BootOrder entry names a Boot#### that exists, and BootNext is gone after
  the boot that used it (booted the option it named) and after any boot
  that reached the platform's boot manager, which consumes it. Boots that
  never reach the boot manager (setup, a menu's own boot, an S3 resume)
  leave it for the next one.
**/
#pragma once

#include <Machine.h>

#include <optional>
#include <vector>

namespace Host {

class BootVariableWatch {
public:
  // At the start of a boot: notes BootNext and watches BootCurrent.
  explicit BootVariableWatch(Machine &M);
  ~BootVariableWatch();
  BootVariableWatch(const BootVariableWatch &) = delete;
  BootVariableWatch &operator=(const BootVariableWatch &) = delete;

  // At the end of the boot: reports what breaks the rules.
  void Check();
  // The platform's boot manager started in this boot.
  void BootManagerStarted() { mBootManager = true; }

private:
  Machine &mMachine;
  size_t mObserver = 0;
  std::optional<uint16_t> mBootNext;
  std::vector<uint16_t> mBooted;  // every BootCurrent written during the boot
  bool mBootManager = false;
};

// Tells the watch of the running boot (if any) that the platform's boot
// manager started.
void NoteBootManagerStarted();

}  // namespace Host
