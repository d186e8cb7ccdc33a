/** @file
  Controller-hub identity, register access (sideband window, sideband messages
  through P2SB, PMC bases, LPC decode ranges, PSF function disables, root-port
  numbering) and GPIO pad output.

  Every image that links this library has its own identity caches.
**/
#pragma once
#include <PiPei.h>

#include <Register/AddressMap.h>
#include <Register/P2sbRegs.h>
#include <Register/PchPciDevices.h>
#include <Register/PchSidebandPorts.h>

// Sideband address of port Pid, register Offset.
constexpr UINT32 PchSidebandAddress(UINT8 Pid, UINT16 Offset) {
  return AddressMap::kPchSidebandBase + (UINT32)Pid * AddressMap::kPchSidebandPortStride + Offset;
}

// Identity values.
#define PCH_SERIES_HIGH_END 1u
#define PCH_SERIES_LOW_POWER 2u
#define PCH_SERIES_UNKNOWN 3u
#define PCH_GENERATION_1 1u
#define PCH_GENERATION_2 2u
#define PCH_GENERATION_UNKNOWN 3u
#define PCH_STEPPING_UNKNOWN 0x41u

// Sideband message opcodes.
#define SBI_MEMORY_READ ((UINT32)P2sbRegs::kSbiMemoryRead)
#define SBI_MEMORY_WRITE ((UINT32)P2sbRegs::kSbiMemoryWrite)
#define SBI_CONFIG_READ ((UINT32)P2sbRegs::kSbiConfigRead)
#define SBI_CONFIG_WRITE ((UINT32)P2sbRegs::kSbiConfigWrite)
#define SBI_PRIVATE_CONTROL_READ ((UINT32)P2sbRegs::kSbiPrivateControlRead)
#define SBI_PRIVATE_CONTROL_WRITE ((UINT32)P2sbRegs::kSbiPrivateControlWrite)
#define SBI_GPIO_LOCK_UNLOCK ((UINT32)P2sbRegs::kSbiGpioLockUnlock)
// Reads of the busy bit before a message gives up.
#define SBI_BUSY_POLL_LIMIT 0x0FFFFFFFu

// ---- Identification (cached on first use) --------------------------------------
UINT32 EFIAPI GetPchSeries(VOID);
UINT32 EFIAPI GetPchGeneration(VOID);
UINT32 EFIAPI GetPchSteppingCode(VOID);
UINT32 EFIAPI GetPcieRootPortCount(VOID);
UINT32 EFIAPI GetSataPortCount(VOID);
UINT32 EFIAPI GetUsb3PortCount(VOID);
UINT32 EFIAPI GetRootPortControllerCount(VOID);
BOOLEAN EFIAPI IsLowPower(VOID);   // the low-power series
BOOLEAN EFIAPI IsHighEnd(VOID);    // the high-end series

// ---- Sideband registers ---------------------------------------------------------
// Size 1, 2 or 4; anything else, or an Offset not a multiple of Size, is refused
// with EFI_INVALID_PARAMETER before any register is touched.
EFI_STATUS EFIAPI SidebandRead(UINT8 Pid, UINT16 Offset, UINT32 Size, VOID *Data);
EFI_STATUS EFIAPI SidebandWrite(UINT8 Pid, UINT16 Offset, UINT32 Size, UINT32 Data);
EFI_STATUS EFIAPI SidebandAndThenOr32(UINT8 Pid, UINT16 Offset, UINT32 AndData, UINT32 OrData);
EFI_STATUS EFIAPI SidebandAndThenOr8(UINT8 Pid, UINT16 Offset, UINT8 AndData, UINT8 OrData);
// A 32-bit sideband read whose refusal reads as 0.
UINT32 EFIAPI SidebandRead32(UINT8 Pid, UINT16 Offset);
// Sets Bits in a 32-bit sideband register (read, then write).
EFI_STATUS EFIAPI SidebandOr32(UINT8 Pid, UINT16 Offset, UINT32 Bits);

// ---- Sideband messages through P2SB ---------------------------------------------
EFI_STATUS EFIAPI SendSidebandMessage(UINT8 Pid, UINT32 Opcode, UINT64 Offset, UINT8 Fid, UINT32 *Data,
                                      UINT8 *Response);
EFI_STATUS EFIAPI ReadRootPortConfigBySideband(UINT32 Port, UINT32 *Data);
UINT8 EFIAPI GetRootPortLaneConfig(UINT32 Controller);

// ---- P2SB visibility -------------------------------------------------------------
EFI_STATUS EFIAPI ReadP2sbTimerConfig(UINT8 *Value);
// P2sbBase: the function's configuration space as a PCI Express window offset.
VOID EFIAPI UnhideP2sb(UINTN P2sbBase, BOOLEAN *WasVisible OPTIONAL);

// ---- Power management and ACPI ---------------------------------------------------
EFI_STATUS EFIAPI SetAcpiIoBase(UINT16 Address);
EFI_STATUS EFIAPI GetAcpiIoBase(UINT16 *Address);
EFI_STATUS EFIAPI SetPwrmBase(VOID);
EFI_STATUS EFIAPI GetPwrmBase(UINT32 *Address);
BOOLEAN EFIAPI IsWakeFromS3OrS4(VOID);
EFI_STATUS EFIAPI GetEventTimerBase(UINT32 *Base);

// ---- LPC generic I/O decode ranges --------------------------------------------------
// Range[i]: base in bits 0-15, length in bytes in bits 16-30, enable in bit 31.
EFI_STATUS EFIAPI GetLpcDecodeRanges(UINT32 Range[4]);
EFI_STATUS EFIAPI AddLpcDecodeRange(UINT16 Base, UINT16 Length);

// ---- PSF function disables ----------------------------------------------------------
EFI_STATUS EFIAPI DisablePsf3Function(UINT32 Index);
EFI_STATUS EFIAPI EnableMeFunctionOnPsf(UINT32 Index);
EFI_STATUS EFIAPI DisableMeFunctionOnPsf(UINT32 Index);
EFI_STATUS EFIAPI DisablePsf2Function(UINT32 Index);
EFI_STATUS EFIAPI DisableFixedPsf1Function(VOID);
UINT32 EFIAPI GetRootPortPsfRegister(UINT32 Port);
EFI_STATUS EFIAPI DisableRootPortOnPsf(UINT32 Port);

// ---- Root-port numbering --------------------------------------------------------------
typedef struct {
  UINT8 Device;
  UINT8 PortId;
  UINT8 FirstPort;
} ROOT_PORT_CONTROLLER;
extern const ROOT_PORT_CONTROLLER gRootPortControllers[6];
EFI_STATUS EFIAPI GetRootPortDeviceFunction(UINT32 Port, UINT32 *Device, UINT32 *Function);
UINT32 EFIAPI GetRootPortConfigBase(UINT32 Port);

// ---- GPIO pads --------------------------------------------------------------------------
// Bits 24-31 the series the id is meant for, 16-23 the group index, 0-15 the pad.
typedef UINT32 GPIO_PAD_ID;
#define GPIO_PAD_ID_OF(Series, Group, Pad) (((UINT32)(Series) << 24) | ((UINT32)(Group) << 16) | (UINT32)(Pad))

typedef struct {
  UINT32 PortId;
  UINT32 OwnershipOffset;
  UINT32 OtherOffsets[11];   // registers this library never touches
  UINT32 PadConfigOffset;
  UINT32 PadCount;
} GPIO_GROUP_ROW;
static_assert(sizeof(GPIO_GROUP_ROW) == 15 * 4, "a group row is fifteen UINT32");

CONST GPIO_GROUP_ROW *EFIAPI GetGpioGroupTable(UINT32 *GroupCount);
UINT32 EFIAPI GetGpioMinGroupId(VOID);
UINT32 EFIAPI GetGpioMaxGroupId(VOID);
BOOLEAN EFIAPI IsGpioPadValid(GPIO_PAD_ID Pad);
EFI_STATUS EFIAPI GetGpioPadOwnership(GPIO_PAD_ID Pad, UINT32 *Owner);
BOOLEAN EFIAPI IsGpioPadHostOwned(GPIO_PAD_ID Pad);
VOID EFIAPI SetGpioPadOutput(GPIO_PAD_ID Pad, UINT32 Level);
EFI_STATUS EFIAPI GpioSetOutputLevel(GPIO_PAD_ID Pad, UINT32 Level);
