/** @file
  The controller hub's SMBus host controller (0:31.4) and the devices on its
  bus. The controller decodes its 32 I/O registers at the base in
  configuration register 0x20 (bits 5-15) once I/O space is enabled, runs
  each command against the slave models attached to the bus, and answers
  SMBus 2.0 address resolution at the default address 0x61 for the ARP
  devices it carries. Knobs inject collisions, device and PEC errors, a busy
  or owned controller and host-notify messages.
**/
#pragma once
#include <Machine.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace Host {

// A device on the bus. Every call is one complete transaction addressed to
// the slave; returning false NACKs it (the host sees a device error).
// The defaults NACK everything except what can be built from ReadByte.
class SmbusSlave {
public:
  virtual ~SmbusSlave() = default;
  virtual bool Quick(bool Read) { return false; }
  virtual bool SendByte(uint8_t Value) { return false; }
  virtual bool ReceiveByte(uint8_t &Value) { return false; }
  virtual bool ReadByte(uint8_t Command, uint8_t &Value) { return false; }
  virtual bool WriteByte(uint8_t Command, uint8_t Value) { return false; }
  virtual bool ReadWord(uint8_t Command, uint16_t &Value);   // default: ReadByte(Command), ReadByte(Command + 1)
  virtual bool WriteWord(uint8_t Command, uint16_t Value) { return false; }
  // Out holds the bytes the device sends (the count byte is Out.size(); at most 255).
  virtual bool BlockRead(uint8_t Command, std::vector<uint8_t> &Out) { return false; }
  virtual bool BlockWrite(uint8_t Command, const std::vector<uint8_t> &In) { return false; }
  virtual bool ProcessCall(uint8_t Command, uint16_t In, uint16_t &Out) { return false; }
  virtual bool BlockProcessCall(uint8_t Command, const std::vector<uint8_t> &In, std::vector<uint8_t> &Out) {
    return false;
  }
  // The I2C-style read: the byte at position Index of a sequential read that
  // began with Command. Default: ReadByte((Command + Index) & 0xFF).
  virtual bool I2cReadByte(uint8_t Command, uint32_t Index, uint8_t &Value);
};

// A simple slave with 256 bytes of storage: byte/word reads and writes, block
// reads of Block (for command BlockCommand), process calls that echo ~In.
class SmbusMemorySlave : public SmbusSlave {
public:
  std::array<uint8_t, 256> Bytes{};
  uint8_t ReceivePointer = 0;  // receive byte returns Bytes[ReceivePointer++]
  std::vector<uint8_t> Block;  // block read reply
  uint8_t BlockCommand = 0;
  std::vector<uint8_t> LastBlockWritten;
  uint8_t LastSent = 0;
  uint32_t QuickReads = 0, QuickWrites = 0;

  bool Quick(bool Read) override { (Read ? QuickReads : QuickWrites)++; return true; }
  bool SendByte(uint8_t Value) override { LastSent = Value; ReceivePointer = Value; return true; }
  bool ReceiveByte(uint8_t &Value) override { Value = Bytes[ReceivePointer++]; return true; }
  bool ReadByte(uint8_t Command, uint8_t &Value) override { Value = Bytes[Command]; return true; }
  bool WriteByte(uint8_t Command, uint8_t Value) override { Bytes[Command] = Value; return true; }
  bool WriteWord(uint8_t Command, uint16_t Value) override;
  bool BlockRead(uint8_t Command, std::vector<uint8_t> &Out) override;
  bool BlockWrite(uint8_t Command, const std::vector<uint8_t> &In) override;
  bool ProcessCall(uint8_t Command, uint16_t In, uint16_t &Out) override;
  bool BlockProcessCall(uint8_t Command, const std::vector<uint8_t> &In, std::vector<uint8_t> &Out) override;
};

// An SMBus 2.0 device that takes part in address resolution: its 16-byte UDID
// (most significant byte first, as sent on the wire), its address and flags.
// Once it holds a valid address, Slave (when set) answers there.
struct SmbusArpDevice {
  std::array<uint8_t, 16> Udid{};   // byte 0 = device capabilities (bits 6-7: 0 fixed address)
  uint8_t Address = 0x7F;           // 7-bit; 0x7F = none
  bool AddressValid = false;        // AV flag
  bool AddressResolved = false;     // AR flag (cleared by Prepare to ARP)
  bool FailAssign = false;          // NACK every Assign Address
  SmbusSlave *Slave = nullptr;      // not owned
  uint32_t Assigns = 0, UdidReads = 0;
};

class Smbus : public Device {
public:
  static constexpr PciFunction kFunction{0, 31, 4};
  static constexpr uint8_t kArpAddress = 0x61;
  explicit Smbus(Machine &M);
  ~Smbus() override;

  uint32_t PciRead(PciFunction Function, uint32_t Register, uint32_t Width) override;
  void PciWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) override;
  uint32_t IoRead(uint32_t Offset, uint32_t Width) override;
  void IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) override;
  void OnReset(ResetKind Kind) override;

  // The bus. A 7-bit address carries one slave (Attach replaces; nullptr detaches).
  // Slaves are not owned; detach them before destroying them.
  void Attach(uint8_t Address7, SmbusSlave *Slave);
  void Detach(uint8_t Address7) { Attach(Address7, nullptr); }
  SmbusSlave *SlaveAt(uint8_t Address7) const;
  // ARP devices (owned by the model); the reference stays valid.
  SmbusArpDevice &AddArpDevice(const std::array<uint8_t, 16> &Udid, uint8_t Address7 = 0x7F,
                               bool AddressValid = false, SmbusSlave *Slave = nullptr);
  std::vector<SmbusArpDevice *> ArpDevices();

  // Raises a host-notify message from Address7 (slave status bit 0 set).
  void InjectHostNotify(uint8_t Address7, uint16_t Data);

  // Fault knobs, consumed one per transaction started.
  uint32_t Collisions = 0;        // bus errors (host status bit 3)
  uint32_t DeviceErrors = 0;      // NACKs whatever the slave says
  uint32_t PecErrors = 0;         // device error with auxiliary status bit 0
  bool StuckBusy = false;         // host status bit 0 stays set and nothing starts
  bool OwnedElsewhere = false;    // in-use semaphore held by another agent
  bool NeverCompletes = false;    // a started command never finishes

  // Register values for tests (untraced, no side effects).
  uint8_t PeekRegister(uint32_t Offset) const;
  uint16_t IoBase() const;  // 0 while the controller does not decode I/O
  uint8_t HostConfig() const { return uint8_t(mConfig.Get(0x40, 1)); }
  RegisterFile &Config() { return mConfig; }

  // What ran: one line per started command, e.g. "rd-byte 0x50 cmd 0x00 pec 0 -> ok".
  std::vector<std::string> Log;
  bool Logging = true;   // off where millions of commands would only fill the log
  uint32_t Started = 0;

private:
  class IoWindow;
  void UpdateDecode();
  void Start(uint8_t Control);
  bool Run(uint8_t Kind, uint8_t Address, bool Read, bool Pec, std::string &What);
  bool RunArp(uint8_t Kind, bool Read, std::string &What);
  void ReleaseBlockIndexRead() { mBlockIndex = 0; }
  void FinishI2cByte();

  Machine &mMachine;
  RegisterFile mConfig;
  std::unique_ptr<IoWindow> mWindow;
  uint16_t mDecoded = 0;
  std::array<uint8_t, 0x20> mRegs{};
  std::array<uint8_t, 32> mBlock{};
  uint32_t mBlockIndex = 0;
  bool mInUse = false;
  // I2C read in progress.
  bool mI2cActive = false;   // more bytes to come
  bool mI2cMode = false;     // block data reads the I2C byte until the next start
  uint8_t mI2cCommand = 0;
  uint32_t mI2cIndex = 0;
  SmbusSlave *mI2cSlave = nullptr;
  std::map<uint8_t, SmbusSlave *> mSlaves;
  std::vector<std::unique_ptr<SmbusArpDevice>> mArp;
};

// Adds the SMBus controller to M (claims 0:31.4); a machine that has one already gets it back.
Smbus &InstallSmbus(Machine &M);

}  // namespace Host
