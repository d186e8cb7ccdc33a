/** @file
  The embedded controller and its Super-I/O on the board: the install function
  that tests and the simulator call, and the one map that decides which model
  answers each port of the host-interface range 0xA00-0xA4F:

    0xA00-0xA1F  EC host-interface registers (0xA01 control, 0xA03 page to
                 restore, 0xA10, 0xA14-0xA17 tick counter, 0xA19, 0xA1D)
    0xA20-0xA3F  the Super-I/O runtime blocks where their bases point (GPIO,
                 logical device 7, at 0xA20; runtime registers, logical device
                 0x1C, at 0xA30); ports no block covers are not decoded
    0xA40-0xA4F  EC host-interface registers (0xA4B/0xA4C: the reset lock)

  A runtime block moved onto an EC port leaves that port to the EC; a block
  moved outside 0xA00-0xA4F is not decoded.
**/
#pragma once
#include "EcModel.h"

#include <Devices/Sio/SioModel.h>

namespace Host {

class Hub;
class HubSmi;

enum class HostPortOwner { None, Ec, SioGpio, SioRuntime };

class HostInterfacePorts : public Device {
public:
  static constexpr uint16_t kFirst = 0xA00;
  static constexpr uint16_t kCount = 0x50;
  HostInterfacePorts(EmbeddedController &Ec, SuperIo &Sio);
  uint32_t IoRead(uint32_t Offset, uint32_t Width) override;
  void IoWrite(uint32_t Offset, uint32_t Width, uint32_t Value) override;
  // The owner of Port under the Super-I/O's current block bases.
  HostPortOwner OwnerOf(uint16_t Port) const;

private:
  EmbeddedController &mEc;
  SuperIo &mSio;
};

struct EcSio {
  EmbeddedController *Ec = nullptr;
  SuperIo *Sio = nullptr;
  HostInterfacePorts *Ports = nullptr;
  // The platform's reset lock as the EC and the Super-I/O keep it (Super-I/O
  // global register 0x1C bit 1): the platform's reset path honours it.
  bool ResetLocked() const;
};

// Adds the EC and Super-I/O models to M and claims their ports (0x62, 0x66,
// 0x2E/0x2F, 0x900-0x9FF, 0xA00-0xA4F). With HubSmi, the EC alert is the hub's
// eSPI slave SMI: SMI_STS bit 28 follows the alert line (enabled by SMI_EN bit 28).
EcSio InstallEcSio(Machine &M, HubSmi *Smi = nullptr);
// The models installed on the current machine (NULL when none were): how the
// platform's reset path finds the reset lock without knowing the board.
const EcSio *InstalledEcSio();

}  // namespace Host
