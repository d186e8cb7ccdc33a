/** @file
  Spin locks and interlocked operations on the compiler's atomic builtins.
  Every wait is bounded: a lock is retried with growing delays from the
  timer library until the time-out has passed.
**/
#include <Library/SynchronizationLib.h>
#include <Library/CpuLib.h>
#include <Library/TimerLib.h>

namespace {

// Longest single back-off between two attempts, in microseconds.
constexpr UINTN kMaxBackoffUs = 64;

bool TryAcquire(SPIN_LOCK *SpinLock) {
  UINTN Expected = SPIN_LOCK_RELEASED;
  return __atomic_compare_exchange_n((UINTN *)SpinLock, &Expected, SPIN_LOCK_ACQUIRED, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}

// Microseconds the performance counter moved from Last to Now, across one wrap.
UINT64 CounterMicroSeconds(UINT64 Last, UINT64 Now, UINT64 Start, UINT64 End) {
  UINT64 Ticks;
  if (End >= Start) {
    Ticks = Now >= Last ? Now - Last : (End - Last) + (Now - Start) + 1;
  } else {
    Ticks = Now <= Last ? Last - Now : (Last - End) + (Start - Now) + 1;
  }
  return GetTimeInNanoSecond(Ticks) / 1000;
}

// Retries until the lock is taken or TimeoutUs have passed. Each round counts
// the time the performance counter saw (the delays and their own cost), and
// never less than the delay asked for, so the bound holds whatever the counter does.
bool AcquireWithin(SPIN_LOCK *SpinLock, UINTN TimeoutUs) {
  if (TryAcquire(SpinLock)) {
    return true;  // a free lock costs no waiting, not even a counter read
  }
  UINT64 Start = 0, End = 0;
  GetPerformanceCounterProperties(&Start, &End);
  UINT64 Waited = 0;
  UINTN Backoff = 1;
  UINT64 Last = GetPerformanceCounter();
  do {
    if (Waited >= TimeoutUs) {
      return false;
    }
    CpuPause();
    UINTN Step = (UINTN)MIN((UINT64)Backoff, TimeoutUs - Waited);
    MicroSecondDelay(Step);
    UINT64 Now = GetPerformanceCounter();
    Waited += MAX((UINT64)Step, CounterMicroSeconds(Last, Now, Start, End));
    Last = Now;
    Backoff = MIN(Backoff * 2, kMaxBackoffUs);
  } while (!TryAcquire(SpinLock));
  return true;
}

}  // namespace

UINTN EFIAPI GetSpinLockProperties(VOID) {
  // A lock alone on its cache line does not slow its neighbours.
  return 64;
}

SPIN_LOCK *EFIAPI InitializeSpinLock(SPIN_LOCK *SpinLock) {
  __atomic_store_n((UINTN *)SpinLock, SPIN_LOCK_RELEASED, __ATOMIC_RELEASE);
  return SpinLock;
}

SPIN_LOCK *EFIAPI AcquireSpinLock(SPIN_LOCK *SpinLock) {
  if (!AcquireWithin(SpinLock, SPIN_LOCK_TIMEOUT_US)) {
    // A lock held this long is never coming back: stop here rather than run
    // unprotected. The host face reports the assertion; firmware stays put.
    ASSERT(!"spin lock not released within SPIN_LOCK_TIMEOUT_US");
    CpuDeadLoop();
  }
  return SpinLock;
}

BOOLEAN EFIAPI AcquireSpinLockWithTimeout(SPIN_LOCK *SpinLock, UINTN TimeoutUs) {
  return AcquireWithin(SpinLock, TimeoutUs) ? TRUE : FALSE;
}

BOOLEAN EFIAPI AcquireSpinLockOrFail(SPIN_LOCK *SpinLock) { return TryAcquire(SpinLock) ? TRUE : FALSE; }

SPIN_LOCK *EFIAPI ReleaseSpinLock(SPIN_LOCK *SpinLock) {
  __atomic_store_n((UINTN *)SpinLock, SPIN_LOCK_RELEASED, __ATOMIC_RELEASE);
  return SpinLock;
}

UINT32 EFIAPI InterlockedIncrement(volatile UINT32 *Value) {
  return __atomic_add_fetch(Value, 1u, __ATOMIC_SEQ_CST);
}

UINT32 EFIAPI InterlockedDecrement(volatile UINT32 *Value) {
  return __atomic_sub_fetch(Value, 1u, __ATOMIC_SEQ_CST);
}

UINT32 EFIAPI InterlockedCompareExchange32(volatile UINT32 *Value, UINT32 CompareValue, UINT32 ExchangeValue) {
  __atomic_compare_exchange_n(Value, &CompareValue, ExchangeValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return CompareValue;  // the value found, whether or not it was replaced
}

UINT64 EFIAPI InterlockedCompareExchange64(volatile UINT64 *Value, UINT64 CompareValue, UINT64 ExchangeValue) {
  __atomic_compare_exchange_n(Value, &CompareValue, ExchangeValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return CompareValue;
}

VOID *EFIAPI InterlockedCompareExchangePointer(VOID *volatile *Value, VOID *CompareValue, VOID *ExchangeValue) {
  __atomic_compare_exchange_n(Value, &CompareValue, ExchangeValue, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return CompareValue;
}
