/** @file
  Handlers of the screen's buttons. The navigation they drive (scrolling,
  the back button, the general help) belongs to the browser's main loop;
  until it is in place they do nothing.
**/
#include "FormPanel.h"

EFI_STATUS ShowGeneralHelp(VOID) { return EFI_SUCCESS; }

EFI_STATUS ScrollUp(VOID) { return EFI_SUCCESS; }

EFI_STATUS ScrollDown(VOID) { return EFI_SUCCESS; }

EFI_STATUS ScrollDrag(VOID) { return EFI_SUCCESS; }

EFI_STATUS GoToFirstForm(VOID) { return EFI_SUCCESS; }
