/** @file
  BootPriorityDxe: the fast-boot boot-order policy. With the platform's
  fast-boot setting on, the plain device boot about to start moves to the
  front of BootOrder at ReadyToBoot, so the next fast boot tries it first;
  and each reason this boot cannot take the fast path (a full boot asked for
  by the management engine, remote boot options waiting) is published as a
  FAST_BOOT_PATH_INFO record.
**/
#pragma once
#include <Uefi.h>

// The load-option descriptions that are never promoted (whole, case-sensitive).
#define BOOT_PRIORITY_WINDOWS_TO_GO_DESCRIPTION u"USB Entry for Windows To Go"
#define BOOT_PRIORITY_INTERNAL_SHELL_DESCRIPTION u"Internal EDK Shell"

EFI_STATUS EFIAPI FastBootPolicyEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// The ReadyToBoot handler.
VOID EFIAPI PromoteBootCurrent(EFI_EVENT Event, VOID *Context);

// Publishes one FAST_BOOT_PATH_INFO {Reason, 14} on a new handle; nothing
// (EFI_SUCCESS) while the fast-boot setting is off.
EFI_STATUS PublishFastBootPathReason(UINT32 Reason);

// BootOrder (Count entries) rebuilt with Current first and no other copy of
// it, into NewOrder (room for Count + 1 entries). Returns the entries built.
UINTN BuildPromotedBootOrder(CONST UINT16 *Order, UINTN Count, UINT16 Current, UINT16 *NewOrder);
