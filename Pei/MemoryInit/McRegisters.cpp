/** @file
  Counted access to the memory controller's registers, the tick delays, the
  controller hand-shakes and the read-back of the running memory clock. All of
  it goes through the host services, so the engine runs on any host.
**/
#include "MemoryInit.h"

// Bound of every register poll, in host time-stamp units.
#define MC_POLL_LIMIT 10000u

UINT32 MchBarRead32(MEMORY_INIT_CONTEXT *Context, UINT32 Offset) {
  Context->Outputs.RegisterReadCount++;
  return Context->Inputs.HostServices->MmioRead32(Context->Inputs.MchBarBase + Offset);
}

UINT64 MchBarRead64(MEMORY_INIT_CONTEXT *Context, UINT32 Offset) {
  Context->Outputs.RegisterReadCount++;
  return Context->Inputs.HostServices->MmioRead64(Context->Inputs.MchBarBase + Offset);
}

UINT32 MchBarWrite32(MEMORY_INIT_CONTEXT *Context, UINT32 Offset, UINT32 Value) {
  Context->Outputs.RegisterWriteCount++;
  Context->Inputs.HostServices->MmioWrite32(Context->Inputs.MchBarBase + Offset, Value);
  return Value;
}

UINT64 MchBarWrite64(MEMORY_INIT_CONTEXT *Context, UINT32 Offset, UINT64 Value) {
  Context->Outputs.RegisterWriteCount++;
  Context->Inputs.HostServices->MmioWrite64(Context->Inputs.MchBarBase + Offset, Value);
  return Value;
}

UINT8 MchBarWrite8(MEMORY_INIT_CONTEXT *Context, UINT32 Offset, UINT8 Value) {
  Context->Outputs.RegisterWriteCount++;
  Context->Inputs.HostServices->MmioWrite8(Context->Inputs.MchBarBase + Offset, Value);
  return Value;
}

VOID DelayTicks(MEMORY_INIT_CONTEXT *Context, UINT32 Ticks) {
  if (Ticks < 120) {
    // Short waits: each controller read takes about half a tick.
    for (UINT32 Read = 0; Read < (Ticks + 1) / 2; Read++) MchBarRead32(Context, 0x4340);
    return;
  }
  // The counter reads are bounded too: a timer that does not decode (all
  // ones) or stands still must not hold the boot. A read takes well over one
  // tick, so Ticks reads are ample for any delay a running timer serves.
  MI_MMIO_READ32 Read = Context->Inputs.HostServices->MmioRead32;
  UINT32 Counter = Context->Inputs.EventTimerBase + 0xF0;
  UINT32 Budget = Ticks + 1000;
  UINT32 Start = Read(Counter);
  UINT32 Target = Start + Ticks;
  UINT32 Now = Start;
  if (Target <= Start) {
    // The end lies past the counter's wrap: wait for the wrap, then for the end.
    while (Now >= Start && Budget-- != 0) Now = Read(Counter);
  }
  while (Now < Target && Budget-- != 0) Now = Read(Counter);
}

UINT32 RequestMcUpdateAndWait(MEMORY_INIT_CONTEXT *Context) {
  MchBarWrite32(Context, 0x5F08, MchBarRead32(Context, 0x5F08) | BIT8);
  UINT64 Limit = GetTimeStamp(Context) + MC_POLL_LIMIT;
  for (;;) {
    if ((MchBarRead32(Context, 0x5F08) & BIT8) == 0) {
      DelayTicks(Context, 240);
      return 0;
    }
    if (GetTimeStamp(Context) >= Limit) return 1;
  }
}

VOID PulseMcControl(MEMORY_INIT_CONTEXT *Context) {
  MchBarWrite32(Context, 0x5060, 0x10200);
  DelayTicks(Context, 24);
}

UINT32 RequestMcControlAndWait(MEMORY_INIT_CONTEXT *Context) {
  UINT64 Limit = GetTimeStamp(Context) + MC_POLL_LIMIT;
  MchBarWrite32(Context, 0x5060, 0x200);
  for (;;) {
    if ((MchBarRead32(Context, 0x5074) & BIT8) == 0) return 0;
    if (GetTimeStamp(Context) >= Limit) return 1;
  }
}

namespace {
UINT32 DataLaneRegister(UINT8 Channel, UINT8 Byte, UINT32 Register) {
  if (Byte >= 9) return 0x3000u + 0x100u * Channel + Register;
  return ((UINT32)(Channel + 2 * Byte) << 8) | Register;
}
}  // namespace

UINT32 GetDataLaneReg60(UINT8 Channel, UINT8 Byte) { return DataLaneRegister(Channel, Byte, 0x60); }
UINT32 GetDataLaneReg68(UINT8 Channel, UINT8 Byte) { return DataLaneRegister(Channel, Byte, 0x68); }
UINT32 GetDataLaneReg6C(UINT8 Channel, UINT8 Byte) { return DataLaneRegister(Channel, Byte, 0x6C); }
UINT32 GetDataLaneReg70(UINT8 Channel, UINT8 Byte) { return DataLaneRegister(Channel, Byte, 0x70); }
UINT32 GetDataLaneReg80(UINT8 Channel, UINT8 Byte) { return DataLaneRegister(Channel, Byte, 0x80); }
UINT32 GetDataOffsetTrainReg(UINT8 Channel, UINT8 Byte) { return DataLaneRegister(Channel, Byte, 0x7C); }

VOID WriteRankPerBitReg3(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Byte, UINT32 Value) {
  MchBarWrite32(Context, DataLaneRegister(Channel, Byte, 0x50u + 4u * Rank), Value);
}

VOID BroadcastRankPerBitReg3(MEMORY_INIT_CONTEXT *Context, UINT8 Rank, UINT32 Value) {
  if (Rank != 0xFF) {
    MchBarWrite32(Context, 0x3650u + 4u * Rank, Value);
    return;
  }
  for (UINT32 Each = 0; Each < 4; Each++) MchBarWrite32(Context, 0x3650u + 4u * Each, Value);
}

UINT32 GetCurrentMemoryClock(MEMORY_INIT_CONTEXT *Context, UINT32 *ClockPeriod, UINT8 *Ratio,
                             UINT32 *ReferenceSelector, UINT8 *RatioMode) {
  UINT32 Request = MchBarRead32(Context, 0x5E00);
  UINT32 Current = MchBarRead32(Context, 0x5E04);
  UINT32 Running = Current & 0xF;
  if (Context->Outputs.RatioExtension && (Current & BIT5)) Running |= BIT4;
  UINT32 Selector = (Request >> 4) & 1;
  UINT32 ReferenceHz = Cfg32(Context, MEMCFG_REFERENCE_CLOCK_HZ);
  if (ClockPeriod != NULL) *ClockPeriod = GetTckForRatio(Context, Running, Selector, ReferenceHz);
  if (Ratio != NULL) *Ratio = (UINT8)Running;
  if (ReferenceSelector != NULL) *ReferenceSelector = Selector;
  if (RatioMode != NULL) *RatioMode = (UINT8)((Current >> 8) & 1);
  return GetRateForRatio(Context, Running, Selector, ReferenceHz);
}
