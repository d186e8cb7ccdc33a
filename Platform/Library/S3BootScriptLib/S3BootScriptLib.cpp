/** @file
  The S3 boot-script recorder: entries go to the platform's boot-script store,
  which keeps them for the resume path.
**/
#include <Library/S3BootScriptLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/QxS3BootScriptStore.h>

// Looked up on every call: the store belongs to the SMM core of this boot.
static QX_S3_BOOT_SCRIPT_STORE_PROTOCOL *ScriptStore(VOID) {
  // Interface starts as NULL so that a lookup that succeeds without filling it in still gives the
  // caller NULL.
  VOID *Interface = NULL;
  // The order of the tests matters: gSmst is checked before it is dereferenced, so a call made
  // without an SMM system table ends in NULL rather than a fault.
  if (gSmst == NULL || EFI_ERROR(gSmst->SmmLocateProtocol(&gQxS3BootScriptStoreProtocolGuid, NULL, &Interface))) return NULL;
  return (QX_S3_BOOT_SCRIPT_STORE_PROTOCOL *)Interface;
}

// The low two bits of the width select the element size and the higher bits the access style, so
// plain, FIFO and fill widths share one formula. EfiBootScriptWidthFillUint16 is 9, and 9 & 3 = 1
// gives 2 bytes. An out-of-range width would also yield a plausible size, so callers run
// ValidWidth first.
static UINT32 ElementSize(S3_BOOT_SCRIPT_LIB_WIDTH Width) { return 1u << ((UINT32)Width & 3); }

static BOOLEAN ValidWidth(S3_BOOT_SCRIPT_LIB_WIDTH Width) {
  // The unsigned cast turns a negative enum value into a huge one, so a single comparison rejects
  // both ends of the range.
  return (UINT32)Width < (UINT32)EfiBootScriptWidthMaximum ? TRUE : FALSE;
}

// Assembles the value byte by byte, lowest address first, so Pointer needs no alignment and bits
// above Size stay zero. Bytes 34 12 with Size 2 give 0x1234. Size must not exceed 8, or the shift
// would pass the width of UINT64; ElementSize never returns more.
static UINT64 ReadElement(CONST VOID *Pointer, UINT32 Size) {
  CONST UINT8 *Bytes = (CONST UINT8 *)Pointer;
  UINT64 Value = 0;
  for (UINT32 Index = 0; Index < Size; Index++) Value |= (UINT64)Bytes[Index] << (8 * Index);
  return Value;
}

// The common end of every recorder. Data may be NULL when the entry carries its operands in its
// own fields, and the store's status goes back to the caller unchanged.
static RETURN_STATUS Append(CONST QX_BOOT_SCRIPT_ENTRY *Entry, CONST VOID *Data) {
  QX_S3_BOOT_SCRIPT_STORE_PROTOCOL *Store = ScriptStore();
  if (Store == NULL) return RETURN_OUT_OF_RESOURCES;
  return Store->Append(Store, Entry, Data);
}

// Records a write whose values travel as data behind the entry. A zero Count is accepted even with
// a NULL Buffer and produces an entry with no data.
static RETURN_STATUS SaveWrite(UINT32 OpCode, S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, UINTN Count,
                               VOID *Buffer) {
  if (!ValidWidth(Width) || (Count != 0 && Buffer == NULL)) return RETURN_INVALID_PARAMETER;
  // Zeroing the whole entry leaves the fields this opcode does not use at 0 instead of stack
  // contents.
  QX_BOOT_SCRIPT_ENTRY Entry = {};
  Entry.OpCode = OpCode;
  Entry.Width = (UINT32)Width;
  Entry.Address = Address;
  Entry.Count = Count;
  // A fill writes one value Count times.
  UINT64 Elements = Width >= EfiBootScriptWidthFillUint8 ? (Count != 0 ? 1 : 0) : Count;
  // Dividing the limit avoids an overflowing multiplication and keeps the cast below lossless.
  // With 4-byte elements up to 0x3FFFFFFF pass, for a DataLength of 0xFFFFFFFC.
  if (Elements > MAX_UINT32 / ElementSize(Width)) return RETURN_INVALID_PARAMETER;
  // Count and DataLength differ for fills: FillUint16 with Count 100 stores Count 100 but only 2
  // bytes of data.
  Entry.DataLength = (UINT32)(Elements * ElementSize(Width));
  return Append(&Entry, Buffer);
}

// Data and mask are read out of the caller's buffers here and stored as numbers in the entry, so
// no data block follows it. Both pointers must supply one full element of the given width.
static RETURN_STATUS SaveReadWrite(UINT32 OpCode, S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, VOID *Data,
                                   VOID *DataMask) {
  if (!ValidWidth(Width) || Data == NULL || DataMask == NULL) return RETURN_INVALID_PARAMETER;
  QX_BOOT_SCRIPT_ENTRY Entry = {};
  Entry.OpCode = OpCode;
  Entry.Width = (UINT32)Width;
  Entry.Address = Address;
  Entry.Value = ReadElement(Data, ElementSize(Width));
  Entry.Mask = ReadElement(DataMask, ElementSize(Width));
  return Append(&Entry, NULL);
}

// Like SaveReadWrite with a Delay added. LoopTimes stays 0, since these polls are bounded by Delay
// alone in the entry; only S3BootScriptSaveMemPoll sets a loop count.
static RETURN_STATUS SavePoll(UINT32 OpCode, S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, VOID *Data,
                              VOID *DataMask, UINT64 Delay) {
  if (!ValidWidth(Width) || Data == NULL || DataMask == NULL) return RETURN_INVALID_PARAMETER;
  QX_BOOT_SCRIPT_ENTRY Entry = {};
  Entry.OpCode = OpCode;
  Entry.Width = (UINT32)Width;
  Entry.Address = Address;
  Entry.Value = ReadElement(Data, ElementSize(Width));
  Entry.Mask = ReadElement(DataMask, ElementSize(Width));
  Entry.Delay = Delay;
  return Append(&Entry, NULL);
}

// The I/O, memory and PCI configuration writers differ only in opcode; argument checks and sizing
// are left to SaveWrite.
RETURN_STATUS EFIAPI S3BootScriptSaveIoWrite(S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, UINTN Count,
                                             VOID *Buffer) {
  return SaveWrite(EFI_BOOT_SCRIPT_IO_WRITE_OPCODE, Width, Address, Count, Buffer);
}
RETURN_STATUS EFIAPI S3BootScriptSaveIoReadWrite(S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, VOID *Data,
                                                 VOID *DataMask) {
  return SaveReadWrite(EFI_BOOT_SCRIPT_IO_READ_WRITE_OPCODE, Width, Address, Data, DataMask);
}
RETURN_STATUS EFIAPI S3BootScriptSaveMemWrite(S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, UINTN Count,
                                              VOID *Buffer) {
  return SaveWrite(EFI_BOOT_SCRIPT_MEM_WRITE_OPCODE, Width, Address, Count, Buffer);
}
RETURN_STATUS EFIAPI S3BootScriptSaveMemReadWrite(S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, VOID *Data,
                                                  VOID *DataMask) {
  return SaveReadWrite(EFI_BOOT_SCRIPT_MEM_READ_WRITE_OPCODE, Width, Address, Data, DataMask);
}
// Address is passed on undecoded, so its PCI encoding has to be the one the store's consumer
// expects.
RETURN_STATUS EFIAPI S3BootScriptSavePciCfgWrite(S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, UINTN Count,
                                                 VOID *Buffer) {
  return SaveWrite(EFI_BOOT_SCRIPT_PCI_CONFIG_WRITE_OPCODE, Width, Address, Count, Buffer);
}
RETURN_STATUS EFIAPI S3BootScriptSavePciCfgReadWrite(S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, VOID *Data,
                                                     VOID *DataMask) {
  return SaveReadWrite(EFI_BOOT_SCRIPT_PCI_CONFIG_READ_WRITE_OPCODE, Width, Address, Data, DataMask);
}

// A stall has no address or width, so the duration travels in Value.
RETURN_STATUS EFIAPI S3BootScriptSaveStall(UINTN Duration) {
  QX_BOOT_SCRIPT_ENTRY Entry = {};
  Entry.OpCode = EFI_BOOT_SCRIPT_STALL_OPCODE;
  Entry.Value = Duration;
  return Append(&Entry, NULL);
}

// Only the address of the routine is recorded, in Value; nothing is called while recording.
RETURN_STATUS EFIAPI S3BootScriptSaveDispatch(VOID *EntryPoint) {
  if (EntryPoint == NULL) return RETURN_INVALID_PARAMETER;
  QX_BOOT_SCRIPT_ENTRY Entry = {};
  Entry.OpCode = EFI_BOOT_SCRIPT_DISPATCH_OPCODE;
  Entry.Value = (UINT64)(UINTN)EntryPoint;
  return Append(&Entry, NULL);
}

RETURN_STATUS EFIAPI S3BootScriptSaveDispatch2(VOID *EntryPoint, VOID *Context) {
  if (EntryPoint == NULL) return RETURN_INVALID_PARAMETER;
  QX_BOOT_SCRIPT_ENTRY Entry = {};
  Entry.OpCode = EFI_BOOT_SCRIPT_DISPATCH_2_OPCODE;
  Entry.Value = (UINT64)(UINTN)EntryPoint;
  // Mask doubles as the carrier of the context pointer. A NULL context is accepted, and what it
  // points to is not copied into the entry.
  Entry.Mask = (UINT64)(UINTN)Context;
  return Append(&Entry, NULL);
}

// Fills the entry itself because it needs both a delay and a loop count. The mask comes before the
// value in this parameter list, the reverse of the I/O and PCI polls, so arguments cannot be moved
// between them unchanged.
RETURN_STATUS EFIAPI S3BootScriptSaveMemPoll(S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, VOID *BitMask,
                                             VOID *BitValue, UINTN Duration, UINT64 LoopTimes) {
  if (!ValidWidth(Width) || BitMask == NULL || BitValue == NULL) return RETURN_INVALID_PARAMETER;
  QX_BOOT_SCRIPT_ENTRY Entry = {};
  Entry.OpCode = EFI_BOOT_SCRIPT_MEM_POLL_OPCODE;
  Entry.Width = (UINT32)Width;
  Entry.Address = Address;
  Entry.Mask = ReadElement(BitMask, ElementSize(Width));
  Entry.Value = ReadElement(BitValue, ElementSize(Width));
  Entry.Delay = Duration;
  Entry.LoopTimes = LoopTimes;
  return Append(&Entry, NULL);
}

RETURN_STATUS EFIAPI S3BootScriptSaveIoPoll(S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, VOID *Data,
                                            VOID *DataMask, UINT64 Delay) {
  return SavePoll(EFI_BOOT_SCRIPT_IO_POLL_OPCODE, Width, Address, Data, DataMask, Delay);
}
RETURN_STATUS EFIAPI S3BootScriptSavePciPoll(S3_BOOT_SCRIPT_LIB_WIDTH Width, UINT64 Address, VOID *Data,
                                             VOID *DataMask, UINT64 Delay) {
  return SavePoll(EFI_BOOT_SCRIPT_PCI_CONFIG_POLL_OPCODE, Width, Address, Data, DataMask, Delay);
}

// The information bytes follow the entry as data, with their length in DataLength. Length 0 is
// valid with or without a pointer.
RETURN_STATUS EFIAPI S3BootScriptSaveInformation(UINT32 InformationLength, VOID *Information) {
  if (InformationLength != 0 && Information == NULL) return RETURN_INVALID_PARAMETER;
  QX_BOOT_SCRIPT_ENTRY Entry = {};
  Entry.OpCode = EFI_BOOT_SCRIPT_INFORMATION_OPCODE;
  Entry.DataLength = InformationLength;
  return Append(&Entry, Information);
}
