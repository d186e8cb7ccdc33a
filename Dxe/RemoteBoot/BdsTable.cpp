/** @file
  The platform boot table's console paths, device lists and hooks, written
  before the driver's entry runs.
**/
#include "RemoteBoot.h"

#include <Library/BaseMemoryLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Protocol/PlatformBdsTable.h>

// Spells out device paths as raw bytes and, in a constructor, hands them to the platform boot
// table together with the hook functions. FillPlatformBdsTable locates the table and changes it in
// place. Some paths are copied into arrays inside the table, while others, and both lists, are
// passed as pointers into this module's static storage. FillLists builds those lists just before
// their addresses are stored, so a reader of the table sees them complete.
#define END_NODE 0x7F, 0xFF, 0x04, 0x00
#define PCI_ROOT 0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00
// The node stores the function before the device, the reverse of the argument order:
// PCI_NODE(0x1F, 0x6) ends in the bytes 0x06, 0x1F.
#define PCI_NODE(DEVICE, FUNCTION) 0x01, 0x01, 0x06, 0x00, FUNCTION, DEVICE
// Acpi(PNP<ID>,<UID>): the compressed EISA id of "PNP" and the product number.
#define ACPI_PNP(ID_LOW, ID_HIGH, UID) 0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, ID_LOW, ID_HIGH, UID, 0x00, 0x00, 0x00

namespace {

// UsbClass(0xFFFF,0xFFFF,0x03,0x01,0x01): any USB boot keyboard.
CONST UINT8 kUsbKeyboardPath[] = {0x03, 0x0F, 0x0B, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x01, 0x01, END_NODE};
CONST UINT8 kPs2KeyboardPath[] = {PCI_ROOT, PCI_NODE(0x1F, 0x0), ACPI_PNP(0x03, 0x03, 0x00), END_NODE};
CONST UINT8 kPs2KeyboardPath1[] = {PCI_ROOT, PCI_NODE(0x1F, 0x0), ACPI_PNP(0x03, 0x03, 0x01), END_NODE};
// PciRoot(0x0)/Pci(0x2,0x0)/AcpiAdr(0x80013400): the integrated graphics' panel.
CONST UINT8 kGraphicsConsolePath[] = {PCI_ROOT, PCI_NODE(0x02, 0x0), 0x02, 0x03, 0x08, 0x00,
                                      0x00, 0x34, 0x01, 0x80, END_NODE};
// Stops at the PCI function, whereas kGraphicsConsolePath goes on to one output below it. The
// console list takes this one and the table's GraphicsConsolePath array takes the other.
CONST UINT8 kGraphicsControllerPath[] = {PCI_ROOT, PCI_NODE(0x02, 0x0), END_NODE};
CONST UINT8 kSataControllerPath[] = {PCI_ROOT, PCI_NODE(0x17, 0x0), END_NODE};
CONST UINT8 kUsbControllerPath[] = {PCI_ROOT, PCI_NODE(0x14, 0x0), END_NODE};
CONST UINT8 kLanControllerPath[] = {PCI_ROOT, PCI_NODE(0x1F, 0x6), END_NODE};
// PciRoot(0x0)/Pci(0x1F,0x0)/Acpi(PNP0501,0x0)/Uart(115200,8,N,1)/VenPcAnsi().
CONST UINT8 kSerialConsolePath[] = {
    PCI_ROOT, PCI_NODE(0x1F, 0x0), ACPI_PNP(0x01, 0x05, 0x00),
    0x03, 0x0E, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x08, 0x01, 0x01,
    0x03, 0x0A, 0x14, 0x00, 0x53, 0x47, 0xC1, 0xE0, 0xBE, 0xF9, 0xD2, 0x11, 0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1,
    0x4D, END_NODE};

// These four arrays are copied whole into arrays in the table, so a size that drifted from the
// header's constant would overrun or underfill the destination. Paths passed by pointer need no
// such check.
static_assert(sizeof(kUsbKeyboardPath) == PLATFORM_BDS_USB_KEYBOARD_PATH_SIZE, "USB keyboard path");
static_assert(sizeof(kPs2KeyboardPath) == PLATFORM_BDS_PS2_KEYBOARD_PATH_SIZE, "PS/2 keyboard path");
static_assert(sizeof(kGraphicsConsolePath) == PLATFORM_BDS_GRAPHICS_CONSOLE_PATH_SIZE, "graphics console path");
static_assert(sizeof(kSerialConsolePath) == PLATFORM_BDS_SERIAL_CONSOLE_PATH_SIZE, "serial console path");

// Drops const only to fit the table's field types. The bytes behind the pointer are still const
// objects and must not be written.
EFI_DEVICE_PATH_PROTOCOL *Path(CONST UINT8 *Bytes) { return (EFI_DEVICE_PATH_PROTOCOL *)Bytes; }

// Filled when the table is (the paths are the driver's fixed data); each list ends with a NULL path.
BDS_CONSOLE_ENTRY mConsoleList[4];
// Room for two controllers and the terminator; another controller needs a larger array as well as
// a new line in FillLists.
BDS_CONNECT_ENTRY mConnectList[3];

VOID FillLists() {
  mConsoleList[0] = {Path(kGraphicsControllerPath), BDS_CONSOLE_OUTPUT};
  mConsoleList[1] = {Path(kPs2KeyboardPath), BDS_CONSOLE_INPUT};
  mConsoleList[2] = {Path(kPs2KeyboardPath1), BDS_CONSOLE_INPUT};
  mConsoleList[3] = {NULL, 0};
  mConnectList[0] = {Path(kSataControllerPath), 0};
  mConnectList[1] = {Path(kUsbControllerPath), 1};
  mConnectList[2] = {NULL, 0};
}

}  // namespace

extern "C" EFI_STATUS EFIAPI FillPlatformBdsTable(EFI_HANDLE, EFI_SYSTEM_TABLE *) {
  PLATFORM_BDS_TABLE_PROTOCOL *Table = NULL;
  EFI_STATUS Status = gBS->LocateProtocol(&gPlatformBdsTableProtocolGuid, NULL, (VOID **)&Table);
  if (EFI_ERROR(Status) || Table == NULL) return Status;
  CopyMem(Table->UsbKeyboardPath, kUsbKeyboardPath, sizeof(kUsbKeyboardPath));
  CopyMem(Table->Ps2KeyboardPath, kPs2KeyboardPath, sizeof(kPs2KeyboardPath));
  CopyMem(Table->GraphicsConsolePath, kGraphicsConsolePath, sizeof(kGraphicsConsolePath));
  FillLists();
  // From here on the table points at this module's own lists and path bytes, so they must stay
  // static and unchanged in meaning while the table is in use.
  Table->ConsoleList = mConsoleList;
  Table->ConnectList = mConnectList;
  Table->SataControllerPath = Path(kSataControllerPath);
  Table->LanControllerPath = Path(kLanControllerPath);
  CopyMem(Table->SerialConsolePath, kSerialConsolePath, sizeof(kSerialConsolePath));
  Table->CanProcessBootOptions = CanProcessBootOptions;
  Table->RegisterRemoteConsoleNotify = RegisterRemoteConsoleNotify;
  Table->BeforeConnect = BeforeConnect;
  Table->RunRemoteBootRequests = RunRemoteBootRequests;
  CopyGuid(&Table->HookSetGuid, &gRemoteBootHookSetGuid);
  Table->RegisterHotkeys = RegisterHotkeys;
  Table->ConsoleReady = ConsoleReady;
  Table->HookFlag1 = 1;
  Table->DispatchOptionRoms = DispatchOptionRoms;
  Table->HookFlag2 = 3;
  Table->ApplyOptionRomPolicy = ApplyOptionRomPolicy;
  Table->HookFlag3 = 1;
  Table->AfterSetupEntryCheck = AfterSetupEntryCheck;
  Table->ShowMeFirmwareWarnings = ShowMeFirmwareWarnings;
  return EFI_SUCCESS;
}
