/** @file
  PD_REGISTER_ACCESS_PROTOCOL (SMM): the per-port registers of any
  power-delivery controller of the table, by controller index and port,
  whatever the controller's register map. A controller index at or beyond
  the count gives EFI_INVALID_PARAMETER, a port above 1 on a two-port
  controller EFI_UNSUPPORTED, both without a transfer.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// Defined with the controller access routines of the EC access library.
struct PD_CONTROLLER_RECORD;

typedef EFI_STATUS(EFIAPI *PD_READ_PORT_UINT32)(UINT8 Ctrl, UINT8 Port, UINT32 *Value);
typedef EFI_STATUS(EFIAPI *PD_READ_PORT_UINT8)(UINT8 Ctrl, UINT8 Port, UINT8 *Value);
typedef EFI_STATUS(EFIAPI *PD_PORT_COMMAND)(UINT8 Ctrl, UINT8 Port);
typedef UINTN(EFIAPI *PD_GET_CONTROLLER_COUNT)(VOID);
typedef PD_CONTROLLER_RECORD *(EFIAPI *PD_GET_CONTROLLER_RECORDS)(VOID);

// Port status bits callers use.
#define PD_PORT_STATUS_SOURCE_BIT8 BIT8
#define PD_PORT_STATUS_CONNECTED_BIT10 BIT10

typedef struct {
  PD_READ_PORT_UINT32 ReadPortStatus;       // 4 bytes
  PD_READ_PORT_UINT8 ReadPortStatusByte;    // 1 byte
  PD_READ_PORT_UINT32 ReadPowerObject;      // 4 bytes
  PD_READ_PORT_UINT32 ReadPortData;         // 4 bytes
  PD_PORT_COMMAND IssueCommand0A;           // command 10
  PD_PORT_COMMAND IssueCommand0B;           // command 11
  PD_GET_CONTROLLER_COUNT GetControllerCount;
  PD_GET_CONTROLLER_RECORDS GetControllerTable;
} PD_REGISTER_ACCESS_PROTOCOL;

inline EFI_GUID gPdRegisterAccessProtocolGuid = {
    0x9b48be80, 0x57be, 0x47d3, {0xb2, 0x51, 0x00, 0xdf, 0x2c, 0xac, 0xbb, 0xb1}};
