/** @file
  IFR: the opcodes of a forms package and their packed records.

  Every opcode starts with EFI_IFR_OP_HEADER: the opcode byte, then a byte
  whose bits 0-6 are the opcode's length in bytes (header included) and whose
  bit 7 opens a scope. A scope holds the opcodes that follow up to the
  matching END (0x29). Records with a variable tail (a VARSTORE name, an
  EQ_ID_VAL_LIST value list, the value of ONE_OF_OPTION and DEFAULT, the data
  of a GUID opcode) carry their real length in the header; the structures
  below show their fixed part and the first element of the tail.
**/
#pragma once

#include <Uefi/UefiHii.h>

#pragma pack(push, 1)

// With EFI_IFR_TYPE_TIME this is the value tail of a DEFAULT, so such a record is 5 + 3 = 8 bytes
// long.
typedef struct {
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
} EFI_HII_TIME;
static_assert(sizeof(EFI_HII_TIME) == 3, "EFI_HII_TIME is 3 bytes");

typedef struct {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
} EFI_HII_DATE;
static_assert(sizeof(EFI_HII_DATE) == 4, "EFI_HII_DATE is 4 bytes");

// The question id comes before the form id here, while REF2 to REF4 store the form id first.
// Copying the tail of a REF4 over this structure as one block would swap the two ids.
typedef struct {
  EFI_QUESTION_ID QuestionId;
  EFI_FORM_ID FormId;
  EFI_GUID FormSetGuid;
  EFI_STRING_ID DevicePath;
} EFI_HII_REF;
static_assert(sizeof(EFI_HII_REF) == 22, "EFI_HII_REF is 22 bytes");

// The Type byte of the enclosing record selects the member. The union is as large as ref, its
// widest member, so sizeof gives 22 even for a one-byte value. Take the stored size from the
// record's header length, not from sizeof.
typedef union {
  UINT8 u8;
  UINT16 u16;
  UINT32 u32;
  UINT64 u64;
  BOOLEAN b;
  EFI_HII_TIME time;
  EFI_HII_DATE date;
  EFI_STRING_ID string;
  EFI_HII_REF ref;
  // UINT8 buffer[];
} EFI_IFR_TYPE_VALUE;

//
// Opcodes.
//
#define EFI_IFR_FORM_OP 0x01
// The numbers are part of the binary format and run without a gap from 0x01 to 0x64. Renumbering
// one would make existing packages parse as different opcodes.
#define EFI_IFR_SUBTITLE_OP 0x02
#define EFI_IFR_TEXT_OP 0x03
#define EFI_IFR_IMAGE_OP 0x04
#define EFI_IFR_ONE_OF_OP 0x05
#define EFI_IFR_CHECKBOX_OP 0x06
#define EFI_IFR_NUMERIC_OP 0x07
#define EFI_IFR_PASSWORD_OP 0x08
#define EFI_IFR_ONE_OF_OPTION_OP 0x09
// The condition comes first inside the scope as an expression, followed by the statements it
// governs. A walker therefore has to consume the expression before it knows whether the statements
// apply.
#define EFI_IFR_SUPPRESS_IF_OP 0x0A
#define EFI_IFR_LOCKED_OP 0x0B
#define EFI_IFR_ACTION_OP 0x0C
#define EFI_IFR_RESET_BUTTON_OP 0x0D
#define EFI_IFR_FORM_SET_OP 0x0E
#define EFI_IFR_REF_OP 0x0F
#define EFI_IFR_NO_SUBMIT_IF_OP 0x10
#define EFI_IFR_INCONSISTENT_IF_OP 0x11
// This packs a question read, a 16-bit constant and a comparison into one 6-byte record. Spelled
// out as QUESTION_REF1 (4), UINT16 (4) and EQUAL (2), the same test takes 10 bytes.
#define EFI_IFR_EQ_ID_VAL_OP 0x12
#define EFI_IFR_EQ_ID_ID_OP 0x13
#define EFI_IFR_EQ_ID_VAL_LIST_OP 0x14
#define EFI_IFR_AND_OP 0x15
#define EFI_IFR_OR_OP 0x16
#define EFI_IFR_NOT_OP 0x17
#define EFI_IFR_RULE_OP 0x18
#define EFI_IFR_GRAY_OUT_IF_OP 0x19
#define EFI_IFR_DATE_OP 0x1A
#define EFI_IFR_TIME_OP 0x1B
#define EFI_IFR_STRING_OP 0x1C
#define EFI_IFR_REFRESH_OP 0x1D
#define EFI_IFR_DISABLE_IF_OP 0x1E
#define EFI_IFR_ANIMATION_OP 0x1F
#define EFI_IFR_TO_LOWER_OP 0x20
#define EFI_IFR_TO_UPPER_OP 0x21
#define EFI_IFR_MAP_OP 0x22
#define EFI_IFR_ORDERED_LIST_OP 0x23
#define EFI_IFR_VARSTORE_OP 0x24
#define EFI_IFR_VARSTORE_NAME_VALUE_OP 0x25
#define EFI_IFR_VARSTORE_EFI_OP 0x26
#define EFI_IFR_VARSTORE_DEVICE_OP 0x27
#define EFI_IFR_VERSION_OP 0x28
// An END without operands is the two bytes 29 02. A walker keeps a depth count, adding one for a
// header with the scope bit and subtracting one here, to find the END that belongs to a given
// opener.
#define EFI_IFR_END_OP 0x29
#define EFI_IFR_MATCH_OP 0x2A
#define EFI_IFR_GET_OP 0x2B
#define EFI_IFR_SET_OP 0x2C
#define EFI_IFR_READ_OP 0x2D
#define EFI_IFR_WRITE_OP 0x2E
// Expressions are in postfix order: operands push their values first, and an operator then pops
// them and pushes its result. For subtraction, division and the ordered comparisons, the order of
// the operands in the stream matters.
#define EFI_IFR_EQUAL_OP 0x2F
#define EFI_IFR_NOT_EQUAL_OP 0x30
#define EFI_IFR_GREATER_THAN_OP 0x31
#define EFI_IFR_GREATER_EQUAL_OP 0x32
#define EFI_IFR_LESS_THAN_OP 0x33
#define EFI_IFR_LESS_EQUAL_OP 0x34
#define EFI_IFR_BITWISE_AND_OP 0x35
#define EFI_IFR_BITWISE_OR_OP 0x36
#define EFI_IFR_BITWISE_NOT_OP 0x37
#define EFI_IFR_SHIFT_LEFT_OP 0x38
#define EFI_IFR_SHIFT_RIGHT_OP 0x39
#define EFI_IFR_ADD_OP 0x3A
#define EFI_IFR_SUBTRACT_OP 0x3B
#define EFI_IFR_MULTIPLY_OP 0x3C
#define EFI_IFR_DIVIDE_OP 0x3D
#define EFI_IFR_MODULO_OP 0x3E
#define EFI_IFR_RULE_REF_OP 0x3F
#define EFI_IFR_QUESTION_REF1_OP 0x40
// Unlike QUESTION_REF1, which carries the question id in its record, this one takes the id from
// the expression stack, which is why its record is only a header.
#define EFI_IFR_QUESTION_REF2_OP 0x41
#define EFI_IFR_UINT8_OP 0x42
#define EFI_IFR_UINT16_OP 0x43
#define EFI_IFR_UINT32_OP 0x44
#define EFI_IFR_UINT64_OP 0x45
#define EFI_IFR_TRUE_OP 0x46
#define EFI_IFR_FALSE_OP 0x47
#define EFI_IFR_TO_UINT_OP 0x48
#define EFI_IFR_TO_STRING_OP 0x49
#define EFI_IFR_TO_BOOLEAN_OP 0x4A
#define EFI_IFR_MID_OP 0x4B
#define EFI_IFR_FIND_OP 0x4C
#define EFI_IFR_TOKEN_OP 0x4D
#define EFI_IFR_STRING_REF1_OP 0x4E
#define EFI_IFR_STRING_REF2_OP 0x4F
#define EFI_IFR_CONDITIONAL_OP 0x50
#define EFI_IFR_QUESTION_REF3_OP 0x51
// ZERO, ONE and ONES push a constant without an operand, so they cost 2 bytes where a UINT64
// constant costs 10.
#define EFI_IFR_ZERO_OP 0x52
#define EFI_IFR_ONE_OP 0x53
#define EFI_IFR_ONES_OP 0x54
#define EFI_IFR_UNDEFINED_OP 0x55
#define EFI_IFR_LENGTH_OP 0x56
#define EFI_IFR_DUP_OP 0x57
#define EFI_IFR_THIS_OP 0x58
#define EFI_IFR_SPAN_OP 0x59
#define EFI_IFR_VALUE_OP 0x5A
#define EFI_IFR_DEFAULT_OP 0x5B
#define EFI_IFR_DEFAULTSTORE_OP 0x5C
#define EFI_IFR_FORM_MAP_OP 0x5D
#define EFI_IFR_CATENATE_OP 0x5E
#define EFI_IFR_GUID_OP 0x5F
#define EFI_IFR_SECURITY_OP 0x60
#define EFI_IFR_MODAL_TAG_OP 0x61
#define EFI_IFR_REFRESH_ID_OP 0x62
#define EFI_IFR_WARNING_IF_OP 0x63
#define EFI_IFR_MATCH2_OP 0x64

//
// Common headers.
//
typedef struct {
  UINT8 OpCode;
  // Seven bits limit a record to 127 bytes, tail included. A FORM_SET with one class GUID is 23 +
  // 16 = 39 bytes (0x27); with its scope open, the second header byte is 0xA7. A length below 2
  // cannot be valid, and a zero would keep a walker on the same opcode forever.
  UINT8 Length : 7;
  UINT8 Scope : 1;
} EFI_IFR_OP_HEADER;
static_assert(sizeof(EFI_IFR_OP_HEADER) == 2, "IFR opcode header is 2 bytes");

typedef struct {
  EFI_STRING_ID Prompt;
  EFI_STRING_ID Help;
} EFI_IFR_STATEMENT_HEADER;

typedef struct {
  EFI_IFR_STATEMENT_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  EFI_VARSTORE_ID VarStoreId;
  // Both members occupy the same two bytes, so the record alone does not say which applies. The
  // store that VarStoreId names decides: a name/value store uses VarName as a string id, and a
  // buffer store uses VarOffset as a byte offset.
  union {
    EFI_STRING_ID VarName;
    UINT16 VarOffset;
  } VarStoreInfo;
  UINT8 Flags;
} EFI_IFR_QUESTION_HEADER;
static_assert(sizeof(EFI_IFR_QUESTION_HEADER) == 11, "question header is 11 bytes");

// Question flags (EFI_IFR_QUESTION_HEADER.Flags).
#define EFI_IFR_FLAG_READ_ONLY 0x01
// Question flags are single bits and may be combined: 0x14 asks for both the callback and a reset.
// These bits are separate from the Flags byte that follows the question header in NUMERIC,
// CHECKBOX and others.
#define EFI_IFR_FLAG_CALLBACK 0x04
#define EFI_IFR_FLAG_RESET_REQUIRED 0x10
#define EFI_IFR_FLAG_REST_STYLE 0x20
#define EFI_IFR_FLAG_RECONNECT_REQUIRED 0x40
#define EFI_IFR_FLAG_OPTIONS_ONLY 0x80

//
// Form set, forms and statements.
//
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  EFI_STRING_ID FormSetTitle;
  EFI_STRING_ID Help;
  // The record length follows from this count: 23 bytes for none, 39 for one, 55 for two and 71
  // for three.
  UINT8 Flags;  // bits 0-1: count of class GUIDs that follow
  // EFI_GUID ClassGuid[];
} EFI_IFR_FORM_SET;
static_assert(sizeof(EFI_IFR_FORM_SET) == 23, "FORM_SET fixed part is 23 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_FORM_ID FormId;
  EFI_STRING_ID FormTitle;
} EFI_IFR_FORM;
static_assert(sizeof(EFI_IFR_FORM) == 6, "FORM is 6 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  UINT8 Flags;
} EFI_IFR_SUBTITLE;
static_assert(sizeof(EFI_IFR_SUBTITLE) == 7, "SUBTITLE is 7 bytes");
#define EFI_IFR_FLAGS_HORIZONTAL 0x01

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  EFI_STRING_ID TextTwo;
} EFI_IFR_TEXT;
static_assert(sizeof(EFI_IFR_TEXT) == 8, "TEXT is 8 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IMAGE_ID Id;
} EFI_IFR_IMAGE;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_STATEMENT_HEADER Statement;
  EFI_DEFAULT_ID DefaultId;
} EFI_IFR_RESET_BUTTON;
static_assert(sizeof(EFI_IFR_RESET_BUTTON) == 8, "RESET_BUTTON is 8 bytes");

// These names are aliases of one type, so the compiler cannot catch a mix-up between them; only
// the OpCode byte tells the records apart.
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_END, EFI_IFR_LOCKED, EFI_IFR_SUPPRESS_IF, EFI_IFR_GRAY_OUT_IF, EFI_IFR_DISABLE_IF,
    EFI_IFR_AND, EFI_IFR_OR, EFI_IFR_NOT, EFI_IFR_TRUE, EFI_IFR_FALSE, EFI_IFR_EQUAL,
    EFI_IFR_NOT_EQUAL, EFI_IFR_GREATER_THAN, EFI_IFR_GREATER_EQUAL, EFI_IFR_LESS_THAN,
    EFI_IFR_LESS_EQUAL, EFI_IFR_QUESTION_REF2, EFI_IFR_ZERO, EFI_IFR_ONE, EFI_IFR_ONES,
    EFI_IFR_UNDEFINED, EFI_IFR_THIS, EFI_IFR_DUP, EFI_IFR_VERSION, EFI_IFR_VALUE;

//
// Questions.
//
typedef struct {
  // The REF variants share opcode 0x0F and differ only in header length: 13, 15, 17, 33 or 35
  // bytes. Check Length before reading a field beyond the question header, or the read runs into
  // the next opcode.
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
} EFI_IFR_REF;
static_assert(sizeof(EFI_IFR_REF) == 15, "REF is 15 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
} EFI_IFR_REF2;
static_assert(sizeof(EFI_IFR_REF2) == 17, "REF2 is 17 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
} EFI_IFR_REF3;
static_assert(sizeof(EFI_IFR_REF3) == 33, "REF3 is 33 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_FORM_ID FormId;
  EFI_QUESTION_ID QuestionId;
  EFI_GUID FormSetId;
  EFI_STRING_ID DevicePath;
} EFI_IFR_REF4;
static_assert(sizeof(EFI_IFR_REF4) == 35, "REF4 is 35 bytes");

// With 13 bytes there is no target in the record; the destination comes from the question's value,
// in the form of EFI_HII_REF.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
} EFI_IFR_REF5;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  EFI_STRING_ID QuestionConfig;
} EFI_IFR_ACTION;
static_assert(sizeof(EFI_IFR_ACTION) == 15, "ACTION is 15 bytes");

// It shares opcode 0x0C with EFI_IFR_ACTION, so a reader must see a length of 15 before it touches
// QuestionConfig.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
} EFI_IFR_ACTION_1;
static_assert(sizeof(EFI_IFR_ACTION_1) == 13, "ACTION without configuration is 13 bytes");

// Minimum, maximum and step of ONE_OF and NUMERIC in the width the flags give.
typedef union {
  // The three fields sit back to back in the chosen width, so the maximum and step move with it.
  // Within the record they are at bytes 14, 15 and 16 here, but at 14, 16 and 18 for u16.
  struct {
    UINT8 MinValue;
    UINT8 MaxValue;
    UINT8 Step;
  } u8;
  struct {
    UINT16 MinValue;
    UINT16 MaxValue;
    UINT16 Step;
  } u16;
  struct {
    UINT32 MinValue;
    UINT32 MaxValue;
    UINT32 Step;
  } u32;
  // This 24-byte member sets the size of the union, which makes sizeof of a NUMERIC 38 whatever
  // its flags say. Copying that many bytes from a 17-byte record would read 21 bytes too many.
  struct {
    UINT64 MinValue;
    UINT64 MaxValue;
    UINT64 Step;
  } u64;
} MINMAXSTEP_DATA;

// ONE_OF and NUMERIC: length 2 + 11 + 1 + 3 * width (17, 20, 26 or 38 bytes).
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // Bits 0-1 give the width and bits 4-5 the display format. For example, 0x21 means two-byte
  // values shown in hexadecimal, and the record is 14 + 3 * 2 = 20 bytes long.
  UINT8 Flags;
  MINMAXSTEP_DATA data;
} EFI_IFR_ONE_OF, EFI_IFR_NUMERIC;
#define EFI_IFR_NUMERIC_FIXED_SIZE 14
// The masked value is the base-2 logarithm of the width, so 1 << (Flags & 0x03) gives 1, 2, 4 or 8
// bytes.
#define EFI_IFR_NUMERIC_SIZE 0x03
#define EFI_IFR_NUMERIC_SIZE_1 0x00
#define EFI_IFR_NUMERIC_SIZE_2 0x01
#define EFI_IFR_NUMERIC_SIZE_4 0x02
#define EFI_IFR_NUMERIC_SIZE_8 0x03
// This is a two-bit field, not two flags. Mask first and then compare, because signed decimal is
// zero and cannot be found with a bit test.
#define EFI_IFR_DISPLAY 0x30
#define EFI_IFR_DISPLAY_INT_DEC 0x00
#define EFI_IFR_DISPLAY_UINT_DEC 0x10
#define EFI_IFR_DISPLAY_UINT_HEX 0x20

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 Flags;
} EFI_IFR_CHECKBOX;
static_assert(sizeof(EFI_IFR_CHECKBOX) == 14, "CHECKBOX is 14 bytes");
// The two default bits are independent, so 0x03 makes the box checked in both the standard and the
// manufacturing defaults.
#define EFI_IFR_CHECKBOX_DEFAULT 0x01
#define EFI_IFR_CHECKBOX_DEFAULT_MFG 0x02

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT16 MinSize;
  UINT16 MaxSize;
} EFI_IFR_PASSWORD;
static_assert(sizeof(EFI_IFR_PASSWORD) == 17, "PASSWORD is 17 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // Sizes here are one byte each, which limits a string to 255 characters; PASSWORD uses 16-bit
  // sizes, so the two records cannot share code that reads by offset.
  UINT8 MinSize;
  UINT8 MaxSize;
  UINT8 Flags;
} EFI_IFR_STRING;
static_assert(sizeof(EFI_IFR_STRING) == 16, "STRING is 16 bytes");
#define EFI_IFR_STRING_MULTI_LINE 0x01

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  UINT8 MaxContainers;
  UINT8 Flags;
} EFI_IFR_ORDERED_LIST;
static_assert(sizeof(EFI_IFR_ORDERED_LIST) == 15, "ORDERED_LIST is 15 bytes");
#define EFI_IFR_UNIQUE_SET 0x01
#define EFI_IFR_NO_EMPTY_SET 0x02

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_IFR_QUESTION_HEADER Question;
  // DATE and TIME share this layout, and the opcode decides what a flag bit hides: 0x01 is the
  // year in a DATE but the hour in a TIME.
  UINT8 Flags;
} EFI_IFR_DATE, EFI_IFR_TIME;
static_assert(sizeof(EFI_IFR_DATE) == 14, "DATE is 14 bytes");
#define EFI_QF_DATE_YEAR_SUPPRESS 0x01
#define EFI_QF_DATE_MONTH_SUPPRESS 0x02
#define EFI_QF_DATE_DAY_SUPPRESS 0x04
// The storage choice is a two-bit field to be masked before comparing. NORMAL is zero, so it has
// no bit of its own.
#define EFI_QF_DATE_STORAGE 0x30
#define QF_DATE_STORAGE_NORMAL 0x00
#define QF_DATE_STORAGE_TIME 0x10
#define QF_DATE_STORAGE_WAKEUP 0x20
#define QF_TIME_HOUR_SUPPRESS 0x01
#define QF_TIME_MINUTE_SUPPRESS 0x02
#define QF_TIME_SECOND_SUPPRESS 0x04
#define QF_TIME_STORAGE 0x30
#define QF_TIME_STORAGE_NORMAL 0x00
#define QF_TIME_STORAGE_TIME 0x10
#define QF_TIME_STORAGE_WAKEUP 0x20

// Value types of ONE_OF_OPTION and DEFAULT.
#define EFI_IFR_TYPE_NUM_SIZE_8 0x00
// Types 0 to 3 have the same numbers as the NUMERIC width flags, and 1 << Type gives the byte
// count. That rule stops at 3: BOOLEAN is 4 but takes one byte.
#define EFI_IFR_TYPE_NUM_SIZE_16 0x01
#define EFI_IFR_TYPE_NUM_SIZE_32 0x02
#define EFI_IFR_TYPE_NUM_SIZE_64 0x03
#define EFI_IFR_TYPE_BOOLEAN 0x04
#define EFI_IFR_TYPE_TIME 0x05
#define EFI_IFR_TYPE_DATE 0x06
#define EFI_IFR_TYPE_STRING 0x07
// A DEFAULT of this type holds no inline value; a VALUE opcode in its scope supplies it through an
// expression. The record then ends after its 5 fixed bytes.
#define EFI_IFR_TYPE_OTHER 0x08
#define EFI_IFR_TYPE_UNDEFINED 0x09
#define EFI_IFR_TYPE_ACTION 0x0A
// A buffer has no fixed size, so its byte count is the header length minus the fixed part: 5 for
// DEFAULT, 6 for ONE_OF_OPTION.
#define EFI_IFR_TYPE_BUFFER 0x0B
#define EFI_IFR_TYPE_REF 0x0C

// ONE_OF_OPTION: length 6 + the size of the value's type (7 for a UINT8).
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Option;
  UINT8 Flags;
  UINT8 Type;
  // Only Length - 6 bytes are present. A UINT16 option is 8 bytes long while sizeof gives 28, so a
  // structure copy could run past the end of the package.
  EFI_IFR_TYPE_VALUE Value;
} EFI_IFR_ONE_OF_OPTION;
#define EFI_IFR_ONE_OF_OPTION_FIXED_SIZE 6
// These bits differ from the checkbox defaults (0x01 and 0x02), although they stand for the same
// two default classes.
#define EFI_IFR_OPTION_DEFAULT 0x10
#define EFI_IFR_OPTION_DEFAULT_MFG 0x20

//
// Conditions with a message.
//
typedef struct {
  // The scope holds a boolean expression, and the message with this string id applies when the
  // expression is true, meaning that the input is rejected.
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Error;
} EFI_IFR_NO_SUBMIT_IF, EFI_IFR_INCONSISTENT_IF;
static_assert(sizeof(EFI_IFR_NO_SUBMIT_IF) == 4, "NO_SUBMIT_IF is 4 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID Warning;
  UINT8 TimeOut;
} EFI_IFR_WARNING_IF;

//
// Expressions.
//
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  UINT16 Value;
} EFI_IFR_EQ_ID_VAL;
static_assert(sizeof(EFI_IFR_EQ_ID_VAL) == 6, "EQ_ID_VAL is 6 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId1;
  EFI_QUESTION_ID QuestionId2;
} EFI_IFR_EQ_ID_ID;
static_assert(sizeof(EFI_IFR_EQ_ID_ID) == 6, "EQ_ID_ID is 6 bytes");

// EQ_ID_VAL_LIST: length 6 + 2 * ListLength.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
  // This counts elements, not bytes, and has to agree with the header length: three values need 6
  // + 2 * 3 = 12 bytes. The 127-byte limit allows at most 60 values.
  UINT16 ListLength;
  // The one declared element makes sizeof 8, so compute lengths from the fixed-size constant below
  // instead.
  UINT16 ValueList[1];
} EFI_IFR_EQ_ID_VAL_LIST;
#define EFI_IFR_EQ_ID_VAL_LIST_FIXED_SIZE 6

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_QUESTION_ID QuestionId;
} EFI_IFR_QUESTION_REF1;
static_assert(sizeof(EFI_IFR_QUESTION_REF1) == 4, "QUESTION_REF1 is 4 bytes");

// Three forms share opcode 0x51 and are told apart by length: 2 bytes here, 4 with a device path
// and 20 with a device path and a GUID.
typedef struct {
  EFI_IFR_OP_HEADER Header;
} EFI_IFR_QUESTION_REF3;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DevicePath;
} EFI_IFR_QUESTION_REF3_2;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DevicePath;
  EFI_GUID Guid;
} EFI_IFR_QUESTION_REF3_3;

typedef struct {
  EFI_IFR_OP_HEADER Header;
  UINT8 Value;
} EFI_IFR_UINT8;
static_assert(sizeof(EFI_IFR_UINT8) == 3, "UINT8 constant is 3 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  UINT16 Value;
} EFI_IFR_UINT16;
static_assert(sizeof(EFI_IFR_UINT16) == 4, "UINT16 constant is 4 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  // Packing puts the value right after the two-byte header, so it is not naturally aligned. Access
  // it through the packed type, not through a plain UINT32 pointer.
  UINT32 Value;
} EFI_IFR_UINT32;
static_assert(sizeof(EFI_IFR_UINT32) == 6, "UINT32 constant is 6 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  UINT64 Value;
} EFI_IFR_UINT64;
static_assert(sizeof(EFI_IFR_UINT64) == 10, "UINT64 constant is 10 bytes");

// RULE defines an expression in its scope under this id, and RULE_REF evaluates it by the same id.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  UINT8 RuleId;
} EFI_IFR_RULE, EFI_IFR_RULE_REF;

//
// Defaults.
//
// DEFAULT: length 5 + the size of the value's type.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  // This id ties the value to the DEFAULTSTORE record with the same DefaultId, which supplies the
  // name of the default class.
  UINT16 DefaultId;
  UINT8 Type;
  EFI_IFR_TYPE_VALUE Value;
} EFI_IFR_DEFAULT;
#define EFI_IFR_DEFAULT_FIXED_SIZE 5

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DefaultName;
  UINT16 DefaultId;
} EFI_IFR_DEFAULTSTORE;
static_assert(sizeof(EFI_IFR_DEFAULTSTORE) == 6, "DEFAULTSTORE is 6 bytes");

#define EFI_HII_DEFAULT_CLASS_STANDARD 0x0000
#define EFI_HII_DEFAULT_CLASS_MANUFACTURING 0x0001
#define EFI_HII_DEFAULT_CLASS_SAFE 0x0002
// The BEGIN and END values are inclusive, and the three ranges meet without gaps: 0x7FFF is still
// platform, 0x8000 is already hardware.
#define EFI_HII_DEFAULT_CLASS_PLATFORM_BEGIN 0x4000
#define EFI_HII_DEFAULT_CLASS_PLATFORM_END 0x7FFF
#define EFI_HII_DEFAULT_CLASS_HARDWARE_BEGIN 0x8000
#define EFI_HII_DEFAULT_CLASS_HARDWARE_END 0xBFFF
#define EFI_HII_DEFAULT_CLASS_FIRMWARE_BEGIN 0xC000
#define EFI_HII_DEFAULT_CLASS_FIRMWARE_END 0xFFFF

//
// Variable stores.
//
// VARSTORE (buffer): length 22 + strlen(Name) + 1.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  // The id follows the GUID here but comes before it in VARSTORE_EFI, so the two records need
  // separate readers. Questions refer to a store by this id.
  EFI_VARSTORE_ID VarStoreId;
  // This is the size of the stored data, not of the record. A question's VarOffset plus the width
  // of its value has to stay within it.
  UINT16 Size;
  // The name is 8-bit text with a terminating zero. "Setup" gives a record of 22 + 5 + 1 = 28
  // bytes, and the 127-byte limit leaves room for 104 characters.
  UINT8 Name[1];
} EFI_IFR_VARSTORE;
#define EFI_IFR_VARSTORE_FIXED_SIZE 22
static_assert(OFFSET_OF(EFI_IFR_VARSTORE, Name) == EFI_IFR_VARSTORE_FIXED_SIZE, "VARSTORE name at 22");

// VARSTORE_EFI: length 26 + strlen(Name) + 1.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_VARSTORE_ID VarStoreId;
  EFI_GUID Guid;
  UINT32 Attributes;
  UINT16 Size;
  UINT8 Name[1];
} EFI_IFR_VARSTORE_EFI;
#define EFI_IFR_VARSTORE_EFI_FIXED_SIZE 26
static_assert(OFFSET_OF(EFI_IFR_VARSTORE_EFI, Name) == EFI_IFR_VARSTORE_EFI_FIXED_SIZE,
              "VARSTORE_EFI name at 26");

// There is no size or buffer name, because questions in such a store name their values
// individually through VarName.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_VARSTORE_ID VarStoreId;
  EFI_GUID Guid;
} EFI_IFR_VARSTORE_NAME_VALUE;
static_assert(sizeof(EFI_IFR_VARSTORE_NAME_VALUE) == 20, "VARSTORE_NAME_VALUE is 20 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_STRING_ID DevicePath;
} EFI_IFR_VARSTORE_DEVICE;

//
// GUID opcode: the GUID, then data defined by its owner.
//
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
} EFI_IFR_GUID;
static_assert(sizeof(EFI_IFR_GUID) == 18, "GUID opcode fixed part is 18 bytes");

//
// The platform's own GUID extension opcodes: a GUID opcode with this GUID,
// an extension code at byte 18 and its operand from byte 19. The browser
// finds a form set's class here (code 3, UINT16 class at bytes 19-20) and
// form updates insert opcodes between two labels (code 0).
//
inline EFI_GUID gQxIfrExtensionGuid = {
    0x0F0B1735, 0x87A0, 0x4193, {0xB2, 0x66, 0x53, 0x8C, 0x38, 0xAF, 0x48, 0xCE}};

// The extension code has meaning only after the GUID has been compared, since another owner's GUID
// opcode may hold any data at byte 18.
#define QX_IFR_EXTEND_OP_LABEL 0x00
#define QX_IFR_EXTEND_OP_BANNER 0x01
#define QX_IFR_EXTEND_OP_TIMEOUT 0x02
#define QX_IFR_EXTEND_OP_CLASS 0x03
#define QX_IFR_EXTEND_OP_SUBCLASS 0x04

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  UINT16 Number;
} QX_IFR_GUID_LABEL;
static_assert(sizeof(QX_IFR_GUID_LABEL) == 21, "label extension is 21 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  // Packing keeps this field at the odd offset 19; natural alignment would move it to 20 and break
  // the stored format.
  UINT16 Class;
} QX_IFR_GUID_CLASS;
static_assert(sizeof(QX_IFR_GUID_CLASS) == 21, "class extension is 21 bytes");
static_assert(OFFSET_OF(QX_IFR_GUID_CLASS, ExtendOpCode) == 18, "extension code at byte 18");
static_assert(OFFSET_OF(QX_IFR_GUID_CLASS, Class) == 19, "class at bytes 19-20");

// The label, class, subclass and timeout records have the same layout, so ExtendOpCode must be
// checked before the 16-bit operand is interpreted.
typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  UINT16 SubClass;
} QX_IFR_GUID_SUBCLASS;
static_assert(sizeof(QX_IFR_GUID_SUBCLASS) == 21, "subclass extension is 21 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  EFI_STRING_ID Title;
  UINT16 LineNumber;
  UINT8 Alignment;
} QX_IFR_GUID_BANNER;
static_assert(sizeof(QX_IFR_GUID_BANNER) == 24, "banner extension is 24 bytes");

typedef struct {
  EFI_IFR_OP_HEADER Header;
  EFI_GUID Guid;
  UINT8 ExtendOpCode;
  UINT16 TimeOut;
} QX_IFR_GUID_TIMEOUT;
static_assert(sizeof(QX_IFR_GUID_TIMEOUT) == 21, "timeout extension is 21 bytes");

#pragma pack(pop)

// Static checks of the byte offsets that the browser reads.
static_assert(OFFSET_OF(EFI_IFR_FORM_SET, FormSetTitle) == 18, "form-set title at bytes 18-19");
// The offset is the 2-byte opcode header plus the 4 bytes of prompt and help ids. Every record
// that embeds the question header directly after its opcode header shares it, so one check on
// CHECKBOX covers them.
static_assert(OFFSET_OF(EFI_IFR_CHECKBOX, Question.QuestionId) == 6, "question id at bytes 6-7");
static_assert(OFFSET_OF(EFI_IFR_CHECKBOX, Question.VarStoreId) == 8, "varstore id at bytes 8-9");
static_assert(OFFSET_OF(EFI_IFR_CHECKBOX, Question.VarStoreInfo) == 10, "offset at bytes 10-11");
static_assert(OFFSET_OF(EFI_IFR_NUMERIC, Flags) == 13, "numeric flags at byte 13");
static_assert(OFFSET_OF(EFI_IFR_NUMERIC, data.u16.MinValue) == 14, "16-bit minimum at byte 14");
static_assert(OFFSET_OF(EFI_IFR_REF, FormId) == 13, "REF form id at bytes 13-14");
static_assert(OFFSET_OF(EFI_IFR_VARSTORE, Size) == 20, "VARSTORE size at bytes 20-21");
static_assert(OFFSET_OF(EFI_IFR_DEFAULT, Value) == 5, "DEFAULT value at byte 5");
