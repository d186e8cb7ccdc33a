/** @file
  PlatformTableSmm: publishes the platform configuration table. Entries 0-5
  carry their default mark (byte 17 = 1); the board's variant and option flags
  decide which of three configuration kinds fill the first entries.
**/
#include <Library/SmmServicesTableLib.h>
#include <Protocol/BoardOptionFlags.h>
#include <Protocol/BoardVariantFlags.h>
#include <Protocol/PlatformConfigTable.h>

namespace {

constexpr PLATFORM_CONFIG_ENTRY kKindA = {9, 60, 0, {0, 0, 0, 0, 0}, 0x04011400, 0x01000000};
constexpr PLATFORM_CONFIG_ENTRY kKindB = {25, 60, 2, {0, 0, 0, 0, 0}, 0x01011400, 0x01010000};
constexpr PLATFORM_CONFIG_ENTRY kKindC = {9, 60, 0, {0, 0, 0, 0, 0}, 0x01001C00, 0x02010000};

// Byte 17 of an entry is byte 1 of its Value16.
constexpr UINT32 kDefaultMark = 0x00000100;

PLATFORM_CONFIG_TABLE mTable = {
    0,
    PLATFORM_CONFIG_TABLE_CAPACITY,
    {
        {0, 0, 0, {0, 0, 0, 0, 0}, 0, kDefaultMark},
        {0, 0, 0, {0, 0, 0, 0, 0}, 0, kDefaultMark},
        {0, 0, 0, {0, 0, 0, 0, 0}, 0, kDefaultMark},
        {0, 0, 0, {0, 0, 0, 0, 0}, 0, kDefaultMark},
        {0, 0, 0, {0, 0, 0, 0, 0}, 0, kDefaultMark},
        {0, 0, 0, {0, 0, 0, 0, 0}, 0, kDefaultMark},
    },
};

PLATFORM_CONFIG_TABLE_PROTOCOL mProtocol = {&mTable};

bool FlagIsOne(BOARD_FLAG_QUERY Query) { return Query != NULL && Query() == 1; }

}  // namespace

EFI_STATUS EFIAPI PlatformConfigTableEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  BOARD_VARIANT_FLAGS_PROTOCOL *Variant = NULL;
  BOARD_OPTION_FLAGS_PROTOCOL *Option = NULL;
  EFI_STATUS VariantStatus = gSmst->SmmLocateProtocol(&gBoardVariantFlagsProtocolGuid, NULL, (VOID **)&Variant);
  EFI_STATUS OptionStatus = gSmst->SmmLocateProtocol(&gBoardOptionFlagsProtocolGuid, NULL, (VOID **)&Option);
  if (!EFI_ERROR(VariantStatus) && !EFI_ERROR(OptionStatus) && Variant != NULL && Option != NULL) {
    // The filled entries are contiguous from entry 0, and Count is exactly the
    // number filled: a reader never meets a counted entry that holds only its
    // default mark (a flag value other than 1 fills nothing and counts nothing).
    UINT8 Count = 0;
    if (FlagIsOne(Variant->Flag0)) mTable.Entries[Count++] = kKindA;
    if (FlagIsOne(Variant->Flag1)) mTable.Entries[Count++] = kKindB;
    if (FlagIsOne(Option->Flag1)) mTable.Entries[Count++] = kKindC;
    mTable.Count = Count;
  }
  EFI_HANDLE Handle = NULL;
  return gSmst->SmmInstallProtocolInterface(&Handle, &gPlatformConfigTableProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &mProtocol);
}
