/** @file
  Processor and system-agent overclocking: ring ratios, the power-control
  unit's values, per-domain ratio and voltage through the overclocking
  mailbox, each voltage/frequency change guarded by the watchdog, and the
  reset the management engine asks for after a clock change.
**/
#include "SiliconInit.h"
#include "CpuPreMem.h"

#include <Library/CpuLib.h>
#include <Library/PeiServicesLib.h>

namespace {

using namespace CpuMailboxRegs;

// NULL means no watchdog is installed; callers then carry on without one.
PCH_WATCHDOG_PPI *LocateWatchdog() {
  PCH_WATCHDOG_PPI *Watchdog = NULL;
  if (EFI_ERROR(PeiServicesLocatePpi(&gPchWatchdogPpiGuid, 0, NULL, reinterpret_cast<VOID **>(&Watchdog)))) {
    return NULL;
  }
  return Watchdog;
}

// Arms the watchdog before a change that may hang the processor; a later
// stage stops it, or it resets the platform.
VOID GuardChange() {
  PCH_WATCHDOG_PPI *Watchdog = LocateWatchdog();
  if (Watchdog != NULL) Watchdog->StartWithTimeout(OC_WATCHDOG_SECONDS);
}

// Builds only the interface half of the request. Request.Data travels separately, as the data
// argument of MailboxRead or MailboxWrite.
UINT32 OcCommand(const OC_MAILBOX_REQUEST &Request) {
  return (UINT32)Request.Command | ((UINT32)Request.Param1 << kOcParam1Shift) | ((UINT32)Request.Param2 << kOcParam2Shift);
}

// Reads an overclocking setting by command (no parameters); TRUE with its
// data word when the mailbox answered with status 0.
BOOLEAN OcRead(UINT32 CommandId, UINT32 *Data) {
  // Data is cleared as well because MailboxRead sends its content as the request word on this
  // mailbox.
  UINT32 Status = 1;
  *Data = 0;
  return !EFI_ERROR(MailboxRead(MAILBOX_TYPE_OC, CommandId, Data, &Status)) && Status == 0;
}

// Best effort: neither the EFI status nor the mailbox status reaches the caller, so a refused
// write does not stop the sequence.
VOID OcWrite(UINT32 CommandId, UINT32 Data) {
  UINT32 Status = 0;
  MailboxWrite(MAILBOX_TYPE_OC, CommandId, Data, &Status);
}

// Applies Wanted to its domain when the domain can be overclocked and its
// current settings differ. Returns the status of the mailbox calls and sets
// *Changed when a write was made (after the watchdog was armed).
EFI_STATUS ApplyDomain(const OC_VF_SETTINGS &Wanted, BOOLEAN *Changed) {
  *Changed = FALSE;
  // DomainId is the input and the capability flags start as FALSE, since the query fills them only
  // when the mailbox answers with status 0.
  OC_DOMAIN_CAPS Caps = {0, FALSE, FALSE, FALSE, Wanted.DomainId};
  UINT32 MailboxStatus = 1;
  EFI_STATUS Status = QueryOcDomainCaps(&Caps, &MailboxStatus);
  // A nonzero mailbox status also ends here, but with the EFI status of a call that completed. The
  // caller therefore sees success with *Changed still FALSE.
  if (EFI_ERROR(Status) || MailboxStatus != 0) return Status;
  // One of the three abilities is enough to go on; the settings are then written as a whole, not
  // trimmed to what the domain can do.
  if (!Caps.CanSetRatio && !Caps.CanOverrideVoltage && !Caps.CanOffsetVoltage) return EFI_SUCCESS;
  OC_VF_SETTINGS Current = {0, 0, 0, 0, Wanted.DomainId};
  MailboxStatus = 1;
  Status = ReadOcVfSettings(&Current, &MailboxStatus);
  if (EFI_ERROR(Status) || MailboxStatus != 0) return Status;
  // Both sides are in millivolts, the current one after decoding from mailbox units. Skipping an
  // equal setting avoids arming the watchdog and rewriting the voltage for nothing.
  if (OcVfSettingsEqual(&Current, &Wanted)) return EFI_SUCCESS;
  // Must come before the write: a processor that hangs on the new voltage could not arm it
  // afterwards. *Changed is also set first, so it reports an attempted write even if the mailbox
  // then returns an error.
  GuardChange();
  *Changed = TRUE;
  return WriteOcVfSettings(&MailboxStatus, Wanted);
}

// The CPU overclocking block of the table, or NULL when it is missing or too short.
const CPU_OVERCLOCK_PREMEM_CONFIG *FindCpuOverclockBlock(VOID *PolicyTable) {
  VOID *Block = NULL;
  if (PolicyTable == NULL || EFI_ERROR(LookupPolicyBlock(PolicyTable, &gCpuOverclockPreMemConfigGuid, &Block)) ||
      Block == NULL) {
    return NULL;
  }
  const CPU_OVERCLOCK_PREMEM_CONFIG *Config = static_cast<const CPU_OVERCLOCK_PREMEM_CONFIG *>(Block);
  // The size test guarantees that every field the callers read lies inside the block.
  return Config->Header.BlockSize < sizeof(CPU_OVERCLOCK_PREMEM_CONFIG) ? NULL : Config;
}

// Step 2.3: the power-control unit's values. TRUE when one was changed.
BOOLEAN ApplyPcuValues(const CPU_OVERCLOCK_PREMEM_CONFIG *Config) {
  UINT32 Flags = Config->Flags;
  // Worked example: 0x207185 unpacks to 5, 6, 7 and 8. Slots 1 to 6 then hold 5, 6, 5, 7, 7, 8 for
  // indices 1, 2, 1, 4, 4, 6. Slot 0 comes from bits 3-8 of the flags instead.
  UINT32 Packed = Config->PcuValues;
  // Value and the index in the command for each of the seven slots; slots 3
  // and 5 repeat the requests of slots 1 and 4.
  const UINT32 Values[7] = {(Flags >> 3) & 0x3F,    Packed & 0x3F,         (Packed >> 6) & 0x3F,
                            Packed & 0x3F,          (Packed >> 12) & 0x3F, (Packed >> 12) & 0x3F,
                            (Packed >> 18) & 0x3F};
  const UINT32 CommandIndex[7] = {0, 1, 2, 1, 4, 4, 6};
  // On this one model and stepping only slot 0 is handled; the packed values are ignored.
  UINT32 Count = (GetCpuFamilyModel() == 0x906E0 && GetCpuStepping() == 0xB) ? 1 : 7;
  BOOLEAN ResetNeeded = FALSE;
  for (UINT32 Slot = 0; Slot < Count; Slot++) {
    UINT32 ReadCommand = PcuReadValue(CommandIndex[Slot]);
    UINT32 WriteCommand = PcuWriteValue(CommandIndex[Slot]);
    UINT32 Data = 0, Status = 1;
    // A slot that cannot be read is skipped and the rest still run.
    if (EFI_ERROR(MailboxRead(MAILBOX_TYPE_PCU, ReadCommand, &Data, &Status)) || Status != 0) continue;
    // An equal value needs no write and so no reset. This also lets the repeated slots 3 and 5
    // pass without a second write once the unit reads back what slots 1 and 4 wrote.
    if (Data == Values[Slot]) continue;
    // Status is 0 after the successful read, so it is set back to a failing value before the
    // write.
    Status = 1;
    // Only an accepted write asks for a reset; a refused one would otherwise cost a reset that
    // changes nothing.
    if (!EFI_ERROR(MailboxWrite(MAILBOX_TYPE_PCU, WriteCommand, Values[Slot], &Status)) && Status == 0) {
      ResetNeeded = TRUE;
    }
  }
  return ResetNeeded;
}

}  // namespace

// ---- Conversions ----------------------------------------------------------------------------
VOID ScaleVoltageTarget(UINT16 Value, UINT16 *Result, UINT8 Direction) {
  // Direction 0 turns millivolts into units of 1/1024 volt and direction 1 turns them back. Zero
  // stays zero, and any other direction also gives 0.
  if (Result == NULL) return;
  *Result = 0;
  if (Value == 0) return;
  if (Direction == 0) {
    UINT32 V = Value > OC_VOLTAGE_TARGET_MAX ? OC_VOLTAGE_TARGET_MAX : Value;
    // Integer division plus a remainder test does the rounding: 1200 mV gives 1228 remainder 800,
    // so 1229 units. An input of 4000 mV gives 4096, one more than the field holds, so the limit
    // is applied again after scaling.
    UINT32 Units = V * 1024 / 1000 + ((V * 1024 % 1000) >= 500 ? 1 : 0);
    // The field holds 12 bits: a larger target would spill into the mode bit.
    *Result = (UINT16)(Units > OC_VOLTAGE_TARGET_MAX ? OC_VOLTAGE_TARGET_MAX : Units);
  } else if (Direction == 1) {
    // The way back for the same example: 1229 * 1000 / 1024 is 1200 with remainder 200, so 1200 mV
    // returns.
    UINT32 V = Value;
    *Result = (UINT16)(V * 1000 / 1024 + ((V * 1000 % 1024) >= 500 ? 1 : 0));
  }
}

// Signed counterpart of ScaleVoltageTarget with the same directions, but the two directions expect
// different forms of a negative number: a normal INT16 going in, the raw mailbox field coming
// back.
VOID ScaleVoltageOffset(INT16 Value, INT16 *Result, UINT8 Direction) {
  if (Result == NULL) return;
  *Result = 0;
  if (Value == 0) return;
  if (Direction == 0) {
    BOOLEAN Negative = Value < 0;
    // Widened to 32 bits before negation, because -32768 has no positive INT16. Working on the
    // magnitude makes rounding symmetric: 100 and -100 mV become 102 and -102 units.
    UINT32 Magnitude = Negative ? (UINT32)(-(INT32)Value) : (UINT32)Value;
    // Larger offsets are cut to the limit rather than rejected, so -600 mV is sent as -500 mV,
    // which is -512 units.
    if (Magnitude > OC_VOLTAGE_OFFSET_MAX_MV) Magnitude = OC_VOLTAGE_OFFSET_MAX_MV;
    UINT32 Units = Magnitude * 1024 / 1000 + ((Magnitude * 1024 % 1000) >= 500 ? 1 : 0);
    *Result = Negative ? (INT16)(-(INT32)Units) : (INT16)Units;
  } else if (Direction == 1) {
    // The raw field is not sign-extended, so its sign sits in kVfOffsetSign and the INT16 itself
    // looks positive. Testing Value < 0 here would miss negative offsets.
    BOOLEAN Negative = (Value & kVfOffsetSign) != 0;
    // Negating and masking off the sign recovers the magnitude: the field for -102 units gives
    // 102. That scales to 99 remainder 624, rounds up to 100, and the sign is put back as -100 mV.
    UINT32 Magnitude = Negative ? ((UINT32)(-(INT32)Value) & (kVfOffsetSign - 1)) : (UINT32)(UINT16)Value;
    UINT32 Millivolts = Magnitude * 1000 / 1024 + ((Magnitude * 1000 % 1024) >= 500 ? 1 : 0);
    *Result = Negative ? (INT16)(-(INT32)Millivolts) : (INT16)Millivolts;
  }
}

// Packs ratio, target, mode and offset into one word. Negative offsets are cut to the field width
// in two's complement, the form DecodeOcVfData passes back to ScaleVoltageOffset. The domain is
// not part of the word; it travels as parameter 1.
UINT32 EncodeOcVfData(CONST OC_VF_SETTINGS *Settings) {
  UINT16 Target = 0;
  INT16 Offset = 0;
  ScaleVoltageTarget(Settings->TargetMillivolts, &Target, 0);
  ScaleVoltageOffset(Settings->OffsetMillivolts, &Offset, 0);
  return (UINT32)Settings->MaxRatio | ((UINT32)(Target & kVfTargetMask) << kVfTargetShift) |
         ((UINT32)(Settings->VoltageMode & 1) << kVfModeShift) | (((UINT32)(UINT16)Offset & kVfOffsetMask) << kVfOffsetShift);
}

// Inverse of EncodeOcVfData. DomainId is left as the caller set it, because the word does not
// carry it.
VOID DecodeOcVfData(UINT32 Data, OC_VF_SETTINGS *Settings) {
  Settings->MaxRatio = (UINT8)(Data & kVfRatioMask);
  ScaleVoltageTarget((UINT16)((Data >> kVfTargetShift) & kVfTargetMask), &Settings->TargetMillivolts, 1);
  Settings->VoltageMode = (UINT8)((Data >> kVfModeShift) & 1);
  ScaleVoltageOffset((INT16)((Data >> kVfOffsetShift) & kVfOffsetMask), &Settings->OffsetMillivolts, 1);
}

// DomainId takes part too, so equal voltages of two different domains do not match. A byte
// comparison would also take in the struct's padding, whose content is undefined.
BOOLEAN OcVfSettingsEqual(CONST OC_VF_SETTINGS *A, CONST OC_VF_SETTINGS *B) {
  return A->MaxRatio == B->MaxRatio && A->VoltageMode == B->VoltageMode &&
         A->TargetMillivolts == B->TargetMillivolts && A->OffsetMillivolts == B->OffsetMillivolts &&
         A->DomainId == B->DomainId;
}

// ---- Mailbox requests -------------------------------------------------------------------------
VOID BuildOcRequest(CONST VOID *Input, OC_MAILBOX_REQUEST *Output, UINT32 CommandId) {
  // All fields are cleared before the switch, so an unknown command leaves a zero request instead
  // of stack content. With a NULL Input a known command is still set, with parameters and data at
  // 0, which for the domain commands means the core.
  if (Output == NULL) return;
  Output->Data = 0;
  Output->Command = 0;
  Output->Param1 = 0;
  Output->Param2 = 0;
  Output->Reserved = 0;
  switch (CommandId) {
    case kOcReadCapabilities:
      if (Input != NULL) Output->Param1 = static_cast<const OC_DOMAIN_CAPS *>(Input)->DomainId;
      break;
    case kOcCommand02:
      if (Input != NULL) Output->Param2 = *static_cast<const UINT8 *>(Input);
      break;
    case kOcReadVoltageFrequency:
      if (Input != NULL) Output->Param1 = static_cast<const OC_VF_SETTINGS *>(Input)->DomainId;
      break;
    case kOcWriteVoltageFrequency:
      if (Input != NULL) {
        const OC_VF_SETTINGS *Settings = static_cast<const OC_VF_SETTINGS *>(Input);
        Output->Data = EncodeOcVfData(Settings);
        Output->Param1 = Settings->DomainId;
      }
      break;
    case kOcWrite1B:
      if (Input != NULL) Output->Data = *static_cast<const UINT32 *>(Input);
      break;
    case kOcCommand03:
    case kOcRead1A:
      break;
    default:
      return;  // not a request this module builds: all zero
  }
  // Set last, so the default branch can return with the command still 0.
  Output->Command = (UINT8)CommandId;
}

// Caps is input and output: DomainId selects the domain and the other fields receive the answer.
// They change only when both the EFI status and *Status are good, so a caller must preset them and
// check both.
EFI_STATUS QueryOcDomainCaps(OC_DOMAIN_CAPS *Caps, UINT32 *Status) {
  if (Caps == NULL || Status == NULL) return EFI_INVALID_PARAMETER;
  OC_MAILBOX_REQUEST Request;
  BuildOcRequest(Caps, &Request, kOcReadCapabilities);
  UINT32 Data = Request.Data;
  EFI_STATUS Result = MailboxRead(MAILBOX_TYPE_OC, OcCommand(Request), &Data, Status);
  if (!EFI_ERROR(Result) && *Status == 0) {
    Caps->RatioCeiling = (UINT8)(Data & kOcCapsRatioCeilingMask);
    Caps->CanSetRatio = (Data & kOcCapsSetRatio) ? TRUE : FALSE;
    Caps->CanOverrideVoltage = (Data & kOcCapsOverrideVoltage) ? TRUE : FALSE;
    Caps->CanOffsetVoltage = (Data & kOcCapsOffsetVoltage) ? TRUE : FALSE;
  }
  return Result;
}

// Follows the pattern of QueryOcDomainCaps: DomainId goes in, and the remaining fields are
// replaced only on a complete success.
EFI_STATUS ReadOcVfSettings(OC_VF_SETTINGS *Settings, UINT32 *Status) {
  if (Settings == NULL || Status == NULL) return EFI_INVALID_PARAMETER;
  OC_MAILBOX_REQUEST Request;
  BuildOcRequest(Settings, &Request, kOcReadVoltageFrequency);
  UINT32 Data = Request.Data;
  EFI_STATUS Result = MailboxRead(MAILBOX_TYPE_OC, OcCommand(Request), &Data, Status);
  if (!EFI_ERROR(Result) && *Status == 0) DecodeOcVfData(Data, Settings);
  return Result;
}

// Writes without checking capabilities, comparing or arming the watchdog. ApplyDomain does those
// first; any other caller must see that the watchdog is already running.
EFI_STATUS WriteOcVfSettings(UINT32 *Status, OC_VF_SETTINGS Settings) {
  OC_MAILBOX_REQUEST Request;
  BuildOcRequest(&Settings, &Request, kOcWriteVoltageFrequency);
  return MailboxWrite(MAILBOX_TYPE_OC, OcCommand(Request), Request.Data, Status);
}

// ---- The processor's part -------------------------------------------------------------------
EFI_STATUS CpuOverclockInit(VOID *PolicyTable) {
  PostCode(0x0C26);
  const CPU_OVERCLOCK_PREMEM_CONFIG *Config = FindCpuOverclockBlock(PolicyTable);
  // A missing, short or disabled block is not an error: the processor keeps its settings and the
  // boot goes on.
  if (Config == NULL || (Config->Flags & BIT0) == 0) return EFI_SUCCESS;
  UINT32 Flags = Config->Flags;

  // Ring ratio limits.
  if (Config->RingMaxRatio != 0 || Config->RingMinRatio != 0) {
    // Read, modify, write: a ratio of 0 in the policy means leave that limit alone, and the
    // register's other bits are kept.
    UINT64 Ring = AsmReadMsr64(CpuMsr::kRingRatioLimit);
    if (Config->RingMaxRatio != 0) {
      Ring = (Ring & ~CpuMsr::kRingRatioMaxMask) | (Config->RingMaxRatio & CpuMsr::kRingRatioMaxMask);
    }
    if (Config->RingMinRatio != 0) {
      Ring = (Ring & ~CpuMsr::kRingRatioMinMask) |
             (((UINT64)Config->RingMinRatio << CpuMsr::kRingRatioMinShift) & CpuMsr::kRingRatioMinMask);
    }
    AsmWriteMsr64(CpuMsr::kRingRatioLimit, Ring);
  }

  UINT32 Data = 0;
  UINT32 Bit20 = (Flags >> 20) & 1;
  // The mailbox holds the inverse of the policy bit, so equality means it must change. With the
  // flag at 1 and reply bit 1 set, 0 is written; with the flag at 0 and the reply bit clear, 2 is
  // written. Already opposite bits need no write.
  if (OcRead(kOcRead18, &Data) && ((Data >> 1) & 1) == Bit20) OcWrite(kOcWrite19, (Bit20 ^ 1) << 1);

  // The need for a reset is only remembered here, so the remaining mailbox work is done before the
  // reset is taken.
  BOOLEAN ResetNeeded = ApplyPcuValues(Config);

  // Two 5-bit values with bit 14 between them, which belongs to the separate write below. In the
  // mailbox word they sit next to each other: 3 and 4 become 0x60 | 0x1000 = 0x1060.
  UINT32 First = (Flags >> 9) & 0x1F, Second = (Flags >> 15) & 0x1F;
  if (OcRead(kOcRead1A, &Data) && (((Data >> 5) & 0x1F) != First || ((Data >> 10) & 0x1F) != Second)) {
    OcWrite(kOcWrite1B, (First << 5) | (Second << 10));
  }
  // Sent on each enabled boot without reading first; flag bit 14 moves to bit 2 of the data word.
  OcWrite(kOcWrite15, ((Flags >> 14) & 1) << 2);

  // Core, then the ring with the same voltage and its own ratio.
  OC_VF_SETTINGS Wanted;
  Wanted.MaxRatio = Config->CoreMaxRatio;
  Wanted.VoltageMode = (UINT8)((Flags >> 2) & 1);
  // The policy holds a target for each voltage mode, and the mode bit decides which one is sent.
  Wanted.TargetMillivolts = Wanted.VoltageMode ? Config->CoreTargetMode1 : Config->CoreTargetMode0;
  Wanted.OffsetMillivolts = Config->CoreOffsetMillivolts;
  Wanted.DomainId = OC_DOMAIN_CORE;
  BOOLEAN Changed = FALSE;
  EFI_STATUS Status = ApplyDomain(Wanted, &Changed);
  // The ring is written only after a core write, so it runs under the watchdog ApplyDomain has
  // just armed. It reuses the core's mode, target and offset, and its status replaces the core's.
  if (Changed) {
    Wanted.MaxRatio = Config->RingMaxRatio;
    Wanted.DomainId = OC_DOMAIN_RING;
    UINT32 MailboxStatus = 0;
    Status = WriteOcVfSettings(&MailboxStatus, Wanted);
  }

  if (ResetNeeded) {
    // The unit takes its new values only from reset.
    PostCode(0x0C27);
    // Returns only if the reset is refused, for example when the attempt limit is reached; the
    // boot then continues with the status of the voltage step.
    RequestSettingReset(1);
  }
  return Status;
}

// ---- The system agent's part ----------------------------------------------------------------
VOID HandleMeResetRequest(VOID) {
  UINT32 FamilyModel = GetCpuFamilyModel();
  // These two models never query the engine or reset here.
  if (FamilyModel == 0x406E0 || FamilyModel == 0x806E0) return;
  PCH_WATCHDOG_PPI *Watchdog = LocateWatchdog();
  // The last boot already ended in a watchdog reset: do not ask again.
  if (Watchdog != NULL && Watchdog->ExpiredLastBoot()) return;
  UINT8 Requested = 0;
  // A failed query counts as no request, so an engine that does not answer cannot cause a reset.
  if (EFI_ERROR(QueryMeResetRequest(&Requested)) || Requested == 0) return;
  // RequestSettingReset makes the same test, but only after this function would have started the
  // watchdog. Testing early keeps a refused reset from leaving a 60-second countdown running into
  // the boot.
  if (SettingResetAttempts() >= CPU_SETTING_RESET_LIMIT) {
    // Refused (and reported) before the watchdog is armed: the boot goes on.
    RequestSettingReset(1);
    return;
  }
  if (Watchdog != NULL) {
    Watchdog->StartWithTimeout(OC_WATCHDOG_SECONDS);
    // Both watchdog calls must precede the reset request, which does not come back when the reset
    // is taken.
    Watchdog->PermitPlannedReset();
  }
  RequestSettingReset(1);
}

VOID SaOverclockInit(CONST SA_OVERCLOCK_PREMEM_CONFIG *Config) {
  if (Config != NULL && Config->Header.BlockSize >= sizeof(SA_OVERCLOCK_PREMEM_CONFIG) && (Config->Flags & BIT0)) {
    UINT32 Flags = Config->Flags;
    UINT32 Data = 0, Status = 1;
    UINT32 PcuBit = (Flags >> 3) & 1;
    // The whole reply word is compared with 0 or 1, and a change here asks for no reset, unlike
    // the values in ApplyPcuValues.
    if (!EFI_ERROR(MailboxRead(MAILBOX_TYPE_PCU, kPcuReadBit, &Data, &Status)) && Status == 0 && Data != PcuBit) {
      MailboxWrite(MAILBOX_TYPE_PCU, kPcuWriteBit, PcuBit, &Status);
    }
    OC_VF_SETTINGS Domains[3];
    Domains[0].MaxRatio = Config->GtMaxRatio;
    Domains[0].VoltageMode = (UINT8)((Flags >> 1) & 1);
    Domains[0].TargetMillivolts = Domains[0].VoltageMode ? Config->GtTargetMode1 : Config->GtTargetMode0;
    Domains[0].OffsetMillivolts = Config->GtOffsetMillivolts;
    Domains[0].DomainId = OC_DOMAIN_GT;
    Domains[1].MaxRatio = Config->SaMaxRatio;
    Domains[1].VoltageMode = (UINT8)((Flags >> 2) & 1);
    Domains[1].TargetMillivolts = Domains[1].VoltageMode ? Config->SaTargetMode1 : Config->SaTargetMode0;
    Domains[1].OffsetMillivolts = Config->SaOffsetMillivolts;
    Domains[1].DomainId = OC_DOMAIN_SA;
    // This domain takes only an offset from the policy. The zeros still count in the comparison,
    // so it is left alone only if ratio, mode and target also read back as 0.
    Domains[2].MaxRatio = 0;
    Domains[2].VoltageMode = 0;
    Domains[2].TargetMillivolts = 0;
    Domains[2].OffsetMillivolts = Config->IoOffsetMillivolts;
    Domains[2].DomainId = OC_DOMAIN_IO;
    for (const OC_VF_SETTINGS &Wanted : Domains) {
      BOOLEAN Changed = FALSE;
      // Results are dropped so that one refusing domain does not keep the others from being set.
      // Each domain that needs a write starts the watchdog again.
      ApplyDomain(Wanted, &Changed);
    }
  }
  // Outside the policy test, so the engine's request is honoured even with overclocking off. It
  // comes last because it may reset the platform.
  HandleMeResetRequest();
}
