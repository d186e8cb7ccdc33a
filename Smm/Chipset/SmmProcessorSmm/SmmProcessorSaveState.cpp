/** @file
  Save-state access for the SMM CPU protocol: the map of the PI save-state
  registers onto the processor's SMRAM save state (32-bit and 64-bit maps)
  and onto its MSR-based save state (the 0xC00 range), read and written on
  the processor that owns it.
**/
#include "SmmProcessorSmm.h"

#include <Register/SmmCpuMsr.h>
#include <Library/BaseMemoryLib.h>
#include <Library/CpuLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/TimerLib.h>

namespace {

using namespace SmmSaveState;

// Translates PI save-state register numbers into a place in the processor's save state and moves
// the value. A constant table gives each register's width and offset in the 32-bit and 64-bit
// SMRAM maps and its MSR. Public reads and writes check number and width first, then ReadRow and
// WriteRow choose between SMRAM and MSRs by the layer's settings. MSRs must be accessed on their
// own processor, so requests for another one are sent there and waited for. The I/O
// pseudo-register is assembled from several rows.
struct SaveStateRow {
  // A width of 0 means that the register does not exist in that map, and CheckRegister then
  // answers not found.
  UINT8 Width32;
  UINT8 Width64;
  UINT16 Offset32;
  // Holds the whole value when the row is not split.
  UINT16 Offset64Low;
  UINT16 Offset64High;  // 0: the value is not split
  UINT32 Msr;           // 0: not in the MSR-based save state
  // Byte position inside the MSR. Two selectors share one MSR: ES starts at byte 0 and CS at byte
  // 4.
  UINT8 MsrByte;
  BOOLEAN Writable;
};

// The MSR-based save state of this processor family (0xC00 range).
namespace Msr {
constexpr UINT32 kCr0 = 0xC00, kCr3 = 0xC01, kRip = 0xC04, kDr6 = 0xC05, kDr7 = 0xC06;
constexpr UINT32 kEsCs = 0xC07, kSsDs = 0xC08, kFsGs = 0xC09, kLdtrTr = 0xC0A;
constexpr UINT32 kIoMemAddress = 0xC0C, kRdi = 0xC0D, kRsi = 0xC0E, kRbp = 0xC0F, kRsp = 0xC10;
constexpr UINT32 kRbx = 0xC11, kRdx = 0xC12, kRcx = 0xC13, kRax = 0xC14, kR8 = 0xC15;
constexpr UINT32 kGdtBase = 0xC2E, kIdtBase = 0xC2F, kLdtBase = 0xC30, kCr4 = 0xC31;
}  // namespace Msr

// Rows in the order of the three ranges of register numbers (4-10, 20-46,
// 51-54), then the revision, the I/O information and the I/O address.
constexpr SaveStateRow kMap[] = {
    // 4-10: descriptor tables (64-bit map only)
    {0, 8, 0, kGdtBaseLow64, kGdtBaseHigh64, Msr::kGdtBase, 0, FALSE},
    {0, 8, 0, kIdtBaseLow64, kIdtBaseHigh64, Msr::kIdtBase, 0, FALSE},
    {0, 8, 0, kLdtBaseLow64, kLdtBaseHigh64, Msr::kLdtBase, 0, FALSE},
    {0, 0, 0, 0, 0, 0, 0, FALSE},  // GDT limit
    {0, 0, 0, 0, 0, 0, 0, FALSE},  // IDT limit
    {0, 0, 0, 0, 0, 0, 0, FALSE},  // LDT limit
    {0, 0, 0, 0, 0, 0, 0, FALSE},  // LDT information
    // 20-27: selectors
    {4, 4, 0x3A8, kEs64, 0, Msr::kEsCs, 0, FALSE},
    {4, 4, 0x3AC, kEs64 + 4, 0, Msr::kEsCs, 4, FALSE},
    {4, 4, 0x3B0, kEs64 + 8, 0, Msr::kSsDs, 0, FALSE},
    {4, 4, 0x3B4, kEs64 + 12, 0, Msr::kSsDs, 4, FALSE},
    {4, 4, 0x3B8, kEs64 + 16, 0, Msr::kFsGs, 0, FALSE},
    {4, 4, 0x3BC, kEs64 + 20, 0, Msr::kFsGs, 4, FALSE},
    {0, 4, 0, kEs64 + 24, 0, Msr::kLdtrTr, 0, FALSE},
    {4, 4, 0x3C4, kEs64 + 28, 0, Msr::kLdtrTr, 4, FALSE},
    // 28-29: debug registers
    {4, 8, 0x3C8, kDr7_64, 0, Msr::kDr7, 0, TRUE},
    {4, 8, 0x3CC, kDr6_64, 0, Msr::kDr6, 0, TRUE},
    // 30-37: R8-R15 (64-bit map only, R8 highest)
    {0, 8, 0, kR8_64, 0, Msr::kR8, 0, TRUE},
    {0, 8, 0, kR8_64 - 8, 0, Msr::kR8 + 1, 0, TRUE},
    {0, 8, 0, kR8_64 - 16, 0, Msr::kR8 + 2, 0, TRUE},
    {0, 8, 0, kR8_64 - 24, 0, Msr::kR8 + 3, 0, TRUE},
    {0, 8, 0, kR8_64 - 32, 0, Msr::kR8 + 4, 0, TRUE},
    {0, 8, 0, kR8_64 - 40, 0, Msr::kR8 + 5, 0, TRUE},
    {0, 8, 0, kR8_64 - 48, 0, Msr::kR8 + 6, 0, TRUE},
    {0, 8, 0, kR15_64, 0, Msr::kR8 + 7, 0, TRUE},
    // 38-45: RAX, RBX, RCX, RDX, RSP, RBP, RSI, RDI
    {4, 8, 0x3D0, kRax64, 0, Msr::kRax, 0, TRUE},
    {4, 8, 0x3DC, kRax64 + 24, 0, Msr::kRbx, 0, TRUE},
    {4, 8, 0x3D4, kRax64 + 8, 0, Msr::kRcx, 0, TRUE},
    {4, 8, 0x3D8, kRax64 + 16, 0, Msr::kRdx, 0, TRUE},
    {4, 8, 0x3E0, kRax64 + 32, 0, Msr::kRsp, 0, TRUE},
    {4, 8, 0x3E4, kRax64 + 40, 0, Msr::kRbp, 0, TRUE},
    {4, 8, 0x3E8, kRax64 + 48, 0, Msr::kRsi, 0, TRUE},
    {4, 8, 0x3EC, kRax64 + 56, 0, Msr::kRdi, 0, TRUE},
    // 46: RIP
    {4, 8, 0x3F0, kRip64, 0, Msr::kRip, 0, TRUE},
    // 51-54: RFLAGS, CR0, CR3, CR4
    {4, 8, 0x3F4, kRflags64, 0, SmmCpuMsr::kSaveStateRflags, 0, TRUE},
    {4, 8, 0x3FC, kCr0_64, 0, Msr::kCr0, 0, FALSE},
    {4, 8, 0x3F8, kCr3_64, 0, Msr::kCr3, 0, FALSE},
    {0, 4, 0, kCr4_64, 0, Msr::kCr4, 0, FALSE},
    // the revision, the I/O information, the I/O address
    {4, 4, kRevision, kRevision, 0, SmmCpuMsr::kSaveStateRevision, 0, FALSE},
    {4, 4, kIoMisc, kIoMisc, 0, SmmCpuMsr::kSaveStateIoMisc, 0, FALSE},
    {4, 8, 0x3A0, kIoMemAddress64, 0, Msr::kIoMemAddress, 0, FALSE},
};
// The three register ranges take 7 + 27 + 4 = 38 rows (0 to 37), so the extra rows start at 38.
// Inserting a row means changing these numbers and the arithmetic in RowOf.
constexpr UINTN kRowRevision = 38, kRowIoMisc = 39, kRowIoAddress = 40;
static_assert(ARRAY_SIZE(kMap) == kRowIoAddress + 1, "save-state map rows");

// I/O information bits 1-3: the access size; bits 4-7: the instruction kind.
constexpr INT8 kIoWidth[8] = {-1, EFI_SMM_SAVE_STATE_IO_WIDTH_UINT8, EFI_SMM_SAVE_STATE_IO_WIDTH_UINT16, -1,
                              EFI_SMM_SAVE_STATE_IO_WIDTH_UINT32, -1, -1, -1};
constexpr INT8 kIoType[16] = {EFI_SMM_SAVE_STATE_IO_TYPE_OUTPUT,     EFI_SMM_SAVE_STATE_IO_TYPE_INPUT,
                              EFI_SMM_SAVE_STATE_IO_TYPE_STRING,     EFI_SMM_SAVE_STATE_IO_TYPE_STRING,
                              -1,                                    -1,
                              EFI_SMM_SAVE_STATE_IO_TYPE_REP_PREFIX, EFI_SMM_SAVE_STATE_IO_TYPE_REP_PREFIX,
                              EFI_SMM_SAVE_STATE_IO_TYPE_OUTPUT,     EFI_SMM_SAVE_STATE_IO_TYPE_INPUT,
                              -1,                                    -1,
                              -1,                                    -1,
                              -1,                                    -1};
// Compared with "less or equal": the revision must be above this value for the I/O information to
// be used.
constexpr UINT32 kMinIoRevision = 0x30003;

constexpr UINTN kRegisterIo = EFI_SMM_SAVE_STATE_REGISTER_IO;    // 0x200
constexpr UINTN kRegisterLma = EFI_SMM_SAVE_STATE_REGISTER_LMA;  // 0x201

// Another processor's MSR, through SmmStartupThisAp: the caller sets the
// flag to 2, the target puts it back to 1 when done.
constexpr UINTN kFlagBusy = 2, kFlagDone = 1;
constexpr UINTN kApWaitStepUs = 100;
constexpr UINTN kApWaitSteps = 10000;  // 1 s

struct MsrRequest {
  UINT32 Msr;
  BOOLEAN Write;
  UINT64 Value;
  // Volatile because the waiting processor polls it while another one changes it.
  volatile UINTN Flag;
};

VOID EFIAPI MsrOnTarget(VOID *Argument) {
  auto *Request = static_cast<MsrRequest *>(Argument);
  if (Request->Write) {
    AsmWriteMsr64(Request->Msr, Request->Value);
  } else {
    Request->Value = AsmReadMsr64(Request->Msr);
  }
  // Written last, because the requester takes Value as soon as the flag is no longer busy.
  Request->Flag = kFlagDone;
}

// Runs the access directly when the target is the calling processor or when there is no SMM system
// table. Otherwise the target runs MsrOnTarget, and the result is valid only on success.
EFI_STATUS MsrAccess(UINTN CpuIndex, MsrRequest *Request) {
  if (gSmst == nullptr || CpuIndex == gSmst->CurrentlyExecutingCpu) {
    Request->Flag = kFlagBusy;
    MsrOnTarget(Request);
    return EFI_SUCCESS;
  }
  // Set before the target starts; set afterwards, it could overwrite the target's done mark and
  // the wait would run into its timeout.
  Request->Flag = kFlagBusy;
  EFI_STATUS Status = gSmst->SmmStartupThisAp(MsrOnTarget, CpuIndex, Request);
  if (EFI_ERROR(Status)) return Status;
  // The flag decides, not the return of SmmStartupThisAp, so the wait also holds if that call
  // returns before the target has finished.
  for (UINTN Step = 0; Request->Flag == kFlagBusy; Step++) {
    if (Step == kApWaitSteps) return EFI_TIMEOUT;
    MicroSecondDelay(kApWaitStepUs);
  }
  return EFI_SUCCESS;
}

// The row of a register number, or NULL outside the three ranges.
const SaveStateRow *RowOf(UINTN Register) {
  if (Register >= 4 && Register <= 10) return &kMap[Register - 4];
  // Example: register 38 (RAX) gives 7 + 38 - 20 = row 25. Numbers in the gaps between the ranges
  // have no row.
  if (Register >= 20 && Register <= 46) return &kMap[7 + Register - 20];
  if (Register >= 51 && Register <= 54) return &kMap[34 + Register - 51];
  return nullptr;
}

BOOLEAN Is64() { return SmmProcessorSaveStateWidth() == 64; }

// Null covers a missing system table, an index beyond the processor count and a missing pointer
// array; callers turn it into not found.
UINT8 *SmramSaveState(UINTN CpuIndex) {
  if (gSmst == nullptr || CpuIndex >= gSmst->NumberOfCpus || gSmst->CpuSaveState == nullptr) return nullptr;
  return static_cast<UINT8 *>(gSmst->CpuSaveState[CpuIndex]);
}

UINTN MapWidth(const SaveStateRow &Row) { return Is64() ? Row.Width64 : Row.Width32; }

// The register's value (up to 8 bytes) from wherever the save state lives.
EFI_STATUS ReadRow(UINTN CpuIndex, const SaveStateRow &Row, UINT64 *Value) {
  *Value = 0;
  // The MSR form is used only with the 64-bit map; a 32-bit configuration goes to SMRAM whatever
  // the flag says.
  if (Is64() && SmmProcessorMsrSaveState()) {
    if (Row.Msr == 0) return EFI_NOT_FOUND;
    // The result is shifted but not masked: a read of ES still has CS in its upper half. Callers
    // must use no more than the row's width.
    MsrRequest Request = {Row.Msr, FALSE, 0, 0};
    EFI_STATUS Status = MsrAccess(CpuIndex, &Request);
    if (EFI_ERROR(Status)) return Status;
    *Value = Request.Value >> (8 * Row.MsrByte);
    return EFI_SUCCESS;
  }
  UINT8 *Map = SmramSaveState(CpuIndex);
  if (Map == nullptr) return EFI_NOT_FOUND;
  UINTN Width = MapWidth(Row);
  if (!Is64()) {
    // Value was zeroed first, so a 4-byte register comes back zero-extended.
    CopyMem(Value, Map + Row.Offset32, Width);
    return EFI_SUCCESS;
  }
  // Descriptor table bases are stored as two separate 32-bit halves in the 64-bit map and are
  // joined here.
  if (Row.Offset64High != 0) {
    UINT32 Low = 0, High = 0;
    CopyMem(&Low, Map + Row.Offset64Low, 4);
    CopyMem(&High, Map + Row.Offset64High, 4);
    *Value = (UINT64(High) << 32) | Low;
    return EFI_SUCCESS;
  }
  CopyMem(Value, Map + Row.Offset64Low, Width);
  return EFI_SUCCESS;
}

// Expects a Width already checked against the row. A narrower write replaces only the low bytes of
// the register and keeps the rest.
EFI_STATUS WriteRow(UINTN CpuIndex, const SaveStateRow &Row, UINTN Width, const VOID *Buffer) {
  if (Is64() && SmmProcessorMsrSaveState()) {
    if (Row.Msr == 0) return EFI_NOT_FOUND;
    MsrRequest Request = {Row.Msr, FALSE, 0, 0};
    // An MSR can only be written whole, so the old value is read first and the new bytes are laid
    // over it. Writing one byte to RAX thus changes AL alone. For another processor this costs two
    // round trips, and a failed read leaves the register unwritten.
    EFI_STATUS Status = MsrAccess(CpuIndex, &Request);
    if (EFI_ERROR(Status)) return Status;
    UINT64 Value = Request.Value;
    CopyMem(reinterpret_cast<UINT8 *>(&Value) + Row.MsrByte, Buffer, Width);
    if (Row.Msr == SmmCpuMsr::kSaveStateRflags) Value &= ~UINT64(BIT1);
    Request = {Row.Msr, TRUE, Value, 0};
    return MsrAccess(CpuIndex, &Request);
  }
  UINT8 *Map = SmramSaveState(CpuIndex);
  if (Map == nullptr) return EFI_NOT_FOUND;
  if (!Is64()) {
    CopyMem(Map + Row.Offset32, Buffer, Width);
    return EFI_SUCCESS;
  }
  if (Row.Offset64High != 0) {
    UINT64 Value = 0;
    ReadRow(CpuIndex, Row, &Value);
    CopyMem(&Value, Buffer, Width);
    UINT32 Low = UINT32(Value), High = UINT32(Value >> 32);
    CopyMem(Map + Row.Offset64Low, &Low, 4);
    CopyMem(Map + Row.Offset64High, &High, 4);
    return EFI_SUCCESS;
  }
  CopyMem(Map + Row.Offset64Low, Buffer, Width);
  return EFI_SUCCESS;
}

// Builds the I/O record of the instruction that raised the SMI. Buffer is filled only at the end,
// so a failure leaves it unchanged.
EFI_STATUS ReadIo(UINTN CpuIndex, UINTN Width, VOID *Buffer) {
  // The caller's buffer must hold the whole record.
  if (Width < sizeof(EFI_SMM_SAVE_STATE_IO_INFO)) return EFI_INVALID_PARAMETER;
  UINT64 Revision = 0, Misc = 0;
  if (EFI_ERROR(ReadRow(CpuIndex, kMap[kRowRevision], &Revision)) || UINT32(Revision) <= kMinIoRevision) {
    return EFI_NOT_FOUND;
  }
  if (EFI_ERROR(ReadRow(CpuIndex, kMap[kRowIoMisc], &Misc)) || (Misc & kIoMiscValid) == 0) return EFI_NOT_FOUND;
  // Example: 1 in bits 1-3, 0 in bits 4-7 and 0x00B2 in bits 16-31 describe a one-byte OUT to port
  // 0xB2.
  INT8 IoWidth = kIoWidth[(Misc >> 1) & 7];
  INT8 IoType = kIoType[(Misc >> 4) & 0xF];
  // The -1 entries mark encodings with no PI counterpart; casting one to the enum would hand the
  // caller a meaningless record.
  if (IoWidth < 0 || IoType < 0) return EFI_NOT_FOUND;
  EFI_SMM_SAVE_STATE_IO_INFO Info;
  // Also clears padding, so no old stack bytes reach the caller's buffer.
  ZeroMem(&Info, sizeof Info);
  Info.IoPort = UINT16(Misc >> 16);
  Info.IoWidth = EFI_SMM_SAVE_STATE_IO_WIDTH(IoWidth);
  Info.IoType = EFI_SMM_SAVE_STATE_IO_TYPE(IoType);
  UINT64 Data = 0;
  if (IoType == EFI_SMM_SAVE_STATE_IO_TYPE_INPUT || IoType == EFI_SMM_SAVE_STATE_IO_TYPE_OUTPUT) {
    const SaveStateRow *Rax = RowOf(EFI_SMM_SAVE_STATE_REGISTER_RAX);
    EFI_STATUS Status = ReadRow(CpuIndex, *Rax, &Data);
    if (EFI_ERROR(Status)) return Status;
    // Keeps the bytes that the instruction moved. The width codes are 0, 1 and 2, so the shift is
    // 8, 16 or 32 bits and the mask for one byte is 0xFF.
    Data &= (1ull << (8u << IoWidth)) - 1;
  } else {
    // String and REP forms move data through memory, so IoData carries the saved memory address
    // instead of RAX.
    EFI_STATUS Status = ReadRow(CpuIndex, kMap[kRowIoAddress], &Data);
    if (EFI_ERROR(Status)) return Status;
  }
  Info.IoData = Data;
  CopyMem(Buffer, &Info, sizeof Info);
  return EFI_SUCCESS;
}

// Checks shared by reads and writes: the row, or why there is none.
EFI_STATUS CheckRegister(UINTN Register, UINTN Width, const SaveStateRow **Row) {
  *Row = RowOf(Register);
  if (*Row == nullptr) return EFI_NOT_FOUND;
  UINTN MapBytes = MapWidth(**Row);
  // The number is known but the register is absent from the current map, such as R8 in the 32-bit
  // one.
  if (MapBytes == 0) return EFI_NOT_FOUND;
  // Too wide is an error, while narrower widths, zero included, pass.
  if (Width > MapBytes) return EFI_INVALID_PARAMETER;
  return EFI_SUCCESS;
}

}  // namespace

// The LMA and I/O pseudo-registers have no row and are answered before the table is consulted. For
// the others, the low Width bytes of the value are copied, and only after the read succeeded.
EFI_STATUS EFIAPI ReadSaveStateRegisterMsr(UINTN CpuIndex, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Width,
                                           VOID *Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  if (Register == kRegisterLma) {
    // LMA is a single byte holding 32 or 64, the width of the save-state map in use.
    if (Width != 1) return EFI_INVALID_PARAMETER;
    *static_cast<UINT8 *>(Buffer) = SmmProcessorSaveStateWidth();
    return EFI_SUCCESS;
  }
  if (Register == kRegisterIo) return ReadIo(CpuIndex, Width, Buffer);
  const SaveStateRow *Row = nullptr;
  EFI_STATUS Status = CheckRegister(Register, Width, &Row);
  if (EFI_ERROR(Status)) return Status;
  UINT64 Value = 0;
  Status = ReadRow(CpuIndex, *Row, &Value);
  if (EFI_ERROR(Status)) return Status;
  CopyMem(Buffer, &Value, Width);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WriteSaveStateRegisterMsr(UINTN CpuIndex, EFI_SMM_SAVE_STATE_REGISTER Register, UINTN Width,
                                            CONST VOID *Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  // A write to LMA is accepted and ignored, whatever its width, while the I/O pseudo-register
  // reports not found.
  if (Register == kRegisterLma) return EFI_SUCCESS;
  if (Register == kRegisterIo) return EFI_NOT_FOUND;
  const SaveStateRow *Row = nullptr;
  EFI_STATUS Status = CheckRegister(Register, Width, &Row);
  if (EFI_ERROR(Status)) return Status;
  // Checked after number and width, so an oversized write to a read-only register reports an
  // invalid parameter rather than unsupported.
  if (!Row->Writable) return EFI_UNSUPPORTED;
  // Nothing to change: returns before WriteRow would read and rewrite the register for no bytes.
  if (Width == 0) return EFI_SUCCESS;
  return WriteRow(CpuIndex, *Row, Width, Buffer);
}
