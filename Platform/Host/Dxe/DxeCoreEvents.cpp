/** @file
  The DXE core's events, timers and TPL.
**/
#include "DxeCoreInternal.h"

#include <Guid/EventGroup.h>
#include <RuleViolations.h>
#include <SmmCore.h>

namespace Host {

// Runs events, timers and task priority levels. Signalling only marks an event and queues its
// notify by level; DispatchAbove runs the queued notifies when RestoreTpl or TimerFired brings the
// level down. SignalEvent, SignalGroup and CheckEvent therefore raise to TPL_HIGH_LEVEL, queue,
// and restore, so a notify at or below the caller's own level waits until that level drops. Event
// handles are looked up in Events before they are read, which rejects one that CloseEvent has
// deleted. Admit holds the table thunks to their TPL limits.
EventRec *DxeCore::Impl::AsEvent(EFI_EVENT Event) const {
  auto *E = (EventRec *)Event;
  return (E != nullptr && Events.count(E) != 0 && !E->Closed) ? E : nullptr;
}

void DxeCore::Impl::QueueNotify(EventRec *E) {
  // An event sits in the queues at most once, however often it is asked for before its notify
  // runs.
  if (E->Queued) return;
  E->Queued = true;
  Queues[E->NotifyTpl].push_back(E);
}

void DxeCore::Impl::SignalOne(EventRec *E) {
  // Signals do not add up: two of them before the notify is dispatched lead to one call.
  if (E->Signaled) return;
  E->Signaled = true;
  if (E->Type & EVT_NOTIFY_SIGNAL) QueueNotify(E);
}

// Runs queued notifies of levels above Tpl, highest first, each at its own level.
void DxeCore::Impl::DispatchAbove(EFI_TPL Tpl) {
  for (;;) {
    // Zero is below every real level, so with all queues empty the test below ends the loop.
    EFI_TPL Level = 0;
    for (auto It = Queues.rbegin(); It != Queues.rend(); ++It)
      if (!It->second.empty()) {
        Level = It->first;
        break;
      }
    if (Level <= Tpl) break;
    // Set directly, since RaiseTpl would refuse the step down from TPL_HIGH_LEVEL. With notifies
    // waiting at 8 and 16 and Tpl at 4, those at 16 run first, then those at 8; with Tpl at 8,
    // only those at 16 run.
    Core.mTpl = Level;
    auto &Q = Queues[Level];
    while (!Q.empty()) {
      EventRec *E = Q.front();
      Q.pop_front();
      E->Queued = false;
      if (E->Closed) continue;
      // Both flags are cleared before the call, so a notify function can signal its own event
      // again. The event is not touched after the call, because the function may have closed and
      // deleted it.
      if (E->Type & EVT_NOTIFY_SIGNAL) E->Signaled = false;
      // A notification installs on its own account, not on the install that woke it.
      const void *Caller = InstallCaller;
      InstallCaller = nullptr;
      if (E->Notify != nullptr) E->Notify(E, E->Context);
      InstallCaller = Caller;
    }
  }
  Core.mTpl = Tpl;
}

static std::string TplName(EFI_TPL Tpl) {
  switch (Tpl) {
    case TPL_APPLICATION: return "TPL_APPLICATION";
    case TPL_CALLBACK: return "TPL_CALLBACK";
    case TPL_NOTIFY: return "TPL_NOTIFY";
    case TPL_HIGH_LEVEL: return "TPL_HIGH_LEVEL";
    default: return "TPL " + std::to_string(Tpl);
  }
}

void DxeCore::TplViolation(const std::string &Text) {
  ++mTplViolations;
  ReportRuleViolation(Text + " (by " + RunningImageName() + ")");
}

bool DxeCore::BootServicesTrapped() const {
  // SMM code keeps the boot-services table it was started with; once the
  // SMM core has seen ExitBootServices, a call through it from inside an SMI
  // would run code the operating system owns by then.
  return SmmCore::Exists() && SmmCore::Get().InSmi() && SmmCore::Get().BootServicesGone();
}

EFI_STATUS DxeCore::Admit(const char *Service, EFI_TPL Limit) {
  // Checked ahead of the TPL, as such a call is wrong at any level. It is reported but not added
  // to mTplViolations.
  if (BootServicesTrapped()) {
    ReportRuleViolation(std::string(Service) + " called through boot services from SMM after ExitBootServices");
    return EFI_UNSUPPORTED;
  }
  if (mTpl <= Limit) return EFI_SUCCESS;
  TplViolation(std::string(Service) + " called at " + TplName(mTpl) + " (allowed up to " + TplName(Limit) + ")");
  return EFI_UNSUPPORTED;
}

// Makes the same TPL comparison as Admit without the SMM check, which concerns boot services only.
EFI_STATUS DxeCore::AdmitRuntime(const char *Service, EFI_TPL Limit) {
  if (mTpl <= Limit) return EFI_SUCCESS;
  TplViolation(std::string(Service) + " called at " + TplName(mTpl) + " (allowed up to " + TplName(Limit) + ")");
  return EFI_UNSUPPORTED;
}

EFI_TPL DxeCore::RaiseTpl(EFI_TPL NewTpl) {
  EFI_TPL Old = mTpl;
  // Raising to the current level is allowed. An ignored request returns the unchanged level, so
  // the caller's matching RestoreTpl still fits.
  if (NewTpl < Old || NewTpl > TPL_HIGH_LEVEL) {
    TplViolation("RaiseTPL from " + TplName(Old) + " to " + TplName(NewTpl) + (NewTpl < Old ? " (lower)" : " (invalid)") +
                 " ignored");
    return Old;
  }
  mTpl = NewTpl;
  return Old;
}

void DxeCore::RestoreTpl(EFI_TPL OldTpl) {
  if (OldTpl > mTpl) {
    TplViolation("RestoreTPL from " + TplName(mTpl) + " to " + TplName(OldTpl) + " (higher) ignored");
    return;
  }
  Impl &I = *mImpl;
  if (OldTpl < TPL_HIGH_LEVEL && !I.DeferredTimers.empty()) {
    // Timer ticks that came while interrupts were off are delivered now.
    auto Deferred = std::move(I.DeferredTimers);
    I.DeferredTimers.clear();
    for (EventRec *E : Deferred)
      if (I.AsEvent(E) != nullptr) I.SignalOne(E);
  }
  // Also called when the level stays the same, and it is DispatchAbove that finally stores OldTpl
  // in mTpl.
  I.DispatchAbove(OldTpl);
}

void DxeCore::Impl::TimerFired(EventRec *E) {
  // The clock entry that just fired is spent. A periodic timer is scheduled again before its
  // notify can run, so a SetTimer or CloseEvent made there finds the new entry to cancel.
  E->ClockId = 0;
  if (E->PeriodNs != 0) {
    E->ClockId = Machine::Get().clock().ScheduleIn(E->PeriodNs, [this, E] { TimerFired(E); });
  }
  // At TPL_HIGH_LEVEL the tick waits for RestoreTpl. Several ticks of one event held back this way
  // end in a single signal.
  if (Core.mTpl >= TPL_HIGH_LEVEL) {
    DeferredTimers.push_back(E);
    return;
  }
  // The tick acts like an interrupt: it signals at the highest level, and DispatchAbove then runs
  // what lies above the interrupted level and returns to it.
  EFI_TPL Old = Core.mTpl;
  Core.mTpl = TPL_HIGH_LEVEL;
  SignalOne(E);
  DispatchAbove(Old);
}

EFI_STATUS DxeCore::CreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY Notify, CONST VOID *Context,
                                  CONST EFI_GUID *Group, EFI_EVENT *Event) {
  if (Event == nullptr) return EFI_INVALID_PARAMETER;
  const UINT32 Known = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL | EVT_SIGNAL_EXIT_BOOT_SERVICES |
                       EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE;
  if ((Type & ~Known) != 0) return EFI_INVALID_PARAMETER;
  if ((Type & EVT_NOTIFY_WAIT) && (Type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  const EFI_GUID *GroupGuid = Group;
  // These two types stand for fixed groups, so a group from the caller would conflict. They are
  // compared as whole values because they contain the EVT_NOTIFY_SIGNAL bit, which also makes the
  // notify checks below apply to them.
  if (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES || Type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (Group != nullptr) return EFI_INVALID_PARAMETER;
    GroupGuid = Type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? &gEfiEventExitBootServicesGuid
                                                      : &gEfiEventVirtualAddressChangeGuid;
  }
  if (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    if (Notify == nullptr) return EFI_INVALID_PARAMETER;
    // Notifications run above the code they interrupt, so never at
    // TPL_APPLICATION; TPL_HIGH_LEVEL (interrupts off) is the firmware's own.
    if (NotifyTpl != TPL_CALLBACK && NotifyTpl != TPL_NOTIFY) {
      TplViolation("CreateEvent with a notification at " + TplName(NotifyTpl));
      return EFI_INVALID_PARAMETER;
    }
  }
  auto *E = new EventRec;
  E->Type = Type;
  E->NotifyTpl = NotifyTpl;
  // Without a notify bit the function is dropped and NotifyTpl goes unchecked, since nothing will
  // queue such an event.
  E->Notify = (Type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) ? Notify : nullptr;
  E->Context = const_cast<VOID *>(Context);
  if (GroupGuid != nullptr) {
    E->HasGroup = true;
    E->Group = *GroupGuid;
  }
  mImpl->Events.insert(E);
  mImpl->EventOrder.push_back(E);
  *Event = E;
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::SetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  EventRec *E = mImpl->AsEvent(Event);
  // The cast to unsigned turns a negative delay type into a large number, so one comparison covers
  // both ends.
  if (E == nullptr || !(E->Type & EVT_TIMER) || (UINT32)Type > TimerRelative) return EFI_INVALID_PARAMETER;
  Clock &Clk = Machine::Get().clock();
  // Setting a timer always replaces the earlier setting, so one event has at most one clock entry.
  if (E->ClockId != 0) Clk.Cancel(E->ClockId);
  E->ClockId = 0;
  E->PeriodNs = 0;
  if (Type == TimerCancel) return EFI_SUCCESS;
  // TriggerTime counts units of 100 ns: 50,000 becomes 5,000,000 ns, or 5 ms. Only a periodic
  // timer stores PeriodNs, which is how TimerFired tells it from a one-shot.
  UINT64 Ns = TriggerTime * 100;
  if (Type == TimerPeriodic) {
    // A zero period means every tick of the platform timer (10 ms).
    E->PeriodNs = Ns == 0 ? 10'000'000ull : Ns;
    Ns = E->PeriodNs;
  }
  Impl *I = mImpl.get();
  E->ClockId = Clk.ScheduleIn(Ns, [I, E] { I->TimerFired(E); });
  return EFI_SUCCESS;
}

EFI_STATUS DxeCore::SignalEvent(EFI_EVENT Event) {
  EventRec *E = mImpl->AsEvent(Event);
  if (E == nullptr) return EFI_INVALID_PARAMETER;
  // At this level all members of a group are queued before the first notify runs, so their order
  // follows the levels and not the place in EventOrder.
  EFI_TPL Old = RaiseTpl(TPL_HIGH_LEVEL);
  if (E->HasGroup) {
    for (EventRec *Other : std::vector<EventRec *>(mImpl->EventOrder))
      if (!Other->Closed && Other->HasGroup && GuidEq(Other->Group, E->Group)) mImpl->SignalOne(Other);
  } else {
    mImpl->SignalOne(E);
  }
  RestoreTpl(Old);
  return EFI_SUCCESS;
}

void DxeCore::SignalGroup(const EFI_GUID &Group) {
  EFI_TPL Old = RaiseTpl(TPL_HIGH_LEVEL);
  for (EventRec *Other : std::vector<EventRec *>(mImpl->EventOrder))
    if (!Other->Closed && Other->HasGroup && GuidEq(Other->Group, Group)) mImpl->SignalOne(Other);
  RestoreTpl(Old);
}

EFI_STATUS DxeCore::CheckEvent(EFI_EVENT Event) {
  EventRec *E = mImpl->AsEvent(Event);
  // An EVT_NOTIFY_SIGNAL event loses its signaled state when its notify is dispatched, so polling
  // it would tell nothing.
  if (E == nullptr || (E->Type & EVT_NOTIFY_SIGNAL)) return EFI_INVALID_PARAMETER;
  if (!E->Signaled && (E->Type & EVT_NOTIFY_WAIT)) {
    EFI_TPL Old = RaiseTpl(TPL_HIGH_LEVEL);
    // The notify gets a chance to signal the event. It runs inside RestoreTpl if its level is
    // above the caller's; otherwise it stays queued and this check returns not ready.
    mImpl->QueueNotify(E);
    RestoreTpl(Old);
  }
  if (mImpl->AsEvent(Event) == nullptr) return EFI_NOT_READY;  // closed by its own notify
  if (E->Signaled) {
    E->Signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS DxeCore::WaitForEvent(UINTN NumberOfEvents, EFI_EVENT *Events, UINTN *Index) {
  if (NumberOfEvents == 0 || Events == nullptr || Index == nullptr) return EFI_INVALID_PARAMETER;
  if (mTpl != TPL_APPLICATION) return EFI_UNSUPPORTED;
  Machine &M = Machine::Get();
  const uint64_t Start = M.clock().Now();
  for (;;) {
    for (UINTN K = 0; K < NumberOfEvents; ++K) {
      EFI_STATUS S = CheckEvent(Events[K]);
      // An invalid event ends the wait as well, with Index naming it. When several are ready, the
      // lowest index wins and the others stay signaled.
      if (S != EFI_NOT_READY) {
        *Index = K;
        return S;
      }
    }
    // Nothing yet: time runs to the next timer (at most 1 ms, so polled devices move too).
    uint64_t Now = M.clock().Now();
    uint64_t Step = 1'000'000;
    // With the next timer 300,000 ns away the step is 300,000; with it 10 ms away the step stays
    // at 1 ms.
    if (auto Next = M.clock().NextDeadline(); Next && *Next > Now) Step = std::min<uint64_t>(Step, *Next - Now);
    if (Now - Start > M.Board().DeadLoopBoundNs) M.EndBoot(BootEndKind::Hang, "WaitForEvent never satisfied");
    M.clock().Advance(Step == 0 ? 1 : Step);
  }
}

EFI_STATUS DxeCore::CloseEvent(EFI_EVENT Event) {
  Impl &I = *mImpl;
  EventRec *E = I.AsEvent(Event);
  if (E == nullptr) return EFI_INVALID_PARAMETER;
  if (E->ClockId != 0) Machine::Get().clock().Cancel(E->ClockId);
  E->ClockId = 0;
  E->Closed = true;
  // Each place that keeps a raw pointer to the event is cleared before the delete: the clock, the
  // notify queues, the deferred ticks, the protocol registrations and both event lists. A new
  // holder of event pointers has to be added here.
  for (auto &Q : I.Queues) std::erase(Q.second, E);
  std::erase(I.DeferredTimers, E);
  std::erase_if(I.Registrations, [E](const std::unique_ptr<NotifyRegistration> &R) { return R->Event == E; });
  I.Events.erase(E);
  std::erase(I.EventOrder, E);
  delete E;
  return EFI_SUCCESS;
}

}  // namespace Host
