// DXE services across boots and images: variables kept over a reset into a
// new core, the reset lock, the status-code recorder, and a real shared-object
// driver started through the entry glue.
#include <DxeCore.h>

#include <Devices/Ec/EcSioBoard.h>
#include <Guid/EventGroup.h>
#include <Machine.h>
#include <Protocol/StatusCode.h>
#include <QxTestDxeFixtures.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace Host;

namespace {

EFI_GUID kVendor = {0x7a8b7c6d, 0x2222, 0x4333, {0x94, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x01}};
constexpr UINT32 kNv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kVolatile = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

struct DxeServices : ::testing::Test {
  void SetUp() override {
    Machine::Create(BoardProfile::Default());
    Core = std::make_unique<DxeCore>();
  }
  void TearDown() override { Core.reset(); }
  EFI_RUNTIME_SERVICES *Rt() { return Core->RuntimeServices(); }
  // The DXE fixture driver in a volume of its own, not dispatched yet; its
  // name ("" when the fixture images were not built).
  std::string AddFixtureDriver() {
    FirmwareVolume Built = FirmwareVolume::FromFolder(QX_IMAGE_DIR);
    const ModuleDescriptor *Driver = Built.Find(gQxTestDxeDriverFileGuid);
    if (Driver == nullptr) return "";
    FirmwareVolume Volume;
    Volume.Add(*Driver);
    Core->AddVolume(Volume);
    return Driver->Name;
  }
  EFI_STATUS Get(const char16_t *Name, UINT32 *Value, UINT32 *Attributes = nullptr) {
    UINTN Size = sizeof(*Value);
    return Rt()->GetVariable(const_cast<CHAR16 *>(Name), &kVendor, Attributes, &Size, Value);
  }
  EFI_STATUS Set(const char16_t *Name, UINT32 Attributes, UINT32 Value) {
    return Rt()->SetVariable(const_cast<CHAR16 *>(Name), &kVendor, Attributes, sizeof(Value), &Value);
  }
  std::unique_ptr<DxeCore> Core;
};

TEST_F(DxeServices, VariablesOutliveAWarmResetAndAnAttributeChangingRewriteIsRefused) {
  ASSERT_EQ(Set(u"Kept", kNv, 0x1111), EFI_SUCCESS);
  ASSERT_EQ(Set(u"Lost", kVolatile, 0x2222), EFI_SUCCESS);
  auto End = Machine::Get().RunBoot([&] { Rt()->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr); });
  ASSERT_EQ(End.Kind, BootEndKind::WarmReset);
  Core.reset();
  Machine::Get().Reboot();
  Core = std::make_unique<DxeCore>();

  UINT32 Value = 0, Attributes = 0;
  ASSERT_EQ(Get(u"Kept", &Value, &Attributes), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x1111u);
  EXPECT_EQ(Attributes, kNv);
  EXPECT_EQ(Get(u"Lost", &Value), EFI_NOT_FOUND);

  // In the new boot the variable keeps its attributes: a volatile rewrite is refused, a same-attribute one is not.
  EXPECT_EQ(Set(u"Kept", kVolatile, 0x3333), EFI_INVALID_PARAMETER);
  ASSERT_EQ(Get(u"Kept", &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x1111u);
  EXPECT_EQ(Set(u"Kept", kNv, 0x4444), EFI_SUCCESS);
  ASSERT_EQ(Get(u"Kept", &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x4444u);
}

// The reset lock (Super-I/O global register 0x1C bit 1) makes every kind of
// reset through the runtime services return without resetting; off again, the
// same call ends the boot.
TEST_F(DxeServices, ResetSystemDoesNothingWhileTheResetLockIsOn) {
  EcSio Board = InstallEcSio(Machine::Get());
  const struct {
    EFI_RESET_TYPE Type;
    BootEndKind Kind;
  } kCases[] = {{EfiResetCold, BootEndKind::ColdReset},
                {EfiResetWarm, BootEndKind::WarmReset},
                {EfiResetShutdown, BootEndKind::Shutdown}};
  for (const auto &Case : kCases) {
    SCOPED_TRACE(static_cast<int>(Case.Type));
    Board.Sio->SetGlobal(0x1C, 0x83);
    ASSERT_TRUE(InstalledEcSio()->ResetLocked());
    bool Returned = false;
    auto End = Machine::Get().RunBoot([&] {
      Rt()->ResetSystem(Case.Type, EFI_SUCCESS, 0, nullptr);
      Returned = true;
    });
    EXPECT_TRUE(Returned);
    EXPECT_EQ(End.Kind, BootEndKind::None);

    Board.Sio->SetGlobal(0x1C, 0x81);
    End = Machine::Get().RunBoot([&] { Rt()->ResetSystem(Case.Type, EFI_SUCCESS, 0, nullptr); });
    EXPECT_EQ(End.Kind, Case.Kind);
  }
}

TEST_F(DxeServices, StatusCodeRecorderKeepsTypeValueInstanceCallerAndData) {
  VOID *Interface = nullptr;
  ASSERT_EQ(Core->LocateProtocol(&gEfiStatusCodeRuntimeProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
  auto *Codes = static_cast<EFI_STATUS_CODE_PROTOCOL *>(Interface);
  EFI_GUID Caller = {0xfeedface, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  EFI_GUID DataType = {0xdada0001, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  struct {
    EFI_STATUS_CODE_DATA Header;
    UINT8 Payload[3];
  } Data{{sizeof(EFI_STATUS_CODE_DATA), 3, DataType}, {7, 8, 9}};
  size_t Before = Core->StatusCodes().size();
  ASSERT_EQ(Codes->ReportStatusCode(EFI_ERROR_CODE | EFI_ERROR_MINOR, 0x00051005, 3, &Caller, &Data.Header),
            EFI_SUCCESS);
  ASSERT_EQ(Codes->ReportStatusCode(EFI_PROGRESS_CODE, 0x00031000, 0, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Core->StatusCodes().size(), Before + 2);
  const auto &R = Core->StatusCodes()[Before];
  EXPECT_EQ(R.Type, EFI_ERROR_CODE | EFI_ERROR_MINOR);
  EXPECT_EQ(R.Value, 0x00051005u);
  EXPECT_EQ(R.Instance, 3u);
  ASSERT_TRUE(R.HasCallerId);
  EXPECT_EQ(std::memcmp(&R.CallerId, &Caller, sizeof(Caller)), 0);
  ASSERT_TRUE(R.HasData);
  EXPECT_EQ(std::memcmp(&R.DataType, &DataType, sizeof(DataType)), 0);
  EXPECT_EQ(R.Data, (std::vector<UINT8>{7, 8, 9}));
  EXPECT_FALSE(Core->StatusCodes()[Before + 1].HasCallerId);
  EXPECT_FALSE(Core->StatusCodes()[Before + 1].HasData);
}

TEST_F(DxeServices, ASharedObjectDriverRunsThroughTheEntryGlue) {
  ASSERT_NE(AddFixtureDriver(), "") << "the fixture images are built before this test";
  ASSERT_EQ(Core->Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Core->Dispatch(), EFI_NOT_FOUND);
  ASSERT_EQ(Core->DispatchLog().size(), 1u);
  EXPECT_EQ(Core->DispatchLog()[0].Status, EFI_SUCCESS);
  VOID *Interface = nullptr;
  ASSERT_EQ(Core->LocateProtocol(&gQxTestDxeProtocolGuid, nullptr, &Interface), EFI_SUCCESS);
  EXPECT_EQ(static_cast<QX_TEST_DXE_PROTOCOL *>(Interface)->Signature, QX_TEST_DXE_SIGNATURE);
  // The glue ran the constructor of the library the driver links before its entry.
  EXPECT_EQ(Core->LocateProtocol(&gQxTestConstructorMarkGuid, nullptr, &Interface), EFI_SUCCESS);
  // The driver's EndOfDxe callback writes the software-SMI port through its own IoLib copy.
  Machine::Get().trace().Clear();
  Core->SignalGroup(gEfiEndOfDxeEventGroupGuid);
  bool SmiPortWritten = false;
  for (auto &E : Machine::Get().trace().Select({TraceKind::Io}))
    SmiPortWritten = SmiPortWritten || (E.Write && E.Address == 0xB2 && E.Value == QX_TEST_SW_SMI_COMMAND);
  EXPECT_TRUE(SmiPortWritten);
}

// The core names the image whose code installed a protocol through boot
// services (its library's constructor counts as the image), the platform for
// what was installed through the core itself, and nobody for what nothing
// installed.
TEST_F(DxeServices, TheCoreNamesTheImageThatInstalledAProtocol) {
  const std::string Driver = AddFixtureDriver();
  ASSERT_NE(Driver, "") << "the fixture images are built before this test";
  EFI_HANDLE Handle = nullptr;
  ASSERT_EQ(Core->InstallProtocolInterface(&Handle, &gQxTestDepexProtocolGuid, EFI_NATIVE_INTERFACE, nullptr),
            EFI_SUCCESS);
  ASSERT_EQ(Core->Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Core->InstallerOf(gQxTestDxeProtocolGuid), Driver);
  EXPECT_EQ(Core->InstallerOf(gQxTestConstructorMarkGuid), Driver);
  EXPECT_EQ(Core->InstallerOf(gQxTestDepexProtocolGuid), "platform");
  EXPECT_EQ(Core->InstallerOf(gQxTestDepexSmmProtocolGuid), "");
}

}  // namespace

namespace {

// The fixture's descriptor under another name (the volume keeps name order).
ModuleDescriptor Renamed(const FirmwareVolume &Built, const EFI_GUID &FileGuid, const std::string &Name) {
  const ModuleDescriptor *Module = Built.Find(FileGuid);
  EXPECT_NE(Module, nullptr) << "the fixture images are built before this test";
  ModuleDescriptor Copy = Module ? *Module : ModuleDescriptor();
  Copy.Name = Name;
  return Copy;
}

std::string Log(const DxeCore &Core) {
  std::string Text;
  for (const auto &Record : Core.DispatchLog()) Text += Record.Name + (Record.Status == EFI_SUCCESS ? "=ok " : "=failed ");
  return Text;
}

// The consumer sorts first in the volume under the fixtures' names, the
// producer under the others': the producer runs first either way.
TEST_F(DxeServices, CrossedDependenciesRunInDependencyOrderWhateverTheNames) {
  FirmwareVolume Built = FirmwareVolume::FromFolder(QX_IMAGE_DIR);
  for (auto [Consumer, Producer] : {std::pair{"QxTestDepexADxe", "QxTestDepexZDxe"}, std::pair{"B", "A"}}) {
    Core.reset();  // one core at a time
    Core = std::make_unique<DxeCore>();
    FirmwareVolume Volume;
    Volume.Add(Renamed(Built, gQxTestDepexADxeFileGuid, Consumer));
    Volume.Add(Renamed(Built, gQxTestDepexZDxeFileGuid, Producer));
    Core->AddVolume(Volume);
    ASSERT_EQ(Core->Dispatch(), EFI_SUCCESS);
    EXPECT_EQ(Log(*Core), std::string(Producer) + "=ok " + Consumer + "=ok ");
    EXPECT_EQ(Core->Dispatch(), EFI_NOT_FOUND);
    EXPECT_TRUE(Core->NeverDispatched().empty());
  }
}

TEST_F(DxeServices, ADriverWhoseExpressionNeverHoldsIsReportedUntilItDoes) {
  FirmwareVolume Built = FirmwareVolume::FromFolder(QX_IMAGE_DIR);
  FirmwareVolume Volume;
  Volume.Add(Renamed(Built, gQxTestDepexADxeFileGuid, "QxTestDepexADxe"));
  EFI_HANDLE Fv = Core->AddVolume(Volume);
  // A host driver in the same volume that waits for two protocols.
  EFI_GUID HostFile = {0x5e1f0a11, 0x2b3c, 0x4d5e, {0x8f, 0x60, 0x71, 0x82, 0x93, 0xa4, 0xb5, 0xc6}};
  Core->AddHostImage(Fv, "HostWaiter", HostFile, ImageType::DxeDriver,
                     [](EFI_HANDLE, EFI_SYSTEM_TABLE *) { return EFI_SUCCESS; },
                     *Depex::Parse("gQxTestDxeProtocolGuid AND gQxTestDepexProtocolGuid"));
  EXPECT_EQ(Core->Dispatch(), EFI_NOT_FOUND);
  auto Left = Core->NeverDispatched();
  ASSERT_EQ(Left.size(), 2u);
  EXPECT_EQ(Left[0].Name, "QxTestDepexADxe");
  EXPECT_EQ(Left[0].Unmet, "gQxTestDepexProtocolGuid");
  EXPECT_EQ(Left[1].Name, "HostWaiter");
  EXPECT_EQ(Left[1].Unmet, "gQxTestDxeProtocolGuid AND gQxTestDepexProtocolGuid");

  // One protocol arrives: the unmet part shrinks; the other: both run.
  EFI_HANDLE Handle = nullptr;
  static UINT32 Marker;
  ASSERT_EQ(Core->InstallProtocolInterface(&Handle, &gQxTestDxeProtocolGuid, EFI_NATIVE_INTERFACE, &Marker),
            EFI_SUCCESS);
  EXPECT_EQ(Core->Dispatch(), EFI_NOT_FOUND);
  EXPECT_EQ(Core->NeverDispatched()[1].Unmet, "gQxTestDepexProtocolGuid");
  ASSERT_EQ(Core->InstallProtocolInterface(&Handle, &gQxTestDepexProtocolGuid, EFI_NATIVE_INTERFACE, &Marker),
            EFI_SUCCESS);
  EXPECT_EQ(Core->Dispatch(), EFI_SUCCESS);
  EXPECT_EQ(Log(*Core), "QxTestDepexADxe=ok HostWaiter=ok ");
  EXPECT_TRUE(Core->NeverDispatched().empty());
}

}  // namespace
