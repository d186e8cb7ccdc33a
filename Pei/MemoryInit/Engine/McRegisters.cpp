/** @file
  Counted access to the memory controller's registers, the tick delays, the
  controller hand-shakes and the read-back of the running memory clock. All of
  it goes through the host services, so the engine runs on any host.
**/
#include "Engine/MemoryInitContext.h"

#include <Register/HpetRegs.h>
#include <Register/MchBarRegs.h>

using namespace MchBarRegs;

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
    for (UINT32 Read = 0; Read < (Ticks + 1) / 2; Read++) MchBarRead32(Context, kTestLaneErrors);
    return;
  }
  // The counter reads are bounded too: a timer that does not decode (all
  // ones) or stands still must not hold the boot. A read takes well over one
  // tick, so Ticks reads are ample for any delay a running timer serves.
  MI_MMIO_READ32 Read = Context->Inputs.HostServices->MmioRead32;
  UINT32 Counter = Context->Inputs.EventTimerBase + HpetRegs::kMainCounter;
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
  MchBarWrite32(Context, kMcUpdate, MchBarRead32(Context, kMcUpdate) | kMcUpdatePending);
  UINT64 Limit = GetTimeStamp(Context) + MC_POLL_LIMIT;
  for (;;) {
    if ((MchBarRead32(Context, kMcUpdate) & kMcUpdatePending) == 0) {
      DelayTicks(Context, 240);
      return 0;
    }
    if (GetTimeStamp(Context) >= Limit) return 1;
  }
}

VOID PulseMcControl(MEMORY_INIT_CONTEXT *Context) {
  MchBarWrite32(Context, kMcControl, kMcControlOption | kMcControlRequest);
  DelayTicks(Context, 24);
}

UINT32 RequestMcControlAndWait(MEMORY_INIT_CONTEXT *Context) {
  UINT64 Limit = GetTimeStamp(Context) + MC_POLL_LIMIT;
  MchBarWrite32(Context, kMcControl, kMcControlRequest);
  for (;;) {
    if ((MchBarRead32(Context, kMcStatus) & kMcStatusBusy) == 0) return 0;
    if (GetTimeStamp(Context) >= Limit) return 1;
  }
}

UINT32 GetDataLaneReg60(UINT8 Channel, UINT8 Byte) { return DataLane(Channel, Byte, kDataLaneModeRegisters); }
UINT32 GetDataLaneReg68(UINT8 Channel, UINT8 Byte) { return DataLane(Channel, Byte, kDataLaneCompOffsets); }
UINT32 GetDataLaneReg6C(UINT8 Channel, UINT8 Byte) { return DataLane(Channel, Byte, kDataLaneRxControl); }
UINT32 GetDataLaneReg70(UINT8 Channel, UINT8 Byte) { return DataLane(Channel, Byte, kDataLaneControl); }
UINT32 GetDataLaneReg80(UINT8 Channel, UINT8 Byte) { return DataLane(Channel, Byte, kDataLaneTrainControl); }
UINT32 GetDataOffsetTrainReg(UINT8 Channel, UINT8 Byte) { return DataLane(Channel, Byte, kDataLaneTrainOffsets); }

VOID WriteRankPerBitReg3(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Rank, UINT8 Byte, UINT32 Value) {
  MchBarWrite32(Context, DataLane(Channel, Byte, DataLaneRxPerBit(Rank)), Value);
}

VOID BroadcastRankPerBitReg3(MEMORY_INIT_CONTEXT *Context, UINT8 Rank, UINT32 Value) {
  if (Rank != 0xFF) {
    MchBarWrite32(Context, kDataLaneBroadcast + DataLaneRxPerBit(Rank), Value);
    return;
  }
  for (UINT32 Each = 0; Each < 4; Each++) MchBarWrite32(Context, kDataLaneBroadcast + DataLaneRxPerBit(Each), Value);
}

UINT32 GetCurrentMemoryClock(MEMORY_INIT_CONTEXT *Context, UINT32 *ClockPeriod, UINT8 *Ratio,
                             UINT32 *ReferenceSelector, UINT8 *RatioMode) {
  UINT32 Request = MchBarRead32(Context, kClockRequest);
  UINT32 Current = MchBarRead32(Context, kClockCurrent);
  UINT32 Running = Current & kClockRatioMask;
  if (Context->Outputs.RatioExtension && (Current & kClockRatioHigh)) Running |= BIT4;
  UINT32 Selector = (Request >> kClockReferenceShift) & 1;
  UINT32 ReferenceHz = Cfg32(Context, MEMCFG_REFERENCE_CLOCK_HZ);
  if (ClockPeriod != NULL) *ClockPeriod = GetTckForRatio(Context, Running, Selector, ReferenceHz);
  if (Ratio != NULL) *Ratio = (UINT8)Running;
  if (ReferenceSelector != NULL) *ReferenceSelector = Selector;
  if (RatioMode != NULL) *RatioMode = (UINT8)((Current >> kClockHalfStepShift) & 1);
  return GetRateForRatio(Context, Running, Selector, ReferenceHz);
}
