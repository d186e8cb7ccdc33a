/** @file
  Boot and driver options: the in-memory record, the load-option variables
  (Boot####, Driver####) with the library's trailer, their numbering, the
  order variables (BootOrder, DriverOrder) and the listing in boot order.

  Option names are always formatted with upper-case hex digits ("Boot000A");
  names are parsed with digits of either case.
**/
#pragma once
#include <Uefi.h>
#include <Protocol/DevicePath.h>
#include <Guid/BootManagerVariables.h>

#define LOAD_OPTION_TYPE_BOOT 0u
#define LOAD_OPTION_TYPE_DRIVER 1u
#define LOAD_OPTION_NUMBER_UNASSIGNED 0x10000u  // not yet written to a variable

#ifndef LOAD_OPTION_ACTIVE
#define LOAD_OPTION_ACTIVE 0x00000001u
#define LOAD_OPTION_FORCE_RECONNECT 0x00000002u
#define LOAD_OPTION_HIDDEN 0x00000008u
#define LOAD_OPTION_CATEGORY 0x00001F00u
#define LOAD_OPTION_CATEGORY_BOOT 0x00000000u
#define LOAD_OPTION_CATEGORY_APP 0x00000100u
#endif

// Characters (NUL included) of the longest option name, "Driver####".
#define BM_OPTION_NAME_LENGTH 16

// An option in memory. Description, FilePath and OptionalData are pool copies
// owned by the record (EfiBootManagerFreeLoadOption). OptionalData is NULL
// exactly when OptionalDataSize is 0; the trailer signature is always set.
typedef struct {
  UINTN OptionNumber;       // 0..0xFFFF, or LOAD_OPTION_NUMBER_UNASSIGNED
  UINT32 OptionType;        // LOAD_OPTION_TYPE_BOOT or LOAD_OPTION_TYPE_DRIVER
  UINT32 Attributes;        // LOAD_OPTION_* attributes
  CHAR16 *Description;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  UINT8 *OptionalData;      // without the trailer
  UINT32 OptionalDataSize;
  BOOT_OPTION_TRAILER Trailer;
  BOOLEAN IsBootNext;       // listed because of BootNext (or has BootNext's number)
  EFI_STATUS Status;        // result of the last boot attempt
  CHAR16 *ExitData;         // from StartImage; freed with the record
  UINTN ExitDataSize;
} BOOT_OPTION;
#if defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__)
static_assert(sizeof(BOOT_OPTION) == 80, "BOOT_OPTION size");
#endif

#ifdef __cplusplus
extern "C" {
#endif

// "Boot%04X" (type 0) or "Driver%04X" (other types) of Number into Buffer
// (BufferSize in bytes, at least BM_OPTION_NAME_LENGTH characters).
// Returns Buffer.
CHAR16 *EFIAPI BmMakeOptionName(CHAR16 *Buffer, UINTN BufferSize, UINT32 OptionType, UINTN Number);

// Fills Option (zeroed first) with copies of the arguments. Invalid when
// Description or FilePath is NULL (or not a valid path), or when OptionalData
// and OptionalDataSize disagree (NULL with a size, or a buffer of size 0).
// Trailer NULL gives flags 0; the signature is always set.
EFI_STATUS EFIAPI EfiBootManagerInitializeLoadOption(BOOT_OPTION *Option, UINTN OptionNumber, UINT32 OptionType,
                                                     UINT32 Attributes, CONST CHAR16 *Description,
                                                     CONST EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                                     CONST UINT8 *OptionalData, UINT32 OptionalDataSize,
                                                     CONST BOOT_OPTION_TRAILER *Trailer);

// Writes Boot####/Driver#### of the option (attributes 7) with its trailer.
// Invalid for a NULL path, a type above 1 or a number above 0xFFFF.
EFI_STATUS EFIAPI EfiBootManagerLoadOptionToVariable(BOOT_OPTION *Option);

// Smallest number not listed in the order variable, not BootNext's (when the
// name starts with 'B') and with no Boot####/Driver#### variable of its own.
// EFI_OUT_OF_RESOURCES when none is left.
EFI_STATUS EFIAPI GetFreeOptionNumber(CONST CHAR16 *OrderVariableName, UINTN *FreeNumber);

// EFI_ALREADY_STARTED when listed; otherwise appended (attributes 7).
EFI_STATUS EFIAPI AppendToOrderVariable(CONST CHAR16 *OrderVariableName, UINT16 OptionNumber);

// Numbers the option when it has no number, lists it in BootOrder/DriverOrder
// and writes its variable; the order entry is taken back when the write fails.
EFI_STATUS EFIAPI EfiBootManagerAddLoadOptionVariable(BOOT_OPTION *Option);

// Removes the first occurrence of the number (EFI_NOT_FOUND when absent); for
// BootOrder also the number's entry of QX_UefiBootOrder.
EFI_STATUS EFIAPI DeleteFromOrderVariable(CONST CHAR16 *OrderVariableName, UINT16 OptionNumber);

// DeleteFromOrderVariable of BootOrder (type 0) or DriverOrder; the option's
// own variable stays.
EFI_STATUS EFIAPI EfiBootManagerDeleteLoadOptionVariable(UINTN OptionNumber, UINT32 OptionType);

// Hex digit value of either case; any other character 0.
UINTN EFIAPI BmCharToUint(CHAR16 Char);

// TRUE when Variable[0..Size) is a well-formed load option: a terminated
// description, a device path of whole nodes (each at least 4 bytes) ending in
// an end-of-path node within FilePathListLength.
BOOLEAN EFIAPI BmValidateOption(CONST UINT8 *Variable, UINTN Size);

// Reads and parses the variable (number and type from its name).
// EFI_NOT_FOUND when it cannot be read; invalid when malformed or a pointer is NULL.
EFI_STATUS EFIAPI EfiBootManagerVariableToLoadOption(CONST CHAR16 *VariableName, BOOT_OPTION *Option,
                                                     CONST EFI_GUID *VendorGuid);

// Boot#### of Number under the global variable GUID.
EFI_STATUS EFIAPI LoadBootOptionByNumber(UINT16 Number, BOOT_OPTION *Option);

// BootNext's option first (when BootNext exists), then BootOrder's, in a pool
// array the caller frees with EfiBootManagerFreeLoadOptions. A number whose
// variable is missing or malformed is dropped from BootOrder. NULL and 0 when
// there is nothing to list.
BOOT_OPTION *EFIAPI GetBootOptionList(UINTN *Count);

// Frees the record's buffers (not the record). EFI_NOT_FOUND for NULL.
EFI_STATUS EFIAPI EfiBootManagerFreeLoadOption(BOOT_OPTION *Option);
// Frees every record's buffers and the array. EFI_NOT_FOUND for NULL.
EFI_STATUS EFIAPI EfiBootManagerFreeLoadOptions(BOOT_OPTION *Array, UINTN Count);

// Index of the first record of Array equal to Key (type, description, path,
// optional data, and attributes when asked), -1 when none.
INTN EFIAPI EfiBootManagerFindLoadOption(CONST BOOT_OPTION *Key, CONST BOOT_OPTION *Array, UINTN Count,
                                         BOOLEAN CompareAttributes);

// The stored number of the option, LOAD_OPTION_NUMBER_UNASSIGNED when it is
// not stored.
UINTN EFIAPI FindBootOptionNumber(CONST BOOT_OPTION *Option);

// Frees record Index and closes the gap; RemoveLoadOptionAt decrements *Count,
// DropLoadOptionAt leaves that to its caller (Count is the current count).
EFI_STATUS EFIAPI RemoveLoadOptionAt(BOOT_OPTION *Array, UINTN *Count, UINTN Index);
EFI_STATUS EFIAPI DropLoadOptionAt(BOOT_OPTION *Array, UINTN Count, UINTN Index);

// The variable in a new pool buffer (NULL and *Size 0 when unreadable).
VOID *EFIAPI GetGlobalVariableAlloc(CONST CHAR16 *Name, CONST EFI_GUID *Guid, UINTN *Size);

// SetVariable; a failure is also reported as error code 0x03058002 with a
// SET_VARIABLE_ERROR_DATA record.
EFI_STATUS EFIAPI BmSetVariableAndReportStatusCodeOnError(CONST CHAR16 *Name, CONST EFI_GUID *Guid,
                                                          UINT32 Attributes, UINTN DataSize, CONST VOID *Data);

#ifdef __cplusplus
}
#endif
