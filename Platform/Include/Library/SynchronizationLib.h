/** @file
  Spin locks with a time-out and interlocked operations.
**/
#pragma once
#include <Base.h>

typedef volatile UINTN SPIN_LOCK;

#define SPIN_LOCK_RELEASED ((UINTN)1)
#define SPIN_LOCK_ACQUIRED ((UINTN)2)
// Default time-out of AcquireSpinLock, in microseconds.
#define SPIN_LOCK_TIMEOUT_US 10000000u

#ifdef __cplusplus
extern "C" {
#endif

UINTN EFIAPI GetSpinLockProperties(VOID);
SPIN_LOCK *EFIAPI InitializeSpinLock(SPIN_LOCK *SpinLock);
// Waits up to SPIN_LOCK_TIMEOUT_US; a lock never released is a fault (assert).
SPIN_LOCK *EFIAPI AcquireSpinLock(SPIN_LOCK *SpinLock);
// Waits up to TimeoutUs; FALSE when the lock could not be taken in time.
BOOLEAN EFIAPI AcquireSpinLockWithTimeout(SPIN_LOCK *SpinLock, UINTN TimeoutUs);
BOOLEAN EFIAPI AcquireSpinLockOrFail(SPIN_LOCK *SpinLock);
SPIN_LOCK *EFIAPI ReleaseSpinLock(SPIN_LOCK *SpinLock);
UINT32 EFIAPI InterlockedIncrement(volatile UINT32 *Value);
UINT32 EFIAPI InterlockedDecrement(volatile UINT32 *Value);
UINT32 EFIAPI InterlockedCompareExchange32(volatile UINT32 *Value, UINT32 CompareValue, UINT32 ExchangeValue);
UINT64 EFIAPI InterlockedCompareExchange64(volatile UINT64 *Value, UINT64 CompareValue, UINT64 ExchangeValue);
VOID *EFIAPI InterlockedCompareExchangePointer(VOID *volatile *Value, VOID *CompareValue, VOID *ExchangeValue);

#ifdef __cplusplus
}
#endif
