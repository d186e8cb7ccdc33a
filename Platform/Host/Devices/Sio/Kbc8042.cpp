// The 8042 keyboard controller model.
#include "Kbc8042.h"

#include <map>

namespace Host {

namespace {
std::map<Machine *, Kbc8042 *> gControllers;

// The handlers ignore the port number, so the status port needs a device of its own that forwards
// to the data-port device.
class Kbc8042StatusPort : public Device {
public:
  explicit Kbc8042StatusPort(Kbc8042 &Owner) : Device("kbc-status"), mOwner(Owner) {}
  uint32_t IoRead(uint32_t, uint32_t) override { return mOwner.Status(); }
  void IoWrite(uint32_t, uint32_t, uint32_t Value) override { mOwner.Command(uint8_t(Value)); }

private:
  Kbc8042 &mOwner;
};
}  // namespace

Kbc8042::Kbc8042(Machine &M) : Device("kbc-data"), mMachine(M) {}

Kbc8042::~Kbc8042() {
  auto It = gControllers.find(&mMachine);
  // Drops only this controller's own entry, so a later machine at the same address does not find a
  // dangling pointer.
  if (It != gControllers.end() && It->second == this) gControllers.erase(It);
}

uint8_t Kbc8042::Status() const {
  if (StuckBusy) return kOutputFull | kInputFull | kSystemFlag;
  uint8_t S = kSystemFlag;
  if (!Output.empty()) S |= kOutputFull;
  // Busy ends by itself once the virtual clock reaches the deadline.
  if (mMachine.clock().Now() < mBusyUntilNs) S |= kInputFull;
  if (mPendingCommand != 0) S |= kCommandLast;
  return S;
}

void Kbc8042::Command(uint8_t Byte) {
  // Logged before the stuck check, so bytes a stuck controller ignores still appear in Writes.
  Writes.push_back({kStatusPort, Byte});
  if (StuckBusy) return;
  mBusyUntilNs = mMachine.clock().Now() + kInputBusyNs;
  mPendingCommand = Byte;
}

uint32_t Kbc8042::IoRead(uint32_t, uint32_t) {
  // An empty queue reads as 0, just like a queued 0 byte; only the output-full flag tells them
  // apart.
  if (Output.empty()) return 0;
  uint8_t Byte = Output.front();
  Output.pop_front();
  return Byte;
}

void Kbc8042::IoWrite(uint32_t, uint32_t, uint32_t Value) {
  uint8_t Byte = uint8_t(Value);
  Writes.push_back({kDataPort, Byte});
  if (StuckBusy) return;
  mBusyUntilNs = mMachine.clock().Now() + kInputBusyNs;
  if (mPendingCommand == kWriteKeyboardOutput) {
    Injected.push_back(Byte);
    Output.push_back(Byte);
  }
  // A command covers one data byte: after kWriteKeyboardOutput the first byte is queued for
  // reading, the second is only logged.
  mPendingCommand = 0;
}

// Writes, Injected and StuckBusy are left as they are across a reset.
void Kbc8042::OnReset(ResetKind) {
  Output.clear();
  mPendingCommand = 0;
  mBusyUntilNs = 0;
}

Kbc8042 &InstallKbc8042(Machine &M) {
  auto It = gControllers.find(&M);
  // A repeated install returns the existing controller and claims no ports again.
  if (It != gControllers.end()) return *It->second;
  Kbc8042 &Kbc = M.AddDevice<Kbc8042>(M);
  Kbc8042StatusPort &Status = M.AddDevice<Kbc8042StatusPort>(Kbc);
  gControllers[&M] = &Kbc;
  M.router().ClaimIo(Kbc8042::kDataPort, 1, &Kbc);
  M.router().ClaimIo(Kbc8042::kStatusPort, 1, &Status);
  return Kbc;
}

}  // namespace Host
