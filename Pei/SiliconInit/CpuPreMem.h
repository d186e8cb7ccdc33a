/** @file
  The processor side of the pre-memory sequence: identification, the three
  mailboxes, the self-test record, the reserved-range programming, the strap
  and early power-on step, the guard against reset loops and the TXT checks.
**/
#pragma once
#include <PiPei.h>
#include <Library/SiliconPreMemLib.h>
#include <Guid/CpuBistHob.h>
#include <Guid/SaReservedRegionsHob.h>
#include <Guid/TxtInfoHob.h>
#include <Ppi/TxtPreMem.h>
#include <Ppi/SiliconInitPolicy.h>
#include <Register/AddressMap.h>
#include <Register/CpuMailboxRegs.h>
#include <Register/CpuMsr.h>
#include <Register/MchBarRegs.h>
#include <Register/TxtRegs.h>

// ---- Policy blocks read by the processor step (GUIDs in Ppi/SiliconInitPolicy.h) -----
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

CPU_SKU EFIAPI GetCpuSku(VOID);
UINT32 GetApicId(VOID);
VOID EnableSse(VOID);
BOOLEAN IsPrmrrSupported(VOID);
// MCHBAR: the host bridge's 64-bit window register without its enable bit.
UINT64 GetMchBar(VOID);

// ---- Mailboxes ------------------------------------------------------------------------
#define MAILBOX_TYPE_PCU 1
#define MAILBOX_TYPE_OC 2
#define MAILBOX_TYPE_BIOS 3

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

// ---- Overclocking ---------------------------------------------------------------------------

#pragma pack(push, 1)
typedef struct {
  POLICY_BLOCK_HEADER Header;
  UINT32 Flags;                // bit 0 enabled; bit 2 core voltage mode; bits 3-8 PCU index 0;
                               // bits 9-13/15-19 the pair of command 0x1B; bit 14 command 0x15;
                               // bit 20 sent inverted with command 0x19
  UINT8 CoreMaxRatio;          // 32
  UINT8 Reserved33;
  UINT16 CoreTargetMode1;      // 34: millivolts when the mode bit is 1
  UINT16 CoreTargetMode0;      // 36: millivolts when the mode bit is 0
  INT16 CoreOffsetMillivolts;  // 38
  UINT8 RingMaxRatio;          // 40
  UINT8 RingMinRatio;          // 41
  UINT8 Reserved42[2];
  UINT32 PcuValues;            // 44: four 6-bit values for indices 1, 2, 4, 6
} CPU_OVERCLOCK_PREMEM_CONFIG;

typedef struct {
  POLICY_BLOCK_HEADER Header;
  UINT32 Flags;                // bit 0 enabled; bit 1 graphics mode; bit 2 system-agent mode; bit 3 PCU bit
  UINT8 GtMaxRatio;            // 32
  UINT8 Reserved33;
  INT16 GtOffsetMillivolts;    // 34
  UINT16 GtTargetMode1;        // 36
  UINT16 GtTargetMode0;        // 38
  INT16 SaOffsetMillivolts;    // 40
  UINT16 SaTargetMode1;        // 42
  UINT16 SaTargetMode0;        // 44
  INT16 IoOffsetMillivolts;    // 46
  UINT8 Reserved48;
  UINT8 SaMaxRatio;            // 49
} SA_OVERCLOCK_PREMEM_CONFIG;

// One request of the overclocking mailbox.
typedef struct {
  UINT32 Data;
  UINT8 Command;
  UINT8 Param1;
  UINT8 Param2;
  UINT8 Reserved;
} OC_MAILBOX_REQUEST;
#pragma pack(pop)
static_assert(sizeof(CPU_OVERCLOCK_PREMEM_CONFIG) == 48, "processor overclocking block is 48 bytes");
static_assert(offsetof(CPU_OVERCLOCK_PREMEM_CONFIG, RingMaxRatio) == 40, "ring ratio at 40");
static_assert(offsetof(CPU_OVERCLOCK_PREMEM_CONFIG, PcuValues) == 44, "PCU values at 44");
static_assert(sizeof(SA_OVERCLOCK_PREMEM_CONFIG) == 50, "system-agent overclocking block is 50 bytes");
static_assert(offsetof(SA_OVERCLOCK_PREMEM_CONFIG, IoOffsetMillivolts) == 46, "analog I/O offset at 46");
static_assert(offsetof(SA_OVERCLOCK_PREMEM_CONFIG, SaMaxRatio) == 49, "system-agent ratio at 49");
static_assert(sizeof(OC_MAILBOX_REQUEST) == 8, "overclocking request is 8 bytes");

// Voltage domains (parameter 1 of the voltage/frequency commands).
#define OC_DOMAIN_CORE 0
#define OC_DOMAIN_GT 1
#define OC_DOMAIN_RING 2
#define OC_DOMAIN_SA 3
#define OC_DOMAIN_IO 4

// Held in memory only; compared field by field (OcVfSettingsEqual), never as bytes.
typedef struct {
  UINT8 MaxRatio;
  UINT8 VoltageMode;
  UINT16 TargetMillivolts;
  INT16 OffsetMillivolts;
  UINT8 DomainId;
} OC_VF_SETTINGS;

typedef struct {
  UINT8 RatioCeiling;
  BOOLEAN CanSetRatio;
  BOOLEAN CanOverrideVoltage;
  BOOLEAN CanOffsetVoltage;
  UINT8 DomainId;
} OC_DOMAIN_CAPS;

// Largest values the data word's fields hold (mailbox units).
#define OC_VOLTAGE_TARGET_MAX CpuMailboxRegs::kVfTargetMask
#define OC_VOLTAGE_OFFSET_MAX_MV 500
// Seconds the watchdog is given before a voltage/frequency change or the engine's reset.
#define OC_WATCHDOG_SECONDS 60

VOID ScaleVoltageTarget(UINT16 Value, UINT16 *Result, UINT8 Direction);
VOID ScaleVoltageOffset(INT16 Value, INT16 *Result, UINT8 Direction);
UINT32 EncodeOcVfData(CONST OC_VF_SETTINGS *Settings);
VOID DecodeOcVfData(UINT32 Data, OC_VF_SETTINGS *Settings);
BOOLEAN OcVfSettingsEqual(CONST OC_VF_SETTINGS *A, CONST OC_VF_SETTINGS *B);
// Input: OC_DOMAIN_CAPS for 0x01, the caller's UINT8 for 0x02, OC_VF_SETTINGS
// for 0x10/0x11, the UINT32 data word for 0x1B; ignored for 0x03 and 0x1A.
VOID BuildOcRequest(CONST VOID *Input, OC_MAILBOX_REQUEST *Output, UINT32 CommandId);
EFI_STATUS QueryOcDomainCaps(OC_DOMAIN_CAPS *Caps, UINT32 *Status);
EFI_STATUS ReadOcVfSettings(OC_VF_SETTINGS *Settings, UINT32 *Status);
EFI_STATUS WriteOcVfSettings(UINT32 *Status, OC_VF_SETTINGS Settings);
// Processor overclocking, run by the processor step after post code 0x0C6F.
EFI_STATUS CpuOverclockInit(VOID *PolicyTable);
// System-agent overclocking and the engine's clock-change reset, run by the
// system-agent step; Config may be NULL (the reset check still runs).
VOID SaOverclockInit(CONST SA_OVERCLOCK_PREMEM_CONFIG *Config);
VOID HandleMeResetRequest(VOID);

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
// Reads of the TPM access register (1 ms apart) before TXT is taken as not established.
#define TPM_VALID_POLLS 750
// Error code reported when the TPM never answers valid (host processor, TXT
// check). Whether a measured launch ran cannot then be known, so neither the
// unlock nor the scrub is safe: the processor halts there, wake error or not.
#define TXT_TPM_TIMEOUT_CODE 0x00011007u
// The post code left on the port when that halt ends the boot (processor
// range, beside the stop over a scrub that could not run).
#define TXT_TPM_TIMEOUT_POST_CODE 0x0CA1
// Error code reported when a wake error's memory scrub could not be launched
// (host processor, TXT): no module, a module the checks refused, or a launch
// that refused it. The boot stops there, with memory still locked.
#define TXT_SCRUB_REFUSED_CODE 0x00011008u
// The post code left on the port when that stop ends the boot (processor
// range; A0 is the byte the scrub's own launch would have posted).
#define TXT_SCRUB_REFUSED_POST_CODE 0x0CA0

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
BOOLEAN IsSmxSupported(VOID);
EFI_STATUS BuildTxtInfoHob(TXT_CONTEXT *Context);
EFI_STATUS TxtInitContext(TXT_CONTEXT *Context);
EFI_STATUS CheckTpmInitialized(TXT_CONTEXT *Context);
BOOLEAN IsTxtEstablished(VOID);
VOID TxtGlobalReset(VOID);
// Without a measured launch behind it, unlocks memory (EFI_SUCCESS); without
// a wake error, EFI_UNSUPPORTED. A wake error never returns: the global reset,
// the scrub, or the stop over locked memory.
EFI_STATUS TxtErrorPath(TXT_CONTEXT *Context);
// Launches the BIOS ACM with a function (0 scrub, 7); ends the boot. Returns
// only when the launch could not start (the checks refused it).
EFI_STATUS LaunchBiosAcm(TXT_CONTEXT *Context, UINT32 Function);
