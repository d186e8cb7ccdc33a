// Address decode and encode over any decode-register values, addresses and
// coordinates: no crash or undefined shift, and decoded coordinates (also of
// an address the encode produced) stay inside their fields.
#include "FuzzTarget.h"

#include <Register/MchBarRegs.h>

#include "MemoryMap/AddressDecode.h"

namespace {

using namespace MchBarRegs;

// Rows reach 17 bits except under high-order rank interleave, whose row is
// the address above bit 10 less the rank bit, as wide as the DIMM makes it.
void CheckRanges(const ADDRESS_DECODE_REGISTERS &R, const DRAM_ADDRESS &D) {
  Fuzz::Expect(D.Controller == 0, "controller not 0");
  Fuzz::Expect(D.Channel <= 1 && D.Dimm <= 1 && D.Rank <= 1, "channel, DIMM or rank out of range");
  Fuzz::Expect(D.BankGroup <= 3 && D.Bank <= 3, "bank out of range");
  Fuzz::Expect(D.Column < (1u << 11), "column out of range");
  Fuzz::Expect(D.Row < (1u << 17) || (R.MadIntra[D.Channel] & BIT24) != 0, "row out of range");
}

void RunOne(const uint8_t *Data, size_t Size) {
  Fuzz::Reader In(Data, Size);
  ADDRESS_DECODE_REGISTERS R;
  R.Tolud = In.U32();
  R.RemapBase = In.U64();
  R.RemapLimit = In.U64();
  R.Tom = In.U64();
  R.MadInterChannel = In.U32();
  R.MadIntra[0] = In.U32();
  R.MadIntra[1] = In.U32();
  R.MadDimm[0] = In.U32();
  R.MadDimm[1] = In.U32();
  R.ChannelHash = In.U32();
  uint64_t Address = In.U64();

  DRAM_ADDRESS D;
  if (MapSystemToDram(&R, Address, &D) == EFI_SUCCESS) {
    CheckRanges(R, D);
    uint64_t Back = 0;
    (void)MapDramToSystem(&R, &D, &Back);
  }

  DRAM_ADDRESS E;
  E.Controller = In.U8();
  E.Channel = In.U8();
  E.Dimm = In.U8();
  E.Rank = In.U8();
  E.BankGroup = In.U8();
  E.Bank = In.U8();
  E.Column = In.U16();
  E.Row = In.U32();
  uint64_t Encoded = 0;
  if (MapDramToSystem(&R, &E, &Encoded) == EFI_SUCCESS) {
    DRAM_ADDRESS Again;
    if (MapSystemToDram(&R, Encoded, &Again) == EFI_SUCCESS) CheckRanges(R, Again);
  }
}

void Put32(Fuzz::Bytes &B, uint32_t V) {
  for (int I = 0; I < 4; I++) B.push_back(uint8_t(V >> (8 * I)));
}
void Put64(Fuzz::Bytes &B, uint64_t V) {
  Put32(B, uint32_t(V));
  Put32(B, uint32_t(V >> 32));
}

// A DDR4 dual-channel board with hash and both interleaves, and a stacked DDR3 one.
std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Out;
  const uint64_t Gb = 1ull << 30;
  struct Seed {
    uint32_t Inter, Intra, Dimm, Hash;
    uint64_t Tom, Address;
  } Seeds[] = {
      {0 | (8u << kMadInterSmallSizeShift), kMadIntraRankInterleave | kMadIntraEnhancedInterleave,
       8 | kMadDimmTwoRanks, kChannelHashEnable | (2u << kChannelHashLowBitShift) | (0x2C5Bu << kChannelHashMaskShift),
       16 * Gb, 0x123456780},
      {1 | kMadInterStacked | (2u << kMadInterStackSizeShift) | (4u << kMadInterSmallSizeShift), kMadIntraRankInterleave,
       4 | kMadDimmTwoRanks, 0, 8 * Gb, 0x40001238},
  };
  for (const Seed &S : Seeds) {
    Fuzz::Bytes B;
    Put32(B, 0x80000000u);
    Put64(B, S.Tom);
    Put64(B, S.Tom + 2 * Gb - (1u << 20));
    Put64(B, S.Tom);
    Put32(B, S.Inter);
    Put32(B, S.Intra);
    Put32(B, S.Intra);
    Put32(B, S.Dimm);
    Put32(B, S.Dimm);
    Put32(B, S.Hash);
    Put64(B, S.Address);
    for (uint8_t V : {0, 1, 0, 1, 2, 3}) B.push_back(V);
    B.push_back(0x34);
    B.push_back(0x01);
    Put32(B, 0x1234);
    Out.push_back(B);
  }
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"AddressDecode", RunOne, Seeds};
