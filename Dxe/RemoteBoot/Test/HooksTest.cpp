// The platform boot table the constructor fills and its hooks: the SOL
// console, the remote requests, the remote hotkeys, the text mode, the
// option ROMs (the embedded files and the add-in cards' policy) and the
// management engine's firmware-state warnings.
#include "RemoteBootFixture.h"

#include <IndustryStandard/Pci.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/BootManagerLib.h>
#include <Library/DevicePathLib.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/PciIo.h>
#include <Protocol/PlatformFeatureInfo.h>
#include <Protocol/SimpleTextOut.h>
#include <Register/HeciRegs.h>
#include <Services/LegacyBiosStandIn.h>

namespace RemoteBootTest {
namespace {

using HooksTest = Fixture;

// Copies a device path as far as its end node and takes the end node along, because
// GetDevicePathSize counts it. An expected value therefore has to finish with End as well, and P
// has to be a terminated path.
Bytes PathBytes(const void *P) {
  const UINT8 *B = static_cast<const UINT8 *>(P);
  return Bytes(B, B + GetDevicePathSize(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(P)));
}

// The expected paths are put together here from single nodes, not taken from the module's own
// arrays, so a changed byte in the table shows up as a failure. The pointer checks at the end tie
// each hook to its slot; the tests below call the hooks directly.
TEST_F(HooksTest, TheConstructorFillsTheTable) {
  BuildAndStart();
  const Bytes UsbKeyboard = {0x03, 0x0F, 0x0B, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x01, 0x01, 0x7F, 0xFF, 0x04, 0x00};
  const Bytes PciRoot = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00};
  const Bytes End = {0x7F, 0xFF, 0x04, 0x00};
  // The node stores the function before the device, the reverse of the argument order: Pci(0x1F,
  // 6) ends in 06 1F.
  auto Pci = [](UINT8 Dev, UINT8 Fn) { return Bytes{0x01, 0x01, 0x06, 0x00, Fn, Dev}; };
  // Uid fills the lowest of the four little-endian UID bytes, so Pnp(0x03, 0x03, 1) ends in 03 03
  // 01 00 00 00.
  auto Pnp = [](UINT8 Lo, UINT8 Hi, UINT8 Uid) { return Bytes{0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, Lo, Hi, Uid, 0, 0, 0}; };
  // Appends the parts as they are and adds no terminator, so each caller passes End as the last
  // part.
  auto Join = [](std::initializer_list<Bytes> Parts) {
    Bytes Out;
    for (auto &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
    return Out;
  };
  const Bytes Uart = {0x03, 0x0E, 0x13, 0x00, 0, 0, 0, 0, 0x00, 0xC2, 0x01, 0x00, 0, 0, 0, 0, 0x08, 0x01, 0x01};
  const Bytes PcAnsi = {0x03, 0x0A, 0x14, 0x00, 0x53, 0x47, 0xC1, 0xE0, 0xBE, 0xF9, 0xD2, 0x11,
                        0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D};
  // The table is compared by a fixed number of bytes, so each count has to include the end node:
  // here 11 for the node and 4 for the end.
  EXPECT_EQ(Bytes(Table->UsbKeyboardPath, Table->UsbKeyboardPath + 15), UsbKeyboard);
  // 12 for the root, 6 for the PCI node, 12 for the PNP node and 4 for the end make 34.
  EXPECT_EQ(Bytes(Table->Ps2KeyboardPath, Table->Ps2KeyboardPath + 34),
            Join({PciRoot, Pci(0x1F, 0), Pnp(0x03, 0x03, 0), End}));
  // 12 + 6 + 8 + 4 = 30; the third node, written out in the list, is the 8-byte one.
  EXPECT_EQ(Bytes(Table->GraphicsConsolePath, Table->GraphicsConsolePath + 30),
            Join({PciRoot, Pci(0x02, 0), {0x02, 0x03, 0x08, 0x00, 0x00, 0x34, 0x01, 0x80}, End}));
  // 12 + 6 + 12 + 19 + 20 + 4 = 73, the UART and terminal nodes being the 19 and the 20.
  EXPECT_EQ(Bytes(Table->SerialConsolePath, Table->SerialConsolePath + 73),
            Join({PciRoot, Pci(0x1F, 0), Pnp(0x01, 0x05, 0), Uart, PcAnsi, End}));
  // The loop below reads through this pointer, so a null list has to stop the test here.
  ASSERT_NE(Table->ConsoleList, nullptr);
  // Path and connect type in the order the table must have them. The last two differ in the UID
  // alone, 0 and 1.
  const std::pair<Bytes, UINTN> Consoles[] = {{Join({PciRoot, Pci(0x02, 0), End}), 1},
                                              {Join({PciRoot, Pci(0x1F, 0), Pnp(0x03, 0x03, 0), End}), 4},
                                              {Join({PciRoot, Pci(0x1F, 0), Pnp(0x03, 0x03, 1), End}), 4}};
  for (size_t I = 0; I < 3; I++) {
    EXPECT_EQ(PathBytes(Table->ConsoleList[I].DevicePath), Consoles[I].first) << I;
    EXPECT_EQ(Table->ConsoleList[I].ConnectType, Consoles[I].second) << I;
  }
  // A null path ends the list, so a fourth console would need this check moved along with the loop
  // bound.
  EXPECT_EQ(Table->ConsoleList[3].DevicePath, nullptr);
  EXPECT_EQ(PathBytes(Table->ConnectList[0].DevicePath), Join({PciRoot, Pci(0x17, 0), End}));
  EXPECT_EQ(Table->ConnectList[0].Flag, 0u);
  EXPECT_EQ(PathBytes(Table->ConnectList[1].DevicePath), Join({PciRoot, Pci(0x14, 0), End}));
  EXPECT_EQ(Table->ConnectList[1].Flag, 1u);
  EXPECT_EQ(Table->ConnectList[2].DevicePath, nullptr);
  // The same bytes as the first connect entry, compared by content, so the two fields need not
  // share one array.
  EXPECT_EQ(PathBytes(Table->SataControllerPath), Join({PciRoot, Pci(0x17, 0), End}));
  EXPECT_EQ(PathBytes(Table->LanControllerPath), Join({PciRoot, Pci(0x1F, 6), End}));
  EXPECT_TRUE(CompareGuid(&Table->HookSetGuid, &gRemoteBootHookSetGuid));
  EXPECT_EQ(Table->HookFlag1, 1);
  EXPECT_EQ(Table->HookFlag2, 3);
  EXPECT_EQ(Table->HookFlag3, 1);
  // Compares addresses, so two hooks swapped between slots of the same signature are noticed,
  // which the compiler would let pass.
  EXPECT_EQ(Table->CanProcessBootOptions, &CanProcessBootOptions);
  EXPECT_EQ(Table->RegisterRemoteConsoleNotify, &RegisterRemoteConsoleNotify);
  EXPECT_EQ(Table->BeforeConnect, &BeforeConnect);
  EXPECT_EQ(Table->RunRemoteBootRequests, &RunRemoteBootRequests);
  EXPECT_EQ(Table->RegisterHotkeys, &RegisterHotkeys);
  EXPECT_EQ(Table->ConsoleReady, &ConsoleReady);
  EXPECT_EQ(Table->DispatchOptionRoms, &DispatchOptionRoms);
  EXPECT_EQ(Table->ApplyOptionRomPolicy, &ApplyOptionRomPolicy);
  EXPECT_EQ(Table->AfterSetupEntryCheck, &AfterSetupEntryCheck);
  EXPECT_EQ(Table->ShowMeFirmwareWarnings, &ShowMeFirmwareWarnings);
  // The platform's own fields stay.
  EXPECT_EQ(Table->SetResetLock, nullptr);
}

// Takes the platform's table away before the constructor runs. The constructor then has to report
// EFI_NOT_FOUND, while the entry point, which installs the service, still succeeds.
TEST_F(HooksTest, WithoutTheTableNothingIsWritten) {
  Build();
  EFI_HANDLE Handle = nullptr;
  // The buffer has room for one handle, so this lookup also proves that a single handle carries
  // the table; a second one would give EFI_BUFFER_TOO_SMALL.
  UINTN Size = sizeof(Handle);
  ASSERT_EQ(Core->LocateHandle(ByProtocol, &gPlatformBdsTableProtocolGuid, nullptr, &Size, &Handle), EFI_SUCCESS);
  ASSERT_EQ(Core->UninstallProtocolInterface(Handle, &gPlatformBdsTableProtocolGuid, Table), EFI_SUCCESS);
  EXPECT_EQ(FillPlatformBdsTable(gImageHandle, gST), EFI_NOT_FOUND);
  // The fixture still holds its pointer to the uninstalled table, which is how a stray write would
  // be seen.
  EXPECT_EQ(Table->CanProcessBootOptions, nullptr);
  EXPECT_EQ(RemoteBootEntryPoint(gImageHandle, gST), EFI_SUCCESS);
}

TEST_F(HooksTest, AsfBootOptionsStopTheBootOrderAndTheRemoteKeys) {
  for (bool Sent : {false, true}) {
    // The test framework has already run SetUp() once, and each round needs a machine of its own.
    // TearDown() copes with the first round, where no core exists yet.
    TearDown();
    SetUp();
    Build();
    if (Sent) Asf->Record = Host::AsfBootRecord(ASF_SPECIAL_HARD_DRIVE);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    EXPECT_EQ(CanProcessBootOptions(), !Sent);
    RegisterHotkeys();
    // Two notifications fit the two entries of the service's hotkey list. With ASF options the
    // hook registers none.
    EXPECT_EQ(Con->KeyNotifyCount(), Sent ? 0u : 2u);
  }
}

// Build() without Start() leaves the service protocol uninstalled. The two queries then fall back
// to letting the boot options run and to no setup entry, and the other two hooks just have to
// return.
TEST_F(HooksTest, WithoutTheServiceTheHooksAnswerTheirDefaults) {
  Build();
  EXPECT_TRUE(CanProcessBootOptions());
  EXPECT_FALSE(AfterSetupEntryCheck());
  RunRemoteBootRequests();
  ConsoleReady();
}

// Both requests are pending at once. The pause has to be served first, and the setup request must
// still be there afterwards.
TEST_F(HooksTest, PauseWinsOverSetupEntry) {
  Build();
  AnswerAmt(kSlotPause, true);
  AnswerAmt(kSlotSetupEntry, true);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  UINT64 Before = Host::Machine::Get().clock().Now();
  // The key is due three seconds later on the machine's clock, which counts nanoseconds. The hook
  // may return once it has arrived, so the clock must have moved on at least that far.
  Con->QueueKey(Before + 3'000'000'000ull, 0, u' ');
  RunRemoteBootRequests();
  EXPECT_GE(Host::Machine::Get().clock().Now(), Before + 3'000'000'000ull);
  // The password gate was not consulted, so the hook did not go on to the setup entry after the
  // pause.
  EXPECT_EQ(Gate->CheckCalls, 0u);
  EXPECT_TRUE(AfterSetupEntryCheck());
}

TEST_F(HooksTest, ConsoleReadySignalsTheGroupAndPicksTheSolTextMode) {
  for (bool Sol : {false, true}) {
    TearDown();
    SetUp();
    ConsoleSetup.Graphics = false;  // every text mode fits the text-only console
    Build();
    AnswerAmt(kSlotSol, Sol);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    // The notification is a lambda turned into a plain function pointer, so it can't capture a
    // local; the counter is static and has to be cleared in each round.
    static UINT32 Signalled;
    Signalled = 0;
    EFI_EVENT Member = nullptr;
    // An event created with the group's GUID is notified when another event of that group is
    // signalled, so the count shows that ConsoleReady() signalled the group exactly once.
    Core->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, VOID *) { Signalled++; }, nullptr,
                        &gConsoleReadyEventGroupGuid, &Member);
    // 80x25, 80x50 and 100x31: no 80x24 mode, so the last 80-column one.
    ConsoleReady();
    EXPECT_EQ(Signalled, 1u);
    // Modes count from 0, so 80x50 is mode 1. Without SOL the console stays in mode 0.
    EXPECT_EQ(gST->ConOut->Mode->Mode, Sol ? 1 : 0);
  }
}

// Runs the notification twice within one boot, first with SOL and the locked keyboard, then with
// both off, to show that the second run undoes what the first wrote.
TEST_F(HooksTest, RemoteConsoleSetsUpTheSolConsoleEachTime) {
  Build();
  AnswerAmt(kSlotSol, true);
  AnswerAmt(kSlotKeyboardLocked, true);
  // The keyboard ConIn had before the remote console came.
  const Bytes Keyboard = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0, 0x01, 0x01, 0x06, 0x00,
                          0x00, 0x1F, 0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x03, 0, 0, 0, 0, 0x7F, 0xFF, 0x04, 0x00};
  PutVar(u"ConIn", gEfiGlobalVariableGuid, Keyboard);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // The notification has to be registered before the protocol appears, and registering alone must
  // not set up the console, as the next check shows.
  RegisterRemoteConsoleNotify();
  EXPECT_FALSE(Installed(gSolConsoleActiveProtocolGuid));
  EFI_HANDLE H = nullptr;
  // The protocol carries no interface; its installation is the signal that runs the notification,
  // and the checks that follow see its result at once.
  Core->InstallProtocolInterface(&H, &gRemoteConsoleReadyProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  EXPECT_TRUE(Installed(gSolConsoleActiveProtocolGuid));
  // No MeOptions variable exists here, so the terminal type falls back to PC-ANSI.
  const Bytes Sol = PathBytes(mSolPcAnsiPath);
  // The locked keyboard empties ConIn (kept as the backup), then the SOL console joins all three.
  EXPECT_EQ(Var(u"ConIn", gEfiGlobalVariableGuid), Sol);
  EXPECT_EQ(Var(u"ConOut", gEfiGlobalVariableGuid), Sol);
  EXPECT_EQ(Var(u"ErrOut", gEfiGlobalVariableGuid), Sol);
  EXPECT_EQ(Var(u"ConInBackup", gRemoteConInBackupVariableGuid), Keyboard);
  // SOL off: the path leaves the three variables again and ConIn comes back.
  AnswerAmt(kSlotSol, false);
  AnswerAmt(kSlotKeyboardLocked, false);
  // A handle can't carry the same protocol twice, so the second signal needs a new handle.
  EFI_HANDLE H2 = nullptr;
  Core->InstallProtocolInterface(&H2, &gRemoteConsoleReadyProtocolGuid, EFI_NATIVE_INTERFACE, nullptr);
  EXPECT_EQ(Var(u"ConIn", gEfiGlobalVariableGuid), Keyboard);
  // The backup has to be deleted, not just emptied: an empty variable would come back as a value
  // and fail this comparison.
  EXPECT_EQ(Var(u"ConInBackup", gRemoteConInBackupVariableGuid), std::nullopt);
  auto Out = Var(u"ConOut", gEfiGlobalVariableGuid);
  // Either the variable is gone or at most a bare end node of 4 bytes is left.
  EXPECT_TRUE(!Out || Out->size() <= 4);
}

// ---- option ROMs ----

// An option-ROM image: header, PCI data structure at PcirAt, optional device list.
Bytes RomImage(UINT16 Vendor, UINT16 Device, UINT8 CodeType = 0, UINT8 Revision = 3,
               std::vector<UINT16> DeviceList = {}, UINT16 PcirAt = 0x40, size_t Size = 0x200) {
  Bytes Rom(Size, 0);
  Rom[0] = 0x55;
  Rom[1] = 0xAA;
  // The pointer at 0x18 is little-endian and is written even when the structure itself doesn't
  // fit, so that the bad-pointer cases can be built.
  Rom[0x18] = UINT8(PcirAt);
  Rom[0x19] = UINT8(PcirAt >> 8);
  // The structure takes 0x18 bytes. With PcirAt at 0x1F0 it would end at 0x208, beyond the 0x200
  // bytes of the image, so nothing but the pointer is written.
  if (PcirAt + 0x18u <= Size) {
    std::memcpy(&Rom[PcirAt], "PCIR", 4);
    std::memcpy(&Rom[PcirAt + 4], &Vendor, 2);
    std::memcpy(&Rom[PcirAt + 6], &Device, 2);
    Rom[PcirAt + 0xC] = Revision;
    Rom[PcirAt + 0x14] = CodeType;
    Rom[PcirAt + 0x15] = 0x80;
    if (!DeviceList.empty()) {
      // The list offset counts from the data structure, not from the image: with PcirAt at 0x40
      // the list starts at 0x60.
      UINT16 ListAt = 0x20;
      std::memcpy(&Rom[PcirAt + 8], &ListAt, 2);
      // Entries that don't fit are dropped. In an image of 0x64 bytes two entries fill 0x60 to
      // 0x63 exactly and leave no room for a terminator; callers that want one pass a 0 as the
      // last entry.
      for (size_t I = 0; I < DeviceList.size() && PcirAt + ListAt + 2 * I + 2 <= Size; I++)
        std::memcpy(&Rom[PcirAt + ListAt + 2 * I], &DeviceList[I], 2);
    }
  }
  return Rom;
}

TEST_F(HooksTest, OptionRomImagesAreCheckedAgainstTheirSize) {
  // Each image is checked for 8086:1234. The list cases carry 0x1111 as their own device id, so a
  // match can come from the list alone, and the same list must be ignored at revision 2.
  const struct {
    const char *Name;
    Bytes Image;
    bool Match;
  } Cases[] = {
      {"same ids", RomImage(0x8086, 0x1234), true},
      {"other vendor", RomImage(0x10EC, 0x1234), false},
      {"EFI code", RomImage(0x8086, 0x1234, PCI_CODE_TYPE_EFI_IMAGE), false},
      {"device in the list", RomImage(0x8086, 0x1111, 0, 3, {0x2222, 0x1234, 0}), true},
      {"list on revision 2", RomImage(0x8086, 0x1111, 0, 2, {0x1234, 0}), false},
      {"not in the list", RomImage(0x8086, 0x1111, 0, 3, {0x2222, 0}), false},
      // The list runs to the end of the image without its terminator.
      {"list without terminator", RomImage(0x8086, 0x1111, 0, 3, {0x2222, 0x3333}, 0x40, 0x64), false},
      {"data structure past the end", RomImage(0x8086, 0x1234, 0, 3, {}, 0x1F0), false},
      {"pointer beyond the image", RomImage(0x8086, 0x1234, 0, 3, {}, 0x400), false},
      {"no signature", [] { Bytes B = RomImage(0x8086, 0x1234); B[0] = 0; return B; }(), false},
      {"shorter than a header", Bytes{0x55, 0xAA, 0, 0}, false},
  };
  for (const auto &C : Cases) EXPECT_EQ(OptionRomMatches(C.Image.data(), C.Image.size(), 0x8086, 0x1234), C.Match) << C.Name;
}

// A PCI function as the PCI bus driver would present it: configuration bytes,
// location, a ROM image, and the attribute calls it got.
struct Card {
  // Has to stay the first member: Of() gets from the protocol pointer back to the Card with a
  // plain cast, which works because both have the same address.
  EFI_PCI_IO_PROTOCOL Io{};
  UINT8 Config[64] = {};
  UINTN Bus = 0, Device = 0;
  Bytes Rom;
  std::vector<UINT64> Enabled;
  EFI_HANDLE Handle = nullptr;

  // Fills in just what the tests need: the ids, the class bytes and three protocol calls. The
  // other PCI I/O functions stay null, so a hook that starts to use another one needs it added
  // here.
  Card(UINTN Bus, UINTN Device, UINT16 Vendor, UINT16 DeviceId, UINT8 Base, UINT8 Sub, Bytes Rom = {})
      : Bus(Bus), Device(Device), Rom(std::move(Rom)) {
    std::memcpy(&Config[0], &Vendor, 2);
    std::memcpy(&Config[2], &DeviceId, 2);
    Config[0x0A] = Sub;
    Config[0x0B] = Base;
    Io.Pci.Read = Read;
    Io.GetLocation = Location;
    Io.Attributes = Attributes;
    // Rom alone would name the parameter, which has been moved from. The protocol then points into
    // the member's buffer, so a copied Card would still refer to the original's ROM.
    if (!this->Rom.empty()) {
      Io.RomImage = this->Rom.data();
      Io.RomSize = this->Rom.size();
    }
  }
  static Card &Of(EFI_PCI_IO_PROTOCOL *This) { return *reinterpret_cast<Card *>(This); }
  static EFI_STATUS EFIAPI Read(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset, UINTN Count,
                                VOID *Buffer) {
    // Every width other than 8 and 16 bits counts as 4 bytes.
    UINTN Unit = Width == EfiPciIoWidthUint8 ? 1 : Width == EfiPciIoWidthUint16 ? 2 : 4;
    // The whole range has to lie within the 64 bytes: two 4-byte units at 0x3C would end at 0x44
    // and are refused.
    if (Offset + Unit * Count > sizeof(Of(This).Config)) return EFI_UNSUPPORTED;
    std::memcpy(Buffer, &Of(This).Config[Offset], Unit * Count);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Location(EFI_PCI_IO_PROTOCOL *This, UINTN *S, UINTN *B, UINTN *D, UINTN *F) {
    *S = 0;
    *B = Of(This).Bus;
    *D = Of(This).Device;
    *F = 0;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Op,
                                      UINT64 Attributes, UINT64 *) {
    // Records the enable calls alone. Other operations succeed too, but leave the result parameter
    // unwritten.
    if (Op == EfiPciIoAttributeOperationEnable) Of(This).Enabled.push_back(Attributes);
    return EFI_SUCCESS;
  }
  // The core keeps the pointer to Io, so the Card must stay alive and in place as long as its
  // protocol is used. The null Handle makes the core create a new one, which the tests then
  // compare.
  void Install(Host::DxeCore &Core) {
    Core.InstallProtocolInterface(&Handle, &gEfiPciIoProtocolGuid, EFI_NATIVE_INTERFACE, &Io);
  }
};

TEST_F(HooksTest, OptionRomPolicyPerClassAndTheEthernetSwitch) {
  const Bytes Rom = RomImage(0x8086, 0x1533);
  // One card per case. The two launch switches are set to opposite values in most storage and
  // serial rows, so the result shows which of them governs the class; intelligent I/O follows the
  // storage switch.
  struct Case {
    const char *Name;
    UINT8 Bus, Base, Sub;
    bool HasRom;
    bool LaunchStorage, LaunchOther;
    std::optional<Bytes> DeviceOptions;
    bool Installed;
  };
  // The two differ in byte 3 alone. A variable of 3 bytes ends before it and gives the same result
  // as a missing one: the ROM is installed.
  const Bytes PolicyZero = {1, 1, 0, 0, 0}, PolicyOne = {1, 1, 0, 1, 0};
  const Case Cases[] = {
      {"Ethernet, policy byte 0", 2, 2, 0, true, true, true, PolicyZero, false},
      {"Ethernet, no variable", 2, 2, 0, true, true, true, std::nullopt, true},
      {"Ethernet, 3-byte variable", 2, 2, 0, true, true, true, Bytes{1, 1, 0}, true},
      {"Ethernet, policy byte 1", 2, 2, 0, true, true, true, PolicyOne, true},
      {"other network, policy byte 0", 2, 2, 0x80, true, true, true, PolicyZero, true},
      {"Ethernet on bus 0", 0, 2, 0, true, true, true, std::nullopt, false},
      {"without a ROM", 2, 2, 0, false, true, true, std::nullopt, false},
      {"VGA", 2, 3, 0x00, true, true, true, std::nullopt, false},
      {"3D controller", 2, 3, 0x02, true, true, true, std::nullopt, false},
      {"other display", 2, 3, 0x80, true, true, true, std::nullopt, false},
      {"display sub-class 0x82", 2, 3, 0x82, true, false, true, std::nullopt, true},
      {"old VGA", 2, 0, 1, true, true, true, std::nullopt, false},
      {"storage, storage off", 2, 1, 6, true, false, true, std::nullopt, false},
      {"storage, storage on", 2, 1, 6, true, true, false, std::nullopt, true},
      {"intelligent I/O, storage on", 2, 0x0E, 0, true, true, false, std::nullopt, true},
      {"serial bus, other off", 2, 0x0C, 3, true, true, false, std::nullopt, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    BuildAndStart();
    // Needs the running core, so it is created after the start, and it goes out of scope before
    // the next round tears the core down.
    Host::LegacyBiosStandIn Bios(*Core);
    if (C.DeviceOptions) PutVar(QX_DEVICE_OPTIONS_NAME, gSetupOptionsVariableGuid, *C.DeviceOptions);
    Card Dev(C.Bus, 0, 0x8086, 0x1533, C.Base, C.Sub, C.HasRom ? Rom : Bytes{});
    Dev.Install(*Core);
    ApplyOptionRomPolicy(C.LaunchStorage, C.LaunchOther);
    if (C.Installed) {
      EXPECT_EQ(Bios.RomChecks, std::vector<EFI_HANDLE>{Dev.Handle});
      EXPECT_EQ(Bios.RomInstalls, std::vector<EFI_HANDLE>{Dev.Handle});
      EXPECT_EQ(Dev.Enabled, std::vector<UINT64>{0x700});
    } else {
      EXPECT_TRUE(Bios.RomInstalls.empty());
      // A refused card must be left alone, without ROM and without enabled attributes. RomChecks
      // isn't looked at, so these cases leave open whether the BIOS was asked first.
      EXPECT_TRUE(Dev.Enabled.empty());
    }
  }
}

TEST_F(HooksTest, EmbeddedRomsAreInstalledForTheirDeviceUntilSwitchedOff) {
  BuildAndStart();
  EFI_HANDLE Volume = Core->AddVolume(Host::FirmwareVolume{});
  // The image's own id is 0x15B8 and the LAN function below is 0x15B7, so it is found through the
  // device list.
  Core->AddDataFile(Volume, gLegacyRomFileEmbeddedGuid, {{EFI_SECTION_RAW, RomImage(0x8086, 0x15B8, 0, 3, {0x15B7, 0x15B8, 0})}});
  Core->AddDataFile(Volume, gLegacyRomFileSpareGuid, {{EFI_SECTION_RAW, RomImage(0x8086, 0x1111)}});
  Host::LegacyBiosStandIn Bios(*Core);
  // Neither card has a ROM of its own, so an installed one must come from the volume. Other
  // carries the id of the spare file's image.
  Card Lan(0, 0x1F, 0x8086, 0x15B7, 2, 0), Other(0, 0x1E, 0x8086, 0x1111, 2, 0);
  Lan.Install(*Core);
  Other.Install(*Core);
  DispatchOptionRoms(TRUE);
  // The spare file is disabled from the start: only the LAN function gets a ROM.
  EXPECT_EQ(Bios.RomInstalls, std::vector<EFI_HANDLE>{Lan.Handle});
  // FALSE switches the embedded file off for good: the later TRUE adds no second installation.
  DispatchOptionRoms(FALSE);
  DispatchOptionRoms(TRUE);
  EXPECT_EQ(Bios.RomInstalls.size(), 1u);
}

TEST_F(HooksTest, WithoutLegacyBiosNoRomIsTouched) {
  BuildAndStart();
  Card Dev(2, 0, 0x8086, 0x1533, 2, 0, RomImage(0x8086, 0x1533));
  Dev.Install(*Core);
  DispatchOptionRoms(TRUE);
  ApplyOptionRomPolicy(TRUE, TRUE);
  EXPECT_TRUE(Dev.Enabled.empty());
  EXPECT_EQ(mLegacyRomFiles[0].Enabled, 1);
}

// ---- management-engine firmware state ----

TEST_F(HooksTest, MeFirmwareWarnings) {
  // Lines holds what the screen must show; an empty list means that nothing may be printed.
  struct Case {
    const char *Name;
    UINT32 Fwsts;
    bool Manufacturing;  // the platform's manufacturing mode
    std::vector<std::string> Lines;
  };
  // Bit 4 is set in 0x15 and brings the commit warning, but 0x00022014 has it too and stays
  // silent. The later rows hold 3, 4 and 5 in bits 16 to 19, and with 4 there bit 4 selects a
  // different text.
  const Case Cases[] = {
      {"normal", 0x00000005, false, {}},
      {"not committed", 0x00000015, false, {"WARNING!! - Machine is not in committed state!"}},
      {"not committed, debug exception", 0x00022014, false, {}},
      {"soft temporary disable", 0x00030005, false,
       {"Soft Temporary Disable. To enable ME, check Active Management (AMT) option in F10 Setup"}},
      {"strap override in manufacturing", 0x00040000, true,
       {"HDA_SDO. To lock SPI, do global reset or remove AC & DC then boot after updating SPI."}},
      {"strap override asserted", 0x00040010, true, {"Asserted HDA_SDO."}},
      {"HMRFPO", 0x00050005, false,
       {"HMRFPO Enable MEI. To lock ME, do global reset or remove AC & DC then boot after updating ME."}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    TearDown();
    SetUp();
    BuildAndStart();
    // Without manufacturing mode the two strap-override cases would not return; the next test
    // covers that.
    if (C.Manufacturing) Host::InstallManufacturingMode(*Core).On = true;
    Heci->Peer->SetFwsts1(C.Fwsts);
    // Clears what the start may have printed, since the silent cases accept nothing but blanks.
    gST->ConOut->ClearScreen(gST->ConOut);
    // The hook gives this status with and without a warning, so the text is the sole evidence of
    // what it found.
    EXPECT_EQ(ShowMeFirmwareWarnings(), EFI_NOT_FOUND);
    std::string Text = Con->TextCapture();
    // Looks for the first 60 characters only, so a line break further along a long message does no
    // harm.
    for (const auto &Line : C.Lines) EXPECT_NE(Text.find(Line.substr(0, 60)), std::string::npos) << Line;
    if (C.Lines.empty()) EXPECT_EQ(Text.find_first_not_of(" \n"), std::string::npos) << Text;
  }
}

// The same status as the manufacturing case above, but with no manufacturing mode installed, so
// the hook ends the boot and does not return.
TEST_F(HooksTest, StrapOverrideInProductionPowersOffAfterFiveSeconds) {
  BuildAndStart();
  Heci->Peer->SetFwsts1(0x00040000);
  UINT64 Before = Host::Machine::Get().clock().Now();
  auto End = Ends([] { ShowMeFirmwareWarnings(); });
  ASSERT_TRUE(End.has_value());
  EXPECT_EQ(*End, Host::BootEndKind::Shutdown);
  EXPECT_GE(Host::Machine::Get().clock().Now() - Before, 5'000'000'000ull);
  EXPECT_NE(Con->TextCapture().find("ME Unlock is forbidden in production mode."), std::string::npos);
}

TEST_F(HooksTest, HiddenEngineFunctionReadsTheStatusHob) {
  for (bool WithHob : {false, true}) {
    TearDown();
    SetUp();
    // The bytes are 0x00030005 in little-endian order, the soft-temporary-disable status of the
    // table above. SetUp() doesn't restore Hobs, so the round without the HOB has to come first.
    if (WithHob) Hobs.push_back({gMeFirmwareStatusHobGuid, {0x05, 0x00, 0x03, 0x00}});
    BuildAndStart();
    // Makes the device id read as FFFF, as it does for an absent function. With the register set
    // to 0 below, the warning can come from the HOB alone.
    Heci->Peer->Config().Set(PCI_DEVICE_ID_OFFSET, 2, 0xFFFF);
    Heci->Peer->SetFwsts1(0);
    EXPECT_EQ(ShowMeFirmwareWarnings(), EFI_NOT_FOUND);
    EXPECT_EQ(Con->TextCapture().find("Soft Temporary Disable") != std::string::npos, WithHob);
  }
}

}  // namespace
}  // namespace RemoteBootTest
