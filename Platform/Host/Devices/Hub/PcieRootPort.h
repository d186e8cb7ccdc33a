/** @file
  PCI Express pieces of the hub for the SMM link programming: the PCI Express
  capability and the L1 PM Substates and LTR extended capabilities written
  into any PCI function model, and a root port whose slot can be emptied and
  filled (presence, data link active, what lies below hidden while empty),
  raising the hot-plug SMI of its 0xD8/0xDC registers through the hub's SMI
  model. The port's own capability sits at 0x40 where the firmware expects it.
**/
#pragma once
#include "SmiModel.h"

#include <Devices/Sa/PciFunctionModel.h>

#include <cstdint>

namespace Host {

struct PcieCapabilities {
  uint8_t At = 0x40;             // the PCI Express capability's offset (0: none)
  uint8_t PortType = 0;          // capability register bits 4-7 (0 endpoint, 4 root, 5 upstream, 6 downstream)
  uint32_t DeviceCaps = 0x8000;  // max payload 128, role-based error reporting
  uint32_t LinkCaps = 0x00040C00;  // L0s and L1, clock PM
  uint32_t SlotCaps = 0;
  uint32_t DeviceCaps2 = 0x800;  // LTR
  uint16_t LinkStatus = 0x1000;  // slot clock
  uint16_t SlotStatus = 0x0040;  // presence
  uint32_t L1Caps = 0;           // L1 PM Substates capabilities (0: no such capability)
  bool Ltr = true;               // an LTR extended capability
  uint32_t L1CapsAt = 0x100, LtrAt = 0x140;
};

// Writes the capabilities into F as values kept over every reset; sets the
// status register's capability-list bit and the list head.
void AddPcieCapabilities(PciFunctionModel &F, const PcieCapabilities &C);

class PcieRootPort {
public:
  // Port: a bridge on bus 0 with what sits below it; Caps: the port's own
  // capabilities (At is forced to 0x40).
  PcieRootPort(Machine &M, HubSmi &Smi, const PciFunctionSpec &Port, PcieCapabilities Caps);
  PciSubtree &Tree() { return mTree; }
  PciFunctionModel &Port() { return *mTree.Top(); }
  bool Present() const { return mPresent; }
  // Fills or empties the slot: presence and data link active follow, the
  // functions below answer only while present, and the hot-plug SMI status
  // (0xDC bit 1) is set, raising the SMI while 0xD8 bit 1 enables it.
  void SetPresent(bool Present);

private:
  Machine &mMachine;
  HubSmi &mSmi;
  PciSubtree mTree;
  bool mPresent = true;
  uint32_t mSmiStatus = 0;
};

}  // namespace Host
