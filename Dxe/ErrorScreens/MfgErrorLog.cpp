/** @file
  What a boot with POST errors leaves behind: the manufacturing error log
  ("QxMfgErrorData", the last 16 codes with the time they were logged, shown
  by setup as its dynamic string 111) and the title buffer, a page of ACPI
  NVS that the OS finds by 'HWSS' and that lists the English code line of
  every POST error of the boot.
**/
#include "ErrorScreens.h"

#include <Guid/FactoryData.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/TimerLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/AcpiNamedBuffer.h>
#include <Protocol/SetupDynamicString.h>
#include <Register/RtcRegs.h>

// Turns error codes into two records that outlast the driver's run: a ring of timed entries in a
// non-volatile variable and a packed list of English titles in ACPI NVS memory. For the ring,
// CollectPostErrorCodes gathers the codes, and LogAndPublishMfgErrors stores them and hands the
// joined titles to setup. For the list, InitPostErrorEngine must have allocated the page before
// PublishPostErrorTitles can append to it. mMfgErrorFill and mTitleWriter keep their positions
// between calls, so each error list continues where the previous one stopped.
UINT32 mMfgErrorCodes[MFG_ERROR_LOG_ENTRIES] = {};
UINTN mMfgErrorFill = 0;
UINT8 *mTitleBuffer = nullptr;
POST_ERROR_TITLE_WRITER mTitleWriter = {};
BOOLEAN mTitleWriterReady = FALSE;

namespace {

constexpr CONST CHAR8 *kEnglish = "en-US";
constexpr UINT32 kLogAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr EFI_PHYSICAL_ADDRESS kBelow4G = 0xFFFFFFFFull;
// The first two bytes of the buffer hold the number of titles, so the records get the rest.
constexpr UINTN kTitleCapacity = POST_ERROR_TITLE_BUFFER_SIZE - sizeof(UINT16);
// The clock's update-in-progress flag clears within about 2 ms of an update;
// a clock that never clears it is read after 10 ms anyway.
constexpr UINTN kUpdateWaitPolls = 10000;
constexpr UINTN kUpdateWaitPollUs = 1;

struct RTC_TIME {
  UINT8 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
};

// Each half of the byte is one decimal digit: 0x59 gives 5 * 10 + 9 = 59.
UINT8 BcdToBinary(UINT8 Value) { return UINT8((Value >> 4) * 10 + (Value & 0x0F)); }

// The update flag and the wanted value are read through the same data port, so the index must be
// set again after the wait or register A would be returned.
UINT8 ReadRtcRegister(UINT8 Register) {
  IoWrite8(RtcRegs::kIndexPort, RtcRegs::kRegisterA);
  for (UINTN Poll = 0; Poll < kUpdateWaitPolls && (IoRead8(RtcRegs::kDataPort) & RtcRegs::kUpdateInProgress) != 0;
       Poll++) {
    MicroSecondDelay(kUpdateWaitPollUs);
  }
  IoWrite8(RtcRegs::kIndexPort, Register);
  return BcdToBinary(IoRead8(RtcRegs::kDataPort));
}

RTC_TIME ReadRtcTime() {
  RTC_TIME Time;
  (void)ReadRtcRegister(RtcRegs::kSeconds);  // read as the clock expects, not kept
  Time.Minute = ReadRtcRegister(RtcRegs::kMinutes);
  Time.Hour = ReadRtcRegister(RtcRegs::kHours);
  Time.Day = ReadRtcRegister(RtcRegs::kDayOfMonth);
  Time.Month = ReadRtcRegister(RtcRegs::kMonth);
  Time.Year = ReadRtcRegister(RtcRegs::kYear);
  return Time;
}

// A stored log that is not one, or whose ring indices lie outside its 16
// slots, starts over empty: the ring is never written outside its slots.
VOID ReadStoredLog(MFG_ERROR_LOG *Log) {
  UINTN Size = sizeof(*Log);
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(MFG_ERROR_LOG_VARIABLE_NAME), &gFactoryDataVariableGuid,
                                       nullptr, &Size, Log);
  // Count may equal the number of slots, which means a full ring, but Next is the slot written
  // next and must stay below it. The log is cleared on failure too, so the caller can go on with
  // it in any case.
  if (EFI_ERROR(Status) || Size != sizeof(*Log) || Log->Count > MFG_ERROR_LOG_ENTRIES ||
      Log->Next >= MFG_ERROR_LOG_ENTRIES) {
    ZeroMem(Log, sizeof(*Log));
  }
}

// Codes outside this pattern are not looked up and have no title.
BOOLEAN HasTexts(UINT32 Code) { return (Code & POST_MESSAGE_CODE_TEXT_MASK) == POST_MESSAGE_CODE_WITH_TEXT; }

// Appends Text (or nothing) to *Joined, with L"\n" between two lines.
BOOLEAN AppendLine(CHAR16 **Joined, CONST CHAR16 *Text) {
  UINTN Old = *Joined != nullptr ? StrLen(*Joined) : 0;
  // The extra character is the line feed, needed only behind an earlier line. Joining "CDE" to
  // "AB" gives Old 2 and Add 4, so 7 characters with the terminator.
  UINTN Add = StrLen(Text) + (*Joined != nullptr ? 1 : 0);
  auto *Grown = static_cast<CHAR16 *>(AllocateZeroPool((Old + Add + 1) * sizeof(CHAR16)));
  // *Joined is still intact here, so a failure loses the new line and keeps the earlier ones.
  if (Grown == nullptr) return FALSE;
  if (*Joined != nullptr) {
    CopyMem(Grown, *Joined, Old * sizeof(CHAR16));
    Grown[Old++] = u'\n';
    FreePool(*Joined);
  }
  CopyMem(Grown + Old, Text, StrLen(Text) * sizeof(CHAR16));
  *Joined = Grown;
  return TRUE;
}

}  // namespace

// Takes effect once: an existing page is not replaced. Without the ACPI protocol or a free page
// mTitleBuffer stays null, and PublishPostErrorTitles then does nothing.
VOID InitPostErrorEngine(VOID) {
  ACPI_NAMED_BUFFER_PROTOCOL *Named = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gAcpiNamedBufferProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Named))) ||
      Named == nullptr || mTitleBuffer != nullptr) {
    return;
  }
  // On input the highest address allowed, on output the page's own. The limit is what lets the
  // address be passed on as a UINT32 below.
  EFI_PHYSICAL_ADDRESS Address = kBelow4G;
  if (EFI_ERROR(gBS->AllocatePages(AllocateMaxAddress, EfiACPIMemoryNVS, 1, &Address))) return;
  mTitleBuffer = reinterpret_cast<UINT8 *>(UINTN(Address));
  // Also sets the title count at the start of the page to 0.
  ZeroMem(mTitleBuffer, POST_ERROR_TITLE_BUFFER_SIZE);
  Named->RegisterBuffer(Named, POST_ERROR_TITLE_SIGNATURE, UINT32(Address), POST_ERROR_TITLE_BUFFER_SIZE);
}

// Codes ends at its first zero or after as many entries as the ring has slots. On success a caller
// that passes Log owns the ring and must free it; on failure *Log is not touched.
EFI_STATUS LogMfgErrors(CONST UINT32 *Codes, MFG_ERROR_LOG **Log) {
  if (Codes == nullptr) return EFI_INVALID_PARAMETER;
  auto *Ring = static_cast<MFG_ERROR_LOG *>(AllocateZeroPool(sizeof(MFG_ERROR_LOG)));
  if (Ring == nullptr) return EFI_OUT_OF_RESOURCES;
  ReadStoredLog(Ring);
  // Read once, so the codes of one call share the same time.
  RTC_TIME Time = ReadRtcTime();
  for (UINTN Index = 0; Index < MFG_ERROR_LOG_ENTRIES && Codes[Index] != 0; Index++) {
    MFG_ERROR_LOG_ENTRY &Entry = Ring->Entry[Ring->Next];
    Entry.Code = Codes[Index];
    // The clock gives the year within the century, so 7 becomes 2007.
    Entry.Year = UINT16(2000 + Time.Year);
    Entry.Month = Time.Month;
    Entry.Day = Time.Day;
    Entry.Hour = Time.Hour;
    Entry.Minute = Time.Minute;
    // Until the first wrap Count follows Next. Filling slot 15 sets Next to 0 and Count to 16,
    // where it stays; from then on Next points at the oldest entry, which the next code
    // overwrites.
    if (Ring->Next == MFG_ERROR_LOG_ENTRIES - 1) {
      Ring->Next = 0;
      Ring->Count = MFG_ERROR_LOG_ENTRIES;
    } else {
      Ring->Next++;
      if (Ring->Count < MFG_ERROR_LOG_ENTRIES) Ring->Count = Ring->Next;
    }
  }
  EFI_STATUS Status = gRT->SetVariable(const_cast<CHAR16 *>(MFG_ERROR_LOG_VARIABLE_NAME), &gFactoryDataVariableGuid,
                                       kLogAttributes, sizeof(MFG_ERROR_LOG), Ring);
  if (EFI_ERROR(Status)) {
    FreePool(Ring);
    return Status;
  }
  if (Log != nullptr) {
    *Log = Ring;
  } else {
    FreePool(Ring);
  }
  return EFI_SUCCESS;
}

// Continues at mMfgErrorFill, so a series of calls must pass the same array, and the index must be
// set to 0 before the first. Once the array is full, further codes are left out and the result is
// still EFI_SUCCESS.
EFI_STATUS CollectPostErrorCodes(LIST_ENTRY *List, UINT32 *Codes) {
  if (List == nullptr || Codes == nullptr || List->ForwardLink == List) return EFI_NOT_FOUND;
  for (LIST_ENTRY *Link = List->ForwardLink; Link != List && mMfgErrorFill < MFG_ERROR_LOG_ENTRIES;
       Link = Link->ForwardLink) {
    Codes[mMfgErrorFill++] = BASE_CR(Link, POST_ERROR_NODE, Link)->Code;
  }
  return EFI_SUCCESS;
}

// Goes through the slots in storage order, which after a wrap is not the order of age. Returns
// null when no entry gives a line; otherwise the caller frees the text.
CHAR16 *JoinLoggedTitles(CONST MFG_ERROR_LOG *Log) {
  if (Log == nullptr) return nullptr;
  CHAR16 *Joined = nullptr;
  UINT32 Count = Log->Count < MFG_ERROR_LOG_ENTRIES ? Log->Count : MFG_ERROR_LOG_ENTRIES;
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (!HasTexts(Log->Entry[Index].Code)) continue;
    CHAR16 *CodeLine = nullptr;
    GetPostErrorText(Log->Entry[Index].Code, kEnglish, nullptr, &CodeLine, nullptr);
    if (CodeLine == nullptr) continue;
    // A line feed separates the entries of the joined text, so breaks inside a title become spaces
    // and each title stays on one line.
    for (CHAR16 *C = CodeLine; *C != 0; C++) {
      if (*C == u'\n' || *C == u'\r') *C = u' ';
    }
    AppendLine(&Joined, CodeLine);
    FreePool(CodeLine);
  }
  return Joined;
}

// The log is stored before setup's protocol is looked up, so without that protocol the codes are
// kept and only the text is not set.
EFI_STATUS LogAndPublishMfgErrors(CONST UINT32 *Codes) {
  MFG_ERROR_LOG *Log = nullptr;
  EFI_STATUS Status = LogMfgErrors(Codes, &Log);
  if (EFI_ERROR(Status)) return Status;
  SETUP_DYNAMIC_STRING_PROTOCOL *Strings = nullptr;
  Status = gBS->LocateProtocol(&gSetupDynamicStringProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Strings));
  if (!EFI_ERROR(Status) && Strings != nullptr) {
    CHAR16 *Joined = JoinLoggedTitles(Log);
    // A log without code lines clears the string rather than handing the setter a NULL text.
    Status = Strings->SetDynamicString(POST_ERROR_MFG_SETUP_STRING, Joined != nullptr ? Joined : u"");
    if (Joined != nullptr) FreePool(Joined);
  }
  FreePool(Log);
  return Status;
}

// Used grows even when nothing is copied, which makes an overflow lasting. With 10 of 12 bytes
// used, 5 more are refused and Used becomes 15; a single byte after that is refused too, so no
// later piece lands behind a gap.
BOOLEAN AppendToTitleBuffer(POST_ERROR_TITLE_WRITER *Writer, CONST VOID *Data, UINTN Size) {
  if (Writer->Used > Writer->Capacity || Size > Writer->Capacity - Writer->Used) {
    Writer->Overflow = TRUE;
  } else {
    CopyMem(Writer->Base + Writer->Used, Data, Size);
    Writer->Overflow = FALSE;
  }
  Writer->Used += Size;
  return Writer->Overflow;
}

// A record is a length byte, the title in 8-bit characters with its zero, and an end mark: "AB"
// takes 3, 'A', 'B', 0 and the mark.
VOID PublishPostErrorTitles(LIST_ENTRY *List) {
  if (List == nullptr || mTitleBuffer == nullptr) return;
  if (!mTitleWriterReady) {
    mTitleWriter = {mTitleBuffer + sizeof(UINT16), kTitleCapacity, 0, FALSE};
    mTitleWriterReady = TRUE;
  }
  UINT8 Text[POST_ERROR_TITLE_MAX_LENGTH];
  for (LIST_ENTRY *Link = List->ForwardLink; Link != List; Link = Link->ForwardLink) {
    UINT32 Code = BASE_CR(Link, POST_ERROR_NODE, Link)->Code;
    CHAR16 *CodeLine = nullptr;
    if (HasTexts(Code)) GetPostErrorText(Code, kEnglish, nullptr, &CodeLine, nullptr);
    if (!mTitleWriter.Overflow) {
      UINTN Characters = CodeLine != nullptr ? StrLen(CodeLine) : 0;
      // Counts the terminator, so an error without a title still gets a record, of length 1 with
      // just the zero.
      UINTN Length = Characters + 1;
      if (Length > POST_ERROR_TITLE_MAX_LENGTH) Length = POST_ERROR_TITLE_MAX_LENGTH;
      for (UINTN Index = 0; Index + 1 < Length; Index++) Text[Index] = UINT8(CodeLine[Index]);
      Text[Length - 1] = 0;
      UINT8 LengthByte = UINT8(Length);
      AppendToTitleBuffer(&mTitleWriter, &LengthByte, 1);
      AppendToTitleBuffer(&mTitleWriter, Text, Length);
      CONST UINT8 End = POST_ERROR_TITLE_RECORD_END;
      if (!mTitleWriter.Overflow) AppendToTitleBuffer(&mTitleWriter, &End, 1);
      // The count goes up after the end mark is in, so a record that did not fit whole is not
      // counted.
      if (!mTitleWriter.Overflow) {
        UINT16 Count;
        CopyMem(&Count, mTitleBuffer, sizeof(Count));
        Count++;
        CopyMem(mTitleBuffer, &Count, sizeof(Count));
      }
    }
    if (CodeLine != nullptr) FreePool(CodeLine);
  }
}
