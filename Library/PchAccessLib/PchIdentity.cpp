/** @file
  Which controller hub this is: series, generation and stepping from the LPC
  function's device and revision ids, and the per-series port counts.
**/
#include <Library/PchAccessLib.h>
#include <Library/PciExpressLib.h>
#include <Register/LpcRegs.h>

// The identity is read from the hardware at every call, not cached: before
// memory this library runs in place from flash inside its PEIM, where a
// module global cannot be written (two configuration reads cost little).
namespace {

// Turns the LPC function's device id into a class by searching three id lists, and derives series,
// generation, stepping and port counts from that class. Classify is the single point of decision,
// so supporting another id means adding it to one list. The series and generation getters
// translate the class into the public constants, and the count functions build on those getters.
// Nothing is stored between calls, so each query goes back to configuration space.
constexpr UINT16 kLowPowerIds[] = {0x9D41, 0x9D42, 0x9D43, 0x9D46, 0x9D48, 0x9D4B, 0x9D4E,
                                   0x9D50, 0x9D51, 0x9D52, 0x9D53, 0x9D56, 0x9D58};
// The two generations can't be told apart by numeric range: 0xA2C0 and 0xA2D0 belong here, while
// 0xA2C1 and 0xA2D1 are in the second list.
constexpr UINT16 kHighEndGen1Ids[] = {0xA141, 0xA142, 0xA143, 0xA144, 0xA145, 0xA146, 0xA147, 0xA148,
                                      0xA149, 0xA14A, 0xA14B, 0xA14D, 0xA14E, 0xA150, 0xA151, 0xA152,
                                      0xA153, 0xA154, 0xA156, 0xA2C0, 0xA2D0};
constexpr UINT16 kHighEndGen2Ids[] = {0xA2C1, 0xA2C3, 0xA2C4, 0xA2C5, 0xA2C6, 0xA2C7, 0xA2C8, 0xA2C9,
                                      0xA2CE, 0xA2CF, 0xA2D1, 0xA2D2, 0xA2D3, 0xA2D4};

// N is deduced from the array argument, so a list can grow without a separate length to keep in
// step.
template <size_t N>
constexpr bool InSet(const UINT16 (&Set)[N], UINT16 Id) {
  for (UINT16 Entry : Set) {
    if (Entry == Id) return true;
  }
  return false;
}

enum class IdClass { LowPower, HighEndGen1, HighEndGen2, Unknown };

// The lists share no id, so the order of the tests does not affect the result. An id of 0xFFFF,
// which an absent PCI function returns, matches none and becomes Unknown.
IdClass Classify(UINT16 DeviceId) {
  if (InSet(kLowPowerIds, DeviceId)) return IdClass::LowPower;
  if (InSet(kHighEndGen1Ids, DeviceId)) return IdClass::HighEndGen1;
  if (InSet(kHighEndGen2Ids, DeviceId)) return IdClass::HighEndGen2;
  return IdClass::Unknown;
}

UINT16 LpcDeviceId() { return PciExpressRead16(PchPci::kLpc + LpcRegs::kDeviceId); }

}  // namespace

UINT32 EFIAPI GetPchSeries(VOID) {
  switch (Classify(LpcDeviceId())) {
    case IdClass::LowPower: return PCH_SERIES_LOW_POWER;
    case IdClass::HighEndGen1:
    case IdClass::HighEndGen2: return PCH_SERIES_HIGH_END;
    case IdClass::Unknown: break;
  }
  return PCH_SERIES_UNKNOWN;
}

// The low-power series reports generation 1 as well, so the generation alone does not identify a
// high-end hub.
UINT32 EFIAPI GetPchGeneration(VOID) {
  switch (Classify(LpcDeviceId())) {
    case IdClass::LowPower:
    case IdClass::HighEndGen1: return PCH_GENERATION_1;
    case IdClass::HighEndGen2: return PCH_GENERATION_2;
    case IdClass::Unknown: break;
  }
  return PCH_GENERATION_UNKNOWN;
}

UINT32 EFIAPI GetPchSteppingCode(VOID) {
  UINT16 DeviceId = LpcDeviceId();
  UINT8 Revision = PciExpressRead8(PchPci::kLpc + LpcRegs::kRevision);
  // Stays in place for an unknown hub and also for a known hub with an unlisted revision.
  UINT32 Code = PCH_STEPPING_UNKNOWN;
  // The same revision means different steppings in different classes: 0x20 gives 0x25 on low power
  // but 2 on the first high-end generation.
  switch (Classify(DeviceId)) {
    case IdClass::LowPower:
      switch (Revision) {
        case 0x10: Code = 0x23; break;
        case 0x11: Code = 0x24; break;
        case 0x20: Code = 0x25; break;
        case 0x21: Code = 0x26; break;
        default: break;
      }
      break;
    case IdClass::HighEndGen1:
      switch (Revision) {
        case 0x10: Code = 1; break;
        case 0x20: Code = 2; break;
        case 0x30: Code = 3; break;
        case 0x31: Code = 4; break;
        default: break;
      }
      break;
    case IdClass::HighEndGen2:
      if (Revision == 0x00) Code = 0x40;
      break;
    case IdClass::Unknown: break;
  }
  return Code;
}

BOOLEAN EFIAPI IsLowPower(VOID) { return GetPchSeries() == PCH_SERIES_LOW_POWER ? TRUE : FALSE; }
BOOLEAN EFIAPI IsHighEnd(VOID) { return GetPchSeries() == PCH_SERIES_HIGH_END ? TRUE : FALSE; }

UINT32 EFIAPI GetPcieRootPortCount(VOID) {
  UINT32 Series = GetPchSeries();
  if (Series == PCH_SERIES_LOW_POWER) return 12;
  if (Series == PCH_SERIES_HIGH_END) {
    // Only the high-end count depends on the generation, 20 ports against 24; low power has
    // returned by now.
    UINT32 Generation = GetPchGeneration();
    if (Generation == PCH_GENERATION_1) return 20;
    if (Generation == PCH_GENERATION_2) return 24;
  }
  // Zero for an unrecognised hub makes every port number fail a "Port >= count" check.
  return 0;
}

UINT32 EFIAPI GetSataPortCount(VOID) {
  switch (GetPchSeries()) {
    case PCH_SERIES_HIGH_END: return 8;
    case PCH_SERIES_LOW_POWER: return 3;
    default: return 0;
  }
}

UINT32 EFIAPI GetUsb3PortCount(VOID) {
  switch (GetPchSeries()) {
    case PCH_SERIES_HIGH_END: return 10;
    case PCH_SERIES_LOW_POWER: return 6;
    default: return 0;
  }
}

// Agrees with the root-port counts at four ports a controller: 12 gives 3, 20 gives 5 and 24 gives
// 6.
UINT32 EFIAPI GetRootPortControllerCount(VOID) {
  if (GetPchSeries() == PCH_SERIES_LOW_POWER) return 3;
  if (GetPchSeries() == PCH_SERIES_HIGH_END && GetPchGeneration() == PCH_GENERATION_2) return 6;
  // Unlike the port counts, this falls back to 5 rather than 0 when the series is unknown.
  return 5;
}
