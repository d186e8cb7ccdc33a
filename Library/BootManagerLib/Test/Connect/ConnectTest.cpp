// Connection along a path, hard-drive short forms through the HDDP cache,
// USB short forms, the default removable-media loader and the path
// comparisons, on the boot test board.
#include "BootFixture.h"

#include <Bus/Pci.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/RemovableBootCandidate.h>

namespace BootTest {
namespace {

// Builds device paths as byte vectors, stores them in HDDP and reads the variable back, so that a
// test can compare whole paths with EXPECT_EQ. Single paths end in an end-entire node (0x7F, 0xFF,
// 4, 0); PutCache and CacheInstances convert between that form and the one multi-instance path
// held in the variable.
struct ConnectTest : Fixture {
  // The ESP partition's full path (end node included).
  Bytes EspPath() { return Join({WithoutEnd(Board->SataDiskPath), Board->SataEspNode, Host::DevicePathEnd()}); }
  // Hands over a pool copy by address, because the expansion may replace the path or clear the
  // pointer. Whatever comes back is freed here, and a cleared pointer reaches the caller as an
  // empty vector.
  Bytes Expand(const Bytes &ShortForm) {
    EFI_DEVICE_PATH_PROTOCOL *Path = Copy(ShortForm);
    ExpandHardDriveShortPath(&Path);
    Bytes Out = PathBytes(Path);
    if (Path != nullptr) FreePool(Path);
    return Out;
  }
  // The instances of HDDP, each with an end-of-path node.
  std::vector<Bytes> CacheInstances() {
    std::vector<Bytes> Out;
    auto Hddp = Var(u"HDDP", gHddpVariableGuid);
    if (!Hddp) return Out;
    Bytes Current;
    // Goes node by node with the little-endian length in bytes 2 and 3: 0x2A, 0x00 is a node of 42
    // bytes. The loop ends at the end-entire node, or when fewer than the 4 bytes of a node header
    // remain.
    for (size_t At = 0; At + 4 <= Hddp->size();) {
      UINT16 Length = UINT16((*Hddp)[At + 2] | (*Hddp)[At + 3] << 8);
      Bytes Node(Hddp->begin() + At, Hddp->begin() + At + Length);
      At += Length;
      if (Node[0] == 0x7F) {
        // Both kinds of end node become end-entire here, so an instance from the middle of the
        // cache still compares equal to a path such as EspPath().
        Current.insert(Current.end(), {0x7F, 0xFF, 4, 0});
        Out.push_back(Current);
        Current.clear();
        if (Node[1] == 0xFF) break;
        continue;
      }
      Current.insert(Current.end(), Node.begin(), Node.end());
    }
    return Out;
  }
  // Needs at least one instance, since the last step patches the end node of the final path.
  void PutCache(const std::vector<Bytes> &Instances) {
    Bytes Multi;
    for (const Bytes &I : Instances) {
      Multi.insert(Multi.end(), I.begin(), I.end());
      // The subtype is the second of the end node's 4 bytes, hence size - 3. Every path is first
      // closed as an instance (0x01) so that another can follow; after the loop the last one
      // becomes end-entire (0xFF).
      Multi[Multi.size() - 3] = END_INSTANCE_DEVICE_PATH_SUBTYPE;
    }
    Multi[Multi.size() - 3] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    // Attributes 3 rather than the 7 expected of the library's own writes, so a test can tell from
    // the attributes whether the cache was rewritten.
    Store().Put(u"HDDP", gHddpVariableGuid, 3, Multi);
  }
  // A partition path on a disk that is not there (SATA port Port).
  Bytes AbsentPartition(UINT8 Port, const Bytes &HdNode) {
    // A 10-byte SATA node: the port in the low byte at offset 4, 0xFFFF for no port multiplier,
    // and LUN 0.
    Bytes Sata = {MESSAGING_DEVICE_PATH, MSG_SATA_DP, 10, 0, Port, 0, 0xFF, 0xFF, 0, 0};
    return Join({WithoutEnd(Host::PciDevicePath({{0x17, 0}})), Sata, HdNode, Host::DevicePathEnd()});
  }
  // A GPT hard-drive node for partition 1 whose signature is the 16 bytes Tag, Tag + 1 and so on;
  // 0x40 gives 0x40 to 0x4F. Start and size stay 0, so the signature alone tells two of these
  // nodes apart. It is static because the PathMatch test has no fixture object to call it on.
  static Bytes OtherHdNode(UINT8 Tag) {
    Bytes Node(42, 0);
    Node[0] = MEDIA_DEVICE_PATH;
    Node[1] = MEDIA_HARDDRIVE_DP;
    Node[2] = 42;
    Node[4] = 1;
    for (int K = 0; K < 16; K++) Node[24 + K] = UINT8(Tag + K);
    Node[40] = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    Node[41] = SIGNATURE_TYPE_GUID;
    return Node;
  }
};

// The three stages build on each other: the first fills the cache that the second hits, and the
// third replaces it with a stale one.
TEST_F(ConnectTest, ShortFormThroughFullSearchThenCacheThenAfterTheCachedPartitionMoved) {
  Bytes File = Host::FilePathNode(u"\\EFI\\BOOT\\BOOTX64.EFI");
  Bytes Expected = Join({WithoutEnd(EspPath()), File, Host::DevicePathEnd()});

  // No cache: connect everything and search; the partition is cached (attributes 7).
  EXPECT_EQ(Expand(Board->SataShortForm), Expected);
  EXPECT_EQ(CacheInstances(), std::vector<Bytes>{EspPath()});
  EXPECT_EQ(Attr(u"HDDP", gHddpVariableGuid), 7u);

  // A cache hit on the first instance expands without rewriting the cache.
  Store().Put(u"HDDP", gHddpVariableGuid, 3, *Var(u"HDDP", gHddpVariableGuid));
  EXPECT_EQ(Expand(Board->SataShortForm), Expected);
  // Still the 3 the test stored, so the hit wrote nothing; a rewrite would have turned it into 7.
  EXPECT_EQ(Attr(u"HDDP", gHddpVariableGuid), 3u);

  // The cached instance names the partition on another port: it fails to
  // connect, the full search finds the partition where it is now and puts it first.
  Bytes Moved = AbsentPartition(2, Board->SataEspNode);
  // Carries a different signature, so it can't match the short form and only shows that unrelated
  // instances keep their place.
  Bytes Other = AbsentPartition(4, OtherHdNode(0x40));
  PutCache({Moved, Other});
  EXPECT_EQ(Expand(Board->SataShortForm), Expected);
  // The stale instance is not removed, only pushed back one place by the path that was found.
  EXPECT_EQ(CacheInstances(), (std::vector<Bytes>{EspPath(), Moved, Other}));
  EXPECT_EQ(Attr(u"HDDP", gHddpVariableGuid), 7u);
}

TEST_F(ConnectTest, LaterCacheHitMovesToTheFrontAndPersists) {
  Bytes Other = AbsentPartition(4, OtherHdNode(0x40));
  // The match is the second instance here, so a hit alone is not enough: the order has to change
  // and the variable has to be written again.
  PutCache({Other, EspPath()});
  Bytes Expanded = Expand(Board->SataShortForm);
  EXPECT_FALSE(Expanded.empty());
  EXPECT_EQ(CacheInstances(), (std::vector<Bytes>{EspPath(), Other}));
  // Non-volatile, boot and runtime access, whichever way the cache was updated.
  EXPECT_EQ(Attr(u"HDDP", gHddpVariableGuid), 7u);
}

TEST_F(ConnectTest, ThirteenthPartitionPushesTheOldestOut) {
  std::vector<Bytes> Old;
  // Tags 16 apart give twelve signatures without a shared byte, from 0x20-0x2F up to 0xD0-0xDF, so
  // no old instance matches the short form and a full search is needed.
  for (UINT8 K = 0; K < 12; K++) Old.push_back(AbsentPartition(8, OtherHdNode(UINT8(0x20 + 16 * K))));
  PutCache(Old);
  EXPECT_FALSE(Expand(Board->SataShortForm).empty());
  auto Instances = CacheInstances();
  ASSERT_EQ(Instances.size(), 12u);
  EXPECT_EQ(Instances[0], EspPath());
  // Twelve is the limit. The new path takes index 0, Old[0] to Old[10] move to 1 to 11, and
  // Old[11] drops out.
  EXPECT_EQ(Instances[11], Old[10]);
}

TEST_F(ConnectTest, CorruptCacheIsDroppedAndRebuilt) {
  // The node claims a length of 2, less than its own 4-byte header, so the variable can't be
  // walked as a device path.
  Store().Put(u"HDDP", gHddpVariableGuid, 3, {0x04, 0x01, 0x02, 0x00, 0xAA, 0xBB});
  EXPECT_FALSE(Expand(Board->SataShortForm).empty());
  EXPECT_EQ(CacheInstances(), std::vector<Bytes>{EspPath()});
}

TEST_F(ConnectTest, ShortFormWithoutAPartitionExpandsToNothing) {
  Bytes Missing = Join({OtherHdNode(0x77), Host::DevicePathEnd()});
  EXPECT_TRUE(Expand(Missing).empty());
  // A full path starts with the PCI root and not with a hard-drive node, so there is no short form
  // to expand and the result is null.
  EXPECT_EQ(ExpandShortFormHdPath((EFI_DEVICE_PATH_PROTOCOL *)Board->SataDiskPath.data()), nullptr);
}

TEST_F(ConnectTest, ConnectAboveApplicationLevelNeverDispatches) {
  Bytes Moved = AbsentPartition(2, Board->SataEspNode);
  size_t Dispatches = Core->DispatchLog().size();
  // At TPL_CALLBACK the connect must fail without running the dispatcher. The path names a port
  // without a disk, so that connecting can't succeed on its own and hide a dispatch.
  EFI_TPL Old = gBS->RaiseTPL(TPL_CALLBACK);
  EFI_STATUS Status = EfiBootManagerConnectDevicePath((EFI_DEVICE_PATH_PROTOCOL *)Moved.data(), nullptr);
  gBS->RestoreTPL(Old);
  EXPECT_TRUE(EFI_ERROR(Status));
  EXPECT_EQ(Core->DispatchLog().size(), Dispatches);
  EXPECT_EQ(EfiBootManagerConnectDevicePath(nullptr, nullptr), EFI_INVALID_PARAMETER);

  EFI_HANDLE Handle = nullptr;
  Bytes Esp = EspPath();
  EXPECT_EQ(EfiBootManagerConnectDevicePath((EFI_DEVICE_PATH_PROTOCOL *)Esp.data(), &Handle), EFI_SUCCESS);
  // The returned handle carries the complete path, so the connect went all the way to the
  // partition and did not stop at the disk.
  EXPECT_EQ(Host::HandlePath(*Core, Handle), Esp);
}

TEST_F(ConnectTest, UsbWwidComparesTheEndOfTheDeviceSerial) {
  auto Handles = Board->Usb().Devices().at(0)->Handles();
  EFI_USB_IO_PROTOCOL *UsbIo = nullptr;
  ASSERT_EQ(gBS->HandleProtocol(Handles.at(0), &gEfiUsbIoProtocolGuid, (VOID **)&UsbIo), EFI_SUCCESS);
  auto Wwid = [](std::u16string Serial, UINT16 Vendor = 0x1234) {
    // Ten fixed bytes (header, interface, vendor, product) and then the serial in UTF-16 without a
    // terminator. The length is filled in last: SN0001 gives 10 + 12 = 22. Only its low byte is
    // set, so the whole node must stay below 256 bytes.
    Bytes B = {MESSAGING_DEVICE_PATH, 0x10, 0, 0, 0, 0, UINT8(Vendor), UINT8(Vendor >> 8), 0x78, 0x56};
    for (char16_t C : Serial) {
      B.push_back(UINT8(C));
      B.push_back(UINT8(C >> 8));
    }
    B[2] = UINT8(B.size());
    return B;
  };
  struct Case {
    Bytes Node;
    bool Matches;
  };
  const Case Cases[] = {
      {Wwid(u"SN0001"), true},
      {Wwid(std::u16string(u"SN0001") + u'\0'), true},  // a trailing NUL is not compared
      {Wwid(u"0001"), true},                            // the end of the serial
      {Wwid(u"XXSN0001"), false},                       // longer than the device's serial
      {Wwid(u"SN0002"), false},
      {Wwid(u"SN0001", 0x4321), false},
  };
  for (const Case &C : Cases) {
    Bytes Node = C.Node;
    EXPECT_EQ(BmMatchUsbWwid(UsbIo, (USB_WWID_DEVICE_PATH *)Node.data()), C.Matches) << Node.size();
  }
  // Vendor and product 0xFFFF and subclass and protocol 0xFF match any device, which leaves the
  // class at offset 8, mass storage, to decide.
  Bytes Class = {MESSAGING_DEVICE_PATH, MSG_USB_CLASS_DP, 11, 0, 0xFF, 0xFF, 0xFF, 0xFF, 8, 0xFF, 0xFF};
  EXPECT_TRUE(BmMatchUsbClass(UsbIo, (USB_CLASS_DEVICE_PATH *)Class.data()));
  Class[8] = 3;  // HID
  EXPECT_FALSE(BmMatchUsbClass(UsbIo, (USB_CLASS_DEVICE_PATH *)Class.data()));
}

TEST_F(ConnectTest, DefaultLoaderSearchHonoursTheCandidateMarkerAndTheMachine) {
  EfiBootManagerConnectAll();
  // Fixed SATA disk: found; its file system marked: not searched unless on USB.
  EFI_HANDLE Found = BmGetBootableHandle((EFI_DEVICE_PATH_PROTOCOL *)Board->SataDiskPath.data());
  ASSERT_NE(Found, nullptr);
  // Marks the very handle the search has just returned, so the null that follows comes from the
  // marker and not from a missing loader.
  ASSERT_EQ(Host::MarkRemovableBootCandidate(*Core, Found), EFI_SUCCESS);
  EXPECT_EQ(BmGetBootableHandle((EFI_DEVICE_PATH_PROTOCOL *)Board->SataDiskPath.data()), nullptr);
  EFI_HANDLE Usb = BmGetBootableHandle((EFI_DEVICE_PATH_PROTOCOL *)Board->UsbPath.data());
  ASSERT_NE(Usb, nullptr);
  ASSERT_EQ(Host::MarkRemovableBootCandidate(*Core, Usb), EFI_SUCCESS);
  EXPECT_EQ(BmGetBootableHandle((EFI_DEVICE_PATH_PROTOCOL *)Board->UsbPath.data()), Usb);

  // A disk whose \EFI\BOOT\BOOTX64.EFI is a 32-bit image, and one whose file
  // stops inside the PE headers.
  struct Case {
    Bytes Image;
  };
  Bytes Ia32 = Host::BootTestBoard::LoaderImage(Host::BootTestBoard::kUsbLoaderGuid, 0x014C);
  Bytes Short = Host::BootTestBoard::LoaderImage(Host::BootTestBoard::kUsbLoaderGuid);
  Short.resize(0x80);
  UINT8 Port = 5;
  // Each image gets a disk of its own on SATA port 5 or 6, with one MBR partition in blocks 2048
  // to 10239. The loader file exists in both cases, so a null handle means that its headers were
  // rejected.
  for (const Bytes &Image : {Ia32, Short}) {
    auto Disk = std::make_shared<Host::DiskImage>(1 << 15);
    Host::PartitionSpec Part;
    Part.StartLba = 2048;
    Part.Blocks = 8192;
    Part.MbrType = 0x0C;
    Host::WriteMbr(*Disk, 0x1000 + Port, {Part});
    auto Tree = std::make_shared<Host::FileTree>();
    Tree->AddFile(u"\\EFI\\BOOT\\BOOTX64.EFI", Image);
    Host::FormatVolume(*Disk, 2048, Tree);
    Host::BlockDeviceOptions O;
    O.DevicePath = Join({WithoutEnd(Host::PciDevicePath({{0x17, 0}})),
                         Bytes{MESSAGING_DEVICE_PATH, MSG_SATA_DP, 10, 0, Port, 0, 0xFF, 0xFF, 0, 0},
                         Host::DevicePathEnd()});
    Board->Disks().AddDisk(Disk, O);
    EXPECT_EQ(BmGetBootableHandle((EFI_DEVICE_PATH_PROTOCOL *)O.DevicePath.data()), nullptr) << int(Port);
    Port++;
  }
}

TEST_F(ConnectTest, RemovableMediaPathOfAWholeDeviceReadsItsDefaultLoader) {
  EFI_DEVICE_PATH_PROTOCOL *Path = Copy(Board->UsbPath);
  UINTN Size = 0;
  // Returns the loader's content in a pool buffer and replaces the path with the full one; the
  // caller owns and frees both.
  VOID *Image = ExpandRemovableMediaPath(&Path, &Size);
  ASSERT_NE(Image, nullptr);
  EXPECT_EQ(Size, Host::BootTestBoard::LoaderImage(Host::BootTestBoard::kUsbLoaderGuid).size());
  ASSERT_NE(Path, nullptr);
  Bytes Got = PathBytes(Path);
  Bytes Loader = Host::FilePathNode(u"\\EFI\\BOOT\\BOOTX64.EFI");
  // Skips the 4-byte end node and compares the node just before it, since the path must end in the
  // loader's file name.
  EXPECT_EQ(Bytes(Got.end() - 4 - Loader.size(), Got.end() - 4), Loader);
  FreePool(Image);
  FreePool(Path);
}

TEST_F(ConnectTest, FirmwareVolumeFileOfAMissingVolumeIsFoundElsewhere) {
  // Fv(unknown)/FvFile(the application): replaced by the volume that has it.
  Bytes Path = Board->FvAppPath;
  Path[4] ^= 0xFF;  // another volume name
  EFI_DEVICE_PATH_PROTOCOL *P = Copy(Path);
  BmAdjustFvFilePath(&P);
  ASSERT_NE(P, nullptr);
  EXPECT_EQ(PathBytes(P), Board->FvAppPath);
  FreePool(P);
  // The right volume without the file: cleared.
  Bytes Missing = Board->FvAppPath;
  // The volume node takes 20 bytes and the file node's header 4, so the file's GUID spans bytes 24
  // to 39. Offset 28 lies inside it, and the volume name stays intact.
  Missing[4 + 20 + 4] ^= 0xFF;  // another file name
  P = Copy(Missing);
  BmAdjustFvFilePath(&P);
  EXPECT_EQ(P, nullptr);
}

TEST(PathMatch, NodesAndPciNodes) {
  using Host::DevicePathEnd;
  Bytes Root = Host::PciDevicePath({{0x1D, 0}, {0, 0}});
  Bytes Nvme = {MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP, 16, 0, 1, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  Bytes Disk = Fixture::Join({Fixture::WithoutEnd(Root), Nvme, DevicePathEnd()});
  Bytes Partition = Fixture::Join({Fixture::WithoutEnd(Disk), ConnectTest::OtherHdNode(1), DevicePathEnd()});
  Bytes OtherSlot = Fixture::Join({Fixture::WithoutEnd(Host::PciDevicePath({{0x1C, 0}, {0, 0}})), Nvme, DevicePathEnd()});
  auto P = [](Bytes &B) { return (EFI_DEVICE_PATH_PROTOCOL *)B.data(); };
  // The first path has to be a leading part of the second, end node aside; swapping the arguments
  // therefore fails.
  EXPECT_TRUE(MatchDevicePathNodes(P(Disk), P(Partition)));
  EXPECT_FALSE(MatchDevicePathNodes(P(Partition), P(Disk)));
  EXPECT_TRUE(MatchDevicePathByPciNodes(P(Disk), P(Partition)));
  EXPECT_FALSE(MatchDevicePathByPciNodes(P(OtherSlot), P(Partition)));
  EXPECT_TRUE(IsSameDevicePath(P(Disk), P(Disk)));
  EXPECT_FALSE(IsSameDevicePath(P(Disk), P(Partition)));
  EFI_DEVICE_PATH_PROTOCOL *Found = nullptr;
  EXPECT_TRUE(FindNvmeNode(P(Partition), &Found));
  // The node found is a pointer into the caller's path, not a copy. It sits where the root's
  // 4-byte end node was cut off.
  EXPECT_EQ((UINT8 *)Found, Partition.data() + Root.size() - 4);
  EXPECT_FALSE(FindSataNode(P(Partition), nullptr));
  Bytes Short = {0x7F, 0xFF, 4, 0};
  Short[2] = 2;  // a node shorter than its header: never walked
  EXPECT_FALSE(MatchDevicePathNodes(P(Short), P(Disk)));
  UINT8 A[2] = {1, 2}, B[2] = {1, 2};
  // Two empty buffers are equal even when both pointers are null; buffers of different sizes are
  // never equal, whatever they hold.
  EXPECT_TRUE(CompareSizedBuffers(nullptr, 0, nullptr, 0));
  EXPECT_TRUE(CompareSizedBuffers(A, 2, B, 2));
  EXPECT_FALSE(CompareSizedBuffers(A, 2, B, 1));
  EXPECT_FALSE(CompareSizedBuffers(A, 2, nullptr, 0));
}

}  // namespace
}  // namespace BootTest
