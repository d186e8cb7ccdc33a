/** @file
  Sets the ASPM field of a bus-0 root port's Link Control and of device 0
  function 0 on its secondary bus on request of a component outside SMM, and
  records the settings in the S3 boot script so a resume puts them back.

  The request comes from outside SMM: the buffer is checked to lie outside
  SMRAM and copied once before use, and only a PCI-to-PCI bridge on bus 0 is
  touched. The secondary bus is read through 0xCF8/0xCFC as the operating
  system may itself be in the middle of a configuration cycle there, so the
  address port is put back as it was.
**/
#include <IndustryStandard/Pci.h>
#include <Register/AddressMap.h>

#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/S3BootScriptLib.h>
#include <Library/SmmMemLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Guid/PcieAspmSmmComm.h>

namespace {

constexpr UINT8 kCapabilityIdPciExpress = 0x10;
constexpr UINT32 kLinkControl = 0x10;            // in the PCI Express capability
constexpr UINT16 kLinkControlAspmMask = 0x3;
constexpr UINT8 kFirstCapability = 0x40;
// Capabilities are at least a dword each in the 192 bytes above the header:
// a list longer than that loops.
constexpr UINTN kMaxCapabilities = (256 - kFirstCapability) / 4;

UINTN Cfg(UINT8 Bus, UINT8 Device, UINT8 Function, UINT32 Register) {
  return PCI_EXPRESS_LIB_ADDRESS(Bus, Device, Function, Register);
}

// Link Control's low byte as it stands now goes to the boot script.
VOID RecordByte(UINTN Address) {
  UINT8 Value = PciExpressRead8(Address);
  S3BootScriptSaveMemWrite(S3BootScriptWidthUint8, (UINT64)PciExpressGetBase() + Address, 1, &Value);
}

UINT8 Cf8Read8(UINTN Address) {
  UINT32 Saved = IoRead32(AddressMap::kPciConfigAddressPort);
  UINT8 Value = PciCf8Read8(Address);
  IoWrite32(AddressMap::kPciConfigAddressPort, Saved);
  return Value;
}

}  // namespace

// Returns the configuration offset of Link Control, or 0 when the function
// has no PCI Express capability.
UINT32 SetLinkAspm(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Value) {
  if ((PciExpressRead16(Cfg(Bus, Device, Function, PCI_PRIMARY_STATUS_OFFSET)) & EFI_PCI_STATUS_CAPABILITY) == 0) {
    return 0;
  }
  UINT8 Pointer = PciExpressRead8(Cfg(Bus, Device, Function, PCI_CAPBILITY_POINTER_OFFSET));
  for (UINTN Step = 0; Step < kMaxCapabilities; Step++) {
    if (Pointer < kFirstCapability || (Pointer & 0x3) != 0) return 0;
    if (PciExpressRead8(Cfg(Bus, Device, Function, Pointer)) == kCapabilityIdPciExpress) {
      UINT32 Register = Pointer + kLinkControl;
      UINT16 Control = PciExpressRead16(Cfg(Bus, Device, Function, Register));
      PciExpressWrite16(Cfg(Bus, Device, Function, Register),
                        (UINT16)((Control & ~kLinkControlAspmMask) | (Value & kLinkControlAspmMask)));
      return Register;
    }
    Pointer = PciExpressRead8(Cfg(Bus, Device, Function, Pointer + 1u));
  }
  return 0;
}

EFI_STATUS EFIAPI PcieAspmHandler(EFI_HANDLE DispatchHandle, CONST VOID *Context, VOID *CommBuffer,
                                  UINTN *CommBufferSize) {
  (void)DispatchHandle;
  (void)Context;
  if (CommBuffer == NULL || CommBufferSize == NULL) return EFI_SUCCESS;
  UINTN Size = *CommBufferSize;
  if (Size < sizeof(PCIE_ASPM_REQUEST) ||
      !SmmIsBufferOutsideSmmValid((PHYSICAL_ADDRESS)(UINTN)CommBuffer, Size)) {
    return EFI_SUCCESS;
  }
  PCIE_ASPM_REQUEST Request;
  CopyMem(&Request, CommBuffer, sizeof(Request));
  UINT8 Device = Request.Device & 0x1F;
  UINT8 Function = Request.Function & 0x7;

  // Only a root port: a bridge on bus 0.
  if (PciExpressRead8(Cfg(0, Device, Function, PCI_CLASSCODE_OFFSET + 2)) != PCI_CLASS_BRIDGE ||
      PciExpressRead8(Cfg(0, Device, Function, PCI_CLASSCODE_OFFSET + 1)) != PCI_CLASS_BRIDGE_P2P) {
    return EFI_SUCCESS;
  }

  UINT32 Register =
      SetLinkAspm(0, Device, Function, (Request.Aspm >> PCIE_ASPM_REQUEST_PORT_SHIFT) & PCIE_ASPM_REQUEST_MASK);
  if (Register != 0) RecordByte(Cfg(0, Device, Function, Register));

  UINT8 Secondary = Cf8Read8(Cfg(0, Device, Function, PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET));
  if (Secondary != 0) {
    // The resume must reach the device below before its Link Control is written.
    S3BootScriptSaveMemWrite(S3BootScriptWidthUint8,
                             (UINT64)PciExpressGetBase() +
                                 Cfg(0, Device, Function, PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET),
                             1, &Secondary);
    S3BootScriptSaveMemWrite(S3BootScriptWidthUint8,
                             (UINT64)PciExpressGetBase() +
                                 Cfg(0, Device, Function, PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET),
                             1, &Secondary);
    Register = SetLinkAspm(Secondary, 0, 0, Request.Aspm & PCIE_ASPM_REQUEST_MASK);
    if (Register != 0) RecordByte(Cfg(Secondary, 0, 0, Register));
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LinkPowerEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  EFI_HANDLE Handle = NULL;
  return gSmst->SmiHandlerRegister(PcieAspmHandler, &gPcieAspmSmmCommGuid, &Handle);
}
