/** @file
  The NVMe controller model: Identify and Format NVM.
**/
#include "NvmeController.h"

#include <IndustryStandard/Nvme.h>

#include <algorithm>
#include <cstring>

namespace Host {

namespace {

// Answers NVMe admin commands from the spec it holds. Admin first looks for an injected fault,
// otherwise lets Run build an Identify answer or perform a format, and logs the resulting status
// either way. A format changes the stored namespace and its medium, so later Identify answers
// report the new block size and count.
void PutAscii(std::vector<uint8_t> &Data, uint32_t Offset, uint32_t Bytes, const std::string &Text) {
  for (uint32_t I = 0; I < Bytes; I++) Data[Offset + I] = uint8_t(I < Text.size() ? Text[I] : ' ');
}

// Copies exactly sizeof(T) bytes in host byte order, so callers name T explicitly to fix the
// field's width.
template <typename T>
void Put(std::vector<uint8_t> &Data, uint32_t Offset, T Value) {
  std::memcpy(Data.data() + Offset, &Value, sizeof(T));
}

constexpr uint32_t kInvalidField = Nvme::kStatusInvalidField;
constexpr uint32_t kInvalidNamespace = Nvme::kStatusInvalidNamespace;
constexpr uint32_t kInvalidFormat = Nvme::kStatusInvalidFormat;
constexpr uint32_t kInvalidOpcode = 0x01;

}  // namespace

NvmeController::NvmeController(NvmeControllerSpec Spec) : mSpec(std::move(Spec)) {}

// The first entry wins if an Id occurs twice. The pointer leads into mSpec, so a later format
// shows through it.
const NvmeNamespaceSpec *NvmeController::Namespace(uint32_t Nsid) const {
  for (const NvmeNamespaceSpec &N : mSpec.Namespaces)
    if (N.Id == Nsid) return &N;
  return nullptr;
}

std::vector<uint8_t> NvmeController::IdentifyController() const {
  std::vector<uint8_t> Data(Nvme::kIdentifyBytes, 0);
  Put<uint16_t>(Data, 0, 0x1C5C);  // PCI vendor id
  PutAscii(Data, Nvme::kSerialOffset, Nvme::kSerialBytes, mSpec.Serial);
  PutAscii(Data, Nvme::kModelOffset, Nvme::kModelBytes, mSpec.Model);
  PutAscii(Data, Nvme::kFirmwareOffset, 8, mSpec.Firmware);
  Put<uint16_t>(Data, Nvme::kOacsOffset, mSpec.FormatSupported ? Nvme::kOacsFormatNvm : 0);
  Data[524] = mSpec.CryptoErase ? 0x04 : 0x00;  // FNA
  Put<uint32_t>(Data, Nvme::kNnOffset, uint32_t(mSpec.Namespaces.size()));
  return Data;
}

std::vector<uint8_t> NvmeController::IdentifyNamespace(uint32_t Nsid) const {
  const NvmeNamespaceSpec *N = Namespace(Nsid);
  if (N == nullptr) return {};
  std::vector<uint8_t> Data(Nvme::kIdentifyBytes, 0);
  // The capacity counts blocks of the current format: 4,194,304 bytes give 8192 blocks with shift
  // 9 and 1024 with shift 12. CurrentFormat must index LbaDataShifts.
  uint64_t Blocks = N->Medium != nullptr ? N->Medium->Bytes() >> N->LbaDataShifts[N->CurrentFormat] : 0;
  Put<uint64_t>(Data, Nvme::kNszeOffset, Blocks);
  Put<uint64_t>(Data, 8, Blocks);   // capacity
  Put<uint64_t>(Data, 16, Blocks);  // utilization
  // The field is zero-based: two formats are stored as 1.
  Data[Nvme::kNlbafOffset] = uint8_t(N->LbaDataShifts.size() - 1);
  Data[Nvme::kFlbasOffset] = N->CurrentFormat;
  // The table is written for at most 16 formats. The shift sits in bits 16 to 23 of each entry, so
  // 512-byte blocks (shift 9) give 0x00090000.
  for (size_t I = 0; I < N->LbaDataShifts.size() && I < 16; I++)
    Put<uint32_t>(Data, uint32_t(Nvme::kLbafOffset + 4 * I), uint32_t(N->LbaDataShifts[I]) << 16);
  return Data;
}

NvmeOutcome NvmeController::Admin(const NvmeAdminCommand &Command, uint8_t *Data, size_t Length) {
  NvmeOutcome Result;
  // A matching fault is used once and skips Run, so a faulted format leaves medium and format
  // alone and reports no busy time.
  auto F = std::find_if(Faults.begin(), Faults.end(), [&](const Fault &X) { return X.Opcode == Command.Opcode; });
  if (F != Faults.end()) {
    Result.Status = F->Status;
    Faults.erase(F);
  } else {
    Result = Run(Command, Data, Length);
  }
  Log.push_back({Command.Opcode, Command.Nsid, Command.Cdw10, Result.Status});
  return Result;
}

NvmeOutcome NvmeController::Run(const NvmeAdminCommand &Command, uint8_t *Data, size_t Length) {
  switch (Command.Opcode) {
    case Nvme::kAdminIdentify: {
      std::vector<uint8_t> Answer;
      if ((Command.Cdw10 & 0xFF) == Nvme::kIdentifyController) {
        Answer = IdentifyController();
      } else if ((Command.Cdw10 & 0xFF) == Nvme::kIdentifyNamespace) {
        Answer = IdentifyNamespace(Command.Nsid);
        // An empty vector is how IdentifyNamespace reports an unknown Nsid; it has to be caught
        // before the copy, where it would pass the length check.
        if (Answer.empty()) return {kInvalidNamespace, 0};
      } else {
        return {kInvalidField, 0};
      }
      if (Data == nullptr || Length < Answer.size()) return {kInvalidField, 0};
      std::memcpy(Data, Answer.data(), Answer.size());
      return {};
    }
    case Nvme::kAdminFormatNvm: {
      if (!mSpec.FormatSupported) return {kInvalidOpcode, 0};
      // Searches the list directly because Namespace() returns a pointer to const and the entry is
      // modified below.
      auto It = std::find_if(mSpec.Namespaces.begin(), mSpec.Namespaces.end(),
                             [&](const NvmeNamespaceSpec &N) { return N.Id == Command.Nsid; });
      if (It == mSpec.Namespaces.end()) return {kInvalidNamespace, 0};
      // Cdw10 0x201 selects format 1 with erase setting 1; 0x400 selects format 0 with setting 2.
      const uint32_t Format = Command.Cdw10 & Nvme::kFormatLbafMask;
      const uint32_t Ses = (Command.Cdw10 & Nvme::kFormatSesMask) >> Nvme::kFormatSesShift;
      // All checks come before the first change, so a refused format leaves the namespace as it
      // was.
      if (Format >= It->LbaDataShifts.size()) return {kInvalidFormat, 0};
      if (Ses > 2 || (Ses == 2 && !mSpec.CryptoErase)) return {kInvalidField, 0};
      It->CurrentFormat = uint8_t(Format);
      // The medium is emptied for every accepted erase setting, 0 included. The image keeps its
      // own geometry; only CurrentFormat changes the block count Identify reports. Assigning in
      // place keeps other holders of the medium in step.
      if (It->Medium != nullptr) *It->Medium = DiskImage(It->Medium->Blocks(), It->Medium->BlockSize());
      return {0, mSpec.FormatNs};
    }
    default:
      return {kInvalidOpcode, 0};
  }
}

}  // namespace Host
