/** @file
  HII package formats: package lists, package headers, string packages and
  their string blocks, form and GUID packages, and the font and glyph basics
  that the HII protocols name.

  Every record here is stored and exchanged byte for byte (exported package
  lists, the build-time generators' output), so all of them are packed.

  Package list blob of the build-time generators ("UINT32 length + packages",
  what HiiAddPackages takes for each of its variable arguments): a UINT32 that
  holds the blob's whole length, those 4 bytes included, followed directly by
  one or more complete packages (each starting with EFI_HII_PACKAGE_HEADER).
  The blob carries no package list header and no END package: HiiAddPackages
  builds those.
**/
#pragma once

#include <Uefi/UefiBaseType.h>

typedef VOID *EFI_HII_HANDLE;
typedef CHAR16 *EFI_STRING;
typedef UINT16 EFI_STRING_ID;
typedef UINT16 EFI_IMAGE_ID;
typedef UINT16 EFI_ANIMATION_ID;
typedef UINT16 EFI_QUESTION_ID;
typedef UINT16 EFI_FORM_ID;
typedef UINT16 EFI_VARSTORE_ID;
typedef UINT16 EFI_DEFAULT_ID;
typedef UINT32 EFI_HII_FONT_STYLE;

#pragma pack(push, 1)

//
// Package list: a GUID and the length of the whole list (header included),
// followed by packages and ended by an END package.
//
typedef struct {
  EFI_GUID PackageListGuid;
  UINT32 PackageLength;
} EFI_HII_PACKAGE_LIST_HEADER;
static_assert(sizeof(EFI_HII_PACKAGE_LIST_HEADER) == 20, "package list header is 20 bytes");

//
// Package header: bits 0-23 the package length (header included), bits 24-31
// the package type.
//
typedef struct {
  UINT32 Length : 24;
  UINT32 Type : 8;
} EFI_HII_PACKAGE_HEADER;
static_assert(sizeof(EFI_HII_PACKAGE_HEADER) == 4, "package header is 4 bytes");

#define EFI_HII_PACKAGE_TYPE_ALL 0x00
#define EFI_HII_PACKAGE_TYPE_GUID 0x01
#define EFI_HII_PACKAGE_FORMS 0x02
#define EFI_HII_PACKAGE_STRINGS 0x04
#define EFI_HII_PACKAGE_FONTS 0x05
#define EFI_HII_PACKAGE_IMAGES 0x06
#define EFI_HII_PACKAGE_SIMPLE_FONTS 0x07
#define EFI_HII_PACKAGE_DEVICE_PATH 0x08
#define EFI_HII_PACKAGE_KEYBOARD_LAYOUT 0x09
#define EFI_HII_PACKAGE_ANIMATIONS 0x0A
#define EFI_HII_PACKAGE_END 0xDF
#define EFI_HII_PACKAGE_TYPE_SYSTEM_BEGIN 0xE0
#define EFI_HII_PACKAGE_TYPE_SYSTEM_END 0xFF

//
// GUID package: the header, the GUID, then data of the GUID's owner.
//
typedef struct {
  EFI_HII_PACKAGE_HEADER Header;
  EFI_GUID Guid;
} EFI_HII_GUID_PACKAGE_HDR;
static_assert(sizeof(EFI_HII_GUID_PACKAGE_HDR) == 20, "GUID package header is 20 bytes");

//
// Forms package: the header, then IFR opcodes up to the package length
// (see UefiInternalFormRepresentation.h).
//
typedef struct {
  EFI_HII_PACKAGE_HEADER Header;
} EFI_HII_FORM_PACKAGE_HDR;
static_assert(sizeof(EFI_HII_FORM_PACKAGE_HDR) == 4, "form package header is 4 bytes");

//
// String package: one per language. HdrSize and StringInfoOffset both count
// from the start of the package; the string blocks start at StringInfoOffset.
// Language is the NUL-terminated ASCII RFC 4646 tag ("en-US"), so the fixed
// part is 46 bytes and HdrSize = 46 + strlen(Language) + 1. LanguageName is
// the id of the string that names the language in itself (0 when none).
//
typedef struct {
  EFI_HII_PACKAGE_HEADER Header;
  UINT32 HdrSize;
  UINT32 StringInfoOffset;
  CHAR16 LanguageWindow[16];
  EFI_STRING_ID LanguageName;
  CHAR8 Language[1];
} EFI_HII_STRING_PACKAGE_HDR;
#define EFI_HII_STRING_PACKAGE_FIXED_SIZE 46
static_assert(OFFSET_OF(EFI_HII_STRING_PACKAGE_HDR, Language) == EFI_HII_STRING_PACKAGE_FIXED_SIZE,
              "string package header fixed part is 46 bytes");

//
// String blocks. String ids start at 1; every block that carries strings
// gives the next ids in order, SKIP blocks leave ids undefined, END closes
// the package's string information.
//
#define EFI_HII_SIBT_END 0x00
#define EFI_HII_SIBT_STRING_SCSU 0x10
#define EFI_HII_SIBT_STRING_SCSU_FONT 0x11
#define EFI_HII_SIBT_STRINGS_SCSU 0x12
#define EFI_HII_SIBT_STRINGS_SCSU_FONT 0x13
#define EFI_HII_SIBT_STRING_UCS2 0x14
#define EFI_HII_SIBT_STRING_UCS2_FONT 0x15
#define EFI_HII_SIBT_STRINGS_UCS2 0x16
#define EFI_HII_SIBT_STRINGS_UCS2_FONT 0x17
#define EFI_HII_SIBT_DUPLICATE 0x20
#define EFI_HII_SIBT_SKIP2 0x21
#define EFI_HII_SIBT_SKIP1 0x22
#define EFI_HII_SIBT_EXT1 0x30
#define EFI_HII_SIBT_EXT2 0x31
#define EFI_HII_SIBT_EXT4 0x32
#define EFI_HII_SIBT_FONT 0x40

typedef struct {
  UINT8 BlockType;
} EFI_HII_STRING_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
} EFI_HII_SIBT_END_BLOCK;

// One NUL-terminated UCS-2 string (unaligned CHAR16s).
typedef struct {
  EFI_HII_STRING_BLOCK Header;
  CHAR16 StringText[1];
} EFI_HII_SIBT_STRING_UCS2_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  CHAR16 StringText[1];
} EFI_HII_SIBT_STRING_UCS2_FONT_BLOCK;

// StringCount NUL-terminated UCS-2 strings, one after the other.
typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  CHAR16 StringText[1];
} EFI_HII_SIBT_STRINGS_UCS2_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  CHAR16 StringText[1];
} EFI_HII_SIBT_STRINGS_UCS2_FONT_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 StringText[1];
} EFI_HII_SIBT_STRING_SCSU_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT8 StringText[1];
} EFI_HII_SIBT_STRING_SCSU_FONT_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT16 StringCount;
  UINT8 StringText[1];
} EFI_HII_SIBT_STRINGS_SCSU_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 FontIdentifier;
  UINT16 StringCount;
  UINT8 StringText[1];
} EFI_HII_SIBT_STRINGS_SCSU_FONT_BLOCK;

// The next id repeats the text of StringId.
typedef struct {
  EFI_HII_STRING_BLOCK Header;
  EFI_STRING_ID StringId;
} EFI_HII_SIBT_DUPLICATE_BLOCK;

// SkipCount ids are left undefined.
typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 SkipCount;
} EFI_HII_SIBT_SKIP1_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_SKIP1_BLOCK) == 2, "SKIP1 is 2 bytes");

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT16 SkipCount;
} EFI_HII_SIBT_SKIP2_BLOCK;
static_assert(sizeof(EFI_HII_SIBT_SKIP2_BLOCK) == 3, "SKIP2 is 3 bytes");

// Extension blocks: Length counts the whole block, header included.
typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT8 Length;
} EFI_HII_SIBT_EXT1_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT16 Length;
} EFI_HII_SIBT_EXT2_BLOCK;

typedef struct {
  EFI_HII_STRING_BLOCK Header;
  UINT8 BlockType2;
  UINT32 Length;
} EFI_HII_SIBT_EXT4_BLOCK;

// An EXT2 block (BlockType2 = EFI_HII_SIBT_FONT) that defines a font id.
typedef struct {
  EFI_HII_SIBT_EXT2_BLOCK Header;
  UINT8 FontId;
  UINT16 FontSize;
  EFI_HII_FONT_STYLE FontStyle;
  CHAR16 FontName[1];
} EFI_HII_SIBT_FONT_BLOCK;

//
// Font and glyph basics.
//
#define EFI_HII_FONT_STYLE_NORMAL 0x00000000
#define EFI_HII_FONT_STYLE_BOLD 0x00000001
#define EFI_HII_FONT_STYLE_ITALIC 0x00000002
#define EFI_HII_FONT_STYLE_EMBOSS 0x00010000
#define EFI_HII_FONT_STYLE_OUTLINE 0x00020000
#define EFI_HII_FONT_STYLE_SHADOW 0x00040000
#define EFI_HII_FONT_STYLE_UNDERLINE 0x00080000
#define EFI_HII_FONT_STYLE_DBL_UNDER 0x00100000

typedef struct {
  EFI_HII_FONT_STYLE FontStyle;
  UINT16 FontSize;
  CHAR16 FontName[1];
} EFI_FONT_INFO;

typedef struct {
  UINT16 Width;
  UINT16 Height;
  INT16 OffsetX;
  INT16 OffsetY;
  INT16 AdvanceX;
} EFI_HII_GLYPH_INFO;
static_assert(sizeof(EFI_HII_GLYPH_INFO) == 10, "glyph info is 10 bytes");

// Simple fonts: 8x19 (narrow) and 16x19 (wide) bitmaps.
#define EFI_GLYPH_HEIGHT 19
#define EFI_GLYPH_WIDTH 8

#define EFI_GLYPH_NON_SPACING 0x01
#define EFI_GLYPH_WIDE 0x02

typedef struct {
  CHAR16 UnicodeWeight;
  UINT8 Attributes;
  UINT8 GlyphCol1[EFI_GLYPH_HEIGHT];
} EFI_NARROW_GLYPH;
static_assert(sizeof(EFI_NARROW_GLYPH) == 22, "narrow glyph is 22 bytes");

typedef struct {
  CHAR16 UnicodeWeight;
  UINT8 Attributes;
  UINT8 GlyphCol1[EFI_GLYPH_HEIGHT];
  UINT8 GlyphCol2[EFI_GLYPH_HEIGHT];
  UINT8 Pad[3];
} EFI_WIDE_GLYPH;
static_assert(sizeof(EFI_WIDE_GLYPH) == 44, "wide glyph is 44 bytes");

typedef struct {
  EFI_HII_PACKAGE_HEADER Header;
  UINT16 NumberOfNarrowGlyphs;
  UINT16 NumberOfWideGlyphs;
  // EFI_NARROW_GLYPH NarrowGlyphs[]; EFI_WIDE_GLYPH WideGlyphs[];
} EFI_HII_SIMPLE_FONT_PACKAGE_HDR;
static_assert(sizeof(EFI_HII_SIMPLE_FONT_PACKAGE_HDR) == 8, "simple font package header is 8 bytes");

#pragma pack(pop)

//
// Database notification types (EFI_HII_DATABASE_PROTOCOL.RegisterPackageNotify).
//
typedef UINTN EFI_HII_DATABASE_NOTIFY_TYPE;
#define EFI_HII_DATABASE_NOTIFY_NEW_PACK 0x00000001
#define EFI_HII_DATABASE_NOTIFY_REMOVE_PACK 0x00000002
#define EFI_HII_DATABASE_NOTIFY_EXPORT_PACK 0x00000004
#define EFI_HII_DATABASE_NOTIFY_ADD_PACK 0x00000008
