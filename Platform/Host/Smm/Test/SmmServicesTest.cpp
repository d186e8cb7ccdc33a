// SMM services seen by SMM drivers: the S3 save-state protocol's positions
// and labels, the SMM variable protocol on the machine's store, SMM status
// codes, and the lifecycle markers.
#include "SmmTestFixture.h"

#include <DxeCore.h>
#include <Machine.h>
#include <Protocol/S3SmmSaveState.h>
#include <Protocol/SmmEndOfDxe.h>
#include <Protocol/SmmReadyToBoot.h>
#include <Protocol/SmmStatusCode.h>
#include <Protocol/SmmVariable.h>

#include <cstring>
#include <map>

namespace {

// Drives SMM services as a driver would, through protocols looked up on the core or through gSmst,
// then checks the effect from another side: the core's boot script and status code records, the
// DXE runtime services, or counts kept by notification functions. The fixture builds a new machine
// and core per test, so expected script contents and record counts start from nothing;
// gMarkerCalls is a plain global and has to be cleared by its test. The save-state test is one
// long sequence in which later steps use the positions and entries left by earlier ones, and its
// last part switches Core and gSmst to the restarted core.
EFI_S3_SMM_SAVE_STATE_PROTOCOL *SaveState(Host::SmmCore &Core) {
  return static_cast<EFI_S3_SMM_SAVE_STATE_PROTOCOL *>(Core.FindProtocol(gEfiS3SmmSaveStateProtocolGuid));
}

// The stall values of the script in order (each test entry is a stall of a distinct length).
std::vector<uint64_t> Stalls(Host::SmmCore &Core) {
  std::vector<uint64_t> Out;
  // An entry that is not a stall becomes 0 instead of being skipped, so indexes here match those
  // of BootScript() and a label shows up as a 0 in the expected lists.
  for (auto &E : Core.BootScript())
    Out.push_back(E.Header.OpCode == EFI_BOOT_SCRIPT_STALL_OPCODE ? E.Header.Value : 0);
  return Out;
}

TEST_F(SmmTest, S3SaveStateInsertsAtPositionsAndLabelsAndComparesThem) {
  EFI_S3_SMM_SAVE_STATE_PROTOCOL *S3 = SaveState(*Core);
  ASSERT_NE(S3, nullptr);
  ASSERT_EQ(S3->Write(S3, EFI_BOOT_SCRIPT_STALL_OPCODE, UINTN(10)), EFI_SUCCESS);
  ASSERT_EQ(S3->Write(S3, EFI_BOOT_SCRIPT_STALL_OPCODE, UINTN(30)), EFI_SUCCESS);

  // NULL position: before = at the start, after = at the end.
  EFI_S3_BOOT_SCRIPT_POSITION First = nullptr, Last = nullptr;
  ASSERT_EQ(S3->Insert(S3, TRUE, &First, EFI_BOOT_SCRIPT_STALL_OPCODE, UINTN(1)), EFI_SUCCESS);
  ASSERT_EQ(S3->Insert(S3, FALSE, &Last, EFI_BOOT_SCRIPT_STALL_OPCODE, UINTN(99)), EFI_SUCCESS);
  ASSERT_NE(First, nullptr);
  // Relative to an entry: the returned position names the new entry, so a chain stays in order.
  EFI_S3_BOOT_SCRIPT_POSITION Middle = First;
  // Insert overwrites Middle with the new entry: 5 goes after 1, Middle then names 5, and so 6
  // lands after 5 rather than between 1 and 5.
  ASSERT_EQ(S3->Insert(S3, FALSE, &Middle, EFI_BOOT_SCRIPT_STALL_OPCODE, UINTN(5)), EFI_SUCCESS);
  ASSERT_EQ(S3->Insert(S3, FALSE, &Middle, EFI_BOOT_SCRIPT_STALL_OPCODE, UINTN(6)), EFI_SUCCESS);
  EFI_S3_BOOT_SCRIPT_POSITION BeforeLast = Last;
  // Works on a copy because Insert changes the position it is given; Last has to go on naming 99
  // for the comparisons below.
  ASSERT_EQ(S3->Insert(S3, TRUE, &BeforeLast, EFI_BOOT_SCRIPT_STALL_OPCODE, UINTN(98)), EFI_SUCCESS);
  EXPECT_EQ(Stalls(*Core), (std::vector<uint64_t>{1, 5, 6, 10, 30, 98, 99}));

  // Labels: created once where asked, then found by name wherever the caller points.
  EFI_S3_BOOT_SCRIPT_POSITION Label = Middle;
  // Label starts as a copy of Middle, which names 6, and comes back naming the new label entry, at
  // index 3 of the script.
  ASSERT_EQ(S3->Label(S3, FALSE, TRUE, &Label, "after-six"), EFI_SUCCESS);
  EXPECT_EQ(Stalls(*Core), (std::vector<uint64_t>{1, 5, 6, 0, 10, 30, 98, 99}));
  EXPECT_EQ(Core->BootScript()[3].Header.OpCode, UINT32(EFI_BOOT_SCRIPT_INFORMATION_OPCODE));
  EFI_S3_BOOT_SCRIPT_POSITION Found = nullptr;
  ASSERT_EQ(S3->Label(S3, TRUE, FALSE, &Found, "after-six"), EFI_SUCCESS);
  EXPECT_EQ(Found, Label);
  EXPECT_EQ(S3->Label(S3, TRUE, FALSE, &Found, "missing"), EFI_NOT_FOUND);
  // The failed lookup of "missing" must have left Found on the label: 7 is expected right behind
  // the 0, not at the end as a null position would give.
  ASSERT_EQ(S3->Insert(S3, FALSE, &Found, EFI_BOOT_SCRIPT_STALL_OPCODE, UINTN(7)), EFI_SUCCESS);
  EXPECT_EQ(Stalls(*Core), (std::vector<uint64_t>{1, 5, 6, 0, 7, 10, 30, 98, 99}));
  EXPECT_EQ(Core->BootScript().size(), 9u);

  // 42 is none of the possible answers, so the first comparison passes only if Compare really
  // stores a result.
  UINTN Relative = 42;
  ASSERT_EQ(S3->Compare(S3, First, Last, &Relative), EFI_SUCCESS);
  // The result is unsigned, so "earlier in the script" reads as -1 converted to UINTN, with all
  // bits set.
  EXPECT_EQ(Relative, UINTN(-1));
  ASSERT_EQ(S3->Compare(S3, Last, Label, &Relative), EFI_SUCCESS);
  EXPECT_EQ(Relative, 1u);
  ASSERT_EQ(S3->Compare(S3, Label, Label, &Relative), EFI_SUCCESS);
  EXPECT_EQ(Relative, 0u);

  // Bad positions and arguments.
  auto *Bogus = reinterpret_cast<EFI_S3_BOOT_SCRIPT_POSITION>(uintptr_t(0xDEAD));
  EXPECT_EQ(S3->Compare(S3, First, Bogus, &Relative), EFI_INVALID_PARAMETER);
  EXPECT_EQ(S3->Compare(S3, First, Last, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(S3->Insert(S3, TRUE, &Bogus, EFI_BOOT_SCRIPT_STALL_OPCODE, UINTN(1)), EFI_INVALID_PARAMETER);
  EXPECT_EQ(S3->Label(S3, TRUE, TRUE, &Found, ""), EFI_INVALID_PARAMETER);
  EXPECT_EQ(S3->Label(S3, TRUE, TRUE, &Found, nullptr), EFI_INVALID_PARAMETER);
  // Still eight stalls and one label: the refused calls added nothing to the script.
  EXPECT_EQ(Core->BootScript().size(), 9u);

  // Positions survive into the resume and the replay runs in table order.
  Host::Machine::Get().Reset(Host::ResetKind::S3Resume);
  // From here on the restarted core is the one to use; gSmst and the protocol pointer came from
  // the earlier core and are fetched again.
  Core = &Host::SmmCore::Restart(Host::ResetKind::S3Resume);
  gSmst = Core->Smst();
  uint64_t Before = Host::Machine::Get().clock().Now();
  // The count takes in the label as well as the eight stalls.
  EXPECT_EQ(Core->ReplayBootScript(), 9u);
  // Stall lengths are in microseconds and the factor 1000 turns them into clock units: they add up
  // to 256, so the clock must advance by at least 256000. It is a lower bound, leaving room for
  // other time spent in the replay.
  EXPECT_GE(Host::Machine::Get().clock().Now() - Before, (1 + 5 + 6 + 7 + 10 + 30 + 98 + 99) * 1000u);
  S3 = SaveState(*Core);
  // First and Last were handed out before the reset, yet the new core must still resolve them and
  // order them the same way.
  ASSERT_EQ(S3->Compare(S3, First, Last, &Relative), EFI_SUCCESS);
  EXPECT_EQ(Relative, UINTN(-1));
}

TEST_F(SmmTest, SmmVariableProtocolWritesTheStoreRuntimeServicesRead) {
  auto *Variables = static_cast<EFI_SMM_VARIABLE_PROTOCOL *>(Core->FindProtocol(gEfiSmmVariableProtocolGuid));
  ASSERT_NE(Variables, nullptr);
  EFI_GUID Vendor = {0x1234abcd, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
  UINT32 Value = 0xC0FFEE;
  const UINT32 Attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  ASSERT_EQ(Variables->SmmSetVariable(const_cast<CHAR16 *>(u"SmmSide"), &Vendor, Attributes, sizeof(Value), &Value),
            EFI_SUCCESS);
  UINTN Size = 0;
  // A size query: with Size 0 and no buffer the call fails but stores the needed size, here 4
  // bytes. The null attributes pointer is accepted too.
  EXPECT_EQ(Variables->SmmGetVariable(const_cast<CHAR16 *>(u"SmmSide"), &Vendor, nullptr, &Size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(Size, sizeof(Value));

  // This DXE core is created only after the variable was written, so the value it reads must come
  // from the store and not from state of its own.
  Host::DxeCore Dxe;
  UINT32 Read = 0, ReadAttributes = 0;
  Size = sizeof(Read);
  ASSERT_EQ(Dxe.RuntimeServices()->GetVariable(const_cast<CHAR16 *>(u"SmmSide"), &Vendor, &ReadAttributes, &Size, &Read),
            EFI_SUCCESS);
  EXPECT_EQ(Read, Value);
  EXPECT_EQ(ReadAttributes, Attributes);
}

TEST_F(SmmTest, SmmStatusCodesAreRecordedWithCallerAndData) {
  auto *Codes = static_cast<EFI_SMM_STATUS_CODE_PROTOCOL *>(Core->FindProtocol(gEfiSmmStatusCodeProtocolGuid));
  ASSERT_NE(Codes, nullptr);
  EFI_GUID Caller = {0xfeedface, 0x1, 0x3, {3, 4, 5, 6, 7, 8, 9, 10}};
  // The payload has to follow the header directly, as the header's size fields describe it: 20
  // bytes of header, then 4 bytes of data, with no padding between them.
  struct {
    EFI_STATUS_CODE_DATA Header;
    UINT32 Payload;
  } Data{{sizeof(EFI_STATUS_CODE_DATA), sizeof(UINT32), Caller}, 0x5A5A};
  ASSERT_EQ(Codes->ReportStatusCode(Codes, EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x01020003, 2, &Caller, &Data.Header),
            EFI_SUCCESS);
  // Caller and data are optional; this second record must end up without a caller id.
  ASSERT_EQ(Codes->ReportStatusCode(Codes, EFI_PROGRESS_CODE, 0x7, 0, nullptr, nullptr), EFI_SUCCESS);
  ASSERT_EQ(Core->StatusCodes().size(), 2u);
  const auto &R = Core->StatusCodes()[0];
  EXPECT_EQ(R.Type, EFI_ERROR_CODE | EFI_ERROR_MAJOR);
  EXPECT_EQ(R.Value, 0x01020003u);
  EXPECT_EQ(R.Instance, 2u);
  ASSERT_TRUE(R.CallerId.has_value());
  EXPECT_EQ(std::memcmp(&*R.CallerId, &Caller, sizeof(Caller)), 0);
  // The record keeps header and payload together, 24 bytes, not just the 4 payload bytes.
  ASSERT_EQ(R.Data.size(), sizeof(Data));
  EXPECT_FALSE(Core->StatusCodes()[1].CallerId.has_value());
}

// Counts by marker name. Notification functions get no context argument, so they can report only
// through a global; a marker that never fired has no key at all.
std::map<std::string, int> gMarkerCalls;
EFI_STATUS EFIAPI CountEndOfDxe(CONST EFI_GUID *, VOID *, EFI_HANDLE) { ++gMarkerCalls["EndOfDxe"]; return EFI_SUCCESS; }
EFI_STATUS EFIAPI CountReadyToBoot(CONST EFI_GUID *, VOID *, EFI_HANDLE) { ++gMarkerCalls["ReadyToBoot"]; return EFI_SUCCESS; }
EFI_STATUS EFIAPI CountExit(CONST EFI_GUID *, VOID *, EFI_HANDLE) { ++gMarkerCalls["ExitBootServices"]; return EFI_SUCCESS; }

TEST_F(SmmTest, LifecycleMarkersWakeSmmNotificationsInOrder) {
  gMarkerCalls.clear();
  VOID *Registration = nullptr;
  // Registration is reused for all three calls since the test never needs the tokens again.
  ASSERT_EQ(gSmst->SmmRegisterProtocolNotify(&gEfiSmmEndOfDxeProtocolGuid, CountEndOfDxe, &Registration), EFI_SUCCESS);
  ASSERT_EQ(gSmst->SmmRegisterProtocolNotify(&gSmmReadyToBootProtocolGuid, CountReadyToBoot, &Registration),
            EFI_SUCCESS);
  ASSERT_EQ(gSmst->SmmRegisterProtocolNotify(&gSmmExitBootServicesProtocolGuid, CountExit, &Registration),
            EFI_SUCCESS);
  Core->SignalEndOfDxe();
  // Comparing the whole map also proves that the other two notifications have not run yet.
  EXPECT_EQ(gMarkerCalls, (std::map<std::string, int>{{"EndOfDxe", 1}}));
  Core->SignalReadyToLock();
  EXPECT_TRUE(Core->Locked());
  Core->SignalReadyToBoot();
  Core->SignalExitBootServices();
  // Notifications registered before the lock still run after it, and each count of 1 shows that
  // later markers did not wake an earlier one again.
  EXPECT_EQ(gMarkerCalls, (std::map<std::string, int>{{"EndOfDxe", 1}, {"ReadyToBoot", 1}, {"ExitBootServices", 1}}));
}

}  // namespace
