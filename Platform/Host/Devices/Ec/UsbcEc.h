/** @file
  The EC firmware's USB-C port side, at the fidelity the port policy needs,
  on the one EC model (it reacts to host writes through the EC's hook and
  adds its alert to the EC's line):

  - the board id (EC RAM 0xC82 bits 5:0) and the adapter's class byte (0xCD3);
  - the init table (0x4C, 0xEA0-0xEA3, 0xE6D, 0xE6F, 0xEDA), which the EC
    takes when the host sets the gate 0xCD0 bit 0 again after clearing it;
  - the USB-C alert: status 0x1C (write one to clear) and enables 0x4C, bits
    7:6; a scripted event sets bits of a source 0xE60-0xE62 and, when its
    enable 0xE64-0xE66 has one of them, status bit 7; the line is asserted
    while 0x1C & 0x4C has bit 7 or 6 and EC alerts reach SMM (0xCC4 bit 7);
  - 0xE69 (power-up allowed), the counters 0xF50-0xF58, 0xF59/0xF5A, 0xF45 and
    the port-state byte 0xFF9 are plain EC RAM that tests and the summary read.

  The Super-I/O GPIO pins around the ports are the Super-I/O model's block:
  0xA20 bit 4 (high-class adapter), the auxiliary port's switch 0xA26 bit 1
  and supply 0xA22 bit 2, the adapter's sense pin 0xA23 bit 7 (an input).

  Also here: the board's USB-C policy data (PCD tokens 4-13, the setup and
  factory variables) and what puts it in the PCD database and the store.
**/
#pragma once
#include "EcSioBoard.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Host {

// What a board says about its USB-C port policy.
struct UsbcBoardSettings {
  uint8_t EcBoardId = 0;          // EC RAM 0xC82 bits 5:0
  uint8_t AdapterClass = 0;       // EC RAM 0xCD3: bit 0 known, bits 7:6 class code
  bool AdapterPinHigh = false;    // Super-I/O GPIO 0xA23 bit 7
  // Dynamic PCDs 4-13.
  uint16_t ClassLow = 0, ClassMid = 0, ClassHigh = 0;
  uint8_t ClassSource = 0;
  uint16_t ClassRegular = 0;
  uint8_t AlertMasks[3] = {0, 0, 0};
  uint16_t PowerLimit = 0, PowerLimitReduced = 0;
  // The factory's UsbPortsFactoryConfigFlags (empty: absent). The setup
  // variables the USB-C drivers read are the board's setting variables
  // (BoardSetupSettings), written with the rest of them.
  std::vector<uint8_t> FactoryFlags;
};

class UsbcEcFirmware : public Device {
public:
  static constexpr size_t kInitRegisters = 8;
  explicit UsbcEcFirmware(EcSio &Board);
  ~UsbcEcFirmware() override;

  // The board's EC RAM and pin values (EC side: no host effects).
  void Configure(const UsbcBoardSettings &Settings);

  // ---- scripted alert sources ----
  // Bits of source Index (0: 0xE60, 1: 0xE61, 2: 0xE62) fire.
  void RaiseSource(uint8_t Index, uint8_t Bits);
  void AdapterGone() { RaiseSource(0, 0x02); }
  void PowerReduced() { RaiseSource(0, 0x04); }
  void ForcedPowerOff() { RaiseSource(0, 0x08); }
  // Power is back (0xE61 bit 1); with AllowPowerUp 0xE69 bits 2:1 say the ports may be powered.
  void PowerBack(bool AllowPowerUp = true);
  bool AlertAsserted() const;

  // ---- the init table ----
  uint32_t InitTablesTaken() const { return mTaken; }
  // The registers' values when the EC last took the table, in table order.
  const std::array<uint8_t, kInitRegisters> &TakenTable() const { return mTable; }
  static const std::array<uint16_t, kInitRegisters> &InitRegisters();
  // Table registers (0x4C aside) the host wrote while the gate was open.
  uint32_t UngatedTableWrites() const { return mUngated; }

  // ---- pins ----
  bool AuxPortPowered() const;   // 0xA22 bit 2 and 0xA26 bit 1
  bool HighClassPin() const;     // 0xA20 bit 4
  uint8_t PortState() const;     // EC RAM 0xFF9

private:
  void HostWrote(uint16_t Address);
  EcSio mBoard;
  std::array<uint8_t, kInitRegisters> mTable{};
  uint32_t mTaken = 0, mUngated = 0;
  bool mGateOpen = true;
};

// Adds the USB-C firmware part to the board's EC (one per machine).
UsbcEcFirmware &InstallUsbcEc(Machine &M, EcSio &Board, const UsbcBoardSettings &Settings);
// That of the current machine (NULL when none was installed).
const UsbcEcFirmware *InstalledUsbcEc();

// Declares PCD tokens 4-13 with the board's values in the machine-wide database.
void DefineUsbcPcds(const UsbcBoardSettings &Settings);
// Writes the factory's USB port flags when the store does not hold them yet.
void WriteUsbcVariables(VariableStore &Store, const UsbcBoardSettings &Settings);

}  // namespace Host
