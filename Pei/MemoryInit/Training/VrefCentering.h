/** @file
  The margin-centring layer after the basic training: receiver offsets, the
  write and read Vref centring over several timing points, the rank margins
  with their summary and the final margin check.
**/
#pragma once
#include "Training/Training.h"

// ---- Receiver offsets (ReceiverOffset.cpp) -------------------------------------------------
// The read Vref code of a receiver-response plateau's middle: half of Mid, rounded away from 0.
INT8 ReadVrefFromReceiverMid(INT8 Mid);
// A receiver's offset from its sweep (settings 1-15; 0 = never seen): between the
// last 1 and the first 0; 15 when it never read 0, 0 when it never read 1.
UINT8 CenterReceiverOffset(UINT8 FirstZero, UINT8 LastOne);

// ---- Vref centring (VrefCentering.cpp) -----------------------------------------------------
// Centres the read Vref of every byte (PerRank: per rank, then every bit) over
// one or three read-timing points; returns the status of the final reset of
// the read timing.
UINT32 CenterReadVref2D(MEMORY_INIT_CONTEXT *Context, UINT32 *MarginArray, UINT8 ChannelMask, BOOLEAN PerRank,
                        BOOLEAN ResetBits, UINT8 LoopCount, BOOLEAN MultiPoint);
// The write Vref per channel (DDR3, LPDDR3) or per device of one rank (DDR4)
// over three write-timing points.
UINT32 CenterWriteVrefPerChannel(MEMORY_INIT_CONTEXT *Context);
UINT32 CenterWriteVrefPerDevice(MEMORY_INIT_CONTEXT *Context, UINT32 *MarginArray, UINT8 ChannelMask, UINT8 RankBit);
// The rounded weighted mean a 2D centring moves by: (Sum + sign(Sum) x Weights x 10) / (Weights x 20).
INT32 WeightedCentreShift(INT32 Sum, INT32 Weights);

// ---- Rank margins and the final check (RankMargins.cpp, FinalMarginCheck.cpp) --------------
// Raises Requirement[0] and [1] of a parameter's working row by Amount, saturating at 0xFFFF.
VOID RaiseMarginRequirement(MEMORY_INIT_CONTEXT *Context, UINT8 ParamId, UINT16 Amount);
// The sides whose rank margins (byte 0 of the result array) are at or below their
// final-check thresholds: bit 0 read (parameters 1, 4), bit 1 write (2, 5).
UINT8 FindFailingMarginGroups(MEMORY_INIT_CONTEXT *Context);
