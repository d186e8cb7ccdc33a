/** @file
  The processor side of the pre-memory sequence: identification, the three
  mailboxes, the self-test record, the reserved-range programming, the strap
  and early power-on step, the guard against reset loops and the TXT checks.
**/
#pragma once
#include <PiPei.h>
#include <Guid/CpuBistHob.h>
#include <Guid/SaReservedRegionsHob.h>
#include <Guid/TxtInfoHob.h>
#include <Ppi/TxtPreMem.h>

// ---- Policy blocks read by the processor step -------------------------------------
inline EFI_GUID gCpuStrapPreMemConfigGuid = {
    0xa6fbf224, 0x1bf6, 0x4b24, {0x83, 0x79, 0xcc, 0x4e, 0x40, 0x6f, 0x22, 0x46}};
inline EFI_GUID gTxtPreMemConfigGuid = {
    0x4debe24d, 0x53c9, 0x4777, {0xaf, 0x28, 0x0f, 0x21, 0xd9, 0x28, 0x35, 0xe5}};
inline EFI_GUID gCpuMemoryInitConfigGuid = {
    0x371d96b3, 0x4b33, 0x4e6d, {0xac, 0x1e, 0xf2, 0xbf, 0x65, 0x84, 0xf1, 0xfe}};

#define CPU_STRAP_CONFIG_FLAGS 28
#define CPU_STRAP_CONFIG_FLEX_RATIO 32
#define CPU_STRAP_CONFIG_MIN_SIZE 33

// ---- Identification ------------------------------------------------------------------
typedef UINT8 CPU_SKU;
#define CpuSkuUlt 0
#define CpuSkuDesktop 1
#define CpuSkuUlx 2
#define CpuSkuHalo 3
#define CpuSkuUnknown 4

UINT32 EFIAPI GetCpuFamilyModel(VOID);
UINT32 EFIAPI GetCpuStepping(VOID);
CPU_SKU EFIAPI GetCpuSku(VOID);
UINT32 GetApicId(VOID);
VOID EnableSse(VOID);
BOOLEAN IsPrmrrSupported(VOID);
// Slot 44 of the memory engine's host services.
VOID EFIAPI ProgramPrmrr(UINT32 Base, UINT32 Size);
// MCHBAR: host bridge register 0x48 (64-bit) without its enable bit.
UINT64 GetMchBar(VOID);

// ---- Mailboxes ------------------------------------------------------------------------
#define MAILBOX_TYPE_PCU 1
#define MAILBOX_TYPE_OC 2
#define MAILBOX_TYPE_BIOS 3
#define PCU_MAILBOX_DATA 0x5DA0
#define PCU_MAILBOX_INTERFACE 0x5DA4
#define MSR_OC_MAILBOX 0x150
#define MSR_BIOS_MAILBOX_INTERFACE 0x607
#define MSR_BIOS_MAILBOX_DATA 0x608

EFI_STATUS EFIAPI MailboxWaitReady(UINT32 Type);
EFI_STATUS EFIAPI MailboxWrite(UINT32 Type, UINT32 Command, UINT32 Data, UINT32 *Status);
EFI_STATUS EFIAPI MailboxRead(UINT32 Type, UINT32 Command, UINT32 *Data, UINT32 *Status);

// ---- Self-test record -------------------------------------------------------------------
EFI_STATUS EFIAPI RecordCpuSelfTest(IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                                    IN VOID *Ppi);
EFI_STATUS ReportCpuSelfTestError(VOID);

// ---- Strap and early power-on ----------------------------------------------------------------
EFI_STATUS CpuStrapPreMemInit(VOID *PolicyTable);
EFI_STATUS AccessEarlyPowerOnConfig(UINT32 Operation, UINT32 *Value);
UINT8 CheckVmxLock(BOOLEAN VmxRequested);
// Processor overclocking of the processor step (a later step does the system agent's part).
EFI_STATUS CpuOverclockPreMemInit(VOID *PolicyTable);

// ---- Resets that apply a setting -------------------------------------------------------------
// Every reset taken to make a setting take effect (strap, early power-on, VMX
// lock, the power-control unit's values, the management engine's request) is
// counted in this byte of the upper CMOS bank (index port 0x72, data 0x73),
// which lies outside the bank's checksummed range (0x10-0x5F) and its other
// defined bytes (0x6B-0x6E). A boot that reaches the end of PEI needed no such
// reset and clears it. Three attempts allow the normal chain (a strap, a
// power-control unit and a management-engine reset); past that the reset is
// not taken and a status code reports the setting that never took.
#define CPU_SETTING_RESET_CMOS_INDEX 0x78
#define CPU_SETTING_RESET_LIMIT 3
// Error code reported when the limit stops a reset (host processor, reset loop).
#define CPU_SETTING_RESET_LOOP_CODE 0x00011006u
// Kind as RequestCpuReset takes it (1 warm, 3 cold). Returns only when the
// reset is refused (EFI_ABORTED) or the kind is unknown.
EFI_STATUS RequestSettingReset(UINT8 Kind);
UINT8 SettingResetAttempts(VOID);
VOID ClearSettingResetAttempts(VOID);

// ---- TXT ----------------------------------------------------------------------------
#define TXT_PUBLIC_BASE 0xFED30000u
#define TXT_EXTENDED_STATUS 0x008
#define TXT_ERROR_CODE 0x030
#define TXT_FUSE_STATUS 0x200
#define TXT_ACM_BASE_SCRATCH 0x27C
#define TXT_MLE_JOIN_LOW 0x290
#define TXT_MLE_JOIN_HIGH 0x294
#define TXT_TPM_POLL_CONTROL 0x800
#define TPM_ACCESS_ADDRESS 0xFED40000u
#define MSR_TXT_MEMORY_UNLOCK 0x2E6
// Reads of the TPM access register (1 ms apart) before TXT is taken as not established.
#define TPM_VALID_POLLS 750
// Error code reported when the TPM never answers valid (host processor, TXT check).
#define TXT_TPM_TIMEOUT_CODE 0x00011007u

typedef struct {
  UINT32 AcmBase;
  UINT32 AcmSize;
  UINT32 ApStartup;
  UINT32 ApicBase;
  TXT_INFO_DATA *Hob;
} TXT_CONTEXT;

EFI_STATUS EFIAPI TxtPreMemNotify(IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                                  IN VOID *Ppi);
EFI_STATUS EFIAPI SyncTxtDprBase(IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                                 IN VOID *Ppi);
// Slot 45 of the memory engine's host services.
EFI_STATUS EFIAPI RunTxtAcmFunction7(VOID);
UINT32 EFIAPI ReadSmxCapabilities(VOID);
BOOLEAN IsSmxSupported(VOID);
EFI_STATUS BuildTxtInfoHob(TXT_CONTEXT *Context);
EFI_STATUS TxtInitContext(TXT_CONTEXT *Context);
EFI_STATUS CheckTpmInitialized(TXT_CONTEXT *Context);
BOOLEAN IsTxtEstablished(VOID);
VOID TxtGlobalReset(VOID);
EFI_STATUS TxtErrorPath(TXT_CONTEXT *Context);
// Launches the BIOS ACM with a function (0 scrub, 7); ends the boot. Returns
// only when the launch could not start (the checks refused it).
EFI_STATUS LaunchBiosAcm(TXT_CONTEXT *Context, UINT32 Function);
