/** @file
  Makes the PEI core's notify timing visible: installs PPI A, registers a
  callback and a dispatch notify on each of A and B, installs B, and records
  every step through the test's recorder PPI.
**/
#include <PiPei.h>
#include <QxTestFixtures.h>

// Leaves a trace of event names that shows when the core runs each notify. The entry point finds
// the recorder, then installs and registers in a fixed order, and the handlers only report that
// they ran. The recorder pointer is module state because dispatch handlers run after the entry
// point has returned.
static QX_TEST_RECORDER_PPI *mRecorder;

static VOID Record(CONST CHAR8 *Event) {
  if (mRecorder != NULL) {
    mRecorder->Record(Event);
  }
}

static EFI_STATUS EFIAPI OnCallbackA(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  Record("callback A");
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI OnCallbackB(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  Record("callback B");
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI OnDispatchA(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  Record("dispatch A");
  return EFI_SUCCESS;
}
static EFI_STATUS EFIAPI OnDispatchB(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  Record("dispatch B");
  return EFI_SUCCESS;
}

static EFI_PEI_PPI_DESCRIPTOR mPpiA = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                       &gQxTestPpiAGuid, NULL};
static EFI_PEI_PPI_DESCRIPTOR mPpiB = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                       &gQxTestPpiBGuid, NULL};

// The core walks this array until the terminate flag, so only the last entry may carry it.
static EFI_PEI_NOTIFY_DESCRIPTOR mNotifies[] = {
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &gQxTestPpiAGuid, OnCallbackA},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK, &gQxTestPpiBGuid, OnCallbackB},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, &gQxTestPpiAGuid, OnDispatchA},
    {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gQxTestPpiBGuid, OnDispatchB},
};

EFI_STATUS EFIAPI NotifyPeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  VOID *Recorder = NULL;
  if (!EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &gQxTestRecorderPpiGuid, 0, NULL, &Recorder))) {
    mRecorder = (QX_TEST_RECORDER_PPI *)Recorder;
  }
  Record("entry");
  // A is present before its notifies are registered, so callback A fires inside NotifyPpi, while
  // callback B waits for the second InstallPpi.
  EFI_STATUS Status = (*PeiServices)->InstallPpi(PeiServices, &mPpiA);
  if (!EFI_ERROR(Status)) {
    Status = (*PeiServices)->NotifyPpi(PeiServices, mNotifies);
  }
  if (!EFI_ERROR(Status)) {
    Status = (*PeiServices)->InstallPpi(PeiServices, &mPpiB);
  }
  // Recorded on failure too. On success the trace so far is entry, callback A, callback B, return;
  // the dispatch notifies come later.
  Record("return");
  return Status;
}
