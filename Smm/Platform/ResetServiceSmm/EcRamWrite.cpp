/** @file
  One EC RAM byte write for the reset service: through the platform's EC
  mailbox when it exists, otherwise through the standard ACPI EC ports.
  Every wait is counted in ACPI power-management timer ticks and bounded.
**/
#include "ResetService.h"

#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>

EC_MAILBOX_PROTOCOL *mEcMailbox = NULL;

namespace {

constexpr UINTN kAcpiEcData = 0x62;
constexpr UINTN kAcpiEcCommand = 0x66;
constexpr UINT8 kAcpiEcOutputFull = 0x01;
constexpr UINT8 kAcpiEcInputFull = 0x02;
constexpr UINT8 kAcpiEcWriteCommand = 0x81;
constexpr UINT32 kPollTicks = 53;  // about 15 microseconds
constexpr UINT32 kOutputDrainPolls = 0x20000;
constexpr UINT32 kInputEmptyPolls = 0x1FFFF;
constexpr UINT32 kMailboxIdlePolls = 65536;
constexpr UINT32 kMailboxClaimTries = 3;

constexpr UINTN kAcpiBaseRegister = PCI_EXPRESS_BASE_ADDRESS + PCI_EXPRESS_LIB_ADDRESS(0, 31, 2, 0x40);
constexpr UINT32 kPmTimerMask = 0xFFFFFF;
// The timer moves every 280 ns and a port read takes longer: this many reads
// without a change mean that there is no timer, and the wait ends.
constexpr UINT32 kPmTimerStalledReads = 64;

}  // namespace

VOID WaitPmTimerTicks(UINT32 Ticks) {
  UINTN Port = (MmioRead32(kAcpiBaseRegister) & 0xFFFC) + 8;
  UINT32 Last = IoRead32(Port) & kPmTimerMask;
  UINT32 Stalled = 0;
  while (Ticks > 0) {
    UINT32 Now = IoRead32(Port) & kPmTimerMask;
    UINT32 Elapsed = (Now - Last) & kPmTimerMask;
    if (Elapsed == 0) {
      if (++Stalled >= kPmTimerStalledReads) return;
      continue;
    }
    Stalled = 0;
    Last = Now;
    Ticks = Elapsed >= Ticks ? 0 : Ticks - Elapsed;
  }
}

EFI_STATUS EcMailboxWriteRegister(UINT8 Register, UINT8 Value) {
  if (mEcMailbox == NULL || mEcMailbox->Write == NULL) return EFI_UNSUPPORTED;
  if (Register >= EC_MAILBOX_REGISTER_COUNT) return EFI_INVALID_PARAMETER;
  return mEcMailbox->Write(mEcMailbox, Register, Value);
}

EFI_STATUS EcMailboxReadRegister(UINT8 Register, UINT8 *Value) {
  if (mEcMailbox == NULL || mEcMailbox->Read == NULL) return EFI_UNSUPPORTED;
  if (Register >= EC_MAILBOX_REGISTER_COUNT || Value == NULL) return EFI_INVALID_PARAMETER;
  return mEcMailbox->Read(mEcMailbox, Register, Value);
}

EFI_STATUS WaitEcMailboxIdle() {
  for (UINT32 Poll = 0; Poll < kMailboxIdlePolls; Poll++) {
    UINT8 Command = 0xFF;
    EFI_STATUS Status = EcMailboxReadRegister(EC_MAILBOX_REG_COMMAND, &Command);
    if (EFI_ERROR(Status)) return Status;
    if (Command == EC_MAILBOX_CMD_IDLE) return EFI_SUCCESS;
    WaitPmTimerTicks(kPollTicks);
  }
  return EFI_TIMEOUT;
}

EFI_STATUS EcMailboxWriteRam(UINT8 *Address, UINT8 *Value) {
  if (mEcMailbox == NULL) return EFI_UNSUPPORTED;
  // Either the platform hands the mailbox over (and takes it back with
  // Release once the write is done) or the host claims it from the EC.
  BOOLEAN Acquired = mEcMailbox->Acquire != NULL && mEcMailbox->Acquire(mEcMailbox);
  EFI_STATUS Status = EFI_SUCCESS;
  if (!Acquired) {
    for (UINT32 Try = 0; Try < kMailboxClaimTries; Try++) {
      Status = EcMailboxWriteRegister(EC_MAILBOX_REG_COMMAND, EC_MAILBOX_CMD_CLAIM);
      if (!EFI_ERROR(Status)) Status = WaitEcMailboxIdle();
      if (!EFI_ERROR(Status)) break;
    }
    if (EFI_ERROR(Status)) return Status;
  }
  Status = EcMailboxWriteRegister(EC_MAILBOX_REG_ADDRESS, *Address);
  if (!EFI_ERROR(Status)) Status = EcMailboxWriteRegister(EC_MAILBOX_REG_DATA, *Value);
  if (!EFI_ERROR(Status)) Status = EcMailboxWriteRegister(EC_MAILBOX_REG_COMMAND, EC_MAILBOX_CMD_WRITE_RAM);
  if (!EFI_ERROR(Status)) Status = WaitEcMailboxIdle();
  if (!EFI_ERROR(Status)) {
    EcMailboxReadRegister(EC_MAILBOX_REG_ADDRESS, Address);
    EcMailboxReadRegister(EC_MAILBOX_REG_DATA, Value);
  }
  if (Acquired && mEcMailbox->Release != NULL) mEcMailbox->Release(mEcMailbox);
  return Status;
}

EFI_STATUS WaitAcpiEcInputEmpty() {
  UINT32 Polls = 0;
  while ((IoRead8(kAcpiEcCommand) & kAcpiEcInputFull) != 0) {
    if (++Polls > kInputEmptyPolls) return EFI_TIMEOUT;
    WaitPmTimerTicks(kPollTicks);
  }
  return EFI_SUCCESS;
}

EFI_STATUS AcpiEcStartWrite() {
  UINT32 Polls = 0;
  // Drain whatever the EC has left for the host before sending a command.
  while ((IoRead8(kAcpiEcCommand) & kAcpiEcOutputFull) != 0) {
    if (++Polls > kOutputDrainPolls) return EFI_TIMEOUT;
    IoRead8(kAcpiEcData);
    WaitPmTimerTicks(kPollTicks);
  }
  EFI_STATUS Status = WaitAcpiEcInputEmpty();
  if (EFI_ERROR(Status)) return Status;
  IoWrite8(kAcpiEcCommand, kAcpiEcWriteCommand);
  return EFI_SUCCESS;
}

EFI_STATUS WriteEcRamByte(UINT8 Address, UINT8 Value) {
  EFI_STATUS Status = EcMailboxWriteRam(&Address, &Value);
  if (Status != EFI_UNSUPPORTED) return Status;
  // No mailbox: the ACPI EC write command, then the address, then the value.
  // An EC that stops answering gets nothing more.
  Status = AcpiEcStartWrite();
  if (!EFI_ERROR(Status)) Status = WaitAcpiEcInputEmpty();
  if (EFI_ERROR(Status)) return Status;
  IoWrite8(kAcpiEcData, Address);
  Status = WaitAcpiEcInputEmpty();
  if (EFI_ERROR(Status)) return Status;
  IoWrite8(kAcpiEcData, Value);
  return EFI_SUCCESS;
}
