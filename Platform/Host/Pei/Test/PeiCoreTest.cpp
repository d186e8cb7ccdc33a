// The PEI core's PPI database, notify timing, dispatch and platform stand-ins.
#include <PeiCore.h>
#include <Image.h>
#include <Machine.h>
#include <Ppi/EndOfPeiPhase.h>
#include <Ppi/MasterBootMode.h>
#include <Ppi/SecPlatformInformation.h>
#include <Ppi/TpmInitialized.h>
#include <QxTestFixtures.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Host;

namespace {

// These tests drive the simulated PEI core and check what it did and in which order. Test PEIMs,
// notify functions and a real image's recorder PPI all append to this one list, which is then
// compared with an expected sequence; the dispatch tests read the core's own log instead. The
// fixture empties the list before each of its tests, while the plain tests that read it clear it
// themselves. Descriptors are mostly static, so they outlive the PEIM body that installs them and
// captureless lambdas can name them.
std::vector<std::string> gEvents;

// Handed to the test image through gRecorder. The text is copied into a std::string, so the list
// does not depend on the image staying loaded.
VOID EFIAPI RecordEvent(CONST CHAR8 *Event) { gEvents.push_back(Event); }
QX_TEST_RECORDER_PPI gRecorder = {RecordEvent};

// The three GUIDs differ only in their last byte, so a comparison that stopped early would mix
// them up and fail the lookups below.
EFI_GUID gGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
EFI_GUID gGuidB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
EFI_GUID gGuidC = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 10}};

constexpr UINTN kPpiLast = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
constexpr UINTN kCallback = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK;
constexpr UINTN kDispatch = EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH;
constexpr UINTN kLast = EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

// The notify records which descriptor fired, and on which interface.
EFI_STATUS EFIAPI LogNotify(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  // Reads the descriptor that fired, so one function can serve both notify types and the log still
  // tells them apart.
  std::string Kind = (Descriptor->Flags & kCallback) ? "callback " : "dispatch ";
  // Only this file's own PPIs carry a printable name as their interface.
  bool Named = Ppi != nullptr && (SameGuid(*Descriptor->Guid, gGuidA) || SameGuid(*Descriptor->Guid, gGuidB));
  // Other interfaces are logged as \"-\" and never read as text, since they may be null or point
  // at something that is not a string.
  gEvents.push_back(Kind + (Named ? static_cast<const char *>(Ppi) : "-"));
  return EFI_SUCCESS;
}

// Wraps Body between an enter and a leave event, which shows whether a notify ran inside the PEIM
// or after it. Body returns void because gtest's ASSERT macros need that; a failed one leaves only
// Body, so the leave event is still recorded and the PEIM still reports success.
DispatchItem Peim(std::string Name, std::function<void(CONST EFI_PEI_SERVICES **)> Body) {
  DispatchItem Item;
  Item.Name = Name;
  Item.Entry = [Name, Body](EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **Services) {
    gEvents.push_back("enter " + Name);
    Body(Services);
    gEvents.push_back("leave " + Name);
    return EFI_SUCCESS;
  };
  return Item;
}

// The memory code of a volume: PEI ends (and hands off) only once permanent memory is installed.
DispatchItem InstallsMemory() {
  DispatchItem Item;
  Item.Name = "MemoryInit";
  Item.Entry = [](EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **S) {
    // The range runs from 0x7A000000 up to 0x7A000000 + 0x4000000 = 0x7E000000.
    return (*S)->InstallPeiMemory(S, 0x7A000000, 0x4000000);
  };
  return Item;
}

class PeiCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { gEvents.clear(); }
  PeiCore Core;
};

// Covers both orders of events, a PPI installed before its notify and one installed after, and
// shows that a dispatch notify waits for the PEIM to return in either case.
TEST_F(PeiCoreTest, NotifyTimingCallbackAtOnceDispatchAtPeimReturn) {
  static char First[] = "A1", Second[] = "A2", Other[] = "B1";
  static EFI_PEI_PPI_DESCRIPTOR A1 = {kPpiLast, &gGuidA, First};
  static EFI_PEI_PPI_DESCRIPTOR A2 = {kPpiLast, &gGuidA, Second};
  static EFI_PEI_PPI_DESCRIPTOR B1 = {kPpiLast, &gGuidB, Other};
  // Callback and dispatch entries alternate in one list, so the expected order has to come from
  // the notify type and not from list position alone.
  static EFI_PEI_NOTIFY_DESCRIPTOR Notifies[] = {
      {kCallback, &gGuidA, LogNotify},
      {kDispatch, &gGuidA, LogNotify},
      {kCallback, &gGuidB, LogNotify},
      {kDispatch | kLast, &gGuidB, LogNotify},
  };
  Core.RunPeim(Peim("P1", [](CONST EFI_PEI_SERVICES **S) {
    ASSERT_EQ((*S)->InstallPpi(S, &A1), EFI_SUCCESS);  // before the notifies exist
    gEvents.push_back("notify");
    ASSERT_EQ((*S)->NotifyPpi(S, Notifies), EFI_SUCCESS);
    gEvents.push_back("install B1");
    ASSERT_EQ((*S)->InstallPpi(S, &B1), EFI_SUCCESS);  // after
  }));
  Core.RunPeim(Peim("P2", [](CONST EFI_PEI_SERVICES **S) {
    gEvents.push_back("install A2");
    ASSERT_EQ((*S)->InstallPpi(S, &A2), EFI_SUCCESS);
  }));
  // An empty PEIM gives the core another return point, where a pair that had already been served
  // would show up a second time.
  Core.RunPeim(Peim("P3", [](CONST EFI_PEI_SERVICES **) {}));

  // A1 already exists when the notifies are registered, so its callback fires inside NotifyPpi,
  // while B1's fires inside InstallPpi. Both dispatch notifies are held until \"leave P1\".
  std::vector<std::string> Expected = {
      "enter P1",   "notify",      "callback A1", "install B1", "callback B1", "leave P1",
      "dispatch A1", "dispatch B1",                                       // P1 returned: each pair once
      "enter P2",   "install A2",  "callback A2", "leave P2",   "dispatch A2",  // only the new PPI
      "enter P3",   "leave P3",                                                  // nothing new: nothing fires
  };
  EXPECT_EQ(gEvents, Expected);
}

TEST_F(PeiCoreTest, NotifyTimingThroughARealImage) {
  static EFI_PEI_PPI_DESCRIPTOR Recorder = {kPpiLast, &gQxTestRecorderPpiGuid, &gRecorder};
  // Installed before the image runs, so that its code has somewhere to report events.
  ASSERT_EQ(Core.InstallPpi(&Recorder), EFI_SUCCESS);
  FirmwareVolume Volume = FirmwareVolume::FromFolder(QX_IMAGE_DIR);
  std::unique_ptr<LoadedImage> Image;
  ASSERT_EQ(LoadImage(Volume, gQxTestNotifyPeimFileGuid, Image), EFI_SUCCESS);
  // The entry point lies inside the loaded image, so Image must stay alive until RunPeim has
  // returned.
  auto Entry = Image->EntryAs<EFI_PEIM_ENTRY_POINT2>();
  EXPECT_EQ(Core.RunPeim({"QxTestNotifyPeim", gQxTestNotifyPeimFileGuid, Entry}), EFI_SUCCESS);
  // The \"return\" event separates the two kinds: callbacks come before the image's entry ends,
  // dispatch notifies after it.
  std::vector<std::string> Expected = {"entry", "callback A", "callback B", "return", "dispatch A", "dispatch B"};
  EXPECT_EQ(gEvents, Expected);
}

TEST_F(PeiCoreTest, LocatePpiFindsEachInstanceInInstallOrder) {
  static int One, Two, Three;
  static EFI_PEI_PPI_DESCRIPTOR List[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &gGuidA, &One},
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &gGuidB, &Two},
      {kPpiLast, &gGuidA, &Three},
  };
  ASSERT_EQ(Core.InstallPpi(List), EFI_SUCCESS);
  CONST EFI_PEI_SERVICES **S = Core.Services();
  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  VOID *Ppi = nullptr;
  ASSERT_EQ((*S)->LocatePpi(S, &gGuidA, 0, &Descriptor, &Ppi), EFI_SUCCESS);
  EXPECT_EQ(Descriptor, &List[0]);
  EXPECT_EQ(Ppi, &One);
  // The instance number counts only matching GUIDs: instance 1 of gGuidA is List[2], with the
  // gGuidB entry between them skipped. The descriptor output is optional and may be null, unlike
  // the interface output checked below.
  ASSERT_EQ((*S)->LocatePpi(S, &gGuidA, 1, nullptr, &Ppi), EFI_SUCCESS);
  EXPECT_EQ(Ppi, &Three);
  EXPECT_EQ((*S)->LocatePpi(S, &gGuidA, 2, &Descriptor, &Ppi), EFI_NOT_FOUND);
  EXPECT_EQ((*S)->LocatePpi(S, &gGuidC, 0, &Descriptor, &Ppi), EFI_NOT_FOUND);
  EXPECT_EQ((*S)->LocatePpi(S, nullptr, 0, &Descriptor, &Ppi), EFI_INVALID_PARAMETER);
  EXPECT_EQ((*S)->LocatePpi(S, &gGuidA, 0, &Descriptor, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PeiCoreTest, InstallPpiRefusesBadListsWhole) {
  static int Value;
  // The second descriptor lacks the PPI flag: the first must not be installed either.
  static EFI_PEI_PPI_DESCRIPTOR Bad[] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &gGuidC, &Value},
      {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | kLast, &gGuidC, &Value},
  };
  static EFI_PEI_PPI_DESCRIPTOR NoGuid = {kPpiLast, nullptr, &Value};
  EXPECT_EQ(Core.InstallPpi(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Core.InstallPpi(Bad), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Core.InstallPpi(&NoGuid), EFI_INVALID_PARAMETER);
  VOID *Ppi;
  // The first entry of Bad is valid by itself, so finding nothing here shows that the whole list
  // is checked before any of it is installed.
  EXPECT_EQ(Core.LocatePpi(&gGuidC, 0, nullptr, &Ppi), EFI_NOT_FOUND);
}

TEST_F(PeiCoreTest, InstallPpiFailureInjection) {
  static int Value;
  static EFI_PEI_PPI_DESCRIPTOR Desc = {kPpiLast, &gGuidC, &Value};
  static EFI_PEI_NOTIFY_DESCRIPTOR Notify = {kCallback | kLast, &gGuidC, LogNotify};
  ASSERT_EQ(Core.NotifyPpi(&Notify), EFI_SUCCESS);
  // FailNext(1) affects one call only, so the same install succeeds on the next try; FailAll
  // further down lasts until Clear.
  Core.InstallPpiFailure.FailNext(1);
  EXPECT_EQ(Core.InstallPpi(&Desc), EFI_OUT_OF_RESOURCES);
  VOID *Ppi;
  EXPECT_EQ(Core.LocatePpi(&gGuidC, 0, nullptr, &Ppi), EFI_NOT_FOUND);
  // Has to be checked before the successful install below, which fires the callback.
  EXPECT_TRUE(gEvents.empty());  // no notify for what was not installed
  EXPECT_EQ(Core.InstallPpi(&Desc), EFI_SUCCESS);
  Core.InstallPpiFailure.FailAll();
  EXPECT_EQ(Core.InstallPpi(&Desc), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Core.InstallPpi(&Desc), EFI_OUT_OF_RESOURCES);
  Core.InstallPpiFailure.Clear();
  // The descriptor was already installed once above, so this also shows that a duplicate install
  // is accepted.
  EXPECT_EQ(Core.InstallPpi(&Desc), EFI_SUCCESS);
}

TEST_F(PeiCoreTest, ReInstallPpiReplacesAndNotifies) {
  static char Old[] = "old", New[] = "new";
  static EFI_PEI_PPI_DESCRIPTOR OldDesc = {kPpiLast, &gGuidA, Old};
  static EFI_PEI_PPI_DESCRIPTOR NewDesc = {kPpiLast, &gGuidA, New};
  // Same GUID and interface as OldDesc but at another address: the descriptor to replace is found
  // by its pointer, not by its contents.
  static EFI_PEI_PPI_DESCRIPTOR Stranger = {kPpiLast, &gGuidA, Old};
  static EFI_PEI_NOTIFY_DESCRIPTOR Notifies[] = {{kCallback, &gGuidA, LogNotify}, {kDispatch | kLast, &gGuidA, LogNotify}};
  Core.RunPeim(Peim("P1", [](CONST EFI_PEI_SERVICES **S) {
    ASSERT_EQ((*S)->InstallPpi(S, &OldDesc), EFI_SUCCESS);
    ASSERT_EQ((*S)->NotifyPpi(S, Notifies), EFI_SUCCESS);
  }));
  // Drops P1's events, including the notifies for the old interface, so only the effect of the
  // replacement is compared.
  gEvents.clear();
  Core.RunPeim(Peim("P2", [](CONST EFI_PEI_SERVICES **S) {
    EXPECT_EQ((*S)->ReInstallPpi(S, &Stranger, &NewDesc), EFI_NOT_FOUND);
    EXPECT_EQ((*S)->ReInstallPpi(S, nullptr, &NewDesc), EFI_INVALID_PARAMETER);
    EXPECT_EQ((*S)->ReInstallPpi(S, &OldDesc, &NewDesc), EFI_SUCCESS);
  }));
  // The two refused calls leave no trace. The accepted one notifies like a fresh install: the
  // callback inside the call, the dispatch after P2 returns.
  std::vector<std::string> Expected = {"enter P2", "callback new", "leave P2", "dispatch new"};
  EXPECT_EQ(gEvents, Expected);
  VOID *Ppi;
  ASSERT_EQ(Core.LocatePpi(&gGuidA, 0, nullptr, &Ppi), EFI_SUCCESS);
  EXPECT_EQ(Ppi, New);
  // No second instance exists, so the new descriptor took the old one's place and was not added
  // beside it.
  EXPECT_EQ(Core.LocatePpi(&gGuidA, 1, nullptr, &Ppi), EFI_NOT_FOUND);
  EXPECT_EQ(Core.ReInstallPpi(&OldDesc, &NewDesc), EFI_NOT_FOUND);  // the old one is gone
}

TEST_F(PeiCoreTest, NotifyPpiRefusesBadListsWhole) {
  static int Value;
  static EFI_PEI_PPI_DESCRIPTOR Desc = {kPpiLast, &gGuidA, &Value};
  // The first entry is a valid callback and the second carries the PPI flag in place of a notify
  // type, so the list must be refused as a whole.
  static EFI_PEI_NOTIFY_DESCRIPTOR NoType[] = {{kCallback, &gGuidA, LogNotify},
                                               {EFI_PEI_PPI_DESCRIPTOR_PPI | kLast, &gGuidA, LogNotify}};
  static EFI_PEI_NOTIFY_DESCRIPTOR NoFunction = {kCallback | kLast, &gGuidA, nullptr};
  EXPECT_EQ(Core.NotifyPpi(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Core.NotifyPpi(NoType), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Core.NotifyPpi(&NoFunction), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Core.InstallPpi(&Desc), EFI_SUCCESS);
  // Had the valid first entry of NoType been kept, installing Desc would have logged a callback.
  EXPECT_TRUE(gEvents.empty());
}

// PEI ends when dispatch ends with permanent memory installed. Without it
// the core cannot hand off: it stops in the machine's dead loop (the boot
// ends as a hang) and never signals the end of PEI.
TEST(PeiCoreHandOff, EndOfPeiWhenDispatchEndsWithMemoryAndADeadLoopWithout) {
  static EFI_PEI_NOTIFY_DESCRIPTOR Notifies[] = {{kCallback, &gEfiEndOfPeiSignalPpiGuid, LogNotify},
                                                 {kDispatch | kLast, &gEfiEndOfPeiSignalPpiGuid, LogNotify}};
  for (bool Memory : {true, false}) {
    SCOPED_TRACE(Memory ? "memory installed" : "no memory installed");
    gEvents.clear();
    // A new machine per round keeps the trace searched below free of the previous round's text.
    Machine &M = Machine::Create(BoardProfile::Default());
    PeiCore Core;
    std::vector<DispatchItem> Items = {Peim("P1", [](CONST EFI_PEI_SERVICES **S) {
      VOID *Ppi;
      // The signal must be absent while PEIMs still run, or finding it later would prove nothing
      // about the end of dispatch.
      EXPECT_EQ((*S)->LocatePpi(S, &gEfiEndOfPeiSignalPpiGuid, 0, nullptr, &Ppi), EFI_NOT_FOUND);
      ASSERT_EQ((*S)->NotifyPpi(S, Notifies), EFI_SUCCESS);
    })};
    if (Memory) Items.push_back(InstallsMemory());
    // RunBoot returns a record even if the boot ends in the dead loop, which lets the checks below
    // run in both rounds.
    BootEndRecord End = M.RunBoot([&] { Core.Dispatch(Items); });
    VOID *Ppi;
    EXPECT_EQ(Core.LocatePpi(&gEfiEndOfPeiSignalPpiGuid, 0, nullptr, &Ppi), Memory ? EFI_SUCCESS : EFI_NOT_FOUND);
    EXPECT_EQ(Core.EndOfPeiSignaled(), Memory);
    EXPECT_EQ(Core.StoppedWithoutMemory(), !Memory);
    // The callback runs inside the install; no PEIM returns afterwards, so the dispatch notify never runs.
    std::vector<std::string> Expected = {"enter P1", "leave P1"};
    if (Memory) Expected.push_back("callback -");
    EXPECT_EQ(gEvents, Expected);
    EXPECT_EQ(End.Kind, Memory ? BootEndKind::None : BootEndKind::Hang) << End.Reason;
    bool Noted = false;
    for (const TraceEvent &E : M.trace().Events())
      Noted = Noted || E.Text.find("PEI dispatch ended with no permanent memory installed") != std::string::npos;
    EXPECT_EQ(Noted, !Memory);
  }
  // The last round left a machine whose boot had hung; later tests start from a fresh one.
  Machine::Create(BoardProfile::Default());
}

TEST_F(PeiCoreTest, InstallPeiMemoryOnceAndMemoryDiscoveredAfterTheCallerReturns) {
  static EFI_PEI_NOTIFY_DESCRIPTOR Notify = {kCallback | kLast, &gEfiPeiMemoryDiscoveredPpiGuid, LogNotify};
  ASSERT_EQ(Core.NotifyPpi(&Notify), EFI_SUCCESS);
  Core.RunPeim(Peim("MemoryInit", [](CONST EFI_PEI_SERVICES **S) {
    EXPECT_EQ((*S)->InstallPeiMemory(S, 0x7A000000, 0x4000000), EFI_SUCCESS);
    // A second call is ignored (PEI memory is installed once).
    EXPECT_EQ((*S)->InstallPeiMemory(S, 0x1000000, 0x1000), EFI_SUCCESS);
  }));
  // Although this is a callback notify, it comes after \"leave\": the core installs the
  // memory-discovered PPI only once the PEIM has returned, not inside InstallPeiMemory.
  std::vector<std::string> Expected = {"enter MemoryInit", "leave MemoryInit", "callback -"};
  EXPECT_EQ(gEvents, Expected);
  EXPECT_TRUE(Core.MemoryInstalled());
  // The counter includes the ignored call, while the memory range below is still the first call's:
  // 0x7A000000 + 0x4000000 = 0x7E000000.
  EXPECT_EQ(Core.InstallPeiMemoryCalls(), 2u);
  EXPECT_EQ(Core.Phit()->EfiMemoryBottom, 0x7A000000u);
  EXPECT_EQ(Core.Phit()->EfiMemoryTop, 0x7E000000u);
}

// Memory installed by a dispatch notify (the memory code waiting for a PPI
// another PEIM installs) is announced as soon as the core regains control:
// before the next PEIM, and also when no PEIM is left to run.
EFI_STATUS EFIAPI InstallMemoryNotify(EFI_PEI_SERVICES **S, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  gEvents.push_back("install memory");
  // C++ does not convert a pointer to a non-const pointer into one to a const pointer implicitly,
  // so the services argument of a notify needs this cast.
  return (*S)->InstallPeiMemory(const_cast<CONST EFI_PEI_SERVICES **>(S), 0x7A000000, 0x4000000);
}

TEST(PeiCoreMemory, InstalledFromADispatchNotifyIsAnnouncedWhenThePeimReturns) {
  for (bool LastPeim : {false, true}) {
    SCOPED_TRACE(LastPeim ? "installing PEIM is the last" : "another PEIM follows");
    gEvents.clear();
    PeiCore Fresh;
    static char Name[] = "A1";
    static EFI_PEI_PPI_DESCRIPTOR A1 = {kPpiLast, &gGuidA, Name};
    // The first entry installs memory from the dispatch phase; the other two wait for the
    // announcement and show that both notify types are served for it.
    static EFI_PEI_NOTIFY_DESCRIPTOR Notifies[] = {
        {kDispatch, &gGuidA, InstallMemoryNotify},
        {kCallback, &gEfiPeiMemoryDiscoveredPpiGuid, LogNotify},
        {kDispatch | kLast, &gEfiPeiMemoryDiscoveredPpiGuid, LogNotify},
    };
    ASSERT_EQ(Fresh.NotifyPpi(Notifies), EFI_SUCCESS);
    std::vector<DispatchItem> Items = {Peim("Policy", [](CONST EFI_PEI_SERVICES **S) {
      ASSERT_EQ((*S)->InstallPpi(S, &A1), EFI_SUCCESS);
    })};
    // The lookup inside Next's body proves that the announcement came before the next PEIM was
    // entered, not merely before dispatch ended.
    if (!LastPeim) Items.push_back(Peim("Next", [](CONST EFI_PEI_SERVICES **S) {
      VOID *Ppi = nullptr;
      EXPECT_EQ((*S)->LocatePpi(S, &gEfiPeiMemoryDiscoveredPpiGuid, 0, nullptr, &Ppi), EFI_SUCCESS);
    }));
    // Runs without RunBoot because memory is installed in both rounds, so dispatch does not reach
    // the dead loop.
    Fresh.Dispatch(Items);

    std::vector<std::string> Expected = {"enter Policy", "leave Policy", "install memory", "callback -",
                                         "dispatch -"};
    if (!LastPeim) Expected.insert(Expected.end(), {"enter Next", "leave Next"});
    EXPECT_EQ(gEvents, Expected);
    VOID *Ppi = nullptr;
    EXPECT_EQ(Fresh.LocatePpi(&gEfiPeiMemoryDiscoveredPpiGuid, 0, nullptr, &Ppi), EFI_SUCCESS);
    // Counts the records instead of only locating one, so announcing memory twice would be
    // noticed.
    size_t Announced = 0;
    for (const auto &Record : Fresh.Ppis())
      Announced += SameGuid(*Record.Descriptor->Guid, gEfiPeiMemoryDiscoveredPpiGuid);
    EXPECT_EQ(Announced, 1u);
  }
}

TEST_F(PeiCoreTest, StandInsPublishTheBoardsPlatformPpis) {
  PeiPlatformData Data;
  Data.BootMode = BOOT_ON_S3_RESUME;
  Data.SiliconPolicy = {0x51, 0x49, 0x50, 0x4F, 7};
  Data.SecHealthFlags = 0x5;
  std::vector<DispatchItem> Items;
  for (const std::string &Name : DefaultPlatformStandInOrder()) {
    auto Item = PlatformStandIn(Name, Data);
    ASSERT_TRUE(Item.has_value()) << Name;
    Items.push_back(*Item);
  }
  EXPECT_FALSE(PlatformStandIn("NoSuchPeim", Data).has_value());
  // Without permanent memory the dispatch would end in the machine's dead loop and the checks
  // below would not be reached.
  Items.push_back(InstallsMemory());
  Core.Dispatch(Items);

  VOID *Ppi = nullptr;
  ASSERT_EQ(Core.LocatePpi(&gSiliconInitPolicyPpiGuid, 0, nullptr, &Ppi), EFI_SUCCESS);
  // The 5 is the length of the table set above and has to change with it, as the PPI itself
  // carries no size.
  EXPECT_EQ(std::vector<UINT8>(static_cast<UINT8 *>(Ppi), static_cast<UINT8 *>(Ppi) + 5), Data.SiliconPolicy);
  EXPECT_EQ(Core.LocatePpi(&gEfiPeiMasterBootModePpiGuid, 0, nullptr, &Ppi), EFI_SUCCESS);
  EXPECT_EQ(Core.BootMode(), BOOT_ON_S3_RESUME);
  EXPECT_EQ(Core.LocatePpi(&gPeiTpmInitializedPpiGuid, 0, nullptr, &Ppi), EFI_SUCCESS);
  EXPECT_EQ(Core.LocatePpi(&gPeiTpmInitializationDonePpiGuid, 0, nullptr, &Ppi), EFI_SUCCESS);
  ASSERT_EQ(Core.LocatePpi(&gEfiSecPlatformInformationPpiGuid, 0, nullptr, &Ppi), EFI_SUCCESS);
  auto *Sec = static_cast<EFI_SEC_PLATFORM_INFORMATION_PPI *>(Ppi);
  // Size 0 makes the first call a query; it writes the needed size back, which the second call
  // then uses.
  UINT64 Size = 0;
  EFI_SEC_PLATFORM_INFORMATION_RECORD Record = {};
  EXPECT_EQ(Sec->PlatformInformation(Core.Services(), &Size, &Record), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(Record));
  ASSERT_EQ(Sec->PlatformInformation(Core.Services(), &Size, &Record), EFI_SUCCESS);
  EXPECT_EQ(Record.IA32HealthFlags.Uint32, 0x5u);

  std::vector<std::string> Order;
  for (const auto &Entry : Core.DispatchLog()) Order.push_back(Entry.Name);
  std::vector<std::string> Expected = DefaultPlatformStandInOrder();
  Expected.push_back("MemoryInit");
  EXPECT_EQ(Order, Expected);
}

TEST_F(PeiCoreTest, StandInOrderIsTheBoardsChoice) {
  // A policy consumer that runs before the policy producer sees nothing; its
  // notify fires when the producer installs the policy.
  static EFI_PEI_NOTIFY_DESCRIPTOR Notify = {kDispatch | kLast, &gSiliconInitPolicyPpiGuid, LogNotify};
  std::vector<DispatchItem> Items = {Peim("Consumer", [](CONST EFI_PEI_SERVICES **S) {
                                       ASSERT_EQ((*S)->NotifyPpi(S, &Notify), EFI_SUCCESS);
                                     }),
                                     *PlatformStandIn("SiliconPolicy", PeiPlatformData()), InstallsMemory()};
  Core.Dispatch(Items);
  ASSERT_EQ(gEvents.size(), 3u);
  EXPECT_EQ(gEvents[2].rfind("dispatch", 0), 0u);
  VOID *Ppi;
  EXPECT_EQ(Core.LocatePpi(&gEfiPeiMasterBootModePpiGuid, 0, nullptr, &Ppi), EFI_NOT_FOUND);
}

}  // namespace

namespace {

// The dependency-order fixtures: Z installs what A depends on.
struct DepexPeims {
  FirmwareVolume Volume = FirmwareVolume::FromFolder(QX_IMAGE_DIR);
  // Owns the images that the returned items point into, so this object must outlive the dispatch.
  // Holding them by unique_ptr keeps those pointers valid when the vector grows.
  std::vector<std::unique_ptr<LoadedImage>> Images;

  DispatchItem Item(const EFI_GUID &FileGuid, const std::string &Name) {
    const ModuleDescriptor *Module = Volume.Find(FileGuid);
    EXPECT_NE(Module, nullptr);
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // above and an empty item is returned to avoid using the null module.
    if (Module == nullptr) return {};
    Images.emplace_back();
    EXPECT_EQ(LoadImage(*Module, Images.back()), EFI_SUCCESS);
    return {Name, FileGuid, Images.back()->EntryAs<EFI_PEIM_ENTRY_POINT2>(), Images.back().get(),
            Module->Dependencies};
  }
};

// Reduces each record to its name and outcome; any status other than EFI_SUCCESS reads as
// \"=failed\".
std::vector<std::string> Log(const PeiCore &Core) {
  std::vector<std::string> Text;
  for (const auto &Record : Core.DispatchLog())
    Text.push_back(Record.Name + (Record.Status == EFI_SUCCESS ? "=ok" : "=failed"));
  return Text;
}

TEST(PeiDispatch, CrossedDependenciesRunInDependencyOrderWhateverTheNames) {
  // The consumer first in the volume under either naming: its expression
  // holds it back until the producer has run.
  for (auto [Consumer, Producer] : {std::pair{"QxTestDepexAPeim", "QxTestDepexZPeim"}, std::pair{"Zed", "Abe"}}) {
    DepexPeims Fixtures;
    std::vector<DispatchItem> Items = {Fixtures.Item(gQxTestDepexAPeimFileGuid, Consumer),
                                       Fixtures.Item(gQxTestDepexZPeimFileGuid, Producer), InstallsMemory()};
    PeiCore Core;
    Core.Dispatch(Items);
    // The first pass skips the consumer and runs the producer and MemoryInit; the consumer, now
    // satisfied, runs on the next pass and so comes last.
    EXPECT_EQ(Log(Core), (std::vector<std::string>{std::string(Producer) + "=ok", "MemoryInit=ok",
                                                   std::string(Consumer) + "=ok"}));
    EXPECT_TRUE(Core.NeverDispatched().empty());
    EXPECT_TRUE(Core.EndOfPeiSignaled());
  }
}

TEST(PeiDispatch, AModuleWhoseExpressionNeverHoldsIsReportedWithTheUnmetPart) {
  DepexPeims Fixtures;
  DispatchItem Never = Peim("NeedsBootModeAndA", [](CONST EFI_PEI_SERVICES **) {});
  // The PCD PPI is present in a new core, so the left half holds and only the OR part should be
  // reported as unmet.
  Never.Dependencies = *Depex::Parse("gPcdPpiGuid AND (gEfiPeiMasterBootModePpiGuid OR gQxTestPpiAGuid)");
  PeiCore Core;
  // The module that installs the PPI the fixture waits for is left out on purpose, so its
  // expression can never hold.
  Core.Dispatch({Fixtures.Item(gQxTestDepexAPeimFileGuid, "QxTestDepexAPeim"), Never, InstallsMemory()});
  EXPECT_EQ(Log(Core), std::vector<std::string>{"MemoryInit=ok"});
  ASSERT_EQ(Core.NeverDispatched().size(), 2u);
  EXPECT_EQ(Core.NeverDispatched()[0].Name, "QxTestDepexAPeim");
  EXPECT_EQ(Core.NeverDispatched()[0].Unmet, "gQxTestDepexPpiGuid");
  EXPECT_EQ(Core.NeverDispatched()[1].Name, "NeedsBootModeAndA");
  EXPECT_EQ(Core.NeverDispatched()[1].Unmet, "gEfiPeiMasterBootModePpiGuid OR gQxTestPpiAGuid");
  // PEI still ends.
  EXPECT_TRUE(Core.EndOfPeiSignaled());
}

// The stand-ins' own expressions order them whatever their place in the list.
TEST(PeiDispatch, StandInsWaitForWhatTheyDependOn) {
  std::vector<DispatchItem> Items;
  for (const char *Name : {"TpmInitializationDone", "TpmInitialized", "MasterBootMode"})
    Items.push_back(*PlatformStandIn(Name, PeiPlatformData()));
  Items.push_back(InstallsMemory());
  PeiCore Core;
  Core.Dispatch(Items);
  // Listed in reverse, the items need three passes: MasterBootMode and MemoryInit run first, then
  // TpmInitialized. TpmInitializationDone stands earlier in the list and is tried before
  // TpmInitialized has run, so it waits for the third pass.
  EXPECT_EQ(Log(Core), (std::vector<std::string>{"MasterBootMode=ok", "MemoryInit=ok", "TpmInitialized=ok",
                                                 "TpmInitializationDone=ok"}));
}

}  // namespace
