/** @file
  SETUP_BROWSER_PROTOCOL: the firmware's own setup browser. The setup
  application calls Run, which shows the form sets of the HII database and
  ends in a cold reset; Initialize(FALSE) is the light start the dialog
  service uses outside setup. The embedded EFI_FORM_BROWSER2_PROTOCOL lies
  right after the third member, so that the same two pointers replace the
  platform's form browser while setup runs.

  Named events (protocol GUIDs installed with a NULL interface and
  uninstalled at once): the browser's start (before the form sets are
  loaded), changes saved, changes discarded, a question callback done.
**/
#pragma once
#include <Protocol/FormBrowser2.h>

inline EFI_GUID gSetupBrowserProtocolGuid = {
    0x2880a58c, 0x2560, 0x4794, {0xbd, 0x2a, 0x42, 0x60, 0x9e, 0x28, 0x39, 0x05}};

inline EFI_GUID gSetupBrowserStartEventGuid = {
    0x8199de6a, 0xab2b, 0x4f6a, {0xaf, 0xc0, 0xa1, 0x97, 0x4f, 0x8a, 0x51, 0xcb}};
inline EFI_GUID gSetupChangesSavedEventGuid = {
    0x24026e90, 0x1d96, 0x4321, {0x97, 0x62, 0xc9, 0x8b, 0x47, 0x9c, 0xbb, 0x26}};
inline EFI_GUID gSetupChangesDiscardedEventGuid = {
    0xb8aa8a00, 0xd5b1, 0x41d0, {0x87, 0x00, 0x99, 0x63, 0x4c, 0xf7, 0xb8, 0x63}};
inline EFI_GUID gSetupCallbackDoneEventGuid = {
    0x90a19065, 0x70ef, 0x4521, {0xbe, 0x9a, 0x76, 0xb2, 0x9f, 0x56, 0x9e, 0x89}};

// "F10_COLD_BOOT_ON_EXIT" (one byte), read after the setup loop.
inline EFI_GUID gF10ColdBootOnExitVariableGuid = {
    0x5c2c2907, 0x4208, 0x44ea, {0xae, 0xcb, 0x22, 0xde, 0xcf, 0x54, 0x99, 0x6f}};
#define F10_COLD_BOOT_ON_EXIT_VARIABLE_NAME u"F10_COLD_BOOT_ON_EXIT"

// Full FALSE: the front end, strings and screen layout only. Full TRUE
// (once): also the start event, the form sets, the firmware-UI flag and
// the takeover of the platform's form browser. Always EFI_SUCCESS.
typedef EFI_STATUS(EFIAPI *SETUP_BROWSER_INITIALIZE)(BOOLEAN Full);
// The whole stay in setup; never returns (cold reset).
typedef EFI_STATUS(EFIAPI *SETUP_BROWSER_RUN)(VOID);
// Gives the platform's form browser back; EFI_UNSUPPORTED when it was not taken.
typedef EFI_STATUS(EFIAPI *SETUP_BROWSER_RESTORE_FORM_BROWSER)(VOID);

typedef struct {
  SETUP_BROWSER_INITIALIZE Initialize;
  SETUP_BROWSER_RUN Run;
  SETUP_BROWSER_RESTORE_FORM_BROWSER RestoreFormBrowser;
  EFI_FORM_BROWSER2_PROTOCOL FormBrowser2;
} SETUP_BROWSER_PROTOCOL;
static_assert(OFFSET_OF(SETUP_BROWSER_PROTOCOL, FormBrowser2) == 3 * sizeof(VOID *),
              "the form browser follows the third member");
