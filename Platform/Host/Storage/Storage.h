/** @file
  Simulated storage under the DXE core: sparse disk images built in code
  with GPT or MBR partition tables, block devices (fixed or removable) with
  Block I/O and Disk I/O, a partition driver that makes a child handle per
  partition on connect, a file-system driver over in-memory trees (a model
  of a FAT volume: the partition holds a boot sector that names its tree),
  Load File devices, and the loader LoadImage uses for paths that name no
  firmware-volume file (GetFileBufferByFilePath).

  A Storage object belongs to one DxeCore; keep it alive as long as the core
  (the protocols it installs point into it).
**/
#pragma once
#include <DxeCore.h>
#include <IndustryStandard/Partition.h>
#include <Protocol/BlockIo.h>
#include <Protocol/DiskInfo.h>
#include <Protocol/DiskIo.h>
#include <Protocol/LoadFile.h>
#include <Protocol/SimpleFileSystem.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Host {

// A disk's bytes: sparse (64 KB chunks made on first write; the rest reads 0).
class DiskImage {
 public:
  DiskImage(uint64_t Blocks, uint32_t BlockSize = 512);
  uint64_t Blocks() const { return mBlocks; }
  uint32_t BlockSize() const { return mBlockSize; }
  uint64_t Bytes() const { return mBlocks * mBlockSize; }
  // Out-of-range accesses throw std::out_of_range (callers check first).
  void Read(uint64_t Offset, void *Buffer, size_t Length) const;
  void Write(uint64_t Offset, const void *Buffer, size_t Length);
  size_t TouchedChunks() const { return mChunks.size(); }

 private:
  static constexpr uint64_t kChunk = 64 * 1024;
  uint64_t mBlocks;
  uint32_t mBlockSize;
  std::map<uint64_t, std::vector<uint8_t>> mChunks;
};

struct PartitionSpec {
  uint64_t StartLba = 0;
  uint64_t Blocks = 0;
  EFI_GUID Type = gEfiPartTypeSystemPartGuid;
  EFI_GUID Unique = {};
  std::u16string Name;
  uint8_t MbrType = 0xEF;  // MBR OS indicator
  bool Bootable = false;   // MBR boot indicator
};
// Writes a protective MBR, the primary GPT (header at LBA 1, 128 entries at
// LBA 2) and the backup GPT at the end of the disk, with valid CRCs.
void WriteGpt(DiskImage &Disk, const EFI_GUID &DiskGuid, const std::vector<PartitionSpec> &Partitions);
// Writes an MBR with up to four primary partitions.
void WriteMbr(DiskImage &Disk, uint32_t DiskSignature, const std::vector<PartitionSpec> &Partitions);

// The content of a simulated volume.
struct FileNode {
  std::u16string Name;
  bool Directory = false;
  uint64_t Attribute = 0;  // EFI_FILE_* bits other than DIRECTORY
  std::vector<uint8_t> Data;
  std::vector<std::unique_ptr<FileNode>> Children;
  FileNode *Parent = nullptr;
};
class FileTree {
 public:
  FileTree();
  FileNode &Root() { return *mRoot; }
  // Path components separated by '\' (or '/'); missing directories are made.
  FileNode &AddFile(const std::u16string &Path, std::vector<uint8_t> Data, uint64_t Attribute = 0);
  FileNode &AddDirectory(const std::u16string &Path);
  // Case-insensitive, as FAT; nullptr when absent.
  FileNode *Find(const std::u16string &Path);
  bool ReadOnly = false;
  std::u16string Label = u"QXVOLUME";

 private:
  std::unique_ptr<FileNode> mRoot;
};
// Writes a FAT-style boot sector at StartLba that names Tree; the file-system
// driver recognizes it. Returns the volume serial number.
uint32_t FormatVolume(DiskImage &Disk, uint64_t StartLba, std::shared_ptr<FileTree> Tree);

struct BlockDeviceOptions {
  bool Removable = false;
  bool ReadOnly = false;
  // The device path of the disk; empty: a vendor hardware node with an index.
  std::vector<uint8_t> DevicePath;
};

// What a drive's Disk Info answers: the command set it speaks and the raw
// answers of ATA IDENTIFY and SCSI INQUIRY (an empty answer: the command
// fails with EFI_DEVICE_ERROR). Answers longer than the caller's buffer get
// EFI_BUFFER_TOO_SMALL with the size needed.
struct DiskInfoSpec {
  EFI_GUID Interface{};
  std::vector<uint8_t> Identify;
  std::vector<uint8_t> Inquiry;
};
// A 512-byte IDENTIFY answer carrying Model (at most 40 characters, padded
// with blanks, the bytes of each word swapped as ATA stores strings).
std::vector<uint8_t> AtaIdentifyWithModel(const std::string &Model);
// A 96-byte INQUIRY answer (peripheral type PeripheralType) carrying Vendor
// (8 characters) and Product (16), padded with blanks.
std::vector<uint8_t> ScsiInquiry(const std::string &Vendor, const std::string &Product, uint8_t PeripheralType = 0);

class Storage;

// A disk or a drive with removable media, published with Block I/O, Disk I/O
// and its device path.
class BlockDevice {
 public:
  EFI_HANDLE Handle() const { return mHandle; }
  EFI_BLOCK_IO_PROTOCOL *BlockIo() { return &mBlockIo; }
  const EFI_BLOCK_IO_MEDIA &Media() const { return mMedia; }
  std::shared_ptr<DiskImage> Image() const { return mImage; }
  // Removable media: the media leaves / another arrives (new MediaId, drivers
  // re-evaluate the device through a reinstall of Block I/O).
  void Eject();
  void Insert(std::shared_ptr<DiskImage> Image);

 private:
  friend class Storage;
  EFI_BLOCK_IO_PROTOCOL mBlockIo{};  // first: the protocol pointer is the device
  EFI_BLOCK_IO_MEDIA mMedia{};
  EFI_DISK_IO_PROTOCOL *mDiskIo = nullptr;
  Storage *mOwner = nullptr;
  EFI_HANDLE mHandle = nullptr;
  std::shared_ptr<DiskImage> mImage;
  void Reinstall();

 public:
  // Block I/O calls that reached the media (declared last: mBlockIo stays first).
  UINT64 Reads = 0, Writes = 0;
  // The drive behind the media may refuse an access (a locked drive answers
  // every read and write with an error): EFI_SUCCESS lets it through.
  std::function<EFI_STATUS()> AccessGate;
};

class Storage {
 public:
  // Installs the partition and file-system drivers in Core and sets
  // Core.FileLoader to GetFileBufferByFilePath.
  explicit Storage(DxeCore &Core);
  ~Storage();
  Storage(const Storage &) = delete;
  Storage &operator=(const Storage &) = delete;

  DxeCore &Core() { return mCore; }
  // A block device over Image (nullptr Image: removable drive without media).
  BlockDevice &AddDisk(std::shared_ptr<DiskImage> Image, const BlockDeviceOptions &Options = {});
  // A Load File device answering with Loader's bytes (EFI_NOT_FOUND etc. passed through).
  using LoadFileFunction =
      std::function<EFI_STATUS(const EFI_DEVICE_PATH_PROTOCOL *FilePath, BOOLEAN BootPolicy, std::vector<UINT8> &)>;
  EFI_HANDLE AddLoadFile(const std::vector<uint8_t> &DevicePath, LoadFileFunction Loader);
  // Installs Disk Info on a drive's handle; the returned answers may be
  // changed later (a drive that now reports another model).
  DiskInfoSpec &AttachDiskInfo(EFI_HANDLE Drive, DiskInfoSpec Spec);
  // A volume that no block device carries (a file system a driver serves
  // from elsewhere): Simple File System and the device path on a new handle.
  EFI_HANDLE AddFileSystem(const std::vector<uint8_t> &DevicePath, std::shared_ptr<FileTree> Tree);

  EFI_HANDLE PartitionDriverHandle() const { return mPartitionDriver; }
  EFI_HANDLE FileSystemDriverHandle() const { return mFsDriver; }
  // File handles open now (a leak check for callers).
  size_t OpenFiles() const;

  struct Impl;
  Impl &impl() { return *mImpl; }

 private:
  DxeCore &mCore;
  std::unique_ptr<Impl> mImpl;
  EFI_HANDLE mPartitionDriver = nullptr;
  EFI_HANDLE mFsDriver = nullptr;
  std::vector<std::unique_ptr<BlockDevice>> mDevices;
};

// The bytes of the file a device path names: a firmware-volume file (its PE32
// section, else the whole file), a file on a simple file system (BootPolicy
// with a path that ends at the volume: \EFI\BOOT\BOOTX64.EFI), or what a
// Load File device hands out. Goes through the protocols, as module code would.
EFI_STATUS GetFileBufferByFilePath(DxeCore &Core, BOOLEAN BootPolicy, const EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                   std::vector<UINT8> &Bytes);

// Device-path building helpers (host side).
std::vector<uint8_t> DevicePathEnd();
std::vector<uint8_t> FilePathNode(const std::u16string &Path);
std::vector<uint8_t> AppendPath(const std::vector<uint8_t> &Path, const std::vector<uint8_t> &Node);
std::vector<uint8_t> HandlePath(DxeCore &Core, EFI_HANDLE Handle);  // empty when none

}  // namespace Host
