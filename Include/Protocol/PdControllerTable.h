/** @file
  PD_CONTROLLER_TABLE_PROTOCOL (SMM): the USB-C power-delivery controllers the
  board carries, as PD_CONTROLLER_RECORDs in table order. The same GUID names
  the SMM communication handler that hands a copy of the table to DXE until
  the boot is ready to start an operating system, and marks in the
  boot-services database that the SMM table exists.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// Defined with the controller access routines of the EC access library.
struct PD_CONTROLLER_RECORD;

// EFI_NOT_FOUND when there is no table or it is empty; the table stays the
// producer's.
typedef EFI_STATUS(EFIAPI *PD_GET_CONTROLLER_TABLE)(UINTN *Count, PD_CONTROLLER_RECORD **Table);
// Frees the table and builds it again; EFI_OUT_OF_RESOURCES when it cannot.
typedef EFI_STATUS(EFIAPI *PD_REBUILD_CONTROLLER_TABLE)(VOID);
typedef struct {
  PD_GET_CONTROLLER_TABLE GetTable;
  PD_REBUILD_CONTROLLER_TABLE Rebuild;
} PD_CONTROLLER_TABLE_PROTOCOL;

#define PD_TABLE_COPY_SIGNATURE SIGNATURE_32('H', 'C', 'F', 'D')
// The communication payload: Count and Table (boot-services pool the
// receiver frees) are filled in.
typedef struct {
  UINT32 Signature;
  UINT8 Reserved[4];
  UINTN Count;
  PD_CONTROLLER_RECORD *Table;
} PD_TABLE_COPY_REQUEST;

inline EFI_GUID gPdControllerTableProtocolGuid = {
    0x52cbb288, 0xa15b, 0x4d71, {0x8e, 0xae, 0x15, 0x64, 0xf1, 0xd9, 0xa9, 0xf9}};
