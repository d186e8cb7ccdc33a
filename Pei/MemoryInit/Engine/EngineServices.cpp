/** @file
  The engine's tables: the 46 host services (44 from the platform, two of the
  pre-memory code), the nine exports handed back to the platform, and the
  small shared routines every step uses.
**/
#include "Engine/MemoryInitContext.h"
#include "MemoryMap/AddressDecode.h"
#include "MemoryMap/FinalSteps.h"
#include "Training/Training.h"

#include <Library/Addr32Lib.h>
#include <Library/SiliconPreMemLib.h>
#include <Register/AddressMap.h>

namespace {
// Fills export slot 3, so a platform that calls it gets 0.
UINT32 EFIAPI ExportReturnsZero(VOID) { return 0; }

// The engine ignores what function 7 returns; it does not return when it launches.
EFI_STATUS EFIAPI RunTxtAcmFunction7Wrapper(VOID) { return RunTxtAcmFunction7(); }

// Stores the low byte first, one byte at a time, so Offset needs no alignment: 0x12345678 becomes
// 78 56 34 12.
VOID Put32(UINT8 *Block, UINTN Offset, UINT32 Value) {
  for (UINTN I = 0; I < 4; I++) Block[Offset + I] = (UINT8)(Value >> (8 * I));
}
UINT32 Get32(CONST UINT8 *Block, UINTN Offset) {
  return (UINT32)Block[Offset] | ((UINT32)Block[Offset + 1] << 8) | ((UINT32)Block[Offset + 2] << 16) |
         ((UINT32)Block[Offset + 3] << 24);
}
template <class T> UINT32 Addr(T Function) { return PtrToAddr32(reinterpret_cast<CONST VOID *>(Function)); }
}  // namespace

BOOLEAN EFIAPI IsChannelPopulated(MEMORY_INIT_OUTPUTS *Outputs, UINT8 Channel) {
  if (Outputs == NULL || Channel >= MRC_CHANNELS) return FALSE;
  return Outputs->Channel[Channel].Status == 2;
}

// Inputs.HostServices must already point to a table, because the services are written through it.
// The port, time-stamp and post-code helpers below work only after this has run.
VOID InstallEngineServices(MEMORY_INIT_CONTEXT *Context, CONST UINT8 *SaPlatformConfig,
                           UINT8 *MemoryInitPlatformConfig) {
  // The order is the interface: a routine's index fixes its place in the platform block, so
  // IsChannelPopulated, at index 2, lands at MIPCFG_EXPORTS + 8.
  UINT32 Exports[MEMORY_INIT_EXPORT_COUNT] = {
      Addr(DecodeSystemAddress),   Addr(EncodeDramAddress),         Addr(IsChannelPopulated),
      Addr(ExportReturnsZero),     Addr(GetSetMarginParameter),     Addr(SignExtendBitField),
      Addr(UpdateChannelTimingOffset), Addr(UpdateRankParameter),   Addr(ProgramPowerThermalRegisters)};
  for (UINTN Slot = 0; Slot < MEMORY_INIT_EXPORT_COUNT; Slot++) {
    Put32(MemoryInitPlatformConfig, MIPCFG_EXPORTS + 4 * Slot, Exports[Slot]);
  }
  Context->Inputs.ConfigAddressPort =
      (UINT16)(SaPlatformConfig[MEMCFG_CONFIG_ADDRESS_PORT] | (SaPlatformConfig[MEMCFG_CONFIG_ADDRESS_PORT + 1] << 8));
  Context->Inputs.ConfigDataPort =
      (UINT16)(SaPlatformConfig[MEMCFG_CONFIG_DATA_PORT] | (SaPlatformConfig[MEMCFG_CONFIG_DATA_PORT + 1] << 8));
  // A policy without ports still reaches bus 0 through the standard pair.
  if (Context->Inputs.ConfigAddressPort == 0) Context->Inputs.ConfigAddressPort = AddressMap::kPciConfigAddressPort;
  if (Context->Inputs.ConfigDataPort == 0) Context->Inputs.ConfigDataPort = AddressMap::kPciConfigDataPort;
  Context->Inputs.CpuFamilyModel = GetCpuFamilyModel();
  Context->Inputs.CpuStepping = (UINT8)GetCpuStepping();
  // The policy holds 32-bit addresses; the engine's table holds callable pointers.
  VOID **Slots = reinterpret_cast<VOID **>(Context->Inputs.HostServices);
  // Treats the table as an array of pointers, so its leading members must keep the order of the
  // policy's 4-byte slots. A zero address becomes NULL.
  for (UINTN Slot = 0; Slot < MEMORY_INIT_PLATFORM_SERVICE_COUNT; Slot++) {
    UINT32 Address = Get32(MemoryInitPlatformConfig, MIPCFG_HOST_SERVICES + 4 * Slot);
    Slots[Slot] = Address != 0 ? Addr32ToPtr(Address) : NULL;
  }
  // These two do not come from the policy and are set by name once the platform's slots are
  // filled.
  Context->Inputs.HostServices->ProgramPrmrr = ProgramPrmrr;
  Context->Inputs.HostServices->RunTxtAcmFunction7 = RunTxtAcmFunction7Wrapper;
}

// Reflected CRC-32 with its table rebuilt on the stack at each call, so it needs no writable
// globals. The ASCII digits 123456789 give 0xCBF43926; a Length of 0 gives 0.
UINT32 ComputeCrc32(CONST VOID *Buffer, UINT32 Length) {
  UINT32 Table[256];
  for (UINT32 N = 0; N < 256; N++) {
    UINT32 C = N;
    for (UINTN K = 0; K < 8; K++) C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
    Table[N] = C;
  }
  CONST UINT8 *Bytes = (CONST UINT8 *)Buffer;
  UINT32 Crc = 0xFFFFFFFFu;
  for (UINT32 I = 0; I < Length; I++) Crc = Table[(Crc ^ Bytes[I]) & 0xFF] ^ (Crc >> 8);
  return Crc ^ 0xFFFFFFFFu;
}

// Checks from the controller inwards, so the status names the outermost part that is absent. Each
// index is tested before it is used; a Dimm out of range gives the same status as an unpopulated
// slot.
UINT32 CheckDimmPresent(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Dimm) {
  MEMORY_INIT_OUTPUTS *Out = &Context->Outputs;
  if (Out->ControllerStatus != 2) return MRC_CONTROLLER_ABSENT;
  if (Channel >= MRC_CHANNELS || Out->Channel[Channel].Status != 2) return MRC_CHANNEL_ABSENT;
  if (Dimm >= MRC_DIMMS || Out->Channel[Channel].Dimm[Dimm].Status != 2) return MRC_TYPE_NOT_ALLOWED;
  return MRC_SUCCESS;
}

VOID WritePostCode(MEMORY_INIT_CONTEXT *Context, UINT16 Code) {
  Context->Inputs.HostServices->WritePostCode(Context, Code);
}

UINT64 GetTimeStamp(MEMORY_INIT_CONTEXT *Context) { return Context->Inputs.HostServices->GetTimeStamp(Context); }

// The address port selects the register that the data port then returns, so no other configuration
// access may come between the two.
UINT32 PciCfgRead32(MEMORY_INIT_CONTEXT *Context, UINT8 Device, UINT8 Function, UINT16 Register) {
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  Host->IoWrite32(Context->Inputs.ConfigAddressPort, Host->GetPciCfgAddress(0, Device, Function, Register));
  return Host->IoRead32(Context->Inputs.ConfigDataPort);
}

VOID PciCfgWrite8(MEMORY_INIT_CONTEXT *Context, UINT8 Device, UINT8 Function, UINT16 Register, UINT8 Value) {
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  // The address port selects a whole dword and the data port's offset picks the byte: register
  // 0xA2 is selected as 0xA0 and written at ConfigDataPort + 2.
  Host->IoWrite32(Context->Inputs.ConfigAddressPort, Host->GetPciCfgAddress(0, Device, Function, Register & ~3));
  Host->IoWrite8((UINT16)(Context->Inputs.ConfigDataPort + (Register & 3)), Value);
}

UINT32 PcieRead32(MEMORY_INIT_CONTEXT *Context, UINT8 Device, UINT8 Function, UINT16 Register) {
  MEMORY_INIT_HOST_SERVICES *Host = Context->Inputs.HostServices;
  // Until PcieBase is set, reads go to the default window.
  UINT32 Base = Context->Inputs.PcieBase != 0 ? Context->Inputs.PcieBase : AddressMap::kPciExpressBase;
  return Host->MmioRead32(Base + Host->GetPcieCfgOffset(0, Device, Function, Register));
}
