// The boot test board with its legacy half: the legacy BIOS stand-in, its
// BBS table and the optical drives; helpers that build legacy options byte
// for byte as the library must write them.
#pragma once
#include "BootFixture.h"

#include <Guid/SetupOptionsVariable.h>
#include <Boards/LegacyBootBoard.h>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace BootTest {

constexpr UINT32 kCdromFlags = 1u << 3, kOtherBbsFlags = 2u << 3;

inline Bytes U16s(std::initializer_list<UINT16> Values) {
  Bytes Out;
  for (UINT16 V : Values) {
    Out.push_back(UINT8(V));
    Out.push_back(UINT8(V >> 8));
  }
  return Out;
}

struct LegacyFixture : Fixture {
  void SetUp() override {
    Fixture::SetUp();
    Legacy = std::make_unique<Host::LegacyBootBoard>(*Board);
    for (UINT16 Index = 0; Index < Host::LegacyBiosStandIn::kDefaultEntryCount; Index++) {
      Template[Index] = Bios().Entry(Index);
    }
    // The legacy tests start from no options at all.
    for (UINT16 N = 1; N <= 5; N++) PutBoot(N, std::nullopt);
    SetBootOrder({});
  }
  void TearDown() override {
    Legacy.reset();
    Fixture::TearDown();
  }

  Host::LegacyBiosStandIn &Bios() { return Legacy->Bios(); }

  // The BBS node of a legacy option.
  static Bytes BbsNode(UINT16 DeviceType, UINT16 StatusFlag, const std::u16string &Name) {
    Bytes N{BBS_DEVICE_PATH, BBS_BBS_DP, 0, 0};
    N.push_back(UINT8(DeviceType));
    N.push_back(UINT8(DeviceType >> 8));
    N.push_back(UINT8(StatusFlag));
    N.push_back(UINT8(StatusFlag >> 8));
    for (char16_t C : Name) N.push_back(UINT8(C));
    N.push_back(0);
    N[2] = UINT8(N.size());
    N[3] = UINT8(N.size() >> 8);
    return N;
  }
  // The device path the library gives an entry of the board's table.
  Bytes DevicePathOf(UINT16 Index) {
    switch (Index) {
      case Host::LegacyBootBoard::kSataDisk: return Board->SataDiskPath;
      case Host::LegacyBootBoard::kNvmeDisk: return Board->NvmeDiskPath;
      case Host::LegacyBootBoard::kSataDvd: return Legacy->SataDvdPath;
      case Host::LegacyBootBoard::kUsbStick:
      case Host::LegacyBootBoard::kUsbCd:
        return Join({WithoutEnd(Host::PciDevicePath({{0x14, 0}})), Bytes{3, 5, 6, 0, 0xFF, 0xFF}, Host::DevicePathEnd()});
      case Host::LegacyBootBoard::kNetwork: {
        Bytes Ipv4(27, 0);
        Ipv4[0] = MESSAGING_DEVICE_PATH;
        Ipv4[1] = MSG_IPv4_DP;
        Ipv4[2] = 27;
        return Join({WithoutEnd(Host::PciDevicePath({{0x1F, 6}})), Ipv4, Host::DevicePathEnd()});
      }
      default: return {};
    }
  }
  // The full path of the option of a device of the board's table (as first
  // filled), with another name or status flag when given.
  Bytes OptionPath(UINT16 Device, std::optional<std::u16string> Name = std::nullopt,
                   std::optional<UINT16> StatusFlag = std::nullopt) {
    const BBS_TABLE &E = Template[Device];
    UINT16 Flags = E.StatusFlags;
    return Join({BbsNode(E.DeviceType, StatusFlag.value_or(Flags),
                         Name ? *Name : Host::LegacyBootBoard::EntryName(Device)),
                 DevicePathOf(Device)});
  }
  // The Boot#### bytes of the option of a device (its index by default).
  Bytes OptionBytes(UINT16 Device, UINT32 Flags = 0, UINT32 Attributes = LOAD_OPTION_ACTIVE,
                    std::optional<std::u16string> Name = std::nullopt, std::optional<UINT16> BbsIndex = std::nullopt,
                    std::optional<UINT16> StatusFlag = std::nullopt) {
    UINT32 Category = Template[Device].DeviceType == BBS_CDROM ? kCdromFlags : kOtherBbsFlags;
    return Host::BootTestBoard::LoadOptionBytes(Attributes, Name ? *Name : Host::LegacyBootBoard::EntryName(Device),
                                                OptionPath(Device, Name, StatusFlag), U16s({BbsIndex.value_or(Device)}),
                                                Category | Flags);
  }

  void PutBoot(UINT16 Number, const std::optional<Bytes> &Value) {
    CHAR16 Name[16];
    BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, Number);
    if (Value) {
      Store().Put(Name, gEfiGlobalVariableGuid, 7, *Value);
    } else {
      Store().Put(Name, gEfiGlobalVariableGuid, 0, {});
    }
  }
  std::optional<Bytes> BootVar(UINT16 Number) {
    CHAR16 Name[16];
    BmMakeOptionName(Name, sizeof(Name), LOAD_OPTION_TYPE_BOOT, Number);
    return Var(Name);
  }
  void SetBootOrder(std::initializer_list<UINT16> Numbers) {
    Store().Put(u"BootOrder", gEfiGlobalVariableGuid, 7, U16s(Numbers));
  }
  std::vector<UINT16> BootOrder() {
    std::vector<UINT16> Out;
    auto B = Var(u"BootOrder");
    for (size_t I = 0; B && I + 1 < B->size(); I += 2) Out.push_back(UINT16((*B)[I] | (*B)[I + 1] << 8));
    return Out;
  }
  // QX_LegacyBootOrder listing Numbers with their enable switches.
  void SetLegacyOrder(std::vector<std::pair<UINT16, bool>> Entries) {
    Bytes Q(104, 0);
    Q[0] = UINT8(Entries.size());
    for (size_t K = 0; K < Entries.size(); K++) {
      Q[2 + K] = UINT8(K + 1);
      Q[27 + 2 * K] = UINT8(Entries[K].first);
      Q[28 + 2 * K] = UINT8(Entries[K].first >> 8);
      Q[79 + K] = Entries[K].second ? 1 : 0;
    }
    Q[77] = 1;
    Store().Put(u"QX_LegacyBootOrder", gSetupOptionsVariableGuid, 7, Q);
    BmResetPolicyCache(TRUE);
  }
  std::vector<UINT16> LegacyOrderNumbers() {
    std::vector<UINT16> Out;
    auto B = Var(u"QX_LegacyBootOrder", gSetupOptionsVariableGuid);
    if (!B || B->size() != 104) return Out;
    for (UINT16 K = 0; K < (*B)[0]; K++) Out.push_back(UINT16((*B)[27 + 2 * K] | (*B)[28 + 2 * K] << 8));
    return Out;
  }
  void SetSwitches(UINT8 Cdrom, UINT8 Usb) {
    Store().Put(u"QX_BootOptions", gSetupOptionsVariableGuid, 7, {1, 0, 0, 0, Cdrom, Usb});
    BmResetPolicyCache(TRUE);
  }
  // The numbers of every Boot#### variable present.
  std::vector<UINT16> BootNumbers() {
    std::vector<UINT16> Out;
    for (UINT16 N = 0; N < 0x40; N++) {
      if (BootVar(N)) Out.push_back(N);
    }
    return Out;
  }

  std::unique_ptr<Host::LegacyBootBoard> Legacy;
  BBS_TABLE Template[Host::LegacyBiosStandIn::kDefaultEntryCount] = {};
};

}  // namespace BootTest
