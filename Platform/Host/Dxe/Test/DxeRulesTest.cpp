// The rules real firmware enforces, enforced by the simulated DXE core: TPL
// limits of the services, notification TPLs, the end-node remaining path of
// ConnectController, the PE/COFF headers of images loaded from a buffer, and
// the memory types that make SMM writes into the operating system's memory
// a breach once boot services are gone.
#include <DxeCore.h>
#include <HostMachine.h>
#include <Machine.h>
#include <RuleViolations.h>
#include <SmmCore.h>
#include <Protocol/DriverBinding.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

using namespace Host;

namespace {

// kProto is installed with a null interface to make a handle usable as a controller, and also
// serves as the vendor GUID of the variable calls. kApp names the registered image. kUnknown must
// stay unregistered, because one PE case depends on it naming nothing.
EFI_GUID kProto = {0x5c1d0001, 0x3333, 0x4444, {0x85, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x01}};
EFI_GUID kApp = {0x5c1d0002, 0x3333, 0x4444, {0x85, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x02}};
EFI_GUID kUnknown = {0x5c1d0003, 0x3333, 0x4444, {0x85, 0x55, 0x66, 0x66, 0x77, 0x77, 0x88, 0x03}};

// Each test gets a new machine and then a new core on it, in that order. A test may reset Core
// early itself, since the reset in TearDown does nothing on an empty pointer.
struct DxeRules : ::testing::Test {
  void SetUp() override {
    Machine::Create(BoardProfile::Default());
    Core = std::make_unique<DxeCore>();
    Bs = Core->BootServices();
  }
  void TearDown() override { Core.reset(); }

  // Runs Call at Tpl: from the notify function of an event at that level, or
  // (TPL_HIGH_LEVEL, where no notify runs) between RaiseTPL and RestoreTPL.
  EFI_STATUS AtTpl(EFI_TPL Tpl, std::function<EFI_STATUS()> Call) {
    // This start value shows up as the result if the notify function never runs, and no case
    // expects it, so a lost notification cannot pass for a success.
    EFI_STATUS Result = EFI_NOT_STARTED;
    if (Tpl == TPL_APPLICATION) return Call();
    if (Tpl == TPL_HIGH_LEVEL) {
      EFI_TPL Old = Bs->RaiseTPL(TPL_HIGH_LEVEL);
      Result = Call();
      Bs->RestoreTPL(Old);
      return Result;
    }
    // The notify function must be a plain function pointer, so its lambda cannot capture. Call and
    // the result slot travel through Context instead. C lives on this stack frame, which is enough
    // because the event is closed before the return.
    struct Ctx {
      std::function<EFI_STATUS()> *Call;
      EFI_STATUS *Result;
    } C{&Call, &Result};
    EFI_EVENT Event = nullptr;
    EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl,
                              [](EFI_EVENT, VOID *Context) {
                                auto *Cx = (Ctx *)Context;
                                *Cx->Result = (*Cx->Call)();
                              },
                              &C, &Event),
              EFI_SUCCESS);
    // The tests run at TPL_APPLICATION, below any notify level used here, so the notification runs
    // before SignalEvent returns and Result is filled by the time it is read.
    Bs->SignalEvent(Event);
    Bs->CloseEvent(Event);
    return Result;
  }

  std::unique_ptr<DxeCore> Core;
  // Points into what Core owns, so it is valid only until Core is reset.
  EFI_BOOT_SERVICES *Bs = nullptr;
};

// Gives CreateEvent a real notify function, so that a refusal is about the level and not about a
// missing function.
VOID EFIAPI Nothing(EFI_EVENT, VOID *) {}

}  // namespace

TEST_F(DxeRules, ServicesAboveTheirTplLimitAreRefusedAndFailTheTest) {
  // The application is really registered, so the LoadImage case passes a path that leads to an
  // image and its refusal comes from the level alone.
  EFI_HANDLE Fv = Core->AddVolume(FirmwareVolume{});
  Core->AddHostImage(Fv, "App", kApp, ImageType::UefiApplication, [](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    return EFI_SUCCESS;
  });
  // The LoadImage case passes a raw pointer into this vector, so it has to outlive the loop over
  // the cases.
  std::vector<UINT8> AppPath = Core->FvFilePath(Fv, kApp);
  EFI_HANDLE Controller = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&Controller, &kProto, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  // Shared between rows: the first allocates it at TPL_NOTIFY and the second frees it, so those
  // two must stay in this order.
  VOID *Pool = nullptr;
  EFI_EVENT Timer = nullptr;
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer), EFI_SUCCESS);

  // Violation is matched as a substring of the recorded text, so a row may leave out the "(allowed
  // up to ...)" tail. A null Violation demands that nothing at all was recorded.
  struct Case {
    const char *What;
    EFI_TPL Tpl;
    std::function<EFI_STATUS()> Call;
    EFI_STATUS Expected;
    const char *Violation;  // nullptr: allowed at that level
  } Cases[] = {
      {"pool at notify", TPL_NOTIFY, [&] { return Bs->AllocatePool(EfiBootServicesData, 8, &Pool); }, EFI_SUCCESS,
       nullptr},
      {"free at notify", TPL_NOTIFY, [&] { return Bs->FreePool(Pool); }, EFI_SUCCESS, nullptr},
      {"pool at high", TPL_HIGH_LEVEL, [&] { return Bs->AllocatePool(EfiBootServicesData, 8, &Pool); },
       EFI_UNSUPPORTED, "AllocatePool called at TPL_HIGH_LEVEL (allowed up to TPL_NOTIFY)"},
      {"pages at high", TPL_HIGH_LEVEL,
       [&] {
         EFI_PHYSICAL_ADDRESS A = 0;
         return Bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &A);
       },
       EFI_UNSUPPORTED, "AllocatePages called at TPL_HIGH_LEVEL"},
      {"locate at high", TPL_HIGH_LEVEL,
       [&] {
         VOID *I = nullptr;
         return Bs->LocateProtocol(&kProto, nullptr, &I);
       },
       EFI_UNSUPPORTED, "LocateProtocol called at TPL_HIGH_LEVEL"},
      {"locate at notify", TPL_NOTIFY,
       [&] {
         VOID *I = nullptr;
         // Succeeds because the controller handle above carries kProto. Its interface is null, so
         // the status is the only thing worth checking.
         return Bs->LocateProtocol(&kProto, nullptr, &I);
       },
       EFI_SUCCESS, nullptr},
      {"load image from a callback", TPL_CALLBACK,
       [&] {
         EFI_HANDLE H = nullptr;
         return Bs->LoadImage(FALSE, Core->ImageHandle(), (EFI_DEVICE_PATH_PROTOCOL *)AppPath.data(), nullptr, 0, &H);
       },
       EFI_UNSUPPORTED, "LoadImage called at TPL_CALLBACK (allowed up to TPL_APPLICATION)"},
      {"connect from a callback", TPL_CALLBACK, [&] { return Bs->ConnectController(Controller, nullptr, nullptr, TRUE); },
       EFI_UNSUPPORTED, "ConnectController called at TPL_CALLBACK"},
      {"connect from a notify", TPL_NOTIFY, [&] { return Bs->ConnectController(Controller, nullptr, nullptr, TRUE); },
       EFI_UNSUPPORTED, "ConnectController called at TPL_NOTIFY"},
      {"wait from a callback", TPL_CALLBACK,
       [&] {
         // Timer is not armed yet at this point, a later row does that, so the refusal has to come
         // from the level check and not from the state of the event.
         UINTN Index = 0;
         return Bs->WaitForEvent(1, &Timer, &Index);
       },
       EFI_UNSUPPORTED, "WaitForEvent called at TPL_CALLBACK"},
      {"watchdog at notify", TPL_NOTIFY, [&] { return Bs->SetWatchdogTimer(0, 0, 0, nullptr); }, EFI_UNSUPPORTED,
       "SetWatchdogTimer called at TPL_NOTIFY"},
      {"stall at high", TPL_HIGH_LEVEL, [&] { return Bs->Stall(10); }, EFI_SUCCESS, nullptr},
      {"timer at high", TPL_HIGH_LEVEL, [&] { return Bs->SetTimer(Timer, TimerRelative, 10); }, EFI_SUCCESS, nullptr},
      {"variable from a callback", TPL_CALLBACK,
       [&] {
         // EFI_NOT_FOUND is the pass here: it shows that the call got past the level check and
         // looked for the variable. The next row makes the same request at TPL_NOTIFY and gets
         // EFI_UNSUPPORTED instead.
         UINTN Size = 0;
         return Core->SystemTable()->RuntimeServices->GetVariable((CHAR16 *)u"Missing", &kProto, nullptr, &Size,
                                                                  nullptr);
       },
       EFI_NOT_FOUND, nullptr},
      {"variable at notify", TPL_NOTIFY,
       [&] {
         UINTN Size = 0;
         return Core->SystemTable()->RuntimeServices->GetVariable((CHAR16 *)u"Missing", &kProto, nullptr, &Size,
                                                                  nullptr);
       },
       EFI_UNSUPPORTED, "GetVariable called at TPL_NOTIFY (allowed up to TPL_CALLBACK)"},
      {"set variable at notify", TPL_NOTIFY,
       [&] { return Core->SystemTable()->RuntimeServices->SetVariable((CHAR16 *)u"X", &kProto, 0, 0, nullptr); },
       EFI_UNSUPPORTED, "SetVariable called at TPL_NOTIFY"},
      {"time at high", TPL_HIGH_LEVEL,
       [&] {
         EFI_TIME Time{};
         return Core->SystemTable()->RuntimeServices->GetTime(&Time, nullptr);
       },
       EFI_UNSUPPORTED, "GetTime called at TPL_HIGH_LEVEL"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_EQ(AtTpl(C.Tpl, C.Call), C.Expected);
    // Taking the list also empties it. Each case therefore sees only its own violations, and the
    // expected ones do not fail the test when it ends.
    std::vector<std::string> Got = TakeRuleViolations();
    if (C.Violation == nullptr) {
      // The streamed Got.front() is evaluated only when the expectation fails, which means Got is
      // not empty, so it never reads from an empty vector.
      EXPECT_TRUE(Got.empty()) << Got.front();
    } else {
      // An ASSERT and not an EXPECT, because Got[0] is read next. A failure here ends the test and
      // skips the remaining cases.
      ASSERT_EQ(Got.size(), 1u);
      EXPECT_NE(Got[0].find(C.Violation), std::string::npos) << Got[0];
    }
    // Neither a refused call nor the notification may leave the level raised, or the next case
    // would start from the wrong one.
    EXPECT_EQ(Core->CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
  }
}

TEST_F(DxeRules, TplMisuseAndForbiddenNotifyLevelsAreViolations) {
  EFI_EVENT Event = nullptr;
  // Do checks the returned status itself, while the loop checks what is common to all rows: one
  // violation, one step of the counter and an unchanged level.
  struct Case {
    const char *What;
    std::function<void()> Do;
    const char *Violation;
  } Cases[] = {
      {"notify at TPL_APPLICATION",
       [&] {
         EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_APPLICATION, Nothing, nullptr, &Event),
                   EFI_INVALID_PARAMETER);
       },
       "CreateEvent with a notification at TPL_APPLICATION"},
      {"wait notify at TPL_APPLICATION",
       [&] {
         // CreateEventEx is held to the same rule and reports it under the name CreateEvent, so
         // both entry points share one expected text.
         EXPECT_EQ(Bs->CreateEventEx(EVT_NOTIFY_WAIT, TPL_APPLICATION, Nothing, nullptr, nullptr, &Event),
                   EFI_INVALID_PARAMETER);
       },
       "CreateEvent with a notification at TPL_APPLICATION"},
      {"notify at TPL_HIGH_LEVEL",
       [&] {
         EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, Nothing, nullptr, &Event),
                   EFI_INVALID_PARAMETER);
       },
       "CreateEvent with a notification at TPL_HIGH_LEVEL"},
      {"notify at an undefined level",
       [&] { EXPECT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, 12, Nothing, nullptr, &Event), EFI_INVALID_PARAMETER); },
       "CreateEvent with a notification at TPL 12"},
      {"raise to a lower level",
       [&] {
         // The refused raise returns the current level, TPL_NOTIFY, and changes nothing. Old holds
         // the TPL_APPLICATION from the first raise and has to be restored, or the level check
         // after the case fails.
         EFI_TPL Old = Bs->RaiseTPL(TPL_NOTIFY);
         EXPECT_EQ(Bs->RaiseTPL(TPL_CALLBACK), (EFI_TPL)TPL_NOTIFY);
         EXPECT_EQ(Core->CurrentTpl(), (EFI_TPL)TPL_NOTIFY);
         Bs->RestoreTPL(Old);
       },
       "RaiseTPL from TPL_NOTIFY to TPL_CALLBACK (lower) ignored"},
      {"raise above high", [&] { EXPECT_EQ(Bs->RaiseTPL(TPL_HIGH_LEVEL + 1), (EFI_TPL)TPL_APPLICATION); },
       "(invalid)"},
      {"restore to a higher level", [&] { Bs->RestoreTPL(TPL_CALLBACK); },
       "RestoreTPL from TPL_APPLICATION to TPL_CALLBACK (higher) ignored"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // The counter is separate from the list of texts: taking the list does not set it back, so the
    // test compares it with its value before the case.
    UINTN Before = Core->TplViolations();
    C.Do();
    std::vector<std::string> Got = TakeRuleViolations();
    ASSERT_EQ(Got.size(), 1u);
    EXPECT_NE(Got[0].find(C.Violation), std::string::npos) << Got[0];
    EXPECT_EQ(Core->TplViolations(), Before + 1);
    EXPECT_EQ(Core->CurrentTpl(), (EFI_TPL)TPL_APPLICATION);
  }
  // The levels notifications may use are accepted without a word.
  for (EFI_TPL Tpl : {TPL_CALLBACK, TPL_NOTIFY}) {
    ASSERT_EQ(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, Tpl, Nothing, nullptr, &Event), EFI_SUCCESS);
    Bs->CloseEvent(Event);
  }
  // TPL_APPLICATION is refused only for events that have a notification. A bare timer event has
  // none, so the same level is accepted here.
  ASSERT_EQ(Bs->CreateEvent(EVT_TIMER, TPL_APPLICATION, nullptr, nullptr, &Event), EFI_SUCCESS);  // no notify
  EXPECT_TRUE(RuleViolations().empty());
}

// A violation left untaken fails the test it happened in: run such a test in
// a child process and read its verdict.
TEST_F(DxeRules, DISABLED_AnUntakenViolation) { Bs->RestoreTPL(TPL_NOTIFY); }

TEST_F(DxeRules, AViolationNobodyTookFailsItsTest) {
  // The path uses this process's own number because popen runs the command through a shell, where
  // /proc/self would mean another process. The disabled test needs its flag to run at all, and
  // 2>&1 is there because popen hands back only standard output.
  std::string Command = "/proc/" + std::to_string(getpid()) +
                        "/exe --gtest_also_run_disabled_tests --gtest_filter=DxeRules.DISABLED_AnUntakenViolation 2>&1";
  FILE *Child = popen(Command.c_str(), "r");
  ASSERT_NE(Child, nullptr);
  std::string Output;
  char Buffer[512];
  while (fgets(Buffer, sizeof(Buffer), Child) != nullptr) Output += Buffer;
  // Called only after the output is read to its end, so the child is never cut off while writing.
  // It waits for the child and returns its exit status, which googletest makes nonzero when a test
  // failed.
  int Status = pclose(Child);
  EXPECT_NE(Status, 0) << Output;
  // A nonzero status alone could also come from a crash or a command that did not start. The two
  // texts pin the failure to the untaken violation and to that test.
  EXPECT_NE(Output.find("rule violation: RestoreTPL from TPL_APPLICATION to TPL_NOTIFY"), std::string::npos) << Output;
  EXPECT_NE(Output.find("[  FAILED  ] DxeRules.DISABLED_AnUntakenViolation"), std::string::npos) << Output;
}

namespace {
// Protocol must stay the first member: the record functions get a pointer to it and cast that back
// to the whole Binding to reach Calls.
struct Binding {
  EFI_DRIVER_BINDING_PROTOCOL Protocol;
  std::vector<std::pair<std::string, EFI_DEVICE_PATH_PROTOCOL *>> Calls;
};
// Keeps the pointer itself and not a copy of the path, so the test can tell whether the very same
// argument arrived. Returning success is what lets the core go on to Start.
EFI_STATUS EFIAPI RecordSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *Rest) {
  ((Binding *)This)->Calls.push_back({"Supported", Rest});
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI RecordStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *Rest) {
  ((Binding *)This)->Calls.push_back({"Start", Rest});
  return EFI_SUCCESS;
}
// Fills the slot the protocol needs. It records nothing, so a Stop call would not appear in Calls.
EFI_STATUS EFIAPI RecordStop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) { return EFI_SUCCESS; }
}  // namespace

TEST_F(DxeRules, ConnectControllerPassesTheRemainingPathAsGiven) {
  Binding Driver{{RecordSupported, RecordStart, RecordStop, 0x10, nullptr, nullptr}, {}};
  EFI_HANDLE DriverHandle = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&DriverHandle, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &Driver.Protocol),
            EFI_SUCCESS);
  // The handle exists only once the install above has created it, so these two fields start as
  // null and are filled in here.
  Driver.Protocol.ImageHandle = Driver.Protocol.DriverBindingHandle = DriverHandle;
  EFI_HANDLE Controller = nullptr;
  ASSERT_EQ(Bs->InstallProtocolInterface(&Controller, &kProto, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  UINT8 End[] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  // One USB node followed by an end node. The node's length is 6, stored low byte first: 4 bytes
  // of header, then port 2 and interface 0. The end node adds 4 more, 10 bytes in all.
  UINT8 Child[] = {MESSAGING_DEVICE_PATH, MSG_USB_DP, 6, 0, 2, 0, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
  // The three forms mean different things to a bus driver: an end node asks for no child, null for
  // all children, and a real path for that one child. A core that turned one into another would
  // change what gets started.
  for (EFI_DEVICE_PATH_PROTOCOL *Remaining :
       {(EFI_DEVICE_PATH_PROTOCOL *)End, (EFI_DEVICE_PATH_PROTOCOL *)nullptr, (EFI_DEVICE_PATH_PROTOCOL *)Child}) {
    Driver.Calls.clear();
    EXPECT_EQ(Bs->ConnectController(Controller, nullptr, Remaining, FALSE), EFI_SUCCESS);
    using Calls = std::vector<std::pair<std::string, EFI_DEVICE_PATH_PROTOCOL *>>;
    // Compares addresses, not path contents, and requires exactly one Supported followed by one
    // Start. An end node replaced by null, or a copied path, fails here.
    EXPECT_EQ(Driver.Calls, (Calls{{"Supported", Remaining}, {"Start", Remaining}}));
  }
}

namespace {
// PE fields are stored low byte first. The shift binds tighter than the or, so bytes 4C 01 give
// 0x014C. There is no bounds check: At + 1 must lie inside the buffer.
UINT16 Get16(const std::vector<UINT8> &B, size_t At) { return UINT16(B[At] | B[At + 1] << 8); }
void Put16(std::vector<UINT8> &B, size_t At, UINT16 V) {
  B[At] = UINT8(V);
  B[At + 1] = UINT8(V >> 8);
}
// Writes the low half first: 0x3FE at 0x3C becomes FE 03 00 00. Like Put16 it never grows the
// buffer, so rows that change the length use resize instead.
void Put32(std::vector<UINT8> &B, size_t At, UINT32 V) {
  Put16(B, At, UINT16(V));
  Put16(B, At + 2, UINT16(V >> 16));
}
}  // namespace

TEST_F(DxeRules, LoadImageFromABufferChecksThePeHeaders) {
  EFI_HANDLE Fv = Core->AddVolume(FirmwareVolume{});
  // A buffer is matched to registered host code by the GUID at offset 0x200, as the last row
  // shows, so even the valid image needs this registration to load.
  Core->AddHostImage(Fv, "App", kApp, ImageType::UefiApplication, [](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
    return EFI_SUCCESS;
  });
  const std::vector<UINT8> Good = MakeHostPeImage(kApp, ImageType::UefiApplication);
  // Where the helper puts things: PE header at 0x40, optional header at 0x58,
  // the one section header at 0x148, its bytes at 0x200.
  constexpr size_t Pe = 0x40, Fh = Pe + 4, Oh = Fh + 20, Sh = Oh + 240;
  // All the offsets follow from Pe: 0x40 + 4 = 0x44, + 20 = 0x58, + 240 = 0x148. If the helper
  // moved its headers, the rows would spoil the wrong bytes, so the test stops here.
  ASSERT_EQ(Get16(Good, 0x3C), Pe);
  // Some rows are picked for arithmetic. With e_lfanew 0xFFFFFFF0, adding the 24 bytes up to the
  // optional header wraps to 8 in 32 bits and would look in range. Eight sections of 40 bytes end
  // at 0x148 + 0x140 = 0x288, beyond the section bytes at 0x200. Cutting the file to 0x180 still
  // leaves the single section header whole, as it ends at 0x170.
  struct Case {
    const char *What;
    std::function<void(std::vector<UINT8> &)> Spoil;
    // Headers that are broken or contradict each other give EFI_LOAD_ERROR, which covers PE32
    // magic on an x64 image. Consistent headers for a machine or subsystem the core does not run
    // give EFI_UNSUPPORTED.
    EFI_STATUS Expected;
  } Cases[] = {
      {"valid", [](auto &) {}, EFI_SUCCESS},
      {"a boot-service driver", [](auto &B) { Put16(B, Oh + 68, kPeSubsystemBootServiceDriver); }, EFI_SUCCESS},
      {"no MZ", [](auto &B) { B[1] = 'X'; }, EFI_LOAD_ERROR},
      {"shorter than a DOS header", [](auto &B) { B.resize(0x3F); }, EFI_LOAD_ERROR},
      {"e_lfanew past the end", [](auto &B) { Put32(B, 0x3C, 0x3FE); }, EFI_LOAD_ERROR},
      {"e_lfanew huge", [](auto &B) { Put32(B, 0x3C, 0xFFFFFFF0u); }, EFI_LOAD_ERROR},
      {"e_lfanew inside the DOS header", [](auto &B) { Put32(B, 0x3C, 0x10); }, EFI_LOAD_ERROR},
      {"no PE signature", [](auto &B) { B[Pe + 1] = 'F'; }, EFI_LOAD_ERROR},
      {"cut inside the optional header", [](auto &B) { B.resize(Oh + 100); }, EFI_LOAD_ERROR},
      {"unknown optional-header magic", [](auto &B) { Put16(B, Oh, 0x107); }, EFI_LOAD_ERROR},
      {"PE32 magic on an x64 image", [](auto &B) { Put16(B, Oh, 0x10B); }, EFI_LOAD_ERROR},
      {"optional header too small", [](auto &B) { Put16(B, Fh + 16, 64); }, EFI_LOAD_ERROR},
      {"more than 16 data directories", [](auto &B) { Put32(B, Oh + 108, 17); }, EFI_LOAD_ERROR},
      {"section table past the headers", [](auto &B) { Put16(B, Fh + 2, 8); }, EFI_LOAD_ERROR},
      {"section table past the end", [](auto &B) { Put16(B, Fh + 2, 0xFFFF); }, EFI_LOAD_ERROR},
      {"headers bigger than the image", [](auto &B) { Put32(B, Oh + 60, 0x4000); }, EFI_LOAD_ERROR},
      {"headers bigger than the file", [](auto &B) { B.resize(0x180); }, EFI_LOAD_ERROR},
      {"section past the image", [](auto &B) { Put32(B, Oh + 56, 0x1008); }, EFI_LOAD_ERROR},
      {"section bytes past the end", [](auto &B) { Put32(B, Sh + 16, 0x400); }, EFI_LOAD_ERROR},
      {"section over the headers", [](auto &B) { Put32(B, Sh + 12, 0x100); }, EFI_LOAD_ERROR},
      {"entry point outside the image", [](auto &B) { Put32(B, Oh + 16, 0x2000); }, EFI_LOAD_ERROR},
      {"file alignment not a power of two", [](auto &B) { Put32(B, Oh + 36, 0x300); }, EFI_LOAD_ERROR},
      {"IA-32 machine", [](auto &B) { Put16(B, Fh, 0x014C); }, EFI_UNSUPPORTED},
      {"EBC machine", [](auto &B) { Put16(B, Fh, 0x0EBC); }, EFI_UNSUPPORTED},
      {"native subsystem", [](auto &B) { Put16(B, Oh + 68, 1); }, EFI_UNSUPPORTED},
      {"ROM subsystem", [](auto &B) { Put16(B, Oh + 68, 13); }, EFI_UNSUPPORTED},
      {"valid but names no image here", [](auto &B) { std::memcpy(&B[0x200], &kUnknown, sizeof(kUnknown)); },
       EFI_LOAD_ERROR},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // Each row spoils its own copy, so one row's damage never reaches the next.
    std::vector<UINT8> Image = Good;
    C.Spoil(Image);
    EFI_HANDLE H = nullptr;
    EXPECT_EQ(Bs->LoadImage(FALSE, Core->ImageHandle(), nullptr, Image.data(), Image.size(), &H), C.Expected);
    // H stays null when the load is refused, so only images that did load are unloaded.
    if (H != nullptr) EXPECT_EQ(Bs->UnloadImage(H), EFI_SUCCESS);
  }
  // The helper's machine argument makes an image the core refuses the same way.
  std::vector<UINT8> Ia32 = MakeHostPeImage(kApp, ImageType::UefiApplication, 0x014C);
  EFI_HANDLE H = nullptr;
  EXPECT_EQ(Bs->LoadImage(FALSE, Core->ImageHandle(), nullptr, Ia32.data(), Ia32.size(), &H), EFI_UNSUPPORTED);
}

// Once ExitBootServices succeeded, boot-services and loader memory is the
// operating system's: an SMI that writes it is named, with the memory's type
// and the code that wrote. Runtime data, ACPI NVS and reserved memory stay
// SMM's to write, as does the platform's ACPI NVS area and a buffer the OS
// took afterwards (the caller's). Before the hand-over nothing is named; an
// S3 resume keeps the boot's types with the memory; a power cycle ends them.
TEST_F(DxeRules, SmmWritesIntoMemoryTheOsOwnsAreViolations) {
  // The fixture knows nothing of the SMM core, so this test has to destroy it itself, both before
  // the cold reset and at the end.
  SmmCore &Smm = SmmCore::Create(SmmConfig{});
  // Pages chooses between AllocatePages and AllocatePool, so both allocators are shown to record
  // the memory type. The order of the rows matters: violations are expected in the order of the
  // writes.
  struct Area {
    const char *What;
    EFI_MEMORY_TYPE Type;
    bool Pages;
    // Volatile, so the compiler has to carry out every store even where the same value is written
    // again.
    volatile UINT8 *At;
  } Areas[] = {
      {"boot-services data", EfiBootServicesData, false, nullptr},
      {"boot-services code", EfiBootServicesCode, true, nullptr},
      {"loader data", EfiLoaderData, false, nullptr},
      {"loader code", EfiLoaderCode, true, nullptr},
      {"runtime data", EfiRuntimeServicesData, false, nullptr},
      {"runtime code", EfiRuntimeServicesCode, true, nullptr},
      {"ACPI NVS", EfiACPIMemoryNVS, false, nullptr},
      {"reserved", EfiReservedMemoryType, true, nullptr},
  };
  for (Area &A : Areas) {
    if (A.Pages) {
      EFI_PHYSICAL_ADDRESS Address = 0;
      ASSERT_EQ(Bs->AllocatePages(AllocateAnyPages, A.Type, 1, &Address), EFI_SUCCESS);
      A.At = reinterpret_cast<volatile UINT8 *>(uintptr_t(Address));
    } else {
      VOID *Buffer = nullptr;
      // 64 bytes, so that the write at offset 8 falls inside the buffer.
      ASSERT_EQ(Bs->AllocatePool(A.Type, 64, &Buffer), EFI_SUCCESS);
      A.At = static_cast<volatile UINT8 *>(Buffer);
    }
  }
  // Comes from the host allocator and not from boot services, standing for memory the platform set
  // aside itself.
  auto *Platform = static_cast<volatile UINT8 *>(HostAllocatePoolOfType(EfiACPIMemoryNVS, 16));
  auto WriteAll = [&] {
    Smm.RunInsideSmi([&] {
      for (Area &A : Areas) A.At[8] = 0x5A;
      Platform[0] = 1;
    });
  };
  // Expects exactly these types, in this order, and an empty list means no violation at all. The
  // ASSERT leaves only this lambda, so the test goes on after a wrong count.
  auto Named = [&](std::vector<const char *> Types) {
    std::vector<std::string> Got = TakeRuleViolations();
    ASSERT_EQ(Got.size(), Types.size());
    for (size_t I = 0; I < Types.size(); I++) {
      EXPECT_NE(Got[I].find(std::string("SMM wrote ") + Types[I] + " at 0x"), std::string::npos) << Got[I];
      EXPECT_NE(Got[I].find("after ExitBootServices: memory the operating system owns (by code in DxeRulesTest)"),
                std::string::npos)
          << Got[I];
    }
  };
  WriteAll();
  Named({});

  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  // The first call has no buffer and only reports the size needed; the second fills the map and
  // returns the key. ExitBootServices accepts only the key of the current map, so no boot-services
  // allocation may come between that second call and it.
  Bs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version);
  std::vector<UINT8> Map(Size);
  ASSERT_EQ(Bs->GetMemoryMap(&Size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(Map.data()), &Key, &DescriptorSize,
                             &Version),
            EFI_SUCCESS);
  ASSERT_EQ(Bs->ExitBootServices(Core->ImageHandle(), Key), EFI_SUCCESS);
  // Allocated after the hand-over, so it counts as the caller's own buffer. The SMI that writes it
  // must add nothing to the four names expected below.
  auto *Caller = static_cast<volatile UINT8 *>(HostAllocatePool(16));
  WriteAll();
  Smm.RunInsideSmi([&] { Caller[0] = 1; });
  Named({"boot-services data", "boot-services code", "loader data", "loader code"});
  for (Area &A : Areas) EXPECT_EQ(A.At[8], 0x5A) << A.What << ": the write went through";

  // The DXE core goes away before the resume, so the second round of violations shows that the
  // memory types do not live in it. Bs must not be used from here on.
  Core.reset();
  Machine::Get().Reset(ResetKind::S3Resume);
  WriteAll();
  Named({"boot-services data", "boot-services code", "loader data", "loader code"});

  // Ends the life of the object Smm refers to, and WriteAll uses that reference, so neither may be
  // used after this. The code below works through Again and a new buffer.
  SmmCore::Destroy();
  Machine::Get().Reset(ResetKind::Cold);
  SmmCore &Again = SmmCore::Create(SmmConfig{});
  auto *Fresh = static_cast<volatile UINT8 *>(HostAllocatePool(16));
  Again.RunInsideSmi([&] { Fresh[0] = 1; });
  Named({});
  SmmCore::Destroy();
}
