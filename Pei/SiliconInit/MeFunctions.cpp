/** @file
  Management-engine functions of SiliconInitPei: the HECI functions' temporary
  BARs and visibility, the engine's messages (memory-init done, reset query,
  HSIO table query, global-reset request), and the two services of DRAM
  initialization (wait for the engine's memory-valid word, memory-init done
  with the firmware-TPM hand-off and the reset the engine asks for).
**/
#include "SiliconInit.h"

#include <Guid/MeTpmStateHob.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/TimerLib.h>
#include <Ppi/MeMemoryInitDoneSent.h>
#include <IndustryStandard/Pci.h>
#include <Register/HeciRegs.h>
#include <Register/HostBridgeRegs.h>
#include <Register/PmcRegs.h>
#include <Register/PsfRegs.h>
#include <Register/TpmRegs.h>
#include <Register/TxtRegs.h>

namespace {

// Exchange and RequestMeGlobalReset both pass this pair to SendAndReceive, so every message sent
// from here goes between the same two addresses.
constexpr UINT8 kMeAddress = 7;
constexpr UINT8 kHostAddress = 0;
// The firmware-TPM's command interface in locality 0.
constexpr UINT32 kTpmLocalityState = AddressMap::kTpmBase + TpmRegs::kCrbLocalityState;
constexpr UINT32 kTpmLocalityControl = AddressMap::kTpmBase + TpmRegs::kCrbLocalityControl;
constexpr UINT32 kTpmControlRequest = AddressMap::kTpmBase + TpmRegs::kCrbControlRequest;
constexpr UINT32 kTpmControlStatus = AddressMap::kTpmBase + TpmRegs::kCrbControlStatus;
constexpr UINT32 kTpmControlStart = AddressMap::kTpmBase + TpmRegs::kCrbControlStart;
constexpr UINT32 kTpmDataBuffer = AddressMap::kTpmBase + TpmRegs::kCrbDataBuffer;
// The TXT public-space register whose bits 16-18 say a firmware TPM is present.
constexpr UINT32 kTxtFtpmRegister = AddressMap::kTxtPublicBase + TxtRegs::kTpmPollControl;
// Both the pause between polls and the step added to the waited time, so changing it alters how
// often a register is read but hardly the time-outs.
constexpr UINT32 kTpmPollUs = 140;

UINTN HeciCfg(UINT32 Function) { return PchPci::Heci(Function); }

// Looks the PPI up afresh on each call and gives NULL when it is not installed, which the message
// functions turn into EFI_NOT_FOUND.
ME_HOST_INTERFACE_PPI *LocateMePpi() {
  VOID *Ppi = NULL;
  if (EFI_ERROR(PeiServicesLocatePpi(&gMeHostInterfacePpiGuid, 0, NULL, &Ppi))) return NULL;
  return static_cast<ME_HOST_INTERFACE_PPI *>(Ppi);
}

// Two patterns count as no address: both halves zero, and 0xFFFFFFF0 under an all-ones high half.
// The D0i3 functions ask this before they touch MMIO, since they build the register address from
// the BAR.
BOOLEAN BarAssigned(UINTN Cfg) {
  UINT32 Low = PciExpressRead32(Cfg + HeciRegs::kBar0Low), High = PciExpressRead32(Cfg + HeciRegs::kBar0High);
  if (Low == 0 && High == 0) return FALSE;
  if (Low == 0xFFFFFFF0u && High == 0xFFFFFFFFu) return FALSE;
  return TRUE;
}

// Polls Address every 140 us until (value & Mask) == Want, for at most TimeoutUs.
BOOLEAN PollTpm(UINT32 Address, UINT32 Mask, UINT32 Want, UINT32 TimeoutUs) {
  // The register is read before the time is checked, so a condition already met costs no delay and
  // one last read follows the final pause. With 200000 us there are 1429 pauses, 200060 us in all,
  // and up to 1430 reads.
  for (UINT32 Waited = 0;; Waited += kTpmPollUs) {
    if ((MmioRead32(Address) & Mask) == Want) return TRUE;
    if (Waited >= TimeoutUs) return FALSE;
    MicroSecondDelay(kTpmPollUs);
  }
}

// Sends Length bytes of Message and takes a reply of at least Needed bytes
// whose result byte is 0. A shorter reply is a device error.
EFI_STATUS Exchange(ME_HOST_INTERFACE_PPI *Ppi, UINT32 *Message, UINT32 Length, UINT32 Room, UINT32 Needed) {
  // ReplyLength goes in as the room in Message and comes back as the size received. The reply
  // overwrites the request, so callers read their answer from Message[1], and Room must not exceed
  // the array's size.
  UINT32 ReplyLength = Room;
  EFI_STATUS Status = Ppi->SendAndReceive(0, Message, Length, &ReplyLength, kHostAddress, kMeAddress);
  if (EFI_ERROR(Status)) return Status;
  if (ReplyLength < Needed) return EFI_DEVICE_ERROR;
  // The result is the top byte of the first reply word. The requests leave that byte zero, so the
  // length check has to come first: after a too short reply the zero could be the request's own.
  if ((Message[0] >> 24) != 0) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

// Firmware-TPM hand-off ahead of memory-init done; a time-out ends it early.
VOID HandOffFirmwareTpm(UINT32 TpmValue, EFI_BOOT_MODE BootMode) {
  // The HOB is only written when the core could create it.
  ME_TPM_STATE_HOB_DATA *Data =
      static_cast<ME_TPM_STATE_HOB_DATA *>(BuildGuidHob(&gMeTpmStateHobGuid, sizeof(ME_TPM_STATE_HOB_DATA)));
  if (Data == NULL) return;
  Data->TpmValue = 0;
  Data->Reserved = 0;
  // The HOB is looked up again, and the values go into the first one with this GUID. TpmValue is
  // recorded before any waiting, so it stays in the HOB even when a later time-out ends the
  // hand-off.
  VOID *Hob = GetFirstGuidHob(&gMeTpmStateHobGuid);
  if (Hob == NULL) return;
  Data = static_cast<ME_TPM_STATE_HOB_DATA *>(GET_GUID_HOB_DATA(Hob));
  Data->TpmValue = TpmValue;
  Data->Reserved = 0;

  UINT32 Value = ReadHeciRegister64ByIoPorts();
  // All ones has the ready bit set as well, so it is tested separately and counts as not ready.
  // The loop then polls 643 times at 140 us, about 90 ms, before the hand-off is given up.
  if ((Value & HeciRegs::kFtpmReady) == 0 || Value == 0xFFFFFFFFu) {
    BOOLEAN Ready = FALSE;
    for (UINT32 Waited = 0; Waited < 90000; Waited += kTpmPollUs) {
      MicroSecondDelay(kTpmPollUs);
      Value = ReadHeciRegister64ByIoPorts();
      if (Value != 0xFFFFFFFFu && (Value & HeciRegs::kFtpmReady)) {
        Ready = TRUE;
        break;
      }
    }
    if (!Ready) return;
  }

  UINT32 Locality = MmioRead32(kTpmLocalityState);
  Data->LocalityState = Locality;
  // Access is requested unless the locality is assigned and the active-locality field reads zero.
  // The poll mask includes that field while the wanted value leaves it out, so the wait ends only
  // when the state is valid, assigned and shows zero there.
  if ((Locality & TpmRegs::kCrbActiveLocality) != 0 || (Locality & TpmRegs::kCrbLocalityAssigned) == 0) {
    MmioWrite32(kTpmLocalityControl, TpmRegs::kCrbRequestAccess);
    constexpr UINT32 kAssigned = TpmRegs::kCrbLocalityStateValid | TpmRegs::kCrbLocalityAssigned;
    if (!PollTpm(kTpmLocalityState, kAssigned | TpmRegs::kCrbActiveLocality, kAssigned, 750000)) return;
  }
  UINT32 Control = MmioRead32(kTpmControlStatus);
  if (Control & TpmRegs::kCrbStatusError) return;
  // An idle interface must be made ready before it takes data. The request bit is set here and the
  // poll waits for it to read back as zero.
  if (Control & TpmRegs::kCrbStatusIdle) {
    MmioWrite32(kTpmControlRequest, TpmRegs::kCrbCommandReady);
    if (!PollTpm(kTpmControlRequest, TpmRegs::kCrbCommandReady, 0, 200000)) return;
  }
  // The value has to be in the buffer before the start word is written, because the start is what
  // makes the other side take it.
  MmioWrite32(kTpmDataBuffer, TpmValue);
  // The start word as the engine's hand-off expects it: start, and bit 1 with it.
  MmioWrite32(kTpmControlStart, 3);
  // The start bit reading zero marks the end of the command. Go-idle is requested only after that
  // and only on an S3 resume; on other boot modes, or after a time-out, the interface is left as
  // it is.
  if (PollTpm(kTpmControlStart, TpmRegs::kCrbStart, 0, 200000) && BootMode == BOOT_ON_S3_RESUME) {
    MmioWrite32(kTpmControlRequest, TpmRegs::kCrbGoIdle);
  }
}

// The descriptor carries no interface: its installation is itself the signal. It must have static
// storage, because the PEI core keeps the pointer after SendMemoryInitDone returns.
CONST EFI_PEI_PPI_DESCRIPTOR mMemoryInitDoneSentDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gMeMemoryInitDoneSentPpiGuid, NULL};

}  // namespace

// ---- Functions of device 22 ---------------------------------------------------------------
VOID AssignHeciTemporaryBar(UINT32 Function, UINT32 Bar) {
  if (Function != 0 && Function != 1 && Function != 4) return;
  UINTN Cfg = HeciCfg(Function);
  // A device ID of 0xFFFF means that nothing answers at this function, so there is no BAR to
  // program.
  if (PciExpressRead16(Cfg + PCI_DEVICE_ID_OFFSET) == 0xFFFF) return;
  // Decoding is switched off while the two halves of the BAR change, so that the function never
  // claims a half-written address. It is switched on again once both are in place.
  PciExpressWrite8(Cfg + PCI_COMMAND_OFFSET, 0);
  PciExpressWrite32(Cfg + HeciRegs::kBar0Low, Bar | 1);
  PciExpressWrite32(Cfg + HeciRegs::kBar0High, 0);
  PciExpressWrite8(Cfg + PCI_COMMAND_OFFSET, EFI_PCI_COMMAND_MEMORY_SPACE);
}

// Brings a HECI function out of D0i3 through its MMIO control register. It does nothing when the
// function is absent or has no BAR, so the BAR has to be assigned first.
VOID ExitHeciD0i3(UINT32 Function) {
  UINTN Cfg = HeciCfg(Function);
  if (PciExpressRead16(Cfg + PCI_DEVICE_ID_OFFSET) == 0xFFFF || !BarAssigned(Cfg)) return;
  UINT8 Command = PciExpressRead8(Cfg + PCI_COMMAND_OFFSET);
  if ((Command & EFI_PCI_COMMAND_MEMORY_SPACE) == 0) {
    PciExpressWrite8(Cfg + PCI_COMMAND_OFFSET, Command | EFI_PCI_COMMAND_MEMORY_SPACE);
  }
  // Only the low half of the BAR enters the address, so the register is reachable only with a BAR
  // below 4 GB.
  UINT32 Control = (PciExpressRead32(Cfg + HeciRegs::kBar0Low) & ~HeciRegs::kBarFlagsMask) + HeciRegs::kD0i3Control;
  UINT32 Value = MmioRead32(Control);
  if (Value & HeciRegs::kD0i3) {
    // A pending transition is given time to finish before the bit is cleared, and the new one
    // after it. Each wait is bounded at 5000 polls of 1 ms, about 5 seconds.
    for (UINT32 Wait = 0; Wait < 5000 && (MmioRead32(Control) & HeciRegs::kD0i3Busy); Wait++) MicroSecondDelay(1000);
    MmioWrite32(Control, Value & ~HeciRegs::kD0i3);
    for (UINT32 Wait = 0; Wait < 5000 && (MmioRead32(Control) & HeciRegs::kD0i3Busy); Wait++) MicroSecondDelay(1000);
  }
  // Puts the command register back as found, so memory decoding is off again if it was turned on
  // only for this access.
  PciExpressWrite8(Cfg + PCI_COMMAND_OFFSET, Command);
}

// Sets the D0i3 bit without waiting for the transition. A function that is absent or whose kHidm
// register is not zero is left untouched. Unlike ExitHeciD0i3, the command register is not
// restored: memory decoding ends up off and bus mastering stays on.
VOID EnterHeciD0i3(UINT32 Function) {
  UINTN Cfg = HeciCfg(Function);
  if (PciExpressRead16(Cfg + PCI_DEVICE_ID_OFFSET) == 0xFFFF || PciExpressRead32(Cfg + HeciRegs::kHidm) != 0) return;
  PciExpressOr8(Cfg + PCI_COMMAND_OFFSET, EFI_PCI_COMMAND_MEMORY_SPACE | EFI_PCI_COMMAND_BUS_MASTER);
  if (BarAssigned(Cfg)) {
    MmioOr32((PciExpressRead32(Cfg + HeciRegs::kBar0Low) & ~HeciRegs::kBarFlagsMask) + HeciRegs::kD0i3Control,
             HeciRegs::kD0i3);
  }
  PciExpressAnd8(Cfg + PCI_COMMAND_OFFSET, (UINT8)~EFI_PCI_COMMAND_MEMORY_SPACE);
}

VOID SetMeFunctionEnable(UINT32 Function, BOOLEAN Enable) {
  BOOLEAN LowPower = GetPchSeries() == PCH_SERIES_LOW_POWER;
  switch (Function) {
    case 0:
    case 1:
    case 4: {
      // The PSF numbers the three HECI functions in sequence: function 0 is index 1, function 1 is
      // index 2 and function 4 is index 3.
      UINT32 PsfIndex = (Function == 0) ? 1 : (Function == 1) ? 2 : 3;
      if (Enable) {
        // The order mirrors itself. The D0i3 steps go through configuration space, so the function
        // is enabled on the PSF before the exit, and the entry is made before the PSF disables it.
        EnableMeFunctionOnPsf(PsfIndex);
        ExitHeciD0i3(Function);
      } else {
        EnterHeciD0i3(Function);
        DisableMeFunctionOnPsf(PsfIndex);
      }
      break;
    }
    case 2:
    case 3: {
      UINT16 Register = (Function == 2) ? (LowPower ? PsfRegs::kPsf1MeFunction2LowPower : PsfRegs::kPsf1MeFunction2HighEnd)
                                        : (LowPower ? PsfRegs::kPsf1MeFunction3LowPower : PsfRegs::kPsf1MeFunction3HighEnd);
      if (Enable) {
        SidebandAndThenOr32(PchPid::kPsf1, Register, ~PsfRegs::kFunctionDisableBit, 0);
      } else {
        // The disable request is written to the function's own configuration space, so it must
        // come before the PSF bit that takes the function away.
        PciExpressWrite32(HeciCfg(Function) + HeciRegs::kDisableRequest, HeciRegs::kDisableRequestValue);
        SidebandOr32(PchPid::kPsf1, Register, PsfRegs::kFunctionDisableBit);
      }
      break;
    }
    default: break;
  }
}

EFI_STATUS ConfigureMeDevices(VOID) {
  VOID *Table = NULL;
  EFI_STATUS Status = PeiServicesLocatePpi(&gSiliconInitPolicyPpiGuid, 0, NULL, &Table);
  if (EFI_ERROR(Status)) return Status;
  VOID *Block = NULL;
  Status = LookupPolicyBlock(Table, &gMePreMemConfigGuid, &Block);
  // Without the block there are no temporary BARs to give, and the optional
  // functions stay hidden.
  if (!EFI_ERROR(Status) && Block != NULL) {
    // The BARs come before the enabling below, because ExitHeciD0i3 returns early for a function
    // without one.
    AssignHeciTemporaryBar(0, PolicyRead32(Block, 32));
    AssignHeciTemporaryBar(1, PolicyRead32(Block, 36));
    AssignHeciTemporaryBar(4, PolicyRead32(Block, 40));
  } else {
    Block = NULL;
  }
  // Flags of 0 stand for a missing block and leave functions 2 and 3 disabled. Functions 0 and 4
  // are enabled regardless, and a failed lookup is still reported through the returned status.
  UINT32 Flags = (Block != NULL) ? PolicyRead32(Block, 28) : 0;
  SetMeFunctionEnable(0, TRUE);
  // Function 1 is decided by a block fetched after function 0 is enabled, not by Flags. With no
  // block it is disabled.
  VOID *Fresh = GetMePolicyBlock();
  SetMeFunctionEnable(1, (Fresh != NULL && (PolicyRead32(Fresh, 28) & BIT14)) ? TRUE : FALSE);
  SetMeFunctionEnable(4, TRUE);
  SetMeFunctionEnable(3, (Flags & BIT15) ? TRUE : FALSE);
  SetMeFunctionEnable(2, (Flags & BIT16) ? TRUE : FALSE);
  return Status;
}

// ---- Messages ---------------------------------------------------------------------------------
EFI_STATUS SendMemoryInitDoneMessage(UINT32 Data, UINT8 *BiosAction) {
  ME_HOST_INTERFACE_PPI *Ppi = LocateMePpi();
  if (Ppi == NULL) return EFI_NOT_FOUND;
  UINT32 Message[2] = {0x000001F0u, Data};
  // Eight bytes go out, the header and Data. The reply needs at least 5: the 4 header bytes and
  // the action byte, which is the low byte of Message[1].
  EFI_STATUS Status = Exchange(Ppi, Message, 8, 8, 5);
  if (EFI_ERROR(Status)) return Status;
  if (BiosAction != NULL) *BiosAction = (UINT8)Message[1];
  return EFI_SUCCESS;
}

EFI_STATUS QueryMeResetRequest(UINT8 *ResetRequested) {
  ME_HOST_INTERFACE_PPI *Ppi = LocateMePpi();
  if (Ppi == NULL) return EFI_NOT_FOUND;
  UINT32 Message[2] = {0x000001F1u, 0};
  EFI_STATUS Status = Exchange(Ppi, Message, 8, 8, 5);
  if (EFI_ERROR(Status)) return Status;
  // ResetRequested is only ever set, never cleared, so the caller must start it at 0 to tell the
  // two answers apart.
  if ((Message[1] & BIT0) && ResetRequested != NULL) *ResetRequested = 1;
  return EFI_SUCCESS;
}

EFI_STATUS QueryMeHsioTableId(UINT16 *TableId) {
  ME_HOST_INTERFACE_PPI *Ppi = LocateMePpi();
  if (Ppi == NULL) return EFI_NOT_FOUND;
  UINT32 Message[2] = {0x000001F2u, 0};
  // The request is the header alone, 4 bytes. The reply needs 6, the header and a 16-bit id.
  EFI_STATUS Status = Exchange(Ppi, Message, 4, 8, 6);
  if (EFI_ERROR(Status)) return Status;
  if (TableId != NULL) *TableId = (UINT16)Message[1];
  return EFI_SUCCESS;
}

EFI_STATUS RequestMeGlobalReset(VOID) {
  PostCode(0x0E06);
  ME_HOST_INTERFACE_PPI *Ppi = LocateMePpi();
  if (Ppi == NULL) {
    PostCode(0x0EA6);
    return EFI_NOT_FOUND;
  }
  UINT32 Mode = 0;
  // The request is sent only when the mode can be read and is normal. Failure to read it and any
  // other mode both give EFI_UNSUPPORTED.
  if (EFI_ERROR(Ppi->GetMeMode(&Mode)) || Mode != ME_MODE_NORMAL) {
    PostCode(0x0E86);
    return EFI_UNSUPPORTED;
  }
  UINT32 Message[2] = {0x00000B00u, 0x0102u};  // byte 4 = 2, byte 5 = 1
  UINT32 ReplyLength = 4;
  // Six bytes are sent, the header and the two bytes of the second word. Success means only that
  // the engine accepted the request; nothing here waits for the reset.
  EFI_STATUS Status = Ppi->SendAndReceive(0, Message, 6, &ReplyLength, kHostAddress, kMeAddress);
  if (EFI_ERROR(Status)) {
    PostCode(0x0EC6);
    return Status;
  }
  if (ReplyLength < 4 || (Message[0] >> 24) != 0) {
    PostCode(0x0EE6);
    return EFI_DEVICE_ERROR;
  }
  PostCode(0x0E26);
  return EFI_SUCCESS;
}

// ---- DRAM initialization services ----------------------------------------------------------------
EFI_STATUS WaitMeMemoryValid(UINT8 *TrainingRequired) {
  if (TrainingRequired == NULL) return EFI_INVALID_PARAMETER;
  if (ProbeMeFirmware() == 2) {
    *TrainingRequired = 1;
    return EFI_SUCCESS;
  }
  VOID *Table = NULL;
  PeiServicesLocatePpi(&gSiliconInitPolicyPpiGuid, 0, NULL, &Table);
  UINT32 Status2 = PciExpressRead32(HeciCfg(0) + HeciRegs::kFwsts2);
  // All ones means that the register does not answer; the bit tests below would take it for every
  // flag at once.
  if (Status2 == 0xFFFFFFFFu) return EFI_SUCCESS;
  VOID *Block = NULL;
  EFI_STATUS Status = (Table != NULL) ? LookupPolicyBlock(Table, &gMePreMemConfigGuid, &Block) : EFI_NOT_FOUND;
  UINT32 Flags = (!EFI_ERROR(Status) && Block != NULL) ? PolicyRead32(Block, 28) : 0;
  UINT32 Polls = 0;
  while ((Status2 & HeciRegs::kFwsts2MemoryValid) == 0) {
    // BIT9 of the policy flags drops the wait: if the first read does not show valid memory,
    // training is asked for at once.
    if (Polls >= 50 || (Flags & BIT9)) {
      *TrainingRequired = 1;
      return Status;
    }
    MicroSecondDelay(1000);
    Polls++;
    Status2 = PciExpressRead32(HeciCfg(0) + HeciRegs::kFwsts2);
  }
  // A valid bit first seen on the 50th poll also leaves the loop, but it is treated like a
  // time-out.
  if (Polls >= 50) {
    *TrainingRequired = 1;
    return Status;
  }
  // A reset request takes precedence over a training request: with both bits set the warm reset is
  // issued and TrainingRequired stays untouched.
  if (Status2 & HeciRegs::kFwsts2ResetRequest) {
    PciExpressWrite8(PchPci::kPmc + PmcRegs::kGenPmCon2, 0);
    Status = PchResetByAction(ME_RESET_ACTION_WARM);
  }
  if ((Status2 & HeciRegs::kFwsts2TrainingNeeded) && (Status2 & HeciRegs::kFwsts2ResetRequest) == 0) {
    *TrainingRequired = 1;
  }
  return Status;
}

EFI_STATUS SendMemoryInitDone(UINT8 InitStatus, UINT32 TpmValue) {
  PostCode(0x0E01);
  EFI_BOOT_MODE BootMode = BOOT_WITH_FULL_CONFIGURATION;
  PeiServicesGetBootMode(&BootMode);
  VOID *Table = NULL;
  EFI_STATUS Status = PeiServicesLocatePpi(&gSiliconInitPolicyPpiGuid, 0, NULL, &Table);
  if (EFI_ERROR(Status)) {
    PostCode(0x0E81);
    return Status;
  }
  UINT32 Status1 = PciExpressRead32(HeciCfg(0) + HeciRegs::kFwsts1);
  UINT32 Mode = (Status1 >> HeciRegs::kModeShift) & HeciRegs::kFieldMask;
  UINT32 Error = (Status1 >> HeciRegs::kErrorShift) & HeciRegs::kFieldMask;
  VOID *Block = FindPolicyBlockIn(Table, &gMePreMemConfigGuid);
  UINT32 Flags = (Block != NULL) ? PolicyRead32(Block, 28) : 0;
  // With BIT10 clear, which includes a missing block, or with the engine in debug mode, nothing is
  // sent and the PPI is not installed, yet the caller gets success.
  if ((Flags & BIT10) == 0 || Mode == HeciRegs::kModeDebug) {
    PostCode(0x0E21);
    return EFI_SUCCESS;
  }
  // The hand-off must precede the message below. It is skipped when InitStatus is 1, when the
  // engine reports an error, or unless all the kTpmPollSkip bits are set.
  if (ProbeMeFirmware() != 2 && Error == 0 && (MmioRead32(kTxtFtpmRegister) & TxtRegs::kTpmPollSkip) == TxtRegs::kTpmPollSkip &&
      InitStatus != 1) {
    HandOffFirmwareTpm(TpmValue, BootMode);
  }
  UINT32 MeSegLow = PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, HostBridgeRegs::kMeSegBase));
  UINT32 MeSegHigh = PciExpressRead32(PCI_EXPRESS_LIB_ADDRESS(0, 0, 0, HostBridgeRegs::kMeSegBaseHigh));
  UINT64 MeSeg = ((UINT64)MeSegHigh << 32) | MeSegLow;
  // The override is stored plus one so that 0 can mean none: a field of 3 reports status 2.
  // Without it the low seven bits of InitStatus are used.
  UINT32 Override = (Flags >> 1) & 0xFF;
  UINT32 Reported = (Override != 0) ? (Override - 1) : (InitStatus & 0x7Fu);
  // The low 16 bits take the segment base in megabytes. A base of 0x7F000000 gives 0x7F0, so with
  // a reported status of 0 the word is 0x100007F0, and with status 2 it is 0x120007F0.
  UINT32 Data = ((UINT32)(MeSeg >> 20) & 0xFFFFu) | 0x10000000u | (Reported << 24);
  UINT8 Action = 0;
  EFI_STATUS SendStatus = SendMemoryInitDoneMessage(Data, &Action);
  (VOID) PciExpressRead32(HeciCfg(0) + HeciRegs::kFwsts2);
  if (!EFI_ERROR(SendStatus)) {
    // Only the three known actions lead to a reset; any other value lets the boot go on.
    if (Action == ME_RESET_ACTION_WARM || Action == ME_RESET_ACTION_COLD || Action == ME_RESET_ACTION_GLOBAL) {
      PchResetByAction(Action);
    }
  }
  // The PPI is installed and success returned even when the message failed, so only the POST code
  // tells the outcomes apart: 0x0EA1 for a failure, 0x0E21 otherwise.
  PeiServicesInstallPpi(&mMemoryInitDoneSentDescriptor);
  PostCode(EFI_ERROR(SendStatus) ? 0x0EA1 : 0x0E21);
  return EFI_SUCCESS;
}
