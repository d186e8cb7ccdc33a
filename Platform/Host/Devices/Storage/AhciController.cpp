/** @file
  The AHCI controller model on 0:23.0 (see AhciController.h).
**/
#include "AhciController.h"

#include <Register/AhciRegs.h>

#include <cstring>
#include <vector>

namespace Host {

using namespace AhciRegs;

namespace {

// Turns register accesses into disk commands: MmioWrite merges narrow writes into a dword, Write32
// and WritePort update the state, and setting bit 0 of PxCI makes RunCommand fetch the command
// from memory, execute it on the attached drive and post the result. Link-up and ready are
// deadlines on the machine's clock that Settle applies at the next port register access, while a
// command's completion is a scheduled event kept in Pending. Writes to the PCI configuration reach
// Remap, which moves the register window.
AhciController *gInstalled = nullptr;
constexpr uint32_t kCommandRegister = 0x04;
constexpr uint32_t kMemorySpace = 0x2;
constexpr uint32_t kVersion = 0x10;
constexpr uint32_t kAhciVersion = 0x00010301;
constexpr uint32_t kSstsUp = 0x113;      // DET 3, Gen 1, active
constexpr uint8_t kStatusReady = 0x50;   // DRDY | DSC
constexpr uint32_t kPxIsDhrs = 0x1;      // D2H register FIS received
constexpr uint32_t kPxIsPss = 0x2;       // PIO Setup FIS received
constexpr uint32_t kPxIsTfes = 1u << 30; // task-file error
constexpr uint32_t kMaxPrdEntries = 8;

// Copies instead of casting, since an offset into a byte buffer promises no alignment.
uint32_t Get32(const uint8_t *Bytes) {
  uint32_t V;
  std::memcpy(&V, Bytes, 4);
  return V;
}

}  // namespace

AhciController *AhciController::Installed() { return gInstalled; }

AhciController::AhciController(Machine &M, AhciControllerSpec Spec)
    : Device("ahci"), mMachine(M), mSpec(Spec) {
  // An unusable count falls back to 6, which keeps PortCount - 1 and the indexing of mPorts in
  // range.
  if (mSpec.PortCount == 0 || mSpec.PortCount > kPorts) mSpec.PortCount = 6;
  mOwned = std::make_unique<Device23Model>(M, 0xA282, std::vector<PciBarSpec>{{kCfgAbar, kAbarSize, PciBarSpec::Kind::Mem32}});
  mFunction = mOwned.get();
  mFunction->Config().SetResetRegister(0x08, 4, 0x01060100u);
  mFunction->AfterWrite = [this](uint32_t Register, uint32_t Width) {
    const uint32_t End = Register + Width;
    // Tests for overlap, so partial writes count: one byte at 0x05 remaps, one byte at 0x06 does
    // not.
    if ((Register <= kCommandRegister + 1 && End > kCommandRegister) || (Register < kCfgAbar + 4 && End > kCfgAbar)) Remap();
  };
  ResetRegisters();
  gInstalled = this;
}

AhciController::~AhciController() {
  // A newer controller may have taken the pointer over, and destroying an older one must not clear
  // it.
  if (gInstalled == this) gInstalled = nullptr;
}

uint32_t AhciController::PortsImplemented() const {
  // Shifting a 32-bit 1 by 32 is undefined, hence the separate case. Six ports give 0x3F.
  return mSpec.PortCount >= 32 ? 0xFFFFFFFFu : (1u << mSpec.PortCount) - 1;
}

// The drive is not owned and must outlive its use here. A port outside mPorts throws from at().
void AhciController::AttachDrive(uint32_t Port, AtaDrive &Drive) { mPorts.at(Port).Drive = &Drive; }

AtaDrive &AhciController::AddDrive(uint32_t Port, const AtaDriveSpec &Spec, std::shared_ptr<DiskImage> Medium) {
  mDrives.push_back(std::make_unique<AtaDrive>(Spec, std::move(Medium)));
  AttachDrive(Port, *mDrives.back());
  return *mDrives.back();
}

// Releases the old window before placing the new one. mMapped is nonzero only while a placement
// holds, so a disabled memory space, a zero base or a refused placement leaves nothing to release
// next time.
void AhciController::Remap() {
  if (mMapped != 0) mMachine.router().ReleaseMmio(this);
  mMapped = 0;
  PciFunctionModel &Config = mFunction->Config();
  const uint64_t Abar = Config.Get(kCfgAbar, 4) & kAbarMask;
  if ((Config.Get(kCommandRegister, 2) & kMemorySpace) == 0 || Abar == 0) return;
  if (mMachine.router().PlaceMmio(Abar, kAbarSize, this)) mMapped = Abar;
}

void AhciController::ResetRegisters() {
  mGhc = 0;
  mIs = 0;
  for (PortState &P : mPorts) {
    // Cancel before the state is overwritten: the event's handle would be lost, and the old
    // command would later complete into the fresh registers and into memory.
    if (P.Pending != 0) mMachine.clock().Cancel(P.Pending);
    // The drive and NeverReady describe how the port is set up, not register contents, so they are
    // carried over.
    AtaDrive *Drive = P.Drive;
    const bool NeverReady = P.NeverReady;
    P = PortState{};
    P.Drive = Drive;
    P.NeverReady = NeverReady;
  }
}

void AhciController::OnReset(ResetKind Kind) {
  // The function's configuration goes back to its reset values with it.
  if (mMapped != 0) mMachine.router().ReleaseMmio(this);
  mMapped = 0;
  ResetRegisters();
  // Drives keep their power, and so their own state, across a warm reset.
  if (Kind == ResetKind::Warm) return;
  for (PortState &P : mPorts)
    if (P.Drive != nullptr) P.Drive->PowerCycle();
}

// Has to run before port state is read or changed. Between the two deadlines the link already
// reads 0x113 while the task file is not yet ready.
void AhciController::Settle(PortState &P) {
  const uint64_t Now = mMachine.clock().Now();
  if (P.LinkUpAt && Now >= *P.LinkUpAt) {
    P.Ssts = kSstsUp;
    P.LinkUpAt.reset();
  }
  if (P.ReadyAt && Now >= *P.ReadyAt) {
    P.Tfd = kStatusReady;
    P.ReadyAt.reset();
  }
}

uint32_t AhciController::Peek(uint32_t Offset) const {
  // Read32 is not const because it settles the port, so even a peek can apply a deadline that has
  // passed.
  return const_cast<AhciController *>(this)->Read32(Offset);
}

uint32_t AhciController::Read32(uint32_t Offset) {
  switch (Offset) {
    case kCap: {
      // Both fields are stored minus one: six ports and 32 slots give 0x1F05.
      uint32_t Cap = (mSpec.PortCount - 1) | (31u << 8);  // ports, 32 command slots
      if (mSpec.CommandListOverride) Cap |= kCapSclo;
      if (mSpec.StaggeredSpinUp) Cap |= kCapSss;
      return Cap;
    }
    case kGhc: return mGhc;
    case kIs: return mIs;
    case kPi: return PortsImplemented();
    case kVersion: return kAhciVersion;
    default: break;
  }
  if (Offset < kPortBase) return 0;
  const uint32_t Port = (Offset - kPortBase) / kPortSize;
  if (Port >= mSpec.PortCount) return 0;
  PortState &P = mPorts[Port];
  Settle(P);
  switch ((Offset - kPortBase) % kPortSize) {
    case kPxClb: return P.Clb;
    case kPxClbu: return P.Clbu;
    case kPxFb: return P.Fb;
    case kPxFbu: return P.Fbu;
    case kPxIs: return P.Is;
    case kPxIe: return P.Ie;
    case kPxCmd: return P.Cmd;
    case kPxTfd: return P.Tfd;
    case kPxSsts: return P.Ssts;
    case kPxSctl: return P.Sctl;
    case kPxSerr: return P.Serr;
    case kPxCi: return P.Ci;
    default: return 0;
  }
}

uint64_t AhciController::MmioRead(uint64_t Offset, uint32_t Width) {
  const uint32_t Value = Read32(uint32_t(Offset & ~3ull));
  const uint32_t Shift = uint32_t(Offset & 3) * 8;
  // Taking wide reads whole also keeps the shift below 32. Two bytes at offset 2 of a dword are
  // its bits 31:16.
  return Width >= 4 ? Value : (Value >> Shift) & ((1u << (Width * 8)) - 1);
}

void AhciController::MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) {
  uint32_t Dword = uint32_t(Offset & ~3ull);
  uint32_t V = uint32_t(Value);
  if (Width < 4) {
    // Sub-dword writes merge into the register (write-one-to-clear bits of the rest stay).
    const uint32_t Shift = uint32_t(Offset & 3) * 8;
    // One byte 0x12 written at offset 1 of a dword holding 0xAABBCCDD gives mask 0xFF00 and the
    // result 0xAABB12DD.
    const uint32_t Mask = ((1u << (Width * 8)) - 1) << Shift;
    uint32_t Old = Read32(Dword);
    const uint32_t Rel = (Dword - kPortBase) % kPortSize;
    // Merging the old value here would write its set bits back as ones and clear flags the guest
    // did not touch.
    if (Dword == kIs || (Dword >= kPortBase && (Rel == kPxIs || Rel == kPxSerr))) Old = 0;
    V = (Old & ~Mask) | ((V << Shift) & Mask);
  }
  Write32(Dword, V);
}

void AhciController::Write32(uint32_t Offset, uint32_t Value) {
  if (Offset == kGhc) {
    mGhc = Value & (kGhcAe | 0x2);  // AE, IE (HR is not modelled)
    return;
  }
  if (Offset == kIs) {
    mIs &= ~Value;
    return;
  }
  if (Offset < kPortBase) return;
  const uint32_t Port = (Offset - kPortBase) / kPortSize;
  if (Port >= mSpec.PortCount) return;
  WritePort(Port, (Offset - kPortBase) % kPortSize, Value);
}

void AhciController::WritePort(uint32_t Port, uint32_t Register, uint32_t Value) {
  PortState &P = mPorts[Port];
  Settle(P);
  switch (Register) {
    // Bits 9:0 are dropped because the command list is 1 KB aligned; the FIS area below is
    // 256-byte aligned.
    case kPxClb: P.Clb = Value & ~0x3FFu; break;
    case kPxClbu: P.Clbu = Value; break;
    case kPxFb: P.Fb = Value & ~0xFFu; break;
    case kPxFbu: P.Fbu = Value; break;
    case kPxIs:
      P.Is &= ~Value;
      if (P.Is == 0) mIs &= ~(1u << Port);
      break;
    case kPxIe: P.Ie = Value; break;
    case kPxSerr: P.Serr &= ~Value; break;
    case kPxSctl: {
      // Only the step from COMRESET held to DET 0 starts the link timers, so software must write
      // both values in turn. Writing 0 again changes nothing, and a port without a drive or marked
      // NeverReady stays down.
      const uint32_t Before = P.Sctl & kSctlDetMask;
      P.Sctl = Value & 0xFFF;
      const uint32_t After = P.Sctl & kSctlDetMask;
      if (After == kSctlDetReset) {
        // COMRESET held: no link, nothing answers.
        P.Ssts = 0;
        P.Tfd = kTfdNoDevice;
        P.LinkUpAt.reset();
        P.ReadyAt.reset();
      } else if (Before == kSctlDetReset && After == 0 && P.Drive != nullptr && !P.NeverReady) {
        const uint64_t Now = mMachine.clock().Now();
        P.LinkUpAt = Now + mSpec.LinkUpNs;
        P.ReadyAt = Now + mSpec.LinkUpNs + mSpec.ReadyNs;
      }
      break;
    }
    case kPxCmd: {
      uint32_t Cmd = Value & (kCmdSt | kCmdSud | kCmdClo | kCmdFre | kCmdAlpe | kCmdHostBits | kCmdIccMask | 0x4u);
      // The engines follow at once: FR with FRE, CR with ST; clearing ST drops the
      // issued commands; CLO clears BSY and DRQ and itself; ICC reads 0 when taken.
      if (Cmd & kCmdFre) Cmd |= kCmdFr;
      if (Cmd & kCmdSt) {
        Cmd |= kCmdCr;
      } else {
        P.Ci = 0;
        // The drive has already executed a pending command; cancelling only stops its results from
        // being posted. The task file is not touched here, so a BSY left behind lasts until CLO or
        // a link reset.
        if (P.Pending != 0) mMachine.clock().Cancel(P.Pending);
        P.Pending = 0;
      }
      if (Cmd & kCmdClo) {
        P.Tfd &= ~(kTfdBsy | kTfdDrq);
        Cmd &= ~kCmdClo;
      }
      Cmd &= ~kCmdIccMask;
      P.Cmd = Cmd;
      break;
    }
    case kPxCi:
      if ((P.Cmd & kCmdSt) == 0) break;
      // Only slot 0 is acted on, and writing its bit again while the command is outstanding does
      // not run it twice. Ci is set before RunCommand because a command without delay clears it
      // inside that call.
      if ((Value & 1) != 0 && (P.Ci & 1) == 0) {
        P.Ci |= 1;
        RunCommand(Port);
      }
      break;
    default: break;
  }
}

void AhciController::DmaRead(uint64_t Address, void *Buffer, size_t Length) const {
  // An address inside the arena is a host pointer and is copied directly; others go through the
  // machine's physical memory.
  if (mMachine.arena().Contains(reinterpret_cast<const void *>(uintptr_t(Address)), Length)) {
    std::memcpy(Buffer, reinterpret_cast<const void *>(uintptr_t(Address)), Length);
  } else {
    mMachine.PhysRead(Address, Buffer, Length);
  }
}

void AhciController::DmaWrite(uint64_t Address, const void *Buffer, size_t Length) const {
  if (mMachine.arena().Contains(reinterpret_cast<const void *>(uintptr_t(Address)), Length)) {
    std::memcpy(reinterpret_cast<void *>(uintptr_t(Address)), Buffer, Length);
  } else {
    mMachine.PhysWrite(Address, Buffer, Length);
  }
}

// Reads the command header, table and FIS, runs the drive at once, and leaves the visible results
// to Finish. The early returns leave Ci set, so the guest sees a command that does not complete
// until it clears ST or resets.
void AhciController::RunCommand(uint32_t Port) {
  PortState &P = mPorts[Port];
  if (P.Drive == nullptr || P.Ssts != kSstsUp) return;  // nothing answers: the command never ends
  const uint64_t List = uint64_t(P.Clbu) << 32 | P.Clb;
  uint8_t Header[kHeaderSize];
  DmaRead(List, Header, sizeof Header);
  const uint32_t Flags = Get32(Header + kHeaderFlags);
  const bool Write = (Flags & kHeaderWrite) != 0;
  // Entries past the eighth are ignored. With at most 4 MB each, this bounds the buffer at 32 MB.
  const uint32_t Prdtl = std::min<uint32_t>(Flags >> kHeaderPrdtlShift, kMaxPrdEntries);
  const uint64_t Table = uint64_t(Get32(Header + kHeaderTable + 4)) << 32 | (Get32(Header + kHeaderTable) & ~0x7Fu);
  uint8_t Fis[kTableFisSize];
  DmaRead(Table + kTableFis, Fis, sizeof Fis);
  if (Fis[0] != kFisH2d || (Fis[1] & kFisCommandBit) == 0) return;
  AtaTaskFile Task;
  Task.Command = Fis[2];
  Task.Features = Fis[3];
  // Byte 7 is the device register, so the address skips it: Fis[4] = 0x10 and Fis[8] = 0x01 with
  // the rest zero give 0x01000010.
  Task.Lba = uint64_t(Fis[4]) | uint64_t(Fis[5]) << 8 | uint64_t(Fis[6]) << 16 | uint64_t(Fis[8]) << 24 |
             uint64_t(Fis[9]) << 32 | uint64_t(Fis[10]) << 40;
  Task.Device = Fis[7];
  Task.SectorCount = uint16_t(Fis[12] | Fis[13] << 8);
  // The data regions, in PRD order.
  struct Region {
    uint64_t Address;
    uint32_t Bytes;
  };
  std::vector<Region> Regions;
  size_t Total = 0;
  for (uint32_t K = 0; K < Prdtl; K++) {
    uint8_t Prd[16];
    DmaRead(Table + kTablePrdt + 16 * K, Prd, sizeof Prd);
    const uint64_t Address = uint64_t(Get32(Prd + 4)) << 32 | Get32(Prd + kPrdDataBase);
    // The count is stored minus one, so 0x1FF means 512 bytes.
    const uint32_t Bytes = (Get32(Prd + kPrdByteCount) & 0x3FFFFF) + 1;
    Regions.push_back({Address, Bytes});
    Total += Bytes;
  }
  // Zero-filled, so whatever a read does not fill reaches the guest as zeros.
  std::vector<uint8_t> Data(Total, 0);
  if (Write) {
    size_t At = 0;
    for (const Region &R : Regions) {
      DmaRead(R.Address, Data.data() + At, R.Bytes);
      At += R.Bytes;
    }
  }
  // Outgoing data was gathered above, so changes the guest makes to its buffers while the port is
  // busy have no effect.
  const AtaOutcome Outcome =
      Write ? P.Drive->Execute(Task, Data.data(), Data.size(), nullptr, 0) : P.Drive->Execute(Task, nullptr, 0, Data.data(), Data.size());
  // What the host sent is not kept beyond the command (it may be a password).
  auto Finish = [this, Port, Write, Outcome, Regions, Data = std::move(Data), List]() mutable {
    PortState &Q = mPorts[Port];
    // The event has fired, so nothing may try to cancel it any more.
    Q.Pending = 0;
    // The FIS area and FRE are taken as they stand at completion, whereas List was fixed when the
    // command was issued.
    const uint64_t Fb = uint64_t(Q.Fbu) << 32 | Q.Fb;
    const bool Fre = (Q.Cmd & kCmdFre) != 0;
    // Stays 0 for a failed command, and that is what the header's byte count then reports.
    uint32_t Moved = 0;
    if (!Outcome.Failed()) {
      if (!Write) {
        size_t At = 0;
        for (const Region &R : Regions) {
          DmaWrite(R.Address, Data.data() + At, R.Bytes);
          At += R.Bytes;
        }
      }
      Moved = uint32_t(Data.size());
      if (Fre) {
        uint8_t Pio[0x20] = {};
        Pio[0] = kFisPioSetup;
        Pio[1] = Write ? 0x00 : 0x20;  // D: device to host
        Pio[2] = uint8_t(kStatusReady | kTfdDrq);
        Pio[15] = Outcome.Status;      // E_Status
        // A 512-byte transfer is 0x200, stored as 0x00 and then 0x02.
        Pio[16] = uint8_t(Moved);
        Pio[17] = uint8_t(Moved >> 8);
        DmaWrite(Fb + kRfisPioSetup, Pio, sizeof Pio);
        Q.Is |= kPxIsPss;
      }
    }
    // Must follow the copy to the guest's regions; it wipes data read from the drive as well.
    std::fill(Data.begin(), Data.end(), 0);
    DmaWrite(List + kHeaderByteCount, &Moved, sizeof Moved);
    // A read that ended well is over with its PIO Setup; the rest end with a D2H FIS.
    if (Fre && (Write || Outcome.Failed())) {
      uint8_t D2h[0x14] = {};
      D2h[0] = kFisD2h;
      D2h[1] = 0x40;  // interrupt
      D2h[2] = Outcome.Status;
      D2h[3] = Outcome.Error;
      DmaWrite(Fb + kRfisD2h, D2h, sizeof D2h);
      Q.Is |= kPxIsDhrs;
    }
    if (Outcome.Failed()) Q.Is |= kPxIsTfes;
    // Status 0x51 with error 0x04 reads as 0x0451.
    Q.Tfd = uint32_t(Outcome.Status) | uint32_t(Outcome.Error) << 8;
    Q.Ci &= ~1u;
    // Set whatever PxIE holds, so polling software sees it too.
    if (Q.Is != 0) mIs |= 1u << Port;
  };
  // Without a delay the command is over before the PxCI write returns, and BSY is never shown.
  if (Outcome.BusyNs == 0) {
    Finish();
    return;
  }
  P.Tfd = kTfdBsy;
  // The handle is kept so that clearing ST or a controller reset can cancel the completion; 0
  // means none is pending.
  P.Pending = mMachine.clock().ScheduleIn(Outcome.BusyNs, std::move(Finish));
}

}  // namespace Host
