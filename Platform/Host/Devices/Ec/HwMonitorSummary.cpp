/** @file
  The hardware monitor's section of a boot's summary: the hardware warnings'
  state at the end of the DXE phase (fans, cover, thermal flag).
**/
#include <Devices/Ec/HwMonitorModel.h>

#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Sio/SioModel.h>
#include <DxeCore.h>
#include <Guid/HoodSensorVariable.h>
#include <Guid/SetupOptionsVariable.h>
#include <Machine.h>
#include <PcdTokens.h>
#include <Protocol/FanConfig.h>
#include <Register/HwMonitorEcRegs.h>
#include <Reporters.h>

#include <cstdio>
#include <cstring>

namespace Host {

namespace {

// The hardware warnings as the boot leaves them: each fan slot (kind, the
// count the EC shows, failed), the cover setting with the monitor PCD and the
// last opening's time, and the Super-I/O's thermal-shutdown flag.
std::vector<std::string> WarningLines() {
  // An empty result means there is nothing to report, and RegisterHwMonitorSummary then leaves out
  // the heading as well. That is the outcome on a machine without the EC board or without the
  // monitor.
  std::vector<std::string> Lines;
  const EcSio *Board = InstalledEcSio();
  EcHardwareMonitor *Monitor = InstalledHwMonitor();
  if (Board == nullptr || Board->Ec == nullptr || Monitor == nullptr) return Lines;
  static const char *const kKinds[] = {"CPU", "front chassis", "rear chassis", "power supply", "chassis"};
  const EmbeddedController &Ec = *Board->Ec;
  VariableStore &Store = Machine::Get().variables();
  // One buffer serves every line below, so each formatted piece is appended to its string before
  // the next snprintf overwrites it.
  char Text[160];
  std::string Fans = "fans:";
  // Without a DXE core or the fan protocol the line stays a bare "fans:", so the section still
  // appears with its other lines.
  if (DxeCore *Core = DxeCore::Current()) {
    FAN_CONFIG_PROTOCOL *Config = nullptr;
    if (!EFI_ERROR(Core->LocateProtocol(&gFanConfigProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Config)))) {
      for (uint32_t Slot = 0; Slot < FAN_CONFIG_SLOTS; Slot++) {
        uint8_t Kind = Config->Kind[Slot];
        if (Kind == FAN_KIND_NONE) {
          std::snprintf(Text, sizeof(Text), " slot %u none;", Slot);
        } else {
          // The count is split over two EC bytes: 0x04 in the high one and 0xB0 in the low one
          // print as 0x04B0.
          uint16_t Tach = uint16_t(Ec.Ram(HwMonitorEcRegs::TachHigh(Slot)) << 8 | Ec.Ram(HwMonitorEcRegs::TachLow(Slot)));
          // The two failure bytes are joined into one 16-bit mask with a bit per slot. Slot 9, for
          // example, is bit 1 of the high byte.
          bool Failed = (uint16_t(Ec.Ram(HwMonitorEcRegs::kFanFailedHigh) << 8 | Ec.Ram(HwMonitorEcRegs::kFanFailedLow)) >>
                         Slot) & 1;
          // The check against 5 keeps Kind inside the five names of kKinds; a larger kind prints
          // as "other".
          std::snprintf(Text, sizeof(Text), " slot %u %s tach 0x%04X%s;", Slot, Kind < 5 ? kKinds[Kind] : "other", Tach,
                        Failed ? " FAILED" : "");
        }
        Fans += Text;
      }
    }
  }
  Lines.push_back(Fans);
  std::string Cover = "cover:";
  // The exact size is checked first because the bytes are then read by fixed index: 0 the sensor,
  // 1 the lock, 2 the mode. A record of another size is left out like a missing one.
  if (const VariableStore::Entry *E = Store.Find(SMART_COVER_INFO_VARIABLE_NAME, gSetupOptionsVariableGuid);
      E != nullptr && E->Data.size() == sizeof(SMART_COVER_INFO)) {
    static const char *const kModes[] = {"off", "notify", "setup password"};
    std::snprintf(Text, sizeof(Text), " mode %u (%s), sensor %s, lock %s;", E->Data[2],
                  E->Data[2] < 3 ? kModes[E->Data[2]] : "?", E->Data[0] ? "installed" : "absent",
                  E->Data[1] ? "engaged" : "open");
    Cover += Text;
  }
  Cover += std::string(" hood monitor (PCD 327) ") +
           (PcdDatabase::Instance().GetValue(nullptr, _PCD_TOKEN_PcdHoodSensorMonitor) ? "on" : "off");
  if (const VariableStore::Entry *E = Store.Find(HOOD_OPEN_TIME_VARIABLE_NAME, gHoodSensorVariableGuid);
      E != nullptr && E->Data.size() == sizeof(EFI_TIME)) {
    EFI_TIME T;
    // The bytes are copied into a real EFI_TIME, so the alignment of the variable's storage does
    // not matter.
    std::memcpy(&T, E->Data.data(), sizeof(T));
    std::snprintf(Text, sizeof(Text), "; last opening %04u-%02u-%02u %02u:%02u:%02u", T.Year, T.Month, T.Day, T.Hour,
                  T.Minute, T.Second);
    Cover += Text;
  } else {
    Cover += "; no opening recorded";
  }
  Lines.push_back(Cover);
  // A board without a Super-I/O gets no flag line at all, rather than a 0 that would read as "no
  // shutdown".
  if (Board->Sio != nullptr) {
    std::snprintf(Text, sizeof(Text), "thermal-shutdown flag (Super-I/O 0x1B bit 0): %u",
                  Board->Sio->Global(SuperIo::kGlobalPlatformFlags) & SuperIo::kThermalShutdownFlag);
    Lines.push_back(Text);
  }
  return Lines;
}

}  // namespace

void RegisterHwMonitorSummary() {
  // WarningLines runs inside the callback, so the lines show the state when the summary is
  // written, not when the section was registered.
  MachineReporters().AddSection(SummaryOrder::kHardwareWarnings, "hardware warnings", [](SummaryWriter &Out) {
    const std::vector<std::string> Lines = WarningLines();
    if (Lines.empty()) return;
    Out.Line("  hardware warnings:");
    for (const std::string &Line : Lines) Out.Line("    " + Line);
  });
}

}  // namespace Host
