// UsbcPortSmm's routines and state that tests reach directly.
#pragma once
#include <Uefi/UefiSpec.h>
#include <Library/PdControllerLib.h>
#include <Register/PdControllerRegs.h>

// UsbcPortFlags, mirrored to EC RAM 0xFF9 for the operating system.
#define USBC_PORT_SECOND_ENABLED 0x01u
#define USBC_PORT_SECOND_POWERED 0x02u
#define USBC_PORT_AUX_POWERED 0x04u
#define USBC_PORT_FIRST_ENABLED 0x08u
#define USBC_PORT_FIRST_POWERED 0x10u
#define USBC_PORT_AUX_ENABLED 0x20u
// What the port policy sets before the board's variant takes its part away.
#define USBC_PORT_ALL_ON 0xBFu

// UsbcPortFlags8Bit.
#define USBC_PORT8_ADDRESS_SET 0x01u
#define USBC_PORT8_POWERED 0x02u

// The board state UsbcPortSetup leaves (0 until it ran).
#define USBC_BOARD_STATE_UNSET 0u
#define USBC_BOARD_STATE_OTHER_CLASS 1u
#define USBC_BOARD_STATE_HIGH_CLASS 2u
#define USBC_BOARD_STATE_REGULAR_CLASS 3u

// Adapter classes that are no PCD value.
#define USBC_ADAPTER_CLASS_NONE 0xFFFFu   // the EC knows no adapter
#define USBC_ADAPTER_CLASS_UNKNOWN 0u     // the board names no source for it

// Controller commands and configuration values the policy writes.
#define USBC_COMMAND_PORT_OFF PdRegs::kCommandPortOff
#define USBC_COMMAND_PORT_ON PdRegs::kCommandPortOn
#define USBC_COMMAND_PORT_RELEASE 17u
#define USBC_CONFIG_PORT_ON PdRegs::kConfigPortOn
#define USBC_CONFIG_PORT_OFF PdRegs::kConfigPortOff
#define USBC_CONTROL_KEEP_POWER 0x01u

// Rounds of the alert loop per alert: what is still pending afterwards keeps
// the EC's line asserted and is served by the next alert.
#define USBC_ALERT_LOOP_ROUNDS 4u

#pragma pack(push, 1)
typedef struct {
  UINT16 EcAddress;
  UINT8 Value;
} USBC_EC_INIT_ENTRY;
#pragma pack(pop)
static_assert(sizeof(USBC_EC_INIT_ENTRY) == 3);
#define USBC_EC_INIT_ENTRIES 8u

// The state the tests look at.
struct USBC_PORT_STATE {
  UINT8 PortFlags;
  UINT8 PortFlags8Bit;
  UINT32 BoardState;
  UINT16 AdapterClass;
  const USBC_EC_INIT_ENTRY *InitTable;   // NULL: no table matched
  UINT8 SleepPolicy[3];
};
const USBC_PORT_STATE *UsbcPortState(VOID);

EFI_STATUS EFIAPI UsbcPortEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID EFIAPI UsbcAlertLoop(UINT8 Context);
VOID EFIAPI UsbcEcEventHandler(UINT8 Context);
VOID UsbcApplyPortPolicy(BOOLEAN AuxOn);
VOID UsbcPortOn(PD_CONTROLLER_RECORD *Record, UINT8 Port);
VOID UsbcPortOff(PD_CONTROLLER_RECORD *Record, UINT8 Port);
VOID UsbcPortRelease(PD_CONTROLLER_RECORD *Record, UINT8 Port);
VOID UsbcAuxPortOn(VOID);
VOID UsbcAuxPortOff(VOID);
VOID UsbcAuxPortDown(VOID);
VOID UsbcWriteEcInitTable(VOID);
VOID UsbcPortSetup(VOID);
VOID UsbcCountEventBits(UINT8 Bits);
// The adapter's class by the board's source (PCD 7) and the PCD values.
UINT16 UsbcReadAdapterClass(VOID);
