// What the ACPI power driver read of the platform at its entry and keeps for
// the rest of the boot: whether the platform asks for the handoff steps at
// ACPI enable. Each input of the target says whether it does. The driver and
// this accessor are module code (AcpiPowerAccess.cpp).
#pragma once
#include <Uefi.h>

EFI_STATUS EFIAPI AcpiPowerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID SetAcpiPowerHandoff(BOOLEAN Handoff);
