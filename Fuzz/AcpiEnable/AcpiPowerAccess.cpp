// The ACPI power driver built for the fuzz target as module code (the
// module's flags, the sanitizers on), with the accessor of the handoff
// setting its entry read (AcpiPowerAccess.h).
#include "AcpiPower.cpp"

#include "AcpiPowerAccess.h"

VOID SetAcpiPowerHandoff(BOOLEAN Handoff) { mState.Handoff = Handoff; }
