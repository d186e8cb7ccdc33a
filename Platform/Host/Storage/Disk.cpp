/** @file
  Sparse disk images and the partition tables written into them.
**/
#include "Storage.h"

#include <IndustryStandard/Partition.h>

#include "../Dxe/DxeCoreInternal.h"  // Crc32

#include <cstring>
#include <stdexcept>

namespace Host {

// Keeps a disk as a map of chunks keyed by byte offset and lays MBR or GPT partition tables into
// it. Write creates a zero-filled chunk the first time an area is touched and Read answers zeros
// for an absent one, so a large blank disk costs almost no memory. WriteMbr and WriteGpt build
// their structures in memory and put them down through DiskImage::Write, which throws on a range
// outside the disk. The block size must be a nonzero power of two.
DiskImage::DiskImage(uint64_t Blocks, uint32_t BlockSize) : mBlocks(Blocks), mBlockSize(BlockSize) {
  if (BlockSize == 0 || (BlockSize & (BlockSize - 1)) != 0) throw std::invalid_argument("block size");
}

void DiskImage::Read(uint64_t Offset, void *Buffer, size_t Length) const {
  // Comparing Length with the space left, instead of adding it to Offset, keeps a huge Length from
  // wrapping past the check.
  if (Offset > Bytes() || Length > Bytes() - Offset) throw std::out_of_range("DiskImage::Read");
  auto *Out = static_cast<uint8_t *>(Buffer);
  while (Length > 0) {
    uint64_t Base = Offset / kChunk * kChunk;
    size_t In = Offset - Base;
    size_t N = std::min<size_t>(Length, kChunk - In);
    auto It = mChunks.find(Base);
    if (It == mChunks.end()) {
      std::memset(Out, 0, N);
    } else {
      std::memcpy(Out, It->second.data() + In, N);
    }
    Out += N;
    Offset += N;
    Length -= N;
  }
}

void DiskImage::Write(uint64_t Offset, const void *Buffer, size_t Length) {
  if (Offset > Bytes() || Length > Bytes() - Offset) throw std::out_of_range("DiskImage::Write");
  auto *In = static_cast<const uint8_t *>(Buffer);
  while (Length > 0) {
    uint64_t Base = Offset / kChunk * kChunk;
    size_t At = Offset - Base;
    size_t N = std::min<size_t>(Length, kChunk - At);
    // operator[] inserts an empty vector for a new key; the next line turns it into a full chunk
    // of zeros, so bytes around a partial write read back as zero.
    auto &Chunk = mChunks[Base];
    if (Chunk.empty()) Chunk.assign(kChunk, 0);
    std::memcpy(Chunk.data() + At, In, N);
    In += N;
    Offset += N;
    Length -= N;
  }
}

namespace {

void PutLe32(uint8_t *At, uint32_t Value) {
  for (int K = 0; K < 4; ++K) At[K] = uint8_t(Value >> (8 * K));
}

MBR_PARTITION_RECORD MbrRecord(uint8_t Type, uint64_t Start, uint64_t Blocks, bool Bootable) {
  MBR_PARTITION_RECORD R{};
  R.BootIndicator = Bootable ? 0x80 : 0;
  // CHS fields hold the "beyond CHS" marker; LBA fields are what counts.
  R.StartHead = 0xFE;
  R.StartSector = 0xFF;
  R.StartTrack = 0xFF;
  R.EndHead = 0xFE;
  R.EndSector = 0xFF;
  R.EndTrack = 0xFF;
  R.OSIndicator = Type;
  // The on-disk fields are 32 bits wide, so larger values are pinned to 0xFFFFFFFF instead of
  // losing their high bits.
  PutLe32(R.StartingLBA, uint32_t(std::min<uint64_t>(Start, 0xFFFFFFFFull)));
  PutLe32(R.SizeInLBA, uint32_t(std::min<uint64_t>(Blocks, 0xFFFFFFFFull)));
  return R;
}

void WriteMbrRecords(DiskImage &Disk, uint32_t Signature, const std::vector<MBR_PARTITION_RECORD> &Records) {
  if (Records.size() > MAX_MBR_PARTITIONS) throw std::invalid_argument("at most four MBR partitions");
  MASTER_BOOT_RECORD Mbr{};
  PutLe32(Mbr.UniqueMbrSignature, Signature);
  for (size_t K = 0; K < Records.size(); ++K) Mbr.Partition[K] = Records[K];
  Mbr.Signature = MBR_SIGNATURE;
  Disk.Write(0, &Mbr, sizeof(Mbr));
}

}  // namespace

void WriteMbr(DiskImage &Disk, uint32_t DiskSignature, const std::vector<PartitionSpec> &Partitions) {
  std::vector<MBR_PARTITION_RECORD> Records;
  for (const PartitionSpec &P : Partitions) {
    if (P.StartLba == 0 || P.StartLba + P.Blocks > Disk.Blocks()) throw std::invalid_argument("MBR partition range");
    Records.push_back(MbrRecord(P.MbrType, P.StartLba, P.Blocks, P.Bootable));
  }
  WriteMbrRecords(Disk, DiskSignature, Records);
}

void WriteGpt(DiskImage &Disk, const EFI_GUID &DiskGuid, const std::vector<PartitionSpec> &Partitions) {
  const uint32_t Bs = Disk.BlockSize();
  const uint32_t Entries = 128;
  // Rounded up to whole blocks: 128 entries of 128 bytes are 16384 bytes, which is 32 blocks of
  // 512 or 4 blocks of 4096.
  const uint64_t EntryBlocks = (uint64_t(Entries) * sizeof(EFI_PARTITION_ENTRY) + Bs - 1) / Bs;
  const uint64_t Last = Disk.Blocks() - 1;
  // Room for the MBR, two headers, two entry arrays and one usable block. With 512-byte blocks
  // that is 68 blocks, where FirstUsable and LastUsable both come out as 34.
  if (Disk.Blocks() < 2 * EntryBlocks + 4) throw std::invalid_argument("disk too small for a GPT");
  if (Partitions.size() > Entries) throw std::invalid_argument("too many GPT partitions");

  // The protective record spans block 1 to the end of the disk, so MBR-only tools see it as
  // occupied. ParseMbr refuses a table that has such a record.
  WriteMbrRecords(Disk, 0, {MbrRecord(PMBR_GPT_PARTITION, 1, Last, false)});

  std::vector<EFI_PARTITION_ENTRY> Array(Entries);
  std::memset(Array.data(), 0, Array.size() * sizeof(EFI_PARTITION_ENTRY));
  const uint64_t FirstUsable = 2 + EntryBlocks, LastUsable = Last - 1 - EntryBlocks;
  for (size_t K = 0; K < Partitions.size(); ++K) {
    const PartitionSpec &P = Partitions[K];
    if (P.Blocks == 0 || P.StartLba < FirstUsable || P.StartLba + P.Blocks - 1 > LastUsable)
      throw std::invalid_argument("GPT partition range");
    EFI_PARTITION_ENTRY &E = Array[K];
    E.PartitionTypeGUID = P.Type;
    E.UniquePartitionGUID = P.Unique;
    E.StartingLBA = P.StartLba;
    E.EndingLBA = P.StartLba + P.Blocks - 1;
    // Stopping at 35 characters leaves the last unit of the zeroed 36-unit name field as its
    // terminator.
    for (size_t C = 0; C < P.Name.size() && C < 35; ++C) E.PartitionName[C] = P.Name[C];
  }
  // Taken once the entries are final, because both headers carry this checksum.
  const uint32_t ArrayCrc = Crc32(Array.data(), Array.size() * sizeof(EFI_PARTITION_ENTRY));

  auto Header = [&](uint64_t My, uint64_t Alternate, uint64_t EntryLba) {
    EFI_PARTITION_TABLE_HEADER H{};
    H.Header.Signature = EFI_PTAB_HEADER_ID;
    H.Header.Revision = EFI_GPT_HEADER_REVISION;
    H.Header.HeaderSize = sizeof(EFI_PARTITION_TABLE_HEADER);
    H.MyLBA = My;
    H.AlternateLBA = Alternate;
    H.FirstUsableLBA = FirstUsable;
    H.LastUsableLBA = LastUsable;
    H.DiskGUID = DiskGuid;
    H.PartitionEntryLBA = EntryLba;
    H.NumberOfPartitionEntries = Entries;
    H.SizeOfPartitionEntry = sizeof(EFI_PARTITION_ENTRY);
    H.PartitionEntryArrayCRC32 = ArrayCrc;
    // The checksum covers the header with its own CRC field still zero, so this has to be the last
    // field set.
    H.Header.CRC32 = Crc32(&H, sizeof(H));
    return H;
  };
  EFI_PARTITION_TABLE_HEADER Primary = Header(1, Last, 2);
  EFI_PARTITION_TABLE_HEADER Backup = Header(Last, 1, Last - EntryBlocks);
  Disk.Write(uint64_t(Bs) * 1, &Primary, sizeof(Primary));
  Disk.Write(uint64_t(Bs) * 2, Array.data(), Array.size() * sizeof(EFI_PARTITION_ENTRY));
  // The backup array sits directly before the backup header in the last block, mirroring the
  // primary copy at blocks 1 and 2.
  Disk.Write(uint64_t(Bs) * (Last - EntryBlocks), Array.data(), Array.size() * sizeof(EFI_PARTITION_ENTRY));
  Disk.Write(uint64_t(Bs) * Last, &Backup, sizeof(Backup));
}

}  // namespace Host
