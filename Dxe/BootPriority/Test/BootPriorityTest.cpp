// The fast-boot policy: the promotion of BootCurrent at ReadyToBoot (a table
// of cases, the lost-entry and odd-size faults), what suspends it, and the
// reason records from the management engine's HOB and the ASF service.
#include <DxeCore.h>
#include <HostMachine.h>
#include <Machine.h>

#include <Guid/AttemptUsbFirst.h>
#include <Guid/BoardHookRecords.h>
#include <Guid/EventGroup.h>
#include <Guid/GlobalVariable.h>
#include <Guid/HobList.h>
#include <Guid/MeBootStateHob.h>
#include <Library/BootManagerLib/LoadOption.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Pi/PiHob.h>
#include <Protocol/AsfBootOptions.h>
#include <Protocol/FastBootPath.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "BootPriority.h"

namespace {

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
using Order = std::vector<UINT16>;

// The ASF service: answers with its record (or fails).
struct AsfService {
  ASF_BOOT_OPTIONS_PROTOCOL Protocol = {nullptr, nullptr, nullptr, GetBootOptions};
  ASF_BOOT_OPTIONS_RECORD Record = {};
  EFI_STATUS Status = EFI_SUCCESS;
  static EFI_STATUS EFIAPI GetBootOptions(ASF_BOOT_OPTIONS_PROTOCOL *This, ASF_BOOT_OPTIONS_RECORD **Out) {
    AsfService *Self = reinterpret_cast<AsfService *>(This);
    if (EFI_ERROR(Self->Status)) return Self->Status;
    *Out = &Self->Record;
    return EFI_SUCCESS;
  }
};
static_assert(offsetof(AsfService, Protocol) == 0, "the protocol is the service's first member");

struct BootPriorityTest : ::testing::Test {
  void SetUp() override {
    M = &Host::Machine::Create(Host::BoardProfile::Default());
    Core = std::make_unique<Host::DxeCore>();
    gImageHandle = Core->ImageHandle();
    gST = Core->SystemTable();
    gBS = Core->BootServices();
    gRT = Core->RuntimeServices();
  }
  void TearDown() override {
    Core.reset();
    gBS = nullptr;
    gRT = nullptr;
    gST = nullptr;
  }

  void PutVariable(const char16_t *Name, const EFI_GUID &Guid, std::vector<UINT8> Bytes) {
    M->variables().Put(Name, Guid, kNvBsRt, std::move(Bytes));
  }
  void Delete(const char16_t *Name, const EFI_GUID &Guid) {
    M->variables().SetVariable((CONST CHAR16 *)Name, &Guid, 0, 0, nullptr);
  }
  std::optional<std::vector<UINT8>> Variable(const char16_t *Name, const EFI_GUID &Guid) {
    const auto *E = M->variables().Find(Name, Guid);
    if (E == nullptr) return std::nullopt;
    return E->Data;
  }
  void PutSetup(UINT8 FastBoot) {
    std::vector<UINT8> Setup(SETUP_VARIABLE_SIZE, 0);
    Setup[SETUP_OFFSET_FAST_BOOT] = FastBoot;
    PutVariable(u"Setup", gSetupVariableGuid, Setup);
  }
  void PutOption(UINT16 Number, const CHAR16 *Description, UINT32 Attributes = LOAD_OPTION_ACTIVE) {
    static const UINT8 kEndOnly[] = {0x7F, 0xFF, 0x04, 0x00};
    BOOT_OPTION Option;
    ASSERT_EQ(EfiBootManagerInitializeLoadOption(&Option, Number, LOAD_OPTION_TYPE_BOOT, Attributes, Description,
                                                 (CONST EFI_DEVICE_PATH_PROTOCOL *)kEndOnly, nullptr, 0, nullptr),
              EFI_SUCCESS);
    ASSERT_EQ(EfiBootManagerLoadOptionToVariable(&Option), EFI_SUCCESS);
    EfiBootManagerFreeLoadOption(&Option);
  }
  void PutOrder(const Order &Entries) {
    std::vector<UINT8> Bytes(Entries.size() * 2);
    std::memcpy(Bytes.data(), Entries.data(), Bytes.size());
    PutVariable(u"BootOrder", gEfiGlobalVariableGuid, Bytes);
  }
  void PutCurrent(UINT16 Number) { PutVariable(u"BootCurrent", gEfiGlobalVariableGuid, {UINT8(Number), UINT8(Number >> 8)}); }
  std::optional<Order> BootOrder() {
    auto Bytes = Variable(u"BootOrder", gEfiGlobalVariableGuid);
    if (!Bytes) return std::nullopt;
    Order Out(Bytes->size() / 2);
    std::memcpy(Out.data(), Bytes->data(), Out.size() * 2);
    return Out;
  }

  // A PHIT, the management engine's boot-state HOB declaring DataSize bytes,
  // a one-header HOB of type 1, the end. The type-1 header is what a reader
  // ignoring the size would take for byte 0x30 of a 0x30-byte HOB: a request.
  // One buffer for the whole process, rewritten in place: the HOB library
  // keeps the first list it finds.
  void InstallMeBootStateHob(UINT8 Mode, UINT8 Request, UINT8 Flags, size_t DataSize = 0x40) {
    alignas(8) static UINT8 List[sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GUID_TYPE) + 0x40 +
                                 2 * sizeof(EFI_HOB_GENERIC_HEADER)];
    std::memset(List, 0, sizeof(List));
    size_t GuidHob = sizeof(EFI_HOB_GUID_TYPE) + DataSize;
    auto *Phit = (EFI_HOB_HANDOFF_INFO_TABLE *)List;
    Phit->Header.HobType = EFI_HOB_TYPE_HANDOFF;
    Phit->Header.HobLength = sizeof(*Phit);
    Phit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
    auto *Guid = (EFI_HOB_GUID_TYPE *)(List + sizeof(*Phit));
    Guid->Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
    Guid->Header.HobLength = UINT16(GuidHob);
    Guid->Name = gMeBootStateHobGuid;
    UINT8 *Data = (UINT8 *)(Guid + 1);
    UINT32 ModeWord = UINT32(Mode) << 8;
    std::memcpy(Data + 0x1C, &ModeWord, 4);
    Data[0x2C] = Flags;
    Data[0x30] = Request;
    auto *Next = (EFI_HOB_GENERIC_HEADER *)(Data + DataSize);
    Next->HobType = EFI_HOB_TYPE_HANDOFF;
    Next->HobLength = sizeof(*Next);
    auto *End = Next + 1;
    End->HobType = EFI_HOB_TYPE_END_OF_HOB_LIST;
    End->HobLength = sizeof(*End);
    ASSERT_EQ(Core->InstallConfigurationTable(&gEfiHobListGuid, List), EFI_SUCCESS);
  }

  void InstallAsf(AsfService &Service) {
    EFI_HANDLE Handle = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&Handle, &gAsfBootOptionsProtocolGuid, EFI_NATIVE_INTERFACE,
                                            &Service.Protocol),
              EFI_SUCCESS);
  }

  EFI_STATUS Run() { return FastBootPolicyEntry(Core->ImageHandle(), Core->SystemTable()); }
  void ReadyToBoot() { Core->SignalGroup(gEfiEventReadyToBootGuid); }

  // The reasons of the published records, one handle each.
  std::vector<UINT32> Reasons() {
    UINTN Count = 0;
    EFI_HANDLE *Handles = nullptr;
    std::vector<UINT32> Out;
    if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gFastBootPathProtocolGuid, nullptr, &Count, &Handles)))
      return Out;
    for (UINTN I = 0; I < Count; I++) {
      FAST_BOOT_PATH_INFO *Info = nullptr;
      EXPECT_EQ(gBS->HandleProtocol(Handles[I], &gFastBootPathProtocolGuid, (VOID **)&Info), EFI_SUCCESS);
      EXPECT_EQ(Info->Value, 14u);
      Out.push_back(Info->Reason);
    }
    FreePool(Handles);
    std::sort(Out.begin(), Out.end());
    return Out;
  }

  Host::Machine *M = nullptr;
  std::unique_ptr<Host::DxeCore> Core;
};

// The promotion, case by case, on one driver instance: the handler is called
// as the ReadyToBoot group would call it.
TEST_F(BootPriorityTest, PromotionCases) {
  PutSetup(1);
  PutOption(1, u"Disk 1");
  PutOption(2, u"Disk 2");
  PutOption(3, u"Network");
  PutOption(4, u"USB stick");
  PutOption(5, u"Diagnostics", LOAD_OPTION_ACTIVE | LOAD_OPTION_CATEGORY_APP);
  PutOption(6, BOOT_PRIORITY_WINDOWS_TO_GO_DESCRIPTION);
  PutOption(7, BOOT_PRIORITY_INTERNAL_SHELL_DESCRIPTION);
  PutOption(8, u"internal edk shell");  // another case: an ordinary option
  // The options are stored when the driver starts, as in a boot.
  ASSERT_EQ(Run(), EFI_SUCCESS);

  struct Case {
    const char *What;
    std::optional<Order> Before;
    std::optional<UINT16> Current;
    std::optional<Order> After;
  } Cases[] = {
      {"moved to the front", Order{3, 1, 2}, 2, Order{2, 3, 1}},
      {"already first", Order{2, 3, 1}, 2, Order{2, 3, 1}},
      {"not listed: added, nothing falls off", Order{3, 1, 2}, 4, Order{4, 3, 1, 2}},
      {"one entry", Order{3}, 4, Order{4, 3}},
      {"listed twice: no read past the end", Order{3, 2, 1, 2}, 2, Order{2, 3, 1}},
      {"an application", Order{3, 1, 5}, 5, Order{3, 1, 5}},
      {"Windows To Go", Order{3, 6}, 6, Order{3, 6}},
      {"the shell", Order{3, 7}, 7, Order{3, 7}},
      {"descriptions compare case-sensitively", Order{3, 8}, 8, Order{8, 3}},
      {"no BootCurrent", Order{3, 1, 2}, std::nullopt, Order{3, 1, 2}},
      {"no BootOrder", std::nullopt, 2, std::nullopt},
      {"BootCurrent without an option", Order{3, 1}, 9, Order{3, 1}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    Delete(u"BootOrder", gEfiGlobalVariableGuid);
    Delete(u"BootCurrent", gEfiGlobalVariableGuid);
    if (C.Before) PutOrder(*C.Before);
    if (C.Current) PutCurrent(*C.Current);
    PromoteBootCurrent(nullptr, nullptr);
    EXPECT_EQ(BootOrder(), C.After);
    if (C.After) EXPECT_EQ(M->variables().Find(u"BootOrder", gEfiGlobalVariableGuid)->Attributes, kNvBsRt);
  }

  // A stray odd byte is not an entry: the promoted list holds whole entries only.
  PutVariable(u"BootOrder", gEfiGlobalVariableGuid, {3, 0, 1, 0, 2, 0, 0x77});
  PutCurrent(2);
  PromoteBootCurrent(nullptr, nullptr);
  EXPECT_EQ(Variable(u"BootOrder", gEfiGlobalVariableGuid), (std::vector<UINT8>{2, 0, 3, 0, 1, 0}));

  // USB first asked for by the OS: no promotion while byte 1 is set.
  PutOrder({3, 1, 2});
  PutVariable(ATTEMPT_USB_FIRST_VARIABLE_NAME, gAttemptUsbFirstVariableGuid, {0, 1});
  PromoteBootCurrent(nullptr, nullptr);
  EXPECT_EQ(BootOrder(), (Order{3, 1, 2}));
  PutVariable(ATTEMPT_USB_FIRST_VARIABLE_NAME, gAttemptUsbFirstVariableGuid, {1, 0});
  PromoteBootCurrent(nullptr, nullptr);
  EXPECT_EQ(BootOrder(), (Order{2, 3, 1}));
}

// The ReadyToBoot group runs the promotion; nothing is published without a reason.
TEST_F(BootPriorityTest, ReadyToBootPromotes) {
  PutSetup(1);
  PutOption(2, u"Disk 2");
  PutOrder({3, 1, 2});
  PutCurrent(2);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(BootOrder(), (Order{3, 1, 2}));
  ReadyToBoot();
  EXPECT_EQ(BootOrder(), (Order{2, 3, 1}));
  EXPECT_TRUE(Reasons().empty());
}

// Setting off or "Setup" missing: no notification, no HOB test, no handler.
TEST_F(BootPriorityTest, SettingOffDoesNothing) {
  for (bool Missing : {false, true}) {
    SCOPED_TRACE(Missing ? "no Setup" : "setting off");
    TearDown();
    SetUp();
    if (!Missing) PutSetup(0);
    PutOption(2, u"Disk 2");
    PutOrder({3, 1, 2});
    PutCurrent(2);
    InstallMeBootStateHob(1, 1, 1);
    AsfService Asf;
    Asf.Record.SubCommand = ASF_BOOT_OPTIONS_PRESENT;
    InstallAsf(Asf);
    EXPECT_EQ(Run(), EFI_SUCCESS);
    ReadyToBoot();
    EXPECT_EQ(BootOrder(), (Order{3, 1, 2}));
    EXPECT_TRUE(Reasons().empty());
  }
}

TEST_F(BootPriorityTest, OldSystemTableIsUnsupported) {
  PutSetup(1);
  Core->SystemTable()->Hdr.Revision = (1u << 16) | 10;
  EXPECT_EQ(Run(), EFI_UNSUPPORTED);
}

// Reason 1 from the HOB, reason 2 from ASF options (before or after the
// entry); both on two handles; ASF options keep BootOrder for this boot.
TEST_F(BootPriorityTest, ReasonsFromTheHobAndTheAsfService) {
  PutSetup(1);
  PutOption(2, u"Disk 2");
  PutOrder({3, 1, 2});
  PutCurrent(2);
  InstallMeBootStateHob(/*Mode*/ 0, /*Request*/ 1, /*Flags*/ 1);
  AsfService Before;
  Before.Record.SubCommand = ASF_BOOT_OPTIONS_PRESENT;
  InstallAsf(Before);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  EXPECT_EQ(Reasons(), (std::vector<UINT32>{1, 2}));
  ReadyToBoot();
  EXPECT_EQ(BootOrder(), (Order{3, 1, 2}));
}

TEST_F(BootPriorityTest, AsfOptionsInstalledAfterTheEntry) {
  PutSetup(1);
  ASSERT_EQ(Run(), EFI_SUCCESS);
  AsfService NoOptions, Failing, Options;
  NoOptions.Record.SubCommand = 0x15;
  Failing.Record.SubCommand = ASF_BOOT_OPTIONS_PRESENT;
  Failing.Status = EFI_DEVICE_ERROR;
  InstallAsf(NoOptions);
  InstallAsf(Failing);
  EXPECT_TRUE(Reasons().empty());
  Options.Record.SubCommand = ASF_BOOT_OPTIONS_PRESENT;
  // The first instance found answers: uninstall the others first.
  std::vector<EFI_HANDLE> Handles;
  UINTN Count = 0;
  EFI_HANDLE *Buffer = nullptr;
  ASSERT_EQ(gBS->LocateHandleBuffer(ByProtocol, &gAsfBootOptionsProtocolGuid, nullptr, &Count, &Buffer), EFI_SUCCESS);
  for (UINTN I = 0; I < Count; I++) {
    VOID *Interface = nullptr;
    gBS->HandleProtocol(Buffer[I], &gAsfBootOptionsProtocolGuid, &Interface);
    gBS->UninstallProtocolInterface(Buffer[I], &gAsfBootOptionsProtocolGuid, Interface);
  }
  FreePool(Buffer);
  InstallAsf(Options);
  EXPECT_EQ(Reasons(), (std::vector<UINT32>{2}));
}

// The HOB's three conditions, one at a time; a HOB too short for its fields
// counts as absent.
TEST_F(BootPriorityTest, HobConditions) {
  struct Case {
    const char *What;
    UINT8 Mode, Request, Flags;
    size_t DataSize;
    bool Published;
  } Cases[] = {
      {"all hold", 0, 1, 1, 0x40, true},  {"mode 3", 3, 1, 1, 0x40, false},
      {"request 2", 0, 2, 1, 0x40, false}, {"flag clear", 0, 1, 0xFE, 0x40, false},
      {"too short", 0, 1, 1, 0x30, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    TearDown();
    SetUp();
    PutSetup(1);
    InstallMeBootStateHob(C.Mode, C.Request, C.Flags, C.DataSize);
    ASSERT_EQ(Run(), EFI_SUCCESS);
    EXPECT_EQ(Reasons(), C.Published ? std::vector<UINT32>{1} : std::vector<UINT32>{});
  }
}

}  // namespace
