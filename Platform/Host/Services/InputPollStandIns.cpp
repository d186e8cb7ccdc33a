// Counting stand-ins of the input-pump protocols.
#include "InputPollStandIns.h"

#include <deque>
#include <stdexcept>

namespace Host {

namespace {

// The interface comes first, so that This leads back to the record.
struct PollInstance {
  INPUT_DEVICE_POLL_PROTOCOL Poll;
  INPUT_DEVICE_POLL2_PROTOCOL Poll2;
  InputPollRecord Record;
};
// A deque does not move its elements when it grows at the end. The installed interfaces and the
// returned records point into them, so a vector would leave both dangling.
std::deque<PollInstance> gInstances;  // stable addresses

EFI_STATUS EFIAPI CountPoll(INPUT_DEVICE_POLL_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  ++reinterpret_cast<PollInstance *>(This)->Record.Calls;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CountPoll2(INPUT_DEVICE_POLL2_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // Poll2 is not the first member, so its offset is subtracted to get from the interface to the
  // start of the record.
  auto *Instance = reinterpret_cast<PollInstance *>(reinterpret_cast<UINT8 *>(This) - offsetof(PollInstance, Poll2));
  ++Instance->Record.Calls;
  return EFI_SUCCESS;
}

// Both interfaces of the new element are filled in, but only the one that Second picks is
// installed. The record's null handle makes the core create a new one and store it there.
InputPollRecord &Install(DxeCore &Core, EFI_GUID *Guid, bool Second) {
  PollInstance &I = gInstances.emplace_back();
  I.Poll.Poll = CountPoll;
  I.Poll2.Poll = CountPoll2;
  VOID *Interface = Second ? static_cast<VOID *>(&I.Poll2) : static_cast<VOID *>(&I.Poll);
  if (Core.InstallProtocolInterface(&I.Record.Handle, Guid, EFI_NATIVE_INTERFACE, Interface) != EFI_SUCCESS)
    throw std::runtime_error("input device poll: install failed");
  return I.Record;
}

}  // namespace

InputPollRecord &InstallInputDevicePoll(DxeCore &Core) { return Install(Core, &gInputDevicePollProtocolGuid, false); }
InputPollRecord &InstallInputDevicePoll2(DxeCore &Core) { return Install(Core, &gInputDevicePoll2ProtocolGuid, true); }

}  // namespace Host
