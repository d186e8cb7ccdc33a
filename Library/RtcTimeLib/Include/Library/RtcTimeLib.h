/** @file
  Reads the real-time clock's date and time through the standard CMOS bank.
  Before each register the reader waits until register A says no update is
  in progress; the wait is bounded (RTC_UPDATE_WAIT_POLLS reads), after which
  the register is read anyway, so a clock stuck in an update cannot hang the
  caller.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

#define RTC_UPDATE_WAIT_POLLS 10000u

// Fills Time with {2000 + year, month, day, hour, minute, second}, the rest 0
// (BCD converted to binary).
VOID EFIAPI RtcReadTime(OUT EFI_TIME *Time);
