/*
 * Carries the memory engine's calls to the simulated machine: plain functions, published as 32-bit
 * addresses in a slot table, forward port, MMIO, PCI and MSR accesses to the machine's router. SPD
 * reads and mailbox commands are built on the same router as bounded register sequences. Because
 * the engine calls through bare addresses, hooks, the reset level, the query log and the random
 * state live in process-wide variables. The setters fill the hooks before the engine runs, the
 * step query and reset services use them, and the reset function clears the per-run part between
 * runs.
 */
#include "HostServices.h"

#include <Machine.h>
#include <Base.h>

#include "../Hub/Smbus.h"
#include "VoltageRegulator.h"

#include <Ppi/MemoryInitPolicy.h>
#include <Register/AddressMap.h>
#include <Register/CpuMailboxRegs.h>
#include <Register/MchBarRegs.h>

#include <cstring>

namespace Host {

namespace {
Smbus *gBus = nullptr;
uint8_t *gSharedPage = nullptr;
std::function<bool(uint32_t)> gVeto;
std::function<void(void *)> gContextHook;
std::function<void(void *)> gFinalizeHook;
std::vector<uint32_t> gQueries;
int gResetLevel = -1;
std::function<void(uint32_t)> gResetPin;
constexpr uint32_t kRandomSeed = 0x12345678u;
uint32_t gRandom = kRandomSeed;
constexpr uint64_t kTimeStampCostNs = 10'000;

// Looked up on every access rather than cached, so the published function addresses keep working
// with whichever machine Machine::Get() returns.
Router &R() { return Machine::Get().router(); }

UINT8 EFIAPI SvcIoRead8(UINT16 Port) { return UINT8(R().IoRead(Port, 1)); }
UINT32 EFIAPI SvcIoRead32(UINT16 Port) { return R().IoRead(Port, 4); }
VOID EFIAPI SvcIoWrite8(UINT16 Port, UINT8 Value) { R().IoWrite(Port, 1, Value); }
VOID EFIAPI SvcIoWrite32(UINT16 Port, UINT32 Value) { R().IoWrite(Port, 4, Value); }
UINT32 EFIAPI SvcMmioRead32(UINT32 Address) { return UINT32(R().MmioRead(Address, 4)); }
UINT64 EFIAPI SvcMmioRead64(UINT32 Address) { return R().MmioRead(Address, 8); }
VOID EFIAPI SvcMmioWrite8(UINT32 Address, UINT8 Value) { R().MmioWrite(Address, 1, Value); }
VOID EFIAPI SvcMmioWrite32(UINT32 Address, UINT32 Value) { R().MmioWrite(Address, 4, Value); }
VOID EFIAPI SvcMmioWrite64(UINT32 Address, UINT64 Value) { R().MmioWrite(Address, 8, Value); }
// Builds the value for the legacy configuration address port: bit 31 enables the cycle, and the
// register is cut to a dword boundary. Bus 0, device 31, function 4, register 0x22 gives
// 0x8000FC20.
UINT32 EFIAPI SvcPciCfgAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  return 0x80000000u | (UINT32(Bus) << 16) | (UINT32(Device & 0x1F) << 11) | (UINT32(Function & 7) << 8) |
         (Register & 0xFC);
}
// Gives only the offset inside the memory-mapped configuration window, with no base added. Bus 0,
// device 31, function 4, register 0x20 gives 0xFC020.
UINT32 EFIAPI SvcPcieCfgOffset(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
  return (UINT32(Bus) << 20) | (UINT32(Device & 0x1F) << 15) | (UINT32(Function & 7) << 12) | (Register & 0xFFF);
}
VOID EFIAPI SvcSixBytes(UINT8 *A, UINT8 *B, UINT8 *C, UINT8 *D, UINT8 *E, UINT8 *F) {
  for (UINT8 *P : {A, B, C, D, E, F}) if (P != nullptr) *P = 0;
}
UINT64 EFIAPI SvcGetTimeStamp(VOID *) {
  // Time is moved before it is read, so a loop that waits on the time stamp alone still reaches
  // its limit. One hundred calls add 1,000,000 ns, which is one millisecond in the result.
  Machine::Get().clock().Advance(kTimeStampCostNs);
  return Machine::Get().clock().Now() / 1'000'000u;
}
VOID EFIAPI SvcCopyMem(VOID *Destination, CONST VOID *Source, UINT32 Length) { std::memmove(Destination, Source, Length); }
VOID EFIAPI SvcSetMem(VOID *Buffer, UINT32 Length, UINT8 Value) { std::memset(Buffer, Value, Length); }
VOID EFIAPI SvcSetMem16(VOID *Buffer, UINT32 Count, UINT16 Value) {
  // Count is in elements, not bytes. Copying each value with memcpy lets Buffer have any
  // alignment.
  for (UINT32 I = 0; I < Count; I++) std::memcpy(static_cast<UINT8 *>(Buffer) + 2 * I, &Value, 2);
}
VOID EFIAPI SvcSetMem32(VOID *Buffer, UINT32 Count, UINT32 Value) {
  for (UINT32 I = 0; I < Count; I++) std::memcpy(static_cast<UINT8 *>(Buffer) + 4 * I, &Value, 4);
}
// C++ leaves a 64-bit shift by 64 or more undefined, so those counts give 0 here and in the right
// shift.
UINT64 EFIAPI SvcLShift(UINT64 Value, UINT32 Count) { return Count < 64 ? Value << Count : 0; }
UINT64 EFIAPI SvcRShift(UINT64 Value, UINT32 Count) { return Count < 64 ? Value >> Count : 0; }
UINT64 EFIAPI SvcMult(UINT64 Value, UINT32 Multiplier) { return Value * Multiplier; }
UINT64 EFIAPI SvcDiv(UINT64 Dividend, UINT64 Divisor, UINT64 *Remainder) {
  // A zero divisor returns 0 and leaves Remainder unwritten.
  if (Divisor == 0) return 0;
  if (Remainder != nullptr) *Remainder = Dividend % Divisor;
  return Dividend / Divisor;
}
// ---- SPD through the hub's SMBus host controller -------------------------------------------
// The platform reads the EEPROMs as firmware does: byte-data reads through the
// controller's I/O registers, with the page-select addresses for the upper
// half of 512-byte devices. A controller that nobody has set up yet gets the
// board's I/O base and is enabled; every wait is bounded by a poll count.
constexpr PciFunction kSmbusFunction{0, 31, 4};
constexpr uint16_t kSmbusDefaultBase = 0xEFA0;
constexpr uint8_t kHostStatus = 0, kHostControl = 2, kHostCommand = 3, kSlaveAddress = 4, kData0 = 5;
constexpr uint8_t kBusy = 0x01, kIntr = 0x02, kErrors = 0x1C, kInUse = 0x40, kStart = 0x40;
constexpr uint8_t kQuick = 0, kByteData = 2;
constexpr int kSmbusPolls = 1000;

uint16_t SmbusBase() {
  uint32_t Bar = R().PciRead(kSmbusFunction, 0x20, 4);
  if (Bar == 0xFFFFFFFFu) return 0;   // no controller on this board
  // Drops the low bits, among them bit 0, which marks an I/O BAR: 0xEFA1 becomes port base 0xEFA0.
  uint16_t Base = uint16_t(Bar & 0xFFE0u);
  uint32_t Command = R().PciRead(kSmbusFunction, 0x04, 2);
  if (Base == 0) {
    Base = kSmbusDefaultBase;
    R().PciWrite(kSmbusFunction, 0x20, 4, Base | 1u);
  }
  // Bit 0 of the command register turns on I/O decoding. It follows the BAR write, so the function
  // never starts to decode at an unset base.
  if ((Command & 1) == 0) R().PciWrite(kSmbusFunction, 0x04, 2, Command | 1u);
  R().PciWrite(kSmbusFunction, 0x40, 1, R().PciRead(kSmbusFunction, 0x40, 1) | 1u);   // host enable
  return Base;
}

// One transaction; false on a NACK, a bus error or a controller that stays busy.
bool SmbusTransact(uint16_t Base, uint8_t Address8, uint8_t Command, uint8_t Kind, uint8_t &Data) {
  // Each busy poll moves virtual time by 1 us, so a stuck controller is given up after just under
  // 1 ms of virtual time.
  int Poll = 0;
  while ((R().IoRead(Base + kHostStatus, 1) & kBusy) && ++Poll < kSmbusPolls) Machine::Get().clock().Advance(1000);
  if (Poll >= kSmbusPolls) return false;
  // These status bits clear when written as 1. Left over from an earlier transaction, they would
  // make the loop below report that one's result.
  R().IoWrite(Base + kHostStatus, 1, kIntr | kErrors);
  R().IoWrite(Base + kSlaveAddress, 1, Address8);
  R().IoWrite(Base + kHostCommand, 1, Command);
  // The start bit goes last because the controller then uses the address and command already
  // written. A byte-data transaction writes 0x40 | (2 << 2) = 0x48.
  R().IoWrite(Base + kHostControl, 1, kStart | uint8_t(Kind << 2));
  bool Ok = false;
  for (Poll = 0; Poll < kSmbusPolls; Poll++) {
    uint8_t Status = uint8_t(R().IoRead(Base + kHostStatus, 1));
    if (Status & kErrors) break;
    // Completion needs the interrupt bit set and the busy bit clear: 0x42 counts as done, while
    // 0x03 is polled again. Errors are tested first, so they win over completion.
    if ((Status & (kIntr | kBusy)) == kIntr) {
      Ok = true;
      break;
    }
    Machine::Get().clock().Advance(1000);
  }
  // Data changes only on success; callers preset it or check the result.
  if (Ok) Data = uint8_t(R().IoRead(Base + kData0, 1));
  // Clear the completion and give the semaphore back.
  R().IoWrite(Base + kHostStatus, 1, kIntr | kErrors | kInUse);
  return Ok;
}

// Selects the EEPROMs' page (0x36 page 0, 0x37 page 1) with a quick write.
bool SelectSpdPage(uint16_t Base, int Page) {
  uint8_t Unused = 0;
  // The shift leaves bit 0 clear, which makes it a write: page 0 goes to 0x6C and page 1 to 0x6E.
  return SmbusTransact(Base, uint8_t((Page ? 0x37 : 0x36) << 1), 0, kQuick, Unused);
}

// Overlays the caller's raw table, so the 8-byte layout must stay as it is. Last is inclusive, and
// a range is read only if bit 0 of Flags is set.
struct SpdRange { UINT16 First, Last; UINT32 Flags; };

// Stores each byte at its own SPD offset, so Buffer must reach the highest offset asked for, up to
// 512 bytes. Page holds the page now selected and tells the caller whether to switch back.
void ReadRanges(uint16_t Base, UINT8 Address8, UINT8 *Buffer, CONST VOID *Table, UINT32 Size, int &Page) {
  auto *Ranges = static_cast<const SpdRange *>(Table);
  // Size is in bytes; a trailing partial entry is ignored and a null table reads nothing.
  for (UINT32 I = 0; Table != nullptr && I < Size / sizeof(SpdRange); I++) {
    if ((Ranges[I].Flags & 1) == 0) continue;
    for (UINT32 Byte = Ranges[I].First; Byte <= Ranges[I].Last && Byte < 512; Byte++) {
      int Want = Byte >= 256 ? 1 : 0;
      // The page is switched only when it changes, so a range from 250 to 260 selects once, at
      // 256. A failed select is tried again at the next upper byte.
      if (Want != Page && SelectSpdPage(Base, Want)) Page = Want;
      if (Want != Page) continue;   // no page select on this bus: the upper half stays zero
      uint8_t Value = 0;
      // The command holds the offset within the page: offset 300 is 0x2C in page 1. A failed read
      // leaves the caller's byte as it was.
      if (SmbusTransact(Base, uint8_t(Address8 | 1), uint8_t(Byte & 0xFF), kByteData, Value)) Buffer[Byte] = Value;
    }
  }
}

// Returns 1 for a null buffer, no controller or no answer to the key byte. After that it returns 0
// even if single bytes could not be read.
UINT32 EFIAPI SvcReadSpd(UINT32 Flow, UINT8 SmbusAddress, UINT8 *Buffer, CONST VOID *Ranges256, UINT32 Size256,
                         CONST VOID *Ranges512, UINT32 Size512, CONST VOID *Ranges512b, UINT32 Size512b) {
  if (Buffer == nullptr) return 1;
  uint16_t Base = SmbusBase();
  if (Base == 0) return 1;
  // The key byte sits in page 0 and tells the layout.
  int Page = 0;
  SelectSpdPage(Base, 0);   // a bus of 256-byte EEPROMs has no page select: then it is page 0 anyway
  uint8_t Key = 0;
  if (!SmbusTransact(Base, uint8_t(SmbusAddress | 1), 2, kByteData, Key)) return 1;
  bool Ddr3Layout = Key == 0x0B || Key == 0xF1;
  if (Ddr3Layout) ReadRanges(Base, SmbusAddress, Buffer, Ranges256, Size256, Page);
  else ReadRanges(Base, SmbusAddress, Buffer, Ranges512, Size512, Page);
  // Page select acts on all EEPROMs of the bus, so page 0 is restored for whoever reads next.
  if (Page != 0) SelectSpdPage(Base, 0);
  return 0;
}
VOID EFIAPI SvcRandom(UINT32 *Value) {
  // A linear congruential step modulo 2^32. The state advances even for a null Value, and the
  // fixed seed makes runs repeatable.
  gRandom = gRandom * 1103515245u + 12345u;
  if (Value != nullptr) *Value = gRandom;
}
// Type 1 is the power-control unit's mailbox in the MCHBAR window; the others answer 0.
UINT32 PcuMailbox(UINT32 Command, UINT32 DataIn, UINT32 *DataOut, UINT32 *Status) {
  constexpr uint32_t kPolls = 1000;
  const uint64_t Base = AddressMap::kMchBarDefault;
  // The data must be in place before the interface write, whose run/busy bit starts the command.
  R().MmioWrite(Base + MchBarRegs::kPcuMailboxData, 4, DataIn);
  R().MmioWrite(Base + MchBarRegs::kPcuMailboxInterface, 4, MchBarRegs::kPcuMailboxRunBusy | Command);
  for (uint32_t Poll = 0; Poll < kPolls; Poll++) {
    uint32_t Interface = uint32_t(R().MmioRead(Base + MchBarRegs::kPcuMailboxInterface, 4));
    // The status and data are valid only once the run/busy bit clears. If it never does, the
    // outputs stay untouched and the result is 1.
    if (Interface & MchBarRegs::kPcuMailboxRunBusy) continue;
    if (Status) *Status = Interface & CpuMailboxRegs::kStatusMask;
    if (DataOut) *DataOut = uint32_t(R().MmioRead(Base + MchBarRegs::kPcuMailboxData, 4));
    return 0;
  }
  return 1;
}
UINT32 EFIAPI SvcMailboxRead(UINT32 Type, UINT32 Command, UINT32 *Data, UINT32 *Status) {
  // Clearing the outputs first gives the caller zeros for other types and on a timeout. A command
  // the unit rejects still returns 0 and shows only in Status.
  if (Data) *Data = 0;
  if (Status) *Status = 0;
  return Type == 1 ? PcuMailbox(Command, 0, Data, Status) : 0;
}
UINT32 EFIAPI SvcMailboxWrite(UINT32 Type, UINT32 Command, UINT32 Data, UINT32 *Status) {
  if (Status) *Status = 0;
  return Type == 1 ? PcuMailbox(Command, Data, nullptr, Status) : 0;
}
UINT32 EFIAPI SvcGetVoltage(VOID *, UINT32 DefaultMv) {
  MemoryVoltageRegulator *Regulator = CurrentMemoryVoltageRegulator();
  // Without a regulator the default is reported as the present voltage, and SvcSetVoltage drops
  // the request.
  return Regulator != nullptr ? Regulator->Get(DefaultMv) : DefaultMv;
}
VOID EFIAPI SvcSetVoltage(VOID *, UINT32 DefaultMv, UINT32 RequestedMv) {
  if (MemoryVoltageRegulator *Regulator = CurrentMemoryVoltageRegulator()) {
    Regulator->Set(DefaultMv, RequestedMv, Machine::Get().clock().Now());
  }
}
// The query is logged and both hooks run before the veto is asked, so a vetoed step still reaches
// them. A result of 1 skips the step.
UINT32 EFIAPI SvcStepSkipped(VOID *Context, UINT32 StepId, UINT32) {
  gQueries.push_back(StepId);
  if (gContextHook) gContextHook(Context);
  if (StepId == STEP_ID_FINALIZE_NOTIFY && gFinalizeHook) gFinalizeHook(Context);
  // The platform vetoes nothing of its own: every step the policy enables runs.
  return gVeto && gVeto(StepId) ? 1 : 0;
}
VOID EFIAPI SvcPostCode(VOID *, UINT16 Code) {
  // The high byte goes out first, so it is already in place when port 0x80 changes: 0xDD12 writes
  // 0xDD, then 0x12.
  R().IoWrite(0x81, 1, Code >> 8);
  R().IoWrite(0x80, 1, Code & 0xFF);
}
UINT64 EFIAPI SvcReadMsr(UINT32 Index) { return R().MsrRead(Index); }
VOID EFIAPI SvcWriteMsr(UINT32 Index, UINT64 Value) { R().MsrWrite(Index, Value); }
VOID EFIAPI SvcDramReset(UINT32, UINT32 Level) {
  // Stored before the callback runs, so a callback that asks for the level sees the new one.
  gResetLevel = int(Level);
  if (gResetPin) gResetPin(Level);
}

template <class F> uint32_t Slot(F Function) { return HostPtrToAddr32(reinterpret_cast<const void *>(Function)); }
}  // namespace

std::array<uint32_t, 44> MemoryHostServiceSlots() {
  // Value-initialised, so slots not assigned below, such as 1 and 4, hold address 0. The index is
  // the engine's slot number, and each function's signature must match what the engine calls
  // there.
  std::array<uint32_t, 44> S{};
  S[0] = Slot(SvcIoRead8);
  S[2] = Slot(SvcIoRead32);
  S[3] = Slot(SvcIoWrite8);
  S[5] = Slot(SvcIoWrite32);
  S[8] = Slot(SvcMmioRead32);
  S[9] = Slot(SvcMmioRead64);
  S[10] = Slot(SvcMmioWrite8);
  S[12] = Slot(SvcMmioWrite32);
  S[13] = Slot(SvcMmioWrite64);
  S[18] = Slot(SvcPciCfgAddress);
  S[19] = Slot(SvcPcieCfgOffset);
  S[20] = Slot(SvcSixBytes);
  S[21] = Slot(SvcGetTimeStamp);
  S[22] = Slot(SvcCopyMem);
  S[23] = Slot(SvcSetMem);
  S[24] = Slot(SvcSetMem16);
  S[25] = Slot(SvcSetMem32);
  S[26] = Slot(SvcLShift);
  S[27] = Slot(SvcRShift);
  S[28] = Slot(SvcMult);
  S[29] = Slot(SvcDiv);
  S[30] = Slot(SvcReadSpd);
  S[31] = Slot(SvcRandom);
  S[32] = Slot(SvcMailboxRead);
  S[33] = Slot(SvcMailboxWrite);
  S[34] = Slot(SvcGetVoltage);
  S[35] = Slot(SvcSetVoltage);
  S[36] = Slot(SvcStepSkipped);
  S[37] = Slot(SvcPostCode);
  S[40] = Slot(SvcReadMsr);
  S[41] = Slot(SvcWriteMsr);
  S[43] = Slot(SvcDramReset);
  return S;
}

void SetMemoryHostBus(Smbus *Bus, uint8_t *SharedPage) {
  gBus = Bus;
  gSharedPage = SharedPage;
}
void SetMemoryStepVeto(std::function<bool(uint32_t)> Veto) { gVeto = std::move(Veto); }
void SetMemoryContextHook(std::function<void(void *)> Hook) { gContextHook = std::move(Hook); }
void SetMemoryFinalizeHook(std::function<void(void *)> Hook) { gFinalizeHook = std::move(Hook); }

// Refers to the live log, which later queries extend and a reset empties; copy it to keep a run's
// steps.
const std::vector<uint32_t> &MemoryStepQueries() { return gQueries; }
int MemoryDramResetLevel() { return gResetLevel; }
void SetMemoryResetPin(std::function<void(uint32_t)> Pin) { gResetPin = std::move(Pin); }
void ResetMemoryHostServices() {
  gVeto = nullptr;
  gContextHook = nullptr;
  // The hook MemoryBoard installs holds a pointer into one boot's policy table, so it must not
  // outlive that boot.
  gFinalizeHook = nullptr;
  gQueries.clear();
  // clear() keeps the capacity; this asks for the storage to be released as well.
  gQueries.shrink_to_fit();
  gResetLevel = -1;
  gRandom = kRandomSeed;
}

}  // namespace Host
