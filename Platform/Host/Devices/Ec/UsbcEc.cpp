/** @file
  The EC firmware's USB-C port side (see UsbcEc.h).
**/
#include "UsbcEc.h"

#include <Guid/UsbcPortVariables.h>
#include <PcdTokens.h>
#include <PeiCore.h>
#include <Register/PdControllerRegs.h>
#include <Register/UsbcPortRegs.h>

namespace Host {

namespace {
// Plays the EC firmware's USB-C part on top of the EC's RAM and the Super-I/O's GPIO pins. Board
// settings are placed in both models at install; after that, raised power sources set bits in EC
// RAM that feed the EC's alert line. Host writes are watched through a callback, which takes over
// the init table when the host opens its gate. The newest instance is remembered here for lookups,
// without owning it.
const UsbcEcFirmware *gInstalled = nullptr;
constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Turns a port into an offset within the GPIO block, so kAdapterHighClass has to be the block's
// first port. The cast is needed because BlockRead is not const.
uint8_t GpioPin(const SuperIo &Sio, uint16_t Port) {
  return const_cast<SuperIo &>(Sio).BlockRead(SuperIo::Block::Gpio, Port - UsbcGpioPorts::kAdapterHighClass);
}
}  // namespace

// The order here is also the index order of mTable, which HostWrote fills from it.
const std::array<uint16_t, UsbcEcFirmware::kInitRegisters> &UsbcEcFirmware::InitRegisters() {
  using namespace UsbcEcRegs;
  static const std::array<uint16_t, kInitRegisters> kRegisters = {kInitAlertEnable, kInitEa0, kInitEa1, kInitEa2,
                                                                  kInitEa3,         kInitE6d, kInitE6f, kInitEda};
  return kRegisters;
}

UsbcEcFirmware::UsbcEcFirmware(EcSio &Board) : Device("usbc-ec-firmware"), mBoard(Board) {
  gInstalled = this;
  EmbeddedController &Ec = *mBoard.Ec;
  // The host acknowledges an alert by writing its bits back as 1, so a plain write must not set
  // them.
  Ec.SetWriteOneToClear(UsbcEcRegs::kAlertStatus);
  Ec.SetRam(UsbcEcRegs::kInitTableGate, UsbcEcRegs::kInitTableGateOpen);
  // Both callbacks capture this object, so it has to live as long as the EC can call them.
  Ec.OnHostWrite([this](uint16_t Address) { HostWrote(Address); });
  Ec.AddAlertSource([this] { return AlertAsserted(); });
}

UsbcEcFirmware::~UsbcEcFirmware() {
  // A newer instance may already have taken the pointer; destroying the older one must not clear
  // it.
  if (gInstalled == this) gInstalled = nullptr;
}

void UsbcEcFirmware::Configure(const UsbcBoardSettings &Settings) {
  EmbeddedController &Ec = *mBoard.Ec;
  // Only the board ID bits are replaced; the other bits of the byte keep their value.
  Ec.SetRam(UsbcEcRegs::kBoardId,
            uint8_t((Ec.Ram(UsbcEcRegs::kBoardId) & ~UsbcEcRegs::kBoardIdMask) |
                    (Settings.EcBoardId & UsbcEcRegs::kBoardIdMask)));
  Ec.SetRam(UsbcEcRegs::kAdapterClass, Settings.AdapterClass);
  mBoard.Sio->SetGpioInput(UsbcGpioPorts::kAdapterPin - UsbcGpioPorts::kAdapterHighClass,
                           UsbcGpioPorts::kAdapterPinBit, Settings.AdapterPinHigh ? UsbcGpioPorts::kAdapterPinBit : 0);
}

void UsbcEcFirmware::RaiseSource(uint8_t Index, uint8_t Bits) {
  // An index past the last source is ignored, so no unrelated EC RAM is changed.
  if (Index >= UsbcEcRegs::kSourceCount) return;
  EmbeddedController &Ec = *mBoard.Ec;
  uint16_t Source = UsbcEcRegs::Source(Index);
  Ec.SetRam(Source, uint8_t(Ec.Ram(Source) | Bits));
  // The source bits are latched even when disabled, but the alert status is set only if a bit
  // raised now is enabled. With enable 0x02, raising 0x03 alerts and raising 0x01 does not.
  // Enabling a source later does not alert for a bit latched before.
  if (Bits & Ec.Ram(UsbcEcRegs::SourceEnable(Index))) {
    Ec.SetRam(UsbcEcRegs::kAlertStatus, uint8_t(Ec.Ram(UsbcEcRegs::kAlertStatus) | UsbcEcRegs::kAlertSources));
  }
}

void UsbcEcFirmware::PowerBack(bool AllowPowerUp) {
  EmbeddedController &Ec = *mBoard.Ec;
  uint8_t Allowed = Ec.Ram(UsbcEcRegs::kPowerUpAllowed);
  if (AllowPowerUp) Allowed |= UsbcEcRegs::kPowerUpAllowedBits;
  else Allowed &= uint8_t(~UsbcEcRegs::kPowerUpAllowedBits);
  // The permission is stored before the source is raised, because the alert can start the host's
  // handler, which must find the new value.
  Ec.SetRam(UsbcEcRegs::kPowerUpAllowed, Allowed);
  RaiseSource(1, 0x02);
}

// Two conditions apply: alerts to SMM must be on as a whole, and a bit within kAlertBits must be
// set in both status and enable.
bool UsbcEcFirmware::AlertAsserted() const {
  const EmbeddedController &Ec = *mBoard.Ec;
  if ((Ec.Ram(PdEcRegs::kAlertEnable) & PdEcRegs::kAlertToSmm) == 0) return false;
  return (Ec.Ram(UsbcEcRegs::kAlertStatus) & Ec.Ram(UsbcEcRegs::kAlertEnable) & UsbcEcRegs::kAlertBits) != 0;
}

void UsbcEcFirmware::HostWrote(uint16_t Address) {
  const EmbeddedController &Ec = *mBoard.Ec;
  if (Address == UsbcEcRegs::kInitTableGate) {
    // Only the change from closed to open takes the table. Writing an open gate open again copies
    // nothing and does not count in mTaken.
    bool Open = (Ec.Ram(Address) & UsbcEcRegs::kInitTableGateOpen) != 0;
    if (Open && !mGateOpen) {
      // The EC takes the table the host wrote behind the gate.
      for (size_t I = 0; I < kInitRegisters; I++) mTable[I] = Ec.Ram(InitRegisters()[I]);
      mTaken++;
    }
    mGateOpen = Open;
    return;
  }
  // Counts table registers written while the gate is open, and so outside the closed-gate
  // sequence. kInitAlertEnable is in the table too, but may be written at any time without being
  // counted.
  if (!mGateOpen || Address == UsbcEcRegs::kInitAlertEnable) return;
  for (uint16_t Register : InitRegisters()) {
    if (Register == Address) mUngated++;
  }
}

// Both pins must be high; power without enable, or the reverse, counts as unpowered.
bool UsbcEcFirmware::AuxPortPowered() const {
  return (GpioPin(*mBoard.Sio, UsbcGpioPorts::kAuxPortPower) & UsbcGpioPorts::kAuxPortPowerBit) &&
         (GpioPin(*mBoard.Sio, UsbcGpioPorts::kAuxPortEnable) & UsbcGpioPorts::kAuxPortEnableBit);
}

bool UsbcEcFirmware::HighClassPin() const {
  return (GpioPin(*mBoard.Sio, UsbcGpioPorts::kAdapterHighClass) & UsbcGpioPorts::kAdapterHighClassBit) != 0;
}

uint8_t UsbcEcFirmware::PortState() const { return mBoard.Ec->Ram(UsbcEcRegs::kPortState); }

// Board needs both its EC and its Super-I/O, as the constructor and Configure use them without a
// check. The machine holds the device; the caller gets a reference.
UsbcEcFirmware &InstallUsbcEc(Machine &M, EcSio &Board, const UsbcBoardSettings &Settings) {
  auto &Firmware = M.AddDevice<UsbcEcFirmware>(Board);
  Firmware.Configure(Settings);
  return Firmware;
}

// Gives nullptr before the first install and again once the newest instance is destroyed.
const UsbcEcFirmware *InstalledUsbcEc() { return gInstalled; }

void DefineUsbcPcds(const UsbcBoardSettings &S) {
  PcdDatabase &Db = PcdDatabase::Instance();
  using Kind = PcdDatabase::Kind;
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdUsbcAdapterClassLow, Kind::Uint16, S.ClassLow);
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdUsbcAdapterClassMid, Kind::Uint16, S.ClassMid);
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdUsbcAdapterClassHigh, Kind::Uint16, S.ClassHigh);
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdUsbcAdapterClassSource, Kind::Uint8, S.ClassSource);
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdUsbcAdapterClassRegular, Kind::Uint16, S.ClassRegular);
  // The three masks are told apart by position alone: 0 is power, 1 power-back and 2 the ports.
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdUsbcPowerAlertMask, Kind::Uint8, S.AlertMasks[0]);
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdUsbcPowerBackAlertMask, Kind::Uint8, S.AlertMasks[1]);
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdUsbcPortsAlertMask, Kind::Uint8, S.AlertMasks[2]);
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdPlatformPowerLimit, Kind::Uint16, S.PowerLimit);
  Db.DefineValue(nullptr, _PCD_TOKEN_PcdPlatformPowerLimitReduced, Kind::Uint16, S.PowerLimitReduced);
}

void WriteUsbcVariables(VariableStore &Store, const UsbcBoardSettings &S) {
  auto Put = [&](const char16_t *Name, const EFI_GUID &Guid, const std::vector<uint8_t> &Data) {
    // Existing variables are kept, so a value stored by an earlier boot is not overwritten. Empty
    // data means the board has no such variable, and none is created.
    if (!Data.empty() && Store.Find(Name, Guid) == nullptr) Store.Put(Name, Guid, kNvBsRt, Data);
  };
  Put(USB_PORTS_FACTORY_CONFIG_FLAGS_NAME, gFactoryDataVariableGuid, S.FactoryFlags);
}

}  // namespace Host
