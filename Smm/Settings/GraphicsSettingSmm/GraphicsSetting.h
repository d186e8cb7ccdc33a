/** @file
  GraphicsSettingSmm's private interfaces between its three parts: the
  entry, the graphics SMM services and the video-memory setting provider.
**/
#pragma once
#include <Uefi.h>
#include <Pi/PiSmmCis.h>

// Graphics services: SW SMI 0x63 and what the mailbox-ready event starts.
EFI_STATUS GraphicsServicesInit(VOID);

// The video-memory setting provider's notifications.
EFI_STATUS EFIAPI FixUpVideoMemory(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
EFI_STATUS EFIAPI RegisterVideoMemorySetting(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
EFI_STATUS EFIAPI RegisterVideoMemoryDefaults(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
EFI_STATUS EFIAPI RegisterGfxInitDefaults(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
