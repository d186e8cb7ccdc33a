/** @file
  The platform's EC mailbox service (EC_MAILBOX_PROTOCOL) as an SMM stand-in
  that drives the embedded-controller model's host mailbox: Read and Write
  reach its sixteen registers, Acquire and Release its ownership. Members can
  be left out (NULL), as a platform that does not offer them would.
**/
#pragma once
#include <SmmCore.h>
#include <Devices/Ec/EcModel.h>
#include <Protocol/EcMailbox.h>

namespace Host {

class EcMailboxStandIn {
public:
  struct Options {
    bool WithRead = true, WithWrite = true, WithAcquire = true, WithRelease = true;
  };
  // Installs the protocol in Core's SMM database on a new handle.
  EcMailboxStandIn(SmmCore &Core, EmbeddedController &Ec, const Options &O);
  EcMailboxStandIn(SmmCore &Core, EmbeddedController &Ec) : EcMailboxStandIn(Core, Ec, Options{}) {}
  ~EcMailboxStandIn();
  EcMailboxStandIn(const EcMailboxStandIn &) = delete;
  EcMailboxStandIn &operator=(const EcMailboxStandIn &) = delete;

  EC_MAILBOX_PROTOCOL *Protocol() { return &mProtocol; }
  EFI_HANDLE Handle() const { return mHandle; }
  EmbeddedController &Ec() { return mEc; }
  // Calls of each member (tests check pairing and use).
  uint32_t ReadCalls = 0, WriteCalls = 0, AcquireCalls = 0, ReleaseCalls = 0;

private:
  EC_MAILBOX_PROTOCOL mProtocol{};
  SmmCore &mCore;
  EmbeddedController &mEc;
  EFI_HANDLE mHandle = nullptr;
};

}  // namespace Host
