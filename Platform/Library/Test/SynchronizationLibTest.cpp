// Spin locks on virtual time: a held lock is waited for exactly as long as the
// time-out, and never for ever; interlocked operations return the right values.
#include "FakePeiServices.h"

#include <HostMachine.h>
#include <Machine.h>
#include <Devices/Hub/HubBoard.h>
#include <Library/SynchronizationLib.h>

namespace {

// The back-off delays wait on the ACPI PM timer, which the hub decodes.
void InstallTimer() {
  // A static initializer runs once per process, so several tests can call this and the hub is
  // still installed only once.
  static bool Installed = [] {
    Host::InstallHub(Host::Machine::Get(), Host::HubProfile::Named("default"));
    return true;
  }();
  (void)Installed;
}

TEST(SynchronizationLib, AcquireAndRelease) {
  SPIN_LOCK Lock;
  EXPECT_EQ(InitializeSpinLock(&Lock), &Lock);
  EXPECT_EQ(Lock, SPIN_LOCK_RELEASED);
  EXPECT_TRUE(AcquireSpinLockOrFail(&Lock));
  // The second attempt fails at once instead of waiting, as the lock is already held.
  EXPECT_FALSE(AcquireSpinLockOrFail(&Lock));
  EXPECT_EQ(ReleaseSpinLock(&Lock), &Lock);
  UINT64 Before = HostNowNs();
  EXPECT_EQ(AcquireSpinLock(&Lock), &Lock);
  EXPECT_EQ(Lock, SPIN_LOCK_ACQUIRED);
  EXPECT_EQ(HostNowNs(), Before) << "a free lock costs no waiting";
}

TEST(SynchronizationLib, HeldLockTimesOutOnVirtualTime) {
  InstallTimer();
  SPIN_LOCK Lock;
  InitializeSpinLock(&Lock);
  AcquireSpinLockOrFail(&Lock);
  UINT64 Before = HostNowNs();
  EXPECT_FALSE(AcquireSpinLockWithTimeout(&Lock, 5000));
  UINT64 Waited = HostNowNs() - Before;
  // 5000 microseconds are 5,000,000 ns. The wait must not be shorter and may run over by less than
  // 100 microseconds.
  EXPECT_GE(Waited, 5000u * 1000u);
  EXPECT_LT(Waited, 5100u * 1000u);
}

// Thrown by the assert handler to get out of the acquire call, which could not obtain the lock.
struct AssertFired {};

TEST(SynchronizationLib, LockNeverReleasedIsAnAssertionNotAHang) {
  InstallTimer();
  // Set before the acquire, so that the assertion on time-out reaches the test as an exception.
  Host::Machine::Get().SetAssertHandler([](const char *, size_t, const char *) { throw AssertFired{}; });
  SPIN_LOCK Lock;
  InitializeSpinLock(&Lock);
  AcquireSpinLockOrFail(&Lock);
  UINT64 Before = HostNowNs();
  EXPECT_THROW(AcquireSpinLock(&Lock), AssertFired);
  // Widened to 64 bits before the change to nanoseconds, so that the product cannot overflow 32
  // bits.
  EXPECT_GE(HostNowNs() - Before, (UINT64)SPIN_LOCK_TIMEOUT_US * 1000u);
}

TEST(SynchronizationLib, InterlockedOperations) {
  volatile UINT32 Counter = 5;
  EXPECT_EQ(InterlockedIncrement(&Counter), 6u);
  // Increment and decrement return the new value, while the compare-exchange calls return the old
  // one whether or not they store.
  EXPECT_EQ(InterlockedDecrement(&Counter), 5u);
  EXPECT_EQ(InterlockedCompareExchange32(&Counter, 4, 9), 5u);  // no match: unchanged
  EXPECT_EQ(Counter, 5u);
  EXPECT_EQ(InterlockedCompareExchange32(&Counter, 5, 9), 5u);
  EXPECT_EQ(Counter, 9u);
  // The low half is zero, so a 32-bit compare or store would not give the expected results.
  volatile UINT64 Wide = 0x100000000ull;
  EXPECT_EQ(InterlockedCompareExchange64(&Wide, 0x100000000ull, 1), 0x100000000ull);
  EXPECT_EQ(Wide, 1u);
  int A = 0, B = 0;
  VOID *volatile Pointer = &A;
  // The comparand comes before the new value: &B does not match, so the null is not stored.
  EXPECT_EQ(InterlockedCompareExchangePointer(&Pointer, &B, nullptr), &A);
  EXPECT_EQ(Pointer, &A);
  EXPECT_EQ(InterlockedCompareExchangePointer(&Pointer, &A, &B), &A);
  EXPECT_EQ(Pointer, &B);
}

}  // namespace
