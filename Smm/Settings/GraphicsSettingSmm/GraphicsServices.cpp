/** @file
  The integrated graphics' run-time entry points in SMM: the command mailbox
  that ACPI code fills, the panel-state (0x61) and video BIOS (0x62) software
  SMIs, the backlight level kept in the extended CMOS bank, and the graphics
  factory-flags service.

  The graphics driver raises software SMI 0x63 once its records exist. The
  handler finds them through the boot services, so it acts only before
  ExitBootServices and only once; it keeps the mailbox, the graphics record
  and the brightness data only when each lies wholly outside SMRAM, since
  the mailbox functions later write into them and read levels out of them.
**/
#include "GraphicsSetting.h"

#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/SmmSettingLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Guid/FactoryData.h>
#include <Guid/SettingVariables.h>
#include <Protocol/EcMailbox.h>
#include <Protocol/GraphicsSmmServices.h>
#include <Protocol/PlatformNvsMailbox.h>
#include <Protocol/SettingsService.h>
#include <Protocol/SmmCpu.h>
#include <Protocol/SmmReadyToBoot.h>
#include <Protocol/SmmSwDispatch2.h>
#include <Register/AcpiIoRegs.h>
#include <Register/AddressMap.h>
#include <Register/RtcRegs.h>

namespace {

constexpr UINTN kSwSmiGraphicsStart = 0x63;
constexpr UINTN kSwSmiPanelState = 0x61;
constexpr UINTN kSwSmiVideoBios = 0x62;

// GRAPHICS_MAILBOX: byte offsets in the platform NVS mailbox.
constexpr UINTN kMailboxResult = 5;     // copied into the function field on completion
constexpr UINTN kMailboxFunction = 9;   // bits 0-3
constexpr UINTN kMailboxArgument = 13;
// Words that belong to the ACPI code: read before the function runs and written back after it.
constexpr UINTN kMailboxKept[] = {17, 21};
constexpr UINTN kMailboxGpeRaised = 25; // 0xFF: the OS was told through the software GPE
// The highest byte used is 25, so 26 bytes cover the whole mailbox. GraphicsMailboxReady checks
// exactly this length against SMRAM, so a field added past byte 25 has to raise it.
constexpr UINTN kMailboxSize = 26;

// The ACPI block's fixed ports on this platform.
constexpr UINTN kPm1ControlPort = AddressMap::kPchAcpiBaseDefault + AcpiIoRegs::kPm1Control;
constexpr UINTN kGpeControlPort = AddressMap::kPchAcpiBaseDefault + AcpiIoRegs::kGpeControl;
// Either of the two bits is enough, since the test is for a non-zero result. The start value 1 has
// neither bit, so the index stays with this driver until the record byte is changed.
constexpr UINT8 kRecordAcpiBacklight = 0x44;  // record byte 391: the OS owns the backlight

// The backlight index in the extended CMOS bank, 0-10, under the bank checksum.
constexpr UINT8 kCmosBacklight = 0x17;
// Written when an index out of range is repaired. It lies inside the checksummed range too.
constexpr UINT8 kCmosBacklightCompanion = 0x19;
// The checksum covers 0x10 to 0x5D, both ends included, and is kept in the two bytes that follow,
// high byte first.
constexpr UINT8 kCmosChecksumFirst = 0x10;
constexpr UINT8 kCmosChecksumLast = 0x5D;
constexpr UINT8 kCmosChecksumHigh = 0x5E;
constexpr UINT8 kCmosChecksumLow = 0x5F;
constexpr UINT8 kBacklightMax = 10;
constexpr UINT8 kBacklightRepair = 5;

// Both function numbers are compared with the upper half of EAX, and the panel query with the low
// 12 bits of BX.
constexpr UINT16 kVbiosFunctionA = 0x4E08;
constexpr UINT16 kVbiosFunctionB = 0x5F14;
constexpr UINT16 kVbiosPanelQuery = 0x78F;

// The three pointers are NULL until GraphicsMailboxReady has checked all of them, and are then set
// together. A non-NULL mRecord therefore means that mBrightness is set as well.
UINT8 *mMailbox = NULL;
UINT8 *mRecord = NULL;
UINT8 *mBrightness = NULL;
BOOLEAN mStarted = FALSE;
// Goes from FALSE to TRUE once and is never reset: gBS points at boot-time services that must not
// be called after ExitBootServices.
BOOLEAN mBootServicesGone = FALSE;
// Stays NULL while the graphics service is absent, which can still be so after the start signal.
// Handlers test it before use.
GRAPHICS_SMM_SERVICE_PROTOCOL *mService = NULL;
EFI_SMM_CPU_PROTOCOL *mSmmCpu = NULL;
// One pool byte that lives from FactoryFlagsReadAndClear to FactoryFlagsWriteBack and is NULL
// outside that span.
UINT8 *mFactoryFlagsCache = NULL;
CHAR16 mFactoryFlagsName[] = GFX_FACTORY_CONFIG_FLAGS_NAME;

VOID *mServiceRegistration = NULL;
VOID *mExitRegistration = NULL;
VOID *mReadyHandlersRegistration = NULL;
VOID *mReadyFlagsRegistration = NULL;

// Turns any lookup failure into NULL, so callers test the pointer and not a status.
template <class T> T *LocateSmm(EFI_GUID *Guid) {
  VOID *Interface = NULL;
  if (EFI_ERROR(gSmst->SmmLocateProtocol(Guid, NULL, &Interface))) return NULL;
  return static_cast<T *>(Interface);
}

// The mailbox fields start at odd offsets such as 5, 9 and 13, so the value is copied bytewise and
// not read through a UINT32 pointer.
UINT32 Read32(const UINT8 *Base, UINTN Offset) {
  UINT32 Value;
  CopyMem(&Value, Base + Offset, sizeof(Value));
  return Value;
}
VOID Write32(UINT8 *Base, UINTN Offset, UINT32 Value) { CopyMem(Base + Offset, &Value, sizeof(Value)); }
UINT16 Read16(const UINT8 *Base, UINTN Offset) {
  UINT16 Value;
  CopyMem(&Value, Base + Offset, sizeof(Value));
  return Value;
}
VOID Write16(UINT8 *Base, UINTN Offset, UINT16 Value) { CopyMem(Base + Offset, &Value, sizeof(Value)); }

BOOLEAN OutsideSmram(const VOID *Buffer, UINTN Length) {
  return Buffer != NULL && SmmIsBufferOutsideSmmValid((PHYSICAL_ADDRESS)(UINTN)Buffer, Length);
}

// ---- extended CMOS bank ----

UINT8 CmosRead(UINT8 Index) {
  // The index port selects the byte that the data port then reaches, so the two accesses must stay
  // in this order with no other access to the bank between them.
  IoWrite8(RtcRegs::kExtendedIndexPort, Index);
  return IoRead8(RtcRegs::kExtendedDataPort);
}

// Stores one byte and, if it belongs to the checksummed range, brings the checksum up to date.
// Writing a covered byte by other means would leave the sum stale.
VOID CmosWrite(UINT8 Index, UINT8 Value) {
  IoWrite8(RtcRegs::kExtendedIndexPort, Index);
  IoWrite8(RtcRegs::kExtendedDataPort, Value);
  if (Index < kCmosChecksumFirst || Index > kCmosChecksumLast) return;
  UINT16 Sum = 0;
  // The sum is rebuilt from what the bank now holds, the new byte included. It spans 78 bytes, at
  // most 78 * 255 = 19890, so 16 bits cannot overflow.
  for (UINT8 I = kCmosChecksumFirst; I <= kCmosChecksumLast; I++) Sum = UINT16(Sum + CmosRead(I));
  // A sum of 0x0123 is stored as 0x01 in byte 0x5E and 0x23 in byte 0x5F.
  IoWrite8(RtcRegs::kExtendedIndexPort, kCmosChecksumHigh);
  IoWrite8(RtcRegs::kExtendedDataPort, UINT8(Sum >> 8));
  IoWrite8(RtcRegs::kExtendedIndexPort, kCmosChecksumLow);
  IoWrite8(RtcRegs::kExtendedDataPort, UINT8(Sum));
}

// The backlight index kept in CMOS; an index out of range is repaired.
UINT8 ReadBacklightLevel() {
  UINT8 Index = CmosRead(kCmosBacklight);
  // An index of 14, for example, becomes 10 and the companion byte becomes 5. Callers can then use
  // the result as a table index without a check of their own.
  if (Index > kBacklightMax) {
    CmosWrite(kCmosBacklight, kBacklightMax);
    CmosWrite(kCmosBacklightCompanion, kBacklightRepair);
    Index = kBacklightMax;
  }
  return Index;
}

// ---- the graphics record and its brightness table ----

UINT8 TableLevel(UINT8 Index) {
  const UINT8 *Table = mBrightness + GRAPHICS_BRIGHTNESS_TABLE_OFFSET;
  // An indirect table sends the index through a map first: if map entry 1 holds 9, index 1 yields
  // level 9 of the list. A direct table takes level 1. Callers pass an index of 0-10.
  if (Table[GRAPHICS_BRIGHTNESS_INDIRECT_FLAG] == GRAPHICS_BRIGHTNESS_INDIRECT) {
    return Table[GRAPHICS_BRIGHTNESS_LEVELS + Table[GRAPHICS_BRIGHTNESS_MAP + Index]];
  }
  return Table[GRAPHICS_BRIGHTNESS_LEVELS + Index];
}

// The graphics device answers: its configuration space is decoded, memory
// and I/O decode are on, and the byte at its address has bits 0-1 clear.
BOOLEAN DeviceUsable() {
  UINT64 Address = mService->ConfigAddress;
  if (Address == 0) return FALSE;
  // The low 12 bits are cleared to reach the start of the function's 4 KB configuration page,
  // where offset 4 is the command register. An address of 0xF8010010 gives a read at 0xF8010004.
  UINT32 Command = MmioRead32(UINTN((Address & ~0xFFFull) + 4));
  // All ones is what a read returns when no device answers. It would pass the test of bits 0 and
  // 1, so it is ruled out separately.
  if (Command == 0xFFFFFFFF || (Command & 0x3) != 0x3) return FALSE;
  return (MmioRead8(UINTN(Address)) & 0x3) == 0;
}

// The panel is on unless the EC reports it off (mailbox register 10, bit 7).
UINT8 PanelOn() {
  auto *Ec = LocateSmm<EC_MAILBOX_PROTOCOL>(&gEcMailboxProtocolGuid);
  UINT8 Status = 0;
  // A missing EC protocol or a failed read counts as panel on, so Status is used only after a
  // successful read.
  if (Ec == NULL || Ec->Read == NULL || EFI_ERROR(Ec->Read(Ec, EC_MAILBOX_REG_PANEL, &Status))) return 1;
  return (Status & 0x80) != 0 ? 0 : 1;
}

VOID SetBacklightIndex(UINT8 Index) {
  // Two conditions hand the change to the OS: ACPI mode is on (SCI enable) and the record carries
  // a backlight bit. The record, the CMOS byte and the brightness are then left alone.
  if ((IoRead16(kPm1ControlPort) & AcpiIoRegs::kSciEnable) != 0 &&
      (mRecord[GRAPHICS_RECORD_STARTED] & kRecordAcpiBacklight) != 0) {
    // The flag is set before the event is raised, so that ACPI code woken by the event finds it in
    // place.
    mMailbox[kMailboxGpeRaised] = 0xFF;
    IoOr32(kGpeControlPort, AcpiIoRegs::kSoftwareGpe);
    return;
  }
  UINT8 Level = TableLevel(Index);
  // The index is stored, not the level, and this happens even if the device is not usable. The
  // choice is thus kept for a later ReadBacklightLevel.
  mRecord[GRAPHICS_RECORD_BACKLIGHT] = Index;
  CmosWrite(kCmosBacklight, Index);
  if (DeviceUsable()) mService->SetBrightness(Level);
}

// ---- mailbox commands (key 0xEA74) ----

VOID RunMailboxFunction(UINT32 Function, UINT32 Argument) {
  // Just the low byte counts as an index: argument 0x0102 means index 2. The caller has already
  // made sure that mService and mRecord are set.
  UINT8 Index = UINT8(Argument);
  switch (Function) {
  case 1:
    mService->SetValue5(Read16(mRecord, GRAPHICS_RECORD_VALUE_398));
    Write16(mRecord, GRAPHICS_RECORD_VALUE_392, Read16(mRecord, GRAPHICS_RECORD_VALUE_398));
    break;
  case 2: {
    // The panel state is refreshed before the service is asked for its values.
    mService->PanelOn = PanelOn();
    UINT16 Value4 = mService->GetValue4();
    UINT16 Value3 = mService->GetValue3();
    Write16(mRecord, GRAPHICS_RECORD_VALUE_392, Value3);
    Write16(mRecord, GRAPHICS_RECORD_VALUE_394, Value4);
    break;
  }
  case 4:
    // Backlight indexes are 0-10; the OS may pass any byte.
    if (Index <= kBacklightMax) mService->SetBrightness(TableLevel(Index));
    break;
  case 5:
    mService->PanelOn = PanelOn();
    mService->Action7(0);
    // The whole 32-bit argument is compared, so any value but 1 skips the restore. The index comes
    // from CMOS already repaired, which keeps the table lookup in range.
    if (Argument == 1) {
      UINT8 Current = ReadBacklightLevel();
      mRecord[GRAPHICS_RECORD_BACKLIGHT] = Current;
      if (DeviceUsable()) mService->SetBrightness(TableLevel(Current));
    }
    break;
  case 6:
    mService->Data79 = 0;
    mService->Action8(0);
    break;
  case 7:
    // Argument 0x1234 puts 0x34 in Data88 and 0x12 in Data89, and Action10 receives 0x12.
    mService->Data88 = UINT8(Argument);
    mService->Data89 = UINT8(Argument >> 8);
    mService->Action10(UINT8(Argument >> 8));
    break;
  case 8:
    // A larger index changes nothing, yet the caller still gets its completion.
    if (Index <= kBacklightMax) SetBacklightIndex(Index);
    break;
  default:  // 3, 9 and the undefined functions: only the completion below
    break;
  }
}

VOID EFIAPI GraphicsMailboxCommand(VOID) {
  // Nothing can be completed before the start signal, because the mailbox address is not known
  // until then.
  if (mMailbox == NULL) return;
  // ACPI code may change the area meanwhile: read it once, write it once.
  UINT32 Result = Read32(mMailbox, kMailboxResult);
  // Higher bits are dropped, so 0xF1 runs function 1.
  UINT32 Function = Read32(mMailbox, kMailboxFunction) & 0xF;
  UINT32 Argument = Read32(mMailbox, kMailboxArgument);
  UINT32 Kept[ARRAY_SIZE(kMailboxKept)];
  for (UINTN I = 0; I < ARRAY_SIZE(kMailboxKept); I++) Kept[I] = Read32(mMailbox, kMailboxKept[I]);
  // Without the service or the record the function is skipped, but the write-back below still
  // runs, so the ACPI code sees the command complete.
  if (mService != NULL && mRecord != NULL) RunMailboxFunction(Function, Argument);
  // This overwrites the function number with the value found at offset 5, which is how the caller
  // recognizes completion.
  Write32(mMailbox, kMailboxFunction, Result);
  Write32(mMailbox, kMailboxArgument, Argument);
  for (UINTN I = 0; I < ARRAY_SIZE(kMailboxKept); I++) Write32(mMailbox, kMailboxKept[I], Kept[I]);
}

// ---- software SMIs ----

EFI_STATUS EFIAPI PanelStateSmi(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                UINTN *CommBufferSize) {
  if (mService == NULL || mRecord == NULL) return EFI_SUCCESS;
  UINT8 Panel = PanelOn();
  mService->PanelOn = Panel;
  mService->Data79 = 0;
  mService->PanelState(Panel);
  // The read repairs a bad CMOS index on the way, so the record receives a value of 0-10.
  mRecord[GRAPHICS_RECORD_BACKLIGHT] = ReadBacklightLevel();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI VideoBiosHookSmi(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                   UINTN *CommBufferSize) {
  // The dispatcher passes the software SMI context in the communication buffer. Its size is
  // checked before the CPU index is read from it.
  if (mSmmCpu == NULL || CommBuffer == NULL || CommBufferSize == NULL ||
      *CommBufferSize < sizeof(EFI_SMM_SW_CONTEXT)) {
    return EFI_SUCCESS;
  }
  // Each CPU has its own save state, so the registers must be read from and written to the CPU
  // that raised the SMI.
  UINTN Cpu = static_cast<EFI_SMM_SW_CONTEXT *>(CommBuffer)->SwSmiCpuIndex;
  const EFI_SMM_SAVE_STATE_REGISTER Registers[4] = {EFI_SMM_SAVE_STATE_REGISTER_RAX, EFI_SMM_SAVE_STATE_REGISTER_RBX,
                                                    EFI_SMM_SAVE_STATE_REGISTER_RCX, EFI_SMM_SAVE_STATE_REGISTER_RDX};
  UINT32 Values[4];
  for (UINTN I = 0; I < 4; I++) {
    // Any failed read ends the handler before the first write, so the caller's registers are never
    // restored from incomplete values.
    if (EFI_ERROR(mSmmCpu->ReadSaveState(mSmmCpu, sizeof(UINT32), Registers[I], Cpu, &Values[I]))) return EFI_SUCCESS;
  }
  // EAX 0x5F140001 gives function 0x5F14.
  UINT16 Function = UINT16(Values[0] >> 16);
  if ((Function == kVbiosFunctionA || Function == kVbiosFunctionB) && mService != NULL) {
    UINT16 Regs[4] = {Function, UINT16(Values[1]), UINT16(Values[2]), UINT16(Values[3])};
    // BX 0x078F matches; the top four bits of BX are ignored.
    if ((Regs[1] & 0xFFF) == kVbiosPanelQuery) {
      mService->PanelOn = PanelOn();
      mService->Data79 = 0;
      mService->Data88 = 1;
    }
    mService->VideoBiosHook(Regs);
    // Just the low halves take the answer: EAX 0x5F140001 with answer 0x004F becomes 0x5F14004F.
    for (UINTN I = 0; I < 4; I++) Values[I] = (Values[I] & 0xFFFF0000u) | Regs[I];
  }
  // This runs for other functions too, and then writes back the values just read.
  for (UINTN I = 0; I < 4; I++) mSmmCpu->WriteSaveState(mSmmCpu, sizeof(UINT32), Registers[I], Cpu, &Values[I]);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GraphicsMailboxReady(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                       UINTN *CommBufferSize) {
  // The flags come before any use of gBS, whose services are gone after ExitBootServices.
  if (mStarted || mBootServicesGone || gBS == NULL) return EFI_SUCCESS;
  VOID *Mailbox = NULL;
  VOID *Record = NULL;
  if (EFI_ERROR(gBS->LocateProtocol(&gPlatformNvsMailboxProtocolGuid, NULL, &Mailbox)) ||
      EFI_ERROR(gBS->LocateProtocol(&gGraphicsBootRecordProtocolGuid, NULL, &Record))) {
    return EFI_SUCCESS;
  }
  // The record's own range must be checked before its first bytes are read for the brightness
  // pointer below.
  if (!OutsideSmram(Mailbox, kMailboxSize) || !OutsideSmram(Record, GRAPHICS_BOOT_RECORD_SIZE)) return EFI_SUCCESS;
  VOID *Brightness = NULL;
  // The pointer is copied out once, so the address that is checked is the one that is kept.
  CopyMem(&Brightness, Record, sizeof(Brightness));
  if (!OutsideSmram(Brightness, GRAPHICS_BRIGHTNESS_DATA_SIZE)) return EFI_SUCCESS;
  // Nothing is stored until all three ranges have passed. A refused signal leaves mStarted FALSE,
  // and a later one may still succeed.
  mMailbox = static_cast<UINT8 *>(Mailbox);
  mRecord = static_cast<UINT8 *>(Record);
  mBrightness = static_cast<UINT8 *>(Brightness);
  mRecord[GRAPHICS_RECORD_STARTED] = 1;
  mStarted = TRUE;
  EFI_HANDLE Handle = NULL;
  // The interface is NULL because the protocol is a mere event: installing it runs
  // RegisterGraphicsHandlers and InstallGfxFactoryFlags. The pointers above are set by then.
  gSmst->SmmInstallProtocolInterface(&Handle, &gGraphicsMailboxReadyEventGuid, EFI_NATIVE_INTERFACE, NULL);
  return EFI_SUCCESS;
}

// ---- factory flags ----

EFI_STATUS EFIAPI FactoryFlagsReadAndClear(VOID *Context) {
  auto *Variables = LocateSmm<SETTINGS_VARIABLE_PROTOCOL>(&gSettingsVariableProtocolGuid);
  // A cache left from an earlier read that was not written back is used again, so repeated calls
  // do not allocate more.
  if (mFactoryFlagsCache == NULL) {
    mFactoryFlagsCache = static_cast<UINT8 *>(AllocateZeroPool(1));
    if (mFactoryFlagsCache == NULL) return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS Status = SettingsGetVariableBytes(Variables, Context, mFactoryFlagsName, &gFactoryDataVariableGuid,
                                               mFactoryFlagsCache, 1, FALSE);
  // The byte is cleared whatever the read returned, so a following FactoryFlagsWriteBack stores 0.
  // The caller still gets the status of the read.
  mFactoryFlagsCache[0] = 0;
  return Status;
}

EFI_STATUS EFIAPI FactoryFlagsReserved(VOID *Context) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI FactoryFlagsWriteBack(VOID *Context) {
  if (mFactoryFlagsCache == NULL) return EFI_NOT_READY;
  auto *Variables = LocateSmm<SETTINGS_VARIABLE_PROTOCOL>(&gSettingsVariableProtocolGuid);
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (Variables != NULL && Variables->SetVariable != NULL) {
    Status = Variables->SetVariable(Context, mFactoryFlagsName, &gFactoryDataVariableGuid,
                                    SETTING_VARIABLE_ATTRIBUTES, 1, mFactoryFlagsCache);
  }
  // The cache is released even if the write failed, so another write back needs a new
  // FactoryFlagsReadAndClear first.
  FreePool(mFactoryFlagsCache);
  mFactoryFlagsCache = NULL;
  return Status;
}

GFX_FACTORY_FLAGS_PROTOCOL mFactoryFlags = {FactoryFlagsReadAndClear, FactoryFlagsReserved, FactoryFlagsWriteBack};

EFI_STATUS EFIAPI InstallGfxFactoryFlags(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  EFI_HANDLE NewHandle = NULL;
  EFI_STATUS Status = gSmst->SmmInstallProtocolInterface(&NewHandle, &gGfxFactoryFlagsProtocolGuid,
                                                         EFI_NATIVE_INTERFACE, &mFactoryFlags);
  if (EFI_ERROR(Status)) return Status;
  auto *Variables = LocateSmm<SETTINGS_VARIABLE_PROTOCOL>(&gSettingsVariableProtocolGuid);
  if (Variables == NULL || Variables->GetVariable == NULL || Variables->SetVariable == NULL) return EFI_NOT_FOUND;
  UINTN Size = 0;
  // A query with size 0 and no buffer tells whether the variable exists. An existing one gives
  // another status than EFI_NOT_FOUND and keeps its value; a missing one is created as one byte 0.
  if (Variables->GetVariable(NULL, mFactoryFlagsName, &gFactoryDataVariableGuid, NULL, &Size, NULL) == EFI_NOT_FOUND) {
    UINT8 Zero = 0;
    return Variables->SetVariable(NULL, mFactoryFlagsName, &gFactoryDataVariableGuid, SETTING_VARIABLE_ATTRIBUTES, 1,
                                  &Zero);
  }
  return EFI_SUCCESS;
}

// ---- registration ----

EFI_STATUS RegisterSw(EFI_SMM_SW_DISPATCH2_PROTOCOL *Sw, UINTN Value, EFI_SMM_HANDLER_ENTRY_POINT2 Handler) {
  // The dispatch handle is dropped on return, so a handler registered here stays registered.
  EFI_SMM_SW_REGISTER_CONTEXT Context = {Value};
  EFI_HANDLE Handle = NULL;
  return Sw->Register(Sw, Handler, &Context, &Handle);
}

EFI_STATUS EFIAPI RegisterGraphicsHandlers(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  auto *Mailbox = LocateSmm<SMM_MAILBOX_COMMAND_PROTOCOL>(&gSmmMailboxCommandProtocolGuid);
  if (Mailbox != NULL && Mailbox->Register != NULL) {
    Mailbox->Register(GRAPHICS_MAILBOX_COMMAND_KEY, GraphicsMailboxCommand);
  }
  auto *Sw = LocateSmm<EFI_SMM_SW_DISPATCH2_PROTOCOL>(&gEfiSmmSwDispatch2ProtocolGuid);
  EFI_STATUS Status = EFI_NOT_FOUND;
  if (Sw != NULL) {
    Status = RegisterSw(Sw, kSwSmiPanelState, PanelStateSmi);
    EFI_STATUS Second = RegisterSw(Sw, kSwSmiVideoBios, VideoBiosHookSmi);
    // Both registrations are tried even if the first fails, and the first error is the one
    // returned.
    if (!EFI_ERROR(Status)) Status = Second;
  }
  // Looked up whatever the registrations returned. While it is NULL, VideoBiosHookSmi returns
  // without touching a register.
  mSmmCpu = LocateSmm<EFI_SMM_CPU_PROTOCOL>(&gEfiSmmCpuProtocolGuid);
  return Status;
}

EFI_STATUS EFIAPI CacheGraphicsService(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  mService = LocateSmm<GRAPHICS_SMM_SERVICE_PROTOCOL>(&gGraphicsSmmServiceProtocolGuid);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NoteExitBootServices(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle) {
  mBootServicesGone = TRUE;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS GraphicsServicesInit(VOID) {
  auto *Sw = LocateSmm<EFI_SMM_SW_DISPATCH2_PROTOCOL>(&gEfiSmmSwDispatch2ProtocolGuid);
  // The dispatcher must already be present when the driver starts, as there is no later attempt
  // for SMI 0x63.
  if (Sw == NULL) return EFI_NOT_FOUND;
  EFI_STATUS Status = RegisterSw(Sw, kSwSmiGraphicsStart, GraphicsMailboxReady);
  if (EFI_ERROR(Status)) return Status;
  gSmst->SmmRegisterProtocolNotify(&gSmmExitBootServicesProtocolGuid, NoteExitBootServices, &mExitRegistration);
  // The service may exist already or arrive later, and both cases end in CacheGraphicsService.
  CallOrNotifyOnProtocol(&gGraphicsSmmServiceProtocolGuid, CacheGraphicsService, &mServiceRegistration);
  // Both notifications have to be in place before SMI 0x63 arrives, because GraphicsMailboxReady
  // installs the event once.
  gSmst->SmmRegisterProtocolNotify(&gGraphicsMailboxReadyEventGuid, RegisterGraphicsHandlers,
                                   &mReadyHandlersRegistration);
  gSmst->SmmRegisterProtocolNotify(&gGraphicsMailboxReadyEventGuid, InstallGfxFactoryFlags, &mReadyFlagsRegistration);
  return EFI_SUCCESS;
}
