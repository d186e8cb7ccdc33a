/** @file
  Runtime services over the machine's variable store and RTC, the DXE
  services (GCD, dispatcher), the status-code protocols and the PCD protocol.
**/
#include "DxeCoreInternal.h"

#include <Devices/Ec/EcSioBoard.h>

#include <Protocol/Pcd.h>
#include <Protocol/PiPcd.h>
#include <Protocol/ReportStatusCodeHandler.h>
#include <Protocol/StatusCode.h>

namespace Host {

namespace {
// Needs a current core, as the pointer is not tested. RtRefused does its own null check and does
// not go through here.
DxeCore &C() { return *DxeCore::Current(); }

// ---- time -------------------------------------------------------------------------------
bool Leap(UINT32 Y) { return (Y % 4 == 0 && Y % 100 != 0) || Y % 400 == 0; }
// Months count from 1, so callers must keep M between 1 and 12; the table index is M - 1.
UINT32 DaysIn(UINT32 Y, UINT32 M) {
  static const UINT8 Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return M == 2 && Leap(Y) ? 29 : Days[M - 1];
}

// The variable, time and capsule services may be called up to TPL_CALLBACK.
bool RtRefused(const char *Service) {
  // Without a current core there is no task priority to check, and the call is let through.
  DxeCore *Core = DxeCore::Current();
  return Core != nullptr && Core->AdmitRuntime(Service, TPL_CALLBACK) != EFI_SUCCESS;
}

// Converts the RTC's count of seconds since the start of 2000 into a calendar date by taking off
// whole years, then whole months.
EFI_STATUS EFIAPI RtGetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Caps) {
  if (RtRefused("GetTime")) return EFI_UNSUPPORTED;
  if (Time == nullptr) return EFI_INVALID_PARAMETER;
  // Reading the clock costs simulated time, charged before the read so that the result includes
  // it.
  HostAdvanceNs(kTimerReadCostNs);
  uint64_t S = Machine::Get().cmos().RtcSeconds();
  *Time = {};
  UINT32 Y = 2000;
  // For 5,184,000 seconds Days is 60 and Rem is 0. The year 2000 has 366 days, so Y stays; January
  // takes 31 and February 29, leaving 0 days in month 3, which is 1 March 2000.
  uint64_t Days = S / 86400, Rem = S % 86400;
  while (Days >= (Leap(Y) ? 366u : 365u)) Days -= Leap(Y++) ? 366 : 365;
  UINT32 M = 1;
  while (Days >= DaysIn(Y, M)) Days -= DaysIn(Y, M++);
  Time->Year = (UINT16)Y;
  Time->Month = (UINT8)M;
  Time->Day = (UINT8)(Days + 1);
  Time->Hour = (UINT8)(Rem / 3600);
  Time->Minute = (UINT8)(Rem / 60 % 60);
  Time->Second = (UINT8)(Rem % 60);
  // The RTC count carries no time zone or daylight flag. Both are kept in the core, from the last
  // successful SetTime.
  Time->TimeZone = C().impl().TimeZone;
  Time->Daylight = C().impl().Daylight;
  // Reports a resolution of one count per second and an accuracy of 50 parts per million, which
  // UEFI expresses in millionths of that unit. FALSE says that setting the time does not clear the
  // fraction below the resolution.
  if (Caps != nullptr) *Caps = {1, 50'000'000, FALSE};
  return EFI_SUCCESS;
}

// The inverse of RtGetTime. Everything is validated before anything is stored, so a refused time
// leaves the clock, zone and daylight flag as they were.
EFI_STATUS EFIAPI RtSetTime(EFI_TIME *Time) {
  if (RtRefused("SetTime")) return EFI_UNSUPPORTED;
  if (Time == nullptr) return EFI_INVALID_PARAMETER;
  // The RTC keeps a two-digit year from 2000 on; the century byte is not modelled.
  if (Time->Year < 2000 || Time->Year > 2099 || Time->Month < 1 || Time->Month > 12 || Time->Day < 1 ||
      Time->Day > DaysIn(Time->Year, Time->Month) || Time->Hour > 23 || Time->Minute > 59 || Time->Second > 59 ||
      Time->Nanosecond > 999'999'999 ||
      (Time->TimeZone != EFI_UNSPECIFIED_TIMEZONE && (Time->TimeZone < -1440 || Time->TimeZone > 1440)) ||
      (Time->Daylight & ~(EFI_TIME_ADJUST_DAYLIGHT | EFI_TIME_IN_DAYLIGHT)) != 0)
    return EFI_INVALID_PARAMETER;
  // Counts whole days since 1 January 2000. For 1 March 2001 that is 366 for the year 2000, 31 +
  // 28 for the two months and 0 for the day, 425 in all.
  uint64_t Days = 0;
  for (UINT32 Y = 2000; Y < Time->Year; ++Y) Days += Leap(Y) ? 366 : 365;
  for (UINT32 M = 1; M < Time->Month; ++M) Days += DaysIn(Time->Year, M);
  Days += Time->Day - 1;
  // The clock holds whole seconds, so Nanosecond is range-checked but not kept.
  Machine::Get().cmos().SetRtcSeconds(Days * 86400 + Time->Hour * 3600 + Time->Minute * 60 + Time->Second);
  C().impl().TimeZone = Time->TimeZone;
  C().impl().Daylight = Time->Daylight;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RtGetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtSetWakeupTime(BOOLEAN, EFI_TIME *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) { return EFI_UNSUPPORTED; }
// Leaves the pointer unchanged. RtSetVirtualAddressMap accepts no map, so physical addresses stay
// in force.
EFI_STATUS EFIAPI RtConvertPointer(UINTN, VOID **Address) {
  return Address == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// Like the other variable services, it checks the task priority first and then leaves arguments
// and result to the machine's variable store.
EFI_STATUS EFIAPI RtGetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  if (RtRefused("GetVariable")) return EFI_UNSUPPORTED;
  return Machine::Get().variables().GetVariable(Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI RtGetNextVariableName(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) {
  if (RtRefused("GetNextVariableName")) return EFI_UNSUPPORTED;
  return Machine::Get().variables().GetNextVariableName(NameSize, Name, Guid);
}
EFI_STATUS EFIAPI RtSetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, VOID *Data) {
  if (RtRefused("SetVariable")) return EFI_UNSUPPORTED;
  return Machine::Get().variables().SetVariable(Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI RtQueryVariableInfo(UINT32 Attributes, UINT64 *Max, UINT64 *Remaining, UINT64 *MaxSize) {
  // The priority check comes ahead of the argument check, so a call made at too high a level gets
  // EFI_UNSUPPORTED even with null pointers.
  if (RtRefused("QueryVariableInfo")) return EFI_UNSUPPORTED;
  if (Max == nullptr || Remaining == nullptr || MaxSize == nullptr) return EFI_INVALID_PARAMETER;
  return Machine::Get().variables().QueryInfo(Attributes, Max, Remaining, MaxSize);
}
// Increments before storing, so each call returns a value one higher than the last, until the
// 32-bit counter wraps. The count lives in the core object.
EFI_STATUS EFIAPI RtGetNextHighMonotonicCount(UINT32 *High) {
  if (High == nullptr) return EFI_INVALID_PARAMETER;
  *High = ++C().impl().HighMonotonic;
  return EFI_SUCCESS;
}
VOID EFIAPI RtResetSystem(EFI_RESET_TYPE Type, EFI_STATUS Status, UINTN DataSize, VOID *Data) {
  // While the platform's reset lock is on (kept by the EC and the Super-I/O),
  // the reset service does nothing, whatever kind of reset was asked for.
  const EcSio *Board = InstalledEcSio();
  if (Board != nullptr && Board->ResetLocked()) {
    HostTraceNote(("ResetSystem type " + std::to_string(static_cast<int>(Type)) + " ignored: reset lock on").c_str());
    return;
  }
  std::string Reason = "ResetSystem";
  // Reset data starts with an optional null-terminated string. Fewer than two bytes cannot hold a
  // character and are ignored.
  if (Data != nullptr && DataSize >= 2) {
    const CHAR16 *Text = (const CHAR16 *)Data;
    Reason += " ";
    // Stops at the terminator or at the end of the data, whichever comes first, so an unterminated
    // string is not overrun. Five bytes give at most two characters, and anything outside ASCII
    // becomes a question mark.
    for (UINTN K = 0; K < DataSize / 2 && Text[K] != 0; ++K) Reason.push_back(Text[K] < 0x80 ? (char)Text[K] : '?');
  }
  Reason += " (" + StatusToString(Status) + ")";
  // Cold is the default, so a platform-specific reset counts as cold too; only warm and shutdown
  // are told apart.
  BootEndKind Kind = BootEndKind::ColdReset;
  if (Type == EfiResetWarm) Kind = BootEndKind::WarmReset;
  if (Type == EfiResetShutdown) Kind = BootEndKind::Shutdown;
  Machine::Get().EndBoot(Kind, Reason);
}
EFI_STATUS EFIAPI RtUpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
  // The priority check still takes place, though its result does not change the answer.
  RtRefused("UpdateCapsule");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RtQueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
  return EFI_UNSUPPORTED;
}

// ---- GCD -----------------------------------------------------------------------------------
using SpaceMap = std::map<UINT64, SpaceDesc>;

// Splits the map so that Base and Base+Length are descriptor boundaries; false
// when the range is not wholly described.
bool Split(SpaceMap &Map, UINT64 Base, UINT64 Length) {
  // Makes both ends of a range fall on map keys, which AllIn and ForIn depend on. In a map with
  // one descriptor of length 0x10000 at 0, Base 0x1000 and Length 0x100 leave descriptors at 0,
  // 0x1000 and 0x1100.
  if (Length == 0) return false;
  for (UINT64 Point : {Base, Base + Length}) {
    // The entry before the upper bound is the last one starting at or below Point, the only one
    // that could contain it.
    auto It = Map.upper_bound(Point);
    if (It == Map.begin()) return false;
    --It;
    if (It->first == Point) continue;
    if (Point >= It->first + It->second.Length) {
      // The end of the range may coincide with the end of the last descriptor. No entry starts
      // there and none is needed.
      if (Point == Base + Length && Point == It->first + It->second.Length) continue;
      return false;
    }
    SpaceDesc Tail = It->second;
    // The tail's length is taken from the old length, so it must be worked out before the front
    // part is cut. Cutting 0x10000 bytes at 0x1000 gives a tail of 0xF000 and a front of 0x1000.
    Tail.Length = It->first + It->second.Length - Point;
    It->second.Length = Point - It->first;
    Map[Point] = Tail;
  }
  return true;
}

// Joins neighbours that describe the same thing, as the GCD keeps its map.
void Merge(SpaceMap &Map) {
  // After a join It stays put, so the grown descriptor is compared with its next neighbour and a
  // run of three or more collapses in a single pass.
  for (auto It = Map.begin(); It != Map.end();) {
    auto Next = std::next(It);
    if (Next == Map.end()) break;
    const SpaceDesc &A = It->second, &B = Next->second;
    // The owner handles are part of the comparison, so adjacent ranges allocated to different
    // images remain separate.
    if (It->first + A.Length == Next->first && A.Type == B.Type && A.Capabilities == B.Capabilities &&
        A.Attributes == B.Attributes && A.Image == B.Image && A.Device == B.Device) {
      // B refers into Next, so its length has to be added before that entry is erased.
      It->second.Length += B.Length;
      Map.erase(Next);
    } else {
      It = Next;
    }
  }
}

// Runs an operation on the map and leaves it merged whatever the result.
template <class F> EFI_STATUS Merged(SpaceMap &Map, F Op) {
  EFI_STATUS Status = Op();
  // Needed on failure as well: Split may already have cut descriptors before the operation was
  // refused, and merging restores them.
  Merge(Map);
  return Status;
}

// Tests each descriptor of a range. Base must already be a key, so call this after a successful
// Split; if the key is missing, find gives the end and the answer is true without any test.
template <class F> bool AllIn(SpaceMap &Map, UINT64 Base, UINT64 Length, F Pred) {
  for (auto It = Map.find(Base); It != Map.end() && It->first < Base + Length; ++It)
    if (!Pred(It->second)) return false;
  return true;
}

// Changes each descriptor of a range in place, with the same need for a prior Split. Without one
// the last descriptor could reach past the range and be changed as a whole.
template <class F> void ForIn(SpaceMap &Map, UINT64 Base, UINT64 Length, F Fn) {
  for (auto It = Map.find(Base); It != Map.end() && It->first < Base + Length; ++It) Fn(It->second);
}

// Gives non-existent space a type and capabilities. The whole range has to be non-existent, so
// adding over space that was already added is refused and changes nothing.
EFI_STATUS AddSpace(SpaceMap &Map, UINT32 Type, UINT64 Base, UINT64 Length, UINT64 Caps) {
  if (Length == 0) return EFI_INVALID_PARAMETER;
  if (!Split(Map, Base, Length)) return EFI_UNSUPPORTED;
  if (!AllIn(Map, Base, Length, [](const SpaceDesc &D) { return D.Type == 0; })) return EFI_ACCESS_DENIED;
  ForIn(Map, Base, Length, [&](SpaceDesc &D) {
    D.Type = Type;
    D.Capabilities = Caps;
  });
  return EFI_SUCCESS;
}

// Gives a free range of the wanted type to Image, either at a fixed address or by searching. A
// non-null Image in a descriptor is what marks it as allocated, so a null Image argument cannot be
// accepted.
EFI_STATUS AllocateSpace(SpaceMap &Map, EFI_GCD_ALLOCATE_TYPE How, UINT32 Type, UINTN Alignment, UINT64 Length,
                         EFI_PHYSICAL_ADDRESS *Base, EFI_HANDLE Image, EFI_HANDLE Device) {
  if (Base == nullptr || Length == 0 || Image == nullptr || (UINT32)How >= EfiGcdMaxAllocateType || Alignment >= 64)
    return EFI_INVALID_PARAMETER;
  // Alignment is a power of two given as its exponent: 12 means 4096. The limit of 63 above keeps
  // this shift defined.
  UINT64 Align = 1ull << Alignment;
  // Besides testing, this splits the map at the range's ends, and Take relies on those boundaries.
  // Take may therefore only follow a successful Free for the same address.
  auto Free = [&](UINT64 At) {
    if (!Split(Map, At, Length)) return false;
    return AllIn(Map, At, Length, [&](const SpaceDesc &D) { return D.Type == Type && D.Image == nullptr; });
  };
  auto Take = [&](UINT64 At) {
    ForIn(Map, At, Length, [&](SpaceDesc &D) {
      D.Image = Image;
      D.Device = Device;
    });
    *Base = At;
    return EFI_SUCCESS;
  };
  if (How == EfiGcdAllocateAddress) {
    if (*Base & (Align - 1)) return EFI_INVALID_PARAMETER;
    return Free(*Base) ? Take(*Base) : EFI_NOT_FOUND;
  }
  // For the searches with a limit, *Base is an input holding the highest address the range may
  // touch; the result later replaces it.
  UINT64 Max = (How == EfiGcdAllocateMaxAddressSearchBottomUp || How == EfiGcdAllocateMaxAddressSearchTopDown)
                   ? *Base
                   : ~0ull;
  // Free ranges are gathered before any is tried, because Free splits the map and would disturb a
  // loop running over it.
  std::vector<std::pair<UINT64, UINT64>> Candidates;
  for (auto &[At, D] : Map)
    if (D.Type == Type && D.Image == nullptr) Candidates.push_back({At, D.Length});
  bool TopDown = How == EfiGcdAllocateAnySearchTopDown || How == EfiGcdAllocateMaxAddressSearchTopDown;
  if (TopDown) std::reverse(Candidates.begin(), Candidates.end());
  for (auto [At, Len] : Candidates) {
    // Aligns down from the end or up from the start. For a free range of 0x4000 at 0x1800, a
    // length of 0x1800 and 4 KB alignment, top-down gives 0x5800 - 0x1800 = 0x4000, and bottom-up
    // rounds 0x1800 up to 0x2000.
    UINT64 Start = TopDown ? ((At + Len - Length) & ~(Align - 1)) : ((At + Align - 1) & ~(Align - 1));
    // Rounding may push the start below the range or the end beyond it. The limit is inclusive, so
    // the last byte is compared with Max, not the address after it.
    if (Start < At || Start + Length > At + Len || Start + Length - 1 > Max) continue;
    if (Free(Start)) return Take(Start);
  }
  return EFI_NOT_FOUND;
}

// Releases ownership but keeps type, capabilities and attributes. The range need not match an
// earlier allocation: part of one, or several adjoining ones, can be freed as long as all of it is
// allocated.
EFI_STATUS FreeSpace(SpaceMap &Map, UINT64 Base, UINT64 Length) {
  if (!Split(Map, Base, Length)) return EFI_NOT_FOUND;
  if (!AllIn(Map, Base, Length, [](const SpaceDesc &D) { return D.Image != nullptr; })) return EFI_NOT_FOUND;
  ForIn(Map, Base, Length, [](SpaceDesc &D) { D.Image = D.Device = nullptr; });
  return EFI_SUCCESS;
}

// Returns space to the non-existent state. The order of the tests decides the status: a range with
// any non-existent part is not found, even if another part is allocated; allocated space must be
// freed first.
EFI_STATUS RemoveSpace(SpaceMap &Map, UINT64 Base, UINT64 Length) {
  if (!Split(Map, Base, Length)) return EFI_NOT_FOUND;
  if (!AllIn(Map, Base, Length, [](const SpaceDesc &D) { return D.Type != 0; })) return EFI_NOT_FOUND;
  if (!AllIn(Map, Base, Length, [](const SpaceDesc &D) { return D.Image == nullptr; })) return EFI_ACCESS_DENIED;
  // Only the length survives. Clearing the rest lets Merge join the piece with non-existent
  // neighbours.
  ForIn(Map, Base, Length, [](SpaceDesc &D) { D = SpaceDesc{D.Length, 0, 0, 0, nullptr, nullptr}; });
  return EFI_SUCCESS;
}

// Finds the descriptor covering an address without splitting the map. The pointer leads into the
// map, so it should be used before the map changes.
const std::pair<const UINT64, SpaceDesc> *Containing(SpaceMap &Map, UINT64 Address) {
  auto It = Map.upper_bound(Address);
  if (It == Map.begin()) return nullptr;
  --It;
  return Address < It->first + It->second.Length ? &*It : nullptr;
}

// Non-existent is a state of the map and not something to be added, so it is refused together with
// values past the last type.
EFI_STATUS EFIAPI DsAddMemorySpace(EFI_GCD_MEMORY_TYPE Type, EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT64 Caps) {
  if (Type <= EfiGcdMemoryTypeNonExistent || Type >= EfiGcdMemoryTypeMaximum) return EFI_INVALID_PARAMETER;
  SpaceMap &M = C().impl().MemorySpace;
  return Merged(M, [&] { return AddSpace(M, Type, Base, Length, Caps); });
}
EFI_STATUS EFIAPI DsAllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE How, EFI_GCD_MEMORY_TYPE Type, UINTN Alignment,
                                        UINT64 Length, EFI_PHYSICAL_ADDRESS *Base, EFI_HANDLE Image,
                                        EFI_HANDLE Device) {
  if (Type <= EfiGcdMemoryTypeNonExistent || Type >= EfiGcdMemoryTypeMaximum) return EFI_INVALID_PARAMETER;
  SpaceMap &M = C().impl().MemorySpace;
  return Merged(M, [&] { return AllocateSpace(M, How, Type, Alignment, Length, Base, Image, Device); });
}
EFI_STATUS EFIAPI DsFreeMemorySpace(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  SpaceMap &M = C().impl().MemorySpace;
  return Merged(M, [&] { return FreeSpace(M, Base, Length); });
}
EFI_STATUS EFIAPI DsRemoveMemorySpace(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  SpaceMap &M = C().impl().MemorySpace;
  return Merged(M, [&] { return RemoveSpace(M, Base, Length); });
}
// Returns the whole merged descriptor, so the base reported can lie below the address asked about.
EFI_STATUS EFIAPI DsGetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS Base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *Out) {
  if (Out == nullptr) return EFI_INVALID_PARAMETER;
  auto *E = Containing(C().impl().MemorySpace, Base);
  if (E == nullptr) return EFI_NOT_FOUND;
  *Out = {E->first, E->second.Length, E->second.Capabilities, E->second.Attributes,
          (EFI_GCD_MEMORY_TYPE)E->second.Type, E->second.Image, E->second.Device};
  return EFI_SUCCESS;
}
// Applies the attributes to the whole range or to none of it: both tests are finished before the
// first descriptor is changed.
EFI_STATUS EFIAPI DsSetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT64 Attributes) {
  SpaceMap &Map = C().impl().MemorySpace;
  if (!Split(Map, Base, Length)) return EFI_NOT_FOUND;
  // The comma expression merges the map first and then yields the status.
  if (!AllIn(Map, Base, Length, [&](const SpaceDesc &D) { return D.Type != 0; })) return Merge(Map), EFI_NOT_FOUND;
  // An attribute must be among the range's capabilities, except the runtime flag, which is
  // accepted regardless. With write-back as the only capability, write-back plus runtime passes
  // and uncached is refused.
  if (!AllIn(Map, Base, Length, [&](const SpaceDesc &D) { return (Attributes & ~D.Capabilities & ~EFI_MEMORY_RUNTIME) == 0; }))
    return Merge(Map), EFI_UNSUPPORTED;
  ForIn(Map, Base, Length, [&](SpaceDesc &D) { D.Attributes = Attributes; });
  Merge(Map);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI DsSetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, UINT64 Caps) {
  SpaceMap &Map = C().impl().MemorySpace;
  if (!Split(Map, Base, Length)) return EFI_NOT_FOUND;
  ForIn(Map, Base, Length, [&](SpaceDesc &D) { D.Capabilities = Caps; });
  // Ranges that differed only in capabilities may now be alike, so neighbours are joined again.
  Merge(Map);
  return EFI_SUCCESS;
}
// Returns a snapshot in address order in a pool buffer that the caller must free. Later changes to
// the map do not show in it.
EFI_STATUS EFIAPI DsGetMemorySpaceMap(UINTN *Count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **Map) {
  if (Count == nullptr || Map == nullptr) return EFI_INVALID_PARAMETER;
  SpaceMap &M = C().impl().MemorySpace;
  VOID *Buf = nullptr;
  if (EFI_ERROR(C().AllocatePool(EfiBootServicesData, M.size() * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR), &Buf)))
    return EFI_OUT_OF_RESOURCES;
  auto *Out = (EFI_GCD_MEMORY_SPACE_DESCRIPTOR *)Buf;
  UINTN K = 0;
  for (auto &[B, D] : M)
    Out[K++] = {B, D.Length, D.Capabilities, D.Attributes, (EFI_GCD_MEMORY_TYPE)D.Type, D.Image, D.Device};
  *Count = K;
  *Map = Out;
  return EFI_SUCCESS;
}
// I/O space uses the same map helpers as memory, with capabilities fixed at 0 since I/O
// descriptors report none.
EFI_STATUS EFIAPI DsAddIoSpace(EFI_GCD_IO_TYPE Type, EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  if (Type <= EfiGcdIoTypeNonExistent || Type >= EfiGcdIoTypeMaximum) return EFI_INVALID_PARAMETER;
  SpaceMap &M = C().impl().IoSpace;
  return Merged(M, [&] { return AddSpace(M, Type, Base, Length, 0); });
}
EFI_STATUS EFIAPI DsAllocateIoSpace(EFI_GCD_ALLOCATE_TYPE How, EFI_GCD_IO_TYPE Type, UINTN Alignment, UINT64 Length,
                                    EFI_PHYSICAL_ADDRESS *Base, EFI_HANDLE Image, EFI_HANDLE Device) {
  if (Type <= EfiGcdIoTypeNonExistent || Type >= EfiGcdIoTypeMaximum) return EFI_INVALID_PARAMETER;
  SpaceMap &M = C().impl().IoSpace;
  return Merged(M, [&] { return AllocateSpace(M, How, Type, Alignment, Length, Base, Image, Device); });
}
EFI_STATUS EFIAPI DsFreeIoSpace(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  SpaceMap &M = C().impl().IoSpace;
  return Merged(M, [&] { return FreeSpace(M, Base, Length); });
}
EFI_STATUS EFIAPI DsRemoveIoSpace(EFI_PHYSICAL_ADDRESS Base, UINT64 Length) {
  SpaceMap &M = C().impl().IoSpace;
  return Merged(M, [&] { return RemoveSpace(M, Base, Length); });
}
// As for memory, the answer is the descriptor that contains the address, which may begin before
// it.
EFI_STATUS EFIAPI DsGetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS Base, EFI_GCD_IO_SPACE_DESCRIPTOR *Out) {
  if (Out == nullptr) return EFI_INVALID_PARAMETER;
  auto *E = Containing(C().impl().IoSpace, Base);
  if (E == nullptr) return EFI_NOT_FOUND;
  *Out = {E->first, E->second.Length, (EFI_GCD_IO_TYPE)E->second.Type, E->second.Image, E->second.Device};
  return EFI_SUCCESS;
}
// Follows the same contract as the memory map call: a pool buffer owned by the caller, with the
// outputs written only on success.
EFI_STATUS EFIAPI DsGetIoSpaceMap(UINTN *Count, EFI_GCD_IO_SPACE_DESCRIPTOR **Map) {
  if (Count == nullptr || Map == nullptr) return EFI_INVALID_PARAMETER;
  SpaceMap &M = C().impl().IoSpace;
  VOID *Buf = nullptr;
  if (EFI_ERROR(C().AllocatePool(EfiBootServicesData, M.size() * sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR), &Buf)))
    return EFI_OUT_OF_RESOURCES;
  auto *Out = (EFI_GCD_IO_SPACE_DESCRIPTOR *)Buf;
  UINTN K = 0;
  for (auto &[B, D] : M) Out[K++] = {B, D.Length, (EFI_GCD_IO_TYPE)D.Type, D.Image, D.Device};
  *Count = K;
  *Map = Out;
  return EFI_SUCCESS;
}
// Lets a driver start another dispatch, even from its own entry point, because Dispatch marks each
// file before running it.
EFI_STATUS EFIAPI DsDispatch() { return C().Dispatch(); }
// Every request is answered as not found, so no driver can be released through this call; the next
// one behaves likewise.
EFI_STATUS EFIAPI DsSchedule(EFI_HANDLE, CONST EFI_GUID *) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI DsTrust(EFI_HANDLE, CONST EFI_GUID *) { return EFI_NOT_FOUND; }
EFI_STATUS EFIAPI DsProcessFirmwareVolume(CONST VOID *, UINTN, EFI_HANDLE *) { return EFI_UNSUPPORTED; }

// ---- status codes --------------------------------------------------------------------------
EFI_STATUS EFIAPI ScReport(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                           CONST EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data) {
  return C().ReportStatusCode(Type, Value, Instance, CallerId, Data);
}
// A callback is identified by its address alone, so registering it again is refused even with a
// different priority level.
EFI_STATUS EFIAPI RscRegister(EFI_RSC_HANDLER_CALLBACK Callback, EFI_TPL Tpl) {
  if (Callback == nullptr) return EFI_INVALID_PARAMETER;
  auto &H = C().impl().RscHandlers;
  for (auto &[F, T] : H)
    if (F == (VOID *)Callback) return EFI_ALREADY_STARTED;
  H.push_back({(VOID *)Callback, Tpl});
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI RscUnregister(EFI_RSC_HANDLER_CALLBACK Callback) {
  if (Callback == nullptr) return EFI_INVALID_PARAMETER;
  auto &H = C().impl().RscHandlers;
  for (auto It = H.begin(); It != H.end(); ++It)
    if (It->first == (VOID *)Callback) {
      // Erasing invalidates the iterator, so the function returns at once. Registration keeps
      // callbacks unique, so there is no second match to look for.
      H.erase(It);
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

// ---- PCD ----------------------------------------------------------------------------------------
PcdDatabase &Db() { return PcdDatabase::Instance(); }
VOID EFIAPI PcdSetSku(UINTN Sku) { Db().SetSku(Sku); }
// The plain getters pass a null token space, which selects local token numbers. The database
// returns one wide value, and each getter narrows it to the width in its name.
UINT8 EFIAPI PcdGet8(UINTN T) { return (UINT8)Db().GetValue(nullptr, T); }
UINT16 EFIAPI PcdGet16(UINTN T) { return (UINT16)Db().GetValue(nullptr, T); }
UINT32 EFIAPI PcdGet32(UINTN T) { return (UINT32)Db().GetValue(nullptr, T); }
UINT64 EFIAPI PcdGet64(UINTN T) { return Db().GetValue(nullptr, T); }
VOID *EFIAPI PcdGetPtr(UINTN T) { return Db().GetPointer(nullptr, T); }
BOOLEAN EFIAPI PcdGetBool(UINTN T) { return Db().GetValue(nullptr, T) != 0; }
UINTN EFIAPI PcdGetSize(UINTN T) { return Db().GetSize(nullptr, T); }
// The Ex forms differ only in passing the caller's token space GUID on to the same database calls.
UINT8 EFIAPI PcdGet8Ex(CONST EFI_GUID *G, UINTN T) { return (UINT8)Db().GetValue(G, T); }
UINT16 EFIAPI PcdGet16Ex(CONST EFI_GUID *G, UINTN T) { return (UINT16)Db().GetValue(G, T); }
UINT32 EFIAPI PcdGet32Ex(CONST EFI_GUID *G, UINTN T) { return (UINT32)Db().GetValue(G, T); }
UINT64 EFIAPI PcdGet64Ex(CONST EFI_GUID *G, UINTN T) { return Db().GetValue(G, T); }
VOID *EFIAPI PcdGetPtrEx(CONST EFI_GUID *G, UINTN T) { return Db().GetPointer(G, T); }
BOOLEAN EFIAPI PcdGetBoolEx(CONST EFI_GUID *G, UINTN T) { return Db().GetValue(G, T) != 0; }
UINTN EFIAPI PcdGetSizeEx(CONST EFI_GUID *G, UINTN T) { return Db().GetSize(G, T); }
// The setters' last argument is the value's width in bytes, 1, 2, 4 or 8, and must agree with the
// parameter type. A BOOLEAN counts as 1.
EFI_STATUS EFIAPI PcdSet8(UINTN T, UINT8 V) { return Db().SetValue(nullptr, T, V, 1); }
EFI_STATUS EFIAPI PcdSet16(UINTN T, UINT16 V) { return Db().SetValue(nullptr, T, V, 2); }
EFI_STATUS EFIAPI PcdSet32(UINTN T, UINT32 V) { return Db().SetValue(nullptr, T, V, 4); }
EFI_STATUS EFIAPI PcdSet64(UINTN T, UINT64 V) { return Db().SetValue(nullptr, T, V, 8); }
EFI_STATUS EFIAPI PcdSetPtr(UINTN T, UINTN *S, VOID *B) { return Db().SetPointer(nullptr, T, S, B); }
EFI_STATUS EFIAPI PcdSetBool(UINTN T, BOOLEAN V) { return Db().SetValue(nullptr, T, V, 1); }
EFI_STATUS EFIAPI PcdSet8Ex(CONST EFI_GUID *G, UINTN T, UINT8 V) { return Db().SetValue(G, T, V, 1); }
EFI_STATUS EFIAPI PcdSet16Ex(CONST EFI_GUID *G, UINTN T, UINT16 V) { return Db().SetValue(G, T, V, 2); }
EFI_STATUS EFIAPI PcdSet32Ex(CONST EFI_GUID *G, UINTN T, UINT32 V) { return Db().SetValue(G, T, V, 4); }
EFI_STATUS EFIAPI PcdSet64Ex(CONST EFI_GUID *G, UINTN T, UINT64 V) { return Db().SetValue(G, T, V, 8); }
EFI_STATUS EFIAPI PcdSetPtrEx(CONST EFI_GUID *G, UINTN T, UINTN *S, VOID *B) { return Db().SetPointer(G, T, S, B); }
EFI_STATUS EFIAPI PcdSetBoolEx(CONST EFI_GUID *G, UINTN T, BOOLEAN V) { return Db().SetValue(G, T, V, 1); }
// A null callback is refused here, before the database is asked.
EFI_STATUS EFIAPI PcdCallbackOnSet(CONST EFI_GUID *G, UINTN T, PCD_PPI_CALLBACK F) {
  return F == nullptr ? EFI_INVALID_PARAMETER : Db().AddCallback(G, T, F);
}
EFI_STATUS EFIAPI PcdCancelCallback(CONST EFI_GUID *G, UINTN T, PCD_PPI_CALLBACK F) {
  return F == nullptr ? EFI_INVALID_PARAMETER : Db().RemoveCallback(G, T, F);
}
// The token is both input and output, the place to continue from and the one found, so only the
// pointer itself is checked here.
EFI_STATUS EFIAPI PcdGetNextToken(CONST EFI_GUID *G, UINTN *T) {
  return T == nullptr ? EFI_INVALID_PARAMETER : Db().GetNextToken(G, T);
}
EFI_STATUS EFIAPI PcdGetNextTokenSpace(CONST EFI_GUID **G) {
  return G == nullptr ? EFI_INVALID_PARAMETER : Db().GetNextTokenSpace(G);
}

// These point to the protocol structures most recently installed. The memory comes from the core
// that InstallCoreProtocols was given, so another installation replaces the pointers.
EFI_STATUS_CODE_PROTOCOL *gStatusCodeProtocol;
EFI_RSC_HANDLER_PROTOCOL *gRscProtocol;
PCD_PROTOCOL *gPcdProtocol;
EFI_PCD_PROTOCOL *gEfiPcdProtocol;
}  // namespace

// Fills the runtime services table. The header starts with a CRC of zero and the checksum is
// computed last, because it covers the function pointers; changing one afterwards requires a new
// checksum.
void InitRuntimeServices(EFI_RUNTIME_SERVICES *Rt) {
  Rt->Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, EFI_RUNTIME_SERVICES_REVISION, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  Rt->GetTime = RtGetTime;
  Rt->SetTime = RtSetTime;
  Rt->GetWakeupTime = RtGetWakeupTime;
  Rt->SetWakeupTime = RtSetWakeupTime;
  Rt->SetVirtualAddressMap = RtSetVirtualAddressMap;
  Rt->ConvertPointer = RtConvertPointer;
  Rt->GetVariable = RtGetVariable;
  Rt->GetNextVariableName = RtGetNextVariableName;
  Rt->SetVariable = RtSetVariable;
  Rt->GetNextHighMonotonicCount = RtGetNextHighMonotonicCount;
  Rt->ResetSystem = RtResetSystem;
  Rt->UpdateCapsule = RtUpdateCapsule;
  Rt->QueryCapsuleCapabilities = RtQueryCapsuleCapabilities;
  Rt->QueryVariableInfo = RtQueryVariableInfo;
  UpdateTableCrc(&Rt->Hdr);
}

// Works like the runtime table: the entries first, the checksum over the finished table at the
// end.
void InitDxeServices(DXE_SERVICES *Ds) {
  Ds->Hdr = {DXE_SERVICES_SIGNATURE, DXE_SERVICES_REVISION, sizeof(DXE_SERVICES), 0, 0};
  Ds->AddMemorySpace = DsAddMemorySpace;
  Ds->AllocateMemorySpace = DsAllocateMemorySpace;
  Ds->FreeMemorySpace = DsFreeMemorySpace;
  Ds->RemoveMemorySpace = DsRemoveMemorySpace;
  Ds->GetMemorySpaceDescriptor = DsGetMemorySpaceDescriptor;
  Ds->SetMemorySpaceAttributes = DsSetMemorySpaceAttributes;
  Ds->GetMemorySpaceMap = DsGetMemorySpaceMap;
  Ds->AddIoSpace = DsAddIoSpace;
  Ds->AllocateIoSpace = DsAllocateIoSpace;
  Ds->FreeIoSpace = DsFreeIoSpace;
  Ds->RemoveIoSpace = DsRemoveIoSpace;
  Ds->GetIoSpaceDescriptor = DsGetIoSpaceDescriptor;
  Ds->GetIoSpaceMap = DsGetIoSpaceMap;
  Ds->Dispatch = DsDispatch;
  Ds->Schedule = DsSchedule;
  Ds->Trust = DsTrust;
  Ds->ProcessFirmwareVolume = DsProcessFirmwareVolume;
  Ds->SetMemorySpaceCapabilities = DsSetMemorySpaceCapabilities;
  UpdateTableCrc(&Ds->Hdr);
}

// One descriptor spans each space, which gives Split something to cut at any address within it.
// The operations only cut, join and relabel descriptors and do not delete coverage, so the maps
// stay free of gaps.
void InitGcd(DxeCore::Impl &Impl) {
  // 39 address bits of memory space, 64 KB of I/O space; all non-existent at first.
  Impl.MemorySpace[0] = SpaceDesc{1ull << 39, EfiGcdMemoryTypeNonExistent, 0, 0, nullptr, nullptr};
  Impl.IoSpace[0] = SpaceDesc{0x10000, EfiGcdIoTypeNonExistent, 0, 0, nullptr, nullptr};
}

// Publishes the optional protocols the configuration asks for. Their structures are allocated from
// the core because they must outlive this call.
void InstallCoreProtocols(DxeCore &Core, const DxeCore::Config &Config) {
  DxeCore::Impl &I = Core.impl();
  if (Config.InstallStatusCode) {
    gStatusCodeProtocol = (EFI_STATUS_CODE_PROTOCOL *)I.CoreAlloc(sizeof(EFI_STATUS_CODE_PROTOCOL));
    gStatusCodeProtocol->ReportStatusCode = ScReport;
    gRscProtocol = (EFI_RSC_HANDLER_PROTOCOL *)I.CoreAlloc(sizeof(EFI_RSC_HANDLER_PROTOCOL));
    gRscProtocol->Register = RscRegister;
    gRscProtocol->Unregister = RscUnregister;
    EFI_HANDLE H = nullptr;
    // Reporting and handler registration share one handle, and both work on the state of the
    // current core.
    Core.InstallMultiple(&H, {{&gEfiStatusCodeRuntimeProtocolGuid, gStatusCodeProtocol},
                              {&gEfiRscHandlerProtocolGuid, gRscProtocol}});
  }
  if (Config.InstallPcd) {
    gPcdProtocol = (PCD_PROTOCOL *)I.CoreAlloc(sizeof(PCD_PROTOCOL));
    *gPcdProtocol = PCD_PROTOCOL{PcdSetSku,     PcdGet8,       PcdGet16,        PcdGet32,          PcdGet64,
                                 PcdGetPtr,     PcdGetBool,    PcdGetSize,      PcdGet8Ex,         PcdGet16Ex,
                                 PcdGet32Ex,    PcdGet64Ex,    PcdGetPtrEx,     PcdGetBoolEx,      PcdGetSizeEx,
                                 PcdSet8,       PcdSet16,      PcdSet32,        PcdSet64,          PcdSetPtr,
                                 PcdSetBool,    PcdSet8Ex,     PcdSet16Ex,      PcdSet32Ex,        PcdSet64Ex,
                                 PcdSetPtrEx,   PcdSetBoolEx,  PcdCallbackOnSet, PcdCancelCallback, PcdGetNextToken,
                                 PcdGetNextTokenSpace};
    // The same database by token space alone, and the mark that its local
    // token numbers are the system's.
    gEfiPcdProtocol = (EFI_PCD_PROTOCOL *)I.CoreAlloc(sizeof(EFI_PCD_PROTOCOL));
    *gEfiPcdProtocol = EFI_PCD_PROTOCOL{PcdSetSku,    PcdGet8Ex,    PcdGet16Ex,      PcdGet32Ex,        PcdGet64Ex,
                                        PcdGetPtrEx,  PcdGetBoolEx, PcdGetSizeEx,    PcdSet8Ex,         PcdSet16Ex,
                                        PcdSet32Ex,   PcdSet64Ex,   PcdSetPtrEx,     PcdSetBoolEx,      PcdCallbackOnSet,
                                        PcdCancelCallback,          PcdGetNextToken, PcdGetNextTokenSpace};
    EFI_HANDLE H = nullptr;
    // The last entry is a marker without an interface: its presence on the handle is the message,
    // so a null pointer is enough.
    Core.InstallMultiple(&H, {{&gPcdProtocolGuid, gPcdProtocol},
                              {&gEfiPcdProtocolGuid, gEfiPcdProtocol},
                              {&gSystemPcdDatabaseProtocolGuid, nullptr}});
  }
}

// Records the code, traces it and then passes it to the registered handlers. Recording comes
// first, so a code is kept even if no handler is registered or it is reported from within one.
EFI_STATUS DxeCore::ReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                     CONST EFI_GUID *CallerId, CONST EFI_STATUS_CODE_DATA *Data) {
  Impl &I = *mImpl;
  // The caller's GUIDs are copied and their presence is stored in separate flags, so an absent
  // GUID can be told from one that is all zero.
  StatusCodeRecord R{Type, Value, Instance, CallerId != nullptr, CallerId ? *CallerId : EFI_GUID{},
                     Data != nullptr, Data ? Data->Type : EFI_GUID{}, {}};
  // The payload begins HeaderSize bytes into the structure, and Size counts the payload alone.
  // With a header of 20 bytes and a Size of 8, bytes 20 to 27 are copied. A header size below the
  // structure's own leaves the payload empty.
  if (Data != nullptr && Data->HeaderSize >= sizeof(EFI_STATUS_CODE_DATA)) {
    const UINT8 *P = (const UINT8 *)Data + Data->HeaderSize;
    R.Data.assign(P, P + Data->Size);
  }
  mStatusCodes.push_back(std::move(R));
  HostTraceStatusCode(Type, Value, Instance, CallerId);
  // Handlers see every code once; a code reported from inside a handler is only recorded.
  if (I.InReport) return EFI_SUCCESS;
  I.InReport = true;
  // Iterates over a copy, so a handler may register or unregister callbacks without upsetting the
  // loop. Such a change takes effect with the next code; a callback removed during this one can
  // still be called.
  for (auto [F, Tpl] : std::vector<std::pair<VOID *, EFI_TPL>>(I.RscHandlers))
    ((EFI_RSC_HANDLER_CALLBACK)F)(Type, Value, Instance, const_cast<EFI_GUID *>(CallerId),
                                  const_cast<EFI_STATUS_CODE_DATA *>(Data));
  I.InReport = false;
  return EFI_SUCCESS;
}

}  // namespace Host
