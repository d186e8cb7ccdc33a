// The simulated DXE core through its tables, as module code sees it.
#include <DxeCore.h>
#include <Machine.h>
#include <RuleViolations.h>
#include <Guid/EventGroup.h>
#include <Protocol/DevicePath.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/LoadedImage.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Host;

namespace {
// kProto and kOther differ only in their last byte (0x66 against 0x67), so a GUID comparison that
// stops short of all 16 bytes would confuse them.
EFI_GUID kProto = {0x1b2c3d4e, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
EFI_GUID kOther = {0x1b2c3d4e, 0x1111, 0x4222, {0x83, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x67}};
EFI_GUID kVendor = {0x9a8b7c6d, 0x2222, 0x4333, {0x94, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77}};

// Gives each test a new machine and a new core. St, Bs and Rt point into tables reached through
// Core, so they are borrowed and must not be used once TearDown has reset it.
struct Dxe : ::testing::Test {
  void SetUp() override {
    // The machine is created first, so it already exists while the core is being constructed.
    Machine::Create(BoardProfile::Default());
    Core = std::make_unique<DxeCore>();
    St = Core->SystemTable();
    Bs = St->BootServices;
    Rt = St->RuntimeServices;
  }
  void TearDown() override { Core.reset(); }
  std::unique_ptr<DxeCore> Core;
  EFI_SYSTEM_TABLE *St = nullptr;
  EFI_BOOT_SERVICES *Bs = nullptr;
  EFI_RUNTIME_SERVICES *Rt = nullptr;
};

// Builds one device path node. The length counts the 4-byte header, so a 2-byte PCI body gives 6.
// The high length byte is fixed at 0, which limits Body to 251 bytes.
std::vector<UINT8> Node(UINT8 Type, UINT8 Sub, std::vector<UINT8> Body) {
  std::vector<UINT8> N{Type, Sub, (UINT8)(4 + Body.size()), 0};
  N.insert(N.end(), Body.begin(), Body.end());
  return N;
}
// Joins the nodes and closes them with the 4-byte end node: Path({Root()}) is 12 + 4 = 16 bytes.
// The vector owns the bytes, so it must stay alive while a core table or a walking pointer refers
// to them.
std::vector<UINT8> Path(std::initializer_list<std::vector<UINT8>> Nodes) {
  std::vector<UINT8> P;
  for (auto &N : Nodes) P.insert(P.end(), N.begin(), N.end());
  P.insert(P.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return P;
}
// The body is a little-endian hardware ID followed by a zero unique ID. The core prints this node
// as PciRoot(0x0).
std::vector<UINT8> Root() { return Node(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0}); }
// The node stores the function before the device, the reverse of the parameter order. Pci(0x1F, 2)
// has the body bytes 2, 0x1F and prints as Pci(0x1F,0x2).
std::vector<UINT8> Pci(UINT8 Dev, UINT8 Fn) { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {Fn, Dev}); }
// The body holds three 16-bit fields: the port, a port multiplier value of 0xFFFF for a directly
// attached disk, and LUN 0. With its header the node takes 10 bytes.
std::vector<UINT8> Sata(UINT8 Port) { return Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {Port, 0, 0xFF, 0xFF, 0, 0}); }

// Notify functions are plain function pointers and cannot capture, so the count and the log are
// globals. They outlive a single test, and a test that reads one must reset it first.
int gCount;
std::vector<std::string> gLog;
VOID EFIAPI CountNotify(EFI_EVENT, VOID *) { ++gCount; }
}  // namespace

// Uses a null interface as a pure marker: the handle and the notification matter, not the pointer.
// The count of 1 after install and uninstall shows that removal does not notify.
TEST_F(Dxe, NullInterfaceMarkerInstallAndUninstallWakesNotification) {
  gCount = 0;
  EFI_EVENT Event;
  VOID *Registration;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &Event), EFI_SUCCESS);
  ASSERT_EQ(Bs->RegisterProtocolNotify(&kProto, Event, &Registration), EFI_SUCCESS);
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&Handle, &kProto, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Bs->UninstallProtocolInterface(Handle, &kProto, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gCount, 1);
  EXPECT_FALSE(Core->IsHandle(Handle));  // the handle went with its last protocol
  // The registration was notified, but the handle that caused it is already gone, so a lookup
  // through the registration has nothing to return.
  VOID *Interface = &Interface;
  EXPECT_EQ(Bs->LocateProtocol(&kProto, Registration, &Interface), EFI_NOT_FOUND);
  // A marker installed while the caller runs at TPL_NOTIFY notifies when the TPL drops.
  EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  // Handle still holds the old value, because uninstalling takes it by value. Null asks the core
  // for a new handle.
  Handle = nullptr;
  Bs->InstallProtocolInterface(&Handle, &kProto, EFI_NATIVE_INTERFACE, nullptr);
  EXPECT_EQ(gCount, 1);
  Bs->RestoreTPL(Old);
  EXPECT_EQ(gCount, 2);
  UINTN Size = sizeof(EFI_HANDLE);
  EFI_HANDLE Found = nullptr;
  // Each ByRegisterNotify lookup uses up one newly installed handle. The first call returns the
  // marker's handle, and the same call repeated finds no more.
  EXPECT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, Handle);
  EXPECT_EQ(Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found), EFI_NOT_FOUND);
}

// H1 carries kProto at &A and kOther at &B; H2 carries only kProto, at &B. The integers are never
// read: their addresses serve as distinct interface pointers for the checks below.
TEST_F(Dxe, LocateHandleBufferAndProtocolErrors) {
  int A, B;
  EFI_HANDLE H1 = nullptr, H2 = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&H1, &kProto, &A, &kOther, &B, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallProtocolInterface(&H2, &kProto, EFI_NATIVE_INTERFACE, &B), EFI_SUCCESS);
  EXPECT_EQ(Bs->InstallProtocolInterface(&H2, &kProto, EFI_NATIVE_INTERFACE, &B), EFI_INVALID_PARAMETER);
  UINTN Size = 0;
  // Asking with size 0 and no buffer is the sizing call: it fails but reports the room needed for
  // both handles.
  EXPECT_EQ(Bs->LocateHandle(ByProtocol, &kProto, nullptr, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 2 * sizeof(EFI_HANDLE));
  UINTN Count = 0;
  EFI_HANDLE *Buffer = nullptr;
  ASSERT_EQ(Bs->LocateHandleBuffer(ByProtocol, &kProto, nullptr, &Count, &Buffer), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  // The handles come back in the order they were created, and the LocateProtocol check below
  // relies on the same order to get &A rather than &B.
  EXPECT_EQ(Buffer[0], H1);
  EXPECT_EQ(Buffer[1], H2);
  Bs->FreePool(Buffer);
  EXPECT_EQ(Bs->LocateHandleBuffer(ByProtocol, &kVendor, nullptr, &Count, &Buffer), EFI_NOT_FOUND);
  VOID *I = nullptr;
  EXPECT_EQ(Bs->LocateProtocol(&kProto, nullptr, &I), EFI_SUCCESS);
  EXPECT_EQ(I, &A);
  // The two errors tell cases apart: H2 is a real handle without kOther, while the address of a
  // local variable is not a handle at all.
  EXPECT_EQ(Bs->HandleProtocol(H2, &kOther, &I), EFI_UNSUPPORTED);
  EXPECT_EQ(Bs->HandleProtocol((EFI_HANDLE)&Count, &kOther, &I), EFI_INVALID_PARAMETER);
  // Uninstalling must name the interface that was installed. H1 holds kProto at &A, so &B does not
  // match.
  EXPECT_EQ(Bs->UninstallProtocolInterface(H1, &kProto, &B), EFI_NOT_FOUND);
  EFI_GUID **Guids;
  ASSERT_EQ(Bs->ProtocolsPerHandle(H1, &Guids, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  // The GUIDs are listed in install order, so index 1 is kOther. Only the array is freed
  // afterwards, not the GUIDs it points to.
  EXPECT_EQ(std::memcmp(Guids[1], &kOther, sizeof(EFI_GUID)), 0);
  Bs->FreePool(Guids);
  // Uninstalling several at once is all or nothing.
  EXPECT_EQ(Bs->UninstallMultipleProtocolInterfaces(H1, &kProto, &A, &kOther, &A, nullptr), EFI_INVALID_PARAMETER);
  // In the refused call the kProto pair matches and the kOther pair does not, since its interface
  // is &B. Finding kProto still here shows that the valid half was not left removed.
  EXPECT_EQ(Bs->HandleProtocol(H1, &kProto, &I), EFI_SUCCESS);
}

// Sets up a root and two PCI functions below it, then looks up longer paths. The handle whose
// whole path is the longest leading run of nodes must win, and the walking pointer must end on the
// first node not covered.
TEST_F(Dxe, LocateDevicePathTakesTheLongestNodePrefix) {
  int A, B, C;
  auto RootPath = Path({Root()});
  auto SataCtl = Path({Root(), Pci(0x1F, 2)});
  auto Other = Path({Root(), Pci(0x1F, 3)});
  EFI_HANDLE HRoot = nullptr, HSata = nullptr, HOther = nullptr;
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&HRoot, &gEfiDevicePathProtocolGuid, RootPath.data(), &kProto, &A,
                                                  nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&HSata, &gEfiDevicePathProtocolGuid, SataCtl.data(), &kProto, &B,
                                                  nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(Bs->InstallMultipleProtocolInterfaces(&HOther, &gEfiDevicePathProtocolGuid, Other.data(), &kProto, &C,
                                                  nullptr),
            EFI_SUCCESS);
  // The same path twice is refused.
  EFI_HANDLE Dup = nullptr;
  EXPECT_EQ(Bs->InstallMultipleProtocolInterfaces(&Dup, &gEfiDevicePathProtocolGuid, SataCtl.data(), nullptr),
            EFI_ALREADY_STARTED);

  // This disk path extends SataCtl by one SATA node, so both the root and HSata are prefixes of
  // it, and HSata is the longer.
  auto Disk = Path({Root(), Pci(0x1F, 2), Sata(1)});
  auto *Walk = (EFI_DEVICE_PATH_PROTOCOL *)Disk.data();
  EFI_HANDLE Found = nullptr;
  ASSERT_EQ(Bs->LocateDevicePath(&kProto, &Walk, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, HSata);
  // The match covers the 12-byte root node (16 less the end node) and the 6-byte PCI node, so Walk
  // stands at offset 18, on the SATA node.
  EXPECT_EQ((UINT8 *)Walk - Disk.data(), (ptrdiff_t)(RootPath.size() - 4 + 6));
  EXPECT_EQ(Walk->Type, MESSAGING_DEVICE_PATH);
  EXPECT_EQ(Core->DevicePathText(HSata), "PciRoot(0x0)/Pci(0x1F,0x2)");

  auto Elsewhere = Path({Root(), Pci(0x1C, 0)});
  Walk = (EFI_DEVICE_PATH_PROTOCOL *)Elsewhere.data();
  ASSERT_EQ(Bs->LocateDevicePath(&kProto, &Walk, &Found), EFI_SUCCESS);
  // Device 0x1C matches neither installed PCI node, and a partly equal node does not count, so
  // only the root remains.
  EXPECT_EQ(Found, HRoot);
  // The lookup above moved Walk past the root node, so it is set back to the start before the next
  // one.
  Walk = (EFI_DEVICE_PATH_PROTOCOL *)Elsewhere.data();
  EXPECT_EQ(Bs->LocateDevicePath(&kVendor, &Walk, &Found), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->LocateDevicePath(&kProto, nullptr, &Found), EFI_INVALID_PARAMETER);
}

// Uses D1 and D2 as agents, and Ctl and Kid as controllers. Agents must be real handles, which is
// why each gets a kVendor protocol of its own even though that interface is never used.
TEST_F(Dxe, OpenProtocolRecordsAgentsControllersAndCounts) {
  int A, Child, Agent1, Agent2;
  EFI_HANDLE Ctl = nullptr, Kid = nullptr, D1 = nullptr, D2 = nullptr;
  Bs->InstallProtocolInterface(&Ctl, &kProto, EFI_NATIVE_INTERFACE, &A);
  Bs->InstallProtocolInterface(&Kid, &kOther, EFI_NATIVE_INTERFACE, &Child);
  Bs->InstallProtocolInterface(&D1, &kVendor, EFI_NATIVE_INTERFACE, &Agent1);
  Bs->InstallProtocolInterface(&D2, &kVendor, EFI_NATIVE_INTERFACE, &Agent2);
  VOID *I;
  EXPECT_EQ(Bs->OpenProtocol(Ctl, &kProto, &I, D1, Ctl, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  EXPECT_EQ(I, &A);
  // A BY_DRIVER open is held by one agent. The same agent asking again learns it has already
  // started, while another agent is denied.
  EXPECT_EQ(Bs->OpenProtocol(Ctl, &kProto, &I, D1, Ctl, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ALREADY_STARTED);
  EXPECT_EQ(Bs->OpenProtocol(Ctl, &kProto, &I, D2, Ctl, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ACCESS_DENIED);
  // The open on behalf of Kid goes through beside the BY_DRIVER open of the same agent, because
  // the controller and the attribute differ. It gets its own record.
  EXPECT_EQ(Bs->OpenProtocol(Ctl, &kProto, &I, D1, Kid, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_SUCCESS);
  EXPECT_EQ(Bs->OpenProtocol(Ctl, &kProto, &I, D2, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ(Bs->OpenProtocol(Ctl, &kProto, &I, D2, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  // A test open hands back no interface, so a null result pointer is accepted for this attribute.
  EXPECT_EQ(Bs->OpenProtocol(Ctl, &kProto, nullptr, D2, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
  // 0x40 lies above the defined open attributes, which run from 0x01 to 0x20.
  EXPECT_EQ(Bs->OpenProtocol(Ctl, &kProto, &I, D1, Ctl, 0x40), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->OpenProtocol(Ctl, &kProto, &I, D1, Ctl, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_INVALID_PARAMETER);  // a child cannot be its own controller
  EXPECT_EQ(Bs->OpenProtocol(Ctl, &kOther, &I, D1, Ctl, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_UNSUPPORTED);
  EXPECT_EQ(I, nullptr);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *E;
  UINTN N;
  ASSERT_EQ(Bs->OpenProtocolInformation(Ctl, &kProto, &E, &N), EFI_SUCCESS);
  // The records are D1 as driver, D1 for Kid, and D2. The two identical GET_PROTOCOL opens share
  // the last one, with an open count of 2.
  ASSERT_EQ(N, 3u);  // a test open leaves no record
  EXPECT_EQ(E[0].AgentHandle, D1);
  EXPECT_EQ(E[0].ControllerHandle, Ctl);
  EXPECT_EQ(E[0].Attributes, (UINT32)EFI_OPEN_PROTOCOL_BY_DRIVER);
  EXPECT_EQ(E[0].OpenCount, 1u);
  EXPECT_EQ(E[1].ControllerHandle, Kid);
  EXPECT_EQ(E[1].Attributes, (UINT32)EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  EXPECT_EQ(E[2].AgentHandle, D2);
  EXPECT_EQ(E[2].OpenCount, 2u);
  Bs->FreePool(E);

  // One close removes the whole D2 record although its count was 2, so the second close finds
  // nothing and the total falls from 3 to 2.
  EXPECT_EQ(Bs->CloseProtocol(Ctl, &kProto, D2, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Bs->CloseProtocol(Ctl, &kProto, D2, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->CloseProtocol(Ctl, &kProto, (EFI_HANDLE)&N, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Bs->OpenProtocolInformation(Ctl, &kProto, &E, &N), EFI_SUCCESS);
  EXPECT_EQ(N, 2u);
  Bs->FreePool(E);
}

namespace {
// The context of a timer notify. Out is borrowed from the test body, so an event that uses it may
// fire only while that log exists.
struct TimerLog {
  const char *Name;
  std::vector<std::pair<std::string, UINT64>> *Out;
};
// Records the virtual time at which the notify runs, which is later than the due time if the TPL
// held it back.
VOID EFIAPI LogTime(EFI_EVENT, VOID *Context) {
  auto *L = (TimerLog *)Context;
  L->Out->push_back({L->Name, HostNowNs()});
}
}  // namespace

TEST_F(Dxe, TimersFireInOrderOnVirtualTimeWhileTheCallerStallsOrWaits) {
  std::vector<std::pair<std::string, UINT64>> Log;
  TimerLog P{"periodic", &Log}, R{"relative", &Log};
  EFI_EVENT Periodic, Relative;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LogTime, &P, &Periodic), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogTime, &R, &Relative), EFI_SUCCESS);
  // The exact time checks below count from here, so they rely on virtual time standing still
  // between this reading and the two SetTimer calls.
  UINT64 T0 = HostNowNs();
  ASSERT_EQ(Bs->SetTimer(Periodic, TimerPeriodic, 30'000), EFI_SUCCESS);  // 3 ms
  ASSERT_EQ(Bs->SetTimer(Relative, TimerRelative, 50'000), EFI_SUCCESS);  // 5 ms
  // SetTimer counts in 100 ns units and Stall in microseconds, so this is 10 ms. The periodic
  // timer fires at 3, 6 and 9 ms and the relative one at 5 ms, which makes four entries.
  Bs->Stall(10'000);
  ASSERT_EQ(Log.size(), 4u);
  std::vector<std::string> Names;
  for (auto &[Name, At] : Log) Names.push_back(Name);
  EXPECT_EQ(Names, (std::vector<std::string>{"periodic", "relative", "periodic", "periodic"}));
  EXPECT_EQ(Log[0].second - T0, 3'000'000u);
  EXPECT_EQ(Log[1].second - T0, 5'000'000u);
  EXPECT_EQ(Log[3].second - T0, 9'000'000u);

  // A notify at or below the running TPL waits for the TPL to drop.
  Log.clear();
  EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
  // Time moves from 10 to 13 ms, so the periodic timer falls due once, at 12 ms. Its TPL_CALLBACK
  // notify stays pending until RestoreTPL.
  Bs->Stall(3'000);
  EXPECT_TRUE(Log.empty());
  Bs->RestoreTPL(Old);
  EXPECT_EQ(Log.size(), 1u);

  // WaitForEvent lets time run until a timer signals.
  Bs->SetTimer(Periodic, TimerCancel, 0);
  EFI_EVENT Wait;
  // An event without a notify function needs no notify TPL, so 0 is accepted. WaitForEvent
  // requires such an event and refuses one of type EVT_NOTIFY_SIGNAL.
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Wait), EFI_SUCCESS);
  Bs->SetTimer(Wait, TimerRelative, 70'000);
  UINT64 Before = HostNowNs();
  // Starts at a value the call cannot return for a single event, so the 0 below must come from
  // WaitForEvent.
  UINTN Index = 9;
  ASSERT_EQ(Bs->WaitForEvent(1, &Wait, &Index), EFI_SUCCESS);
  EXPECT_EQ(Index, 0u);
  // 70,000 units are 7 ms. The upper bound leaves less than 1 ms for the wait to overshoot the due
  // time.
  EXPECT_GE(HostNowNs() - Before, 7'000'000u);
  EXPECT_LT(HostNowNs() - Before, 8'000'000u);
  // The successful wait cleared the signal, and the one-shot timer does not set it again.
  EXPECT_EQ(Bs->CheckEvent(Wait), EFI_NOT_READY);
  EXPECT_EQ(Bs->WaitForEvent(1, &Periodic, &Index), EFI_INVALID_PARAMETER);  // a notify-signal event
}

namespace {
// OuterNotify gets a null context and reaches both values through these globals, so the test must
// set them before it signals the outer event.
EFI_EVENT gInner;
EFI_BOOT_SERVICES *gBsForTest;
VOID EFIAPI InnerNotify(EFI_EVENT, VOID *) { gLog.push_back("inner"); }
VOID EFIAPI OuterNotify(EFI_EVENT, VOID *) {
  gLog.push_back("outer start");
  // InnerNotify's TPL_NOTIFY is above the TPL_CALLBACK this function runs at. Without the raise it
  // would run inside SignalEvent, and "inner" would be logged before "inner pending".
  EFI_TPL Old = gBsForTest->RaiseTPL(TPL_HIGH_LEVEL);
  gBsForTest->SignalEvent(gInner);
  gLog.push_back("inner pending");
  gBsForTest->RestoreTPL(Old);  // back to TPL_CALLBACK: the TPL_NOTIFY notify runs here
  gLog.push_back("outer end");
}
}  // namespace

TEST_F(Dxe, LoweringTheTplInsideANotifyRunsPendingNotifies) {
  gLog.clear();
  gBsForTest = Bs;
  EFI_EVENT Outer;
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OuterNotify, nullptr, &Outer), EFI_SUCCESS);
  ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, InnerNotify, nullptr, &gInner), EFI_SUCCESS);
  // The refused call is given &Outer, and the test signals Outer afterwards, so it also depends on
  // a failed CreateEvent leaving the output event as it was.
  EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, InnerNotify, nullptr, &Outer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(TakeRuleViolations().size(), 1u);  // the refused notification level
  ASSERT_EQ(Bs->SignalEvent(Outer), EFI_SUCCESS);
  EXPECT_EQ(gLog, (std::vector<std::string>{"outer start", "inner pending", "inner", "outer end"}));
  EXPECT_EQ(Core->CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
  // The single violation is the refused notification level. Raising and lowering the TPL inside
  // the notify adds none.
  EXPECT_EQ(Core->TplViolations(), 1u);
}

// A and B share a group and Lone does not. Signalling A runs both members (2), signalling the
// group runs both again (4), and once B is closed only A is left (5). Lone must never add to the
// count.
TEST_F(Dxe, EventGroupsSignalEveryMember) {
  gCount = 0;
  EFI_EVENT A, B, Lone;
  Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &gEfiEndOfDxeEventGroupGuid, &A);
  Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &gEfiEndOfDxeEventGroupGuid, &B);
  Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, nullptr, &Lone);
  Bs->SignalEvent(A);
  EXPECT_EQ(gCount, 2);
  Core->SignalGroup(gEfiEndOfDxeEventGroupGuid);
  EXPECT_EQ(gCount, 4);
  Bs->CloseEvent(B);
  Core->SignalGroup(gEfiEndOfDxeEventGroupGuid);
  EXPECT_EQ(gCount, 5);
  EXPECT_EQ(Bs->CloseEvent(B), EFI_INVALID_PARAMETER);
  // This event type already stands for a group of its own, so giving it together with an explicit
  // group GUID is refused.
  EXPECT_EQ(Bs->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, CountNotify, nullptr,
                              &gEfiEndOfDxeEventGroupGuid, &B),
            EFI_INVALID_PARAMETER);
}

TEST_F(Dxe, PoolAccountingFailureInjectionAndSecretWipe) {
  VOID *P = nullptr;
  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 64, &P), EFI_SUCCESS);
  EXPECT_EQ(Core->LiveAllocationsOf("core"), 1u);
  // Makes just the next allocation fail. Q starts non-null, so the null check shows that the core
  // clears the result on failure.
  Core->AllocatePoolFailure.FailNext(1);
  VOID *Q = &Q;
  EXPECT_EQ(Bs->AllocatePool(EfiBootServicesData, 64, &Q), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Q, nullptr);
  // EfiConventionalMemory describes free memory, so it is not a type a caller can allocate pool
  // as.
  EXPECT_EQ(Bs->AllocatePool(EfiConventionalMemory, 64, &Q), EFI_INVALID_PARAMETER);
  // Only the first 32 of the 64 bytes are marked. They still hold 0xA5 when the block is freed,
  // and that is what the core records as a violation.
  Core->MarkSecret(P, 32);
  std::memset(P, 0xA5, 64);
  ASSERT_EQ(Bs->FreePool(P), EFI_SUCCESS);
  EXPECT_EQ(Core->SecretViolations().size(), 1u);
  EXPECT_EQ(Bs->FreePool(P), EFI_INVALID_PARAMETER);  // double free is refused, not a crash

  ASSERT_EQ(Bs->AllocatePool(EfiBootServicesData, 64, &P), EFI_SUCCESS);
  Core->MarkSecret(P, 32);
  std::memset(P, 0, 32);
  Bs->FreePool(P);
  // The list keeps its earlier entry, so 1 means that this free added none: clearing the marked 32
  // bytes was enough.
  EXPECT_EQ(Core->SecretViolations().size(), 1u);
  EXPECT_EQ(Core->LiveAllocationsOf("core"), 0u);

  // The address is both input and output: it goes in as the highest address allowed and comes back
  // as the start of the two pages.
  EFI_PHYSICAL_ADDRESS A = 0xFFFFFFFF;
  ASSERT_EQ(Bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 2, &A), EFI_SUCCESS);
  EXPECT_LT(A + 2 * EFI_PAGE_SIZE, 0x100000000ull);
  // Pages are freed by the run they were allocated in. One page of a two-page run does not match,
  // and the run stays allocated for the next call.
  EXPECT_EQ(Bs->FreePages(A, 1), EFI_NOT_FOUND);
  EXPECT_EQ(Bs->FreePages(A, 2), EFI_SUCCESS);
}

// ---- images --------------------------------------------------------------------------------------------
namespace {
EFI_GUID kApp1 = {0xa0000001, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}};
EFI_GUID kApp2 = {0xa0000002, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 2}};
EFI_GUID kLoader = {0xa0000003, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 3}};
// Added as a raw data file in the section test, but left out of the volume in the image test,
// where its path stands for a missing file.
EFI_GUID kData = {0xa0000004, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 4}};
EFI_GUID kDriver = {0xa0000005, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 5}};
}  // namespace

// App1 loads App2 by its device path, and App2 loads Loader from a buffer. Each StartImage runs
// its child to the end before returning, so the shared log shows the nesting, the options passed
// down and the statuses passed back up.
TEST_F(Dxe, ImagesStartNestedByFileGuidAndFromABufferWithLoadOptions) {
  EFI_HANDLE Fv = Core->AddVolume(FirmwareVolume{});
  std::vector<std::string> Log;
  DxeCore *Dc = Core.get();
  // The loader: started from a buffer, it exits with exit data from deep inside.
  Core->AddHostImage(Fv, "Loader", kLoader, ImageType::UefiApplication, [&](EFI_HANDLE Self, EFI_SYSTEM_TABLE *S) {
    Log.push_back("loader");
    CHAR16 *Data;
    S->BootServices->AllocatePool(EfiBootServicesData, 8, (VOID **)&Data);
    // The string is three 16-bit characters and a terminator, which makes the 8 bytes allocated,
    // copied and given to Exit.
    std::memcpy(Data, u"bye", 8);
    // Exit does not return: control goes back to the StartImage call in App2. The exit data has to
    // come from pool because App2 releases it with FreePool.
    S->BootServices->Exit(Self, EFI_ABORTED, 8, Data);
    Log.push_back("not reached");
    return EFI_SUCCESS;
  });
  // The second application reads its load options, then loads the loader from the bytes of its PE32 section.
  Core->AddHostImage(Fv, "App2", kApp2, ImageType::UefiApplication, [&](EFI_HANDLE Self, EFI_SYSTEM_TABLE *S) {
    EFI_LOADED_IMAGE_PROTOCOL *Li;
    S->BootServices->HandleProtocol(Self, &gEfiLoadedImageProtocolGuid, (VOID **)&Li);
    // The string is built from the pointer and the size, so the options need no terminator.
    Log.push_back(std::string("app2 options ") +
                  std::string((const char *)Li->LoadOptions, Li->LoadOptionsSize));
    EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv2;
    S->BootServices->HandleProtocol(Li->DeviceHandle, &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Fv2);
    // A null buffer asks ReadSection to allocate one, which the caller then frees.
    VOID *Pe = nullptr;
    UINTN Size = 0;
    UINT32 Auth;
    EXPECT_EQ(Fv2->ReadSection(Fv2, &kLoader, EFI_SECTION_PE32, 0, &Pe, &Size, &Auth), EFI_SUCCESS);
    EFI_HANDLE Child;
    EXPECT_EQ(S->BootServices->LoadImage(FALSE, Self, nullptr, Pe, Size, &Child), EFI_SUCCESS);
    // The bytes are freed between LoadImage and StartImage, so the loaded image must not depend on
    // the caller's buffer.
    S->BootServices->FreePool(Pe);
    UINTN ExitSize = 0;
    CHAR16 *ExitData = nullptr;
    // This St is a status and hides the fixture's system table pointer of the same name.
    EFI_STATUS St = S->BootServices->StartImage(Child, &ExitSize, &ExitData);
    Log.push_back("loader said " + StatusToString(St) + " " + std::to_string(ExitSize) + " " +
                  (ExitData && ExitData[0] == u'b' ? "bye" : "?"));
    S->BootServices->FreePool(ExitData);
    return EFI_WARN_STALE_DATA;
  });
  Core->AddHostImage(Fv, "App1", kApp1, ImageType::UefiApplication, [&](EFI_HANDLE Self, EFI_SYSTEM_TABLE *S) {
    Log.push_back("app1");
    auto P = Dc->FvFilePath(Fv, kApp2);
    EFI_HANDLE Child;
    EXPECT_EQ(S->BootServices->LoadImage(FALSE, Self, (EFI_DEVICE_PATH_PROTOCOL *)P.data(), nullptr, 0, &Child),
              EFI_SUCCESS);
    EFI_LOADED_IMAGE_PROTOCOL *Li;
    S->BootServices->HandleProtocol(Child, &gEfiLoadedImageProtocolGuid, (VOID **)&Li);
    EXPECT_EQ(Li->ParentHandle, Self);
    // The loaded image protocol keeps only a pointer, so the text is static. The size of 7 covers
    // "-v fast" without its terminator. Options must be set after LoadImage, which creates the
    // protocol, and before StartImage.
    static char Options[] = "-v fast";
    Li->LoadOptions = Options;
    Li->LoadOptionsSize = 7;
    EFI_STATUS St = S->BootServices->StartImage(Child, nullptr, nullptr);
    Log.push_back("app2 returned " + StatusToString(St));
    EXPECT_EQ(S->BootServices->StartImage(Child, nullptr, nullptr), EFI_INVALID_PARAMETER);  // unloaded
    return EFI_SUCCESS;
  });
  auto P = Core->FvFilePath(Fv, kApp1);
  EFI_HANDLE App1;
  ASSERT_EQ(Bs->LoadImage(TRUE, Core->ImageHandle(), (EFI_DEVICE_PATH_PROTOCOL *)P.data(), nullptr, 0, &App1),
            EFI_SUCCESS);
  EXPECT_EQ(Bs->StartImage(App1, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Log, (std::vector<std::string>{"app1", "app2 options -v fast", "loader",
                                           "loader said " + StatusToString(EFI_ABORTED) + " 8 bye",
                                           "app2 returned " + StatusToString(EFI_WARN_STALE_DATA)}));

  // Bad inputs get the statuses of a real core.
  EFI_HANDLE H;
  // The 0x58 bytes are just enough for a DOS header, the signature and a file header. The "MZ"
  // check passes, but the PE header offset at 0x3C reads 0, below the minimum of 0x40, so the
  // image is refused.
  UINT8 Junk[0x58] = {'M', 'Z'};
  EXPECT_EQ(Bs->LoadImage(FALSE, Core->ImageHandle(), nullptr, Junk, sizeof(Junk), &H), EFI_LOAD_ERROR);
  EXPECT_EQ(Bs->LoadImage(FALSE, Core->ImageHandle(), nullptr, nullptr, 0, &H), EFI_NOT_FOUND);
  // The volume is a valid handle but not an image, so it cannot be the parent.
  EXPECT_EQ(Bs->LoadImage(FALSE, Fv, (EFI_DEVICE_PATH_PROTOCOL *)P.data(), nullptr, 0, &H), EFI_INVALID_PARAMETER);
  auto Missing = Core->FvFilePath(Fv, kData);
  EXPECT_EQ(Bs->LoadImage(FALSE, Core->ImageHandle(), (EFI_DEVICE_PATH_PROTOCOL *)Missing.data(), nullptr, 0, &H),
            EFI_NOT_FOUND);
}

TEST_F(Dxe, SecurityViolationLoadsButDoesNotStart) {
  EFI_HANDLE Fv = Core->AddVolume(FirmwareVolume{});
  bool Ran = false;
  Core->AddHostImage(Fv, "App1", kApp1, ImageType::UefiApplication, [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    Ran = true;
    return EFI_SUCCESS;
  });
  // The policy refuses whatever image it is asked about. LoadImage still creates an image handle,
  // so the caller gets an error status together with a handle it has to unload.
  Core->SecurityPolicy = [](const EFI_DEVICE_PATH_PROTOCOL *, const VOID *, UINTN) { return EFI_SECURITY_VIOLATION; };
  auto P = Core->FvFilePath(Fv, kApp1);
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(Bs->LoadImage(FALSE, Core->ImageHandle(), (EFI_DEVICE_PATH_PROTOCOL *)P.data(), nullptr, 0, &H),
            EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Bs->StartImage(H, nullptr, nullptr), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(Bs->UnloadImage(H), EFI_SUCCESS);
  EXPECT_FALSE(Ran);
}

TEST_F(Dxe, RawSectionThroughFirmwareVolume2AndDispatcher) {
  EFI_HANDLE Fv = Core->AddVolume(FirmwareVolume{});
  // Two sections of the same type, so the instance argument of ReadSection has to choose between
  // them.
  Core->AddDataFile(Fv, kData, {{EFI_SECTION_RAW, {1, 2, 3, 4, 5}}, {EFI_SECTION_RAW, {9}}});
  int Runs = 0;
  Core->AddHostImage(Fv, "Driver", kDriver, ImageType::DxeDriver, [&](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    ++Runs;
    return EFI_SUCCESS;
  });
  EFI_FIRMWARE_VOLUME2_PROTOCOL *Fv2;
  ASSERT_EQ(Bs->HandleProtocol(Fv, &gEfiFirmwareVolume2ProtocolGuid, (VOID **)&Fv2), EFI_SUCCESS);
  VOID *Buffer = nullptr;
  UINTN Size = 0;
  // Starts non-zero, so the 0 checked below must have been written by ReadSection.
  UINT32 Auth = 1;
  ASSERT_EQ(Fv2->ReadSection(Fv2, &kData, EFI_SECTION_RAW, 0, &Buffer, &Size, &Auth), EFI_SUCCESS);
  EXPECT_EQ(std::vector<UINT8>((UINT8 *)Buffer, (UINT8 *)Buffer + Size), (std::vector<UINT8>{1, 2, 3, 4, 5}));
  EXPECT_EQ(Auth, 0u);
  Bs->FreePool(Buffer);
  UINT8 Small[2];
  // A non-null Buffer means the caller supplies the memory. Only the first 2 of 5 bytes fit: they
  // are copied, the status is a warning, and Size reports the full 5.
  Buffer = Small;
  Size = sizeof(Small);
  EXPECT_EQ(Fv2->ReadSection(Fv2, &kData, EFI_SECTION_RAW, 0, &Buffer, &Size, &Auth), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, 5u);
  EXPECT_EQ(Small[1], 2);
  // Buffer still points at the stack array. Null makes the core allocate again, so that the
  // FreePool below is given pool memory.
  Buffer = nullptr;
  ASSERT_EQ(Fv2->ReadSection(Fv2, &kData, EFI_SECTION_RAW, 1, &Buffer, &Size, &Auth), EFI_SUCCESS);
  EXPECT_EQ(*(UINT8 *)Buffer, 9);
  Bs->FreePool(Buffer);
  Buffer = nullptr;
  // Instances count from 0, so 2 is one past the last raw section.
  EXPECT_EQ(Fv2->ReadSection(Fv2, &kData, EFI_SECTION_RAW, 2, &Buffer, &Size, &Auth), EFI_NOT_FOUND);
  EXPECT_EQ(Fv2->ReadSection(Fv2, &kApp1, EFI_SECTION_RAW, 0, &Buffer, &Size, &Auth), EFI_NOT_FOUND);
  EFI_FV_FILETYPE Type;
  EFI_FV_FILE_ATTRIBUTES Attributes;
  // With no buffer argument ReadFile reports only the file's size, type and attributes.
  EXPECT_EQ(Fv2->ReadFile(Fv2, &kData, nullptr, &Size, &Type, &Attributes, &Auth), EFI_SUCCESS);
  EXPECT_EQ(Type, EFI_FV_FILETYPE_FREEFORM);
  // Each section has a 4-byte header: 4 + 5 = 9 rounds up to 12, and 4 + 1 = 5 rounds up to 8.
  EXPECT_EQ(Size, 12u + 8u);  // two sections with their headers, 4-byte aligned

  ASSERT_EQ(Core->DxeServices()->Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Runs, 1);
  // A driver runs once. With nothing new to start, a second dispatch reports EFI_NOT_FOUND, and
  // the log keeps its single entry.
  EXPECT_EQ(Core->DxeServices()->Dispatch(), EFI_NOT_FOUND);
  ASSERT_EQ(Core->DispatchLog().size(), 1u);
  EXPECT_EQ(Core->DispatchLog()[0].Name, "Driver");
}

TEST_F(Dxe, VariablesThroughRuntimeServices) {
  CHAR16 Name[] = u"QxTest";
  UINT32 Value = 0x12345678;
  const UINT32 Nv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  ASSERT_EQ(Rt->SetVariable(Name, &kVendor, Nv, sizeof(Value), &Value), EFI_SUCCESS);
  UINTN Size = 0;
  UINT32 Attributes = 0;
  // The sizing call fails but leaves the needed 4 bytes in Size, which the next read then passes
  // in as its buffer size.
  EXPECT_EQ(Rt->GetVariable(Name, &kVendor, &Attributes, &Size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(Value));
  UINT32 Read = 0;
  ASSERT_EQ(Rt->GetVariable(Name, &kVendor, &Attributes, &Size, &Read), EFI_SUCCESS);
  EXPECT_EQ(Read, Value);
  EXPECT_EQ(Attributes, Nv);
  // Rewriting with other attributes is refused and changes nothing.
  UINT32 Other = 1;
  EXPECT_NE(Rt->SetVariable(Name, &kVendor, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(Other), &Other), EFI_SUCCESS);
  ASSERT_EQ(Rt->GetVariable(Name, &kVendor, &Attributes, &Size, &Read), EFI_SUCCESS);
  EXPECT_EQ(Read, Value);

  // An empty name starts the walk. Each call reads the previous name and GUID from Walk and Guid
  // to find the next variable, so the loop must not change them.
  CHAR16 Walk[64] = {0};
  EFI_GUID Guid = {};
  bool Seen = false;
  for (;;) {
    // Set again on each pass, because the call replaces it with the size of the name it returned.
    // A short name would otherwise leave too little room for a longer one.
    UINTN WalkSize = sizeof(Walk);
    EFI_STATUS S = Rt->GetNextVariableName(&WalkSize, Walk, &Guid);
    if (S == EFI_NOT_FOUND) break;
    ASSERT_EQ(S, EFI_SUCCESS);
    Seen = Seen || std::u16string(Walk) == u"QxTest";
  }
  EXPECT_TRUE(Seen);

  // The table is writable: a caller may replace a member.
  static int Calls = 0;
  // The table member is a plain function pointer, so the lambda cannot capture. That is why Calls
  // is static.
  Rt->GetNextHighMonotonicCount = [](UINT32 *) -> EFI_STATUS {
    ++Calls;
    return EFI_DEVICE_ERROR;
  };
  UINT32 High;
  EXPECT_EQ(St->RuntimeServices->GetNextHighMonotonicCount(&High), EFI_DEVICE_ERROR);
  EXPECT_EQ(Calls, 1);
}

TEST_F(Dxe, TimeAndResetOnTheMachine) {
  EFI_TIME T;
  ASSERT_EQ(Rt->GetTime(&T, nullptr), EFI_SUCCESS);
  EXPECT_EQ(T.Year, 2024);
  EXPECT_EQ(T.Month, 1);
  EXPECT_EQ(T.Day, 1);
  T = {2025, 2, 29, 10, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
  EXPECT_EQ(Rt->SetTime(&T), EFI_INVALID_PARAMETER);  // not a leap year
  T.Day = 28;
  T.Hour = 23;
  T.Minute = 59;
  T.Second = 58;
  ASSERT_EQ(Rt->SetTime(&T), EFI_SUCCESS);
  // Three seconds after 2025-02-28 23:59:58 is 00:00:01 on March 1, which carries through the
  // minute, hour, day and month.
  Bs->Stall(3'000'000);
  ASSERT_EQ(Rt->GetTime(&T, nullptr), EFI_SUCCESS);
  EXPECT_EQ(T.Month, 3);
  EXPECT_EQ(T.Day, 1);
  EXPECT_EQ(T.Hour, 0);

  EXPECT_EQ(Bs->SetWatchdogTimer(300, 0x10000, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Bs->SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Bs->SetWatchdogTimer(300, 0, 0, nullptr), EFI_SUCCESS);  // the firmware's own code
  // Every call leaves an entry, including the one whose timeout of 0 turns the watchdog off.
  ASSERT_EQ(Core->Watchdog().size(), 3u);
  EXPECT_EQ(Core->Watchdog()[0].Timeout, 300u);
  EXPECT_EQ(Core->Watchdog()[2].Code, 0u);

  // ResetSystem ends the boot instead of returning, so it is called inside RunBoot, which reports
  // how the boot ended.
  auto End = Machine::Get().RunBoot([&] { Rt->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr); });
  EXPECT_EQ(End.Kind, BootEndKind::WarmReset);
}

TEST_F(Dxe, ConfigurationTablesAndCrc) {
  int Table;
  ASSERT_EQ(Bs->InstallConfigurationTable(&kVendor, &Table), EFI_SUCCESS);
  bool Found = false;
  // Searches the whole table because the core may hold entries of its own, so the position of the
  // new one is not assumed.
  for (UINTN K = 0; K < St->NumberOfTableEntries; ++K)
    Found = Found || (std::memcmp(&St->ConfigurationTable[K].VendorGuid, &kVendor, 16) == 0 &&
                      St->ConfigurationTable[K].VendorTable == &Table);
  EXPECT_TRUE(Found);
  // A null table pointer removes the entry, so the same call repeated finds nothing to remove.
  EXPECT_EQ(Bs->InstallConfigurationTable(&kVendor, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Bs->InstallConfigurationTable(&kVendor, nullptr), EFI_NOT_FOUND);
  UINT32 Crc = 0;
  EXPECT_EQ(Bs->CalculateCrc32((VOID *)"123456789", 9, &Crc), EFI_SUCCESS);
  // This is the standard CRC-32 check value for the nine digits, without the string's terminator.
  EXPECT_EQ(Crc, 0xCBF43926u);
  EXPECT_EQ(Bs->CalculateCrc32(nullptr, 9, &Crc), EFI_INVALID_PARAMETER);
}

TEST_F(Dxe, GcdAllocatesMemoryAndIoSpace) {
  DXE_SERVICES *Ds = Core->DxeServices();
  ASSERT_EQ(Ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xFE000000, 0x100000, EFI_MEMORY_UC), EFI_SUCCESS);
  // The range starts inside the 1 MiB added above (0xFE000000 to 0xFE0FFFFF), and overlapping
  // space cannot be added twice.
  EXPECT_EQ(Ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, 0xFE080000, 0x1000, EFI_MEMORY_UC), EFI_ACCESS_DENIED);
  EFI_PHYSICAL_ADDRESS A = 0;
  // The alignment is given as a power of two: 16 means 2^16, or 0x10000. The bottom of the range
  // already meets it, so a bottom-up search returns 0xFE000000.
  ASSERT_EQ(Ds->AllocateMemorySpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeMemoryMappedIo, 16, 0x10000, &A,
                                    Core->ImageHandle(), nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(A, 0xFE000000u);
  EFI_PHYSICAL_ADDRESS B = 0xFE000000;
  EXPECT_EQ(Ds->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &B,
                                    Core->ImageHandle(), nullptr),
            EFI_NOT_FOUND);
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR D;
  // The address lies inside the allocated block, not at its start. The descriptor covers just that
  // 0x10000 block, so the allocation has split it from the rest of the 1 MiB.
  ASSERT_EQ(Ds->GetMemorySpaceDescriptor(0xFE001000, &D), EFI_SUCCESS);
  EXPECT_EQ(D.BaseAddress, 0xFE000000u);
  EXPECT_EQ(D.Length, 0x10000u);
  EXPECT_EQ(D.ImageHandle, Core->ImageHandle());
  EXPECT_EQ(Ds->FreeMemorySpace(A, 0x10000), EFI_SUCCESS);
  EXPECT_EQ(Ds->FreeMemorySpace(A, 0x10000), EFI_NOT_FOUND);

  ASSERT_EQ(Ds->AddIoSpace(EfiGcdIoTypeIo, 0x1000, 0x1000), EFI_SUCCESS);
  EFI_PHYSICAL_ADDRESS Io = 0;
  ASSERT_EQ(Ds->AllocateIoSpace(EfiGcdAllocateAnySearchTopDown, EfiGcdIoTypeIo, 4, 0x20, &Io, Core->ImageHandle(),
                                nullptr),
            EFI_SUCCESS);
  // The space ends at 0x2000, and 0x2000 - 0x20 = 0x1FE0, which is already a multiple of the
  // 16-byte alignment (2^4).
  EXPECT_EQ(Io, 0x1FE0u);
}
