/** @file
  The channel timing layer: the precharge/activate, power-down and turnaround
  registers of each channel with their pass-record copies, the timing-field
  writer the training steps adjust them with, the DRAM reset and mode-register
  initialization, the command rate and the read-latency registers.
**/
#pragma once
#include "Optimizer/Electrical.h"
#include "Training/Training.h"

// A word of the channel's selected timing set (TimingProfile; an unknown profile reads set 0).
inline UINT16 SelectedTiming(CONST MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT32 Word) {
  UINT8 Profile = Cfg8(Context, MEMCFG_TIMING_PROFILE);
  return Context->Outputs.Channel[Channel].Timing[Profile < MRC_PROFILES ? Profile : 0][Word];
}
inline UINT32 SelectedTck(CONST MEMORY_INIT_CONTEXT *Context, UINT8 Channel) {
  return SelectedTiming(Context, Channel, TIMING_TCK_LOW) | (UINT32)SelectedTiming(Context, Channel, TIMING_TCK_HIGH) << 16;
}

// ---- Channel timing and turnaround registers (ChannelTimings.cpp) -------------------------
VOID ProgramChannelTimings(MEMORY_INIT_CONTEXT *Context);
VOID ProgramPrechargeActivateTimings(MEMORY_INIT_CONTEXT *Context, UINT8 Channel);
VOID ProgramTurnarounds(MEMORY_INIT_CONTEXT *Context, UINT8 Channel);
VOID WriteTurnarounds(MEMORY_INIT_CONTEXT *Context, UINT8 Channel);
VOID ProgramPowerDownTimings(MEMORY_INIT_CONTEXT *Context, UINT8 Channel);
// Kind 8 lengthens the read turnarounds by Adder, kind 9 the write turnarounds; other kinds do nothing.
VOID AdjustTurnaroundsForDimm(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Kind, UINT8 Adder);
VOID UpdateTurnaroundMaxima(MEMORY_INIT_CONTEXT *Context);
UINT8 GetPowerDownExitClocks(UINT32 MemoryType, UINT32 DataRate, UINT8 Value);

// Timing-field kinds of SetTimingField.
enum {
  TIMING_FIELD_RR_RANK = 0, TIMING_FIELD_RR_DIMM = 1, TIMING_FIELD_WW_RANK = 2, TIMING_FIELD_WW_DIMM = 3,
  TIMING_FIELD_RW_RANK = 4, TIMING_FIELD_RW_DIMM = 5, TIMING_FIELD_WR_RANK = 6, TIMING_FIELD_WR_DIMM = 7,
  TIMING_FIELD_RW_GAP = 8, TIMING_FIELD_ODT_GAP = 9, TIMING_FIELD_RX_START = 10, TIMING_FIELD_RX_LENGTH = 11,
  TIMING_FIELD_ROUND_TRIP = 12, TIMING_FIELD_RR_GROUP = 13, TIMING_FIELD_WR_SAME = 14, TIMING_FIELD_WR_OTHER = 15,
  TIMING_FIELD_RW_SAME = 16, TIMING_FIELD_RW_OTHER = 17, TIMING_FIELD_KINDS = 18
};
// Byte selects the lane of kinds 10 and 11 (MRC_BYTES or more: every byte of the
// channel); RankMask the ranks of kind 12. UpdateImage also writes the pass-record
// copy (and the latency record for kind 12); without it only the register moves.
VOID SetTimingField(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Byte, UINT8 Kind, INT8 Value,
                    BOOLEAN UpdateImage, UINT8 RankMask);
// The current value of a per-channel field kind as its copy holds it (kinds 0-9 and 13-17).
INT8 GetTimingField(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Kind);

// ---- Receive window and timing shifts (ReceiveWindow.cpp) --------------------------------
// Lane 0x6C's receive window from each byte's earliest and latest receive enable.
VOID ProgramReceiveWindow(MEMORY_INIT_CONTEXT *Context);
// Lane 0x6C's strobe range from each byte's largest read strobe delay.
VOID ProgramStrobeRange(MEMORY_INIT_CONTEXT *Context);
// Moves the clock (and with it the data timings) of the selected ranks by Offset
// from their trained values, registers only, then reloads the mode registers;
// an Offset of 0 puts them back.
VOID ShiftRankClockTiming(MEMORY_INIT_CONTEXT *Context, UINT8 ChannelMask, UINT8 RankMask, INT8 Offset);
// Moves every command and control group of each channel by its offset from the trained values, registers only;
// a channel's offset of 0 puts its trained values back.
VOID ShiftCommandTimings(MEMORY_INIT_CONTEXT *Context, UINT8 RankMask, CONST INT8 Offsets[MRC_CHANNELS]);

// ---- DRAM reset and mode registers (DramReset.cpp) ----------------------------------------
VOID PerformDramReset(MEMORY_INIT_CONTEXT *Context);
UINT32 ResetLpddrDram(MEMORY_INIT_CONTEXT *Context);

// ---- Read latencies, lane reset, command rate (Latency.cpp) -----------------------------
VOID ProgramIoLatency(MEMORY_INIT_CONTEXT *Context, UINT8 Channel);
VOID ProgramRoundTripLatency(MEMORY_INIT_CONTEXT *Context, UINT8 Channel);
VOID SetChannelCommandRate(MEMORY_INIT_CONTEXT *Context, UINT8 Channel, UINT8 Adder);

// ---- DDR I/O initialization (DdrIoInit.cpp) -------------------------------------------
// The nearest sum of two entries of the compensation table to X, as i x 8 + j.
UINT8 ComputeCompensationCode(INT32 X);
VOID ApplyTerminationCompensation(MEMORY_INIT_CONTEXT *Context);

// The electrical routines it uses (memory voltage, termination-derived Vref,
// comp targets, impedances) are declared in Electrical.h.

// ---- Write leveling (WriteLeveling.cpp) ---------------------------------------------------
// The write/read tests that put each byte in its clock cycle (0, 1 when no
// consistent cycle, 8 when a rank cannot be aligned), then BalanceRankTimings
// and a DRAM re-initialization.
UINT32 AlignWriteCycles(MEMORY_INIT_CONTEXT *Context);
// Aligns the ranks of each DIMM, keeps their timings in range and widens the write turnarounds; returns 0.
UINT32 BalanceRankTimings(MEMORY_INIT_CONTEXT *Context);

// ---- MPR reads (ReadTraining.cpp) ---------------------------------------------------------
// One MPR read test on the channels of Mask (Start: the test-start value, 1 or
// 5); Pass gets per channel the bytes whose feedback read 1.
VOID RunMprTest(MEMORY_INIT_CONTEXT *Context, UINT8 Mask, UINT32 Start, UINT16 Pass[MRC_CHANNELS]);

// ---- Turnaround optimization (Turnarounds.cpp) ----------------------------------------------
// Sweeps a timing-field kind from its safe value towards the shorter end and
// keeps, per channel (per byte for kinds 10 and 11), the last value whose
// margins on Tests stay at 90 % of the starting ones, moved back by Guard.
// 1 when no channel qualifies, Stop <= Start, or a byte has no window at the
// start; otherwise the status of a failing search.
UINT32 SweepTimingField(MEMORY_INIT_CONTEXT *Context, UINT8 Kind, UINT8 *Tests, UINT8 TestCount, INT8 Start, INT8 Stop,
                        UINT8 LoopCount, UINT32 *MarginArray, INT8 *Offsets, UINT8 OffsetCount, UINT8 Rank,
                        UINT8 RankMask, UINT8 Guard);
