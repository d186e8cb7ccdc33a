/** @file
  SMM Periodic Timer Dispatch 2: handlers called at a period (100 ns units).
**/
#pragma once
#include <Pi/PiSmmCis.h>

/* Lets an SMM driver have a handler called repeatedly. The driver can walk the supported tick
   intervals with GetNextShorterInterval, put its choice in the register context, and call
   Register; the returned handle later goes to UnRegister. */
typedef struct {
  /* The wanted time between calls, so 10 ms is 100000. SmiTickInterval is the hardware tick used
     to reach it. */
  UINT64 Period;
  UINT64 SmiTickInterval;
} EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT;

typedef struct {
  /* Time since the handler last ran, which can exceed Period when SMIs arrive late. */
  UINT64 ElapsedTime;
} EFI_SMM_PERIODIC_TIMER_CONTEXT;

typedef struct _EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_PERIODIC_TIMER_REGISTER2)(
    CONST EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *This, EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
    CONST EFI_SMM_PERIODIC_TIMER_REGISTER_CONTEXT *RegisterContext, EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_PERIODIC_TIMER_UNREGISTER2)(CONST EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *This,
                                                               EFI_HANDLE DispatchHandle);
/* Works as an iterator: start with *SmiTickInterval as NULL to get the longest interval, pass the
   result back for the next shorter one, and stop when it comes back NULL. */
typedef EFI_STATUS(EFIAPI *EFI_SMM_PERIODIC_TIMER_INTERVAL2)(CONST EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL *This,
                                                             UINT64 **SmiTickInterval);

struct _EFI_SMM_PERIODIC_TIMER_DISPATCH2_PROTOCOL {
  EFI_SMM_PERIODIC_TIMER_REGISTER2 Register;
  EFI_SMM_PERIODIC_TIMER_UNREGISTER2 UnRegister;
  EFI_SMM_PERIODIC_TIMER_INTERVAL2 GetNextShorterInterval;
};

inline EFI_GUID gEfiSmmPeriodicTimerDispatch2ProtocolGuid = {
    0x4cec368e, 0x8e8e, 0x4d71, {0x8b, 0xe1, 0x95, 0x8c, 0x45, 0xfc, 0x8a, 0x53}};
