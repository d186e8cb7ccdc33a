// PCI enumeration over configuration-space models: bridges and bus numbers,
// PCI I/O through the router, expansion ROMs, the root bridge, bad arguments.
#include <Boards/Board.h>
#include <Bus/Pci.h>
#include <Devices/Sa/PciFunctionModel.h>
#include <Services/Bds.h>
#include <Services/LegacyBiosStandIn.h>

#include <IndustryStandard/Pci.h>
#include <Machine.h>
#include <Protocol/DevicePath.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace Host;

namespace {

// Gives each test a fresh machine built from the default profile. A test first places
// configuration-space models with Function, then creates a core with NewCore and hands it to
// EnumeratePci, which walks whatever the router can reach at that moment. Functions, BARs and ROM
// windows therefore have to be in place before the enumeration. The returned reference and the PCI
// I/O pointers found in it are then checked against the same register models, so both ends of an
// access are visible. TearDown drops the core after each test.
struct PciFixture : ::testing::Test {
  void SetUp() override { Machine::Create(BoardProfile::Default()); }
  void TearDown() override { Core.reset(); }

  // A function's configuration space: ids, class, header type.
  RegisterFile &Function(uint8_t Bus, uint8_t Dev, uint8_t Func, uint16_t Vendor, uint8_t Header,
                         uint32_t ClassCode = 0x010802) {
    // 4 KB is the full extended configuration space of one function, so offsets from 0x100 up,
    // used by the root bridge test, have storage too.
    auto &F = Machine::Get().AddDevice<RegisterFile>("pci", 0x1000);
    F.Set(PCI_VENDOR_ID_OFFSET, 2, Vendor);
    // The device ID encodes the device number: device 2 reads as 0x1002, which later expectations
    // rely on.
    F.Set(PCI_DEVICE_ID_OFFSET, 2, 0x1000u + Dev);
    // One 4-byte write covers the revision and the three class bytes above it. The default
    // 0x010802 becomes 0x01080201: revision 0x01, interface 0x02, subclass 0x08, base class 0x01.
    F.Set(PCI_REVISION_ID_OFFSET, 4, ClassCode << 8 | 0x01);
    F.Set(PCI_HEADER_TYPE_OFFSET, 1, Header);
    // The claim is under a fixed bus number, so a function behind a bridge is found only if the
    // enumerator gives that bridge the bus number used here.
    Machine::Get().router().ClaimPci({Bus, Dev, Func}, &F);
    return F;
  }
  DxeCore &NewCore() {
    Core = std::make_unique<DxeCore>();
    return *Core;
  }
  std::unique_ptr<DxeCore> Core;
};

TEST_F(PciFixture, BridgesGetBusNumbersDepthFirstAndEveryFunctionAHandleWithItsPath) {
  // Function 0 must carry the multi-function bit. Without it function 1 would not be probed, just
  // like 0:6.3 below, and BridgeB with its bus 3 would stay unseen.
  auto &BridgeA = Function(0, 0x1C, 0, 0x8086, HEADER_TYPE_PCI_TO_PCI_BRIDGE | HEADER_TYPE_MULTI_FUNCTION, 0x060400);
  auto &BridgeB = Function(0, 0x1C, 1, 0x8086, HEADER_TYPE_PCI_TO_PCI_BRIDGE, 0x060400);
  // This bridge sits on bus 1, behind BridgeA. Depth-first numbering gives it bus 2 before BridgeB
  // on bus 0 is numbered, which leaves 3 for BridgeB.
  auto &Nested = Function(1, 0, 0, 0x8086, HEADER_TYPE_PCI_TO_PCI_BRIDGE, 0x060400);
  Function(2, 0, 0, 0x144D, HEADER_TYPE_DEVICE);
  Function(3, 0, 0, 0x10EC, HEADER_TYPE_DEVICE, 0x020000);
  Function(0, 5, 1, 0x1234, HEADER_TYPE_DEVICE);  // no function 0: not a device
  Function(0, 6, 0, 0x1234, HEADER_TYPE_DEVICE);  // single-function device...
  Function(0, 6, 3, 0x1234, HEADER_TYPE_DEVICE);  // ...so function 3 is not looked at

  PciEnumeration &E = EnumeratePci(NewCore());
  EXPECT_EQ(E.LastBus(), 3);
  // Subordinate is the highest bus number below a bridge: BridgeA leads to buses 1 and 2, so it
  // holds 2, while a bridge with nothing nested repeats its secondary number.
  struct { RegisterFile *Bridge; uint8_t Primary, Secondary, Subordinate; } Buses[] = {
      {&BridgeA, 0, 1, 2}, {&Nested, 1, 2, 2}, {&BridgeB, 0, 3, 3}};
  for (auto &B : Buses) {
    EXPECT_EQ(B.Bridge->Get(PCI_BRIDGE_PRIMARY_BUS_REGISTER_OFFSET, 1), B.Primary);
    EXPECT_EQ(B.Bridge->Get(PCI_BRIDGE_SECONDARY_BUS_REGISTER_OFFSET, 1), B.Secondary);
    EXPECT_EQ(B.Bridge->Get(PCI_BRIDGE_SUBORDINATE_BUS_REGISTER_OFFSET, 1), B.Subordinate);
  }
  const PciDeviceInfo *Disk = E.Find(2, 0, 0);
  ASSERT_NE(Disk, nullptr);
  EXPECT_EQ(Disk->VendorId, 0x144D);
  EXPECT_EQ(Disk->BaseClass, 0x01);
  EXPECT_EQ(Disk->SubClass, 0x08);
  // The pairs run from the root bridge down: BridgeA at 1C.0, the nested bridge at 0.0, then the
  // disk at 0.0. Bus numbers are not part of the path.
  std::vector<uint8_t> Expected = PciDevicePath({{0x1C, 0}, {0, 0}, {0, 0}});
  VOID *Path = nullptr;
  ASSERT_EQ(Core->HandleProtocol(Disk->Handle, &gEfiDevicePathProtocolGuid, &Path), EFI_SUCCESS);
  // The compared length includes the end node, so a published path with further nodes after the
  // disk would fail as well.
  EXPECT_EQ(std::memcmp(Path, Expected.data(), Expected.size()), 0);
  EXPECT_NE(E.Find(3, 0, 0), nullptr);
  EXPECT_EQ(E.Find(0, 5, 1), nullptr);
  EXPECT_EQ(E.Find(0, 6, 3), nullptr);
  EXPECT_NE(E.Find(0, 6, 0), nullptr);

  // The root bridge: ACPI(PNP0A03, 0) and Root Bridge I/O; a device path lookup ends at it.
  std::vector<uint8_t> RootPath = PciRootBridgePath();
  // A 12-byte ACPI node followed by the 4-byte end node.
  ASSERT_EQ(RootPath.size(), 12u + 4u);
  auto *Acpi = reinterpret_cast<const ACPI_HID_DEVICE_PATH *>(RootPath.data());
  EXPECT_EQ(Acpi->HID, EISA_PNP_ID(0x0A03));
  EXPECT_EQ(Acpi->UID, 0u);
  // LocateDevicePath moves this pointer past the part it matched, so it points into Expected,
  // which has to outlive the call. The path given is the disk's; the nearest handle along it with
  // Root Bridge I/O is the root.
  auto *Remaining = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Expected.data());
  EFI_HANDLE Found = nullptr;
  ASSERT_EQ(Core->LocateDevicePath(&gEfiPciRootBridgeIoProtocolGuid, &Remaining, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, E.RootBridge());

  // A second call (as the boot manager makes) enumerates nothing new.
  size_t Handles = Core->Handles().size();
  // Comparing addresses shows that the very same enumeration object comes back, not an equal copy.
  // The handle count was taken beforehand, so handles added by this call or by boot device
  // selection would show up.
  EXPECT_EQ(&EnumeratePci(*Core), &E);
  RunBootDeviceSelection(*Core);
  EXPECT_EQ(Core->Handles().size(), Handles);
}

TEST_F(PciFixture, PciIoReachesConfigurationBarsAndCommandThroughTheRouter) {
  auto &Config = Function(0, 2, 0, 0x8086, HEADER_TYPE_DEVICE, 0x030000);
  Config.Set(PCI_BASE_ADDRESSREG_OFFSET, 4, 0xFE100000);          // BAR0: 32-bit memory
  // Bit 0 marks an I/O BAR and is not part of the address; the ports start at 0xE000.
  Config.Set(PCI_BASE_ADDRESSREG_OFFSET + 4, 4, 0xE000 | 1);       // BAR1: I/O
  Config.Set(PCI_BASE_ADDRESSREG_OFFSET + 8, 4, 0x00000004);       // BAR2/3: 64-bit memory above 4 GB
  // BAR3 holds the upper half of BAR2's address: 0x40 above a low half of zero gives 0x4000000000,
  // the address claimed for the "bar2" model.
  Config.Set(PCI_BASE_ADDRESSREG_OFFSET + 12, 4, 0x00000040);
  // Only memory decoding is on at the start. The attribute checks further down count on this
  // initial value.
  Config.Set(PCI_COMMAND_OFFSET, 2, EFI_PCI_COMMAND_MEMORY_SPACE);
  auto &Mmio = Machine::Get().AddDevice<RegisterFile>("bar0", 0x1000);
  Machine::Get().router().ClaimMmio(0xFE100000, 0x1000, &Mmio);
  auto &High = Machine::Get().AddDevice<RegisterFile>("bar2", 0x1000);
  Machine::Get().router().ClaimMmio(0x4000000000ull, 0x1000, &High);
  auto &Ports = Machine::Get().AddDevice<RegisterFile>("bar1", 0x20);
  Machine::Get().router().ClaimIo(0xE000, 0x20, &Ports);

  PciEnumeration &E = EnumeratePci(NewCore());
  EFI_PCI_IO_PROTOCOL *Io = E.Find(0, 2, 0)->PciIo;
  UINT32 Ids = 0;
  ASSERT_EQ(Io->Pci.Read(Io, EfiPciIoWidthUint32, 0, 1, &Ids), EFI_SUCCESS);
  // The vendor ID is in the low half and the device ID, 0x1000 + 2, in the high half.
  EXPECT_EQ(Ids, 0x10028086u);
  UINT8 Fill = 0xA5;
  // A fill width repeats a single source element, so a one-byte buffer is enough for a count of 4.
  ASSERT_EQ(Io->Pci.Write(Io, EfiPciIoWidthFillUint8, 0x40, 4, &Fill), EFI_SUCCESS);
  EXPECT_EQ(Config.Get(0x40, 4), 0xA5A5A5A5u);

  UINT32 Words[2] = {0x11111111, 0x22222222};
  // The count is in elements and both sides advance: the first word lands at 0x10, the second at
  // 0x14. The word at 0x10 is what the poll below reads.
  ASSERT_EQ(Io->Mem.Write(Io, EfiPciIoWidthUint32, 0, 0x10, 2, Words), EFI_SUCCESS);
  EXPECT_EQ(Mmio.Get(0x14, 4), 0x22222222u);
  UINT64 Wide = 0x0123456789ABCDEFull;
  // A 64-bit BAR is addressed by the index of its lower half, here 2.
  ASSERT_EQ(Io->Mem.Write(Io, EfiPciIoWidthUint64, 2, 8, 1, &Wide), EFI_SUCCESS);
  EXPECT_EQ(High.Get(8, 8), Wide);
  UINT8 Fifo[3] = {1, 2, 3};
  // A FIFO width advances through the buffer but keeps the port fixed, so all three bytes go to
  // offset 4 and the last one, 3, remains.
  ASSERT_EQ(Io->Io.Write(Io, EfiPciIoWidthFifoUint8, 1, 4, 3, Fifo), EFI_SUCCESS);
  ASSERT_EQ(Ports.Writes().size(), 3u);
  EXPECT_EQ(Ports.Writes()[2].Offset, 4u);
  EXPECT_EQ(Ports.Get(4, 1), 3u);

  // Polling on virtual time: the value never comes, so the poll times out after Delay.
  UINT64 Result = 0;
  UINT64 Before = HostNowNs();
  // Delay counts units of 100 ns, so 10000 is 1 ms, the 1,000,000 ns expected below. The masked
  // value is 0x11, never 0x42. Result still receives the last value read, without the mask
  // applied.
  EXPECT_EQ(Io->PollMem(Io, EfiPciIoWidthUint32, 0, 0x10, 0xFF, 0x42, 10000, &Result), EFI_TIMEOUT);
  EXPECT_GE(HostNowNs() - Before, 1'000'000u);
  EXPECT_EQ(Result, 0x11111111u);

  // The starting 9s differ from every expected number, so an output left unwritten cannot pass as
  // zero.
  UINTN Seg = 9, Bus = 9, Dev = 9, Func = 9;
  ASSERT_EQ(Io->GetLocation(Io, &Seg, &Bus, &Dev, &Func), EFI_SUCCESS);
  EXPECT_EQ((std::vector<UINTN>{Seg, Bus, Dev, Func}), (std::vector<UINTN>{0, 0, 2, 0}));

  UINT64 Attributes = 0;
  ASSERT_EQ(Io->Attributes(Io, EfiPciIoAttributeOperationGet, 0, &Attributes), EFI_SUCCESS);
  EXPECT_EQ(Attributes, UINT64(EFI_PCI_IO_ATTRIBUTE_MEMORY));
  // Enabling adds to what is already set: memory (2) plus bus master (4) plus I/O (1) gives 7 in
  // the command register. Disabling I/O afterwards clears just that bit and leaves 6.
  ASSERT_EQ(Io->Attributes(Io, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_IO_ATTRIBUTE_IO, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Config.Get(PCI_COMMAND_OFFSET, 2), 7u);
  ASSERT_EQ(Io->Attributes(Io, EfiPciIoAttributeOperationDisable, EFI_PCI_IO_ATTRIBUTE_IO, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Config.Get(PCI_COMMAND_OFFSET, 2), 6u);

  // DMA buffers are below 4 GB and map one to one.
  VOID *Buffer = nullptr;
  ASSERT_EQ(Io->AllocateBuffer(Io, AllocateAnyPages, EfiBootServicesData, 1, &Buffer, 0), EFI_SUCCESS);
  EXPECT_LT(uintptr_t(Buffer), 0x100000000ull);
  // Map takes the length by pointer, since it may report fewer bytes than asked. 4096 is the
  // single page allocated above.
  UINTN Bytes = 4096;
  EFI_PHYSICAL_ADDRESS Device = 0;
  VOID *Mapping = nullptr;
  ASSERT_EQ(Io->Map(Io, EfiPciIoOperationBusMasterCommonBuffer, Buffer, &Bytes, &Device, &Mapping), EFI_SUCCESS);
  EXPECT_EQ(Device, uintptr_t(Buffer));
  // The mapping is released before the buffer it refers to.
  EXPECT_EQ(Io->Unmap(Io, Mapping), EFI_SUCCESS);
  EXPECT_EQ(Io->FreeBuffer(Io, 1, Buffer), EFI_SUCCESS);

  // The root bridge reaches the same function by address.
  auto *Rb = E.RootBridgeIo();
  UINT16 Vendor = 0;
  // Root Bridge I/O is not tied to one function; bus, device, function and register are packed
  // into the address argument.
  ASSERT_EQ(Rb->Pci.Read(Rb, EfiPciWidthUint16, EFI_PCI_ADDRESS(0, 2, 0, 0), 1, &Vendor), EFI_SUCCESS);
  EXPECT_EQ(Vendor, 0x8086);
  UINT32 Extended = 0x5A5A5A5A;
  // Register 0x100 does not fit the 8-bit register field, so EFI_PCI_ADDRESS carries it in the
  // upper 32 bits of the address. This covers that second encoding.
  ASSERT_EQ(Rb->Pci.Write(Rb, EfiPciWidthUint32, EFI_PCI_ADDRESS(0, 2, 0, 0x100), 1, &Extended), EFI_SUCCESS);
  EXPECT_EQ(Config.Get(0x100, 4), 0x5A5A5A5Au);
}

TEST_F(PciFixture, ExpansionRomImagesAreCopiedUpToTheLastImage) {
  auto &Config = Function(0, 3, 0, 0x10DE, HEADER_TYPE_DEVICE, 0x030000);
  Config.Set(PCI_EXPANSION_ROM_BASE, 4, 0xFE200000);
  // Address bits 11 to 15 stay zero when all ones are written for sizing, so the lowest settable
  // address bit is 16, which means 64 KB.
  Config.SetReadOnlyMask(PCI_EXPANSION_ROM_BASE, 4, 0x0000F800);  // a 64 KB ROM decoder
  auto &Rom = Machine::Get().AddDevice<RegisterFile>("rom", 0x10000);
  Machine::Get().router().ClaimMmio(0xFE200000, 0x10000, &Rom);
  // Two images of 1 KB and 512 bytes; the second is the last; bytes after it are not copied.
  auto Image = [&](uint32_t At, uint16_t Units, bool Last) {
    Rom.Set(At, 2, PCI_EXPANSION_ROM_HEADER_SIGNATURE);
    // The word at 0x18 is the offset of the data structure from the start of its image, not of the
    // ROM.
    Rom.Set(At + 0x18, 2, 0x1C);
    Rom.Set(At + 0x1C, 4, PCI_DATA_STRUCTURE_SIGNATURE);
    // Image length is in units of 512 bytes: 2 means 0x400, so the next image starts there.
    Rom.Set(At + 0x1C + 0x10, 2, Units);
    Rom.Set(At + 0x1C + 0x15, 1, Last ? PCI_LAST_IMAGE_INDICATOR : 0);
    // A marker that differs per image: the one at 0x400 puts 4 + 0x33 at 0x500, which shows later
    // that the second image was copied from its own place.
    Rom.Set(At + 0x100, 1, uint8_t(At >> 8) + 0x33);
  };
  Image(0, 2, false);
  Image(0x400, 1, true);
  Image(0x600, 1, true);  // beyond the last image

  PciEnumeration &E = EnumeratePci(NewCore());
  EFI_PCI_IO_PROTOCOL *Io = E.Find(0, 3, 0)->PciIo;
  // 0x400 + 0x200. Had the walk gone on past the last-image indicator, the third image would have
  // made it 0x800.
  ASSERT_EQ(Io->RomSize, 0x600u);
  ASSERT_NE(Io->RomImage, nullptr);
  auto *Bytes = static_cast<const uint8_t *>(Io->RomImage);
  EXPECT_EQ(Bytes[0], 0x55);
  EXPECT_EQ(Bytes[0x500], 0x33 + 4);
  EXPECT_EQ(Config.Get(PCI_EXPANSION_ROM_BASE, 4), 0xFE200000u);  // the ROM BAR is left as found
}

// The default board's add-in cards behind their root ports: the enumeration
// finds each card's legacy image through the port's open window and leaves
// the ROM BAR as the platform placed it; a second install adds nothing.
TEST_F(PciFixture, AddInCardRomsAreReadThroughTheirRootPortsWindow) {
  const BoardDevices &Devices = FindBoard("default")->Devices;
  ASSERT_EQ(InstallAddInCards(Machine::Get(), Devices).size(), 2u);
  EXPECT_TRUE(InstallAddInCards(Machine::Get(), Devices).empty());
  PciEnumeration &E = EnumeratePci(NewCore());
  struct { uint8_t Bus; uint16_t Vendor, Device; uint8_t BaseClass; UINT64 RomSize; } Cards[] = {
      {1, 0x8086, 0x10D3, PCI_CLASS_NETWORK, 0x400}, {2, 0x1000, 0x005B, PCI_CLASS_MASS_STORAGE, 0x800}};
  for (auto &C : Cards) {
    const PciDeviceInfo *Card = E.Find(C.Bus, 0, 0);
    ASSERT_NE(Card, nullptr) << "bus " << int(C.Bus);
    EXPECT_EQ(Card->VendorId, C.Vendor);
    EXPECT_EQ(Card->BaseClass, C.BaseClass);
    ASSERT_EQ(Card->PciIo->RomSize, C.RomSize);
    auto *Rom = static_cast<const uint8_t *>(Card->PciIo->RomImage);
    ASSERT_NE(Rom, nullptr);
    // The offset at 0x18 is a little-endian word that is put together bytewise; the shift binds
    // tighter than the OR.
    const auto *Data = reinterpret_cast<const PCI_DATA_STRUCTURE *>(Rom + (Rom[0x18] | Rom[0x19] << 8));
    EXPECT_EQ(Data->Signature, PCI_DATA_STRUCTURE_SIGNATURE);
    EXPECT_EQ(Data->VendorId, C.Vendor);
    EXPECT_EQ(Data->DeviceId, C.Device);
    EXPECT_EQ(Data->CodeType, 0);  // PC-AT
    UINT32 RomBar = 0;
    // The status is not checked here, but RomBar starts at zero, so a failed read would fail the
    // address check below.
    Card->PciIo->Pci.Read(Card->PciIo, EfiPciIoWidthUint32, PCI_EXPANSION_ROM_BASE, 1, &RomBar);
    EXPECT_EQ(RomBar & PCI_ROM_ENABLE, 0u);
    EXPECT_NE(RomBar & PCI_ROM_ADDRESS_MASK, 0u);
  }
}

// The platform's Legacy BIOS answering from a function's own ROM: the first
// PC-AT image wins, UEFI images are passed over, and a data structure or an
// image that runs past the ROM's end is not read beyond it.
TEST_F(PciFixture, LegacyBiosFindsTheLegacyImageOfTheFunctionsRom) {
  Function(0, 3, 0, 0x8086, HEADER_TYPE_DEVICE, 0x020000);
  PciEnumeration &E = EnumeratePci(NewCore());
  const PciDeviceInfo *Nic = E.Find(0, 3, 0);
  ASSERT_NE(Nic, nullptr);
  LegacyBiosStandIn Bios(*Core);
  Bios.AnswerFromPciRom = true;
  // A 1 KB ROM whose data structure starts at 0x3F0: only 16 of its 24 bytes would fit before the
  // end at 0x400.
  std::vector<uint8_t> PastTheEnd(0x400, 0);
  PastTheEnd[0] = 0x55;
  PastTheEnd[1] = 0xAA;
  PastTheEnd[0x18] = 0xF0;  // the data structure would start at 0x3F0
  PastTheEnd[0x19] = 0x03;
  // The third number is the image length in 512-byte units, so 8 declares 4 KB. After the cut to 1
  // KB the reported size is expected to be limited to the 0x400 bytes present.
  std::vector<uint8_t> Longer = BuildOptionRom({{0, 0, 8}});  // says 4 KB, holds 1 KB
  Longer.resize(0x400);
  struct {
    const char *What;
    std::vector<uint8_t> Rom;
    EFI_STATUS Status;
    size_t Offset, Size;
  } Cases[] = {
      {"legacy only", BuildOptionRom({{0, 0, 2}}), EFI_SUCCESS, 0, 0x400},
      {"UEFI first, then legacy", BuildOptionRom({{3, 0x8664, 2}, {0, 0, 1}}), EFI_SUCCESS, 0x400, 0x200},
      {"UEFI only", BuildOptionRom({{3, 0x8664, 2}}), EFI_UNSUPPORTED, 0, 0},
      {"data structure past the end", PastTheEnd, EFI_UNSUPPORTED, 0, 0},
      {"image longer than the ROM", Longer, EFI_SUCCESS, 0, 0x400},
  };
  for (auto &C : Cases) {
    SCOPED_TRACE(C.What);
    // The protocol borrows the case's own bytes, so Cases has to stay alive and unchanged while
    // RomImage points into it.
    Nic->PciIo->RomImage = C.Rom.data();
    Nic->PciIo->RomSize = C.Rom.size();
    VOID *Image = nullptr;
    UINTN Size = 0, Flags = 0;
    EXPECT_EQ(Bios.Protocol()->CheckPciRom(Bios.Protocol(), Nic->Handle, &Image, &Size, &Flags), C.Status);
    // Installing goes through the same search as checking, so both must agree on the status for
    // every case.
    EXPECT_EQ(Bios.Protocol()->InstallPciRom(Bios.Protocol(), Nic->Handle, nullptr, &Flags, nullptr, nullptr,
                                             nullptr, nullptr),
              C.Status);
    if (C.Status != EFI_SUCCESS) continue;
    // The image pointer leads into the function's ROM itself. With a UEFI image of two units in
    // front, the legacy one is at 0x400.
    EXPECT_EQ(Image, C.Rom.data() + C.Offset);
    EXPECT_EQ(Size, C.Size);
    EXPECT_EQ(Flags, 2u);
  }
  // The first entry comes from the first case: device 3 has ID 0x1003, and two units are 1024
  // bytes.
  EXPECT_EQ(Bios.RomLog.front(), "CheckPciRom 0:03.0 8086:1003: legacy image, 1024 bytes");
  // Cases is destroyed before TearDown drops the core, so the borrowed pointer is cleared first.
  Nic->PciIo->RomImage = nullptr;
  Nic->PciIo->RomSize = 0;
}

TEST_F(PciFixture, BadArgumentsGetTheStatusesOfARealBusDriver) {
  auto &Config = Function(0, 4, 0, 0x8086, HEADER_TYPE_DEVICE);
  // The remaining BARs stay zero, which gives the table both a BAR of the wrong type (0) and an
  // empty one (5).
  Config.Set(PCI_BASE_ADDRESSREG_OFFSET, 4, 0xE100 | 1);  // BAR0 is I/O
  PciEnumeration &E = EnumeratePci(NewCore());
  EFI_PCI_IO_PROTOCOL *Io = E.Find(0, 4, 0)->PciIo;
  EXPECT_EQ(Io->RomImage, nullptr);
  UINT64 Buffer = 0;
  // The calls run while the array is being initialized, in the order written; the loop afterwards
  // only compares. Two limits by number: a 4-byte read at 0xFFE would end at 0x1002, past the
  // 0x1000 bytes of configuration space, and a 4-byte port read at 0xFFFE would run past 0xFFFF.
  struct Case {
    const char *What;
    EFI_STATUS Status;
    EFI_STATUS Expected;
  } Cases[] = {
      {"width beyond the last", Io->Pci.Read(Io, EfiPciIoWidthMaximum, 0, 1, &Buffer), EFI_INVALID_PARAMETER},
      {"no buffer", Io->Pci.Read(Io, EfiPciIoWidthUint8, 0, 1, nullptr), EFI_INVALID_PARAMETER},
      {"past configuration space", Io->Pci.Read(Io, EfiPciIoWidthUint32, 0xFFE, 1, &Buffer), EFI_UNSUPPORTED},
      {"unaligned", Io->Pci.Read(Io, EfiPciIoWidthUint16, 1, 1, &Buffer), EFI_UNSUPPORTED},
      {"memory through an I/O BAR", Io->Mem.Read(Io, EfiPciIoWidthUint8, 0, 0, 1, &Buffer), EFI_INVALID_PARAMETER},
      {"an empty BAR", Io->Io.Read(Io, EfiPciIoWidthUint8, 5, 0, 1, &Buffer), EFI_INVALID_PARAMETER},
      {"BAR index 6", Io->Io.Read(Io, EfiPciIoWidthUint8, 6, 0, 1, &Buffer), EFI_INVALID_PARAMETER},
      {"64-bit port cycle", Io->Io.Read(Io, EfiPciIoWidthUint64, 0, 0, 1, &Buffer), EFI_INVALID_PARAMETER},
      {"ports past 0xFFFF", Io->Io.Read(Io, EfiPciIoWidthUint32, EFI_PCI_IO_PASS_THROUGH_BAR, 0xFFFE, 1, &Buffer),
       EFI_INVALID_PARAMETER},
      {"location without outputs", Io->GetLocation(Io, nullptr, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER},
      {"get without a result", Io->Attributes(Io, EfiPciIoAttributeOperationGet, 0, nullptr), EFI_INVALID_PARAMETER},
      {"unsupported attribute", Io->Attributes(Io, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_VGA_IO, nullptr),
       EFI_UNSUPPORTED},
      {"poll without a result", Io->PollIo(Io, EfiPciIoWidthUint8, 0, 0, 0, 0, 0, nullptr), EFI_INVALID_PARAMETER},
      {"allocate at an address", Io->AllocateBuffer(Io, AllocateAddress, EfiBootServicesData, 1, (VOID **)&Buffer, 0),
       EFI_UNSUPPORTED},
      {"allocate code", Io->AllocateBuffer(Io, AllocateAnyPages, EfiBootServicesCode, 1, (VOID **)&Buffer, 0),
       EFI_INVALID_PARAMETER},
      {"root bridge: device 32", E.RootBridgeIo()->Pci.Read(E.RootBridgeIo(), EfiPciWidthUint8,
                                                            EFI_PCI_ADDRESS(0, 32, 0, 0), 1, &Buffer),
       EFI_INVALID_PARAMETER},
  };
  for (auto &C : Cases) EXPECT_EQ(C.Status, C.Expected) << C.What;
}

}  // namespace
