/** @file
  The six identity records: templates, fill functions and the record image.
**/
#include "PlatformIdentity.h"

#include <PlatformIdentityStrings.h>

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PcdLib.h>
#include <Library/PhysMemLib.h>
#include <Library/PrintLib.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

namespace {

// Versions are packed as Major << 8 | Minor, so 2.7 is 0x0207 and 3.1 is 0x0301, and a plain >=
// orders them correctly.
constexpr UINT16 kSmbios27 = 0x0207;
constexpr UINT16 kSmbios31 = 0x0301;

// Characteristics: PCI, BIOS upgradeable (flash), shadowing, boot from CD,
// selectable boot, EDD, 5.25"/1.2 MB floppy, print screen, 8042 keyboard,
// serial and printer services, CGA/mono video.
constexpr UINT64 kBiosCharacteristics = 0x000000003C099980ull;

// The status is dropped because a failed copy leaves Copy NULL, which AppendString turns into a
// blank. The caller owns the pool copy until it passes it to AppendString; the row owns it from
// then on.
CHAR8 *Dup16(CONST CHAR16 *Source, UINTN MaxLength) {
  CHAR8 *Copy = NULL;
  DupSmbiosString(Source, MaxLength, &Copy);
  return Copy;
}

// Same ownership as Dup16. A nonzero MaxLength also allows a source without a NUL, since reading
// stops at that many bytes.
CHAR8 *Dup8(CONST CHAR8 *Source, UINTN MaxLength) {
  CHAR8 *Copy = NULL;
  DupSmbiosAsciiString(Source, MaxLength, &Copy);
  return Copy;
}

// A text field of QX_MUD: " " when the variable was unreadable or is too short to hold it.
CHAR8 *MudString(CONST IDENTITY_CONTEXT *Context, UINTN Offset, UINTN Chars) {
  // The bound is the smaller of the field's width and the whole characters left in the variable.
  // With 100 bytes of data and a field at offset 66, 34 bytes remain, so at most 17 characters are
  // read.
  UINTN Readable = Context->Mud != NULL ? FieldChars(Context->MudSize, Offset, Chars) : 0;
  if (Readable == 0) return Dup16(NULL, 0);
  return Dup16((CONST CHAR16 *)(Context->Mud + Offset), Readable);
}

// The vendor name of the string package (en-US: SMBIOS strings are ASCII).
CHAR16 *VendorName(CONST IDENTITY_CONTEXT *Context) {
  // NULL here means no vendor name, and callers must accept it. A non-NULL result is a pool string
  // that the caller frees.
  if (Context->HiiHandle == NULL) return NULL;
  return HiiGetString(Context->HiiHandle, STR_VENDOR_NAME, "en-US");
}

CHAR8 *Vendor(CONST IDENTITY_CONTEXT *Context) {
  // The HII string is only the source of the conversion and is released here; what is returned is
  // a separate ASCII copy, or " " when there was no name.
  CHAR16 *Name = VendorName(Context);
  CHAR8 *Copy = Dup16(Name, 0);
  if (Name != NULL) FreePool(Name);
  return Copy;
}

CHAR8 *Formatted(CONST CHAR8 *Format, ...) {
  // The buffer holds the longest SMBIOS string plus its NUL, and AsciiVSPrint cuts longer output
  // to fit. It lives on the stack, so the result has to be a pool copy before it can go into a
  // row.
  CHAR8 Buffer[SMBIOS_STRING_MAX_LENGTH + 1];
  VA_LIST Marker;
  VA_START(Marker, Format);
  AsciiVSPrint(Buffer, sizeof(Buffer), Format, Marker);
  VA_END(Marker);
  return Dup8(Buffer, 0);
}

// Writes Text to a CHAR16 pointer PCD, cut (with its NUL) to what the token holds.
VOID SetPcdText(UINTN Token, CONST CHAR16 *Text) {
  CHAR16 Buffer[SMBIOS_STRING_MAX_LENGTH + 1];
  // One element is held back for the NUL, so Text of any length fits the local buffer. The copy is
  // needed because the retry below shortens the text in place.
  UINTN Length = StrnLenS(Text, ARRAY_SIZE(Buffer) - 1);
  CopyMem(Buffer, Text, Length * sizeof(CHAR16));
  Buffer[Length] = 0;
  UINTN Size = (Length + 1) * sizeof(CHAR16);
  // A token that is too small is the one failure retried, recognised by a returned Size below the
  // requested one but still big enough for a NUL. For "12345" the request is 12 bytes; a token of
  // 10 answers 10, Length becomes 10 / 2 - 1 = 4, and "1234" is written.
  if (LibPcdSetPtrS(Token, &Size, Buffer) == EFI_INVALID_PARAMETER && Size >= sizeof(CHAR16) &&
      Size < (Length + 1) * sizeof(CHAR16)) {
    // The database answered with the token's maximum size.
    Length = Size / sizeof(CHAR16) - 1;
    Buffer[Length] = 0;
    Size = (Length + 1) * sizeof(CHAR16);
    LibPcdSetPtrS(Token, &Size, Buffer);
  }
}

// Used to recognise erased flash and an erased UUID, both of which read as 0xFF in each byte. A
// Size of 0 yields TRUE.
BOOLEAN AllBytes(CONST VOID *Buffer, UINTN Size, UINT8 Value) {
  for (UINTN Index = 0; Index < Size; Index++)
    if (((CONST UINT8 *)Buffer)[Index] != Value) return FALSE;
  return TRUE;
}

// Reached when an erased UUID could not be replaced, either because none was generated or because
// the write-back failed. The type 1 record then still shows the erased value.
VOID ReportErasedUuid(VOID) {
  ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MINOR, QX_STATUS_CODE_SYSTEM_UUID_ERASED);
}

// ---- type 0: BIOS information ----
VOID FillBios(IDENTITY_RECORD_ROW *Row, IDENTITY_CONTEXT *Context) {
  // Strings must be appended in the order of the numbers set by TemplateBios: vendor 1, version 2,
  // release date 3. Each path through this function therefore appends exactly three.
  SMBIOS_TABLE_TYPE0 *Record = (SMBIOS_TABLE_TYPE0 *)Row->Formatted;
  // A size of 0 is treated as not configured and replaced by the default, so the record never
  // claims an empty ROM.
  UINT32 FlashSize = PcdGetEx32(&gQxPlatformPcdTokenSpaceGuid, PcdFlashAreaSize);
  UINT16 Extended = 0;
  EncodeRomSize(FlashSize != 0 ? FlashSize : QX_DEFAULT_FLASH_AREA_SIZE, Context->SmbiosVersion, &Record->BiosSize,
                &Extended);
  // Below SMBIOS 3.1 the template's Length ends before this word, so it is left alone. The record
  // is packed, hence the unaligned write.
  if (Row->Length >= sizeof(SMBIOS_TABLE_TYPE0)) WriteUnaligned16(&Record->ExtendedBiosSize, Extended);

  // The CHAR16 name is fetched directly instead of through Vendor because the PCD needs it too.
  // Without a name the record gets a blank and the PCD is not written.
  CHAR16 *Name = VendorName(Context);
  AppendString(Row, Dup16(Name, 0));
  if (Name != NULL) {
    SetPcdText(PcdToken(PcdFirmwareVendorString), Name);
    FreePool(Name);
  }

  // The build record is copied out of flash once, and all later checks and formatting work on this
  // local copy.
  FIRMWARE_BUILD_INFO Info;
  PhysCopyFrom(&Info, FIRMWARE_BUILD_INFO_ADDRESS, sizeof(Info));
  if (AllBytes(&Info, sizeof(Info), 0xFF)) {
    // Erased flash: no build record. Release fields stay "not supported".
    AppendString(Row, Dup8(NULL, 0));
    // Two blanks take the places of version and date, so string numbers 2 and 3 in the template
    // still refer to existing strings. Returning here also leaves the version PCDs, the build
    // number PCD and the setup string untouched.
    AppendString(Row, Dup8(NULL, 0));
    return;
  }
  PcdSet16S(PcdFirmwareMajorVersion, Info.MajorVersion);
  // Major goes in the upper 16 bits and minor in the lower: 2.15 becomes 0x0002000F. The cast
  // makes the shift unsigned.
  PcdSet32S(PcdFirmwareVersion, ((UINT32)Info.MajorVersion << 16) | Info.MinorVersion);
  Record->SystemBiosMajorRelease = (UINT8)Info.MajorVersion;
  Record->SystemBiosMinorRelease = (UINT8)Info.MinorVersion;

  // The name is not necessarily terminated: bound it by its 16 bytes.
  CHAR8 *BuildName = Dup8(Info.Name, sizeof(Info.Name));
  // A name "Q01" with version 2.15 gives "Q01 Ver. 02.15". BuildName can be NULL when its
  // allocation failed, and the text is then built without a name.
  AppendString(Row, Formatted("%a Ver. %02d.%02d", BuildName != NULL ? BuildName : "", Info.MajorVersion,
                              Info.MinorVersion));
  if (BuildName != NULL) FreePool(BuildName);
  AppendString(Row, Formatted("%02d/%02d/%04u", Info.Month, Info.Day, Info.Year));

  // Room for seven digits and the NUL. UnicodeSPrint takes the size in bytes, so sizeof is right
  // here and an element count would cut the text.
  CHAR16 BuildNumber[8];
  UnicodeSPrint(BuildNumber, sizeof(BuildNumber), u"%04d", Info.BuildNumber);
  SETUP_DYNAMIC_STRING_PROTOCOL *Setup = NULL;
  // The setup protocol is optional: when it is absent, only the PCD receives the build number.
  if (!EFI_ERROR(gBS->LocateProtocol(&gSetupDynamicStringProtocolGuid, NULL, (VOID **)&Setup)) && Setup != NULL &&
      Setup->SetDynamicString != NULL) {
    Setup->SetDynamicString(SETUP_DYNAMIC_STRING_BUILD_NUMBER, BuildNumber);
  }
  // Setup was given the whole number above; the PCD copy may be shorter, because SetPcdText cuts
  // it to the token's size.
  SetPcdText(PcdToken(PcdFirmwareBuildNumberString), BuildNumber);
}

// ---- type 1: system information ----
VOID FillSystem(IDENTITY_RECORD_ROW *Row, IDENTITY_CONTEXT *Context) {
  SMBIOS_TABLE_TYPE1 *Record = (SMBIOS_TABLE_TYPE1 *)Row->Formatted;
  // The order follows TemplateSystem: manufacturer 1, product 2, version 3, serial 4, SKU 5,
  // family 6. Swapping two calls would swap the values a reader sees, because the record refers to
  // strings by number only.
  AppendString(Row, Vendor(Context));
  AppendString(Row, MudString(Context, OFFSET_OF(QX_MUD, ProductName), QX_MUD_PRODUCT_NAME_CHARS));
  AppendString(Row, Dup8(" ", 0));
  AppendString(Row, MudString(Context, OFFSET_OF(QX_MUD, SerialNumber), QX_MUD_SERIAL_NUMBER_CHARS));
  AppendString(Row, MudString(Context, OFFSET_OF(QX_MUD, SkuNumber), QX_MUD_SKU_NUMBER_CHARS));
  AppendString(Row, MudString(Context, OFFSET_OF(QX_MUD, Family), QX_MUD_FAMILY_CHARS));

  // The UUID is used only when the variable holds the complete structure. Shorter data is also
  // never written back, while its text fields are still read as far as they go.
  if (Context->Mud == NULL || Context->MudSize < sizeof(QX_MUD)) return;  // the UUID stays zero
  UINT8 *Stored = Context->Mud + OFFSET_OF(QX_MUD, SystemUuid);
  // The stored value goes into the record first, erased or not. The failure exits below can then
  // simply return, and the record agrees with what the variable holds.
  CopyMem(&Record->Uuid, Stored, sizeof(EFI_GUID));
  if (!AllBytes(Stored, sizeof(EFI_GUID), 0xFF)) return;

  // An erased UUID: a new one, kept only once the data holding it is written back.
  EFI_GUID Fresh;
  // Fresh is read only after Generate succeeded; the short-circuit order also keeps a missing
  // protocol or function pointer from being called.
  if (Context->UuidGenerator == NULL || Context->UuidGenerator->Generate == NULL ||
      EFI_ERROR(Context->UuidGenerator->Generate(Context->UuidGenerator, &Fresh))) {
    ReportErasedUuid();
    return;
  }
  // The new UUID is placed in the buffer first because SetVariable replaces the whole variable:
  // all MudSize bytes go back, with the other fields as they were read.
  CopyMem(Stored, &Fresh, sizeof(EFI_GUID));
  EFI_STATUS Status = gRT->SetVariable((CHAR16 *)QX_MUD_VARIABLE_NAME, &gFactoryDataVariableGuid,
                                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                           EFI_VARIABLE_RUNTIME_ACCESS,
                                       Context->MudSize, Context->Mud);
  if (EFI_ERROR(Status)) {
    // Undoes the change in memory, so the buffer again carries the erased value instead of a UUID
    // that was not stored.
    SetMem(Stored, sizeof(EFI_GUID), 0xFF);
    ReportErasedUuid();
    return;
  }
  // Only a stored UUID reaches the record. Publishing it earlier would show an identity that
  // changes at the next boot if the write failed.
  CopyMem(&Record->Uuid, &Fresh, sizeof(EFI_GUID));
}

// ---- type 2: baseboard ----
VOID FillBaseboard(IDENTITY_RECORD_ROW *Row, IDENTITY_CONTEXT *Context) {
  AppendString(Row, Vendor(Context));
  UINT16 BoardId = PcdGet16(PcdSmbiosBoardId);
  // A board id of 0 counts as not set and gives a blank. Otherwise it is four lower-case hex
  // digits, so 0x8054 reads "8054".
  AppendString(Row, BoardId != 0 ? Formatted("%04x", BoardId) : Dup8(" ", 0));
  AppendString(Row, Dup8(" ", 0));
  AppendString(Row, MudString(Context, OFFSET_OF(QX_MUD, BoardSerialNumber), QX_MUD_BOARD_SERIAL_NUMBER_CHARS));
  // Asset tag and location in chassis, numbers 5 and 6 in TemplateBaseboard, have no source here,
  // but their strings must exist for those numbers to be valid.
  AppendString(Row, Dup8(" ", 0));
  AppendString(Row, Dup8(" ", 0));
}

// ---- type 3: chassis ----
VOID FillChassis(IDENTITY_RECORD_ROW *Row, IDENTITY_CONTEXT *Context) {
  AppendString(Row, Vendor(Context));
  AppendString(Row, Dup8(" ", 0));
  // The chassis reports the same serial number field as the type 1 record.
  AppendString(Row, MudString(Context, OFFSET_OF(QX_MUD, SerialNumber), QX_MUD_SERIAL_NUMBER_CHARS));
  VOID *Tags = NULL;
  UINTN TagsSize = 0;
  if (EFI_ERROR(GetVariable2(QX_TAGS_VARIABLE_NAME, &gSetupOptionsVariableGuid, &Tags, &TagsSize))) Tags = NULL;
  UINTN Chars = Tags != NULL ? FieldChars(TagsSize, OFFSET_OF(QX_TAGS, AssetTag), QX_TAGS_ASSET_TAG_CHARS) : 0;
  AppendString(Row, Chars != 0 ? Dup16((CONST CHAR16 *)Tags, Chars) : Dup16(NULL, 0));
  if (Tags != NULL) FreePool(Tags);
}

// ---- type 11: OEM strings ----
CHAR8 *MarkerOfVariable(CONST CHAR16 *Marker, CONST CHAR16 *Name) {
  // Value is a raw variable that need not end in a NUL, so its size bounds the read. Seven bytes
  // give 7 / 2 = 3 characters, and the odd byte is ignored. A missing variable yields just the
  // marker and ";", such as "FBYTE#;".
  VOID *Value = NULL;
  UINTN Size = 0;
  if (EFI_ERROR(GetVariable2(Name, &gFactoryDataVariableGuid, &Value, &Size))) Value = NULL;
  CHAR8 *Result = NULL;
  BuildMarkerString(Marker, (CONST CHAR16 *)Value, Value != NULL ? Size / sizeof(CHAR16) : 0, &Result);
  if (Value != NULL) FreePool(Value);
  return Result;
}

VOID FillOemStrings(IDENTITY_RECORD_ROW *Row, IDENTITY_CONTEXT *Context) {
  // Exactly four strings, matching the StringCount that TemplateOemStrings sets. Adding one here
  // means raising that count as well.
  AppendString(Row, MarkerOfVariable(u"FBYTE#", FACTORY_CONFIG_VARIABLE_NAME));
  AppendString(Row, MarkerOfVariable(u"BUILDID#", BUILD_ID_VARIABLE_NAME));
  AppendString(Row, Dup8("EDK2_1", 0));
  AppendString(Row, Dup8("Buff=2", 0));
}

// ---- type 13: BIOS language ----
constexpr CONST CHAR8 *kLanguages[] = {"enUS", "daDK", "nlNL", "fiFI", "frFR", "deDE", "itIT", "jaJP",
                                       "noNO", "ptPT", "esES", "svSE", "zhCN", "zhTW", "ruRU"};
// IDENTITY_MAX_STRINGS is both the row's capacity and the InstallableLanguages count in the
// template. A longer list would lose entries in AppendString, a shorter one would make the count
// too high.
static_assert(ARRAY_SIZE(kLanguages) == IDENTITY_MAX_STRINGS);

VOID FillLanguages(IDENTITY_RECORD_ROW *Row, IDENTITY_CONTEXT *Context) {
  for (UINTN Index = 0; Index < ARRAY_SIZE(kLanguages); Index++) AppendString(Row, Dup8(kLanguages[Index], 0));
}

// ---- templates ----
VOID TemplateBios(IDENTITY_RECORD_ROW *Row, UINT16 Version) {
  SMBIOS_TABLE_TYPE0 *R = (SMBIOS_TABLE_TYPE0 *)Row->Formatted;
  // The extended ROM size word exists from SMBIOS 3.1 on.
  Row->Length = Version >= kSmbios31 ? sizeof(SMBIOS_TABLE_TYPE0) : OFFSET_OF(SMBIOS_TABLE_TYPE0, ExtendedBiosSize);
  R->Vendor = 1;
  R->BiosVersion = 2;
  R->BiosSegment = 0xF000;
  R->BiosReleaseDate = 3;
  // Placeholders: FillBios replaces the ROM size, and the two release bytes below when a build
  // record exists. 0xFF in a release byte means the field is not supported.
  R->BiosSize = 0xFF;
  WriteUnaligned64((UINT64 *)&R->BiosCharacteristics, kBiosCharacteristics);
  R->BIOSCharacteristicsExtensionBytes[0] = 0x03;
  R->BIOSCharacteristicsExtensionBytes[1] = 0x0F;
  R->SystemBiosMajorRelease = 0xFF;
  R->SystemBiosMinorRelease = 0xFF;
  R->EmbeddedControllerFirmwareMajorRelease = 0xFF;
  R->EmbeddedControllerFirmwareMinorRelease = 0xFF;
}

VOID TemplateSystem(IDENTITY_RECORD_ROW *Row, UINT16 Version) {
  SMBIOS_TABLE_TYPE1 *R = (SMBIOS_TABLE_TYPE1 *)Row->Formatted;
  Row->Length = sizeof(SMBIOS_TABLE_TYPE1);
  R->Manufacturer = 1;
  R->ProductName = 2;
  R->Version = 3;
  R->SerialNumber = 4;
  R->WakeUpType = 6;  // power switch
  R->SKUNumber = 5;
  R->Family = 6;
}

VOID TemplateBaseboard(IDENTITY_RECORD_ROW *Row, UINT16 Version) {
  SMBIOS_TABLE_TYPE2 *R = (SMBIOS_TABLE_TYPE2 *)Row->Formatted;
  // No contained object handles: the formatted area ends at their count.
  Row->Length = sizeof(SMBIOS_TABLE_TYPE2);
  R->Manufacturer = 1;
  R->ProductName = 2;
  R->Version = 3;
  R->SerialNumber = 4;
  R->AssetTag = 5;
  R->FeatureFlag = 0x01;  // hosting board
  R->LocationInChassis = 6;
  R->BoardType = 0x0A;  // motherboard
}

VOID TemplateChassis(IDENTITY_RECORD_ROW *Row, UINT16 Version) {
  SMBIOS_TABLE_TYPE3 *R = (SMBIOS_TABLE_TYPE3 *)Row->Formatted;
  // No contained elements; the SKU string number (0, none) follows from SMBIOS 2.7 on.
  Row->Length = Version >= kSmbios27 ? sizeof(SMBIOS_TABLE_TYPE3) + 1 : sizeof(SMBIOS_TABLE_TYPE3);
  R->Manufacturer = 1;
  R->Type = 0x01;
  R->Version = 2;
  R->SerialNumber = 3;
  R->AssetTag = 4;
  R->BootupState = 0x03;
  R->PowerSupplyState = 0x03;
  R->ThermalState = 0x03;
  R->SecurityStatus = 0x03;
}

VOID TemplateOemStrings(IDENTITY_RECORD_ROW *Row, UINT16 Version) {
  Row->Length = sizeof(SMBIOS_TABLE_TYPE11);
  ((SMBIOS_TABLE_TYPE11 *)Row->Formatted)->StringCount = 4;
}

VOID TemplateLanguages(IDENTITY_RECORD_ROW *Row, UINT16 Version) {
  SMBIOS_TABLE_TYPE13 *R = (SMBIOS_TABLE_TYPE13 *)Row->Formatted;
  Row->Length = sizeof(SMBIOS_TABLE_TYPE13);
  R->InstallableLanguages = IDENTITY_MAX_STRINGS;
  R->Flags = 0x01;  // abbreviated form
  // String number 1 is the first entry of kLanguages, "enUS", so reordering that list changes the
  // reported current language.
  R->CurrentLanguages = 1;
}

typedef VOID (*IDENTITY_TEMPLATE)(IDENTITY_RECORD_ROW *Row, UINT16 Version);
// Indexed in parallel with mIdentityRows, so both tables must keep the same order. The assertion
// further down compares only their lengths and would not notice two swapped entries.
constexpr IDENTITY_TEMPLATE kTemplates[] = {TemplateBios,      TemplateSystem,     TemplateBaseboard,
                                            TemplateChassis,   TemplateOemStrings, TemplateLanguages};

}  // namespace

IDENTITY_RECORD_ROW mIdentityRows[] = {
    {SMBIOS_TYPE_BIOS_INFORMATION, FillBios, {}, 0, {}, 0},
    {SMBIOS_TYPE_SYSTEM_INFORMATION, FillSystem, {}, 0, {}, 0},
    {SMBIOS_TYPE_BASEBOARD_INFORMATION, FillBaseboard, {}, 0, {}, 0},
    {SMBIOS_TYPE_SYSTEM_ENCLOSURE, FillChassis, {}, 0, {}, 0},
    {SMBIOS_TYPE_OEM_STRINGS, FillOemStrings, {}, 0, {}, 0},
    {SMBIOS_TYPE_BIOS_LANGUAGE_INFORMATION, FillLanguages, {}, 0, {}, 0},
};
CONST UINTN mIdentityRowCount = ARRAY_SIZE(mIdentityRows);
static_assert(ARRAY_SIZE(kTemplates) == ARRAY_SIZE(mIdentityRows));
// TemplateChassis can set a length one byte past its structure, and that byte must still lie
// inside Formatted. It reads as 0 because the area is zeroed first.
static_assert(sizeof(SMBIOS_TABLE_TYPE3) + 1 <= IDENTITY_MAX_FORMATTED);

VOID InitializeIdentityRows(UINT16 SmbiosVersion) {
  for (UINTN Index = 0; Index < mIdentityRowCount; Index++) {
    IDENTITY_RECORD_ROW *Row = &mIdentityRows[Index];
    // Strings left in a row are released before refilling. This also resets StringCount to 0, so
    // the next AppendString call creates string number 1.
    FreeRowStrings(Row);
    ZeroMem(Row->Formatted, sizeof(Row->Formatted));
    kTemplates[Index](Row, SmbiosVersion);
    // The header is written after the template because its Length byte comes from the Row->Length
    // the template has just chosen for this version.
    SMBIOS_STRUCTURE *Header = (SMBIOS_STRUCTURE *)Row->Formatted;
    Header->Type = Row->Type;
    Header->Length = Row->Length;
    Header->Handle = 0;
  }
}

UINT8 *BuildRecordImage(CONST IDENTITY_RECORD_ROW *Row, UINTN *Size) {
  // With a 5-byte formatted area and the strings "A" and "BC", the total is 5 + 1 + 2 + 3 = 11
  // bytes. Without strings it would be 5 + 2 = 7.
  UINTN Total = Row->Length + 1;  // the final NUL
  for (UINTN Index = 0; Index < Row->StringCount; Index++) Total += AsciiStrLen(Row->Strings[Index]) + 1;
  if (Row->StringCount == 0) Total++;  // a record without strings ends in two NULs
  // Zeroed memory supplies the closing NULs, which the copy loop does not write. The caller frees
  // the image; on failure NULL is returned and *Size is left unset.
  UINT8 *Image = (UINT8 *)AllocateZeroPool(Total);
  if (Image == NULL) return NULL;
  CopyMem(Image, Row->Formatted, Row->Length);
  UINTN At = Row->Length;
  for (UINTN Index = 0; Index < Row->StringCount; Index++) {
    UINTN Length = AsciiStrLen(Row->Strings[Index]);
    CopyMem(Image + At, Row->Strings[Index], Length + 1);
    At += Length + 1;
  }
  *Size = Total;
  return Image;
}

VOID EncodeRomSize(UINT32 Bytes, UINT16 SmbiosVersion, UINT8 *RomSize, UINT16 *ExtendedRomSize) {
  constexpr UINT32 kUnit = 64 * 1024;
  constexpr UINT32 kMiB = 1024 * 1024;
  *ExtendedRomSize = 0;
  // 8 MB is 128 units and encodes as 0x7F. The largest one-byte size is 255 units, encoded 0xFE,
  // which leaves 0xFF free as the marker for larger parts. Dividing before rounding up avoids
  // overflow near 4 GB.
  UINT32 Units = Bytes / kUnit + (Bytes % kUnit != 0 ? 1 : 0);  // 64 KB * (n + 1), rounded up
  if (Units < 0x100) {
    *RomSize = (UINT8)(Units == 0 ? 0 : Units - 1);
    return;
  }
  // 16 MB or more: 0xFF, and the size in MB (bits 13:0, unit bits 15:14 = 0)
  // where the version has the extended field; 4 GB - 1 stays below 0x3FFF MB.
  *RomSize = 0xFF;
  // 16 MB gives 16 and 32 MB gives 32; a partial megabyte counts as a whole one. Before 3.1 only
  // the 0xFF marker remains.
  if (SmbiosVersion >= kSmbios31) *ExtendedRomSize = (UINT16)(Bytes / kMiB + (Bytes % kMiB != 0 ? 1 : 0));
}
