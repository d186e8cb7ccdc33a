/** @file
  PlatformTable2Smm: publishes a constant table of {Group, Item, Sub} rows and
  two values for the platform's SMM code. Nothing here changes after load.
**/
#include <Library/SmmServicesTableLib.h>
#include <Protocol/PlatformTable2.h>

namespace {

constexpr UINT64 kEntryCount = 100;

// Rows in the order the platform expects them, grouped by Group.
PLATFORM_TABLE2_ENTRY mEntries[] = {
    // Group 1
    {1, 0, 0, 0}, {1, 1, 1, 0}, {1, 2, 0, 0}, {1, 4, 0, 0}, {1, 6, 0, 0}, {1, 7, 0, 0}, {1, 8, 0, 0},
    {1, 11, 0, 0}, {1, 12, 0, 0}, {1, 13, 0, 0}, {1, 15, 0, 0}, {1, 16, 0, 0}, {1, 18, 0, 0}, {1, 22, 0, 0},
    {1, 25, 0, 0},
    // Group 2
    {2, 0, 0, 0}, {2, 1, 0, 0}, {2, 2, 0, 0}, {2, 2, 1, 0}, {2, 4, 0, 0}, {2, 5, 0, 0}, {2, 5, 1, 0},
    {2, 5, 2, 0}, {2, 6, 0, 0}, {2, 6, 1, 0}, {2, 7, 0, 0}, {2, 8, 0, 0}, {2, 9, 0, 0}, {2, 11, 0, 0},
    {2, 12, 0, 0}, {2, 13, 0, 0}, {2, 14, 0, 0}, {2, 15, 0, 0}, {2, 16, 0, 0}, {2, 17, 0, 0}, {2, 18, 0, 0},
    {2, 19, 0, 0}, {2, 22, 0, 0}, {2, 25, 0, 0},
    // Group 79
    {79, 1, 0, 0}, {79, 2, 0, 0}, {79, 3, 0, 0}, {79, 4, 0, 0}, {79, 5, 0, 0}, {79, 6, 0, 0}, {79, 7, 0, 0},
    {79, 8, 0, 0},
    // Group 92
    {92, 0, 1, 0}, {92, 1, 0, 0}, {92, 2, 0, 0}, {92, 2, 1, 0}, {92, 3, 0, 0}, {92, 4, 0, 0}, {92, 7, 0, 0},
    {92, 8, 0, 0}, {92, 9, 0, 0}, {92, 14, 0, 0}, {92, 15, 0, 0}, {92, 16, 0, 0}, {92, 17, 0, 0},
    {92, 18, 0, 0}, {92, 18, 1, 0}, {92, 19, 0, 0}, {92, 20, 0, 0}, {92, 21, 0, 0}, {92, 22, 0, 0},
    {92, 23, 0, 0}, {92, 23, 1, 0}, {92, 24, 0, 0}, {92, 25, 0, 0}, {92, 28, 0, 0}, {92, 33, 0, 0},
    {92, 34, 1, 0}, {92, 35, 0, 0}, {92, 36, 0, 0}, {92, 37, 0, 0}, {92, 38, 0, 0}, {92, 39, 0, 0},
    {92, 39, 1, 0}, {92, 39, 2, 0}, {92, 40, 0, 0}, {92, 41, 0, 0}, {92, 42, 0, 0}, {92, 43, 0, 0},
    {92, 44, 0, 0},
    // Group 93
    {93, 0, 0, 0}, {93, 14, 0, 0}, {93, 15, 0, 0}, {93, 19, 0, 0}, {93, 24, 1, 0},
    // Group 99
    {99, 9, 0, 0}, {99, 13, 1, 0}, {99, 32, 0, 0}, {99, 34, 0, 0}, {99, 35, 0, 0}, {99, 36, 0, 0},
    {99, 38, 0, 0}, {99, 39, 0, 0}, {99, 40, 0, 0}, {99, 41, 0, 0},
};

UINT64 mValues[2] = {0x40000, 0x50000};

PLATFORM_TABLE2_PROTOCOL mProtocol = {mEntries, kEntryCount, mValues, 2};

// The count the protocol reports is the length of the row list above.
static_assert(sizeof(mEntries) / sizeof(mEntries[0]) == kEntryCount, "100 rows");

}  // namespace

EFI_STATUS EFIAPI PlatformTable2Entry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  EFI_HANDLE Handle = NULL;
  return gSmst->SmmInstallProtocolInterface(&Handle, &gPlatformTable2ProtocolGuid, EFI_NATIVE_INTERFACE, &mProtocol);
}
