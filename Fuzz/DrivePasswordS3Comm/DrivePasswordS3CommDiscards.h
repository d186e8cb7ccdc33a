/** @file
  What the DrivePasswordS3Comm target discards (Fuzz/README.md lists it): in
  a file of its own, which the target lists and FuzzRuleStopsTest holds to
  its edges.
**/
#pragma once
#include "FuzzTarget.h"

#include <string>

namespace Fuzz {

// Where the target's AHCI controller answers (its ABAR), and how many port
// numbers the unlock takes from a record (those below it).
constexpr uint64_t kDrivePasswordAbar = 0xFE200000u;
constexpr uint32_t kDrivePasswordRecordPorts = 32;

// A write of the unlock into the registers of a port a record names past the
// controller's register window: from the window's end up to the registers of
// the first port number a record cannot name.
bool PortPastTheWindow(const std::string &Text);

extern const DiscardedViolation kDrivePasswordS3CommDiscarded[1];

}  // namespace Fuzz
