/** @file
  The POST message providers' common part (see WarningProviderLib.h).
**/
#include <Library/WarningProviderLib.h>

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/PlatformFeatureInfo.h>
#include <Protocol/StatusCode.h>

namespace {

// Turns a warning code into its texts and connects providers to the rest of the firmware.
// WarningGetMessageText finds the code's row, reads the strings from the provider's HII package
// and joins line and explanation in one bounded buffer; the returned texts are pool memory the
// caller frees. The per-row flag in the provider carries state from one request to the next.
// InstallMessageProvider publishes such a lookup, and ReportWarningCode sends status codes through
// the pointer cached here.
EFI_STATUS_CODE_PROTOCOL *mStatusCode = NULL;

BOOLEAN InManufacturingMode() {
  MANUFACTURING_MODE_PROTOCOL *Mode = NULL;
  // A missing protocol or function counts as normal mode, so explanations are then shown. The
  // result is not cached, so a protocol installed later is still noticed.
  if (EFI_ERROR(gBS->LocateProtocol(&gManufacturingModeProtocolGuid, NULL, (VOID **)&Mode)) || Mode == NULL ||
      Mode->IsManufacturingMode == NULL) {
    return FALSE;
  }
  return Mode->IsManufacturingMode() ? TRUE : FALSE;
}

// Appends Text to the code line, cut where the buffer ends: a translation
// longer than the room left loses its tail, never the terminating NUL.
VOID AppendBounded(CHAR16 *Line, CONST CHAR16 *Text) {
  if (Text == NULL) return;
  UINTN Used = StrnLenS(Line, POST_MESSAGE_CODE_LINE_CHARS);
  if (Used + 1 >= POST_MESSAGE_CODE_LINE_CHARS) return;
  UINTN Room = POST_MESSAGE_CODE_LINE_CHARS - 1 - Used;
  // Scanning one character past Room is enough to detect an overlong text. With 300 characters
  // used, Room is 211; a 300-character text measures 212, is cut to 211, and the NUL lands at
  // index 511.
  UINTN Length = StrnLenS(Text, Room + 1);
  if (Length > Room) Length = Room;
  CopyMem(Line + Used, Text, Length * sizeof(CHAR16));
  Line[Used + Length] = 0;
}

}  // namespace

EFI_STATUS EFIAPI WarningGetMessageText(IN CONST WARNING_PROVIDER *Provider, IN UINT32 Code,
                                        IN CONST CHAR8 *Language OPTIONAL, OUT CHAR16 **Body OPTIONAL,
                                        OUT CHAR16 **CodeLine, OUT CHAR16 **Prompt OPTIONAL) {
  if (CodeLine == NULL) return EFI_INVALID_PARAMETER;
  if (Provider == NULL) return EFI_NOT_FOUND;
  // The first matching row wins if a code is listed twice.
  UINTN Index = 0;
  while (Index < Provider->RowCount && Provider->Rows[Index].Entry.Code != Code) Index++;
  if (Index == Provider->RowCount) return EFI_NOT_FOUND;
  CONST WARNING_MESSAGE_ROW &Row = Provider->Rows[Index];

  CHAR16 *BodyText = NULL;
  if (Body != NULL) BodyText = HiiGetString(Provider->HiiHandle, Row.Entry.BodyId, Language);

  // Zeroed memory makes the line an empty string, which AppendBounded needs to find its end and
  // which is the result when no text exists.
  CHAR16 *Line = static_cast<CHAR16 *>(AllocateZeroPool(POST_MESSAGE_CODE_LINE_CHARS * sizeof(CHAR16)));
  if (Line == NULL) {
    // The body was fetched before this allocation and has not been handed out yet, so it must be
    // released here.
    if (BodyText != NULL) FreePool(BodyText);
    return EFI_OUT_OF_RESOURCES;
  }
  CHAR16 *Text = HiiGetString(Provider->HiiHandle, Row.Entry.CodeLineId, Language);
  AppendBounded(Line, Text);
  if (Text != NULL) FreePool(Text);

  // The first request for a code (the screen) carries the explanation; later
  // ones (the title buffer, merged code lines) do not.
  if (!Provider->ExplanationGiven[Index] && !InManufacturingMode()) {
    Text = HiiGetString(Provider->HiiHandle, Row.ExplanationId, Language);
    AppendBounded(Line, Text);
    if (Text != NULL) FreePool(Text);
    // Set even if the explanation text was missing. Manufacturing mode skips this block and leaves
    // the flag clear, so a later request outside that mode can still carry the explanation.
    Provider->ExplanationGiven[Index] = TRUE;
  }

  // Outputs are written after the last failure exit, so an error leaves them untouched. A missing
  // prompt is returned as NULL with success.
  if (Prompt != NULL) *Prompt = HiiGetString(Provider->HiiHandle, Row.Entry.PromptId, Language);
  if (Body != NULL) *Body = BodyText;
  *CodeLine = Line;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InstallMessageProvider(IN POST_MESSAGE_GET_TEXT GetMessageText) {
  auto *Provider = static_cast<POST_MESSAGE_PROVIDER_PROTOCOL *>(AllocatePool(sizeof(POST_MESSAGE_PROVIDER_PROTOCOL)));
  if (Provider == NULL) return EFI_OUT_OF_RESOURCES;
  Provider->GetMessageText = GetMessageText;
  // A NULL handle makes the boot service create a new one.
  EFI_HANDLE Handle = NULL;
  EFI_STATUS Status =
      gBS->InstallProtocolInterface(&Handle, &gPostMessageProviderProtocolGuid, EFI_NATIVE_INTERFACE, Provider);
  // On success the handle database refers to this memory, so it is freed on failure alone.
  if (EFI_ERROR(Status)) FreePool(Provider);
  return Status;
}

VOID EFIAPI ReportWarningCode(IN EFI_STATUS_CODE_TYPE Type, IN EFI_STATUS_CODE_VALUE Value,
                              IN CONST EFI_GUID *CallerId) {
  if (mStatusCode == NULL &&
      EFI_ERROR(gBS->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, NULL, (VOID **)&mStatusCode))) {
    // Keeps the pointer NULL after a failed lookup, so the next report searches again.
    mStatusCode = NULL;
  }
  if (mStatusCode == NULL) return;
  mStatusCode->ReportStatusCode(Type, Value, 0, CallerId, NULL);
}
