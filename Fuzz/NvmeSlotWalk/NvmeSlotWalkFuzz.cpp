// The slot search above an NVMe drive walks a bridge's capability list to
// its PCI Express capability. The bridge decides the list (loops, pointers
// into the header, odd offsets); the walk must end, reading only the
// configuration space, with a slot number or EFI_NOT_FOUND.
//
// Input: the bridge's first 256 configuration bytes (missing bytes read 0).
#include "FuzzTarget.h"

#include "DriveSanitizer.h"

namespace {

struct Image {
  UINT8 Bytes[256];
  UINT32 Reads;
};

UINT32 Read(VOID *Context, UINT32 Offset, UINT32 Width) {
  Image *I = static_cast<Image *>(Context);
  I->Reads++;
  Fuzz::Expect(Offset + Width <= 256, "reads stay in the configuration space");
  UINT32 Value = 0;
  for (UINT32 B = 0; B < Width; B++) Value |= UINT32(I->Bytes[Offset + B]) << (8 * B);
  return Value;
}

void RunOne(const uint8_t *Data, size_t Size) {
  Image I = {};
  for (size_t B = 0; B < 256; B++) I.Bytes[B] = B < Size ? Data[B] : 0;
  UINT16 Slot = 0;
  EFI_STATUS Status = FindPcieSlotNumber(Read, &I, &Slot);
  Fuzz::Expect(Status == EFI_SUCCESS || Status == EFI_NOT_FOUND, "a slot or none");
  Fuzz::Expect(I.Reads <= 4 + 48, "the walk is bounded");
  Fuzz::Expect(Status != EFI_SUCCESS || Slot < 0x2000, "the slot number has 13 bits");
}

std::vector<Fuzz::Bytes> Seeds() {
  Fuzz::Bytes B(256, 0);
  B[6] = 0x10;
  B[0x34] = 0x40;
  B[0x40] = 0x01;
  B[0x41] = 0x50;
  B[0x50] = 0x10;
  B[0x53] = 0x01;
  B[0x66] = 0x18;
  std::vector<Fuzz::Bytes> Out = {B};
  B[0x41] = 0x40;  // a loop
  Out.push_back(B);
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"NvmeSlotWalk", RunOne, Seeds};
