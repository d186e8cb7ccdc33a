// PPI and notify descriptor lists handed to the PEI core's services by PEIMs:
// flags, GUIDs and list ends from the input, callbacks that install more PPIs
// while the core is still walking its database.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include <PeiCore.h>

#include <deque>
#include <memory>

namespace {

EFI_GUID kGuids[4] = {{0xC1C1C1C1, 0x0001, 0x0001, {1, 1, 1, 1, 1, 1, 1, 1}},
                      {0xC2C2C2C2, 0x0002, 0x0002, {2, 2, 2, 2, 2, 2, 2, 2}},
                      {0xC3C3C3C3, 0x0003, 0x0003, {3, 3, 3, 3, 3, 3, 3, 3}},
                      {0xC4C4C4C4, 0x0004, 0x0004, {4, 4, 4, 4, 4, 4, 4, 4}}};
uint8_t kPpiBodies[4];

struct State {
  Host::PeiCore *Core = nullptr;
  // Lists stay alive as long as the core: it keeps pointers into them.
  std::deque<std::vector<EFI_PEI_PPI_DESCRIPTOR>> PpiLists;
  std::deque<std::vector<EFI_PEI_NOTIFY_DESCRIPTOR>> NotifyLists;
  std::vector<EFI_PEI_PPI_DESCRIPTOR *> Installed;
  int CallbackInstalls = 0;
  int Calls = 0;
} *gState;

EFI_GUID *GuidFrom(uint8_t B) { return (B % 5) == 4 ? nullptr : &kGuids[B % 5]; }

UINTN FlagsFrom(Fuzz::Reader &In, UINTN Usual) {
  uint8_t B = In.U8();
  if (B < 0xC0) return Usual;
  if (B < 0xE0) return UINTN(In.U32());
  return UINTN(B & 0x7F) | (B & 0x10 ? EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST : 0);
}

// A callback that, a few times per input, installs another PPI from inside the notify.
EFI_STATUS EFIAPI Callback(EFI_PEI_SERVICES **Services, EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor, VOID *Ppi) {
  gState->Calls++;
  Fuzz::Expect(Descriptor != nullptr && Descriptor->Guid != nullptr, "notify without its descriptor");
  Fuzz::Expect(Services != nullptr && *Services != nullptr, "notify without services");
  if (gState->CallbackInstalls < 6) {
    gState->CallbackInstalls++;
    auto &List = gState->PpiLists.emplace_back(1);
    List[0] = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
               &kGuids[(gState->Calls + 1) % 4], &kPpiBodies[0]};
    (*Services)->InstallPpi(const_cast<CONST EFI_PEI_SERVICES **>(Services), List.data());
  }
  return EFI_SUCCESS;
}

void RunOne(const uint8_t *Data, size_t Size) {
  Host::Machine &M = Fuzz::OnceMachine();
  Fuzz::ClearLogs(M);
  State S;
  // A small core without its own PPIs: only the database is under test.
  Host::PeiCore::Config Config;
  Config.HobAreaSize = 4096;
  Config.InstallCorePpis = false;
  auto Core = std::make_unique<Host::PeiCore>(Config);
  S.Core = Core.get();
  gState = &S;
  EFI_PEI_SERVICES *Table = Core->Table();
  CONST EFI_PEI_SERVICES **Services = Core->Services();
  Fuzz::Reader In(Data, Size);

  for (int Step = 0; Step < 32 && In.Left() > 0; Step++) {
    uint8_t Op = In.U8() % 4;
    if (Op == 0 || Op == 1) {
      // A list of 1..8 descriptors whose last one always ends the list (a
      // list without an end is the caller's fault, not the core's).
      size_t Count = 1 + In.U8() % 8;
      if (Op == 0) {
        auto &List = S.PpiLists.emplace_back(Count);
        for (auto &D : List) {
          D.Flags = FlagsFrom(In, EFI_PEI_PPI_DESCRIPTOR_PPI);
          D.Guid = GuidFrom(In.U8());
          D.Ppi = &kPpiBodies[In.U8() % 4];
        }
        List.back().Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
        if (Table->InstallPpi(Services, List.data()) == EFI_SUCCESS) {
          for (auto &D : List) {
            S.Installed.push_back(&D);
            if (D.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
          }
        }
      } else {
        auto &List = S.NotifyLists.emplace_back(Count);
        for (auto &D : List) {
          D.Flags = FlagsFrom(In, (In.U8() & 1) ? EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK
                                                : EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH);
          D.Guid = GuidFrom(In.U8());
          D.Notify = (In.U8() == 0xFF) ? nullptr : Callback;
        }
        List.back().Flags |= EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
        Table->NotifyPpi(Services, List.data());
      }
    } else if (Op == 2) {
      if (S.Installed.empty()) continue;
      EFI_PEI_PPI_DESCRIPTOR *Old = S.Installed[In.U8() % S.Installed.size()];
      auto &List = S.PpiLists.emplace_back(1);
      List[0] = {FlagsFrom(In, EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST), GuidFrom(In.U8()),
                 &kPpiBodies[1]};
      if (Table->ReInstallPpi(Services, Old, List.data()) == EFI_SUCCESS) {
        for (auto &P : S.Installed) {
          if (P == Old) P = List.data();
        }
      }
    } else {
      EFI_GUID *Guid = GuidFrom(In.U8());
      UINTN Instance = In.U8() % 16;
      EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
      VOID *Ppi = nullptr;
      if (Table->LocatePpi(Services, Guid, Instance, &Descriptor, &Ppi) == EFI_SUCCESS) {
        Fuzz::Expect(Descriptor != nullptr && Descriptor->Guid != nullptr &&
                         std::memcmp(Descriptor->Guid, Guid, sizeof(EFI_GUID)) == 0,
                     "located a PPI of another GUID");
        Fuzz::Expect(Ppi == Descriptor->Ppi, "located PPI is not its descriptor's");
      }
    }
  }
  Core.reset();
  gState = nullptr;
  // A PEI core leaves its table and HOB list in the arena for the DXE phase;
  // this process starts a core per input, so it hands the arena back.
  M.arena().Reset();
}

std::vector<Fuzz::Bytes> Seeds() {
  // Install two PPIs, register a callback and a dispatch notify on them,
  // install a third, reinstall the first, locate each.
  Fuzz::Bytes S = {0, 1, 0, 0, 0, 0, 1, 1,
                   1, 1, 0, 0, 0, 1, 1, 1, 0,
                   0, 0, 0, 2, 2,
                   2, 0, 0, 0,
                   3, 0, 0, 3, 1, 0, 3, 2, 0, 3, 4, 0};
  Fuzz::Bytes Bad = {0, 0, 0xE0, 0, 0, 1, 0, 0xC0, 0, 0, 0, 0, 4, 0};
  return {S, Bad};
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"PeiPpiList", RunOne, Seeds};
