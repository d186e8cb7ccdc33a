/** @file
  The minimal AHCI command engine of the resume path: one port, command
  slot 0, one PRD entry of 512 bytes, polled every 100 us.

  The received-FIS area is polled in memory (the controller writes it), the
  port registers through ABAR. Every wait is bounded: time-outs are in 100 ns
  units, time-out / 1000 + 1 polls.
**/
#include "DriveUnlockResume.h"

#include <Register/AhciRegs.h>

#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/TimerLib.h>

using namespace AhciRegs;

namespace {

// Drives a single ATA command through an AHCI port and reports how it ended. IssueCommand builds
// the command FIS, lets BuildCommand lay it out in memory, starts the port, polls for completion
// and stops the port again. AHCI_PORT carries the register base, port number and memory pages; the
// engine keeps no state of its own. The caller must already have pointed the port's command list
// and received-FIS registers at those pages, because nothing here programs them.
constexpr UINTN kPollMicroseconds = 100;
// 100000 polls of 100 us are about 10 seconds.
constexpr UINT64 kTfdReadyPolls = 100000;  // the wait for a device to answer at all
// AHCI requires the reset to be held for at least 1 ms.
constexpr UINTN kComResetMicroseconds = 1500;
constexpr UINT32 kDataBytes = 512;

UINTN PortAddress(CONST AHCI_PORT *Port, UINT32 Register) {
  return Port->Abar + PortRegister(Port->Port, Register);
}
UINT32 ReadPort(CONST AHCI_PORT *Port, UINT32 Register) { return MmioRead32(PortAddress(Port, Register)); }
VOID WritePort(CONST AHCI_PORT *Port, UINT32 Register, UINT32 Value) {
  MmioWrite32(PortAddress(Port, Register), Value);
}
// Suits control registers such as PxCMD. On a write-one-to-clear register, writing back what was
// read would clear every pending bit.
VOID OrPort(CONST AHCI_PORT *Port, UINT32 Register, UINT32 Bits) {
  WritePort(Port, Register, ReadPort(Port, Register) | Bits);
}
VOID AndPort(CONST AHCI_PORT *Port, UINT32 Register, UINT32 Mask) {
  WritePort(Port, Register, ReadPort(Port, Register) & Mask);
}
// One poll covers 1000 units of 100 ns. The extra one makes a time-out of 0 still read once; 3 s,
// or 30,000,000 units, gives 30,001 polls.
UINT64 Polls(UINT64 Timeout) { return Timeout / 1000 + 1; }

// The controller writes the FIS area behind the compiler's back.
UINT8 FisByte(CONST AHCI_PORT *Port, UINT32 Offset) {
  return *(volatile CONST UINT8 *)(Port->Pages->ReceivedFis + Offset);
}
// The controller updates this count as data arrives, hence the volatile read here too.
UINT32 HeaderByteCount(CONST AHCI_PORT *Port) {
  return *(volatile CONST UINT32 *)(Port->Pages->CommandList + kHeaderByteCount);
}

}  // namespace

// Tests before it delays, so a condition that already holds costs no wait. Value must lie within
// Mask, or the comparison can never succeed.
EFI_STATUS WaitRegister(CONST AHCI_PORT *Port, UINT32 Offset, UINT32 Mask, UINT32 Value, UINT64 Timeout) {
  for (UINT64 Left = Polls(Timeout);; Left--) {
    if ((ReadPort(Port, Offset) & Mask) == Value) return EFI_SUCCESS;
    if (Left <= 1) return EFI_TIMEOUT;
    MicroSecondDelay(kPollMicroseconds);
  }
}

EFI_STATUS StopPort(CONST AHCI_PORT *Port) {
  UINT32 Cmd = ReadPort(Port, kPxCmd);
  // CR can stay set for a while after ST is cleared, so a port with only CR set is still waited
  // for.
  if ((Cmd & (kCmdSt | kCmdCr)) != 0) {
    if ((Cmd & kCmdSt) != 0) WritePort(Port, kPxCmd, Cmd & ~kCmdSt);
    EFI_STATUS Status = WaitRegister(Port, kPxCmd, kCmdCr, 0, DRIVE_UNLOCK_TIMEOUT_3S);
    if (EFI_ERROR(Status)) return Status;
  }
  return WaitRegister(Port, kPxCi, 0xFFFF, 0, DRIVE_UNLOCK_TIMEOUT_3S);
}

EFI_STATUS StopFisReceive(CONST AHCI_PORT *Port) {
  UINT32 Cmd = ReadPort(Port, kPxCmd);
  // FIS receive must not be turned off while the command list runs, so StopPort has to succeed
  // first.
  if ((Cmd & (kCmdSt | kCmdCr)) != 0) return EFI_UNSUPPORTED;
  if ((Cmd & kCmdFr) == 0) return EFI_SUCCESS;
  WritePort(Port, kPxCmd, Cmd & ~kCmdFre);
  return WaitRegister(Port, kPxCmd, kCmdFr, 0, DRIVE_UNLOCK_TIMEOUT_3S);
}

EFI_STATUS ResetPort(CONST AHCI_PORT *Port) {
  EFI_STATUS Status = StopPort(Port);
  if (EFI_ERROR(Status)) return Status;
  WritePort(Port, kPxSctl, (ReadPort(Port, kPxSctl) & ~kSctlDetMask) | kSctlDetReset);
  MicroSecondDelay(kComResetMicroseconds);
  // Clearing DET ends the reset and lets the link come up; only then can the device be detected.
  AndPort(Port, kPxSctl, ~kSctlDetMask);
  Status = WaitRegister(Port, kPxSsts, kSstsDetMask, kSstsDetPresent, DRIVE_UNLOCK_TIMEOUT_3S);
  if (EFI_ERROR(Status)) return Status;
  // Error bits clear when written with one, so writing back the value read drops those the reset
  // left behind.
  WritePort(Port, kPxSerr, ReadPort(Port, kPxSerr));
  // WaitRegister waits for a value to appear; here the status has to move away from the no-device
  // value, so the loop is written out.
  for (UINT64 Left = kTfdReadyPolls;; Left--) {
    if ((ReadPort(Port, kPxTfd) & kTfdStatusMask) != kTfdNoDevice) break;
    if (Left <= 1) return EFI_TIMEOUT;
    MicroSecondDelay(kPollMicroseconds);
  }
  return WaitRegister(Port, kPxTfd, kTfdBsy | kTfdDrq, 0, DRIVE_UNLOCK_TIMEOUT_10S);
}

VOID BuildCommand(CONST AHCI_PORT *Port, UINT16 PortMultiplier, CONST UINT8 *Fis, UINT32 HeaderFlags,
                  UINT64 DataAddress) {
  CONST DRIVE_UNLOCK_PAGES *Pages = Port->Pages;
  // No port multiplier (0xFFFF) is port 0 on the wire.
  UINT32 Pmp = PortMultiplier == DRIVE_PASSWORD_S3_NO_PORT_MULTIPLIER ? 0 : (PortMultiplier & 0xFu);
  // IssueCommand recognizes completion by a FIS type byte in this area. One left from the previous
  // command would end the next one at its first poll.
  ZeroMem(Pages->ReceivedFis, kRfisSize);
  ZeroMem(Pages->CommandTable, kTablePrdt + 0x200);
  CopyMem(Pages->CommandTable + kTableFis, Fis, kTableFisSize);
  // Only the low four bits take the port multiplier port, so the command bit above them survives:
  // 0x80 with port 3 becomes 0x83.
  Pages->CommandTable[kTableFis + 1] = (UINT8)((Pages->CommandTable[kTableFis + 1] & 0xF0) | Pmp);
  AndPort(Port, kPxCmd, ~kCmdHostBits);
  UINT8 *Header = Pages->CommandList;
  // This also resets the transferred byte count, which a read compares with 512.
  ZeroMem(Header, kHeaderSize);
  UINT32 Flags = HeaderFlags | (1u << kHeaderPrdtlShift) | (Pmp << kHeaderPmpShift);
  UINT64 Table = (UINT64)(UINTN)Pages->CommandTable;
  CopyMem(Header + kHeaderFlags, &Flags, sizeof Flags);
  UINT32 TableLow = (UINT32)Table, TableHigh = (UINT32)(Table >> 32);
  CopyMem(Header + kHeaderTable, &TableLow, sizeof TableLow);
  CopyMem(Header + kHeaderTable + 4, &TableHigh, sizeof TableHigh);
  UINT8 *Prd = Pages->CommandTable + kTablePrdt;
  UINT32 DataLow = (UINT32)DataAddress, DataHigh = (UINT32)(DataAddress >> 32);
  // The field holds the byte count minus one: 512 bytes are stored as 0x1FF.
  UINT32 Count = (kDataBytes - 1) | kPrdInterrupt;
  CopyMem(Prd + kPrdDataBase, &DataLow, sizeof DataLow);
  CopyMem(Prd + kPrdDataBase + 4, &DataHigh, sizeof DataHigh);
  CopyMem(Prd + kPrdByteCount, &Count, sizeof Count);
}

VOID StartPort(CONST AHCI_PORT *Port) {
  WritePort(Port, kPxSerr, ReadPort(Port, kPxSerr));
  // The port's status is cleared before the controller's summary register, where a port still
  // pending would set its bit again.
  WritePort(Port, kPxIs, ReadPort(Port, kPxIs));
  MmioWrite32(Port->Abar + kIs, MmioRead32(Port->Abar + kIs));
  OrPort(Port, kPxCmd, kCmdFre);
  // Without FIS receive nothing can complete: the command ends by its own time-out.
  if (EFI_ERROR(WaitRegister(Port, kPxCmd, kCmdFr, kCmdFr, DRIVE_UNLOCK_TIMEOUT_3S))) return;
  UINT32 Cmd = ReadPort(Port, kPxCmd);
  if ((Cmd & kCmdAlpe) != 0) WritePort(Port, kPxCmd, (Cmd & ~kCmdIccMask) | kCmdIccActive);
  // ST may be set only with BSY and DRQ clear. Command list override forces them clear, but only
  // on controllers that report the capability.
  if ((ReadPort(Port, kPxTfd) & (kTfdBsy | kTfdDrq)) != 0 && (MmioRead32(Port->Abar + kCap) & kCapSclo) != 0) {
    OrPort(Port, kPxCmd, kCmdClo);
    (void)WaitRegister(Port, kPxCmd, kCmdClo, 0, DRIVE_UNLOCK_TIMEOUT_3S);
  }
  OrPort(Port, kPxCmd, kCmdSt);
  // Bit 0 issues slot 0. ST has to be set first, since a stopped port takes no commands.
  WritePort(Port, kPxCi, 1);
}

EFI_STATUS IssueCommand(CONST AHCI_PORT *Port, UINT16 PortMultiplier, BOOLEAN Read, CONST AHCI_ATA_COMMAND *Command,
                        UINT64 DataAddress, UINT64 Timeout) {
  UINT8 Fis[kTableFisSize];
  ZeroMem(Fis, sizeof Fis);
  Fis[0] = kFisH2d;
  Fis[1] = kFisCommandBit;
  Fis[2] = Command->Command;
  Fis[3] = (UINT8)Command->Features;
  Fis[4] = (UINT8)Command->Lba;
  // The 48-bit LBA is split around the device byte: 0x123456789ABC puts BC 9A 78 in bytes 4 to 6
  // and 56 34 12 in bytes 8 to 10.
  Fis[5] = (UINT8)(Command->Lba >> 8);
  Fis[6] = (UINT8)(Command->Lba >> 16);
  Fis[7] = (UINT8)(Command->Device | kDeviceLba);
  Fis[8] = (UINT8)(Command->Lba >> 24);
  Fis[9] = (UINT8)(Command->Lba >> 32);
  Fis[10] = (UINT8)(Command->Lba >> 40);
  Fis[11] = (UINT8)(Command->Features >> 8);
  Fis[12] = (UINT8)Command->SectorCount;
  Fis[13] = (UINT8)(Command->SectorCount >> 8);
  BuildCommand(Port, PortMultiplier, Fis, kH2dLength | (Read ? 0u : kHeaderWrite), DataAddress);
  StartPort(Port);

  EFI_STATUS Status = EFI_TIMEOUT;
  UINT64 Left = Polls(Timeout);
  if (Read) {
    for (;; Left--) {
      // The PIO setup FIS comes before the data, so it does not prove success: the byte count must
      // also reach 512. A device-to-host FIS without it means the drive ended the command without
      // sending data.
      if (FisByte(Port, kRfisPioSetup) == kFisPioSetup) {
        if ((ReadPort(Port, kPxTfd) & (kTfdBsy | kTfdErr)) != 0) {
          Status = EFI_DEVICE_ERROR;
          break;
        }
        if (HeaderByteCount(Port) >= kDataBytes) {
          Status = EFI_SUCCESS;
          break;
        }
      } else if (FisByte(Port, kRfisD2h) == kFisD2h) {
        Status = EFI_DEVICE_ERROR;
        break;
      }
      if (Left <= 1) break;
      MicroSecondDelay(kPollMicroseconds);
    }
  } else {
    for (;; Left--) {
      // A write ends with the device-to-host FIS, which also arrives on failure; the task file
      // checked afterwards decides.
      if (FisByte(Port, kRfisD2h) == kFisD2h) {
        Status = EFI_SUCCESS;
        break;
      }
      if (Left <= 1) break;
      MicroSecondDelay(kPollMicroseconds);
    }
    // This wait starts with the full time-out again, so a write can take up to about twice
    // Timeout.
    if (!EFI_ERROR(Status)) Status = WaitRegister(Port, kPxTfd, kTfdBsy | kTfdDrq, 0, Timeout);
    if (!EFI_ERROR(Status) && (ReadPort(Port, kPxTfd) & kTfdErr) != 0) Status = EFI_DEVICE_ERROR;
  }
  (void)StopPort(Port);
  // The result of stopping the port is dropped, so the caller sees how the command itself ended.
  return Status;
}
