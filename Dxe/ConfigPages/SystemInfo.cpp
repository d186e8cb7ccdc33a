/** @file
  The system-information strings, filled once when the platform says the
  SMBIOS tables and variables behind them are in place: product, board and
  chassis data, BIOS version and dates, processors, caches, memory size,
  speed and slots, batteries, feature byte and build id.
**/
#include "ConfigPages.h"
#include "SystemInfo.h"

#include <Guid/FactoryData.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/CpuLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PrintLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/SetupDynamicString.h>
#include <Protocol/Smbios.h>
#include <Register/CpuMsr.h>

namespace {

// Turns SMBIOS records and firmware variables into the text of numbered setup strings. One event
// callback walks the records, writes most values as it meets them, and keeps processor and cache
// records aside, because cache sizes can be matched only once both kinds are known. The
// variable-backed values and the memory slots follow, the slots in a second walk. Text goes out
// through the shared mDynamic pointer, which the callback must locate before any helper runs. Long
// values are then cut into pieces written straight to HII, and a flag variable records how they
// were divided.
constexpr UINTN kLongText = 50;
constexpr UINTN kTextChars = 300;
constexpr UINT8 kMaxStringNumber = 255;
constexpr UINTN kMaxFeatureChars = 250;
constexpr UINTN kSlotsPerArray = 8;

// Setup-string indices of the values.
enum : UINT32 {
  // Several values own a run of indices. The feature byte may spread over 15 to 19, just below the
  // build id at 20, and each long tag uses the index after its own for its second half.
  kIdxSystemBios = 1, kIdxProductName = 3, kIdxSerial = 4, kIdxSku = 6, kIdxUuid = 8, kIdxBoardSerial = 9,
  kIdxAssetTag = 10, kIdxTagsAsset = 12, kIdxMemorySize = 14, kIdxFeatureByte = 15, kIdxBuildId = 20,
  kIdxFamily = 21, kIdxBoardId = 22, kIdxBattery = 28, kIdxBornOn = 37, kIdxInstallDate = 38, kIdxBiosVersion = 39,
  kIdxBiosDate = 40, kIdxMemorySpeed = 51, kIdxSlotLabel1 = 52, kIdxSlotLabel2 = 60, kIdxSlotValue1 = 68,
  kIdxSlotValue2 = 76,
};

// Set by UpdateSystemInfoStrings on every run; while it is null, SetDynamic answers EFI_NOT_FOUND
// and writes nothing.
SETUP_DYNAMIC_STRING_PROTOCOL *mDynamic;

// Assembled byte by byte because SMBIOS fields are little-endian and need not be aligned. Bytes 34
// 12 give 0x1234.
UINT16 Read16(CONST UINT8 *P) { return UINT16(P[0] | P[1] << 8); }
UINT32 Read32(CONST UINT8 *P) { return UINT32(Read16(P)) | UINT32(Read16(P + 2)) << 16; }

CONST UINT8 *Bytes(CONST SMBIOS_STRUCTURE *Record) { return reinterpret_cast<CONST UINT8 *>(Record); }
// A field of Width bytes at Offset lies within the formatted area.
BOOLEAN Has(CONST SMBIOS_STRUCTURE *Record, UINTN Offset, UINTN Width) { return Offset + Width <= Record->Length; }
// A field outside the formatted area reads as 0, so callers that must tell a missing field from a
// zero one check Has first.
UINT16 Word(CONST SMBIOS_STRUCTURE *Record, UINTN Offset) { return Has(Record, Offset, 2) ? Read16(Bytes(Record) + Offset) : 0; }

EFI_STATUS SetDynamic(UINT32 Index, CONST CHAR16 *Text) {
  return mDynamic != nullptr && Text != nullptr ? mDynamic->SetDynamicString(Index, Text) : EFI_NOT_FOUND;
}

// Bypasses the dynamic-string protocol: the index is resolved to an HII handle and string id, and
// the null language list updates the string in every language of its package list. HiiSetString
// reports failure as id 0.
EFI_STATUS SetDirect(UINT32 Index, CONST CHAR16 *Text) {
  EFI_HII_HANDLE Handle = nullptr;
  EFI_STRING_ID Id = 0;
  EFI_STATUS Status = GetSetupStringId(Index, &Handle, &Id);
  if (EFI_ERROR(Status)) return Status;
  return HiiSetString(Handle, Id, const_cast<CHAR16 *>(Text), nullptr) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// The string Number of a record, widened into Out (kTextChars); FALSE when missing.
BOOLEAN StringField(CONST SMBIOS_STRUCTURE *Record, UINTN Offset, CHAR16 *Out) {
  if (!Has(Record, Offset, 1)) return FALSE;
  CONST CHAR8 *Text = GetSmbiosString(Record, Bytes(Record)[Offset]);
  if (Text == nullptr) return FALSE;
  UINTN I = 0;
  // The step through UINT8 stops sign extension where char is signed: byte 0xE9 becomes 0x00E9,
  // not 0xFFE9. The bound keeps one place free for the terminator, so longer text is cut at 299
  // characters.
  for (; Text[I] != 0 && I + 1 < kTextChars; I++) Out[I] = CHAR16(UINT8(Text[I]));
  Out[I] = 0;
  return TRUE;
}

// A missing string leaves the setup string as it was, but string number 0 counts as present and
// writes empty text.
VOID SetStringField(CONST SMBIOS_STRUCTURE *Record, UINTN Offset, UINT32 Index) {
  CHAR16 Text[kTextChars];
  if (StringField(Record, Offset, Text)) SetDynamic(Index, Text);
}

// Also hands back the variable's attributes, since WriteMemFlags must store it with the same ones;
// SetVariable refuses an existing variable whose attributes differ. Callers change single bytes in
// between and so keep the others.
EFI_STATUS ReadMemFlags(UINT8 *Flags, UINT32 *Attributes) {
  UINTN Size = SETUP_MEM_FLAGS_SIZE;
  return gRT->GetVariable(const_cast<CHAR16 *>(SETUP_MEM_FLAGS_NAME), &gSetupOptionsVariableGuid, Attributes, &Size,
                          Flags);
}

VOID WriteMemFlags(UINT8 *Flags, UINT32 Attributes) {
  gRT->SetVariable(const_cast<CHAR16 *>(SETUP_MEM_FLAGS_NAME), &gSetupOptionsVariableGuid, Attributes,
                   SETUP_MEM_FLAGS_SIZE, Flags);
}

// Up to two records for each kind of cache. The pointers refer to the SMBIOS records themselves,
// not to copies.
struct CACHE_LISTS {
  CONST SMBIOS_STRUCTURE *L1Data[2], *L1Other[2], *L2[2], *L3[2];
  UINTN L1DataCount, L1OtherCount, L2Count, L3Count;
};

// Records beyond the second are dropped, which keeps the index inside the two-entry lists.
VOID AddCache(CONST SMBIOS_STRUCTURE **List, UINTN *Count, CONST SMBIOS_STRUCTURE *Record) {
  if (*Count < 2) List[(*Count)++] = Record;
}

VOID SortCache(CACHE_LISTS &Lists, CONST SMBIOS_STRUCTURE *Record) {
  // The low bits of the cache configuration word hold the level minus one, so 1 is L2 and 2 is L3.
  // A record too short for the word reads as 0 and is filed under level 1.
  switch (Word(Record, 5) & 3) {
    case 2:
      AddCache(Lists.L3, &Lists.L3Count, Record);
      break;
    case 1:
      AddCache(Lists.L2, &Lists.L2Count, Record);
      break;
    default:
      // Cache type 4 is a data cache. Level 1 is kept in two lists because its data and
      // instruction parts are separate records whose sizes are added later.
      if (Has(Record, 0x11, 1) && Bytes(Record)[0x11] == 4) {
        AddCache(Lists.L1Data, &Lists.L1DataCount, Record);
      } else {
        AddCache(Lists.L1Other, &Lists.L1OtherCount, Record);
      }
  }
}

// Bit 15 selects 64 KB units: 0x8010 is 16 * 64 = 1024 KB, while 0x0030 is 48 KB. A null record
// counts as 0, so a lookup that found nothing can go straight into a sum.
UINT64 CacheKb(CONST SMBIOS_STRUCTURE *Record) {
  if (Record == nullptr) return 0;
  UINT16 Size = Word(Record, 9);
  return (Size & 0x8000) != 0 ? UINT64(Size & 0x7FFF) * 64 : Size;
}

// The first record of List that belongs to the processor: by handle, or
// (level 1 only) by its cache type.
CONST SMBIOS_STRUCTURE *CacheOf(CONST SMBIOS_STRUCTURE *Cpu, CONST SMBIOS_STRUCTURE *CONST *List, UINTN Count,
                                UINT8 FittingType) {
  for (UINTN I = 0; I < Count; I++) {
    UINT16 Handle = List[I]->Handle;
    // Offsets 0x1A, 0x1C and 0x1E are the processor's L1, L2 and L3 cache handles. There is only
    // one L1 handle, so the other half of a split L1 cache can be found only through the type test
    // below.
    if (Handle == Word(Cpu, 0x1A) || Handle == Word(Cpu, 0x1C) || Handle == Word(Cpu, 0x1E)) return List[I];
    if (FittingType != 0 && Has(List[I], 0x11, 1) && Bytes(List[I])[0x11] == FittingType) return List[I];
  }
  return nullptr;
}

VOID UpdateCacheSizeStrings(CONST SMBIOS_STRUCTURE *CONST *Cpus, CONST CACHE_LISTS &Lists) {
  for (UINTN Socket = 0; Socket < 2; Socket++) {
    CONST SMBIOS_STRUCTURE *Cpu = Cpus[Socket];
    // An unfilled socket keeps its string untouched.
    if (Cpu == nullptr) continue;
    // Type 4 is data and type 3 instruction. With 48 KB and 32 KB found, L1 is shown as "80 KB"; a
    // level without a record is shown as "0".
    UINT64 L1 = CacheKb(CacheOf(Cpu, Lists.L1Data, Lists.L1DataCount, 4)) +
                CacheKb(CacheOf(Cpu, Lists.L1Other, Lists.L1OtherCount, 3));
    UINT64 L2 = CacheKb(CacheOf(Cpu, Lists.L2, Lists.L2Count, 0));
    UINT64 L3 = CacheKb(CacheOf(Cpu, Lists.L3, Lists.L3Count, 0));
    CHAR16 A[32], B[32], C[32], Line[100];
    FormatKilobytes(L1, A, sizeof(A));
    FormatKilobytes(L2, B, sizeof(B));
    FormatKilobytes(L3, C, sizeof(C));
    UnicodeSPrint(Line, sizeof(Line), u"%s / %s / %s", A, B, C);
    SetDynamic(GetProcessorStringIndices(Socket).Cache, Line);
  }
}

VOID SetMicrocode(UINTN Socket) {
  UINT8 Support[PLATFORM_SUPPORT_SIZE] = {};
  UINTN Size = sizeof(Support);
  // Any read error, or a variable too short to reach the flag byte, counts as the flag being off.
  BOOLEAN Load = !EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(PLATFORM_SUPPORT_NAME), &gSetupOptionsVariableGuid,
                                             nullptr, &Size, Support)) &&
                 Size > PLATFORM_SUPPORT_MICROCODE_LOAD && Support[PLATFORM_SUPPORT_MICROCODE_LOAD] != 0;
  CHAR16 Text[24];
  if (Load) {
    // The order matters: the revision register is cleared, CPUID leaf 1 makes the processor load
    // its microcode revision, and the read then finds it in the upper 32 bits. Without the CPUID
    // the read would return the cleared value.
    AsmWriteMsr64(CpuMsr::kMicrocodeRevision, 0);
    AsmCpuid(1, nullptr, nullptr, nullptr, nullptr);
    UnicodeSPrint(Text, sizeof(Text), u"%X", UINT32(AsmReadMsr64(CpuMsr::kMicrocodeRevision) >> 32));
  } else {
    UnicodeSPrint(Text, sizeof(Text), u"%lX", AsmReadMsr64(CpuMsr::kMicrocodeRevision));
  }
  SetDynamic(GetProcessorStringIndices(Socket).Microcode, Text);
}

VOID HandleProcessor(CONST SMBIOS_STRUCTURE *Record, UINTN Socket, UINT8 *CpuFlags) {
  PROCESSOR_STRING_INDICES Idx = GetProcessorStringIndices(Socket);
  // Marks the socket as populated in the array that the caller stores as a variable after its
  // walk. Socket must be 0 or 1, since bytes 2 to 5 of that variable hold the memory-array counts.
  CpuFlags[Socket] = 1;
  SetStringField(Record, 0x10, Idx.Type);
  CHAR16 Text[32];
  if (Has(Record, 8, 4)) {
    // The processor id starts with the CPUID signature, whose lowest four bits are the stepping:
    // 0x000906EA gives "A".
    UnicodeSPrint(Text, sizeof(Text), u"%X", Read32(Bytes(Record) + 8) & 0xF);
    SetDynamic(Idx.Stepping, Text);
  }
  if (Has(Record, 0x16, 2)) {
    UnicodeSPrint(Text, sizeof(Text), u"%d MHz", UINTN(Word(Record, 0x16)));
    SetDynamic(Idx.Speed, Text);
  }
  SetMicrocode(Socket);
}

VOID HandleAssetTag(CONST SMBIOS_STRUCTURE *Record) {
  CHAR16 Text[kTextChars];
  if (StringField(Record, 8, Text) && !EFI_ERROR(SetDynamic(kIdxAssetTag, Text))) {
    // Runs after the whole text has been set, so a long tag has its first half written over it and
    // a short one stays complete.
    SplitLongSetupString(Text, kIdxAssetTag, kIdxAssetTag + 1);
  }
  // The asset tracking number as setup keeps it (zeros when unreadable).
  UINT8 Tags[sizeof(QX_TAGS)] = {};
  UINTN Size = sizeof(Tags);
  if (EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(QX_TAGS_VARIABLE_NAME), &gSetupOptionsVariableGuid, nullptr,
                                 &Size, Tags))) {
    ZeroMem(Tags, sizeof(Tags));
  }
  // One zeroed character more than the stored field, so a tag that fills the field completely is
  // still terminated.
  CHAR16 Asset[QX_TAGS_ASSET_TAG_CHARS + 1] = {};
  CopyMem(Asset, Tags, QX_TAGS_ASSET_TAG_CHARS * sizeof(CHAR16));
  if (!EFI_ERROR(SetDynamic(kIdxTagsAsset, Asset))) SplitLongSetupString(Asset, kIdxTagsAsset, kIdxTagsAsset + 1);
}

VOID HandleBattery(CONST SMBIOS_STRUCTURE *Record, UINTN Battery) {
  // The caller counts every battery record, so one without a date field still uses up its number
  // and the next battery keeps its own string.
  if (Battery >= 2 || !Has(Record, 0x12, 2)) return;
  UINT16 Date = Word(Record, 0x12);
  CHAR16 Text[40];
  // The date packs years since 1980 in bits 15 to 9, the month in bits 8 to 5 and the day in bits
  // 4 to 0. 0x586F is 44, 3 and 15, shown as 2024/03/15.
  UnicodeSPrint(Text, sizeof(Text), u"%05d %04d/%02d/%02d", UINTN(Word(Record, 0x10)), UINTN((Date >> 9) + 1980),
                UINTN((Date >> 5) & 0xF), UINTN(Date & 0x1F));
  SetDynamic(kIdxBattery + UINT32(Battery), Text);
}

VOID HandleTextVariables() {
  VOID *Data = nullptr;
  UINTN Size = 0;
  if (!EFI_ERROR(ReadVariablePool(FACTORY_CONFIG_VARIABLE_NAME, &gFactoryDataVariableGuid, &Data, &Size, nullptr))) {
    // Zeroed and one character longer than the most that is copied, so text cut at 250 characters
    // still ends in a null. An odd trailing byte of the variable is dropped by the division.
    CHAR16 Text[kMaxFeatureChars + 1] = {};
    UINTN Chars = Size / sizeof(CHAR16);
    CopyMem(Text, Data, (Chars < kMaxFeatureChars ? Chars : kMaxFeatureChars) * sizeof(CHAR16));
    FreePool(Data);
    if (!EFI_ERROR(SetDynamic(kIdxFeatureByte, Text))) SplitFeatureByteString(Text);
  }
  if (!EFI_ERROR(ReadVariablePool(BUILD_ID_VARIABLE_NAME, &gFactoryDataVariableGuid, &Data, &Size, nullptr))) {
    CHAR16 Text[BUILD_ID_VARIABLE_SIZE / sizeof(CHAR16) + 1] = {};
    UINTN Chars = Size / sizeof(CHAR16);
    CopyMem(Text, Data, (Chars < BUILD_ID_VARIABLE_SIZE / 2 ? Chars : BUILD_ID_VARIABLE_SIZE / 2) * sizeof(CHAR16));
    FreePool(Data);
    SetDynamic(kIdxBuildId, Text);
  }
}

VOID HandleBornOnDate() {
  UINT8 Digits[BORN_ON_DATE_SIZE] = {};
  UINTN Size = sizeof(Digits);
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16 *>(BORN_ON_DATE_NAME), &gBornOnDateVariableGuid, nullptr,
                                       &Size, Digits);
  CHAR16 Text[16];
  // Fewer than its 8 digits is no date.
  if (EFI_ERROR(Status) || Size < BORN_ON_DATE_SIZE) {
    StrCpyS(Text, 16, u"00/00/0000");
  } else {
    // The eight ASCII digits are ordered year, month, day: 20240315 becomes 03/15/2024. Each
    // zeroed buffer has one spare byte for the terminator that %a needs.
    CHAR8 Year[5] = {}, Month[3] = {}, Day[3] = {};
    CopyMem(Year, Digits, 4);
    CopyMem(Month, Digits + 4, 2);
    CopyMem(Day, Digits + 6, 2);
    UnicodeSPrint(Text, sizeof(Text), u"%a/%a/%a", Month, Day, Year);
  }
  SetDynamic(kIdxBornOn, Text);
}

VOID HandleInstallDate() {
  VOID *Data = nullptr;
  UINTN Size = 0;
  EFI_STATUS Status = ReadVariablePool(BIOS_INSTALL_DATE_NAME, &gSetupOptionsVariableGuid, &Data, &Size, nullptr);
  // Only a missing variable is created. Any other read error returns without writing, so a date
  // that exists but could not be read is not replaced.
  if (Status == EFI_NOT_FOUND) {
    // The first start after an update records the date.
    EFI_TIME *Now = static_cast<EFI_TIME *>(AllocateZeroPool(sizeof(EFI_TIME)));
    if (Now == nullptr) return;
    if (EFI_ERROR(gRT->GetTime(Now, nullptr)) ||
        EFI_ERROR(gRT->SetVariable(const_cast<CHAR16 *>(BIOS_INSTALL_DATE_NAME), &gSetupOptionsVariableGuid,
                                   EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                       EFI_VARIABLE_RUNTIME_ACCESS,
                                   sizeof(EFI_TIME), Now))) {
      // When the clock or the write fails nothing is shown, and the variable is still missing, so
      // a later start tries again.
      FreePool(Now);
      return;
    }
    // From here Data owns the new block, so the one FreePool at the end serves both the read and
    // the created value.
    Data = Now;
    Size = sizeof(EFI_TIME);
  } else if (EFI_ERROR(Status)) {
    return;
  }
  // Year, month and day take the first 4 bytes; a shorter value gives no date.
  if (Size >= 4) {
    auto *Time = static_cast<UINT8 *>(Data);
    CHAR16 Text[16];
    UnicodeSPrint(Text, sizeof(Text), u"%02d/%02d/%04d", UINTN(Time[2]), UINTN(Time[3]), UINTN(Read16(Time)));
    SetDynamic(kIdxInstallDate, Text);
  }
  FreePool(Data);
}

}  // namespace

CONST CHAR8 *GetSmbiosString(CONST SMBIOS_STRUCTURE *Record, UINT8 Number) {
  static CONST CHAR8 kEmpty[] = "";
  if (Record == nullptr) return nullptr;
  if (Number == 0) return kEmpty;
  // The strings follow the formatted area directly, each null-terminated, and an empty one closes
  // the set.
  CONST CHAR8 *P = reinterpret_cast<CONST CHAR8 *>(Bytes(Record) + Record->Length);
  // Number is at least 1 here, so N meets it at 255 at the latest and returns before the counter
  // could wrap.
  for (UINT8 N = 1; N <= kMaxStringNumber; N++) {
    UINTN Length = 0;
    while (Length <= SMBIOS_STRING_MAX_LENGTH && P[Length] != 0) Length++;
    if (Length == 0 || Length > SMBIOS_STRING_MAX_LENGTH) return nullptr;  // the end, or not a string
    if (N == Number) return P;
    P += Length + 1;
  }
  return nullptr;
}

VOID FormatKilobytes(UINT64 Kb, CHAR16 *Out, UINTN OutBytes) {
  static CONST CHAR16 *CONST kUnits[] = {u" KB", u" MB", u" GB"};
  UINTN Unit = 0;
  // Zero divides evenly for ever: it stays "0" without a unit.
  if (Kb == 0) {
    UnicodeSPrint(Out, OutBytes, u"0");
    return;
  }
  // Moves up a unit only while nothing is lost: 1024 gives "1 MB" but 1280 stays "1280 KB". GB is
  // the last unit, however large the value.
  while (Unit + 1 < 3 && Kb % 1024 == 0) {
    Kb /= 1024;
    Unit++;
  }
  UnicodeSPrint(Out, OutBytes, u"%ld%s", Kb, kUnits[Unit]);
}

VOID FormatCacheSize(UINT16 InstalledSize, CHAR16 *Out, UINTN OutBytes) {
  UINT64 Kb = (InstalledSize & 0x8000) != 0 ? UINT64(InstalledSize & 0x7FFF) * 64 : InstalledSize;
  FormatKilobytes(Kb, Out, OutBytes);
}

// The initialiser follows the field order Type, Speed, Stepping, Microcode, Cache, so socket 0
// gets 43, 45, 47, 49 and 41. Socket 1 gets the index after each, and so does any higher number.
PROCESSOR_STRING_INDICES GetProcessorStringIndices(UINTN Socket) {
  UINT32 S = Socket == 0 ? 0 : 1;
  return {43 + S, 45 + S, 47 + S, 49 + S, 41 + S};
}

VOID SplitLongSetupString(CONST CHAR16 *Text, UINT32 IndexA, UINT32 IndexB) {
  UINT8 Flags[SETUP_MEM_FLAGS_SIZE] = {};
  UINT32 Attributes = 0;
  // Without the flag variable nothing is split, and the text set by the caller stays whole.
  if (EFI_ERROR(ReadMemFlags(Flags, &Attributes))) return;
  Flags[SETUP_MEM_FLAGS_LONG_TEXT] = 0;
  UINTN Length = StrLen(Text);
  if (Length > kLongText) {
    Flags[SETUP_MEM_FLAGS_LONG_TEXT] = 1;
    // An odd character goes to the first half: 61 characters are cut into 31 and 30.
    UINTN Cut = Length / 2 + (Length & 1);
    CHAR16 Copy[kTextChars] = {};
    UINTN Keep = Length < kTextChars - 1 ? Length : kTextChars - 1;
    CopyMem(Copy, Text, Keep * sizeof(CHAR16));
    // The second half must be written first, because the terminator placed at the cut overwrites
    // its first character.
    SetDirect(IndexB, Copy + (Cut < Keep ? Cut : Keep));
    Copy[Cut < Keep ? Cut : Keep] = 0;
    SetDirect(IndexA, Copy);
  }
  WriteMemFlags(Flags, Attributes);
}

VOID SplitFeatureByteString(CONST CHAR16 *Text) {
  UINT8 Flags[SETUP_MEM_FLAGS_SIZE] = {};
  UINT32 Attributes = 0;
  if (EFI_ERROR(ReadMemFlags(Flags, &Attributes))) return;
  UINTN Length = StrnLenS(Text, kMaxFeatureChars + 1) % 256;
  // Text this short is already complete from the caller's SetDynamic, so only the line count is
  // stored.
  if (Length <= kLongText) {
    Flags[SETUP_MEM_FLAGS_FEATURE_LINES] = 1;
  } else {
    // Rounded up, so 101 characters need 3 lines and 250 need 5.
    UINTN Lines = (Length + kLongText - 1) / kLongText;
    CHAR16 Copy[kMaxFeatureChars + 2] = {};
    CopyMem(Copy, Text, Length * sizeof(CHAR16));
    UINTN End = Length;
    // From the last line to the first, cutting the text after each.
    for (UINTN Line = Lines; Line-- > 0;) {
      // The remainder goes to the first lines, one character each: 101 over 3 lines gives 34, 34
      // and 33. Working backwards, the terminator at End only overwrites text that has already
      // been written out.
      UINTN Size = Length / Lines + (Line < Length % Lines ? 1 : 0);
      UINTN Start = End - Size;
      Copy[End] = 0;
      SetDirect(kIdxFeatureByte + UINT32(Line), Copy + Start);
      End = Start;
    }
    Flags[SETUP_MEM_FLAGS_FEATURE_LINES] = UINT8(Lines);
  }
  WriteMemFlags(Flags, Attributes);
}

VOID UpdateMemorySlotStrings(EFI_SMBIOS_PROTOCOL *Smbios) {
  // 0xFFFF stands for an array not seen yet. A device is matched against the first array's handle,
  // so the array records have to come before their devices.
  UINT16 ArrayHandles[2] = {0xFFFF, 0xFFFF};
  UINTN Arrays = 0;
  UINTN PerArray[2] = {0, 0};
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  SMBIOS_STRUCTURE *Record = nullptr;
  while (!EFI_ERROR(Smbios->GetNext(Smbios, &Handle, nullptr, &Record, nullptr))) {
    if (Record->Type == 16 && Arrays < 2) {
      ArrayHandles[Arrays] = Record->Handle;
      UINT8 Flags[QX_CPU_FLAGS_SIZE] = {};
      UINTN Size = sizeof(Flags);
      // Needs the variable that UpdateSystemInfoStrings stores beforehand; if it cannot be read,
      // the counts are not recorded. The device count goes in low byte first, at bytes 2 and 3 for
      // the first array and 4 and 5 for the second.
      if (!EFI_ERROR(gRT->GetVariable(const_cast<CHAR16 *>(QX_CPU_FLAGS_NAME), &gSetupOptionsVariableGuid, nullptr,
                                      &Size, Flags))) {
        UINT16 Count = Word(Record, 0x0D);
        Flags[2 + 2 * Arrays] = UINT8(Count);
        Flags[3 + 2 * Arrays] = UINT8(Count >> 8);
        gRT->SetVariable(const_cast<CHAR16 *>(QX_CPU_FLAGS_NAME), &gSetupOptionsVariableGuid,
                         EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(Flags), Flags);
      }
      Arrays++;
      continue;
    }
    if (Record->Type != 17 || !Has(Record, 0x0C, 2)) continue;
    UINT16 SizeField = Word(Record, 0x0C);
    UINT64 Gb;
    // Unknown size. It has to be tested before bit 15, which is set in this value too.
    if (SizeField == 0xFFFF) {
      Gb = 0;
    } else if (SizeField == 0x7FFF) {
      // 0x7FFF says that the size is in the extended field, in MB: 32768 there gives 32 GB.
      Gb = Has(Record, 0x1C, 4) ? (Read32(Bytes(Record) + 0x1C) & 0x7FFFFFFF) >> 10 : 0;
    } else if ((SizeField & 0x8000) == 0) {
      Gb = SizeField >> 10;
    } else {
      continue;  // KB units: no entry
    }
    CHAR16 Maker[kTextChars], Locator[kTextChars];
    if (!StringField(Record, 0x17, Maker) || !StringField(Record, 0x10, Locator)) continue;
    // Lines count within each memory array, so the second array's devices sit under its own heading.
    UINTN Array = Word(Record, 4) == ArrayHandles[0] ? 0 : 1;
    UINTN Line = PerArray[Array]++;
    // A ninth device would spill into the next range: label index 52 + 8 is already the first
    // label of the second array.
    if (Line >= kSlotsPerArray) continue;
    CHAR16 Value[kTextChars + 16];
    if (Gb == 0) {
      StrCpyS(Value, kTextChars + 16, u"Empty");
    } else if (StrCmp(Maker, u"0000") != 0) {
      UnicodeSPrint(Value, sizeof(Value), u"%ld GB %s", Gb, Maker);
    } else {
      UnicodeSPrint(Value, sizeof(Value), u"%ld GB", Gb);
    }
    SetDynamic((Array == 0 ? kIdxSlotLabel1 : kIdxSlotLabel2) + UINT32(Line), Locator);
    SetDynamic((Array == 0 ? kIdxSlotValue1 : kIdxSlotValue2) + UINT32(Line), Value);
  }
}

// The event is closed on both ways out, so it cannot bring this callback back. A non-null Context
// additionally asks for the cache sizes, the feature byte and the build id.
VOID EFIAPI UpdateSystemInfoStrings(EFI_EVENT Event, VOID *Context) {
  UINT8 CpuFlags[QX_CPU_FLAGS_SIZE] = {};
  EFI_SMBIOS_PROTOCOL *Smbios = nullptr;
  mDynamic = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gEfiSmbiosProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Smbios))) ||
      EFI_ERROR(gBS->LocateProtocol(&gSetupDynamicStringProtocolGuid, nullptr, reinterpret_cast<VOID **>(&mDynamic)))) {
    gBS->CloseEvent(Event);
    return;
  }
  CONST SMBIOS_STRUCTURE *Cpus[2] = {};
  UINTN CpuCount = 0, Batteries = 0;
  CACHE_LISTS Caches = {};
  // The reserved handle makes GetNext start at the first record; each call then advances Handle,
  // and the null type lets every record type through.
  EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
  SMBIOS_STRUCTURE *Record = nullptr;
  while (!EFI_ERROR(Smbios->GetNext(Smbios, &Handle, nullptr, &Record, nullptr))) {
    CHAR16 A[kTextChars], B[kTextChars], Line[2 * kTextChars + 4];
    switch (Record->Type) {
      case 0:
        SetStringField(Record, 5, kIdxBiosVersion);
        SetStringField(Record, 8, kIdxBiosDate);
        if (StringField(Record, 5, A) && StringField(Record, 8, B)) {
          UnicodeSPrint(Line, sizeof(Line), u"%s  %s", A, B);
          SetDynamic(kIdxSystemBios, Line);
        }
        break;
      case 1:
        SetStringField(Record, 5, kIdxProductName);
        SetStringField(Record, 7, kIdxSerial);
        SetStringField(Record, 0x19, kIdxSku);
        SetStringField(Record, 0x1A, kIdxFamily);
        if (Has(Record, 8, 16)) {
          EFI_GUID Uuid;
          // Copied to a local because the field in the record need not be aligned for an EFI_GUID.
          CopyMem(&Uuid, Bytes(Record) + 8, sizeof(Uuid));
          UnicodeSPrint(Line, sizeof(Line), u"%g", &Uuid);
          SetDynamic(kIdxUuid, Line);
        }
        break;
      case 2:
        SetStringField(Record, 7, kIdxBoardSerial);
        SetStringField(Record, 5, kIdxBoardId);
        break;
      case 3:
        HandleAssetTag(Record);
        break;
      case 4:
        // Further processors are counted but not shown, as there are strings and flag bytes for
        // two.
        if (CpuCount < 2) {
          Cpus[CpuCount] = Record;
          HandleProcessor(Record, CpuCount, CpuFlags);
        }
        CpuCount++;
        break;
      case 7:
        SortCache(Caches, Record);
        break;
      case 17:
        // A device with speed 0 is passed over, so an empty slot does not replace the speed. Among
        // the others, the last record's configured speed stays.
        if (Word(Record, 0x15) != 0 && Has(Record, 0x20, 2)) {
          UnicodeSPrint(Line, sizeof(Line), u"%d MHz", UINTN(Word(Record, 0x20)));
          SetDynamic(kIdxMemorySpeed, Line);
        }
        break;
      case 19:
        if (Has(Record, 8, 4)) {
          // Both addresses are in KB and the end is inclusive, hence the + 1: 0 to 0xFFFFFF is
          // 16777216 KB, or 16384 MB. The 64-bit type keeps the sum from overflowing at
          // 0xFFFFFFFF.
          UINT64 Start = Read32(Bytes(Record) + 4), End = Read32(Bytes(Record) + 8);
          UnicodeSPrint(Line, sizeof(Line), u"%ld MB", (End - Start + 1) >> 10);
          SetDynamic(kIdxMemorySize, Line);
        }
        break;
      case 22:
        HandleBattery(Record, Batteries++);
        break;
      default:
        break;
    }
  }
  // Stored before UpdateMemorySlotStrings, which reads this variable back and adds the device
  // counts to it.
  gRT->SetVariable(const_cast<CHAR16 *>(QX_CPU_FLAGS_NAME), &gSetupOptionsVariableGuid,
                   EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(CpuFlags), CpuFlags);
  if (Context != nullptr) {
    UpdateCacheSizeStrings(Cpus, Caches);
    HandleTextVariables();
  }
  HandleBornOnDate();
  UpdateMemorySlotStrings(Smbios);
  HandleInstallDate();
  gBS->CloseEvent(Event);
}
