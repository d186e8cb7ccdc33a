// What a disk and a self-encrypting drive tell the OS-recovery search: the
// MBR's partition entries, the NTFS boot sector of the first entry's
// partition, the volume record the boot sector points at, and the TCG Level
// 0 Discovery answer of a Storage Security drive.
//
// The record's place and size computed from the boot sector must stay within
// the disk and the record-size bounds; the label search must agree with a
// plain search; a recovery partition the MBR search takes is one of the
// table's NTFS or Linux entries and its start is what the mailbox holds; the
// locked-drive check resets only for an answer that reports locking enabled,
// and only once the mark of that reset is stored.
//
// Input: byte 0 flags (bit 0: the 4 KB disk; bit 1: PcdPrebootAuthExpected;
// bit 2: F11ColdReset present), the MBR (512 bytes), the boot sector (512),
// the record's LBA (UINT16) and its bytes (UINT16 length, at most 8 KB), the
// discovery answer (UINT16 length, at most 600, then the bytes).
#include "BootManagerFuzz.h"

#include <Storage/Storage.h>
#include <Services/RecoveryStandIns.h>

#include <Guid/SetupOptionsVariable.h>
#include <Library/PhysMemLib.h>
#include <PcdTokens.h>
#include <Protocol/StorageSecurityCommand.h>

#include <algorithm>

namespace {

constexpr size_t kMaxRecordBytes = 8192;
constexpr size_t kMaxAnswerBytes = 600;
constexpr uint64_t kMailboxLba = 0xF807B;
const char16_t kLabel[] = u"QX_RECOVERY";

struct Drive {
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL Protocol{};
  Fuzz::Bytes Answer;
};
Drive gDrive;

EFI_STATUS EFIAPI ReceiveData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *, UINT32, UINT64, UINT8, UINT16, UINTN Size,
                              VOID *Buffer, UINTN *Transferred) {
  if (Buffer == nullptr || Transferred == nullptr) return EFI_INVALID_PARAMETER;
  if (gDrive.Answer.empty()) return EFI_DEVICE_ERROR;
  UINTN Copy = std::min<UINTN>(Size, gDrive.Answer.size());
  std::memcpy(Buffer, gDrive.Answer.data(), Copy);
  *Transferred = Copy;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SendData(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *, UINT32, UINT64, UINT8, UINT16, UINTN, VOID *) {
  return EFI_UNSUPPORTED;
}

struct World {
  Host::Storage *Storage = nullptr;
  std::shared_ptr<Host::DiskImage> Images[2];  // 512-byte blocks, 4 KB blocks
  Host::BlockDevice *Disks[2] = {};
  Host::BlockDevice *Sed = nullptr;
};

World &Once() {
  static World W = [] {
    World Made;
    Host::DxeCore &Core = BmFuzz::Core();
    Made.Storage = new Host::Storage(Core);
    const uint32_t Sizes[2] = {512, 4096};
    for (int K = 0; K < 2; K++) {
      Made.Images[K] = std::make_shared<Host::DiskImage>(8192, Sizes[K]);
      Host::BlockDeviceOptions O;
      O.DevicePath = BmFuzz::Path({BmFuzz::PciRoot(), BmFuzz::Pci(0x17, 0),
                                   BmFuzz::Node(3, 0x12, {uint8_t(K), 0, 0xFF, 0xFF, 0, 0})});
      Made.Disks[K] = &Made.Storage->AddDisk(Made.Images[K], O);
    }
    Host::BlockDeviceOptions O;
    O.DevicePath = BmFuzz::Path({BmFuzz::PciRoot(), BmFuzz::Pci(0x17, 0), BmFuzz::Node(3, 0x12, {5, 0, 0xFF, 0xFF, 0, 0})});
    Made.Sed = &Made.Storage->AddDisk(std::make_shared<Host::DiskImage>(64), O);
    gDrive.Protocol = {ReceiveData, SendData};
    EFI_HANDLE Handle = Made.Sed->Handle();
    gBS->InstallProtocolInterface(&Handle, &gEfiStorageSecurityCommandProtocolGuid, EFI_NATIVE_INTERFACE,
                                  &gDrive.Protocol);
    Host::InstallLegacyRegion(Core);
    return Made;
  }();
  return W;
}

UINT32 Read32(const uint8_t *P) { return UINT32(P[0] | P[1] << 8 | P[2] << 16) | UINT32(P[3]) << 24; }

bool PlainLabelSearch(const Fuzz::Bytes &Buffer) {
  const uint8_t *Label = reinterpret_cast<const uint8_t *>(kLabel);
  return std::search(Buffer.begin(), Buffer.end(), Label, Label + sizeof(kLabel)) != Buffer.end();
}

bool Exists(const char16_t *Name) {
  return Host::Machine::Get().variables().Find(Name, gSetupOptionsVariableGuid) != nullptr;
}

UINT64 HandleVariable(const char16_t *Name) {
  auto *E = Host::Machine::Get().variables().Find(Name, gSetupOptionsVariableGuid);
  if (E == nullptr || E->Data.size() != 8) return 0;
  UINT64 Value;
  std::memcpy(&Value, E->Data.data(), 8);
  return Value;
}

void RunOne(const uint8_t *Data, size_t Size) {
  World &W = Once();
  Fuzz::Reader In(Data, Size);
  BmFuzz::BeginInput();
  uint8_t Flags = In.U8();
  int K = Flags & 1;
  Host::DiskImage &Image = *W.Images[K];
  Host::BlockDevice &Disk = *W.Disks[K];
  const UINT32 BlockSize = Image.BlockSize();
  for (auto &I : W.Images) {
    Fuzz::Bytes Zero(I->Bytes(), 0);
    I->Write(0, Zero.data(), Zero.size());
  }
  Host::PcdDatabase::Instance().DefineValue(nullptr, _PCD_TOKEN_PcdPrebootAuthExpected, Host::PcdDatabase::Kind::Bool,
                                           (Flags >> 1) & 1);
  if (Flags & 4) Host::Machine::Get().variables().Put(RECOVERY_COLD_RESET_VARIABLE_NAME, gSetupOptionsVariableGuid, 3, {0});

  Fuzz::Bytes Mbr = In.Take(512), Sector = In.Take(512);
  Mbr.resize(512, 0);
  Sector.resize(512, 0);
  Image.Write(0, Mbr.data(), Mbr.size());
  UINT32 Start = Read32(&Mbr[446 + 8]);
  if (Start != 0 && Start < Image.Blocks()) Image.Write(uint64_t(Start) * BlockSize, Sector.data(), Sector.size());
  UINT16 RecordLba = In.U16();
  Fuzz::Bytes Record = In.Take(std::min<size_t>(In.U16(), kMaxRecordBytes));
  if (RecordLba < Image.Blocks() && uint64_t(RecordLba) * BlockSize + Record.size() <= Image.Bytes()) {
    Image.Write(uint64_t(RecordLba) * BlockSize, Record.data(), Record.size());
  }
  gDrive.Answer = In.Take(std::min<size_t>(In.U16(), kMaxAnswerBytes));

  // The record's place from the boot sector alone.
  EFI_BLOCK_IO_PROTOCOL *BlockIo = Disk.BlockIo();
  UINT64 Lba = 0;
  UINT32 RecordSize = 0;
  if (LocateNtfsVolumeRecord(BlockIo, Sector.data(), Start, &Lba, &RecordSize) == EFI_SUCCESS) {
    Fuzz::Expect(RecordSize >= 1 && RecordSize <= NTFS_MAX_RECORD_SIZE, "record size out of bounds");
    Fuzz::Expect(Lba <= BlockIo->Media->LastBlock, "record beyond the disk");
    Fuzz::Expect(Lba >= uint64_t(Start) + 3, "record 3 placed before the MFT's fourth sector");
  }
  Fuzz::Expect(HasRecoveryLabel(Record.data(), Record.size()) == PlainLabelSearch(Record),
               "the label search disagrees with a plain search");

  // The MBR search; the drive is the fallback when no partition is found.
  Fuzz::Expect(FindMbrRecoveryPartition(), "the storage-security drive was not taken as the fallback");
  UINT64 Found = HandleVariable(MBR_RECOVERY_HANDLE_VARIABLE_NAME);
  UINT32 Mailbox = PhysRead32(kMailboxLba);
  if (Found == (UINT64)(UINTN)W.Sed->Handle()) {
    Fuzz::Expect(Mailbox == 0xFFFFFFFFu, "the fallback left a partition in the mailbox");
  } else {
    Fuzz::Expect(Found == (UINT64)(UINTN)Disk.Handle(), "another disk was taken");
    bool Listed = false;
    for (int E = 0; E < 4; E++) {
      const uint8_t *Entry = &Mbr[446 + 16 * E];
      Listed |= (Entry[4] == 0x07 || Entry[4] == 0x83) && Read32(Entry + 8) == Mailbox && Mailbox != 0;
    }
    Fuzz::Expect(Listed, "the mailbox holds no NTFS or Linux entry's start");
  }

  // The locked-drive check.
  bool Locked = IsLockedDiscoveryAnswer(gDrive.Answer.data(), gDrive.Answer.size());
  Fuzz::Expect(Locked == (gDrive.Answer.size() > 68 && (gDrive.Answer[66] >> 4) == 1 && (gDrive.Answer[68] & 3) == 3),
               "locked answer misread");
  bool Marked = Exists(RECOVERY_COLD_RESET_VARIABLE_NAME);
  bool Reset = false;
  try {
    CheckLockedStorageForRecovery();
  } catch (const Host::BootEnded &End) {
    Reset = End.Kind == Host::BootEndKind::ColdReset;
  }
  // The drive's answer may be shorter than the 512 bytes read: the rest is zero.
  Fuzz::Bytes Full = gDrive.Answer;
  Full.resize(512, 0);
  bool LockedAsRead = !gDrive.Answer.empty() && IsLockedDiscoveryAnswer(Full.data(), Full.size());
  Fuzz::Expect(Reset == (LockedAsRead && !Marked && !((Flags >> 1) & 1)), "reset when it should not, or not when it should");
  if (Reset) Fuzz::Expect(Exists(RECOVERY_COLD_RESET_VARIABLE_NAME), "reset without its mark");
  if (LockedAsRead && Marked) Fuzz::Expect(!Exists(RECOVERY_COLD_RESET_VARIABLE_NAME), "the mark was not taken back");
}

std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Out;
  for (uint8_t Flags : {0x00, 0x01, 0x02, 0x04}) {
    bool Big = Flags & 1;
    Fuzz::Bytes B{Flags};
    Fuzz::Bytes Mbr(512, 0);
    Mbr[446 + 4] = 0x07;
    Fuzz::Bytes StartBytes;
    Fuzz::Put32(StartBytes, 63);
    std::memcpy(&Mbr[446 + 8], StartBytes.data(), 4);
    Mbr[510] = 0x55;
    Mbr[511] = 0xAA;
    B.insert(B.end(), Mbr.begin(), Mbr.end());
    Fuzz::Bytes Sector(512, 0);
    std::memcpy(&Sector[3], "NTFS    ", 8);
    Sector[11] = Big ? 0x00 : 0x00;
    Sector[12] = Big ? 0x10 : 0x02;  // 4096 or 512 bytes per sector
    Sector[13] = Big ? 1 : 8;
    Sector[48] = 4;
    Sector[64] = Big ? 0xF4 : 0xF6;  // 4 KB or 1 KB records
    B.insert(B.end(), Sector.begin(), Sector.end());
    // Record 3: 63 + 32 + 6 (512-byte sectors) or 63 + 4 + 3 (4 KB).
    Fuzz::Put16(B, Big ? 70 : 101);
    Fuzz::Bytes Record(1024, 0);
    std::memcpy(Record.data(), "FILE", 4);
    std::memcpy(Record.data() + 601, kLabel, sizeof(kLabel));
    Fuzz::Put16(B, uint16_t(Record.size()));
    B.insert(B.end(), Record.begin(), Record.end());
    Host::SelfEncryptingDrive Drive;
    Drive.LockingEnabled = Flags != 0x02;
    Fuzz::Bytes Answer = Drive.DiscoveryAnswer();
    Fuzz::Put16(B, uint16_t(Answer.size()));
    B.insert(B.end(), Answer.begin(), Answer.end());
    Out.push_back(B);
  }
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"OsRecovery", RunOne, Seeds};
