/** @file
  A SATA drive at the command level: IDENTIFY DEVICE and the ATA security
  feature set over a medium (the DiskImage its Block I/O device serves).

  The command interface is the task file a host controller delivers (the
  pass-thru stand-in here, an AHCI port model later) plus the PIO data of
  the command; a command answers at once with its status and error
  registers and with how long the drive stays busy (an erase takes virtual
  time; the controller lets the clock run that long before it reports).

  Security (as drives implement it): disabled until a user password is set;
  enabled and unlocked after SET PASSWORD; a power cycle locks a drive whose
  security is enabled; a locked drive refuses reads and writes of the medium
  until UNLOCK or an erase; FREEZE LOCK refuses every security command until
  the next power cycle; five wrong passwords expire the count, after which
  UNLOCK and ERASE UNIT are refused until the next power cycle. ERASE UNIT is
  taken only as the command right after ERASE PREPARE; it zeroes the medium
  and leaves security disabled (the user password gone, the master kept).

  The drive keeps a log of the commands it saw: opcode, word 0 of the data
  and the outcome, never a password.
**/
#pragma once
#include <Storage/Storage.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Host {

struct AtaDriveSpec {
  std::string Model = "QX SATA SSD 256GB";
  std::string Serial = "QXS0000001";
  bool SecuritySupported = true;   // word 82 bit 1, word 128 bit 0
  bool EnhancedErase = false;      // word 128 bit 5
  uint16_t EraseTime = 0x8010;     // word 89 as reported
  uint16_t EnhancedEraseTime = 0;  // word 90 as reported
  uint16_t MajorVersion = 0x01F0;  // word 80
  uint64_t EraseNs = 90ull * 1000000000ull;  // how long an erase keeps the drive busy
  std::string MasterPassword;      // empty: the factory master password is all zero bytes
};

// The registers of one command as the host wrote them.
struct AtaTaskFile {
  uint8_t Command = 0;
  uint8_t Features = 0;
  uint16_t SectorCount = 0;
  uint64_t Lba = 0;
  uint8_t Device = 0;
};

struct AtaOutcome {
  uint8_t Status = 0;   // ready, or ready | error
  uint8_t Error = 0;    // abort when refused
  uint64_t BusyNs = 0;  // the drive stays busy this long after the command
  bool Failed() const { return (Status & 0x01) != 0; }
};

struct AtaCommandLogEntry {
  uint8_t Command = 0;
  uint16_t Word0 = 0;   // the data's first word (PIO out), 0 otherwise
  bool Failed = false;
};

class AtaDrive {
 public:
  enum class Security { Disabled, Unlocked, Locked };

  AtaDrive(AtaDriveSpec Spec, std::shared_ptr<DiskImage> Medium);

  const AtaDriveSpec &Spec() const { return mSpec; }
  std::shared_ptr<DiskImage> Medium() const { return mMedium; }

  // Runs one command. DataOut: the PIO data the host sends (SET PASSWORD,
  // UNLOCK, ERASE UNIT, DISABLE PASSWORD: 512 bytes); DataIn: where the
  // drive's answer goes (IDENTIFY: 512 bytes).
  AtaOutcome Execute(const AtaTaskFile &TaskFile, const uint8_t *DataOut, size_t OutLength, uint8_t *DataIn,
                     size_t InLength);
  // IDENTIFY DEVICE as the drive would answer now.
  std::vector<uint8_t> Identify() const;

  Security State() const { return mState; }
  bool Frozen() const { return mFrozen; }
  bool CountExpired() const { return mAttemptsLeft == 0; }
  bool HasUserPassword() const { return mUserPassword.has_value(); }
  // Reads and writes of the medium are refused while the drive is locked.
  EFI_STATUS MediaAccess() const { return mState == Security::Locked ? EFI_DEVICE_ERROR : EFI_SUCCESS; }

  // Losing power: a drive with a password comes back locked; frozen and the
  // attempt count are reset, an erase that was running is lost.
  void PowerCycle();
  // Sets the drive up as a board leaves it (without commands): a user
  // password (enabled and unlocked, or locked), or frozen.
  void SetUserPassword(const std::string &Password, bool Locked);
  void Freeze() { mFrozen = true; }

  // Fault injection: the next command with this opcode is aborted (or, with
  // a BusyNs, takes that long).
  struct Fault {
    uint8_t Command = 0;
    bool Abort = true;
    std::optional<uint64_t> BusyNs;
  };
  std::vector<Fault> Faults;

  // What the drive saw, in order (never a password).
  std::vector<AtaCommandLogEntry> Log;
  // Called when an erase zeroed the medium.
  std::function<void()> OnErased;

 private:
  using Password = std::vector<uint8_t>;  // 32 bytes
  AtaOutcome Run(const AtaTaskFile &TaskFile, const uint8_t *DataOut, size_t OutLength, uint8_t *DataIn,
                 size_t InLength);
  bool Matches(const uint8_t *Data, bool Master) const;
  AtaOutcome WrongPassword();
  static Password Pad(const std::string &Text);

  AtaDriveSpec mSpec;
  std::shared_ptr<DiskImage> mMedium;
  Security mState = Security::Disabled;
  bool mFrozen = false;
  bool mErasePrepared = false;
  unsigned mAttemptsLeft = 5;
  std::optional<Password> mUserPassword;
  Password mMasterPassword;
};

// The 512-byte IDENTIFY answer the drive gives (also what Disk Info answers).
std::vector<uint8_t> AtaIdentifyData(const AtaDriveSpec &Spec, uint16_t SecurityWord);

}  // namespace Host
