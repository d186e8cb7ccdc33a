/** @file
  The small routines every user-interface module shares (the browser, the
  menu applications, the setup form sets and the boot manager library link
  this one copy): pool helpers, bounded copies, string lookups with a
  language fallback, the dialog service's back item, the 1024x768 mode
  switch, the audio-alert setting, the USB host-controller connect and the
  fast-boot test.

  Every routine runs in boot services (DXE drivers and applications), on the
  boot processor, at TPL_APPLICATION or TPL_CALLBACK.
**/
#pragma once
#include <Guid/FormBrowserStrings.h>
#include <Uefi.h>
#include <Uefi/UefiHii.h>
#include <Protocol/AudioAlert.h>
#include <Protocol/DialogService.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/PointerMode.h>


// The browser's own string package list (gFormBrowserStringsPackageListGuid,
// string 2: "Esc"). FormPanelDxe adds it at its entry.
#define FORM_BROWSER_STRING_ESC 2

// ---- pool and copies ----

/// Frees *Buffer (pool) and sets it to NULL; nothing when Buffer or *Buffer is NULL.
VOID EFIAPI FreePoolAndNull(VOID **Buffer);

/// Copies min(DestinationSize, SourceSize) bytes and returns Destination when
/// all four arguments are non-zero and the buffers differ; otherwise copies
/// nothing and returns Source.
VOID *EFIAPI BoundedCopy(VOID *Destination, UINTN DestinationSize, CONST VOID *Source, UINTN SourceSize);

/// A zeroed pool buffer of Size bytes into *Buffer. EFI_INVALID_PARAMETER
/// when Buffer is NULL, *Buffer is already set or Size is 0;
/// EFI_OUT_OF_RESOURCES when the allocation fails.
EFI_STATUS EFIAPI AllocateZeroPoolInto(VOID **Buffer, UINTN Size);

// ---- strings ----

/// The string Id of package list Handle in the platform language
/// ("PlatformLang"), else in "en-US"; NULL when neither exists. Caller frees.
CHAR16 *EFIAPI GetStringWithFallback(EFI_HII_HANDLE Handle, UINT16 Id);

/// The browser's "Esc" text (string 2 of gFormBrowserStringsPackageListGuid)
/// through GetStringWithFallback; NULL when the package list is absent.
/// Caller frees.
CHAR16 *EFIAPI GetBrowserEscString(VOID);

/// Builds the one-item list of the dialog service's back button into
/// Items[0] (a new pool DIALOG_ITEM with the "Esc" text and value 0) and sets
/// *Count to 1. EFI_INVALID_PARAMETER for a NULL argument;
/// EFI_OUT_OF_RESOURCES when *Count is already 1 or more (the list holds one
/// item; nothing is touched) or the allocation fails; EFI_NOT_FOUND without
/// the text. On an error only what this call allocated is freed (Items[0]
/// is then NULL again), never an entry the caller owns.
EFI_STATUS EFIAPI AppendEscItem(DIALOG_ITEM **Items, UINTN *Count);

// ---- display ----

/// Switches Gop to its first 1024x768 mode when the current mode is not
/// 1024x768. EFI_SUCCESS when switched or already 1024x768; EFI_NOT_FOUND
/// (mode unchanged) when no mode is 1024x768; EFI_INVALID_PARAMETER for a
/// NULL Gop; SetMode's error otherwise.
EFI_STATUS EFIAPI SetGraphicsMode1024x768(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop);

// ---- audio alert ----

/// Locates AUDIO_ALERT_PROTOCOL once (its error is returned) and, unless a
/// copy is held, reads "QX_AudioAlert" and holds it (the read's status is
/// returned).
EFI_STATUS EFIAPI GetAudioAlertSetting(VOID);

/// TRUE when GetAudioAlertSetting succeeds and the held setting has at least
/// two bytes, bytes 0 and 1 both non-zero. A shorter variable never lets a
/// caller read past what was stored: it answers FALSE.
BOOLEAN EFIAPI IsAudioAlertEnabled(VOID);

/// The located protocol (NULL before GetAudioAlertSetting found it).
AUDIO_ALERT_PROTOCOL *EFIAPI GetAudioAlertProtocol(VOID);

/// Sounds the alert beep (Confirmation FALSE) or the confirmation beep when
/// IsAudioAlertEnabled; EFI_UNSUPPORTED when the setting does not allow it.
EFI_STATUS EFIAPI SoundAudioAlert(BOOLEAN Confirmation);

// ---- USB, pointer mode, fast boot ----

/// Connects, recursively, every PCI device whose class code is 0C/03 (USB
/// host controller). EFI_NOT_FOUND when there is none; else the status of
/// the last connect.
EFI_STATUS EFIAPI ConnectUsbHostControllers(VOID);

/// EFI_ALREADY_STARTED when PcdUsbHostControllersConnected (token 317) is
/// TRUE; otherwise ConnectUsbHostControllers and, when it succeeds, the
/// token is set TRUE. Its status is returned.
EFI_STATUS EFIAPI ConnectUsbHostControllersOnce(VOID);

/// The cached POINTER_MODE_PROTOCOL, located on first use.
/// EFI_INVALID_PARAMETER for NULL; LocateProtocol's error when absent.
EFI_STATUS EFIAPI LocatePointerModeProtocol(POINTER_MODE_PROTOCOL **Protocol);

/// FALSE when gFullBootRequiredProtocolGuid is installed or bit 0 of
/// extended CMOS byte 0x6B is clear; else TRUE unless FAST_BOOT_QUERY_PROTOCOL
/// answers a query (word preset to 5) successfully with a word other than 1.
BOOLEAN EFIAPI IsFastBootActive(VOID);

// Extended CMOS bank byte and bit of the fast-boot switch.
#define EXTENDED_CMOS_FAST_BOOT 0x6B
#define EXTENDED_CMOS_FAST_BOOT_ENABLED 0x01
