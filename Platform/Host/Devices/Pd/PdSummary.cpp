/** @file
  The power-delivery controllers' section of a boot's summary: the
  controller table as PdTableSmm keeps it, each queue's items read as the OS
  reads them (which empties the queues), the port policy's traces on the
  board and the EC alerts served.
**/
#include <Devices/Pd/PdController.h>

#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Ec/UsbcEc.h>
#include <Protocol/PdControllerTable.h>
#include <Protocol/PdEventQueue.h>
#include <Register/CpuMsr.h>
#include <Register/PdControllerRegs.h>
#include <Reporters.h>
#include <SmmCore.h>

#include <cstdio>

namespace Host {

namespace {

// The port policy's traces on the board: the EC init table the EC took, the
// platform power limit, the port-state byte, the auxiliary port and each
// 16-bit controller's control byte 0x002C.
void SummarizeUsbcPorts(const PdControllers &Pd, std::vector<std::string> &Lines) {
  const UsbcEcFirmware *Usbc = InstalledUsbcEc();
  if (Usbc == nullptr) return;
  char Line[160];
  if (Usbc->InitTablesTaken() == 0) {
    Lines.push_back("ec init table: none taken");
  } else {
    std::string Text = "ec init table:";
    for (size_t I = 0; I < UsbcEcFirmware::kInitRegisters; I++) {
      snprintf(Line, sizeof Line, " %x=%02x", unsigned(UsbcEcFirmware::InitRegisters()[I]), Usbc->TakenTable()[I]);
      Text += Line;
    }
    Text += " (taken " + std::to_string(Usbc->InitTablesTaken()) + "x)";
    Lines.push_back(Text);
  }
  uint64_t Limit = Machine::Get().cpu().Msr(CpuMsr::kPlatformPowerLimit);
  snprintf(Line, sizeof Line, "platform power limit (MSR 0x65C): %04x%s",
           unsigned(Limit & CpuMsr::kPlatformPowerLimitValueMask),
           (Limit & CpuMsr::kPlatformPowerLimitHold) ? " held" : "");
  Lines.push_back(Line);
  snprintf(Line, sizeof Line, "port state (EC 0xFF9): %02x; auxiliary port %s", Usbc->PortState(),
           Usbc->AuxPortPowered() ? "powered" : "off");
  Lines.push_back(Line);
  std::string Control = "control 0x002C:";
  for (size_t I = 0; I < Pd.Count(); I++) {
    const PdController &C = Pd.At(I);
    if (C.kind() != PdController::Kind::Wide16) continue;
    snprintf(Line, sizeof Line, " controller %u %02x;", unsigned(I), C.Reg(PdRegs::kControl));
    Control += Line;
  }
  Control.pop_back();
  Lines.push_back(Control);
}

// The system agent's HOB data and the MMIO window it wrote into the policy.
// The controller table as PdTableSmm keeps it, each queue's items read as the
// OS reads them, and the EC mailbox transactions so far.
void SummarizeUsbcPd(std::vector<std::string> &Lines) {
  const PdControllers *Pd = InstalledPdControllers();
  const EcSio *Board = InstalledEcSio();
  if (Pd == nullptr || Board == nullptr || Board->Ec == nullptr) return;
  SmmCore &Smm = SmmCore::Get();
  auto *Table = static_cast<PD_CONTROLLER_TABLE_PROTOCOL *>(Smm.FindProtocol(gPdControllerTableProtocolGuid));
  auto *Reader = static_cast<PD_EVENT_READER_PROTOCOL *>(Smm.FindProtocol(gPdEventReaderProtocolGuid));
  Smm.RunInsideSmi([&] {
    UINTN Count = 0;
    PD_CONTROLLER_RECORD *Records = nullptr;
    if (Table == nullptr || EFI_ERROR(Table->GetTable(&Count, &Records))) {
      Lines.push_back("no controller table");
    } else {
      // The record's bytes: width, id, address, version, ..., last port (8), info (11, 15), alert kind (20).
      constexpr size_t kRecordSize = 21;
      const auto *Bytes = reinterpret_cast<const uint8_t *>(Records);
      for (UINTN I = 0; I < Count; I++) {
        const uint8_t *R = Bytes + I * kRecordSize;
        char Line[160];
        snprintf(Line, sizeof Line,
                 "controller %u: %s registers, id %04x, address %02x, version %02x, last port %u, info %04x/%04x, "
                 "alert kind %u",
                 unsigned(I), R[0] == 0 ? "16-bit" : "8-bit", unsigned(R[1] | R[2] << 8), R[3], R[4], R[8],
                 unsigned(R[11] | R[12] << 8), unsigned(R[15] | R[16] << 8), R[20]);
        Lines.push_back(Line);
      }
    }
    SummarizeUsbcPorts(*Pd, Lines);
    if (Reader == nullptr) return;
    for (uint8_t Queue = 0; Queue < 3; Queue++) {
      std::string Line = "queue " + std::to_string(Queue) + ":";
      UINTN Length = 0;
      uint8_t Buffer[PD_EVENT_ITEM_MAX];
      size_t Items = 0;
      for (; Items < 8 && Reader->GetNextEvent(Queue, &Length, Buffer) == EFI_SUCCESS; Items++) {
        Line += " [";
        for (UINTN K = 0; K < Length && K < sizeof Buffer; K++) {
          char Hex[4];
          snprintf(Hex, sizeof Hex, K == 0 ? "%u" : " %02x", Buffer[K]);
          Line += Hex;
        }
        Line += "]";
      }
      if (Items == 0) Line += " empty";
      Lines.push_back(Line);
    }
  });
}

}  // namespace

void RegisterPdSummary() {
  MachineReporters().AddSection(SummaryOrder::kUsbcPd, "usb-c power delivery", [](SummaryWriter &Out) {
    if (!SmmCore::Exists()) return;
    std::vector<std::string> Lines;
    SummarizeUsbcPd(Lines);
    if (Lines.empty()) return;
    Out.Line("  usb-c power delivery:");
    for (const std::string &Line : Lines) Out.Line("    " + Line);
    // Every EC alert the power-delivery handler served wrote post code 0xDA.
    const auto &Codes = Machine::Get().port80().PostCodes();
    size_t Served = 0;
    for (size_t I = Out.PostCodeStart(); I < Codes.size(); I++) Served += Codes[I].ToText() == "8:da";
    Out.Line("    alerts served: " + std::to_string(Served));
  });
}

}  // namespace Host
