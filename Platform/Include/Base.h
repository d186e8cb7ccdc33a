/** @file
  Processor-independent base types, status codes and helper macros shared by
  every image of the system and by both faces of the platform layer.
**/
#pragma once

#include <stdint.h>
#include <stddef.h>
#include <stdarg.h>

//
// Calling convention of everything reached through a protocol, PPI or table.
// Both faces agree on the same convention for a given image, so the host face
// keeps the native one and the firmware face uses the Microsoft x64 ABI.
//
#if defined(QX_FIRMWARE) && defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define STATIC static
#define VOID void
#define GLOBAL_REMOVE_IF_UNREFERENCED

// One byte wide, so a masked flag above bit 7 is lost when stored: (Value & BIT8) becomes 0.
// Compare the masked result with 0 first.
typedef uint8_t BOOLEAN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef intptr_t INTN;
typedef uintptr_t UINTN;

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

#define MAX_UINT8 ((UINT8)0xFF)
#define MAX_UINT16 ((UINT16)0xFFFF)
#define MAX_UINT32 ((UINT32)0xFFFFFFFF)
#define MAX_UINT64 ((UINT64)0xFFFFFFFFFFFFFFFFULL)
#define MAX_INT32 ((INT32)0x7FFFFFFF)
#define MAX_INT64 ((INT64)0x7FFFFFFFFFFFFFFFLL)
#define MAX_UINTN ((UINTN)~(UINTN)0)
#define MAX_ADDRESS MAX_UINTN

// The BIT constants are 32-bit unsigned. Inverting one before widening clears the upper half of a
// 64-bit operand: ~BIT0 is 0xFFFFFFFE, so cast to UINT64 before the inversion.
#define BIT0 0x00000001u
#define BIT1 0x00000002u
#define BIT2 0x00000004u
#define BIT3 0x00000008u
#define BIT4 0x00000010u
#define BIT5 0x00000020u
#define BIT6 0x00000040u
#define BIT7 0x00000080u
#define BIT8 0x00000100u
#define BIT9 0x00000200u
#define BIT10 0x00000400u
#define BIT11 0x00000800u
#define BIT12 0x00001000u
#define BIT13 0x00002000u
#define BIT14 0x00004000u
#define BIT15 0x00008000u
#define BIT16 0x00010000u
#define BIT17 0x00020000u
#define BIT18 0x00040000u
#define BIT19 0x00080000u
#define BIT20 0x00100000u
#define BIT21 0x00200000u
#define BIT22 0x00400000u
#define BIT23 0x00800000u
#define BIT24 0x01000000u
#define BIT25 0x02000000u
#define BIT26 0x04000000u
#define BIT27 0x08000000u
#define BIT28 0x10000000u
#define BIT29 0x20000000u
#define BIT30 0x40000000u
#define BIT31 0x80000000u

#define SIZE_1KB 0x00000400u
#define SIZE_4KB 0x00001000u
#define SIZE_64KB 0x00010000u
#define SIZE_1MB 0x00100000u
#define SIZE_16MB 0x01000000u
// Sizes up to this one are 32-bit, so arithmetic among them wraps: 4 * SIZE_1GB is 0. SIZE_4GB
// needs its 64-bit suffix to exist at all.
#define SIZE_1GB 0x40000000u
#define SIZE_4GB 0x100000000ULL

// Works on true arrays only; an array parameter has decayed to a pointer and would give a
// meaningless count.
#define ARRAY_SIZE(Array) (sizeof(Array) / sizeof((Array)[0]))
#define OFFSET_OF(Type, Field) offsetof(Type, Field)
// Rounds up to a power-of-two Alignment by adding the distance to the next boundary: for 0x1234
// and 0x1000 the masked difference is 0xDCC, giving 0x2000. An aligned value gains 0. Both
// arguments are evaluated more than once.
#define ALIGN_VALUE(Value, Alignment) ((Value) + (((Alignment) - (Value)) & ((Alignment) - 1)))
#define ALIGN_POINTER(Pointer, Alignment) ((VOID *)(ALIGN_VALUE((UINTN)(Pointer), (Alignment))))
// The chosen argument is evaluated twice, so pass nothing with side effects, such as I++ or a
// register read.
#define MIN(a, b) (((a) < (b)) ? (a) : (b))
#define MAX(a, b) (((a) > (b)) ? (a) : (b))
// Steps back from a member's address to the record holding it, by the member's offset. Nothing
// checks that Record really lies inside a TYPE.
#define BASE_CR(Record, TYPE, Field) ((TYPE *)((CHAR8 *)(Record) - OFFSET_OF(TYPE, Field)))
// The first character lands in the lowest byte, so a little-endian memory dump shows the text in
// reading order: 'A', 'B' gives 0x4241.
#define SIGNATURE_16(A, B) ((A) | ((B) << 8))
#define SIGNATURE_32(A, B, C, D) (SIGNATURE_16(A, B) | (SIGNATURE_16(C, D) << 16))
#define SIGNATURE_64(A, B, C, D, E, F, G, H) \
  (SIGNATURE_32(A, B, C, D) | ((UINT64)(SIGNATURE_32(E, F, G, H)) << 32))

//
// 128-bit identifier of every protocol, PPI, HOB, variable vendor and file.
//
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} GUID;
static_assert(sizeof(GUID) == 16, "GUID is 16 bytes");

// 64 bits whatever the pointer width, unlike UINTN.
typedef UINT64 PHYSICAL_ADDRESS;

typedef struct _LIST_ENTRY LIST_ENTRY;
// Meant to be embedded in a larger record; BASE_CR leads from the link back to that record.
struct _LIST_ENTRY {
  LIST_ENTRY *ForwardLink;
  LIST_ENTRY *BackLink;
};

//
// Status codes. Errors have the top bit of a UINTN set; warnings do not.
//
typedef UINTN RETURN_STATUS;
// Follows the width of UINTN: bit 63 in a 64-bit image, bit 31 in a 32-bit one.
#define MAX_BIT (((UINTN)1) << (sizeof(UINTN) * 8 - 1))
// In a 64-bit image, code 14 becomes 0x800000000000000E.
#define ENCODE_ERROR(StatusCode) ((RETURN_STATUS)(MAX_BIT | (StatusCode)))
#define ENCODE_WARNING(StatusCode) ((RETURN_STATUS)(StatusCode))
// The top bit makes the signed value negative, so success and warnings both yield false. A status
// that passed through a UINT32 in a 64-bit image has lost that bit and no longer counts as an
// error.
#define RETURN_ERROR(StatusCode) (((INTN)(RETURN_STATUS)(StatusCode)) < 0)

#define RETURN_SUCCESS 0
#define RETURN_LOAD_ERROR ENCODE_ERROR(1)
#define RETURN_INVALID_PARAMETER ENCODE_ERROR(2)
#define RETURN_UNSUPPORTED ENCODE_ERROR(3)
#define RETURN_BAD_BUFFER_SIZE ENCODE_ERROR(4)
#define RETURN_BUFFER_TOO_SMALL ENCODE_ERROR(5)
#define RETURN_NOT_READY ENCODE_ERROR(6)
#define RETURN_DEVICE_ERROR ENCODE_ERROR(7)
#define RETURN_WRITE_PROTECTED ENCODE_ERROR(8)
#define RETURN_OUT_OF_RESOURCES ENCODE_ERROR(9)
#define RETURN_VOLUME_CORRUPTED ENCODE_ERROR(10)
#define RETURN_VOLUME_FULL ENCODE_ERROR(11)
#define RETURN_NO_MEDIA ENCODE_ERROR(12)
#define RETURN_MEDIA_CHANGED ENCODE_ERROR(13)
#define RETURN_NOT_FOUND ENCODE_ERROR(14)
#define RETURN_ACCESS_DENIED ENCODE_ERROR(15)
#define RETURN_NO_RESPONSE ENCODE_ERROR(16)
#define RETURN_NO_MAPPING ENCODE_ERROR(17)
#define RETURN_TIMEOUT ENCODE_ERROR(18)
#define RETURN_NOT_STARTED ENCODE_ERROR(19)
#define RETURN_ALREADY_STARTED ENCODE_ERROR(20)
#define RETURN_ABORTED ENCODE_ERROR(21)
#define RETURN_ICMP_ERROR ENCODE_ERROR(22)
#define RETURN_TFTP_ERROR ENCODE_ERROR(23)
#define RETURN_PROTOCOL_ERROR ENCODE_ERROR(24)
#define RETURN_INCOMPATIBLE_VERSION ENCODE_ERROR(25)
#define RETURN_SECURITY_VIOLATION ENCODE_ERROR(26)
#define RETURN_CRC_ERROR ENCODE_ERROR(27)
#define RETURN_END_OF_MEDIA ENCODE_ERROR(28)
// The numbering jumps from 28 to 31. Callers compare these values across image boundaries, so they
// must not be renumbered.
#define RETURN_END_OF_FILE ENCODE_ERROR(31)
#define RETURN_INVALID_LANGUAGE ENCODE_ERROR(32)
#define RETURN_COMPROMISED_DATA ENCODE_ERROR(33)
// Warnings count from 1 separately from errors. They are nonzero, so a comparison with
// RETURN_SUCCESS rejects them while RETURN_ERROR lets them pass.
#define RETURN_WARN_UNKNOWN_GLYPH ENCODE_WARNING(1)
#define RETURN_WARN_DELETE_FAILURE ENCODE_WARNING(2)
#define RETURN_WARN_WRITE_FAILURE ENCODE_WARNING(3)
#define RETURN_WARN_BUFFER_TOO_SMALL ENCODE_WARNING(4)
#define RETURN_WARN_STALE_DATA ENCODE_WARNING(5)

//
// Variable-argument helpers map onto the compiler's own.
//
typedef va_list VA_LIST;
#define VA_START(Marker, Parameter) va_start(Marker, Parameter)
// Arguments narrower than int arrive promoted, so fetch a BOOLEAN, UINT8 or CHAR16 as int, not by
// its own type.
#define VA_ARG(Marker, TYPE) va_arg(Marker, TYPE)
#define VA_END(Marker) va_end(Marker)
#define VA_COPY(Dest, Start) va_copy(Dest, Start)

//
// Debug assertion: the host face stops the run with a message; the firmware
// face compiles it away.
//
#ifdef __cplusplus
extern "C" {
#endif
VOID EFIAPI DebugAssert(CONST CHAR8 *FileName, UINTN LineNumber, CONST CHAR8 *Description);
#ifdef __cplusplus
}
#endif

#if defined(QX_FIRMWARE)
// The expression is dropped unevaluated, so a call the firmware depends on must never sit inside
// ASSERT.
#define ASSERT(Expression) ((void)0)
#else
// The do/while wrapper makes the macro a single statement, which keeps an unbraced if/else around
// it intact.
#define ASSERT(Expression)                           \
  do {                                               \
    if (!(Expression)) {                             \
      DebugAssert(__FILE__, __LINE__, #Expression);  \
    }                                                \
  } while (0)
#endif
#define ASSERT_EFI_ERROR(StatusParameter) ASSERT(!RETURN_ERROR(StatusParameter))
// Discards its argument on both faces, so nothing inside it is ever evaluated.
#define DEBUG(Expression) ((void)0)
#define UNREFERENCED_PARAMETER(x) ((void)(x))
