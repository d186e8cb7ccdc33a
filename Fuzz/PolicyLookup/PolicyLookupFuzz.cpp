// LookupPolicyBlock over silicon policy tables from the platform's policy
// module: the first 16 bytes are the GUID looked for, the rest the table.
#include "FuzzTarget.h"

#include <Devices/Hub/HubBoard.h>

#include "SiliconInit.h"

namespace {

// Looks Guid up once and checks the result against StatedSize, the table's own claim, not against
// Table.size(), which may be larger. EFI_NOT_FOUND is the only failure accepted.
void LookFor(const std::vector<uint8_t> &Table, uint32_t StatedSize, const EFI_GUID &Guid) {
  // A marker that is only compared, never dereferenced: finding it unchanged after a failure shows
  // that the lookup left the output alone.
  VOID *Block = reinterpret_cast<VOID *>(uintptr_t(0x1234));
  EFI_STATUS Status = LookupPolicyBlock(const_cast<uint8_t *>(Table.data()), &Guid, &Block);
  if (Status != EFI_SUCCESS) {
    Fuzz::Expect(Status == EFI_NOT_FOUND, "unexpected status");
    Fuzz::Expect(Block == reinterpret_cast<VOID *>(uintptr_t(0x1234)), "block written on failure");
    return;
  }
  auto *At = static_cast<const uint8_t *>(Block);
  Fuzz::Expect(At >= Table.data() + sizeof(POLICY_TABLE_HEADER), "block inside the table header");
  size_t Offset = size_t(At - Table.data());
  POLICY_BLOCK_HEADER Header;
  Fuzz::Expect(Offset + sizeof Header <= StatedSize, "block header past the stated size");
  std::memcpy(&Header, At, sizeof Header);
  Fuzz::Expect(std::memcmp(&Header.Guid, &Guid, sizeof Guid) == 0, "block of another GUID");
  // With 96 bytes stated, a block at offset 76 with BlockSize 40 would end at 116 and fail here,
  // even if the buffer held those bytes.
  Fuzz::Expect(Header.BlockSize >= sizeof Header && Offset + Header.BlockSize <= StatedSize,
               "block reaches past the stated size");
  Fuzz::Expect(FindPolicyBlockIn(const_cast<uint8_t *>(Table.data()), &Guid) == Block, "FindPolicyBlockIn differs");
}

void RunOne(const uint8_t *Data, size_t Size) {
  Fuzz::Reader In(Data, Size);
  EFI_GUID Wanted;
  Fuzz::Bytes GuidBytes = In.Take(sizeof Wanted);
  // Input shorter than a GUID is filled up with zeros, and the table is then empty.
  GuidBytes.resize(sizeof Wanted, 0);
  std::memcpy(&Wanted, GuidBytes.data(), sizeof Wanted);

  // The table in a buffer of exactly its size. Its producer states the size;
  // a stated size beyond the bytes it really has is the producer's own fault,
  // so the stated size is cut to the buffer.
  std::vector<uint8_t> Table = In.Rest();
  // Padding guarantees a whole header, so the copy below stays inside the buffer.
  if (Table.size() < sizeof(POLICY_TABLE_HEADER)) Table.resize(sizeof(POLICY_TABLE_HEADER), 0);
  POLICY_TABLE_HEADER Header;
  std::memcpy(&Header, Table.data(), sizeof Header);
  // A stated 500 in a 100-byte table becomes 100; a stated size below the buffer's is kept, so
  // tables that end early are still tried.
  if (Header.TotalSize > Table.size()) {
    Header.TotalSize = uint16_t(Table.size() > 0xFFFF ? 0xFFFF : Table.size());
    // Header is a copy, so the cut size has to go back into the table the lookup reads.
    std::memcpy(Table.data(), &Header, sizeof Header);
  }
  // Spare capacity could hide a read just past the table. This may move the bytes, so it comes
  // before any pointer into them is taken.
  Table.shrink_to_fit();

  LookFor(Table, Header.TotalSize, Wanted);
  for (EFI_GUID *Guid : {&gMePreMemConfigGuid, &gPchGeneralPreMemConfigGuid, &gWatchdogPreMemConfigGuid,
                         &gSmbusPreMemConfigGuid}) {
    LookFor(Table, Header.TotalSize, *Guid);
  }
}

std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Out;
  auto With = [&](const EFI_GUID &Guid, const std::vector<uint8_t> &Table) {
    Fuzz::Bytes B;
    Fuzz::PutBytes(B, &Guid, sizeof Guid);
    B.insert(B.end(), Table.begin(), Table.end());
    Out.push_back(B);
  };
  EFI_GUID A = {0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
  EFI_GUID B = {0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};
  With(gMePreMemConfigGuid, Host::PolicyTableBuilder::DefaultTable());
  With(gWatchdogPreMemConfigGuid, Host::PolicyTableBuilder::DefaultTable());
  // B occurs twice, so both lookup functions have to settle on the same block.
  With(B, Host::PolicyTableBuilder().Add(A, 40).Add(B, 64).Add(B, 32).Build());
  With(B, Host::PolicyTableBuilder().Add(A, 40).Add(B, 40).StatedSize(36 + 40 + 20).Build());
  // The count claims five blocks where one was added.
  With(A, Host::PolicyTableBuilder().Add(A).StatedCount(5).Build());
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"PolicyLookup", RunOne, Seeds};
