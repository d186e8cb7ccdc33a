/** @file
  Stand-in of the platform's legacy BIOS (the CSM's EFI_LEGACY_BIOS_PROTOCOL):
  a scripted BBS table in pool that callers write in place, whose
  manufacturer and description strings lie at real-mode addresses in the
  simulated legacy memory (from 0xE0000); CheckPciRom answers scripted per
  PCI handle; InstallPciRom recorded; LegacyBoot records the table's
  priorities at the call and then ends the boot as the CSM would (a legacy
  boot does not return: the boot ends as a halt whose reason names the entry
  booted and the priorities), or returns a scripted error.

  One instance per DXE core; the protocol lives on its own handle until the
  stand-in is uninstalled or destroyed.
**/
#pragma once
#include <DxeCore.h>
#include <Protocol/LegacyBios.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Host {

struct LegacyBootCall {
  std::vector<UINT16> Priorities;   // BootPriority of every entry when LegacyBoot was called
  std::vector<UINT8> BootOption;    // the BBS device path passed (end node included)
  std::vector<UINT8> LoadOptions;
};

class LegacyBiosStandIn {
 public:
  static constexpr UINT16 kDefaultEntryCount = 32;
  // Legacy memory that holds the BBS strings (real-mode segment 0xE000).
  static constexpr UINT64 kStringArea = 0xE0000;
  static constexpr UINT64 kStringAreaSize = 0x8000;

  explicit LegacyBiosStandIn(DxeCore &Core, UINT16 EntryCount = kDefaultEntryCount);
  ~LegacyBiosStandIn();
  LegacyBiosStandIn(const LegacyBiosStandIn &) = delete;
  LegacyBiosStandIn &operator=(const LegacyBiosStandIn &) = delete;

  EFI_LEGACY_BIOS_PROTOCOL *Protocol();
  EFI_HANDLE Handle() const { return mHandle; }
  void Uninstall();

  UINT16 Count() const { return mCount; }
  // Count the table reports (entries past it stay in memory): shrink to test bounds.
  void SetCount(UINT16 Count) { mCount = Count; }
  BBS_TABLE *Table() { return mTable; }
  BBS_TABLE &Entry(UINT16 Index);
  // The entry as the CSM leaves an unused one: priority 0xFFFF, the rest zero.
  void ClearEntry(UINT16 Index);
  // A device entry: priority 0xFFFE (unprioritized) at bus/device/function.
  BBS_TABLE &SetEntry(UINT16 Index, UINT16 DeviceType, UINT32 Bus, UINT32 Device, UINT32 Function);
  // Copies Text and a NUL into legacy memory; its real-mode (segment, offset).
  std::pair<UINT16, UINT16> PlaceString(const std::string &Text);
  // Points the entry's strings at copies of the texts (nullopt: no string, 0:0).
  void SetStrings(UINT16 Index, const std::optional<std::string> &Manufacturer,
                  const std::optional<std::string> &Description);

  // CheckPciRom answers per PCI handle (others: EFI_UNSUPPORTED, no ROM,
  // unless AnswerFromPciRom).
  std::map<EFI_HANDLE, EFI_STATUS> RomAnswers;
  // As the CSM does on a platform: CheckPciRom and InstallPciRom of a handle
  // without a scripted answer look for a legacy (PC-AT) image in the
  // function's own ROM (PCI I/O RomImage); InstallPciRom without one from
  // the caller or the device fails with EFI_UNSUPPORTED. Both calls leave a
  // trace note and a line in RomLog.
  bool AnswerFromPciRom = false;
  std::vector<EFI_HANDLE> RomChecks, RomInstalls;
  // "CheckPciRom 2:00.0 8086:10D3: legacy image, 1024 bytes", "InstallPciRom ...".
  std::vector<std::string> RomLog;
  std::vector<LegacyBootCall> Boots;
  // When set, LegacyBoot returns this status instead of ending the boot.
  std::optional<EFI_STATUS> BootError;
  // When set, GetBbsInfo fails with this status.
  std::optional<EFI_STATUS> BbsInfoError;

 private:
  struct Interface;
  static EFI_STATUS EFIAPI CheckPciRom(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, VOID **RomImage,
                                       UINTN *RomSize, UINTN *Flags);
  static EFI_STATUS EFIAPI InstallPciRom(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, VOID **RomImage,
                                         UINTN *Flags, UINT8 *DiskStart, UINT8 *DiskEnd, VOID **RomShadowAddress,
                                         UINT32 *ShadowedRomSize);
  static EFI_STATUS EFIAPI LegacyBoot(EFI_LEGACY_BIOS_PROTOCOL *This, BBS_BBS_DEVICE_PATH *BootOption,
                                      UINT32 LoadOptionsSize, VOID *LoadOptions);
  static EFI_STATUS EFIAPI GetBbsInfo(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *HddCount, HDD_INFO **HddInfo,
                                      UINT16 *BbsCount, BBS_TABLE **BbsTable);
  static LegacyBiosStandIn &Of(EFI_LEGACY_BIOS_PROTOCOL *This);
  // The handle's PCI location and ids ("2:00.0 8086:10D3"), and its ROM's legacy image.
  std::string DescribePci(EFI_HANDLE PciHandle, const UINT8 **Legacy, UINTN *LegacySize);
  void Log(const std::string &Line);

  DxeCore &mCore;
  Interface *mInterface = nullptr;
  BBS_TABLE *mTable = nullptr;
  UINT16 mCapacity = 0, mCount = 0;
  UINT64 mNextString = kStringArea;
  EFI_HANDLE mHandle = nullptr;
};

}  // namespace Host
