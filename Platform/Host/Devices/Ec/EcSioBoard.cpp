/** @file
  The EC and Super-I/O installation and the host-interface port map.
**/
#include "EcSioBoard.h"

#include <Devices/Hub/SmiModel.h>

namespace Host {

namespace {
// Builds the embedded controller, the Super-I/O and the port map between them, then wires their
// alert into the hub's SMI logic. Host accesses to 0xA00-0xA4F are routed by looking up the owner
// at access time, so moving a Super-I/O block takes effect on the next access. A latch change
// makes the EC re-evaluate its alert line, and a rising line makes the hub evaluate its SMI
// sources, which read the line back. A marker device ties the globally visible set of models to
// the machine's lifetime.
constexpr uint32_t kEspiSlaveSmiBit = 28;

// The models of the current machine; a device of that machine forgets them
// when the machine goes away.
const EcSio *gInstalled = nullptr;

// Keeps its own copy of the pointers because the set built during installation is a local;
// gInstalled points at that copy.
class InstalledMarker : public Device {
public:
  explicit InstalledMarker(const EcSio &Models) : Device("ec-sio-installed"), mModels(Models) { gInstalled = &mModels; }
  ~InstalledMarker() override {
    // The comparison matters when a second machine was installed before this one goes away: its
    // entry must survive.
    if (gInstalled == &mModels) gInstalled = nullptr;
  }

private:
  EcSio mModels;
};

bool IsEcPort(uint16_t Port) {
  return (Port >= 0xA00 && Port < 0xA20) || (Port >= 0xA40 && Port < 0xA50);
}

// An access of several bytes goes to one owner when all its bytes have that owner.
bool SameOwner(const HostInterfacePorts &Ports, uint16_t Port, uint32_t Width) {
  // A 4-byte access at 0xA1E starts in EC registers but reaches 0xA20, so it returns false and is
  // split into bytes.
  HostPortOwner First = Ports.OwnerOf(Port);
  for (uint32_t I = 1; I < Width; I++) {
    if (Ports.OwnerOf(uint16_t(Port + I)) != First) return false;
  }
  return true;
}
}  // namespace

HostInterfacePorts::HostInterfacePorts(EmbeddedController &Ec, SuperIo &Sio)
    : Device("ec-host-interface"), mEc(Ec), mSio(Sio) {}

HostPortOwner HostInterfacePorts::OwnerOf(uint16_t Port) const {
  if (Port < kFirst || Port >= kFirst + kCount) return HostPortOwner::None;
  // Tested before the block bases, so the EC's fixed ranges win over a block moved onto them.
  if (IsEcPort(Port)) return HostPortOwner::Ec;
  uint16_t Gpio = mSio.BlockBase(SuperIo::Block::Gpio), Runtime = mSio.BlockBase(SuperIo::Block::Runtime);
  // A base of 0 means the block is not mapped. Port >= Gpio must come before the subtraction,
  // which would otherwise wrap to a huge offset. GPIO wins if both blocks overlap.
  if (Gpio != 0 && Port >= Gpio && uint32_t(Port - Gpio) < SuperIo::kBlockSize) return HostPortOwner::SioGpio;
  if (Runtime != 0 && Port >= Runtime && uint32_t(Port - Runtime) < SuperIo::kBlockSize) return HostPortOwner::SioRuntime;
  return HostPortOwner::None;
}

uint32_t HostInterfacePorts::IoRead(uint32_t Offset, uint32_t Width) {
  uint16_t Port = uint16_t(kFirst + Offset);
  // The EC gets a wholly owned access as one call at full width; only mixed or Super-I/O accesses
  // go byte by byte.
  if (OwnerOf(Port) == HostPortOwner::Ec && SameOwner(*this, Port, Width)) return mEc.HostRead(Offset, Width);
  uint32_t Value = 0;
  for (uint32_t I = 0; I < Width; I++) {
    uint16_t P = uint16_t(Port + I);
    uint8_t Byte = 0xFF;
    switch (OwnerOf(P)) {
      case HostPortOwner::Ec: Byte = uint8_t(mEc.HostRead(P - kFirst, 1)); break;
      case HostPortOwner::SioGpio:
        Byte = mSio.BlockRead(SuperIo::Block::Gpio, P - mSio.BlockBase(SuperIo::Block::Gpio));
        break;
      case HostPortOwner::SioRuntime:
        Byte = mSio.BlockRead(SuperIo::Block::Runtime, P - mSio.BlockBase(SuperIo::Block::Runtime));
        break;
      case HostPortOwner::None: break;
    }
    // Lowest port in the lowest byte: a 2-byte read at 0xA1F giving 0x12, with 0xA20 undecoded,
    // returns 0xFF12.
    Value |= uint32_t(Byte) << (8 * I);
  }
  return Value;
}

void HostInterfacePorts::IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) {
  uint16_t Port = uint16_t(kFirst + Offset);
  if (OwnerOf(Port) == HostPortOwner::Ec && SameOwner(*this, Port, Width)) {
    mEc.HostWrite(Offset, Width, Value);
    return;
  }
  for (uint32_t I = 0; I < Width; I++) {
    uint16_t P = uint16_t(Port + I);
    uint8_t Byte = uint8_t(Value >> (8 * I));
    switch (OwnerOf(P)) {
      case HostPortOwner::Ec: mEc.HostWrite(P - kFirst, 1, Byte); break;
      case HostPortOwner::SioGpio:
        mSio.BlockWrite(SuperIo::Block::Gpio, P - mSio.BlockBase(SuperIo::Block::Gpio), Byte);
        break;
      case HostPortOwner::SioRuntime:
        mSio.BlockWrite(SuperIo::Block::Runtime, P - mSio.BlockBase(SuperIo::Block::Runtime), Byte);
        break;
      case HostPortOwner::None: break;
    }
  }
}

bool EcSio::ResetLocked() const { return Sio != nullptr && (Sio->Global(0x1C) & 0x02) != 0; }

EcSio InstallEcSio(Machine &M, HubSmi *Smi) {
  EcSio Models;
  Models.Ec = &M.AddDevice<EmbeddedController>(M);
  Models.Sio = &M.AddDevice<SuperIo>(M);
  Models.Ports = &M.AddDevice<HostInterfacePorts>(*Models.Ec, *Models.Sio);
  EmbeddedController *Ec = Models.Ec;
  Ec->AttachSuperIo(Models.Sio);
  // Captures the EC pointer by value, since Models is gone once this function returns.
  Models.Sio->SetLatchListener([Ec] { Ec->EvaluateAlert(); });
  M.router().ClaimIo(0x900, 0x100, &Ec->WindowPorts());
  M.router().ClaimIo(0x62, 1, &Ec->AcpiDataPort());
  M.router().ClaimIo(0x66, 1, &Ec->AcpiCommandPort());
  M.router().ClaimIo(HostInterfacePorts::kFirst, HostInterfacePorts::kCount, Models.Ports);
  if (Smi != nullptr) {
    Smi->AddSummary(kEspiSlaveSmiBit, [Ec] { return Ec->AlertAsserted(); });
    Ec->OnAlertChanged([Smi](bool Asserted) {
      // A falling line needs no call here; the summary callback above reports the current level
      // whenever it is asked.
      if (Asserted) Smi->Evaluate();
    });
  }
  // Added last, because the marker copies the set and would otherwise keep null pointers.
  M.AddDevice<InstalledMarker>(Models);
  return Models;
}

const EcSio *InstalledEcSio() { return gInstalled; }

}  // namespace Host
