/** @file
  The three processor mailboxes: power-control unit (in MCHBAR), overclocking
  (one MSR) and BIOS (an interface and a data MSR).
**/
#include "SiliconInit.h"
#include "CpuPreMem.h"

#include <Library/CpuLib.h>
#include <Library/IoLib.h>
#include <Library/TimerLib.h>

namespace {

// Each poll waits about 1 us, so a mailbox that stays busy holds its caller for at least 1 ms.
constexpr UINT32 kPolls = 1000;

struct Snapshot {
  UINT64 Interface;
  UINT64 Data;
};

// A type that is none of the three counts as busy for ever. MailboxWaitReady then times out and
// Transact leaves before touching a register, which is why the default branches in Take and
// Transact can mean the BIOS mailbox.
BOOLEAN Busy(UINT32 Type) {
  switch (Type) {
    case MAILBOX_TYPE_PCU: return (MmioRead32((UINTN)(GetMchBar() + MchBarRegs::kPcuMailboxInterface)) & MchBarRegs::kPcuMailboxRunBusy) != 0;
    case MAILBOX_TYPE_OC: return (AsmReadMsr64(CpuMailboxRegs::kOcMailbox) & CpuMailboxRegs::kOcRunBusy) != 0;
    case MAILBOX_TYPE_BIOS: return (AsmReadMsr64(CpuMailboxRegs::kBiosMailboxInterface) & CpuMailboxRegs::kBiosRunBusy) != 0;
    default: return TRUE;
  }
}

Snapshot Take(UINT32 Type) {
  Snapshot S = {0, 0};
  switch (Type) {
    case MAILBOX_TYPE_PCU: {
      UINT64 MchBar = GetMchBar();
      S.Interface = MmioRead32((UINTN)(MchBar + MchBarRegs::kPcuMailboxInterface));
      S.Data = MmioRead32((UINTN)(MchBar + MchBarRegs::kPcuMailboxData));
      break;
    }
    case MAILBOX_TYPE_OC: {
      // One MSR read yields both halves, so command status and data here belong to the same
      // moment; the other two mailboxes need two reads.
      UINT64 Value = AsmReadMsr64(CpuMailboxRegs::kOcMailbox);
      S.Interface = Value >> CpuMailboxRegs::kOcInterfaceShift;
      S.Data = Value & 0xFFFFFFFFu;
      break;
    }
    default:
      S.Interface = AsmReadMsr64(CpuMailboxRegs::kBiosMailboxInterface);
      S.Data = AsmReadMsr64(CpuMailboxRegs::kBiosMailboxData);
      break;
  }
  return S;
}

// A power-control read hands back the whole interface word, so a caller testing for 0 needs every
// bit clear. All other cases keep only the status bits.
UINT32 StatusOf(UINT32 Type, const Snapshot &S, BOOLEAN Read) {
  if (Type == MAILBOX_TYPE_PCU && Read) return (UINT32)S.Interface;
  return (UINT32)(S.Interface & CpuMailboxRegs::kStatusMask);
}

// Reads the mailbox twice, 10 us apart: a reply that moves in both halves is
// not a settled answer.
EFI_STATUS Settle(UINT32 Type, BOOLEAN Read, Snapshot *First) {
  *First = Take(Type);
  MicroSecondDelay(10);
  Snapshot Second = Take(Type);
  BOOLEAN InterfaceMoved, DataMoved;
  // The BIOS interface and data are full 64-bit MSRs, so the halves are compared separately: a
  // read checks the low data half, a write the upper interface half.
  if (Type == MAILBOX_TYPE_BIOS) {
    InterfaceMoved = (UINT32)First->Interface != (UINT32)Second.Interface;
    DataMoved = InterfaceMoved && (UINT32)First->Data != (UINT32)Second.Data;
    if (!Read) DataMoved = InterfaceMoved && (First->Interface >> 32) != (Second.Interface >> 32);
  } else {
    InterfaceMoved = First->Interface != Second.Interface;
    DataMoved = First->Data != Second.Data;
  }
  // Movement in one part alone is accepted, and the caller gets the first snapshot, not the
  // second.
  return (InterfaceMoved && DataMoved) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS Transact(UINT32 Type, UINT32 Command, UINT32 Data, BOOLEAN Read, UINT32 *DataOut, UINT32 *Status) {
  EFI_STATUS Result = MailboxWaitReady(Type);
  if (EFI_ERROR(Result)) return Result;
  switch (Type) {
    case MAILBOX_TYPE_PCU: {
      UINT64 MchBar = GetMchBar();
      // Data goes in before the interface word, because setting the busy bit there starts the
      // command. A read has no data to send.
      if (!Read) MmioWrite32((UINTN)(MchBar + MchBarRegs::kPcuMailboxData), Data);
      MmioWrite32((UINTN)(MchBar + MchBarRegs::kPcuMailboxInterface), Command | MchBarRegs::kPcuMailboxRunBusy);
      break;
    }
    case MAILBOX_TYPE_OC:
      // Command, run bit and data share one MSR, so a single write delivers them together and no
      // ordering is needed.
      AsmWriteMsr64(CpuMailboxRegs::kOcMailbox,
                    ((UINT64)(Command | CpuMailboxRegs::kOcRunBit) << CpuMailboxRegs::kOcInterfaceShift) | Data);
      break;
    default:
      if (!Read) AsmWriteMsr64(CpuMailboxRegs::kBiosMailboxData, Data);
      AsmWriteMsr64(CpuMailboxRegs::kBiosMailboxInterface, Command | CpuMailboxRegs::kBiosRunBusy);
      break;
  }
  MailboxWaitReady(Type);
  Snapshot First;
  Result = Settle(Type, Read, &First);
  // On an error neither output is written, so callers preset a nonzero status and test the
  // returned EFI status first.
  if (EFI_ERROR(Result)) return Result;
  if (Status != NULL) *Status = StatusOf(Type, First, Read);
  if (DataOut != NULL) *DataOut = (UINT32)First.Data;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI MailboxWaitReady(UINT32 Type) {
  for (UINT32 Poll = 0; Poll < kPolls; Poll++) {
    // The test comes before the delay, so an idle mailbox costs no wait.
    if (!Busy(Type)) return EFI_SUCCESS;
    MicroSecondDelay(1);
  }
  return EFI_TIMEOUT;
}

EFI_STATUS EFIAPI MailboxWrite(UINT32 Type, UINT32 Command, UINT32 Data, UINT32 *Status) {
  return Transact(Type, Command, Data, FALSE, NULL, Status);
}

EFI_STATUS EFIAPI MailboxRead(UINT32 Type, UINT32 Command, UINT32 *Data, UINT32 *Status) {
  if (Data == NULL) return EFI_INVALID_PARAMETER;
  // The overclocking mailbox takes a data word even for a read, so *Data is both request and reply
  // there and must be initialised by the caller.
  UINT32 Request = Type == MAILBOX_TYPE_OC ? *Data : 0;
  return Transact(Type, Command, Request, TRUE, Data, Status);
}
