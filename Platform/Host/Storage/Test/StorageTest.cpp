// The simulated storage stack as module code meets it: connect, partitions,
// file systems, removable media, Load File and images started by path.
#include <Storage/Storage.h>

#include <Machine.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PartitionInfo.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace Host;

namespace {

// Runs the simulated storage stack through its UEFI interfaces. A case builds a disk image in
// memory, adds it as a device, connects the controller, and then checks the handles and protocols
// that appear. The fixture gives each case a new machine, DXE core and storage stack, so no handle
// or driver state carries over. File trees are shared with the mounted volumes, which lets a case
// check a write directly in the tree. The last two cases need no disk: they read files through a
// Load File device and a firmware volume.
const EFI_GUID kDiskGuid = {0x11111111, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77}};
const EFI_GUID kEspGuid = {0xaaaa0001, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77}};
const EFI_GUID kDataGuid = {0xaaaa0002, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77}};
// The GPT type for basic data partitions. It keeps the second partition of GptDisk from being
// marked as a system partition, which the connect case checks.
const EFI_GUID kDataType = {0xebd0a0a2, 0xb9e5, 0x4433, {0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7}};
const EFI_GUID kBootApp = {0x5eb0a7f1, 0x0c1d, 0x4b7e, {0x9a, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};

// The length comes from strlen, so the terminating zero is left out and the text must not contain
// one. Size checks can therefore count characters: "logo bytes" gives 10.
std::vector<uint8_t> Bytes(const char *Text) { return std::vector<uint8_t>(Text, Text + std::strlen(Text)); }

// Storage is built on a reference to the core, so the core has to exist first and go last. SetUp
// and TearDown keep that order, and so does the order in which the two members are declared.
struct StorageFixture : ::testing::Test {
  void SetUp() override {
    Machine::Create(BoardProfile::Default());
    Core = std::make_unique<DxeCore>();
    Disks = std::make_unique<Storage>(*Core);
  }
  void TearDown() override {
    Disks.reset();
    Core.reset();
  }

  // A GPT disk: an ESP holding Tree, and a data partition without a file system.
  std::shared_ptr<DiskImage> GptDisk(std::shared_ptr<FileTree> Tree) {
    // The size is given in blocks, not bytes: 1 << 20 blocks of 512 bytes.
    auto Disk = std::make_shared<DiskImage>(1 << 20);  // 512 MB, sparse
    // First block, then block count: the ESP covers disk blocks 2048 to 6143, and the data
    // partition below covers 8192 to 24575. The type is left at its default, which the stack
    // reports as a system partition.
    PartitionSpec Esp{2048, 4096};
    Esp.Unique = kEspGuid;
    Esp.Name = u"EFI system";
    PartitionSpec Data{8192, 16384, kDataType, kDataGuid, u"data"};
    WriteGpt(*Disk, kDiskGuid, {Esp, Data});
    // The block must equal the start of the ESP, because the file-system driver looks for the boot
    // sector in block 0 of the partition. If one start moves, the other has to move with it.
    FormatVolume(*Disk, 2048, Tree);
    return Disk;
  }
  // An error gives an empty list, so a case can test for "no such handle" with empty(). The
  // handles are copied out before the pool buffer is freed. Cases index the result, so they depend
  // on the first partition coming before the second.
  std::vector<EFI_HANDLE> With(const EFI_GUID &Protocol) {
    UINTN Count = 0;
    EFI_HANDLE *Buffer = nullptr;
    if (EFI_ERROR(Core->LocateHandleBuffer(ByProtocol, &Protocol, nullptr, &Count, &Buffer))) return {};
    std::vector<EFI_HANDLE> Out(Buffer, Buffer + Count);
    Core->FreePool(Buffer);
    return Out;
  }
  // Returns null when the handle lacks the protocol. The compiler can't check that T matches the
  // GUID, so the caller must pair them correctly.
  template <typename T>
  T *Get(EFI_HANDLE Handle, const EFI_GUID &Protocol) {
    VOID *Interface = nullptr;
    return EFI_ERROR(Core->HandleProtocol(Handle, &Protocol, &Interface)) ? nullptr : static_cast<T *>(Interface);
  }
  // A failed open comes back as the status text in angle brackets, so one string comparison covers
  // both content and error. At most 256 bytes are read, and a longer file would be cut there.
  std::string ReadFile(EFI_HANDLE Volume, const char16_t *Name) {
    auto *Fs = Get<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Volume, gEfiSimpleFileSystemProtocolGuid);
    EFI_FILE_PROTOCOL *Root = nullptr, *File = nullptr;
    EXPECT_EQ(Fs->OpenVolume(Fs, &Root), EFI_SUCCESS);
    EFI_STATUS S = Root->Open(Root, &File, const_cast<CHAR16 *>(Name), EFI_FILE_MODE_READ, 0);
    // The root is closed before the status is checked, so the error return leaves no handle open.
    // The file handle stays usable without it.
    Root->Close(Root);
    if (EFI_ERROR(S)) return "<" + StatusToString(S) + ">";
    char Buffer[256];
    UINTN Size = sizeof(Buffer);
    EXPECT_EQ(File->Read(File, &Size, Buffer), EFI_SUCCESS);
    File->Close(File);
    return std::string(Buffer, Size);
  }

  std::unique_ptr<DxeCore> Core;
  std::unique_ptr<Storage> Disks;
};

// Covers the whole life of a partitioned disk: nothing before the connect, partitions and a volume
// after it, and nothing again after the disconnect.
TEST_F(StorageFixture, ConnectMakesPartitionsAndTheirFileSystemAppear) {
  auto Tree = std::make_shared<FileTree>();
  Tree->AddFile(u"\\EFI\\Qx\\hello.txt", Bytes("hello from the ESP"));
  BlockDevice &Disk = Disks->AddDisk(GptDisk(Tree));
  EXPECT_TRUE(With(gEfiSimpleFileSystemProtocolGuid).empty());

  // TRUE makes the connect recursive. The partition handles are created during this call, and the
  // file-system driver has to be offered them as well.
  ASSERT_EQ(Core->ConnectController(Disk.Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);

  // Two partitions with HD nodes under the disk; only the ESP has a file system.
  std::vector<EFI_HANDLE> Partitions = With(gEfiPartitionInfoProtocolGuid);
  ASSERT_EQ(Partitions.size(), 2u);
  for (EFI_HANDLE P : Partitions) {
    std::string Text = Core->DevicePathText(P);
    // rfind with position 0 can match only at the start, so this is a prefix test: the partition's
    // path must begin with the path of its disk.
    EXPECT_EQ(Text.rfind(Core->DevicePathText(Disk.Handle()), 0), 0u) << Text;
    EXPECT_NE(Text.find("HD("), std::string::npos) << Text;
    auto *Bio = Get<EFI_BLOCK_IO_PROTOCOL>(P, gEfiBlockIoProtocolGuid);
    EXPECT_TRUE(Bio->Media->LogicalPartition);
  }
  // Block numbers are relative to the partition: 4096 blocks, numbered from 0, end at 4095.
  EXPECT_EQ(Get<EFI_BLOCK_IO_PROTOCOL>(Partitions[0], gEfiBlockIoProtocolGuid)->Media->LastBlock, 4095u);
  EXPECT_EQ(Get<EFI_PARTITION_INFO_PROTOCOL>(Partitions[0], gEfiPartitionInfoProtocolGuid)->System, 1);
  VOID *Marker = nullptr;
  EXPECT_EQ(Core->HandleProtocol(Partitions[0], &gEfiPartTypeSystemPartGuid, &Marker), EFI_SUCCESS);
  // The marker protocol sits on the system partition only; asking for one that is not installed
  // gives EFI_UNSUPPORTED.
  EXPECT_EQ(Core->HandleProtocol(Partitions[1], &gEfiPartTypeSystemPartGuid, &Marker), EFI_UNSUPPORTED);
  std::vector<EFI_HANDLE> Volumes = With(gEfiSimpleFileSystemProtocolGuid);
  ASSERT_EQ(Volumes.size(), 1u);
  EXPECT_EQ(Volumes[0], Partitions[0]);
  EXPECT_EQ(ReadFile(Volumes[0], u"\\efi\\qx\\HELLO.TXT"), "hello from the ESP");  // FAT names ignore case

  // The disk's Block I/O is held by the partition driver and by each child.
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Core->OpenProtocolInformation(Disk.Handle(), &gEfiBlockIoProtocolGuid, &Entries, &Count), EFI_SUCCESS);
  UINTN ByDriver = 0, ByChild = 0;
  for (UINTN K = 0; K < Count; ++K) {
    // The mask selects entries of either kind, and other openers are not held to the agent check.
    // The sums below compare the whole attribute value, each match adding 1.
    if (Entries[K].Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER))
      EXPECT_EQ(Entries[K].AgentHandle, Disks->PartitionDriverHandle());
    ByDriver += Entries[K].Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER;
    ByChild += Entries[K].Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
  }
  Core->FreePool(Entries);
  EXPECT_EQ(ByDriver, 1u);
  EXPECT_EQ(ByChild, 2u);

  // Disconnect removes the children again.
  EXPECT_EQ(Core->DisconnectController(Disk.Handle(), nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(With(gEfiPartitionInfoProtocolGuid).empty());
  EXPECT_TRUE(With(gEfiSimpleFileSystemProtocolGuid).empty());
}

// The volume lies in the partition with type 0x83 while the one with type 0x0C stays unformatted,
// so the mount must follow the disk's content and not the type byte.
TEST_F(StorageFixture, MbrPartitionsGetPcatNodes) {
  auto Disk = std::make_shared<DiskImage>(65536);
  PartitionSpec First{63, 2000};
  First.MbrType = 0x0C;
  PartitionSpec Second{4096, 8192};
  Second.MbrType = 0x83;
  WriteMbr(*Disk, 0xCAFEF00D, {First, Second});
  auto Tree = std::make_shared<FileTree>();
  Tree->AddFile(u"readme", Bytes("mbr volume"));
  FormatVolume(*Disk, 4096, Tree);
  BlockDevice &Dev = Disks->AddDisk(Disk);
  ASSERT_EQ(Core->ConnectController(Dev.Handle(), nullptr, nullptr, TRUE), EFI_SUCCESS);
  std::vector<EFI_HANDLE> Partitions = With(gEfiPartitionInfoProtocolGuid);
  ASSERT_EQ(Partitions.size(), 2u);
  auto *Info = Get<EFI_PARTITION_INFO_PROTOCOL>(Partitions[1], gEfiPartitionInfoProtocolGuid);
  EXPECT_EQ(Info->Type, (UINT32)PARTITION_TYPE_MBR);
  EXPECT_EQ(Info->Info.Mbr.OSIndicator, 0x83);
  std::vector<EFI_HANDLE> Volumes = With(gEfiSimpleFileSystemProtocolGuid);
  ASSERT_EQ(Volumes.size(), 1u);
  EXPECT_EQ(Volumes[0], Partitions[1]);
  EXPECT_EQ(ReadFile(Volumes[0], u"readme"), "mbr volume");
  // Partition block 0 is disk block 4096: the volume's boot sector.
  auto *Bio = Get<EFI_BLOCK_IO_PROTOCOL>(Partitions[1], gEfiBlockIoProtocolGuid);
  uint8_t Sector[512];
  ASSERT_EQ(Bio->ReadBlocks(Bio, Bio->Media->MediaId, 0, 512, Sector), EFI_SUCCESS);
  // In a FAT boot sector the eight-character OEM name follows a three-byte jump instruction, hence
  // offset 3.
  EXPECT_EQ(std::string((char *)Sector + 3, 8), "QXSIMFAT");
  // Reads past the partition's end, odd sizes and stale media ids are refused.
  EXPECT_EQ(Bio->ReadBlocks(Bio, Bio->Media->MediaId, 8192, 512, Sector), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bio->ReadBlocks(Bio, Bio->Media->MediaId, 0, 100, Sector), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(Bio->ReadBlocks(Bio, Bio->Media->MediaId + 1, 0, 512, Sector), EFI_MEDIA_CHANGED);
}

TEST_F(StorageFixture, CorruptGptHeaderGivesNoPartitions) {
  auto Tree = std::make_shared<FileTree>();
  // Starts from a valid disk, so the single changed byte is the only cause of the failure.
  auto Image = GptDisk(Tree);
  uint8_t Byte = 0x5A;
  Image->Write(512 + 40, &Byte, 1);  // inside the header: its CRC no longer matches
  BlockDevice &Dev = Disks->AddDisk(Image);
  EXPECT_EQ(Core->ConnectController(Dev.Handle(), nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  EXPECT_TRUE(With(gEfiPartitionInfoProtocolGuid).empty());
}

TEST_F(StorageFixture, ImageStartsByPathFromTheSimulatedFileSystem) {
  EFI_HANDLE Fv = Core->AddVolume(FirmwareVolume());
  EFI_HANDLE SeenDevice = nullptr;
  UINTN Runs = 0;
  // The body is registered under kBootApp, and the PE file put on the ESP below carries the same
  // GUID; that is how loading the file ends up running this lambda. It captures locals by
  // reference, so the image may only run within this case.
  Core->AddHostImage(Fv, "BootApp", kBootApp, ImageType::UefiApplication, [&](EFI_HANDLE Self, EFI_SYSTEM_TABLE *) {
    VOID *Li = nullptr;
    Core->HandleProtocol(Self, &gEfiLoadedImageProtocolGuid, &Li);
    SeenDevice = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(Li)->DeviceHandle;
    ++Runs;
    return EFI_SUCCESS;
  });
  auto Tree = std::make_shared<FileTree>();
  Tree->AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", MakeHostPeImage(kBootApp, ImageType::UefiApplication));
  Tree->AddFile(u"\\notes.txt", Bytes("not an image"));
  BlockDevice &Disk = Disks->AddDisk(GptDisk(Tree));
  Core->ConnectController(Disk.Handle(), nullptr, nullptr, TRUE);
  EFI_HANDLE Esp = With(gEfiSimpleFileSystemProtocolGuid).at(0);

  // By full path, and by the volume alone with the boot policy (the removable-media default).
  std::vector<uint8_t> FullPath = AppendPath(HandlePath(*Core, Esp), FilePathNode(u"\\EFI\\BOOT\\BOOTX64.EFI"));
  EFI_HANDLE Image = nullptr;
  ASSERT_EQ(Core->LoadImage(FALSE, Core->ImageHandle(), (EFI_DEVICE_PATH_PROTOCOL *)FullPath.data(), nullptr, 0,
                            &Image),
            EFI_SUCCESS);
  EXPECT_EQ(Core->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  // The loaded image must name the volume it was read from as its device, not the firmware volume
  // where its body is registered.
  EXPECT_EQ(SeenDevice, Esp);
  std::vector<uint8_t> VolumePath = HandlePath(*Core, Esp);
  ASSERT_EQ(Core->LoadImage(TRUE, Core->ImageHandle(), (EFI_DEVICE_PATH_PROTOCOL *)VolumePath.data(), nullptr, 0,
                            &Image),
            EFI_SUCCESS);
  EXPECT_EQ(Core->StartImage(Image, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Runs, 2u);

  // A file that is no image, a missing file, and the volume without the boot policy.
  std::vector<uint8_t> Notes = AppendPath(VolumePath, FilePathNode(u"notes.txt"));
  std::vector<uint8_t> Missing = AppendPath(VolumePath, FilePathNode(u"\\EFI\\none.efi"));
  // The two failures stay distinct: EFI_LOAD_ERROR means the file was found but is no image,
  // EFI_NOT_FOUND that the path led to no file.
  EXPECT_EQ(Core->LoadImage(FALSE, Core->ImageHandle(), (EFI_DEVICE_PATH_PROTOCOL *)Notes.data(), nullptr, 0, &Image),
            EFI_LOAD_ERROR);
  EXPECT_EQ(Core->LoadImage(FALSE, Core->ImageHandle(), (EFI_DEVICE_PATH_PROTOCOL *)Missing.data(), nullptr, 0, &Image),
            EFI_NOT_FOUND);
  EXPECT_EQ(Core->LoadImage(FALSE, Core->ImageHandle(), (EFI_DEVICE_PATH_PROTOCOL *)VolumePath.data(), nullptr, 0,
                            &Image),
            EFI_NOT_FOUND);
  // The loader must close what it opened, on the failing loads as well.
  EXPECT_EQ(Disks->OpenFiles(), 0u);
}

TEST_F(StorageFixture, RemovableMediaComesAndGoes) {
  // A null image makes a drive without a medium: the device handle exists, but there is nothing
  // for a driver to bind to.
  BlockDevice &Drive = Disks->AddDisk(nullptr, {.Removable = true});
  EXPECT_EQ(Core->ConnectController(Drive.Handle(), nullptr, nullptr, TRUE), EFI_NOT_FOUND);
  uint8_t Sector[512];
  EXPECT_EQ(Drive.BlockIo()->ReadBlocks(Drive.BlockIo(), Drive.Media().MediaId, 0, 512, Sector), EFI_NO_MEDIA);

  // A superfloppy: the volume starts at block 0, no partition table.
  auto Stick = std::make_shared<DiskImage>(8192);
  auto Tree = std::make_shared<FileTree>();
  Tree->AddFile(u"a.txt", Bytes("first stick"));
  FormatVolume(*Stick, 0, Tree);
  Drive.Insert(Stick);  // the reinstall reconnects the drive
  // Without a partition table no child handle is made, so the file system lands on the drive's own
  // handle.
  ASSERT_EQ(With(gEfiSimpleFileSystemProtocolGuid), std::vector<EFI_HANDLE>{Drive.Handle()});
  auto *Fs = Get<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Drive.Handle(), gEfiSimpleFileSystemProtocolGuid);
  EFI_FILE_PROTOCOL *Root = nullptr;
  // This root handle is left open on purpose across the eject below.
  ASSERT_EQ(Fs->OpenVolume(Fs, &Root), EFI_SUCCESS);

  Drive.Eject();
  EXPECT_TRUE(With(gEfiSimpleFileSystemProtocolGuid).empty());
  UINT64 Position;
  EFI_FILE_PROTOCOL *File = nullptr;
  // The handle outlives its volume: calls on it must fail with EFI_MEDIA_CHANGED instead of
  // reaching freed memory, which is why stopped volumes are kept. Close must still succeed, or the
  // handle could never be released.
  EXPECT_EQ(Root->Open(Root, &File, (CHAR16 *)u"a.txt", EFI_FILE_MODE_READ, 0), EFI_MEDIA_CHANGED);
  EXPECT_EQ(Root->GetPosition(Root, &Position), EFI_MEDIA_CHANGED);
  EXPECT_EQ(Root->Close(Root), EFI_SUCCESS);

  auto Other = std::make_shared<DiskImage>(8192);
  auto OtherTree = std::make_shared<FileTree>();
  OtherTree->AddFile(u"b.txt", Bytes("second stick"));
  FormatVolume(*Other, 0, OtherTree);
  Drive.Insert(Other);
  ASSERT_EQ(With(gEfiSimpleFileSystemProtocolGuid).size(), 1u);
  EXPECT_EQ(ReadFile(Drive.Handle(), u"b.txt"), "second stick");
  // The first stick's file must be gone, which shows that the new volume serves the new tree. The
  // expected text is built the way ReadFile reports an error.
  EXPECT_EQ(ReadFile(Drive.Handle(), u"a.txt"), "<" + StatusToString(EFI_NOT_FOUND) + ">");
}

TEST_F(StorageFixture, FilesAreCreatedWrittenListedAndDeleted) {
  auto Tree = std::make_shared<FileTree>();
  Tree->AddFile(u"\\locked.bin", Bytes("ro"), EFI_FILE_READ_ONLY);
  BlockDevice &Disk = Disks->AddDisk(GptDisk(Tree));
  Core->ConnectController(Disk.Handle(), nullptr, nullptr, TRUE);
  EFI_HANDLE Esp = With(gEfiSimpleFileSystemProtocolGuid).at(0);
  auto *Fs = Get<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>(Esp, gEfiSimpleFileSystemProtocolGuid);
  EFI_FILE_PROTOCOL *Root = nullptr, *Dir = nullptr, *File = nullptr;
  ASSERT_EQ(Fs->OpenVolume(Fs, &Root), EFI_SUCCESS);

  const UINT64 Rw = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
  // UEFI allows read, read/write, or read/write with create; write alone is not a valid mode.
  EXPECT_EQ(Root->Open(Root, &File, (CHAR16 *)u"new.txt", EFI_FILE_MODE_WRITE, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Root->Open(Root, &File, (CHAR16 *)u"locked.bin", Rw, 0), EFI_ACCESS_DENIED);
  ASSERT_EQ(Root->Open(Root, &Dir, (CHAR16 *)u"logs", Rw | EFI_FILE_MODE_CREATE, EFI_FILE_DIRECTORY), EFI_SUCCESS);
  ASSERT_EQ(Dir->Open(Dir, &File, (CHAR16 *)u"boot.log", Rw | EFI_FILE_MODE_CREATE, 0), EFI_SUCCESS);
  UINTN Size = 5;
  EXPECT_EQ(File->Write(File, &Size, (VOID *)"12345"), EFI_SUCCESS);
  // Writing "ab" at position 2 replaces the third and fourth bytes, so "12345" becomes "12ab5" and
  // the length stays 5.
  EXPECT_EQ(File->SetPosition(File, 2), EFI_SUCCESS);
  Size = 2;
  EXPECT_EQ(File->Write(File, &Size, (VOID *)"ab"), EFI_SUCCESS);
  EXPECT_EQ(File->Close(File), EFI_SUCCESS);
  // The tree is the one the volume works on, so the write shows here at once. Lookup ignores case
  // and needs no leading backslash.
  ASSERT_NE(Tree->Find(u"LOGS\\boot.log"), nullptr);
  EXPECT_EQ(std::string(Tree->Find(u"logs\\boot.log")->Data.begin(), Tree->Find(u"logs\\boot.log")->Data.end()),
            "12ab5");

  // Directory reads: one File Info each, the size probe first, then an empty read.
  Size = 0;
  EXPECT_EQ(Dir->Read(Dir, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  // The name counts with its terminating zero: 9 characters of 2 bytes, so 18 bytes after the
  // fixed part. The failed probe must not move on to the next entry, or the read below would miss
  // the file.
  EXPECT_EQ(Size, SIZE_OF_EFI_FILE_INFO + sizeof(u"boot.log"));
  std::vector<UINT8> Info(Size);
  EXPECT_EQ(Dir->Read(Dir, &Size, Info.data()), EFI_SUCCESS);
  EXPECT_EQ(((EFI_FILE_INFO *)Info.data())->FileSize, 5u);
  EXPECT_EQ(std::u16string((char16_t *)(Info.data() + SIZE_OF_EFI_FILE_INFO)), u"boot.log");
  Size = Info.size();
  EXPECT_EQ(Dir->Read(Dir, &Size, Info.data()), EFI_SUCCESS);
  // Success with size 0 marks the end of the directory.
  EXPECT_EQ(Size, 0u);

  // A non-empty directory is not deleted; a file opened for writing is.
  EXPECT_EQ(Dir->Delete(Dir), EFI_WARN_DELETE_FAILURE);
  ASSERT_EQ(Root->Open(Root, &File, (CHAR16 *)u"\\logs\\boot.log", Rw, 0), EFI_SUCCESS);
  EXPECT_EQ(File->Delete(File), EFI_SUCCESS);
  EXPECT_EQ(Tree->Find(u"logs\\boot.log"), nullptr);

  // File System Info names the volume.
  Size = 0;
  EXPECT_EQ(Root->GetInfo(Root, &gEfiFileSystemInfoGuid, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  Info.assign(Size, 0);
  ASSERT_EQ(Root->GetInfo(Root, &gEfiFileSystemInfoGuid, &Size, Info.data()), EFI_SUCCESS);
  EXPECT_EQ(std::u16string((char16_t *)(Info.data() + SIZE_OF_EFI_FILE_SYSTEM_INFO)), u"QXVOLUME");
  EXPECT_EQ(Root->Close(Root), EFI_SUCCESS);

  // A read-only volume refuses to open for writing.
  Tree->ReadOnly = true;
  ASSERT_EQ(Fs->OpenVolume(Fs, &Root), EFI_SUCCESS);
  EXPECT_EQ(Root->Open(Root, &File, (CHAR16 *)u"x", Rw | EFI_FILE_MODE_CREATE, 0), EFI_WRITE_PROTECTED);
  Root->Close(Root);
  EXPECT_EQ(Disks->OpenFiles(), 0u);
}

TEST_F(StorageFixture, LoadFileDeviceAnswersTheLoaderWithTheSizeProbe) {
  // A device path node starts with type, subtype and a two-byte little-endian length. 37 is the
  // 4-byte header, a 32-byte address field and a 1-byte interface type; the resize fills the rest
  // with zeros.
  std::vector<uint8_t> DevicePath = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, 37, 0};
  DevicePath.resize(37, 0);
  auto End = DevicePathEnd();
  DevicePath.insert(DevicePath.end(), End.begin(), End.end());
  UINTN Calls = 0;
  Disks->AddLoadFile(DevicePath, [&](const EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN BootPolicy, std::vector<UINT8> &Out) -> EFI_STATUS {
    ++Calls;
    if (!BootPolicy) return EFI_NOT_FOUND;
    Out = Bytes("network boot file");
    return EFI_SUCCESS;
  });
  std::vector<UINT8> Got;
  EXPECT_EQ(GetFileBufferByFilePath(*Core, TRUE, (EFI_DEVICE_PATH_PROTOCOL *)DevicePath.data(), Got), EFI_SUCCESS);
  EXPECT_EQ(std::string(Got.begin(), Got.end()), "network boot file");
  // Checked before the calls below, since a refused request also raises the counter.
  EXPECT_EQ(Calls, 2u);  // the size probe, then the read
  // The loader's own refusal without the boot policy must reach the caller unchanged.
  EXPECT_EQ(GetFileBufferByFilePath(*Core, FALSE, (EFI_DEVICE_PATH_PROTOCOL *)DevicePath.data(), Got), EFI_NOT_FOUND);
  EXPECT_EQ(GetFileBufferByFilePath(*Core, FALSE, nullptr, Got), EFI_INVALID_PARAMETER);
}

TEST_F(StorageFixture, FirmwareVolumeFilesComeFromTheirRawSection) {
  EFI_HANDLE Fv = Core->AddVolume(FirmwareVolume());
  const EFI_GUID Raw = {0x0badf00d, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  Core->AddDataFile(Fv, Raw, {{EFI_SECTION_RAW, Bytes("logo bytes")}});
  std::vector<UINT8> Path = Core->FvFilePath(Fv, Raw), Got;
  ASSERT_EQ(GetFileBufferByFilePath(*Core, FALSE, (EFI_DEVICE_PATH_PROTOCOL *)Path.data(), Got), EFI_SUCCESS);
  // No PE32 section: the whole file, its section header included.
  ASSERT_EQ(Got.size(), 4u + 10u + 2u);
  // The section header is a three-byte size followed by the type, so the type is at index 3 and
  // the text starts at 4.
  EXPECT_EQ(Got[3], EFI_SECTION_RAW);
  EXPECT_EQ(std::string(Got.begin() + 4, Got.begin() + 14), "logo bytes");
}

}  // namespace
