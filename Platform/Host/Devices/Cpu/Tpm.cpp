/** @file
  The TPM register window (see Tpm.h).
**/
#include "Tpm.h"

namespace Host {

namespace {
// Answers reads of the TPM window one byte at a time and drops writes. The access byte is computed
// from the settings and a countdown that each read of it shortens, while the establishment flag is
// the only state saved to and loaded from the state folder.
constexpr const char *kStateFile = "tpm.bin";
}  // namespace

TpmModel::TpmModel(Machine &M, const Settings &S) : Device("tpm"), mSettings(S), mInvalidLeft(S.InvalidReads) {
  M.router().ClaimMmio(kBase, kSize, this);
}

uint8_t TpmModel::AccessByte() const {
  if (mSettings.Kind == Interface::None) return TpmRegs::kAccessAbsent;
  uint8_t Value = mSettings.Established ? 0 : TpmRegs::kAccessEstablishment;
  if (!mSettings.NeverValid && mInvalidLeft == 0) Value |= TpmRegs::kAccessValid;
  return Value;
}

uint64_t TpmModel::MmioRead(uint64_t Offset, uint32_t Width) {
  if (mSettings.Kind == Interface::None) return ~0ull;
  uint64_t Value = 0;
  for (uint32_t I = 0; I < Width; I++) {
    // Folding the offset to 4 KB makes every locality answer alike and share one countdown.
    uint32_t Reg = uint32_t((Offset + I) & 0xFFF);
    uint8_t Byte = 0;
    if (Reg == TpmRegs::kAccess) {
      Byte = AccessByte();
      mAccessReads++;
      // Counted down after the byte is formed: with InvalidReads at 2, two reads lack the valid
      // bit and the third has it.
      if (mInvalidLeft != 0) mInvalidLeft--;
    } else if (Reg == kInterfaceId) {
      Byte = mSettings.Kind == Interface::Crb ? 0x01 : 0x00;
    }
    Value |= uint64_t(Byte) << (8 * I);
  }
  return Value;
}

void TpmModel::MmioWrite(uint64_t, uint32_t, uint64_t) {}

void TpmModel::SaveState(StateFiles &Files) const {
  if (!mSettings.Established) {
    // A file left from an earlier save would otherwise bring the launch back at the next load.
    Files.Remove(kStateFile);
    return;
  }
  const uint8_t Launched = 1;
  Files.Write(kStateFile, &Launched, sizeof Launched);
}

void TpmModel::LoadState(StateFiles &Files) {
  const std::optional<std::vector<uint8_t>> Bytes = Files.Read(kStateFile);
  // Without a file the flag keeps the value from the settings.
  if (!Bytes) return;
  if (Bytes->size() > 1 || (Bytes->size() == 1 && Bytes->front() > 1)) {
    Files.NotOfItsKind(kStateFile, Bytes->size() > 1
                                       ? "is " + std::to_string(Bytes->size()) + " bytes, more than the TPM's 1"
                                       : "holds " + std::to_string(Bytes->front()) + ", where the TPM keeps 0 or 1");
    return;
  }
  if (Bytes->empty()) {
    Files.Damaged(kStateFile, "cut at byte 0 of 1: no launch read from it");
    return;
  }
  // A stored 0 is accepted and clears a flag the settings had set.
  mSettings.Established = Bytes->front() == 1;
}

TpmModel &InstallTpm(Machine &M, const TpmModel::Settings &S) { return M.AddDevice<TpmModel>(M, S); }

}  // namespace Host
