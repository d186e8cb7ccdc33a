/** @file
  DriveUnlockResumeSmm's routines: the list's message handler, its closing at
  SmmReadyToBoot, the restore list, the unlock on resume and the small AHCI
  command engine it runs on the controller's port.
**/
#pragma once
#include <Uefi.h>
#include <Guid/DrivePasswordS3.h>

// Time-outs are in 100 ns units; the engine polls every 100 us.
#define DRIVE_UNLOCK_TIMEOUT_3S 30000000ull
#define DRIVE_UNLOCK_TIMEOUT_10S 100000000ull

// The four pages below 4 GB the controller reads and writes (outside SMRAM:
// it cannot reach SMRAM).
typedef struct {
  UINT8 *Data;         // 512 bytes of PIO data
  UINT8 *ReceivedFis;  // 256 bytes
  UINT8 *CommandList;  // one 32-byte command header
  UINT8 *CommandTable; // 640 bytes
} DRIVE_UNLOCK_PAGES;

// One port of one controller, as the engine addresses it.
typedef struct {
  UINTN Abar;
  UINT32 Port;
  CONST DRIVE_UNLOCK_PAGES *Pages;
} AHCI_PORT;

// An ATA command as the engine sends it in its H2D register FIS.
typedef struct {
  UINT8 Command;
  UINT16 Features;
  UINT64 Lba;  // 48 bits
  UINT8 Device;
  UINT16 SectorCount;
} AHCI_ATA_COMMAND;

EFI_STATUS EFIAPI DriveUnlockResumeEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI DrivePasswordS3CommHandler(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                             UINTN *CommBufferSize);
EFI_STATUS EFIAPI CloseDrivePasswordS3Comm(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
EFI_STATUS EFIAPI SaveResumeRegisterList(CONST EFI_GUID *Protocol, VOID *Interface, EFI_HANDLE Handle);
EFI_STATUS EFIAPI DriveUnlockOnResume(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                      UINTN *CommBufferSize);
// The S3-entry handler (sleep dispatch): arms the next unlock.
EFI_STATUS EFIAPI DriveUnlockArmOnS3Entry(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                          UINTN *CommBufferSize);

// The restore list taken at SmmReadyToBoot (NULL, 0 before).
CONST RESUME_REGISTER_ENTRY *DriveUnlockRestoreList(UINTN *Count);
// The engine's pages (all NULL before the entry ran).
CONST DRIVE_UNLOCK_PAGES *DriveUnlockPagesInUse(VOID);

// PCI configuration through 0xCF8/0xCFC (Address in the bus << 20 form,
// Width RESUME_REGISTER_WIDTH_*), interrupts off, 0xCF8 put back.
UINT32 DriveUnlockConfigRead(UINT32 Address, UINT32 Width);
VOID DriveUnlockConfigWrite(UINT32 Address, UINT32 Width, UINT32 Value);

// The AHCI engine.
EFI_STATUS WaitRegister(CONST AHCI_PORT *Port, UINT32 Offset, UINT32 Mask, UINT32 Value, UINT64 Timeout);
EFI_STATUS StopPort(CONST AHCI_PORT *Port);
EFI_STATUS StopFisReceive(CONST AHCI_PORT *Port);
EFI_STATUS ResetPort(CONST AHCI_PORT *Port);
VOID BuildCommand(CONST AHCI_PORT *Port, UINT16 PortMultiplier, CONST UINT8 *Fis, UINT32 HeaderFlags,
                  UINT64 DataAddress);
EFI_STATUS IssueCommand(CONST AHCI_PORT *Port, UINT16 PortMultiplier, BOOLEAN Read, CONST AHCI_ATA_COMMAND *Command,
                        UINT64 DataAddress, UINT64 Timeout);
VOID StartPort(CONST AHCI_PORT *Port);
