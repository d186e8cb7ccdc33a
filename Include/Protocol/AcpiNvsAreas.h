/** @file
  The three ACPI NVS areas the ACPI code shares with SMM (boot-services
  protocols whose first member points to the area). Their layouts belong to
  the ACPI code; the bytes written at ACPI enable are named here. GUIDs and
  area sizes are our choice.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

typedef struct {
  UINT8 *Area;
} ACPI_NVS_AREA_PROTOCOL;
typedef ACPI_NVS_AREA_PROTOCOL ACPI_NVS_AREA1_PROTOCOL;
typedef ACPI_NVS_AREA_PROTOCOL ACPI_NVS_AREA2_PROTOCOL;
typedef ACPI_NVS_AREA_PROTOCOL ACPI_NVS_AREA3_PROTOCOL;

#define ACPI_NVS_AREA_SIZE 0x100

// Area 1 and 2: the operating system owns the platform (set at ACPI enable).
#define ACPI_NVS_AREA1_OS_HANDOFF 0x0F
#define ACPI_NVS_AREA2_OS_HANDOFF 0x68
// Area 3: the handoff flag and the integrated-graphics fields.
#define ACPI_NVS_AREA3_OS_HANDOFF 0x7A
#define ACPI_NVS_AREA3_GFX_LEGACY_ROM 0x05
#define ACPI_NVS_AREA3_GFX_10 0x10
#define ACPI_NVS_AREA3_GFX_15 0x15
#define ACPI_NVS_AREA3_GFX_DEVICE_IDS 0x16  // five UINT32
#define ACPI_NVS_AREA3_GFX_80 0x80

inline EFI_GUID gAcpiNvsArea1ProtocolGuid = {
    0x2e4f7a90, 0x3c15, 0x4b62, {0x8d, 0x07, 0xa4, 0x19, 0x6e, 0xf2, 0x58, 0xc3}};
inline EFI_GUID gAcpiNvsArea2ProtocolGuid = {
    0x5d8b1c46, 0xa2e7, 0x4f90, {0xb1, 0x3c, 0x07, 0x6d, 0xe5, 0x82, 0x9a, 0x14}};
inline EFI_GUID gAcpiNvsArea3ProtocolGuid = {
    0x96c03e5b, 0x47d1, 0x4e28, {0xa5, 0x6f, 0xe3, 0x20, 0x1b, 0x8c, 0x74, 0x0d}};
