/** @file
  The link-error counters of the PCIe graphics ports (device 0:7.0): the
  event routing that feeds them, the device's window, and one counter per
  port function.
**/
#include "PegInit.h"

#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/TimerLib.h>

using namespace PegPortRegs;

namespace {

// Sets up, reads and takes down a small memory-mapped device that counts link errors, with one
// counter per port function. Starting it writes the routing table, makes the device visible, gives
// it a fixed window and then resets and starts the counters. Reading and restarting work only
// between start and stop, because they go through that window. Stopping resets the counters first
// and removes the window afterwards.
constexpr UINT32 kHostBridge = PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, 0);
constexpr UINT32 kCounterDevice = PCI_EXPRESS_LIB_ADDRESS(0, kErrorCounterDevice, 0, 0);
constexpr UINT32 kStartSettleUs = 1000;

// Where each routing register lives.
enum class Window : UINT8 { Mch, Dmi, Port0, Port1, Port2, Aux };
// In picks the base address and Offset is added to it, which lets one ordered table span several
// register blocks.
struct RoutingRow {
  Window In;
  UINT16 Offset;
  UINT32 Value;
};
// The event routing that feeds the counters, written in this order (and cleared in it).
constexpr RoutingRow kRouting[] = {
    {Window::Mch, 0x6430, 3},           {Window::Mch, 0x643C, 0},           {Window::Mch, 0x6434, 0x76543210u},
    {Window::Mch, 0x7168, 7},           {Window::Mch, 0x7198, 0x2B},        {Window::Mch, 0x7180, 0x76543210u},
    {Window::Mch, 0x7170, 7},           {Window::Mch, 0x7194, 0},           {Window::Mch, 0x7184, 0x76543210u},
    {Window::Dmi, 0xC40, 0xB},          {Window::Dmi, 0xCB0, 0},            {Window::Dmi, 0xC44, 0x76540210u},
    {Window::Mch, 0x718C, 0xB},         {Window::Mch, 0x719C, 0},           {Window::Mch, 0x7188, 0x76543210u},
    {Window::Port0, 0xC70, 3},          {Window::Port0, 0xC7C, 0},          {Window::Port0, 0xC40, 7},
    {Window::Port0, 0xCB0, 0x29},       {Window::Port0, 0xC44, 0x76543210u}, {Window::Port1, 0xC40, 7},
    {Window::Port1, 0xCB0, 0x29},       {Window::Port1, 0xC44, 0x76543200u}, {Window::Port2, 0xC40, 0xB},
    {Window::Port2, 0xCB0, 0},          {Window::Port2, 0xC44, 0x76543010u}, {Window::Aux, 0xA04, 2},
    {Window::Mch, 0x6438, 0x014A0000u},
};

// The MCH, DMI and auxiliary bases come from the controller record, so InitControllerOps must have
// filled it before any routing is written.
UINT32 RoutingAddress(PEG_CONTROLLER_OPS *Ctl, CONST RoutingRow &Row) {
  switch (Row.In) {
    case Window::Mch: return Ctl->MchBar + Row.Offset;
    case Window::Dmi: return Ctl->DmiBarLow + Row.Offset;
    case Window::Port0: return PegPortConfigBase(0) + Row.Offset;
    case Window::Port1: return PegPortConfigBase(1) + Row.Offset;
    case Window::Port2: return PegPortConfigBase(2) + Row.Offset;
    case Window::Aux: return Ctl->AuxBase + Row.Offset;
  }
  return 0;
}

// Writes the control register first, then clears the event, limit and value, so a restarted
// counter begins at 0.
VOID ResetCounters(UINT32 Base) {
  for (UINT32 C = 0; C < kErrorCounterCount; C++) {
    UINT32 Counter = Base + kErrorCounterStride * C;
    MmioWrite32(Counter + kCounterControl, kCounterControlReset);
    MmioWrite32(Counter + kCounterEvent, 0);
    MmioWrite32(Counter + kCounterLimit, kCounterLimitReset);
    MmioWrite32(Counter + kCounterValue, 0);
  }
}

VOID StartCounters(UINT32 Base) {
  for (UINT32 C = 0; C < kErrorCounterCount; C++) {
    // Counter C gets event base plus C, which ties it to port function C; PegReadErrorCounter
    // relies on this match.
    MmioWrite32(Base + kErrorCounterStride * C + kCounterEvent, kCounterEventBase + C);
  }
  // The global start goes through counter 0's control register. That register is written again
  // after the delay, when the loop gives each counter its own run value, so the order matters.
  MmioWrite32(Base + kCounterControl, kCounterGlobalStart);
  MicroSecondDelay(kStartSettleUs);
  for (UINT32 C = 0; C < kErrorCounterCount; C++) {
    MmioWrite32(Base + kErrorCounterStride * C + kCounterControl, kCounterControlRun + C);
  }
}

}  // namespace

UINT32 EFIAPI PegStartErrorCounters(PEG_PORT_OPS *Ops) {
  PEG_CONTROLLER_OPS *Ctl = Ops->Controller;
  for (CONST RoutingRow &Row : kRouting) MmioWrite32(RoutingAddress(Ctl, Row), Row.Value);
  // The counter device is reached through the configuration window the host bridge decodes.
  UINT32 Device = (PciExpressRead32(kHostBridge + HostBridgeRegs::kPciExBar) & ~7u) + kCounterDevice;
  // The device answers configuration accesses only once it is enabled here, so this has to come
  // before its BAR is written.
  PciExpressOr32(kHostBridge + HostBridgeRegs::kDeviceEnable, HostBridgeRegs::kDevenErrorCounter);
  MmioWrite32(Device + kBar0, AddressMap::kPegErrorCounterBase);
  MmioWrite32(Device + kBar0High, 0);
  // Memory decoding is turned on last, when both halves of the BAR hold the final address.
  MmioOr16(Device + kCommand, kCommandMemory);
  ResetCounters(AddressMap::kPegErrorCounterBase);
  StartCounters(AddressMap::kPegErrorCounterBase);
  return AddressMap::kPegErrorCounterBase;
}

VOID EFIAPI PegStopErrorCounters(PEG_PORT_OPS *Ops, UINT32 CounterBase) {
  // Needs the window, so it must run before decoding is switched off below.
  ResetCounters(CounterBase);
  PciExpressAnd16(kCounterDevice + kCommand, (UINT16)~kCommandMemory);
  // Clears address bits 12 to 31 and keeps the low 12 bits.
  PciExpressAnd32(kCounterDevice + kBar0, 0xFFFu);
  PciExpressWrite32(kCounterDevice + kBar0High, 0);
  PciExpressAnd32(kHostBridge + HostBridgeRegs::kDeviceEnable, ~HostBridgeRegs::kDevenErrorCounter);
  // The routing registers are set to 0, not to what they held before the start; nothing was saved.
  for (CONST RoutingRow &Row : kRouting) MmioWrite32(RoutingAddress(Ops->Controller, Row), 0);
}

UINT32 EFIAPI PegReadErrorCounter(PEG_PORT_OPS *, UINT32 CounterBase, PEG_PORT *Port) {
  // The port function is the counter index, so function 2 reads the third counter.
  return MmioRead32(CounterBase + kErrorCounterStride * Port->Function + kCounterValue);
}

// Leaves the routing and the window in place, which makes it the cheap way to begin a new
// measurement from 0.
VOID EFIAPI PegRestartErrorCounters(PEG_PORT_OPS *, UINT32 CounterBase) {
  ResetCounters(CounterBase);
  StartCounters(CounterBase);
}
