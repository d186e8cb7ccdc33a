// The factory data and the firmware build record: variables and flash bytes
// that the factory, setup or any program may have left in any shape. The
// platform identity driver turns them into SMBIOS records that the operating
// system parses in turn, so each record it adds must be well formed whatever
// it read: the lengths its type and the declared version give, every string
// it refers to present, and the strings area ended by its two NULs.
//
// Every pool buffer the driver gets has a guard after it, so that a read past
// a variable's bytes (or past a record image) is caught.
//
// Input: flags (bit 0 UUID generator, bit 1 the generator fails, bit 2 setup's
// dynamic strings, bit 3 the write-back of QX_MUD fails, bit 4 erased build
// record, bit 5 no HII database, bit 6 no SMBIOS protocol, bit 7 flash size
// token absent), the pool allocation to fail (0: none), the board id (2),
// the flash size (4), the SMBIOS version (major, minor), the build record
// (30 bytes), then FactoryConfig, QX_MUD, BuildId and QX_TAGS, each a size
// (2 bytes, modulo 1001; 0: absent) and its bytes.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include <PeiCore.h>

#include "IdentityServices.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

namespace {

constexpr size_t kMaxVariable = 1000;  // four of them still fit libFuzzer's default input length

// ---- pool buffers with a guard after them ----

struct Guarded {
  EFI_ALLOCATE_POOL Allocate = nullptr;
  EFI_FREE_POOL Free = nullptr;
  std::map<uintptr_t, std::pair<size_t, size_t>> Live;  // buffer -> guard offset, guard bytes
  uint32_t Calls = 0;
  uint32_t FailAt = 0;
  uint32_t Failed = 0;
} gPool;

EFI_STATUS EFIAPI GuardedAllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID **Buffer) {
  if (++gPool.Calls == gPool.FailAt) {
    gPool.Failed++;
    if (Buffer != nullptr) *Buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  if (Buffer == nullptr || Size > (1u << 24)) return gPool.Allocate(Type, Size, Buffer);
  size_t Rounded = (Size + 7) & ~size_t(7);
  size_t GuardBytes = Rounded - Size + 16;
  EFI_STATUS Status = gPool.Allocate(Type, Size + GuardBytes, Buffer);
  if (EFI_ERROR(Status)) return Status;
  uint8_t *Start = static_cast<uint8_t *>(*Buffer);
  Fuzz::Poison(Start + Size, GuardBytes);
  gPool.Live[uintptr_t(Start)] = {Size, GuardBytes};
  return Status;
}

EFI_STATUS EFIAPI GuardedFreePool(VOID *Buffer) {
  auto It = gPool.Live.find(uintptr_t(Buffer));
  if (It != gPool.Live.end()) {
    Fuzz::Unpoison(static_cast<uint8_t *>(Buffer) + It->second.first, It->second.second);
    gPool.Live.erase(It);
  }
  return gPool.Free(Buffer);
}

void ReleaseGuards() {
  for (const auto &[Address, Guard] : gPool.Live) {
    Fuzz::Unpoison(reinterpret_cast<uint8_t *>(Address) + Guard.first, Guard.second);
  }
  gPool.Live.clear();
}

// ---- the records as the operating system reads them ----

struct Record {
  std::vector<uint8_t> Formatted;
  std::vector<std::string> Strings;
};

// Parses the table, checking every record as it goes.
std::vector<Record> ParseChecked(const std::vector<uint8_t> &Table) {
  std::vector<Record> Out;
  size_t At = 0;
  for (;;) {
    Fuzz::Expect(At + 4 <= Table.size(), "the table ends inside a record header");
    uint8_t Length = Table[At + 1];
    Fuzz::Expect(Length >= 4 && At + Length + 2 <= Table.size(), "a record's length runs past the table");
    Record R;
    R.Formatted.assign(Table.begin() + At, Table.begin() + At + Length);
    size_t S = At + Length;
    if (Table[S] == 0) {
      Fuzz::Expect(Table[S + 1] == 0, "a record without strings is not ended by two NULs");
      S += 2;
    } else {
      while (Table[S] != 0) {
        size_t End = S;
        while (End < Table.size() && Table[End] != 0) End++;
        Fuzz::Expect(End < Table.size(), "a string runs past the table");
        R.Strings.emplace_back(reinterpret_cast<const char *>(&Table[S]), End - S);
        S = End + 1;
        Fuzz::Expect(S < Table.size(), "a strings area is not ended by two NULs");
      }
      S++;
    }
    bool Last = R.Formatted[0] == SMBIOS_TYPE_END_OF_TABLE;
    Out.push_back(std::move(R));
    At = S;
    if (Last) break;
  }
  return Out;
}

// The string numbers of each type's formatted area.
struct Shape {
  uint8_t Type;
  std::vector<uint8_t> StringFields;
};
const Shape kShapes[] = {
    {SMBIOS_TYPE_BIOS_INFORMATION, {0x04, 0x05, 0x08}},
    {SMBIOS_TYPE_SYSTEM_INFORMATION, {0x04, 0x05, 0x06, 0x07, 0x19, 0x1A}},
    {SMBIOS_TYPE_BASEBOARD_INFORMATION, {0x04, 0x05, 0x06, 0x07, 0x08, 0x0A}},
    {SMBIOS_TYPE_SYSTEM_ENCLOSURE, {0x04, 0x06, 0x07, 0x08}},
    {SMBIOS_TYPE_OEM_STRINGS, {}},
    {SMBIOS_TYPE_BIOS_LANGUAGE_INFORMATION, {0x15}},
};

uint8_t ExpectedLength(uint8_t Type, uint16_t Version) {
  switch (Type) {
    case SMBIOS_TYPE_BIOS_INFORMATION: return Version >= 0x0301 ? 0x1A : 0x18;
    case SMBIOS_TYPE_SYSTEM_INFORMATION: return 0x1B;
    case SMBIOS_TYPE_BASEBOARD_INFORMATION: return 0x0F;
    case SMBIOS_TYPE_SYSTEM_ENCLOSURE: return Version >= 0x0207 ? 0x16 : 0x15;
    case SMBIOS_TYPE_OEM_STRINGS: return 0x05;
    case SMBIOS_TYPE_BIOS_LANGUAGE_INFORMATION: return 0x16;
    default: return 0;
  }
}

// Characters of a UCS-2 field the variable really holds (a blank stands for none).
size_t FieldLimit(const Fuzz::Bytes *Variable, size_t Offset, size_t Chars) {
  size_t Readable = 0;
  if (Variable != nullptr && Variable->size() > Offset) Readable = std::min((Variable->size() - Offset) / 2, Chars);
  return std::max<size_t>(1, std::min<size_t>(Readable, SMBIOS_STRING_MAX_LENGTH));
}

struct Given {
  uint8_t Flags = 0;
  uint16_t Version = 0;
  const Fuzz::Bytes *Mud = nullptr;   // nullptr: absent
  const Fuzz::Bytes *Tags = nullptr;
};

void CheckRecords(const std::vector<Record> &All, const Given &In, const Fuzz::Bytes &MudAfter) {
  size_t Next = 0;
  for (const Record &R : All) {
    uint8_t Type = R.Formatted[0];
    if (Type == SMBIOS_TYPE_END_OF_TABLE) break;
    // Records come in row order; one whose image could not be allocated is missing.
    while (Next < std::size(kShapes) && kShapes[Next].Type != Type) Next++;
    Fuzz::Expect(Next < std::size(kShapes), "a record of an unexpected type or order");
    if (gPool.Failed == 0) {
      Fuzz::Expect(&R - All.data() == ptrdiff_t(Next), "a record is missing");
    }
    const Shape &S = kShapes[Next++];
    Fuzz::Expect(R.Formatted[1] == ExpectedLength(Type, In.Version), "a record's length does not fit its type");
    for (const std::string &Text : R.Strings) {
      Fuzz::Expect(!Text.empty() && Text.size() <= SMBIOS_STRING_MAX_LENGTH, "a string of a bad length");
      for (char C : Text) Fuzz::Expect(C >= 0x20 && C <= 0x7E, "a string that is not printable ASCII");
    }
    for (uint8_t Field : S.StringFields) {
      if (Field >= R.Formatted.size()) continue;  // SKU of type 3 before 2.7
      Fuzz::Expect(R.Formatted[Field] <= R.Strings.size(), "a string number past the record's strings");
    }
    if (Type == SMBIOS_TYPE_OEM_STRINGS) {
      Fuzz::Expect(R.Formatted[4] == R.Strings.size(), "the OEM string count differs from the strings");
    }
    if (Type == SMBIOS_TYPE_BIOS_LANGUAGE_INFORMATION) {
      Fuzz::Expect(R.Formatted[4] == R.Strings.size() && R.Formatted[0x15] >= 1, "the language count differs");
    }
    // Strings taken from the factory data stay within the bytes stored.
    auto Within = [&](size_t Number, const Fuzz::Bytes *Variable, size_t Offset, size_t Chars) {
      if (Number == 0 || Number > R.Strings.size()) return;
      Fuzz::Expect(R.Strings[Number - 1].size() <= FieldLimit(Variable, Offset, Chars),
                   "a string longer than the field the variable holds");
    };
    if (Type == SMBIOS_TYPE_SYSTEM_INFORMATION) {
      Within(R.Formatted[5], In.Mud, offsetof(QX_MUD, ProductName), QX_MUD_PRODUCT_NAME_CHARS);
      Within(R.Formatted[7], In.Mud, offsetof(QX_MUD, SerialNumber), QX_MUD_SERIAL_NUMBER_CHARS);
      Within(R.Formatted[0x19], In.Mud, offsetof(QX_MUD, SkuNumber), QX_MUD_SKU_NUMBER_CHARS);
      Within(R.Formatted[0x1A], In.Mud, offsetof(QX_MUD, Family), QX_MUD_FAMILY_CHARS);
      // The UUID: the stored one, zero, or a new one only once it is stored.
      EFI_GUID Uuid, Zero{}, Stored{}, After{};
      std::memcpy(&Uuid, &R.Formatted[8], sizeof Uuid);
      bool Whole = In.Mud != nullptr && In.Mud->size() >= sizeof(QX_MUD);
      if (Whole) std::memcpy(&Stored, In.Mud->data() + offsetof(QX_MUD, SystemUuid), sizeof Stored);
      if (MudAfter.size() >= sizeof(QX_MUD)) {
        std::memcpy(&After, MudAfter.data() + offsetof(QX_MUD, SystemUuid), sizeof After);
      }
      bool IsZero = std::memcmp(&Uuid, &Zero, sizeof Uuid) == 0;
      bool IsStored = Whole && std::memcmp(&Uuid, &Stored, sizeof Uuid) == 0;
      bool IsKept = std::memcmp(&Uuid, &After, sizeof Uuid) == 0;
      Fuzz::Expect(IsZero || IsStored || IsKept, "a UUID in the record that is not stored");
      if (!Whole) Fuzz::Expect(IsZero, "a UUID from a QX_MUD too short to hold one");
    }
    if (Type == SMBIOS_TYPE_BASEBOARD_INFORMATION) {
      Within(R.Formatted[7], In.Mud, offsetof(QX_MUD, BoardSerialNumber), QX_MUD_BOARD_SERIAL_NUMBER_CHARS);
    }
    if (Type == SMBIOS_TYPE_SYSTEM_ENCLOSURE) {
      Within(R.Formatted[7], In.Mud, offsetof(QX_MUD, SerialNumber), QX_MUD_SERIAL_NUMBER_CHARS);
      Within(R.Formatted[8], In.Tags, offsetof(QX_TAGS, AssetTag), QX_TAGS_ASSET_TAG_CHARS);
    }
  }
}

// ---- one boot of the driver ----

Fuzz::Bytes TakeVariable(Fuzz::Reader &In, bool &Present) {
  size_t Size = In.U16() % (kMaxVariable + 1);
  Fuzz::Bytes Bytes = In.Take(Size);
  Present = Size != 0;
  if (Present) Bytes.resize(Size, 0);
  return Bytes;
}

void PutVariable(Host::Machine &M, const char16_t *Name, const EFI_GUID &Guid, const Fuzz::Bytes &Bytes) {
  M.variables().Put(Name, Guid,
                    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, Bytes);
}

void RunOne(const uint8_t *Data, size_t Size) {
  Host::Machine &M = Fuzz::OnceMachine();
  Fuzz::ClearLogs(M);
  Fuzz::Reader In(Data, Size);
  Given G;
  G.Flags = In.U8();
  uint8_t FailAt = In.U8();
  uint16_t BoardId = In.U16();
  uint32_t FlashSize = In.U32();
  uint8_t Major = In.U8(), Minor = In.U8();
  Fuzz::Bytes Build = In.Take(sizeof(FIRMWARE_BUILD_INFO));
  Build.resize(sizeof(FIRMWARE_BUILD_INFO), 0);
  bool HasConfig, HasMud, HasBuildId, HasTags;
  Fuzz::Bytes Config = TakeVariable(In, HasConfig);
  Fuzz::Bytes Mud = TakeVariable(In, HasMud);
  Fuzz::Bytes BuildId = TakeVariable(In, HasBuildId);
  Fuzz::Bytes Tags = TakeVariable(In, HasTags);
  G.Mud = HasMud ? &Mud : nullptr;
  G.Tags = HasTags ? &Tags : nullptr;

  PutVariable(M, FACTORY_CONFIG_VARIABLE_NAME, gFactoryDataVariableGuid, Config);
  PutVariable(M, QX_MUD_VARIABLE_NAME, gFactoryDataVariableGuid, Mud);
  PutVariable(M, BUILD_ID_VARIABLE_NAME, gFactoryDataVariableGuid, BuildId);
  PutVariable(M, QX_TAGS_VARIABLE_NAME, gSetupOptionsVariableGuid, Tags);
  M.variables().FailNextWrites((G.Flags & 0x08) ? 1 : 0);
  if (G.Flags & 0x10) {
    Host::FillFirmwareBuildRecord(M, 0xFF);
  } else {
    std::memcpy(M.flash().Data().data() + (FIRMWARE_BUILD_INFO_ADDRESS - M.flash().Base()), Build.data(),
                Build.size());
  }
  Host::PcdDatabase::Instance().Clear();
  Host::DefineIdentityPcds(BoardId, (G.Flags & 0x80) ? 0 : FlashSize);

  EFI_STATUS Status;
  std::vector<uint8_t> Table;
  {
    IdentityServices Services;
    Services.Start(!(G.Flags & 0x20), !(G.Flags & 0x40));
    auto &Smbios = Services.Smbios;
    if (Smbios) {
      Smbios->Protocol()->MajorVersion = Major;
      Smbios->Protocol()->MinorVersion = Minor;
    }
    G.Version = uint16_t(Major << 8 | Minor);
    if (G.Flags & 0x01) {
      Services.AddUuidGenerator();
      if (G.Flags & 0x02) Services.Uuid->Status = EFI_DEVICE_ERROR;
    }
    if (G.Flags & 0x04) Services.AddDynamicStrings();

    // The driver's pool (and only the driver's: the stand-ins are in place) is guarded.
    gPool.Allocate = gBS->AllocatePool;
    gPool.Free = gBS->FreePool;
    gPool.Calls = 0;
    gPool.Failed = 0;
    gPool.FailAt = FailAt;
    gBS->AllocatePool = GuardedAllocatePool;
    gBS->FreePool = GuardedFreePool;

    Status = PlatformIdentityEntry(Services.Core->ImageHandle(), Services.Core->SystemTable());

    gBS->AllocatePool = gPool.Allocate;
    gBS->FreePool = gPool.Free;
    ReleaseGuards();
    if (Smbios) Table = Smbios->TableBytes();
    Services.Stop();
  }
  M.variables().FailNextWrites(0);
  const Host::VariableStore::Entry *After = M.variables().Find(QX_MUD_VARIABLE_NAME, gFactoryDataVariableGuid);
  Fuzz::Bytes MudAfter = After != nullptr ? After->Data : Fuzz::Bytes();
  M.arena().Reset();

  if (G.Flags & 0x40) {
    Fuzz::Expect(Status == EFI_NOT_FOUND, "no SMBIOS protocol, yet not reported");
    return;
  }
  Fuzz::Expect(gPool.Calls != 0, "the driver's pool was not guarded");
  Fuzz::Expect(Status == EFI_SUCCESS || (gPool.Failed != 0 && Status == EFI_OUT_OF_RESOURCES),
               "the driver failed without a cause");
  CheckRecords(ParseChecked(Table), G, MudAfter);
  // The stored data changes only by its UUID.
  if (HasMud) {
    Fuzz::Expect(MudAfter.size() == Mud.size(), "QX_MUD changed size");
    for (size_t I = 0; I < Mud.size(); I++) {
      bool InUuid = I >= offsetof(QX_MUD, SystemUuid) && I < sizeof(QX_MUD);
      Fuzz::Expect(InUuid || MudAfter[I] == Mud[I], "QX_MUD changed outside its UUID");
    }
  } else {
    Fuzz::Expect(MudAfter.empty(), "QX_MUD written where none was");
  }
}

// ---- seeds: the factory data as setup writes it ----

Fuzz::Bytes BuildRecord(const char *Name, uint32_t Year, uint16_t Month, uint16_t Day, uint16_t Major, uint16_t Minor,
                        uint16_t Number) {
  FIRMWARE_BUILD_INFO Info{};
  std::memcpy(Info.Name, Name, std::min(std::strlen(Name), sizeof(Info.Name)));
  Info.Year = Year;
  Info.Month = Month;
  Info.Day = Day;
  Info.MajorVersion = Major;
  Info.MinorVersion = Minor;
  Info.BuildNumber = Number;
  Fuzz::Bytes Out(sizeof Info);
  std::memcpy(Out.data(), &Info, sizeof Info);
  return Out;
}

struct SeedSpec {
  uint8_t Flags = 0x05;
  uint8_t FailAt = 0;
  uint8_t Major = 3, Minor = 2;
  Fuzz::Bytes Build = BuildRecord("Q01", 2026, 11, 20, 2, 15, 42);
  // The factory data the unit tests start from.
  Fuzz::Bytes Config = Text16(FactoryData().FactoryConfig, FACTORY_CONFIG_VARIABLE_SIZE);
  Fuzz::Bytes Mud = MudBytes(FactoryData());
  Fuzz::Bytes BuildId = Text16(FactoryData().BuildId, BUILD_ID_VARIABLE_SIZE);
  Fuzz::Bytes Tags = TagsBytes(FactoryData().AssetTag);
  Fuzz::Bytes Encode() const {
    Fuzz::Bytes B;
    Fuzz::Put8(B, Flags);
    Fuzz::Put8(B, FailAt);
    Fuzz::Put16(B, 0x8054);
    Fuzz::Put32(B, 16u << 20);
    Fuzz::Put8(B, Major);
    Fuzz::Put8(B, Minor);
    B.insert(B.end(), Build.begin(), Build.end());
    for (const Fuzz::Bytes *V : {&Config, &Mud, &BuildId, &Tags}) {
      Fuzz::Put16(B, uint16_t(V->size()));
      B.insert(B.end(), V->begin(), V->end());
    }
    return B;
  }
};

std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Out;
  SeedSpec Full;
  Out.push_back(Full.Encode());                       // full factory data
  SeedSpec None;
  None.Config.clear();
  None.Mud.clear();
  None.BuildId.clear();
  None.Tags.clear();
  Out.push_back(None.Encode());                       // none at all
  SeedSpec Erased;
  std::memset(Erased.Mud.data() + offsetof(QX_MUD, SystemUuid), 0xFF, sizeof(EFI_GUID));
  Out.push_back(Erased.Encode());                     // erased UUID, regenerated
  Erased.Flags = 0x05 | 0x08;
  Out.push_back(Erased.Encode());                     // ... and its write-back fails
  Erased.Flags = 0x03;
  Out.push_back(Erased.Encode());                     // ... the generator fails
  SeedSpec Short;
  Short.Mud.resize(100);                              // fields cut by the variable's size
  Short.Tags.resize(7);
  Short.Config = Text16(u"X", 3);
  Out.push_back(Short.Encode());
  SeedSpec Long;
  Long.Config = Fuzz::Bytes(kMaxVariable, 'A');       // no NUL anywhere: cut to the string limit
  Long.BuildId = Fuzz::Bytes(kMaxVariable, 0x7F);
  Long.Tags = Fuzz::Bytes(sizeof(QX_TAGS), 'B');      // an asset tag longer than a string may be
  Long.Build = BuildRecord("0123456789ABCDEF", 99999, 99, 99, 65535, 65535, 65535);  // name without NUL
  Out.push_back(Long.Encode());
  SeedSpec Old;
  Old.Major = 2;
  Old.Minor = 6;                                      // shorter type 0 and 3
  Old.Flags = 0x10 | 0x80;                            // erased build record, flash size unknown
  Out.push_back(Old.Encode());
  SeedSpec Faults;
  Faults.FailAt = 3;                                  // a pool allocation fails
  Out.push_back(Faults.Encode());
  Faults.FailAt = 0;
  Faults.Flags = 0x20;                                // no HII database: no vendor name
  Out.push_back(Faults.Encode());
  Faults.Flags = 0x40;                                // no SMBIOS protocol
  Out.push_back(Faults.Encode());
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"FactoryData", RunOne, Seeds};
