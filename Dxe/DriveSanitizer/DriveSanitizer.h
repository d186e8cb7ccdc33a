/** @file
  DriveSanitizerDxe: the secure-erase page of setup. Each time the setup
  browser starts, the drives that can be erased (ATA drives with the security
  feature set, NVMe drives that offer Format NVM below a slot) become entries
  of the Security form set's form 10; selecting one runs the erase with its
  confirmation, password and progress dialogs and records the attempt in
  SecureEraseLog.
**/
#pragma once
#include <Uefi.h>
#include <Uefi/UefiHii.h>
#include <Protocol/AtaPassThru.h>
#include <Protocol/NvmExpressPassThru.h>
#include <Protocol/PciIo.h>
#include <Protocol/SetupCallbackDispatch.h>

#define SECURE_ERASE_KIND_ATA 0u
#define SECURE_ERASE_KIND_NVME 1u

#define SECURE_ERASE_MODEL_CHARS 68
#define SECURE_ERASE_ATA_MODEL_CHARS 40
#define SECURE_ERASE_NVME_MODEL_CHARS 60
#define SECURE_ERASE_MAX_ATA_DEVICES 32
#define SECURE_ERASE_FIRST_QUESTION 0x5000u
#define SECURE_ERASE_FORM_ID 10
#define SECURE_ERASE_LABEL_START 1
#define SECURE_ERASE_LABEL_END 2
#define SECURE_ERASE_NO_PORT_MULTIPLIER 0xFFFFu

// Drive passwords: at most 32 characters, sent as ASCII.
#define SECURE_ERASE_PASSWORD_CHARS 32u

// Command time-outs (100 ns units).
#define ATA_COMMAND_TIMEOUT 30000000ull         // 3 s
#define ATA_ERASE_TIMEOUT_PER_UNIT 1320000000ull  // 132 s per two-minute unit of the erase time
#define NVME_IDENTIFY_TIMEOUT 50000000ull       // 5 s
#define NVME_FORMAT_TIMEOUT 3000000000ull       // 300 s
#define SECURE_ERASE_PROGRESS_PERIOD 10000000ull  // 1 s
#define NVME_ERASE_MINUTES 5u

// An erase time the drive does not report (0) is taken as the longest the
// short format can say, so the command still has a finite time-out.
#define ATA_ERASE_TIME_UNKNOWN 255u

typedef struct {
  LIST_ENTRY Link;
  EFI_HANDLE ControllerHandle;
  UINT32 Kind;
  UINT16 Port;
  UINT16 PortMultiplierPort;
  UINT16 SlotNumber;
  UINT32 NamespaceId;
  CHAR16 Model[SECURE_ERASE_MODEL_CHARS];
  EFI_STRING_ID PromptId;
  EFI_STRING_ID HelpId;
  EFI_STRING_ID TextTwoId;
  BOOLEAN Locked;
  UINT16 QuestionId;
} SECURE_ERASE_DRIVE;

// The progress timer's record.
typedef struct {
  UINT64 Minutes;
  CHAR8 *ModelText;
  CHAR8 *SerialText;
  EFI_STATUS Status;
} SECURE_ERASE_PROGRESS;
static_assert(sizeof(VOID *) != 8 || sizeof(SECURE_ERASE_PROGRESS) == 32, "SECURE_ERASE_PROGRESS is 32 bytes");

// ---- the page (DriveSanitizer.cpp) ----
EFI_STATUS EFIAPI DriveSanitizerEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE *SystemTable);
extern LIST_ENTRY mSecureEraseDrives;
extern EFI_HII_HANDLE mSecureEraseHiiHandle;
VOID EFIAPI SecureEraseBuildForm(IN EFI_EVENT Event, IN VOID *Context);
EFI_STATUS SecureEraseBuildQuestions(VOID);
EFI_HII_HANDLE GetSecureErasePageHandle(VOID);
CHAR16 *GetDrivePortName(IN EFI_ATA_PASS_THRU_PROTOCOL *AtaPassThru, IN EFI_HANDLE ControllerHandle, IN UINT16 Port,
                         IN UINT16 PortMultiplierPort);
EFI_STATUS GetNvmeSlotNumber(IN UINTN Bus, OUT UINT16 *Slot);

// The capability walk of a bridge's configuration space: the physical slot
// number of its PCI Express capability when the port has a slot.
typedef UINT32 (*SECURE_ERASE_CONFIG_READ)(IN VOID *Context, IN UINT32 Offset, IN UINT32 Width);
EFI_STATUS FindPcieSlotNumber(IN SECURE_ERASE_CONFIG_READ Read, IN VOID *Context, OUT UINT16 *Slot);

// Text of the drive's IDENTIFY words 27-46: two characters per word, the
// first in the high byte; trailing blanks and NULs cut, the first character kept.
VOID AtaModelText(IN CONST UINT16 *Identify, OUT CHAR16 *Model);
// IDENTIFY words 10-19 as ASCII, the bytes of each word swapped, trailing
// blanks and NULs cut (the rest of the 20 bytes zero).
VOID AtaSerialAscii(IN CONST UINT16 *Identify, OUT CHAR8 *Serial);
// The erase time T of the IDENTIFY data (two-minute units; 255 when unknown).
UINT32 AtaEraseTimeUnits(IN CONST UINT16 *Identify);

// ---- the erase (SecureErase.cpp) ----
EFI_STATUS EFIAPI SecureEraseDrive(IN SETUP_CALLBACK_ARGS *Args);
VOID EFIAPI ShowEraseProgress(IN EFI_EVENT Event, IN VOID *Context);
VOID WriteSecureEraseLog(IN BOOLEAN Success, IN CONST CHAR8 *Model, IN CONST CHAR8 *Serial);
CHAR16 *SecureEraseString(IN EFI_STRING_ID Id);

// ---- drive commands (DriveCommands.cpp) ----
EFI_STATUS AtaIdentify(IN EFI_ATA_PASS_THRU_PROTOCOL *AtaPassThru, IN UINT16 Port, IN UINT16 PortMultiplierPort,
                       OUT UINT16 *Identify);
EFI_STATUS AtaSecuritySetPassword(IN EFI_ATA_PASS_THRU_PROTOCOL *AtaPassThru, IN UINT16 Port,
                                  IN UINT16 PortMultiplierPort, IN CONST CHAR8 *Password, IN UINTN Length);
EFI_STATUS AtaSecurityErase(IN EFI_ATA_PASS_THRU_PROTOCOL *AtaPassThru, IN UINT16 Port, IN UINT16 PortMultiplierPort,
                            IN CONST UINT16 *Identify, IN CONST CHAR8 *Password, IN UINTN Length);
EFI_STATUS NvmeIdentifyController(IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *NvmePassThru, OUT UINT8 *Identify);
EFI_STATUS NvmeFormatNvm(IN EFI_HANDLE ControllerHandle, IN EFI_NVM_EXPRESS_PASS_THRU_PROTOCOL *NvmePassThru,
                         IN UINT32 NamespaceId, IN UINT64 Timeout);
UINT8 GetCurrentLbaFormat(IN EFI_HANDLE ControllerHandle);
// Identify Controller: TRUE when it offers Format NVM; the model (bytes
// 24-63) and serial (bytes 4-23) as they are, into 40 and 20 bytes.
BOOLEAN NvmeFormatSupported(IN CONST UINT8 *Identify);
VOID NvmeDriveText(IN CONST UINT8 *Identify, OUT CHAR8 *Model, OUT CHAR8 *Serial);
