/** @file
  The Gen3 transmitter preset search of the PCIe graphics ports: every lane's
  margin under each of a short list of endpoint presets, the best preset per
  lane programmed, and the choice kept with the card's identity so that the
  next boot with the same card can skip the search.
**/
#include "PegInit.h"

#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/TimerLib.h>

namespace {

// The presets in the order tried; the last two slots are never used.
constexpr UINT8 kPresetOrder[PEG_PRESET_SLOTS] = {7, 8, 3, 5, 0, 1, 2, 6, 9, 0, 0};
// The short list is the first four entries of the order, presets 7, 8, 3 and 5; the long list adds
// 0, 1, 2, 6 and 9. Neither length may exceed PEG_PRESET_SLOTS, because the order array and a
// port's result slots are indexed up to it.
constexpr UINT8 kShortListLength = 4;
constexpr UINT8 kLongListLength = 9;
constexpr UINT32 kSecondPassFloor = 400;   // only a lane with this first-pass margin earns the second-pass score
constexpr UINT32 kSlotResetHoldUs = 100;

// Bounds the per-lane loops: the lane arrays here have PEG_MAX_LANES entries, so a port reporting
// more lanes must not index past them.
UINT8 LaneCountOf(CONST PEG_PORT *Port) { return MIN(Port->LaneCount, (UINT8)PEG_MAX_LANES); }

// A preset from platform storage: anything a 4-bit preset field cannot take as a preset becomes the fallback.
UINT8 StoredPreset(UINT8 Preset) { return Preset > LinkPhyRegs::kPresetMax ? PEG_PRESET_FALLBACK : Preset; }

BOOLEAN SameBdf(CONST PEG_PORT *A, CONST PEG_PORT *B) {
  return A->Bus == B->Bus && A->Device == B->Device && A->Function == B->Function;
}

// The first state whose port's width fell below its target: a measurement that loses width ends the search.
BOOLEAN WidthLost(PEG_PORT_OPS *Ops, PEG_EQ_SEARCH_CONTEXT *Context, UINT8 *First) {
  for (UINT8 S = 0; S < Context->Count; S++) {
    PEG_PORT *Port = Context->States[S].Port;
    if (Ops->GetNegotiatedWidth(Ops, Port) < Port->TargetWidth) {
      *First = S;
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace

// Matches by bus, device and function, not by pointer, so a copy of a port record still finds its
// input. Entries without a port are skipped. NULL is an ordinary answer: SearchAndApplyPresets
// then requests no search for the port, and ChooseFinalPresets gives its lanes preset 7.
PEG_EQ_PORT_INPUT *FindSearchInput(PEG_EQ_SEARCH_CONFIG *Config, PEG_PORT *Port) {
  for (UINT8 I = 0; I < Config->InputCount; I++) {
    if (Config->Inputs[I].Port != NULL && SameBdf(Config->Inputs[I].Port, Port)) return &Config->Inputs[I];
  }
  return NULL;
}

namespace {

// Every searched port tried under each preset in turn, each lane's margin
// recorded per preset, and the preset with the best margin kept per lane. A
// measurement that loses a port's width ends the search with no port stable.
VOID SearchPresets(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, PEG_EQ_SEARCH_CONFIG *Config,
                   PEG_EQ_SEARCH_CONTEXT *Context, UINT8 PresetCount) {
  // The base returned here serves the error reads and the margin measurements below, so the
  // counters run until the last preset is done. An abort only leaves the loop, so the closing
  // override call and the counter stop happen on that path too.
  UINT32 CounterBase = Ops->StartErrorCounters(Ops);
  Ops->SetSearchOverride(Ops, Ports, Count, FALSE);
  BOOLEAN Abort = FALSE;
  for (UINT8 M = 0; M < PresetCount && !Abort; M++) {
    for (UINT8 S = 0; S < Context->Count; S++) {
      PEG_EQ_PORT_STATE *State = &Context->States[S];
      PEG_PORT *Port = State->Port;
      // The slot is filled in before the eligibility test, so a port skipped below still has this
      // round's preset number and zero margins on record.
      SetMem(State->PresetResult[M].Margin, sizeof(State->PresetResult[M].Margin), 0);
      State->PresetResult[M].Preset = Config->Presets[M];
      Port->SearchFailed = 0;
      if (Port->TargetSpeed < 3 || !Port->SearchEnabled) continue;
      // The preset goes in first and the link is waited for before its width is read, because
      // TrainPort is handed the width the link negotiated under this preset.
      Ops->ApplyUniformPreset(Ops, Port, Config->Presets[M]);
      Ops->WaitLinkUp(Ops, Port);
      UINT8 Width = Ops->GetNegotiatedWidth(Ops, Port);
      Ops->TrainPort(Ops, Config, Port, 3, Width, &Context->RecoveryFlag);
      if (Ops->GetCurrentSpeed(Ops, Port) >= 3) {
        UINT32 Before = Ops->ReadErrorCounter(Ops, CounterBase, Port);
        MicroSecondDelay(Config->DwellUs);
        UINT32 After = Ops->ReadErrorCounter(Ops, CounterBase, Port);
        // An unchanged counter means no error was counted during the dwell. One such preset sets
        // SearchStable, and a later failing preset does not take it back; an abort does.
        // SearchFailed is reset for each preset, so it describes the latest try.
        if (Before == After) {
          Port->SearchStable = 1;
        } else {
          Port->SearchFailed = 1;
        }
      } else {
        Port->SearchFailed = 1;
      }
    }
    // Measured once per preset after the port loop, so the searched ports all carry the same
    // preset by then. The result lands in each state's Margin and must be copied to the preset's
    // slot before the next measurement reuses that array.
    EFI_STATUS Status = Ops->MeasureMargins(Ops, Ports, Count, Config, CounterBase, PEG_MARGIN_MODE_SEARCH,
                                            Context->States, &Context->RecoveryFlag);
    UINT8 Lost = 0;
    if (!EFI_ERROR(Status)) {
      for (UINT8 S = 0; S < Context->Count; S++) {
        PEG_EQ_PORT_STATE *State = &Context->States[S];
        for (UINT8 J = 0; J < LaneCountOf(State->Port); J++) State->PresetResult[M].Margin[J] = State->Margin[J];
      }
    } else if (WidthLost(Ops, Context, &Lost)) {
      for (UINT8 S = 0; S < Lost; S++) {
        SetMem(Context->States[S].PresetResult[M].Margin, sizeof(Context->States[S].PresetResult[M].Margin), 0);
      }
      // Lost width leaves the loop at once, without a second pass on the narrowed link. A
      // measurement that fails with all widths intact does not abort: this preset's margins stay 0
      // and the search goes on.
      Abort = TRUE;
      break;
    }
    if (Config->SecondPass) {
      Status = Ops->MeasureMargins(Ops, Ports, Count, Config, CounterBase, PEG_MARGIN_MODE_CHECK, Context->States,
                                   &Context->RecoveryFlag);
      if (!EFI_ERROR(Status)) {
        for (UINT8 S = 0; S < Context->Count; S++) {
          PEG_EQ_PORT_STATE *State = &Context->States[S];
          for (UINT8 J = 0; J < LaneCountOf(State->Port); J++) {
            // With a first-pass margin of 420 and a second-pass margin of 380 the lane scores 800;
            // a first-pass margin of 390 stays 390. The cast keeps the comparison signed, as a
            // negative margin converted to unsigned would pass the floor.
            if (State->Margin[J] != PEG_UNMEASURED && State->PresetResult[M].Margin[J] >= (INT32)kSecondPassFloor) {
              State->PresetResult[M].Margin[J] += State->Margin[J];
            }
          }
        }
      } else if (WidthLost(Ops, Context, &Lost)) {
        Abort = TRUE;
      }
    }
  }
  if (Abort) {
    // With SearchStable cleared, ChooseFinalPresets gives the searched ports their policy presets,
    // whatever margins were collected before the width was lost.
    for (UINT8 S = 0; S < Context->Count; S++) Context->States[S].Port->SearchStable = 0;
  }
  Ops->SetSearchOverride(Ops, Ports, Count, TRUE);
  Ops->StopErrorCounters(Ops, CounterBase);
  for (UINT8 S = 0; S < Context->Count; S++) {
    PEG_EQ_PORT_STATE *State = &Context->States[S];
    for (UINT8 M = 0; M < PresetCount; M++) {
      for (UINT8 J = 0; J < LaneCountOf(State->Port); J++) {
        // The comparison is strict, so a tie keeps the preset tried earlier: margins 500, 520 and
        // 520 for presets 7, 8 and 3 choose 8. Slots an abort left untried still hold
        // PEG_UNMEASURED, the value BestMargin starts from, and cannot win.
        if (State->PresetResult[M].Margin[J] > State->BestMargin[J]) {
          State->BestMargin[J] = State->PresetResult[M].Margin[J];
          State->BestPreset[J] = State->PresetResult[M].Preset;
        }
      }
    }
  }
}

// The preset each lane ends with: the search's best where the port was searched
// and stayed stable, else the saved choice or the policy's.
VOID ChooseFinalPresets(PEG_EQ_SEARCH_CONFIG *Config, PEG_EQ_SEARCH_CONTEXT *Context) {
  for (UINT8 S = 0; S < Context->Count; S++) {
    PEG_EQ_PORT_STATE *State = &Context->States[S];
    PEG_PORT *Port = State->Port;
    if (Port->TargetSpeed < 3) continue;
    PEG_EQ_PORT_INPUT *Input = FindSearchInput(Config, Port);
    for (UINT8 J = 0; J < LaneCountOf(Port); J++) {
      UINT8 P;
      if (Input == NULL) {
        P = 7;
      } else if (Port->SearchEnabled) {
        P = Port->SearchStable ? State->BestPreset[J] : Input->PolicyPreset[J];
      } else if (Config->HaveSavedData) {
        P = Input->SavedPreset[J];
      } else {
        P = Port->SearchStable == 0 ? Input->PolicyPreset[J] : 7;
      }
      State->BestPreset[J] = P;
    }
  }
}

}  // namespace

VOID SearchAndApplyPresets(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, PEG_EQ_SEARCH_CONFIG *Config,
                           PEG_EQ_SEARCH_CONTEXT *Context) {
  if (Config->PresetCount == 0) return;
  UINT8 PresetCount = MIN(Config->PresetCount, (UINT8)PEG_PRESET_SLOTS);
  for (UINT8 S = 0; S < Context->Count; S++) {
    for (UINT8 J = 0; J < PEG_MAX_LANES; J++) {
      // Seeds the lanes with the first listed preset, which stands where no margin beats
      // PEG_UNMEASURED and ChooseFinalPresets skips the port because its target is below Gen3.
      Context->States[S].BestMargin[J] = PEG_UNMEASURED;
      Context->States[S].BestPreset[J] = Config->Presets[0];
    }
  }
  UINT8 TrainingRequired = 0;
  // Only the reuse decision below needs this answer, so without saved data there is no wait and
  // TrainingRequired stays 0.
  if (Config->HaveSavedData) WaitMeMemoryValid(&TrainingRequired);

  for (UINT8 I = 0; I < Count; I++) {
    if (Ops->GetCurrentSpeed(Ops, &Ports[I]) < 3 && Ports[I].TargetSpeed >= 3) Ops->RecoverPort(Ops, &Ports[I], Config);
  }
  BOOLEAN AnyGen3 = FALSE, AnySearch = FALSE;
  for (UINT8 I = 0; I < Count; I++) {
    PEG_PORT *Port = &Ports[I];
    PEG_EQ_PORT_INPUT *Input = FindSearchInput(Config, Port);
    UINT8 Requested = Input != NULL ? Input->SearchRequested : 0;
    // Reuse turns the search off, and ChooseFinalPresets then takes the saved presets. Another
    // endpoint, required training or a forced search falls back to what the policy requested for
    // the port.
    BOOLEAN Reuse = Config->HaveSavedData && Input != NULL && Input->SavedEndpointId == Port->EndpointId &&
                    TrainingRequired == 0 && Config->ForceSearch == 0;
    Port->SearchEnabled = Reuse ? 0 : Requested;
    if (!Port->LinkActive || Port->TargetSpeed < 3) Port->SearchEnabled = 0;
    Ops->PortHook(Ops, Port);
    if (Port->LinkActive && Port->TargetSpeed >= 3) AnyGen3 = TRUE;
    if (Port->SearchEnabled) AnySearch = TRUE;
  }
  if (!AnyGen3) return;

  const BOOLEAN Searched = AnySearch;
  if (Searched) SearchPresets(Ops, Ports, Count, Config, Context, PresetCount);
  ChooseFinalPresets(Config, Context);
  if (Searched) {
    // After a search the links are disabled and the slots put in reset before programming, so the
    // endpoints come up with the final presets and not with the last ones tried. Without a search
    // the presets are programmed with neither step.
    for (UINT8 S = 0; S < Context->Count; S++) Ops->SetLinkDisable(Ops, Context->States[S].Port, TRUE);
    for (UINT8 S = 0; S < Context->Count; S++) Ops->SetSlotReset(Ops, Context->States[S].Port, Config, TRUE);
  }
  for (UINT8 S = 0; S < Context->Count; S++) {
    PEG_EQ_PORT_STATE *State = &Context->States[S];
    UINT8 Presets[PEG_MAX_LANES];
    SetMem(Presets, sizeof(Presets), 7);
    for (UINT8 J = 0; J < LaneCountOf(State->Port); J++) {
      // BestPreset is indexed by position within the port, Presets by lane number: if Lanes[0] is
      // 15, the choice for position 0 goes to Presets[15]. The mask keeps the index inside the
      // array as long as PEG_MAX_LANES is a power of two. Lanes the port does not own keep 7.
      Presets[State->Port->Lanes[J] & (PEG_MAX_LANES - 1)] = State->BestPreset[J];
    }
    Ops->ApplyLanePresets(Ops, State->Port, Presets);
  }
  if (Searched) {
    MicroSecondDelay(kSlotResetHoldUs);
    // The links are enabled before the slot resets are released, so the ports are ready to train
    // when the endpoints leave reset.
    for (UINT8 S = 0; S < Context->Count; S++) Ops->SetLinkDisable(Ops, Context->States[S].Port, FALSE);
    for (UINT8 S = 0; S < Context->Count; S++) Ops->SetSlotReset(Ops, Context->States[S].Port, Config, FALSE);
  }
  for (UINT8 I = 0; I < Count; I++) {
    Ops->WaitLinkUp(Ops, &Ports[I]);
    Ops->PortHook(Ops, &Ports[I]);
  }
}

VOID RunGen3PresetSearch(PEG_PORT_OPS *Ops, PEG_PORT *Ports, UINT8 Count, PCIE_LINK_PREMEM_CONFIG *Link,
                         PEG_DATA_HOB *PegData) {
  // The local arrays hold PEG_MAX_PORTS entries, so a larger count is refused before the policy is
  // read or a port touched.
  if (Count > PEG_MAX_PORTS) return;
  PEG_EQ_PORT_INPUT Inputs[PEG_MAX_PORTS];
  PEG_EQ_PORT_STATE States[PEG_MAX_PORTS];
  PEG_EQ_SEARCH_CONFIG Config;
  PEG_EQ_SEARCH_CONTEXT Context;
  SetMem(Inputs, sizeof(Inputs), 0);
  SetMem(States, sizeof(States), 0);
  SetMem(&Config, sizeof(Config), 0);
  // Saved presets count only when the platform handed back a copy: a fresh HOB holds zeros, not choices.
  BOOLEAN Saved = PegData != NULL && SaPolicyRead32(Link, PCIECFG_PEG_SAVED_DATA) != 0;
  UINT8 ResetEnable = SaPolicyRead8(Link, PCIECFG_PEG_RESET_GPIO_PRESENT) != 0;
  UINT32 ResetPad = SaPolicyRead32(Link, PCIECFG_PEG_RESET_GPIO_PAD);
  UINT8 ResetLevel = SaPolicyRead8(Link, PCIECFG_PEG_RESET_GPIO_LEVEL) & BIT0;
  for (UINT8 I = 0; I < Count; I++) {
    PEG_PORT *Port = &Ports[I];
    Inputs[I].Port = Port;
    for (UINT8 J = 0; J < LaneCountOf(Port); J++) {
      // Policy and saved presets are stored by lane number, the inputs by position within the
      // port. The write-back at the end uses the same mapping; the two must agree for a saved
      // preset to return to its lane.
      UINT8 N = Port->Lanes[J] & (PEG_MAX_LANES - 1);
      Inputs[I].PolicyPreset[J] = SaPolicyRead8(Link, PCIECFG_PEG_UPSTREAM_PRESETS + N);
      if (PegData != NULL) Inputs[I].SavedPreset[J] = StoredPreset(PegData->Data.LanePreset[N]);
    }
    if (PegData != NULL && Port->Function < PEG_MAX_PORTS) {
      Inputs[I].SavedEndpointId = PegData->Data.EndpointId[Port->Function];
    }
    Inputs[I].SearchRequested = PegPhase3Method(Link, Port->Function) == PEG_PHASE3_SOFTWARE_SEARCH;
    Inputs[I].ResetGpioEnable = ResetEnable;
    Inputs[I].ResetGpioPad = ResetPad;
    Inputs[I].ResetGpioActiveLevel = ResetLevel;
    States[I].Port = Port;
    for (UINT8 J = 0; J < PEG_MAX_LANES; J++) {
      States[I].Margin[J] = PEG_UNMEASURED;
      States[I].BestPreset[J] = 7;
      States[I].BestMargin[J] = 0;
    }
    for (UINT8 M = 0; M < PEG_PRESET_SLOTS; M++) {
      for (UINT8 J = 0; J < PEG_MAX_LANES; J++) States[I].PresetResult[M].Margin[J] = PEG_UNMEASURED;
      States[I].PresetResult[M].Preset = 7;
    }
  }
  UINT32 Eq = SaPolicyRead32(Link, PCIECFG_PEG_EQ);
  Config.Inputs = Inputs;
  Config.InputCount = Count;
  Config.HaveSavedData = Saved;
  CopyMem(Config.Presets, kPresetOrder, sizeof(kPresetOrder));
  Config.PresetCount = ((Eq >> PCIECFG_PEG_PRESET_LIST_SHIFT) & 7) == 1 ? kLongListLength : kShortListLength;
  Config.ForceSearch = (Eq & PCIECFG_PEG_FORCE_SEARCH) != 0;
  Config.DwellUs = SaPolicyRead16(Link, PCIECFG_PEG_DWELL_US);
  Config.ErrorThreshold = SaPolicyRead16(Link, PCIECFG_PEG_ERROR_THRESHOLD);
  Config.Dwell2Us = SaPolicyRead16(Link, PCIECFG_PEG_DWELL2_US);
  Config.ErrorThreshold2 = SaPolicyRead16(Link, PCIECFG_PEG_ERROR_THRESHOLD2);
  Config.SecondPass = (SaPolicyRead32(Link, PCIECFG_PEG_OPTIONS) & PCIECFG_PEG_SECOND_PASS_MASK) != 0;
  Context.States = States;
  Context.Count = Count;
  Context.RecoveryFlag = 0;

  SearchAndApplyPresets(Ops, Ports, Count, &Config, &Context);

  if (PegData == NULL) return;
  for (UINT8 I = 0; I < Count; I++) {
    PEG_PORT *Port = &Ports[I];
    for (UINT8 J = 0; J < LaneCountOf(Port); J++) {
      // Runs whether or not a search took place, so reused and policy presets are carried forward
      // as well.
      PegData->Data.LanePreset[Port->Lanes[J] & (PEG_MAX_LANES - 1)] = States[I].BestPreset[J];
    }
    if (Port->Function < PEG_MAX_PORTS) {
      PegData->Data.EndpointId[Port->Function] = Port->LinkActive ? Port->EndpointId : PEG_NO_ENDPOINT;
    }
  }
  SA_DATA_HOB *SaData = (SA_DATA_HOB *)GetFirstGuidHob(&gSaDataHobGuid);
  if (SaData != NULL) SaData->Data.EqRecoveryFlag = Context.RecoveryFlag;
}
