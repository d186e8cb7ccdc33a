// The manufacturing error log "QxMfgErrorData": the error screens keep it,
// but any program may write a variable of any size and content under its
// name. Whatever is stored, a new log is written within its 16 slots and
// its Count and Next stay in range, and the setup string built from it reads
// only the log's own entries.
//
// Input: the number of new codes (1 byte, modulo 20), the codes (4 bytes
// each), then the stored variable's bytes (any size; none: no variable).
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include "ErrorScreens.h"

#include <Devices/Hub/HubBoard.h>

#include <Guid/FactoryData.h>
#include <HiiDatabase.h>
#include <Library/HiiLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include <cstring>

extern const UINT8 ErrorScreensStrings[];

namespace {

constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

Host::Machine &Once() {
  static Host::Machine *M = [] {
    // By the time the log is written the hub decodes the ACPI I/O block, whose
    // timer paces the wait on the clock's update flag.
    Host::InstallHub(Fuzz::OnceMachine(), Host::HubProfile::Named("default"));
    Host::DxeCore &Core = Fuzz::OnceDxeCore();
    gRT = Core.RuntimeServices();
    new Host::HiiDatabase(Core);
    mPostErrorHiiHandle = HiiAddPackages(&gPostErrorStringsPackageListGuid, nullptr, ErrorScreensStrings, nullptr);
    return &Host::Machine::Get();
  }();
  return *M;
}

void RunOne(const uint8_t *Data, size_t Size) {
  Host::Machine &M = Once();
  Fuzz::ClearLogs(M);
  Fuzz::Reader In(Data, Size);
  size_t Count = In.U8() % 20;
  std::vector<UINT32> Codes;
  for (size_t I = 0; I < Count; I++) Codes.push_back(In.U32());
  Codes.push_back(0);
  Fuzz::Bytes Stored = In.Rest();
  M.variables().Put(MFG_ERROR_LOG_VARIABLE_NAME, gFactoryDataVariableGuid, kAttributes, Stored);

  MFG_ERROR_LOG *Log = nullptr;
  EFI_STATUS Status = LogMfgErrors(Codes.data(), &Log);
  Fuzz::Expect(Status == EFI_SUCCESS && Log != nullptr, "the log was not written");
  Fuzz::Expect(Log->Count <= MFG_ERROR_LOG_ENTRIES && Log->Next < MFG_ERROR_LOG_ENTRIES, "the ring left its slots");
  const Host::VariableStore::Entry *E = M.variables().Find(MFG_ERROR_LOG_VARIABLE_NAME, gFactoryDataVariableGuid);
  Fuzz::Expect(E != nullptr && E->Data.size() == sizeof(MFG_ERROR_LOG), "the stored log is not 200 bytes");
  Fuzz::Expect(std::memcmp(E->Data.data(), Log, sizeof(MFG_ERROR_LOG)) == 0, "the handed-out log differs");

  // The joined titles read only the log itself: its end is poisoned.
  auto *Copy = static_cast<MFG_ERROR_LOG *>(AllocatePool(sizeof(MFG_ERROR_LOG) + 16));
  std::memcpy(Copy, Log, sizeof(MFG_ERROR_LOG));
  Fuzz::Poison(reinterpret_cast<UINT8 *>(Copy) + sizeof(MFG_ERROR_LOG), 16);
  CHAR16 *Joined = JoinLoggedTitles(Copy);
  Fuzz::Unpoison(reinterpret_cast<UINT8 *>(Copy) + sizeof(MFG_ERROR_LOG), 16);
  if (Joined != nullptr) {
    for (CHAR16 *C = Joined; *C != 0; C++) Fuzz::Expect(*C != u'\r', "a carriage return stayed in the titles");
    FreePool(Joined);
  }
  // A stored log of any shape is walked the same way.
  if (Stored.size() >= sizeof(MFG_ERROR_LOG)) {
    std::memcpy(Copy, Stored.data(), sizeof(MFG_ERROR_LOG));
    Fuzz::Poison(reinterpret_cast<UINT8 *>(Copy) + sizeof(MFG_ERROR_LOG), 16);
    Joined = JoinLoggedTitles(Copy);
    Fuzz::Unpoison(reinterpret_cast<UINT8 *>(Copy) + sizeof(MFG_ERROR_LOG), 16);
    if (Joined != nullptr) FreePool(Joined);
  }
  FreePool(Copy);
  FreePool(Log);
}

Fuzz::Bytes Seed(std::vector<UINT32> Codes, int StoredCount, UINT32 StoredNext, size_t StoredSize = 200) {
  Fuzz::Bytes B;
  Fuzz::Put8(B, uint8_t(Codes.size()));
  for (UINT32 C : Codes) Fuzz::Put32(B, C);
  if (StoredCount >= 0) {
    MFG_ERROR_LOG Log{};
    Log.Count = UINT32(StoredCount);
    Log.Next = StoredNext;
    for (UINT32 I = 0; I < MFG_ERROR_LOG_ENTRIES; I++) Log.Entry[I].Code = 0xF0858000u + I;
    Fuzz::Bytes Bytes(sizeof(Log));
    std::memcpy(Bytes.data(), &Log, sizeof(Log));
    Bytes.resize(StoredSize, 0x5A);
    Fuzz::PutBytes(B, Bytes.data(), Bytes.size());
  }
  return B;
}

std::vector<Fuzz::Bytes> Seeds() {
  return {
      Seed({0xF0848000, 0xF0858003, 0x12345678}, -1, 0),
      Seed({0xF0848000, 0xF0868001}, 16, 5),
      Seed({0xF0848000, 0xF0868001}, 14, 14),
      Seed({0xF0848000}, 40, 99),
      Seed({0xF0848000}, 3, 3, 120),
      Seed({0xF0848000}, 3, 3, 300),
      Seed({}, 16, 0),
  };
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"MfgErrorLog", RunOne, Seeds};
