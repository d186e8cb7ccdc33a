/** @file
  The AHCI host controller (ABAR in BAR 5 of the SATA function): the generic
  host registers, the per-port registers at 0x100 + 0x80 x port, and the
  layouts of the command header, the command table and the received-FIS area.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace AhciRegs {
// PCI configuration of an AHCI function.
constexpr UINT32 kCfgSubClass = 0x0A;
constexpr UINT32 kCfgBaseClass = 0x0B;
constexpr UINT32 kCfgAbar = 0x24;  // BAR 5
constexpr UINT32 kAbarMask = 0xFFFFFFF0u;
constexpr UINT8 kBaseClassStorage = 0x01;
constexpr UINT8 kSubClassRaid = 0x04;
constexpr UINT8 kSubClassSata = 0x06;
constexpr UINT32 kAbarSize = 0x800;

// Generic host control.
constexpr UINT32 kCap = 0x00;
constexpr UINT32 kGhc = 0x04;
constexpr UINT32 kIs = 0x08;
constexpr UINT32 kPi = 0x0C;
constexpr UINT32 kCapSclo = BIT24;  // command-list override supported
constexpr UINT32 kCapSss = BIT27;   // staggered spin-up supported
constexpr UINT32 kGhcAe = BIT31;    // AHCI enable

// Port registers (offsets from the port's block).
constexpr UINT32 kPortBase = 0x100;
constexpr UINT32 kPortSize = 0x80;
constexpr UINT32 kPxClb = 0x00;
constexpr UINT32 kPxClbu = 0x04;
constexpr UINT32 kPxFb = 0x08;
constexpr UINT32 kPxFbu = 0x0C;
constexpr UINT32 kPxIs = 0x10;
constexpr UINT32 kPxIe = 0x14;
constexpr UINT32 kPxCmd = 0x18;
constexpr UINT32 kPxTfd = 0x20;
constexpr UINT32 kPxSsts = 0x28;
constexpr UINT32 kPxSctl = 0x2C;
constexpr UINT32 kPxSerr = 0x30;
constexpr UINT32 kPxCi = 0x38;
constexpr UINT32 PortRegister(UINT32 Port, UINT32 Register) { return kPortBase + kPortSize * Port + Register; }

constexpr UINT32 kCmdSt = BIT0;
constexpr UINT32 kCmdSud = BIT1;
constexpr UINT32 kCmdClo = BIT3;
constexpr UINT32 kCmdFre = BIT4;
constexpr UINT32 kCmdFr = BIT14;
constexpr UINT32 kCmdCr = BIT15;
constexpr UINT32 kCmdAlpe = BIT26;
constexpr UINT32 kCmdIccMask = 0xF0000000u;
constexpr UINT32 kCmdIccActive = 0x10000000u;
constexpr UINT32 kCmdHostBits = 0x03000000u;  // bits 24-25, cleared before a command

constexpr UINT32 kTfdErr = BIT0;
constexpr UINT32 kTfdDrq = BIT3;
constexpr UINT32 kTfdBsy = BIT7;
constexpr UINT32 kTfdStatusMask = 0xFF;
constexpr UINT32 kTfdNoDevice = 0x7F;  // status byte while no device answered yet

constexpr UINT32 kSstsDetMask = 0xF;
constexpr UINT32 kSstsDetPresent = 3;  // device present and communication up
constexpr UINT32 kSctlDetMask = 0xF;
constexpr UINT32 kSctlDetReset = 1;    // COMRESET while set
constexpr UINT32 kSctlKeep = 0x300;    // what a port keeps of SCTL before a reset (IPM)

// Command header (32 bytes, slot 0 at PxCLB).
constexpr UINT32 kHeaderFlags = 0x00;      // dword 0: CFL 0-4, W bit 6, PMP 12-15, PRDTL 16-31
constexpr UINT32 kHeaderByteCount = 0x04;  // PRDBC
constexpr UINT32 kHeaderTable = 0x08;      // CTBA, CTBAU at 0x0C
constexpr UINT32 kHeaderWrite = BIT6;
constexpr UINT32 kHeaderPmpShift = 12;
constexpr UINT32 kHeaderPrdtlShift = 16;
constexpr UINT32 kHeaderSize = 32;

// Command table: the command FIS at 0, the PRDT at 0x80 (16 bytes an entry).
constexpr UINT32 kTableFis = 0x00;
constexpr UINT32 kTableFisSize = 64;
constexpr UINT32 kTablePrdt = 0x80;
constexpr UINT32 kPrdDataBase = 0x00;
constexpr UINT32 kPrdByteCount = 0x0C;  // DBC: bytes - 1 in bits 0-21, interrupt bit 31
constexpr UINT32 kPrdInterrupt = BIT31;

// Received-FIS area.
constexpr UINT32 kRfisPioSetup = 0x20;
constexpr UINT32 kRfisD2h = 0x40;
constexpr UINT32 kRfisSize = 0x100;

// FIS types and the register FIS fields.
constexpr UINT8 kFisH2d = 0x27;
constexpr UINT8 kFisD2h = 0x34;
constexpr UINT8 kFisPioSetup = 0x5F;
constexpr UINT8 kFisCommandBit = 0x80;  // byte 1: this FIS carries a command
constexpr UINT32 kH2dLength = 5;        // dwords
constexpr UINT8 kDeviceLba = 0xE0;
}  // namespace AhciRegs
