/** @file
  The SATA drive model: IDENTIFY and the security feature set.
**/
#include "AtaDrive.h"

#include <IndustryStandard/Ata.h>

#include <algorithm>
#include <cstring>

namespace Host {

namespace {

// Models a SATA drive's answers to commands. Execute is the entry for each command: a matching
// injected fault answers in place of the drive, otherwise Run carries the command out, and both
// paths end in the log. Run decides from the security state, the frozen flag, the attempt count
// and the erase preparation, which PowerCycle and the setup calls also change. A user password is
// stored exactly while the state is Unlocked or Locked, so code that changes one must change the
// other.
constexpr uint8_t kReady = Ata::kStatusReady;
constexpr uint8_t kFailed = Ata::kStatusReady | Ata::kStatusError;

AtaOutcome Ok(uint64_t BusyNs = 0) { return {kReady, 0, BusyNs}; }
AtaOutcome Aborted() { return {kFailed, Ata::kErrorAbort, 0}; }

// Fills the whole field: short text is padded with spaces and long text is cut at Words * 2
// characters. I ^ 1 swaps each pair of bytes, so with FirstWord 27 the text "QX" puts 'Q' in byte
// 55 and 'X' in byte 54.
void PutText(std::vector<uint8_t> &Data, uint32_t FirstWord, uint32_t Words, const std::string &Text) {
  for (uint32_t I = 0; I < Words * 2; I++) {
    char C = I < Text.size() ? Text[I] : ' ';
    // Two characters per word, the first in the high byte.
    Data[(FirstWord * 2) + (I ^ 1)] = uint8_t(C);
  }
}

void PutWord(std::vector<uint8_t> &Data, uint32_t Word, uint16_t Value) {
  Data[Word * 2] = uint8_t(Value);
  Data[Word * 2 + 1] = uint8_t(Value >> 8);
}

// Missing or too short data yields 0, so commands without data can be decoded and logged without a
// separate check.
uint16_t Word0(const uint8_t *Data, size_t Length) {
  return Data != nullptr && Length >= 2 ? uint16_t(Data[0] | Data[1] << 8) : 0;
}

}  // namespace

std::vector<uint8_t> AtaIdentifyData(const AtaDriveSpec &Spec, uint16_t SecurityWord) {
  std::vector<uint8_t> Data(Ata::kSectorBytes, 0);
  PutWord(Data, 0, 0x0040);  // fixed device
  PutText(Data, Ata::kSerialFirstWord, Ata::kSerialWords, Spec.Serial);
  PutText(Data, 23, 4, "QX01");  // firmware revision
  PutText(Data, Ata::kModelFirstWord, Ata::kModelWords, Spec.Model);
  PutWord(Data, 49, 0x0300);  // LBA and DMA
  PutWord(Data, Ata::kMajorVersionWord, Spec.MajorVersion);
  // The base value 0x7469 has bit 1 clear, so the security bit appears only when the spec supports
  // the feature; with it the word reads 0x746B.
  PutWord(Data, Ata::kCommandSetsWord, uint16_t(0x7469 | (Spec.SecuritySupported ? Ata::kSecuritySupported : 0)));
  PutWord(Data, 83, 0x7D01);
  PutWord(Data, Ata::kEraseTimeWord, Spec.EraseTime);
  PutWord(Data, Ata::kEnhancedEraseTimeWord, Spec.EnhancedEraseTime);
  PutWord(Data, Ata::kSecurityStatusWord, SecurityWord);
  return Data;
}

// The master password is padded from mSpec, not from the moved-from parameter. This relies on
// mSpec being declared before mMasterPassword, because members are initialized in declaration
// order.
AtaDrive::AtaDrive(AtaDriveSpec Spec, std::shared_ptr<DiskImage> Medium)
    : mSpec(std::move(Spec)), mMedium(std::move(Medium)), mMasterPassword(Pad(mSpec.MasterPassword)) {}

// Passwords are held at the fixed length Matches compares: shorter text is filled with zero bytes
// and longer text is cut.
AtaDrive::Password AtaDrive::Pad(const std::string &Text) {
  Password P(Ata::kPasswordBytes, 0);
  std::memcpy(P.data(), Text.data(), std::min<size_t>(Text.size(), P.size()));
  return P;
}

// Builds the security word from the live state at each call, so a lock, freeze or expired count
// shows at once. Without security support the word stays 0.
std::vector<uint8_t> AtaDrive::Identify() const {
  uint16_t Word = 0;
  if (mSpec.SecuritySupported) {
    Word = Ata::kSecurityFeatureSupported;
    if (mState != Security::Disabled) Word |= Ata::kSecurityEnabled;
    if (mState == Security::Locked) Word |= Ata::kSecurityLocked;
    if (mFrozen) Word |= Ata::kSecurityFrozen;
    if (mAttemptsLeft == 0) Word |= Ata::kSecurityCountExpired;
    if (mSpec.EnhancedErase) Word |= Ata::kEnhancedEraseSupported;
  }
  return AtaIdentifyData(mSpec, Word);
}

// Only a stored user password causes the lock; without one the state stays Disabled. Pending
// faults, the log and the medium are left as they are.
void AtaDrive::PowerCycle() {
  mFrozen = false;
  mErasePrepared = false;
  mAttemptsLeft = 5;
  if (mUserPassword) mState = Security::Locked;
}

// Bypasses Execute, so nothing is logged and neither the frozen flag nor the attempt count is
// consulted or changed.
void AtaDrive::SetUserPassword(const std::string &Text, bool Locked) {
  mUserPassword = Pad(Text);
  mState = Locked ? Security::Locked : Security::Unlocked;
}

// Data must hold a full sector, which Run checks before it gets here. Without a user password a
// user compare fails; the master fallback in Want only gives the reference something to bind to.
bool AtaDrive::Matches(const uint8_t *Data, bool Master) const {
  const Password &Want = Master ? mMasterPassword : (mUserPassword ? *mUserPassword : mMasterPassword);
  if (!Master && !mUserPassword) return false;
  return std::memcmp(Data + Ata::kPasswordOffset, Want.data(), Ata::kPasswordBytes) == 0;
}

// User and master mismatches draw on the same count. It stops at 0, since the unsigned value would
// otherwise wrap and reopen the attempts.
AtaOutcome AtaDrive::WrongPassword() {
  if (mAttemptsLeft > 0) mAttemptsLeft--;
  return Aborted();
}

AtaOutcome AtaDrive::Execute(const AtaTaskFile &TaskFile, const uint8_t *DataOut, size_t OutLength, uint8_t *DataIn,
                             size_t InLength) {
  AtaOutcome Result;
  // The first entry with this opcode is used, so several faults queued for one opcode are consumed
  // one per command, in order.
  auto Fault = std::find_if(Faults.begin(), Faults.end(), [&](const auto &F) { return F.Command == TaskFile.Command; });
  if (Fault != Faults.end()) {
    // The drive's state and DataIn stay untouched, even when the fault reports success. Abort
    // takes precedence over BusyNs, and the entry must be read before erase invalidates the
    // iterator.
    Result = Fault->Abort ? Aborted() : Ok(Fault->BusyNs.value_or(0));
    Faults.erase(Fault);
    // Run normally clears this flag. A faulted command skips Run but still counts as a command
    // between prepare and erase.
    mErasePrepared = false;
  } else {
    Result = Run(TaskFile, DataOut, OutLength, DataIn, InLength);
  }
  Log.push_back({TaskFile.Command, DataOut != nullptr ? Word0(DataOut, OutLength) : uint16_t(0), Result.Failed()});
  return Result;
}

AtaOutcome AtaDrive::Run(const AtaTaskFile &TaskFile, const uint8_t *DataOut, size_t OutLength, uint8_t *DataIn,
                         size_t InLength) {
  // The flag is taken and cleared before any check, so even a refused command uses it up. ERASE
  // PREPARE, IDENTIFY, ERASE UNIT therefore fails at the erase.
  const bool Prepared = mErasePrepared;
  mErasePrepared = false;
  const bool NeedsData = TaskFile.Command == Ata::kSecuritySetPassword || TaskFile.Command == Ata::kSecurityUnlock ||
                         TaskFile.Command == Ata::kSecurityEraseUnit ||
                         TaskFile.Command == Ata::kSecurityDisablePassword;
  // Comes before the switch because the cases below read the password out of DataOut without
  // checking its size again.
  if (NeedsData && (DataOut == nullptr || OutLength < Ata::kSectorBytes)) return Aborted();
  const bool SecurityCommand = TaskFile.Command >= Ata::kSecuritySetPassword &&
                               TaskFile.Command <= Ata::kSecurityDisablePassword;
  if (SecurityCommand && !mSpec.SecuritySupported) return Aborted();
  const uint16_t W0 = Word0(DataOut, OutLength);
  const bool Master = (W0 & Ata::kPasswordMaster) != 0;

  switch (TaskFile.Command) {
    case Ata::kIdentifyDevice: {
      if (DataIn == nullptr || InLength < Ata::kSectorBytes) return Aborted();
      std::vector<uint8_t> Data = Identify();
      std::memcpy(DataIn, Data.data(), Data.size());
      return Ok();
    }
    case Ata::kSecuritySetPassword:
      if (mFrozen || mState == Security::Locked) return Aborted();
      if (Master) {
        mMasterPassword = Password(DataOut + Ata::kPasswordOffset, DataOut + Ata::kPasswordOffset + Ata::kPasswordBytes);
      } else {
        mUserPassword = Password(DataOut + Ata::kPasswordOffset, DataOut + Ata::kPasswordOffset + Ata::kPasswordBytes);
        mState = Security::Unlocked;
      }
      return Ok();
    case Ata::kSecurityUnlock:
      // The count is checked before the password, so after five mismatches even the right password
      // is refused. A successful unlock does not restore the count; a power cycle or an erase
      // does.
      if (mFrozen || mAttemptsLeft == 0) return Aborted();
      if (!Matches(DataOut, Master)) return WrongPassword();
      // A master password can match while security is disabled; the state must then stay Disabled,
      // as no user password exists.
      if (mState == Security::Locked) mState = Security::Unlocked;
      return Ok();
    case Ata::kSecurityErasePrepare:
      if (mFrozen) return Aborted();
      mErasePrepared = true;
      return Ok();
    case Ata::kSecurityEraseUnit: {
      // A locked drive is accepted here, which lets an erase recover it. A wrong password also
      // spends the preparation, so a retry needs a new ERASE PREPARE.
      if (mFrozen || !Prepared || mAttemptsLeft == 0) return Aborted();
      if ((W0 & Ata::kEraseEnhanced) != 0 && !mSpec.EnhancedErase) return Aborted();
      if (!Matches(DataOut, Master)) return WrongPassword();
      // Assigns into the existing image instead of replacing the pointer, so everyone sharing the
      // medium sees the erased content.
      if (mMedium != nullptr) {
        // A fresh image of the same geometry: every block reads zeros.
        *mMedium = DiskImage(mMedium->Blocks(), mMedium->BlockSize());
      }
      mUserPassword.reset();
      mState = Security::Disabled;
      mAttemptsLeft = 5;
      // Runs after the security state is settled, so the callback sees a Disabled drive, but
      // before Execute adds the erase to the log.
      if (OnErased) OnErased();
      return Ok(mSpec.EraseNs);
    }
    case Ata::kSecurityFreezeLock:
      if (mState == Security::Locked) return Aborted();
      mFrozen = true;
      return Ok();
    case Ata::kSecurityDisablePassword:
      if (mFrozen || mState == Security::Locked) return Aborted();
      if (!Matches(DataOut, Master)) return WrongPassword();
      mUserPassword.reset();
      mState = Security::Disabled;
      return Ok();
    default:
      return Aborted();
  }
}

}  // namespace Host
