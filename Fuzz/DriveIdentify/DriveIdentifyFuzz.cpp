// What a drive says of itself: the secure-erase page reads the model, the
// serial, the security word and the erase times from ATA IDENTIFY data and
// the model, serial and OACS from NVMe Identify Controller data. The drive
// decides every byte; the texts must stay inside their fields and the erase
// time must give a finite, non-zero time-out.
//
// Input: 512 bytes of IDENTIFY, then 4096 bytes of Identify Controller
// (missing bytes read 0).
#include "FuzzTarget.h"

#include "DriveSanitizer.h"

#include <Guid/SecureErase.h>

#include <IndustryStandard/Ata.h>

namespace {

void RunOne(const uint8_t *Data, size_t Size) {
  Fuzz::Reader In(Data, Size);
  UINT16 Identify[256];
  for (UINT16 &Word : Identify) Word = In.U16();
  CHAR16 Model[SECURE_ERASE_MODEL_CHARS + 4];
  for (CHAR16 &C : Model) C = 0xAAAA;
  AtaModelText(Identify, Model);
  size_t Chars = 0;
  while (Chars < SECURE_ERASE_MODEL_CHARS && Model[Chars] != 0) Chars++;
  Fuzz::Expect(Chars <= SECURE_ERASE_ATA_MODEL_CHARS, "the ATA model is 40 characters at most");
  Fuzz::Expect(Model[SECURE_ERASE_MODEL_CHARS] == 0xAAAA, "the model stays in its field");
  CHAR8 Serial[SECURE_ERASE_SERIAL_BYTES + 4];
  for (CHAR8 &C : Serial) C = CHAR8(0xAA);
  AtaSerialAscii(Identify, Serial);
  Fuzz::Expect(UINT8(Serial[20]) == 0xAA, "the serial stays in its 20 bytes");
  UINT32 Units = AtaEraseTimeUnits(Identify);
  Fuzz::Expect(Units >= 1 && Units <= 0x7FFF, "the erase time is finite and not zero");

  UINT8 Controller[4096];
  for (UINT8 &B : Controller) B = In.U8();
  CHAR8 NvmeModel[SECURE_ERASE_MODEL_BYTES + 1] = {};
  CHAR8 NvmeSerial[SECURE_ERASE_SERIAL_BYTES + 1] = {};
  (void)NvmeFormatSupported(Controller);
  NvmeDriveText(Controller, NvmeModel, NvmeSerial);
  Fuzz::Expect(NvmeModel[SECURE_ERASE_MODEL_BYTES] == 0 && NvmeSerial[SECURE_ERASE_SERIAL_BYTES] == 0,
               "the NVMe texts keep their terminators");
}

std::vector<Fuzz::Bytes> Seeds() {
  Fuzz::Bytes B(512 + 4096, 0);
  const char *Model = "QX SATA SSD 256GB                       ";
  for (int I = 0; I < 40; I++) B[2 * Ata::kModelFirstWord + (I ^ 1)] = uint8_t(Model[I]);
  B[2 * 82] = 0x02;
  B[2 * 89] = 0x10;
  B[2 * 89 + 1] = 0x80;
  B[2 * 128] = 0x21;
  B[512 + 256] = 0x02;
  std::vector<Fuzz::Bytes> Out = {B};
  B[2 * 89] = 0;
  B[2 * 89 + 1] = 0;
  Out.push_back(B);
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"DriveIdentify", RunOne, Seeds};
