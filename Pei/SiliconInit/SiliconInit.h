/** @file
  Private declarations of SiliconInitPei: the entry, the policy notification
  and its pre-memory sequence, the watchdog, the resets and SPI flash.
**/
#pragma once
#include <PiPei.h>
#include <Guid/PchGlobalReset.h>
#include <Library/PchAccessLib.h>
#include <Library/SiliconPreMemLib.h>
#include <Ppi/ChipsetReset.h>
#include <Ppi/PchWatchdog.h>
#include <Ppi/PreResetNotify.h>
#include <Ppi/SiliconInitPolicy.h>
#include <Ppi/SpiFlash.h>

// ---- Entry and policy -------------------------------------------------------------
EFI_STATUS EFIAPI SiliconInitEntry(IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices);
// Runs the pre-memory steps one after another and returns EFI_SUCCESS whatever they report. If the
// skip PPI is already installed, it returns before any step, so RegisterMemoryInit is not reached
// either.
EFI_STATUS EFIAPI OnSiliconPolicyReady(IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor,
                                       IN VOID *Ppi);
// The order matters: the watchdog check may end in a deliberate restart, so it comes before any
// PPI is installed. The status returned is that of PchPreMemInit alone; the entry does not look at
// it.
EFI_STATUS PchEarlyInit(VOID);
// Splits the code over two 8-bit ports, high byte first: 0x0A10 sends 0x0A to the high port, then
// 0x10 to the low one.
VOID EFIAPI PostCode(UINT16 Code);

// ---- Watchdog (PCH_WATCHDOG_PPI members) ------------------------------------------
EFI_STATUS EFIAPI WatchdogStartWithTimeout(UINT32 TimeoutSeconds);
BOOLEAN EFIAPI WatchdogExpiredLastBoot(VOID);
VOID EFIAPI WatchdogStop(VOID);
VOID EFIAPI WatchdogPermitPlannedReset(VOID);
BOOLEAN EFIAPI WatchdogIsRequiredByPlatform(VOID);
BOOLEAN EFIAPI WatchdogIsRunning(VOID);
extern CONST PCH_WATCHDOG_PPI mPchWatchdogPpi;

// ---- Resets -----------------------------------------------------------------------
EFI_STATUS InstallResetPpis(VOID);
VOID CallPreResetNotifiers(UINT32 ResetType);
VOID PchColdReset(VOID);
VOID PchWarmReset(VOID);
VOID EnterS5Shutdown(VOID);
VOID PchGlobalReset(VOID);
EFI_STATUS EFIAPI ChipsetResetByType(IN CHIPSET_RESET_PPI *This, IN UINT32 ResetType);
VOID EFIAPI PchResetSystem(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize,
                           IN VOID *ResetData);
EFI_STATUS PchResetByAction(UINT8 Action);
EFI_STATUS RequestCpuReset(UINT8 Kind);

// Actions the management engine may ask for after memory initialization.
#define ME_RESET_ACTION_WARM 1
#define ME_RESET_ACTION_COLD 2
#define ME_RESET_ACTION_GLOBAL 6

// ---- SPI flash ---------------------------------------------------------------------
#define SPI_FLASH_SIGNATURE 0x49505350u  // "PSPI"
// The SPI controller's configuration space as a memory address.
#define SPI_PCI_CFG_BASE (AddressMap::kPciExpressBase + PchPci::kSpi)

// Lives in one pool block with its PPI descriptor, which points at SpiPpi inside this structure.
// The instance must therefore stay where it is for as long as the service is installed.
typedef struct {
  UINT32 Signature;
  UINT32 Handle;
  SPI_FLASH_PPI SpiPpi;
  UINT16 AcpiBase;
  UINT32 PciCfgBase;
  UINT32 Component0Caps;
  UINT32 Component1Caps;
  UINT16 PchStrapBase;
  UINT16 PchStrapSize;
  UINT16 CpuStrapBase;
  UINT16 CpuStrapSize;
  UINT8 ComponentCountMinusOne;
  UINT32 Component1Start;
  UINT32 FlashSize;
} SPI_FLASH_INSTANCE;

// Called on zeroed memory, after the controller's BAR0 has been set and its memory decoding turned
// on.
EFI_STATUS InitSpiInstance(SPI_FLASH_INSTANCE *Instance);
EFI_STATUS RunSpiCycle(SPI_FLASH_INSTANCE *Instance, SPI_REGION_TYPE Region, SPI_CYCLE_TYPE Cycle, UINT32 Address,
                       UINT32 ByteCount, UINT8 *Buffer);

#define CPU_STRAP_GET 0
#define CPU_STRAP_SET 1
#define CPU_STRAP_LOCK 2
EFI_STATUS AccessCpuStrapOverride(UINT32 Operation, UINT16 *Value);

// ---- Steps of later work (stubs until they land) ------------------------------------
EFI_STATUS PchPreMemInit(VOID);
EFI_STATUS ConfigureMeDevices(VOID);
// Called only when ConfigureMeDevices has succeeded.
EFI_STATUS InstallMeHostInterfacePpi(VOID);
EFI_STATUS PchPreMemPolicyInit(VOID *PolicyTable);
EFI_STATUS CpuPreMemInit(VOID *PolicyTable);
EFI_STATUS PresetSleepTypeS5(VOID);
// Runs after PresetSleepTypeS5 and before RegisterMemoryInit; an error returned here does not hold
// back the latter.
EFI_STATUS SaPreMemInit(VOID);
EFI_STATUS RegisterMemoryInit(VOID);
EFI_STATUS RequestMeGlobalReset(VOID);
#include "HubMe.h"
