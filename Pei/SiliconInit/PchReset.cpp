/** @file
  Chipset resets (cold, warm, shutdown, global), the pre-reset notification,
  CHIPSET_RESET_PPI and EFI_PEI_RESET2_PPI, the reset the management engine
  asks for and the processor code's reset request.
**/
#include "SiliconInit.h"

#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/MeMemoryInitDoneSent.h>
#include <Ppi/Reset2.h>
#include <Register/AcpiIoRegs.h>
#include <Register/PmcRegs.h>

namespace {

// Turns reset requests from the two PPIs and the management engine into a write of the reset
// control port, or of the ACPI sleep registers for a shutdown. ChipsetResetByType and
// PchResetSystem end in the same four routines, and each of those runs the pre-reset notifiers
// before it touches hardware. PchResetByAction runs no notifiers and works with the watchdog
// instead. A global reset writes the same port value as a cold one; what sets it apart is the
// enable bit in the PMC register, which has to be in place before the port is written.
constexpr UINTN kResetControlPort = AddressMap::kResetControlPort;
constexpr UINT8 kWarmReset = ResetControlRegs::kWarmReset;
constexpr UINT8 kColdReset = ResetControlRegs::kColdReset;
constexpr UINT8 kResetBits = ResetControlRegs::kResetBits;
constexpr UINT32 kPmcGlobalResetControl = PmcRegs::kGlobalResetControl;
constexpr UINT32 kGlobalResetEnable = PmcRegs::kGlobalResetEnable;
constexpr UINT32 kMeResetRequest = PmcRegs::kMeResetRequest;

// Looked up on each use rather than cached, since the base may move while PEI runs.
UINT16 AcpiBase() {
  UINT16 Base = 0;
  GetAcpiIoBase(&Base);
  return Base;
}

// Allocates and installs {descriptor, one-member interface}.
EFI_STATUS InstallOne(EFI_GUID *Guid, VOID *Member) {
  VOID *Descriptor = NULL;
  VOID *Interface = NULL;
  if (EFI_ERROR(PeiServicesAllocatePool(sizeof(EFI_PEI_PPI_DESCRIPTOR), &Descriptor)) || Descriptor == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (EFI_ERROR(PeiServicesAllocatePool(sizeof(VOID *), &Interface)) || Interface == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }
  ZeroMem(Descriptor, sizeof(EFI_PEI_PPI_DESCRIPTOR));
  ZeroMem(Interface, sizeof(VOID *));
  // Member is the function pointer itself, so its own bytes are copied and the block becomes a PPI
  // structure with one function in it. The PEI core keeps pointers to the descriptor and the
  // interface, not copies, so both must be pool memory and not locals.
  CopyMem(Interface, &Member, sizeof(VOID *));
  auto *Ppi = static_cast<EFI_PEI_PPI_DESCRIPTOR *>(Descriptor);
  Ppi->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Ppi->Guid = Guid;
  Ppi->Ppi = Interface;
  return PeiServicesInstallPpi(Ppi);
}

// The GUID, not the text, is what PchResetSystem checks, and it looks for it in the last bytes of
// the data. Guid therefore has to stay at the very end of the structure.
VOID BuildGlobalResetData(GLOBAL_RESET_DATA *Data) {
  ZeroMem(Data, sizeof(*Data));
  StrnCpyS(Data->Text, GLOBAL_RESET_TEXT_LENGTH, u"PCH_RESET", GLOBAL_RESET_TEXT_LENGTH - 1);
  CopyMem(&Data->Guid, &gPchGlobalResetGuid, sizeof(EFI_GUID));
}

}  // namespace

VOID CallPreResetNotifiers(UINT32 ResetType) {
  // Instances are numbered from 0 without gaps, so the first failed lookup marks the end of the
  // list. With no notifier installed the loop returns at once.
  for (UINTN Instance = 0;; Instance++) {
    VOID *Ppi = NULL;
    if (EFI_ERROR(PeiServicesLocatePpi(&gPreResetNotifyPpiGuid, Instance, NULL, &Ppi)) || Ppi == NULL) return;
    static_cast<PRE_RESET_NOTIFY_PPI *>(Ppi)->OnBeforeReset(ResetType);
  }
}

VOID PchColdReset(VOID) {
  CallPreResetNotifiers(CHIPSET_RESET_COLD);
  IoWrite8(kResetControlPort, kColdReset);
}

VOID PchWarmReset(VOID) {
  CallPreResetNotifiers(CHIPSET_RESET_WARM);
  IoWrite8(kResetControlPort, kWarmReset);
}

VOID EnterS5Shutdown(VOID) {
  CallPreResetNotifiers(CHIPSET_RESET_SHUTDOWN);
  UINT16 Base = AcpiBase();
  using namespace AcpiIoRegs;
  IoWrite32(Base + kGpe0Enable, 0);                 // no wake events from S5
  IoWrite16(Base + kPm1Status, kPm1PowerButton);    // clear the power-button status
  UINT32 Control = IoRead32(Base + kPm1Control);
  // The sleep type goes in first with the enable bit clear; the second write adds only that bit
  // and starts the transition, so the type is already stable by then.
  Control = (Control & ~kSleepEnable) | SleepType(kSleepS5);
  IoWrite32(Base + kPm1Control, Control);
  IoWrite32(Base + kPm1Control, Control | kSleepEnable);
}

VOID PchGlobalReset(VOID) {
  CallPreResetNotifiers(CHIPSET_RESET_GLOBAL);
  PciExpressOr32(PchPci::kPmc + kPmcGlobalResetControl, kGlobalResetEnable);
  VOID *Sent = NULL;
  // The engine is asked to take part only once the memory-init-done message is known to have been
  // sent. Without that PPI the port write below does the reset alone.
  if (!EFI_ERROR(PeiServicesLocatePpi(&gMeMemoryInitDoneSentPpiGuid, 0, NULL, &Sent))) {
    RequestMeGlobalReset();
  }
  IoWrite8(kResetControlPort, kColdReset);
}

EFI_STATUS EFIAPI ChipsetResetByType(IN CHIPSET_RESET_PPI *This, IN UINT32 ResetType) {
  switch (ResetType) {
    case CHIPSET_RESET_COLD: PchColdReset(); break;
    case CHIPSET_RESET_WARM: PchWarmReset(); break;
    case CHIPSET_RESET_SHUTDOWN: EnterS5Shutdown(); break;
    case CHIPSET_RESET_GLOBAL: {
      GLOBAL_RESET_DATA Data;
      BuildGlobalResetData(&Data);
      // Goes through the platform-specific path with the GUID attached, so both PPIs reach
      // PchGlobalReset by the same check.
      PchResetSystem(EfiResetPlatformSpecific, EFI_SUCCESS, sizeof(Data), &Data);
      break;
    }
    default: return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

VOID EFIAPI PchResetSystem(IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize,
                           IN VOID *ResetData) {
  switch (ResetType) {
    case EfiResetCold: PchColdReset(); break;
    case EfiResetWarm: PchWarmReset(); break;
    case EfiResetShutdown: EnterS5Shutdown(); break;
    case EfiResetPlatformSpecific:
      // Data too short to hold a GUID, or ending in a different one, causes no reset and the call
      // returns. The size test also keeps the subtraction below from wrapping.
      if (ResetData != NULL && DataSize >= sizeof(EFI_GUID) &&
          CompareMem(static_cast<UINT8 *>(ResetData) + DataSize - sizeof(EFI_GUID), &gPchGlobalResetGuid,
                     sizeof(EFI_GUID)) == 0) {
        PchGlobalReset();
      }
      break;
    default: break;
  }
}

EFI_STATUS InstallResetPpis(VOID) {
  EFI_STATUS Status = InstallOne(&gChipsetResetPpiGuid, reinterpret_cast<VOID *>(&ChipsetResetByType));
  if (Status == EFI_OUT_OF_RESOURCES) return Status;
  return InstallOne(&gEfiPeiReset2PpiGuid, reinterpret_cast<VOID *>(&PchResetSystem));
}

EFI_STATUS PchResetByAction(UINT8 Action) {
  PCH_WATCHDOG_PPI *Watchdog = NULL;
  if (EFI_ERROR(PeiServicesLocatePpi(&gPchWatchdogPpiGuid, 0, NULL, reinterpret_cast<VOID **>(&Watchdog)))) {
    Watchdog = NULL;
  }
  // A global enable left set would turn the warm or cold reset below into a global one, so it is
  // cleared first and set again only for that action.
  PciExpressAnd32(PchPci::kPmc + kPmcGlobalResetControl, ~(kMeResetRequest | kGlobalResetEnable));
  UINT8 Value = IoRead8(kResetControlPort) & (UINT8)~kResetBits;
  switch (Action) {
    case ME_RESET_ACTION_WARM: Value |= kWarmReset; break;
    case ME_RESET_ACTION_COLD:
      // A cold reset the engine asked for is guarded: should it not happen,
      // the watchdog takes the platform down two seconds later.
      if (Watchdog != NULL) Watchdog->StartWithTimeout(2);
      Value |= kColdReset;
      break;
    case ME_RESET_ACTION_GLOBAL:
      PciExpressOr32(PchPci::kPmc + kPmcGlobalResetControl, kGlobalResetEnable);
      Value |= kColdReset;
      break;
    default: break;
  }
  // Must follow StartWithTimeout, which sets the armed bit again. The permission clears the armed
  // and unexpected-reset bits but leaves the timer running, so the two-second guard still holds.
  if (Watchdog != NULL) Watchdog->PermitPlannedReset();
  IoWrite8(kResetControlPort, Value);
  return EFI_SUCCESS;
}

EFI_STATUS RequestCpuReset(UINT8 Kind) {
  switch (Kind) {
    case 1: PeiServicesResetSystem2(EfiResetWarm, EFI_SUCCESS, 0, NULL);
    case 3: PeiServicesResetSystem2(EfiResetCold, EFI_SUCCESS, 0, NULL);
    default: return EFI_UNSUPPORTED;
  }
}
