/** @file
  Private state of the simulated storage stack, shared by its source files.
**/
#pragma once
#include "Storage.h"

#include <IndustryStandard/Partition.h>
#include <Protocol/DriverBinding.h>
#include <Protocol/PartitionInfo.h>

#include <list>
#include <set>

namespace Host {

// Disk I/O over any Block I/O (bounce buffers for partial blocks).
struct DiskIoOver {
  EFI_DISK_IO_PROTOCOL Protocol;  // first
  EFI_BLOCK_IO_PROTOCOL *Block;
};
void InitDiskIo(DiskIoOver &Box, EFI_BLOCK_IO_PROTOCOL *Block);

struct BindingBox {
  EFI_DRIVER_BINDING_PROTOCOL Binding;  // first
  Storage *Owner;
};

struct PartitionChild {
  EFI_BLOCK_IO_PROTOCOL BlockIo;  // first
  EFI_BLOCK_IO_MEDIA Media;
  DiskIoOver DiskIo;
  EFI_PARTITION_INFO_PROTOCOL Info;
  EFI_BLOCK_IO_PROTOCOL *Parent;
  EFI_HANDLE ParentHandle;
  uint64_t Start, Blocks;
  std::vector<uint8_t> Path;
  bool System;
  EFI_HANDLE Handle;
};

struct Volume;
struct FileHandle {
  EFI_FILE_PROTOCOL Protocol;  // first
  Volume *Vol;
  FileNode *Node;
  uint64_t Position;
  bool Writable;
};

struct Volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL Protocol;  // first
  Storage *Owner;
  std::shared_ptr<FileTree> Tree;
  EFI_HANDLE Controller;
  EFI_BLOCK_IO_PROTOCOL *Block;
  UINT32 MediaId;
  bool Gone = false;
  std::set<FileHandle *> Open;
};

struct LoadFileBox {
  EFI_LOAD_FILE_PROTOCOL Protocol;  // first
  Storage::LoadFileFunction Loader;
  std::vector<uint8_t> Path;
};

struct DiskInfoBox {
  EFI_DISK_INFO_PROTOCOL Protocol;  // first
  DiskInfoSpec Spec;
};

// The media of a volume without a block device: always present, never changes.
struct StandaloneMedia {
  EFI_BLOCK_IO_MEDIA Media{};
  EFI_BLOCK_IO_PROTOCOL Block{};
  std::vector<uint8_t> Path;
};

struct Storage::Impl {
  BindingBox Partition{};
  BindingBox FileSystem{};
  std::list<std::unique_ptr<PartitionChild>> Children;
  std::list<std::unique_ptr<Volume>> Volumes;  // stopped volumes stay (open files may still point at them)
  std::list<std::unique_ptr<LoadFileBox>> LoadFiles;
  std::list<std::unique_ptr<DiskIoOver>> DiskIos;
  std::list<std::unique_ptr<DiskInfoBox>> DiskInfos;
  std::list<std::unique_ptr<StandaloneMedia>> Standalone;
  unsigned NextDiskIndex = 0;
};

// The file-system driver (FileSystem.cpp).
void InitFileSystemBinding(BindingBox &Box);
// A volume over a standalone medium (FileSystem.cpp).
EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *NewStandaloneVolume(Storage &Owner, std::shared_ptr<FileTree> Tree,
                                                     EFI_BLOCK_IO_PROTOCOL *Block, EFI_HANDLE Controller);
// Serial number -> tree of the volumes FormatVolume wrote.
std::shared_ptr<FileTree> FindFormattedTree(uint32_t Serial);
// The boot-sector check: the serial number of a formatted volume, or 0.
uint32_t VolumeSerial(const uint8_t *Sector, size_t Size);

}  // namespace Host
