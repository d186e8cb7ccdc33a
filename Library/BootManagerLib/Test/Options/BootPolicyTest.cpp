// The QX lists (compaction, sizes, counts), the cached policy, and the
// decisions of IsBootOptionAllowed.
#include "OptionsFixture.h"

using namespace OptionsTest;

namespace {

// Adds no state of its own; it gives these tests their own suite name on top of the shared
// fixture.
struct BmBootPolicy : Fixture {};

// Builds the record through QxImage, so the records handled in memory and the images stored as
// variables come from the same layout code.
QX_BOOT_ORDER Qx(const QxList &L) {
  QX_BOOT_ORDER Q;
  Bytes B = QxImage(L);
  std::memcpy(&Q, B.data(), sizeof(Q));
  return Q;
}
// Exposes the whole record as bytes, so a comparison also covers the slots beyond Count and not
// just the live entries.
Bytes Raw(const QX_BOOT_ORDER &Q) { return Bytes((const UINT8 *)&Q, (const UINT8 *)&Q + sizeof(Q)); }

constexpr UINT32 kRemovable = BOOT_CATEGORY_REMOVABLE << BOOT_TRAILER_CATEGORY_SHIFT;
constexpr UINT32 kFixed = BOOT_CATEGORY_FIXED << BOOT_TRAILER_CATEGORY_SHIFT;
constexpr UINT32 kApp = LOAD_OPTION_ACTIVE | LOAD_OPTION_CATEGORY_APP;

}  // namespace

// Order holds 1-based positions into Numbers, in display order. With Order {2, 3, 1} and Numbers
// {1, 4, 7} the display is 4, 7, 1. Removing 4 drops position 2 and lowers the positions above it,
// so {3, 1} becomes {2, 1}. Numbers and switches move down one slot; the vacated Order slot
// becomes 0, while the last number stays behind as a leftover, giving {1, 7, 7}.
TEST_F(BmBootPolicy, CompactionRemovesTheEntryAndRenumbersTheDisplayOrder) {
  struct Case {
    const char *What;
    QxList Before;
    UINT16 Number;
    bool Removed;
    QxList After;
  } Cases[] = {
      {"middle entry", {3, {2, 3, 1}, {1, 4, 7}, 1, {1, 0, 1}}, 4, true, {2, {2, 1, 0}, {1, 7, 7}, 1, {1, 1, 1}}},
      {"first entry shown last", {3, {2, 3, 1}, {1, 4, 7}, 1, {0, 1, 1}}, 1, true, {2, {1, 2, 0}, {4, 7, 7}, 1, {1, 1, 1}}},
      {"only entry", {1, {1}, {9}, 0, {1}}, 9, true, {0, {0}, {9}, 0, {1}}},
      {"not listed", {2, {1, 2}, {1, 2}, 1, {1, 1}}, 5, false, {2, {1, 2}, {1, 2}, 1, {1, 1}}},
      {"listed only beyond the count", {1, {1}, {1, 5}, 1, {1, 1}}, 5, false, {1, {1}, {1, 5}, 1, {1, 1}}},
  };
  for (const Case &C : Cases) {
    QX_BOOT_ORDER Q = Qx(C.Before);
    EXPECT_EQ(QxBootOrderRemoveOption(&Q, C.Number), C.Removed) << C.What;
    EXPECT_EQ(Raw(Q), QxImage(C.After)) << C.What;
  }

  // A stored count above 25 reads as 25: the walk never leaves the record.
  QxList Full;
  Full.Count = 0xFFFF;
  // Fills all 25 slots with the numbers 0 to 24; the order bytes are one higher because positions
  // count from 1.
  for (UINT16 I = 0; I < 25; I++) {
    Full.OrderBytes.push_back(UINT8(I + 1));
    Full.Numbers.push_back(I);
    Full.Enabled.push_back(1);
  }
  QX_BOOT_ORDER Q = Qx(Full);
  EXPECT_FALSE(QxBootOrderRemoveOption(&Q, 25));
  EXPECT_TRUE(QxBootOrderRemoveOption(&Q, 24));
  // The clamped count is what gets decremented and written back: 25 - 1 = 24, not 0xFFFE.
  EXPECT_EQ(Q.Count, 24);
  EXPECT_EQ(Q.Order[24], 0);
  EXPECT_FALSE(QxBootOrderRemoveOption(nullptr, 1));
}

TEST_F(BmBootPolicy, QxListVariablesOfTheWrongSizeCountAsMissing) {
  QxList L{2, {1, 2}, {3, 4}, 1, {1, 1}};
  PutQx(QX_LEGACY_BOOT_ORDER_VARIABLE_NAME, L);
  // Deleting by name loads the variable, compacts it and stores it again: number 3 leaves slot 0,
  // 4 moves down, and order {1, 2} shrinks to {1, 0}.
  EXPECT_EQ(QxBootOrderDeleteOption(QX_LEGACY_BOOT_ORDER_VARIABLE_NAME, 3), EFI_SUCCESS);
  EXPECT_EQ(Var(QX_LEGACY_BOOT_ORDER_VARIABLE_NAME, gSetupOptionsVariableGuid),
            QxImage({1, {1, 0}, {4, 4}, 1, {1, 1}}));
  EXPECT_EQ(QxBootOrderDeleteOption(QX_LEGACY_BOOT_ORDER_VARIABLE_NAME, 3), EFI_NOT_FOUND);

  Bytes Short = QxImage(L);
  Short.resize(60);
  PutVar(QX_UEFI_BOOT_ORDER_VARIABLE_NAME, gSetupOptionsVariableGuid, Short);
  EXPECT_EQ(QxBootOrderDeleteOption(QX_UEFI_BOOT_ORDER_VARIABLE_NAME, 3), EFI_NOT_FOUND);
  // A record of the wrong size is left byte for byte as it was, not repaired or deleted.
  EXPECT_EQ(Var(QX_UEFI_BOOT_ORDER_VARIABLE_NAME, gSetupOptionsVariableGuid), Short);

  // The legacy list stored above still has its full size and these six switch bytes are complete,
  // so the short UEFI list alone makes the load fail.
  PutVar(QX_BOOT_OPTIONS_VARIABLE_NAME, gSetupOptionsVariableGuid, {1, 0, 0, 0, 1, 1});
  EXPECT_FALSE(LoadQxBootVariables(FALSE));  // the short UEFI list
  EXPECT_EQ(GetCachedQxBootOrder(FALSE), nullptr);
  PutQx(QX_UEFI_BOOT_ORDER_VARIABLE_NAME, L);
  PutVar(QX_BOOT_OPTIONS_VARIABLE_NAME, gSetupOptionsVariableGuid, {1, 0, 0, 0, 1});
  EXPECT_FALSE(LoadQxBootVariables(FALSE));  // 5 switch bytes
  PutVar(QX_BOOT_OPTIONS_VARIABLE_NAME, gSetupOptionsVariableGuid, {1, 0, 0, 0, 1, 1});
  // Failed loads are not remembered: this call succeeds without a forced reload once all three
  // variables have the right size.
  EXPECT_TRUE(LoadQxBootVariables(FALSE));
}

TEST_F(BmBootPolicy, CacheHoldsUntilReloadAndClampsTheCount) {
  // The count of 40 exceeds the 25 slots of the record; the cached copy must hold the clamped
  // value, since callers read Count from it directly.
  QxList L{40, {1}, {3}, 1, {1}};
  PutQx(QX_UEFI_BOOT_ORDER_VARIABLE_NAME, L);
  PutQx(QX_LEGACY_BOOT_ORDER_VARIABLE_NAME, QxList{});
  PutVar(QX_BOOT_OPTIONS_VARIABLE_NAME, gSetupOptionsVariableGuid, {0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(LoadQxBootVariables(FALSE));
  EXPECT_EQ(GetCachedQxBootOrder(FALSE)->Count, 25);
  EXPECT_EQ(GetCachedQxBootOptions()[QX_BOOT_OPTIONS_USB], 0);

  PutVar(QX_BOOT_OPTIONS_VARIABLE_NAME, gSetupOptionsVariableGuid, {0, 0, 0, 0, 0, 1});
  EXPECT_TRUE(LoadQxBootVariables(FALSE));
  EXPECT_EQ(GetCachedQxBootOptions()[QX_BOOT_OPTIONS_USB], 0);  // not seen before a reload
  EXPECT_TRUE(LoadQxBootVariables(TRUE));
  EXPECT_EQ(GetCachedQxBootOptions()[QX_BOOT_OPTIONS_USB], 1);

  Store().Put(QX_LEGACY_BOOT_ORDER_VARIABLE_NAME, gSetupOptionsVariableGuid, 0, {});
  // A forced reload that fails also drops the previous cache, so the old switches can no longer be
  // read.
  EXPECT_FALSE(LoadQxBootVariables(TRUE));
  EXPECT_EQ(GetCachedQxBootOptions(), nullptr);
}

TEST_F(BmBootPolicy, DecisionsOfIsBootOptionAllowed) {
  const Bytes Disk = Path({Root(), Pci(0x17, 0), Sata(0), File(u"\\EFI\\BOOT\\BOOTX64.EFI")});
  const Bytes Optical = Path({Root(), Pci(0x17, 0), Sata(1)});
  const Bytes UsbStick = Path({Root(), Pci(0x14, 0), Usb(3)});
  const Bytes UsbShort = Path({UsbClass()});
  // This path contains a USB node but ends in an IP node, so the USB switch must not apply to it.
  const Bytes UsbNic = Path({Root(), Pci(0x14, 0), Usb(2), Mac(), Ipv4()});
  const Bytes LegacyDisk = Path({Bbs(2)});
  const Bytes LegacyNic = Path({Bbs(BBS_TYPE_EMBEDDED_NETWORK)});

  // UefiList and LegacyList switch a whole list, Cd and UsbSwitch a device class. With Present
  // false no policy variable is stored and the other fields are unused.
  struct Policy {
    bool Present;
    UINT8 UefiList, LegacyList, Cd, UsbSwitch;
  };
  struct Case {
    const char *What;
    Policy P;
    Bytes FilePath;
    // For a BBS option the first two bytes are its little-endian BBS index: {19, 0} is 19 and
    // counts as USB, {17, 0} does not. With no index the option cannot be recognised as USB, so
    // the USB switch does not refuse it.
    Bytes Optional;
    UINT32 Attributes;
    UINT32 Flags;
    bool Allowed;
  } Cases[] = {
      {"fixed disk", {true, 1, 1, 1, 1}, Disk, {}, 1, kFixed, true},
      {"UEFI list off", {true, 0, 1, 1, 1}, Disk, {}, 1, kFixed, false},
      {"legacy list off, UEFI option", {true, 1, 0, 1, 1}, Disk, {}, 1, kFixed, true},
      {"legacy list off, BBS option", {true, 1, 0, 1, 1}, LegacyDisk, {1, 0}, 1, kFixed, false},
      {"policy missing", {false}, Disk, {}, 1, kFixed, false},
      {"policy missing, application", {false}, Disk, {}, kApp, 0, true},
      {"lists off, application", {true, 0, 0, 0, 0}, Disk, {}, kApp, 0, true},
      {"hidden application", {false}, Disk, {}, kApp, BOOT_TRAILER_HIDDEN, false},
      {"hidden disk", {true, 1, 1, 1, 1}, Disk, {}, 1, kFixed | BOOT_TRAILER_HIDDEN, false},
      {"USB stick, USB off", {true, 1, 1, 1, 0}, UsbStick, {}, 1, kRemovable, false},
      {"USB stick, USB on", {true, 1, 1, 0, 1}, UsbStick, {}, 1, kRemovable, true},
      {"USB class short form, USB off", {true, 1, 1, 1, 0}, UsbShort, {}, 1, 0, false},
      {"USB network option, USB off", {true, 1, 1, 1, 0}, UsbNic, {}, 1, 0, true},
      {"SATA optical, CD off", {true, 1, 1, 0, 1}, Optical, {}, 1, kRemovable, false},
      {"SATA optical, CD on", {true, 1, 1, 1, 0}, Optical, {}, 1, kRemovable, true},
      {"BBS USB entry, USB off", {true, 1, 1, 1, 0}, LegacyDisk, {19, 0}, 1, kFixed, false},
      {"BBS entry 17 is no USB", {true, 1, 1, 1, 0}, LegacyDisk, {17, 0}, 1, kFixed, true},
      {"BBS network of category 1 is not optical", {true, 1, 1, 0, 0}, LegacyNic, {22, 0}, 1, kRemovable, true},
      {"BBS option without its index", {true, 1, 1, 1, 0}, LegacyDisk, {}, 1, kFixed, true},
  };
  for (const Case &C : Cases) {
    Store().Clear();
    // Clearing the store does not touch the cached policy; without this reset a case would be
    // judged by the policy of the case before it.
    BmResetPolicyCache(TRUE);
    if (C.P.Present) {
      // Both lists have a count of 0, so no entry switch can refuse an option and the result
      // depends on the list and device switches.
      PutQx(QX_UEFI_BOOT_ORDER_VARIABLE_NAME, QxList{0, {}, {}, C.P.UefiList, {}});
      PutQx(QX_LEGACY_BOOT_ORDER_VARIABLE_NAME, QxList{0, {}, {}, C.P.LegacyList, {}});
      PutVar(QX_BOOT_OPTIONS_VARIABLE_NAME, gSetupOptionsVariableGuid, {1, 0, 0, 0, C.P.Cd, C.P.UsbSwitch});
    }
    Option O(u"Option", C.FilePath, C.Optional, C.Attributes, 1, C.Flags);
    EXPECT_EQ(IsBootOptionAllowed(O.get()), C.Allowed) << C.What;
  }
  EXPECT_FALSE(IsBootOptionAllowed(nullptr));
}

TEST_F(BmBootPolicy, EntrySwitchesOfTheQxLists) {
  const Bytes Disk = Path({Root(), Pci(0x17, 0), Sata(0)});
  // Switches belong to the slots of Numbers, not to the display order: option 1 is on and option 2
  // off, although 2 is shown first.
  PutQx(QX_UEFI_BOOT_ORDER_VARIABLE_NAME, QxList{2, {2, 1}, {1, 2}, 1, {1, 0}});
  // Number 2 is on here but off in the UEFI list, so the result for option 2 reveals which list
  // was consulted.
  PutQx(QX_LEGACY_BOOT_ORDER_VARIABLE_NAME, QxList{1, {1}, {2}, 1, {1}});
  PutVar(QX_BOOT_OPTIONS_VARIABLE_NAME, gSetupOptionsVariableGuid, {1, 0, 0, 0, 1, 1});
  Option One(u"One", Disk, {}, 1, 1);
  Option Two(u"Two", Disk, {}, 1, 2);
  Option Three(u"Three", Disk, {}, 1, 3);
  Option LegacyTwo(u"Legacy", Path({Bbs(2)}), {1, 0}, 1, 2);
  EXPECT_FALSE(IsOptionDisabledInQxOrder(One.get()));
  EXPECT_TRUE(IsOptionDisabledInQxOrder(Two.get()));
  EXPECT_FALSE(IsOptionDisabledInQxOrder(Three.get()));      // not listed: not refused by this test
  EXPECT_FALSE(IsOptionDisabledInQxOrder(LegacyTwo.get()));  // looked up in the legacy list
  EXPECT_TRUE(IsBootOptionAllowed(One.get()));
  EXPECT_FALSE(IsBootOptionAllowed(Two.get()));
  EXPECT_TRUE(IsBootOptionAllowed(Three.get()));
  EXPECT_FALSE(IsOptionDisabledInQxOrder(nullptr));
}

// The last node before the end of the path decides: an IP node followed by a URI node or sitting
// earlier in the path does not count.
TEST_F(BmBootPolicy, NetworkOptionsEndInAnIpNode) {
  struct Case {
    const char *What;
    Bytes FilePath;
    bool Network;
  } Cases[] = {
      {"IPv4", Path({Root(), Pci(0x1F, 6), Mac(), Ipv4()}), true},
      {"IPv6", Path({Root(), Pci(0x1F, 6), Mac(), Ipv6()}), true},
      {"IPv4 then URI", Path({Root(), Pci(0x1F, 6), Mac(), Ipv4(), Uri()}), false},
      {"MAC only", Path({Root(), Pci(0x1F, 6), Mac()}), false},
      {"IPv4 inside the path", Path({Root(), Ipv4(), Pci(0x1F, 6)}), false},
  };
  for (const Case &C : Cases) {
    Option O(u"Net", C.FilePath);
    EXPECT_EQ(IsNetworkBootOption(O.get()), C.Network) << C.What;
  }
  EXPECT_FALSE(IsNetworkBootOption(nullptr));

  // The network switch is read afresh every time, and needs the whole record.
  EXPECT_FALSE(IsNetworkBootEnabled());
  PutVar(QX_BOOT_OPTIONS_VARIABLE_NAME, gSetupOptionsVariableGuid, {1, 0, 0, 0, 0, 0});
  EXPECT_TRUE(IsNetworkBootEnabled());
  // Being nonzero is not enough: a first byte of 2 leaves the network switched off.
  PutVar(QX_BOOT_OPTIONS_VARIABLE_NAME, gSetupOptionsVariableGuid, {2, 0, 0, 0, 0, 0});
  EXPECT_FALSE(IsNetworkBootEnabled());
  PutVar(QX_BOOT_OPTIONS_VARIABLE_NAME, gSetupOptionsVariableGuid, {1});
  EXPECT_FALSE(IsNetworkBootEnabled());
}

// The lookup goes from a BBS index to the Boot#### options named in the legacy list, compares the
// index in their optional data, and returns the switch of the matching entry.
TEST_F(BmBootPolicy, LegacyEntrySwitchFollowsTheOptionsBbsIndex) {
  EXPECT_TRUE(IsLegacyEntryEnabled(5));  // no list: enabled
  PutGlobal(u"Boot0003", OptionImage(1, u"Off", Path({Bbs(2)}), {5, 0}, kFixed));
  PutGlobal(u"Boot0004", OptionImage(1, u"On", Path({Bbs(2)}), {6, 0}, kFixed));
  PutGlobal(u"Boot0008", OptionImage(1, u"No index", Path({Bbs(2)}), {7}, kFixed));
  PutGlobal(u"Boot0009", OptionImage(1, u"UEFI", Path({Root(), Pci(0x17, 0)}), {7, 0}, kFixed));
  // Number 0x77 has no Boot0077 variable, so the walk must cope with a listed option that cannot
  // be loaded.
  PutQx(QX_LEGACY_BOOT_ORDER_VARIABLE_NAME, QxList{5, {1, 2, 3, 4, 5}, {3, 4, 8, 9, 0x77}, 1, {0, 1, 0, 0, 0}});
  // Index 5 belongs to Boot0003 in slot 0, whose switch is 0; index 6 belongs to Boot0004 in slot
  // 1, whose switch is 1.
  EXPECT_FALSE(IsLegacyEntryEnabled(5));
  EXPECT_TRUE(IsLegacyEntryEnabled(6));
  // Boot0008 and Boot0009 are both switched off, so a match with either would give FALSE; TRUE is
  // the default for an index without an entry.
  EXPECT_TRUE(IsLegacyEntryEnabled(7));  // a one-byte index and a UEFI option never match

  // The USB test needs the full two-byte index as well: a single byte 18 is not read as index 18,
  // while {18, 0} is.
  Option Short(u"Short", Path({Bbs(2)}), {18}, 1, 1, kFixed);
  EXPECT_FALSE(IsUsbBootOption(Short.get()));
  Option Usb18(u"Usb", Path({Bbs(2)}), {18, 0}, 1, 1, kFixed);
  EXPECT_TRUE(IsUsbBootOption(Usb18.get()));
}
