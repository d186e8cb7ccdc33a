/** @file
  What the simulator shows of the memory engine's own run: its flow, data
  rate and memory size, the memory-test flag and the rank margin summaries,
  taken from the engine's step hook.
**/
#include "PeiSummary.h"

#include <Devices/Memory/HostServices.h>
#include <Devices/Memory/MemoryBoard.h>
#include <MemoryInit.h>

#include <cstring>
#include <sstream>

namespace Host {

namespace {

// The rank margin summary of the engine's outputs (whole steps), as the last
// step query of the boot saw it: the engine hands its context to the
// platform's step query before every row, and the engine's public header
// reads what it has produced from it.
struct RankMarginCapture {
  bool Valid = false;
  uint8_t RankPresent[2] = {0, 0};
  uint8_t Rank[2][4][8] = {};
  uint8_t Byte0[2][4][8] = {};
};
RankMarginCapture gRankMargins;
// The memory-test-failed flag of the outputs, as the last step query saw it.
uint32_t gMemoryTestFlag = 0;

// The flow this boot's engine ran, its data rate and the memory it found, as
// the last step query saw them (taken again at every boot).
struct EngineCapture {
  bool Valid = false;
  uint32_t Flow = 0, DataRate = 0, TotalMb = 0;
};
EngineCapture gEngine;

void CaptureRankMargins(void *Context) {
  MEMORY_INIT_PROGRESS Progress;
  if (!MemoryInitReadProgress(Context, &Progress)) return;
  gEngine = {true, Progress.BootFlow, Progress.DataRate, Progress.TotalMemoryMb};
  gMemoryTestFlag = Progress.MemoryTestFailed;
  gRankMargins.Valid = false;
  for (uint32_t Channel = 0; Channel < 2; Channel++) {
    gRankMargins.RankPresent[Channel] = Progress.RankPresent[Channel];
    std::memcpy(gRankMargins.Rank[Channel], Progress.RankMargins[Channel], sizeof gRankMargins.Rank[Channel]);
    std::memcpy(gRankMargins.Byte0[Channel], Progress.Byte0Margins[Channel], sizeof gRankMargins.Byte0[Channel]);
    for (uint32_t Rank = 0; Rank < 4; Rank++) {
      for (uint8_t Value : gRankMargins.Byte0[Channel][Rank]) gRankMargins.Valid = gRankMargins.Valid || Value != 0;
    }
  }
}

// "<flow> flow, <rate> MT/s, <size> MB; " of the last boot the engine ran
// (then forgotten), or "" when it ran none since. A flow that left the PEI
// core without permanent memory did not complete, whatever it had reached:
// "<flow> flow stopped: no memory installed; ".
std::string TakeMemoryEngineText() {
  if (!gEngine.Valid) return "";
  static const char *const kFlows[] = {"cold", "warm", "S3", "fast"};
  std::ostringstream Out;
  Out << (gEngine.Flow < 4 ? kFlows[gEngine.Flow] : "?") << " flow";
  if (const PeiCore *Core = PeiCore::Current(); Core != nullptr && !Core->MemoryInstalled()) {
    Out << " stopped: no memory installed; ";
  } else {
    Out << ", " << gEngine.DataRate << " MT/s, " << gEngine.TotalMb << " MB; ";
  }
  gEngine = {};
  return Out.str();
}

// "; rank margins ch0r0 rt ..." of the ranks the engine trained, or "". Per
// channel and rank: byte 0's read timing, write timing, read Vref, write
// Vref, then the rank's command timing, receive enable and write DQ/DQS, each left/right.
std::string RankMarginText() {
  if (!gRankMargins.Valid) return "";
  std::ostringstream Out;
  bool First = true;
  for (uint32_t Channel = 0; Channel < 2; Channel++) {
    for (uint32_t Rank = 0; Rank < 4; Rank++) {
      if ((gRankMargins.RankPresent[Channel] & (1u << Rank)) == 0) continue;
      const uint8_t *B = gRankMargins.Byte0[Channel][Rank], *R = gRankMargins.Rank[Channel][Rank];
      Out << (First ? "; rank margins " : ", ") << "ch" << Channel << "r" << Rank << " rt " << int(B[0]) << "/"
          << int(B[1]) << " wt " << int(B[2]) << "/" << int(B[3]) << " rv " << int(B[4]) << "/" << int(B[5]) << " wv "
          << int(B[6]) << "/" << int(B[7]) << " cmd " << int(R[0]) << "/" << int(R[1]) << " re " << int(R[4]) << "/"
          << int(R[5]) << " wdq " << int(R[6]) << "/" << int(R[7]);
      First = false;
    }
  }
  return Out.str();
}

}  // namespace

void StartMemoryEngineCapture() {
  gRankMargins = {};
  gEngine = {};
  gMemoryTestFlag = 0;
  SetMemoryContextHook(CaptureRankMargins);
  SetMemoryEngineReport({TakeMemoryEngineText, RankMarginText, [] { return gMemoryTestFlag; }});
}

}  // namespace Host
