#include "Spd.h"

#include <cstdio>
#include <cstring>

namespace Host {

uint16_t SpdCrc16(const uint8_t *Data, size_t Length) {
  uint16_t Crc = 0;
  for (size_t I = 0; I < Length; I++) {
    Crc ^= uint16_t(Data[I] << 8);
    for (int Bit = 0; Bit < 8; Bit++) Crc = (Crc & 0x8000) ? uint16_t((Crc << 1) ^ 0x1021) : uint16_t(Crc << 1);
  }
  return Crc;
}

void FixSpdCrc(SpdImage &Image) {
  bool Ddr3Layout = Image[2] == 0x0B || Image[2] == 0xF1;
  if (Ddr3Layout) {
    // Byte 0 bit 7 clear: the CRC covers bytes 0-125.
    uint16_t Crc = SpdCrc16(Image.data(), (Image[0] & 0x80) ? 117 : 126);
    Image[126] = uint8_t(Crc);
    Image[127] = uint8_t(Crc >> 8);
    return;
  }
  uint16_t Crc = SpdCrc16(Image.data(), 126);
  Image[126] = uint8_t(Crc);
  Image[127] = uint8_t(Crc >> 8);
  Crc = SpdCrc16(Image.data() + 128, 126);
  Image[254] = uint8_t(Crc);
  Image[255] = uint8_t(Crc >> 8);
}

namespace {
void PutText(SpdImage &Image, size_t Offset, size_t Length, const std::string &Text) {
  for (size_t I = 0; I < Length; I++) Image[Offset + I] = I < Text.size() ? uint8_t(Text[I]) : ' ';
}
}  // namespace

SpdImage MakeDdr4Spd(const Ddr4SpdSettings &S) {
  SpdImage D{};
  D[0] = 0x23;                       // 384 bytes used, 512 total
  D[1] = 0x11;
  D[2] = 0x0C;
  D[3] = S.ModuleType;
  D[4] = uint8_t((S.DensityCode & 0xF) | (2u << 6));   // 4 banks per group, 4 groups
  D[5] = 0x21;                       // 16 row bits, 10 column bits
  D[7] = 0x08;                       // unlimited activates
  D[11] = 0x03;                      // 1.2 V
  D[12] = uint8_t((S.WidthCode & 7) | ((S.Ranks - 1) << 3));
  D[13] = uint8_t(0x03 | (S.Ecc ? 0x08 : 0));
  D[17] = 0x00;                      // 125 ps / 1 ps timebases
  // tCKmin by speed grade: medium count and signed fine correction.
  struct Grade { uint32_t Rate; uint8_t Mtb; int8_t Fine; uint8_t AaMtb; int8_t AaFine; };
  const Grade Grades[] = {{2133, 8, -62, 0x71, -65}, {2400, 7, -42, 0x6B, -55}, {2666, 6, 0, 0x6B, -55}};
  Grade G = Grades[1];
  for (const Grade &Each : Grades) if (Each.Rate == S.Rate) G = Each;
  D[18] = G.Mtb;
  D[125] = uint8_t(G.Fine);
  D[19] = 0x0D;                      // tCKmax 1.6 ns
  D[20] = 0xFC; D[21] = 0x0F;        // CL 9-18
  D[24] = G.AaMtb; D[123] = uint8_t(G.AaFine);
  D[25] = G.AaMtb; D[122] = uint8_t(G.AaFine);
  D[26] = G.AaMtb; D[121] = uint8_t(G.AaFine);
  D[27] = 0x11; D[28] = 0x00; D[29] = 0x6B; D[120] = uint8_t(int8_t(-55));   // tRAS 32 ns, tRC 45.3 ns
  D[30] = 0xF0; D[31] = 0x0A;        // tRFC1 350 ns
  D[32] = 0x20; D[33] = 0x08;        // tRFC2 260 ns
  D[34] = 0x00; D[35] = 0x05;        // tRFC4 160 ns
  D[36] = 0x00; D[37] = 0xA8;        // tFAW 21 ns
  D[38] = 0x1B; D[119] = uint8_t(int8_t(-75));   // tRRD_S 3.3 ns
  D[39] = 0x28; D[118] = uint8_t(int8_t(-100));  // tRRD_L 4.9 ns
  D[40] = 0x28;                      // tCCD_L 5 ns
  D[41] = 0x00; D[42] = 0x78;        // tWR 15 ns
  D[43] = 0x00; D[44] = 0x14; D[45] = 0x3C;      // tWTR_S 2.5 ns, tWTR_L 7.5 ns
  D[128] = 0x11;                     // nominal height
  D[130] = 0x01;                     // reference raw card B
  D[131] = 0x01;                     // address mirroring
  D[320] = 0x00; D[321] = 0x00;      // module manufacturer (test code)
  D[322] = 0x01;
  D[323] = 0x20; D[324] = 0x15;      // 2020, week 15
  D[325] = 0x12; D[326] = 0x34; D[327] = 0x56; D[328] = 0x78;
  PutText(D, 329, 20, S.PartNumber);
  D[349] = 0x00;
  D[350] = 0x00; D[351] = 0x00;
  if (S.XmpProfiles != 0) {
    D[384] = 0x0C; D[385] = 0x4A;
    D[386] = uint8_t(S.XmpProfiles & 3);
    D[387] = 0x20;
    D[388] = 0x00; D[389] = 0x00;    // 125 ps / 1 ps timebases
    for (int Profile = 0; Profile < 2; Profile++) {
      if ((S.XmpProfiles & (1 << Profile)) == 0) continue;
      size_t X = Profile == 0 ? 393 : 440;
      D[X] = 0x80 | 35;              // 1.35 V
      D[X + 3] = Profile == 0 ? S.XmpTckMtb : 6;
      D[X + 4] = 0xF8; D[X + 5] = 0xFF; D[X + 6] = 0x00;   // CL 10-22
      D[X + 8] = 0x6E;               // tAA 13.75 ns
      D[X + 9] = 0x6E;               // tRCD
      D[X + 10] = 0x6E;              // tRP
      D[X + 11] = 0x11; D[X + 12] = 0x00; D[X + 13] = 0x6E;   // tRAS 32 ns, tRC 45.75 ns
      D[X + 14] = 0xF0; D[X + 15] = 0x0A;                     // tRFC1 350 ns
      D[X + 16] = 0x20; D[X + 17] = 0x08;                     // tRFC2 260 ns
      D[X + 18] = 0x00; D[X + 19] = 0x05;                     // tRFC4 160 ns
      D[X + 20] = 0x00; D[X + 21] = 0xA8;                     // tFAW 21 ns
      D[X + 22] = 0x14;                                       // tRRD_S 2.5 ns
      D[X + 23] = 0x28; D[X + 32] = uint8_t(int8_t(-100));    // tRRD_L 4.9 ns
    }
  }
  FixSpdCrc(D);
  return D;
}

SpdImage MakeDdr3lSpd(const Ddr3SpdSettings &S) {
  SpdImage D{};
  D[0] = 0x92;                       // CRC over 0-116, 256 bytes, 176 used
  D[1] = 0x13;
  D[2] = 0x0B;
  D[3] = S.ModuleType;
  D[4] = uint8_t(S.DensityCode & 0xF);    // 8 banks
  D[5] = 0x19;                       // 15 row bits, 10 column bits
  D[6] = S.LowVoltage ? 0x02 : 0x00;
  D[7] = uint8_t(0x01 | ((S.Ranks - 1) << 3));   // x8
  D[8] = 0x03;                       // 64 bits, no ECC
  D[9] = 0x11;                       // fine timebase 1 ps
  D[10] = 0x01; D[11] = 0x08;        // medium timebase 125 ps
  D[12] = 0x0A;                      // tCKmin 1.25 ns (1600 MT/s)
  D[14] = 0xFE; D[15] = 0x00;        // CL 5-11
  D[16] = 0x69;                      // tAA 13.125 ns
  D[17] = 0x78;                      // tWR 15 ns
  D[18] = 0x69;                      // tRCD
  D[19] = 0x30;                      // tRRD 6 ns
  D[20] = 0x69;                      // tRP
  D[21] = 0x11; D[22] = 0x18; D[23] = 0x81;      // tRAS 35 ns, tRC 48.125 ns
  D[24] = 0x00; D[25] = 0x05;        // tRFC 160 ns
  D[26] = 0x3C;                      // tWTR 7.5 ns
  D[27] = 0x3C;                      // tRTP 7.5 ns
  D[28] = 0x00; D[29] = 0xF0;        // tFAW 30 ns
  D[31] = 0x03;                      // extended temperature range, 1x refresh
  D[60] = 0x0F; D[61] = 0x11; D[62] = 0x01; D[63] = 0x01;
  D[117] = 0x00; D[118] = 0x00; D[119] = 0x01;
  D[120] = 0x19; D[121] = 0x22;
  D[122] = 0x0A; D[123] = 0x0B; D[124] = 0x0C; D[125] = 0x0D;
  PutText(D, 128, 18, S.PartNumber);
  D[146] = 0x00; D[147] = 0x00;
  if (S.Xmp) {
    D[176] = 0x0C; D[177] = 0x4A;
    D[178] = 0x01;                   // profile 1
    D[179] = 0x13;
    D[180] = 0x01; D[181] = 0x08;    // 125 ps
    D[185] = 0x2A;                   // 1.5 V
    D[186] = 0x08;                   // tCK 1 ns
    D[187] = 0x69;                   // tAA 13.125 ns
    D[188] = 0xFE; D[189] = 0x03;    // CL 5-13
    D[190] = 0x44;                   // tCWL 8.5 ns
    D[191] = 0x69; D[192] = 0x69;    // tRP, tRCD
    D[193] = 0x78;                   // tWR 15 ns
    D[194] = 0x11; D[195] = 0x18; D[196] = 0x81;   // tRAS 35 ns, tRC 48.125 ns
    D[197] = 0xC0; D[198] = 0xF3;    // tREFI 7.8 us
    D[199] = 0x00; D[200] = 0x05;    // tRFC 160 ns
    D[201] = 0x3C; D[202] = 0x30;    // tRTP 7.5 ns, tRRD 6 ns
    D[203] = 0x00; D[204] = 0xF0;    // tFAW 30 ns
    D[205] = 0x3C;                   // tWTR 7.5 ns
    D[209] = 0x00;                   // command rate: none given
  }
  FixSpdCrc(D);
  return D;
}

SpdImage MakeLpddr3Spd(const Lpddr3SpdSettings &S) {
  SpdImage D{};
  D[0] = 0x23;
  D[1] = 0x10;
  D[2] = 0x0F;
  D[3] = S.ModuleType;
  D[4] = 0x15;                       // 8 Gb, 8 banks
  D[5] = 0x19;                       // 15 row bits, 10 column bits
  D[7] = 0x08;
  D[11] = 0x01;                      // 1.2 V
  D[12] = 0x0B;                      // x32, two ranks
  D[13] = 0x03;
  // tCKmin and tAA by speed grade. At 2133 MT/s 18 ns would ask for 20
  // clocks, past the CAS latencies offered, and the part would run slower:
  // its grade gives 15 ns (16 clocks).
  if (S.Rate == 2133) {
    D[18] = 0x08; D[125] = uint8_t(int8_t(-62));   // tCKmin 0.938 ns (2133 MT/s)
    D[24] = 0x78;                    // tAA 15 ns
  } else {
    D[18] = 0x09; D[125] = uint8_t(int8_t(-54));   // tCKmin 1.071 ns (1867 MT/s)
    D[24] = 0x90;                    // tAA 18 ns
  }
  D[20] = 0xFC; D[21] = 0x01;        // CL 8-17
  D[26] = 0x90; D[122] = 0x00;       // tRCD 18 ns
  D[27] = 0xA8; D[121] = 0x00;       // tRPab 21 ns
  D[28] = 0x90; D[120] = 0x00;       // tRPpb 18 ns
  D[29] = 0x90; D[30] = 0x06;        // tRFCab 210 ns
  D[31] = 0xD0; D[32] = 0x02;        // tRFCpb 90 ns
  D[320] = 0x00; D[321] = 0x00; D[322] = 0x01; D[323] = 0x21; D[324] = 0x05;
  D[325] = 0x01; D[326] = 0x02; D[327] = 0x03; D[328] = 0x04;
  PutText(D, 329, 20, S.PartNumber);
  FixSpdCrc(D);
  return D;
}

std::string SpdHexDump(const SpdImage &Image, size_t Count) {
  std::string Text;
  char Line[80];
  for (size_t Row = 0; Row < Count; Row += 16) {
    std::snprintf(Line, sizeof Line, "%04zx:", Row);
    Text += Line;
    for (size_t I = 0; I < 16; I++) {
      std::snprintf(Line, sizeof Line, " %02x", Image[Row + I]);
      Text += Line;
    }
    Text += "\n";
  }
  return Text;
}

}  // namespace Host
