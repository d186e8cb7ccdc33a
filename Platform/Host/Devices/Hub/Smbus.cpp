/** @file
  The SMBus host controller model and the stock slave devices.
**/
#include "Smbus.h"

#include <IndustryStandard/Pci.h>
#include <Register/SmbusRegs.h>

#include <algorithm>
#include <cstdio>

namespace Host {

// ---- Slaves ------------------------------------------------------------------------------
bool SmbusSlave::ReadWord(uint8_t Command, uint16_t &Value) {
  uint8_t Low = 0, High = 0;
  // Value is assigned only after both byte reads succeed, so a NACK on either leaves it untouched.
  // The cast wraps the second command: a word read at 0xFF takes its high byte from 0x00.
  if (!ReadByte(Command, Low) || !ReadByte(uint8_t(Command + 1), High)) return false;
  Value = uint16_t(Low | (High << 8));
  return true;
}

bool SmbusSlave::I2cReadByte(uint8_t Command, uint32_t Index, uint8_t &Value) {
  // The sum is cut to eight bits, so a long sequential read wraps around: command 0xFE with index
  // 3 reads 0x01.
  return ReadByte(uint8_t(Command + Index), Value);
}

bool SmbusMemorySlave::WriteWord(uint8_t Command, uint16_t Value) {
  // Low byte first, to match ReadWord: 0x1234 at command 0x10 puts 0x34 there and 0x12 at 0x11.
  Bytes[Command] = uint8_t(Value);
  Bytes[uint8_t(Command + 1)] = uint8_t(Value >> 8);
  return true;
}

bool SmbusMemorySlave::BlockRead(uint8_t Command, std::vector<uint8_t> &Out) {
  if (Command != BlockCommand) return false;
  Out = Block;
  return true;
}

bool SmbusMemorySlave::BlockWrite(uint8_t Command, const std::vector<uint8_t> &In) {
  LastBlockWritten = In;
  // Unlike BlockRead, this accepts whatever command is given. The bytes land in Bytes from Command
  // upward, wrapping from 0xFF to 0x00, while Block, the reply to a block read, does not change.
  for (size_t I = 0; I < In.size(); I++) Bytes[uint8_t(Command + I)] = In[I];
  return true;
}

bool SmbusMemorySlave::ProcessCall(uint8_t Command, uint16_t In, uint16_t &Out) {
  Out = uint16_t(~In);
  return true;
}

bool SmbusMemorySlave::BlockProcessCall(uint8_t Command, const std::vector<uint8_t> &In, std::vector<uint8_t> &Out) {
  // The input is recorded but not stored in Bytes, and the reply is Block whatever the command.
  LastBlockWritten = In;
  Out = Block;
  return true;
}

// ---- The controller ----------------------------------------------------------------------
namespace {
using namespace SmbusRegs;
constexpr uint32_t kData0 = kHostData0, kData1 = kHostData1, kNotifyLow = kNotifyDataLow, kNotifyHigh = kNotifyDataHigh;
constexpr uint8_t kBusy = kStsBusy, kIntr = kStsInterrupt, kDevErr = kStsDeviceError, kBusErr = kStsBusError,
                  kInUse = kStsInUse, kByteDone = kStsByteDone;
constexpr uint8_t kStartBit = kStart;
// Indexed by the three-bit kind that Start extracts from the control value, so the order must
// match the cases in Run.
const char *const kKindNames[8] = {"quick", "byte", "byte-data", "word", "process-call", "block", "i2c-read",
                                   "block-process-call"};

std::string Hex(uint32_t V) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "0x%02X", V);
  return Text;
}
}  // namespace

// Stands between the port router and the controller and splits each access into single bytes,
// because Smbus::IoRead and IoWrite handle one register per call. Bytes go lowest offset first,
// each with its own register's side effects; a two-byte read at offset 5 returns register 5 in
// bits 0-7 and register 6 in bits 8-15.
class Smbus::IoWindow : public Device {
public:
  explicit IoWindow(Smbus &Owner) : Device("smbus-io"), mOwner(Owner) {}
  uint32_t IoRead(uint32_t Offset, uint32_t Width) override {
    uint32_t V = 0;
    for (uint32_t I = 0; I < Width; I++) V |= mOwner.IoRead(Offset + I, 1) << (8 * I);
    return V;
  }
  void IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) override {
    for (uint32_t I = 0; I < Width; I++) mOwner.IoWrite(Offset + I, 1, (Value >> (8 * I)) & 0xFF);
  }

private:
  Smbus &mOwner;
};

Smbus::Smbus(Machine &M) : Device("smbus"), mMachine(M), mConfig("smbus-config", 0x100) {
  mConfig.SetResetValue(PCI_VENDOR_ID_OFFSET, 4, 0xA2A38086u);
  // The low byte is the revision, 0; the upper three are PCI class code 0x0C0500, a serial bus
  // controller of the SMBus kind.
  mConfig.SetResetValue(PCI_REVISION_ID_OFFSET, 4, 0x0C050000u);
  mConfig.SetResetValue(SmbusRegs::kIoBase, 4, 0x00000001u);  // I/O BAR, unassigned
  // Bits 0-4, below the base, cannot be written, so bit 0 keeps marking the BAR as I/O space and
  // the base stays a multiple of 32.
  mConfig.SetReadOnlyMask(SmbusRegs::kIoBase, 4, ~SmbusRegs::kIoBaseMask & 0xFFFF);
  mWindow = std::make_unique<IoWindow>(*this);
}

namespace {
// One controller per machine; the entry goes with the model (the machine owns it).
std::map<Machine *, Smbus *> gControllers;
}  // namespace

Smbus::~Smbus() {
  auto It = gControllers.find(&mMachine);
  // Only the registered controller removes the entry; an instance that InstallSmbus did not
  // register leaves it alone.
  if (It != gControllers.end() && It->second == this) gControllers.erase(It);
}

uint16_t Smbus::IoBase() const { return mDecoded; }

// Brings the port claim in line with configuration space. A wanted base of 0 means either that I/O
// decoding is off or that no base is assigned. The old range is released before the new one is
// placed, and if the router refuses, mDecoded becomes 0, so the next call tries again. With I/O
// enabled, a base register of 0xEFA1 gives port 0xEFA0.
void Smbus::UpdateDecode() {
  uint16_t Base = uint16_t(mConfig.Get(SmbusRegs::kIoBase, 4) & SmbusRegs::kIoBaseMask);
  uint16_t Want = (mConfig.Get(PCI_COMMAND_OFFSET, 1) & EFI_PCI_COMMAND_IO_SPACE) ? Base : 0;
  if (Want == mDecoded) return;
  if (mDecoded) mMachine.router().Release(mWindow.get());
  mDecoded = Want != 0 && mMachine.router().PlaceIo(Want, SmbusRegs::kIoSize, mWindow.get()) ? Want : 0;
}

uint32_t Smbus::PciRead(PciFunction, uint32_t Register, uint32_t Width) {
  return uint32_t(mConfig.Read(Register, Width));
}

void Smbus::PciWrite(PciFunction, uint32_t Register, uint32_t Width, uint32_t Value) {
  mConfig.Write(Register, Width, Value);
  // These are overlap tests because a write can cover part of a register or several at once: one
  // byte written at 0x21 moves the base just as a dword at 0x20 does. Only the first command byte
  // matters, as it holds the I/O enable.
  if ((Register <= PCI_COMMAND_OFFSET && Register + Width > PCI_COMMAND_OFFSET) ||
      (Register <= SmbusRegs::kIoBase + 3 && Register + Width > SmbusRegs::kIoBase)) {
    UpdateDecode();
  }
}

void Smbus::OnReset(ResetKind Kind) {
  mConfig.OnReset(Kind);
  // Has to follow the configuration reset, since it reads the command and base registers to decide
  // whether the ports are still claimed.
  UpdateDecode();
  mRegs.fill(0);
  mBlock.fill(0);
  mBlockIndex = 0;
  mInUse = false;
  mI2cActive = false;
  for (auto &D : mArp) {
    D->AddressResolved = false;
    // Devices with a dynamic address forget it when they lose power.
    if (!KeepsDram(Kind) && (D->Udid[0] & 0xC0) != 0) {
      D->AddressValid = false;
      D->Address = 0x7F;
    }
  }
}

// The in-use flag and the StuckBusy knob are kept outside mRegs and merged in here, so Start and
// FinishI2cByte can rewrite the stored status without disturbing them.
uint8_t Smbus::PeekRegister(uint32_t Offset) const {
  if (Offset >= mRegs.size()) return 0xFF;
  if (Offset == kHostStatus) {
    return uint8_t(mRegs[0] | ((mInUse || OwnedElsewhere) ? kInUse : 0) | (StuckBusy ? kBusy : 0));
  }
  return mRegs[Offset];
}

uint32_t Smbus::IoRead(uint32_t Offset, uint32_t Width) {
  if (Offset >= SmbusRegs::kIoSize) return 0xFF;
  switch (Offset) {
    case kHostStatus: {
      // The value is sampled before the semaphore is taken: the first reader sees in-use clear and
      // owns the controller, later readers see it set until the bit is written back.
      uint8_t V = PeekRegister(kHostStatus);
      if (!OwnedElsewhere) mInUse = true;  // reading the status takes a free semaphore
      return V;
    }
    case kHostControl:
      // Reading the control register rewinds the block buffer. The index has to be 0 before the
      // host fills the buffer for a block write, because Run sends the bytes from position 0.
      mBlockIndex = 0;
      return mRegs[kHostControl];
    case kBlockData:
      // In I2C mode the byte comes from the register that Run or FinishI2cByte filled, and
      // rereading it advances nothing. Otherwise each read steps through the 32 buffered bytes,
      // then returns 0.
      if (mI2cMode) return mRegs[kBlockData];
      if (mBlockIndex < mBlock.size()) return mBlock[mBlockIndex++];
      return 0;
    default:
      return mRegs[Offset];
  }
}

void Smbus::IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) {
  if (Offset >= SmbusRegs::kIoSize) return;
  uint8_t V = uint8_t(Value);
  switch (Offset) {
    case kHostStatus:
      if (V & kInUse) mInUse = false;
      // Write one to clear for bits 1-4 and 7. Busy, bit 0, is outside the mask, so software
      // cannot end a running command this way.
      mRegs[0] &= uint8_t(~(V & 0x9E));
      // Comes after the clear, because FinishI2cByte may set byte-done again for the next byte.
      if ((V & kByteDone) && mI2cActive) FinishI2cByte();
      break;
    case kHostControl:
      // The start bit is not stored, so it reads back 0. A write without it, such as one setting
      // kLastByte during an I2C read, just updates the register.
      mRegs[kHostControl] = uint8_t(V & ~kStartBit);
      if (V & kStartBit) Start(V);
      break;
    case kBlockData:
      mBlock[mBlockIndex % mBlock.size()] = V;
      mBlockIndex++;
      break;
    case kAuxStatus:
      mRegs[kAuxStatus] &= uint8_t(~(V & 1));
      break;
    case kSlaveStatus:
      mRegs[kSlaveStatus] &= uint8_t(~(V & 1));
      break;
    default:
      mRegs[Offset] = V;
      break;
  }
}

void Smbus::Attach(uint8_t Address7, SmbusSlave *Slave) {
  Address7 &= 0x7F;
  if (Slave) mSlaves[Address7] = Slave;
  else mSlaves.erase(Address7);
}

SmbusSlave *Smbus::SlaveAt(uint8_t Address7) const {
  auto It = mSlaves.find(Address7 & 0x7F);
  // A slave placed with Attach outranks an ARP device at the same address; among ARP devices the
  // first one added wins.
  if (It != mSlaves.end()) return It->second;
  for (const auto &D : mArp) {
    if (D->AddressValid && D->Address == (Address7 & 0x7F) && D->Slave) return D->Slave;
  }
  return nullptr;
}

SmbusArpDevice &Smbus::AddArpDevice(const std::array<uint8_t, 16> &Udid, uint8_t Address7, bool AddressValid,
                                    SmbusSlave *Slave) {
  auto D = std::make_unique<SmbusArpDevice>();
  D->Udid = Udid;
  D->Address = Address7 & 0x7F;
  D->AddressValid = AddressValid;
  D->Slave = Slave;
  // Held by pointer, so the returned reference survives later growth of the vector.
  mArp.push_back(std::move(D));
  return *mArp.back();
}

std::vector<SmbusArpDevice *> Smbus::ArpDevices() {
  std::vector<SmbusArpDevice *> Out;
  for (auto &D : mArp) Out.push_back(D.get());
  return Out;
}

void Smbus::InjectHostNotify(uint8_t Address7, uint16_t Data) {
  // The address sits in bits 1-7 of the register: 0x2C is stored as 0x58.
  mRegs[kNotifyAddress] = uint8_t(Address7 << 1);
  mRegs[kNotifyLow] = uint8_t(Data);
  mRegs[kNotifyHigh] = uint8_t(Data >> 8);
  mRegs[kSlaveStatus] |= 1;
}

// Decodes the command, applies at most one fault, and otherwise lets Run do the transfer and turns
// its result into status bits. Control 0x48 gives kind 2, and slave address register 0xA1 gives a
// read from 0x50, logged as "byte-data rd 0x50 cmd 0x00 pec 0 -> ok". A start while busy is
// ignored, so after NeverCompletes nothing more runs until a reset clears the status.
void Smbus::Start(uint8_t Control) {
  if (StuckBusy || (mRegs[0] & kBusy)) return;
  Started++;
  mI2cActive = mI2cMode = false;
  mI2cSlave = nullptr;
  uint8_t Kind = (Control >> 2) & 7;
  uint8_t Address = mRegs[kSlaveAddress];
  bool Read = Address & 1;
  bool Pec = mRegs[kAuxControl] & 1;
  mRegs[0] |= kBusy;
  std::string What;
  if (Logging) {
    What = std::string(kKindNames[Kind]) + (Read ? " rd " : " wr ") + Hex(Address >> 1) + " cmd " +
           Hex(Kind == 6 ? mRegs[kData1] : mRegs[kHostCommand]) + " pec " + (Pec ? "1" : "0");
  }
  auto Note = [&](const char *Outcome) {
    if (Logging) Log.push_back(What + Outcome);
  };
  if (NeverCompletes) {
    Note(" -> hang");
    return;
  }
  // Faults are tested in a fixed order and one is spent per command: with one collision and one
  // PEC error pending, the first command collides and the second reports the PEC error.
  if (Collisions) {
    Collisions--;
    mRegs[0] = uint8_t((mRegs[0] & ~kBusy) | kBusErr);
    Note(" -> collision");
    return;
  }
  if (PecErrors) {
    PecErrors--;
    mRegs[kAuxStatus] |= 1;
    mRegs[0] = uint8_t((mRegs[0] & ~kBusy) | kDevErr);
    Note(" -> pec-error");
    return;
  }
  // While a device error is pending Run is skipped, so the slave does not see the transaction and
  // keeps its state.
  bool Ok = !DeviceErrors && Run(Kind, uint8_t(Address >> 1), Read, Pec, What);
  if (DeviceErrors) DeviceErrors--;
  if (!Ok) {
    mI2cActive = false;
    mI2cSlave = nullptr;
    mRegs[0] = uint8_t((mRegs[0] & ~kBusy) | kDevErr);
    Note(" -> nack");
    return;
  }
  Note(" -> ok");
  if (Kind == 6) {
    mRegs[0] |= kByteDone;  // the first byte is in; busy until the last one
    return;
  }
  mRegs[0] = uint8_t((mRegs[0] & ~kBusy) | kIntr);
}

bool Smbus::Run(uint8_t Kind, uint8_t Address, bool Read, bool Pec, std::string &What) {
  // A slave attached at 0x61 takes the address over, and address resolution is then not answered.
  if (Address == kArpAddress && !mSlaves.count(kArpAddress)) return RunArp(Kind, Read, What);
  SmbusSlave *Slave = SlaveAt(Address);
  if (!Slave) return false;
  uint8_t Cmd = mRegs[kHostCommand];
  // The count register reports the full reply length up to 255, but the buffer keeps 32 bytes: a
  // 40-byte reply reports 40 and stores the first 32.
  auto Fill = [&](const std::vector<uint8_t> &Out) {
    mRegs[kData0] = uint8_t(std::min<size_t>(Out.size(), 255));
    mBlock.fill(0);
    std::copy_n(Out.begin(), std::min(Out.size(), mBlock.size()), mBlock.begin());
    mBlockIndex = 0;
  };
  auto Sent = [&]() {
    // The host's count is capped at the buffer size, so a count of 200 sends 32 bytes.
    size_t Count = std::min<size_t>(mRegs[kData0], mBlock.size());
    return std::vector<uint8_t>(mBlock.begin(), mBlock.begin() + Count);
  };
  switch (Kind) {
    case 0:
      return Slave->Quick(Read);
    case 1:
      // A send byte has no separate data field: the command register is the byte sent.
      return Read ? Slave->ReceiveByte(mRegs[kData0]) : Slave->SendByte(Cmd);
    case 2:
      return Read ? Slave->ReadByte(Cmd, mRegs[kData0]) : Slave->WriteByte(Cmd, mRegs[kData0]);
    case 3: {
      if (!Read) return Slave->WriteWord(Cmd, uint16_t(mRegs[kData0] | (mRegs[kData1] << 8)));
      uint16_t W = 0;
      if (!Slave->ReadWord(Cmd, W)) return false;
      mRegs[kData0] = uint8_t(W);
      mRegs[kData1] = uint8_t(W >> 8);
      return true;
    }
    case 4: {
      uint16_t Out = 0;
      if (!Slave->ProcessCall(Cmd, uint16_t(mRegs[kData0] | (mRegs[kData1] << 8)), Out)) return false;
      mRegs[kData0] = uint8_t(Out);
      mRegs[kData1] = uint8_t(Out >> 8);
      return true;
    }
    case 5: {
      if (!Read) return Slave->BlockWrite(Cmd, Sent());
      std::vector<uint8_t> Out;
      if (!Slave->BlockRead(Cmd, Out)) return false;
      Fill(Out);
      return true;
    }
    case 6: {
      mI2cSlave = Slave;
      // The starting offset of an I2C read comes from the second data register, not from the
      // command register.
      mI2cCommand = mRegs[kData1];
      mI2cIndex = 0;
      if (!Slave->I2cReadByte(mI2cCommand, 0, mRegs[kBlockData])) return false;
      mI2cActive = mI2cMode = true;
      return true;
    }
    case 7: {
      std::vector<uint8_t> Out;
      // Sent copies the outgoing bytes before Fill overwrites the same buffer with the reply.
      if (!Slave->BlockProcessCall(Cmd, Sent(), Out)) return false;
      Fill(Out);
      return true;
    }
  }
  return false;
}

// The byte the host just took is acknowledged: the next one comes in; when the
// host marked it as the last, the read ends with it.
void Smbus::FinishI2cByte() {
  mI2cIndex++;
  if (!mI2cSlave || !mI2cSlave->I2cReadByte(mI2cCommand, mI2cIndex, mRegs[kBlockData])) {
    mI2cActive = false;
    mRegs[0] = uint8_t((mRegs[0] & ~kBusy) | kDevErr);
    return;
  }
  // Tested after the new byte is in, so the byte marked as last is still delivered, with the
  // interrupt status instead of byte-done. In a three-byte read, Start brings byte 0, the first
  // acknowledge byte 1, and the second, with kLastByte set, byte 2 and completion.
  if (mRegs[kHostControl] & kLastByte) {
    mI2cActive = false;
    mRegs[0] = uint8_t((mRegs[0] & ~kBusy) | kIntr);
    return;
  }
  mRegs[0] |= kByteDone;
}

// Address resolution at the default address: Prepare to ARP, Reset Device,
// Get UDID (lowest UDID among the unresolved devices wins) and Assign Address.
bool Smbus::RunArp(uint8_t Kind, bool Read, std::string &What) {
  uint8_t Cmd = mRegs[kHostCommand];
  if (mArp.empty()) return false;
  if (Kind == 1 && !Read) {
    if (Cmd == 0x01) {
      for (auto &D : mArp) D->AddressResolved = false;
      What += " prepare";
      return true;
    }
    if (Cmd == 0x02) {
      for (auto &D : mArp) {
        D->AddressResolved = false;
        if ((D->Udid[0] & 0xC0) != 0) D->AddressValid = false;
      }
      What += " reset";
      return true;
    }
    return false;
  }
  if (Kind != 5) return false;
  if (Read && Cmd == 0x03) {
    SmbusArpDevice *Win = nullptr;
    for (auto &D : mArp) {
      // The arrays compare byte by byte from the most significant one, which gives the numeric
      // UDID order.
      if (!D->AddressResolved && (!Win || D->Udid < Win->Udid)) Win = D.get();
    }
    // The NACK tells the host that no unresolved device is left, which ends its enumeration loop.
    if (!Win) return false;
    Win->UdidReads++;
    std::vector<uint8_t> Out(Win->Udid.begin(), Win->Udid.end());
    // The 17th byte carries the address in bits 1-7 with bit 0 set: 0x50 is sent as 0xA1, and 0xFF
    // means no valid address.
    Out.push_back(Win->AddressValid ? uint8_t((Win->Address << 1) | 1) : 0xFF);
    mRegs[kData0] = uint8_t(Out.size());
    mBlock.fill(0);
    std::copy(Out.begin(), Out.end(), mBlock.begin());
    mBlockIndex = 0;
    What += " get-udid";
    return true;
  }
  if (!Read && Cmd == 0x04) {
    // The payload must be the 16 UDID bytes plus one address byte; the address is again in bits
    // 1-7, so 0xA0 assigns 0x50.
    if (mRegs[kData0] != 17) return false;
    for (auto &D : mArp) {
      if (!std::equal(D->Udid.begin(), D->Udid.end(), mBlock.begin())) continue;
      if (D->FailAssign) return false;
      D->Address = mBlock[16] >> 1;
      // A valid address makes SlaveAt route to the device's slave; the resolved flag keeps it out
      // of the next Get UDID.
      D->AddressValid = D->AddressResolved = true;
      D->Assigns++;
      What += " assign " + Hex(D->Address);
      return true;
    }
    return false;
  }
  return false;
}

Smbus &InstallSmbus(Machine &M) {
  auto It = gControllers.find(&M);
  if (It != gControllers.end()) return *It->second;
  Smbus &S = M.AddDevice<Smbus>(M);
  gControllers[&M] = &S;
  M.router().ClaimPci(Smbus::kFunction, &S);
  S.OnReset(ResetKind::PowerOn);
  return S;
}

}  // namespace Host
