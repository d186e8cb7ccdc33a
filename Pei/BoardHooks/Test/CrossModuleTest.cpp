// Both board-hook images loaded into one boot, as a board's firmware volume
// dispatches them: the order their hooks run in over the shared list, and the
// golden PCD-write list of every board case.
//
// Golden lists live in Golden/<case>.txt; QX_REGENERATE_GOLDEN=1 rewrites them
// instead of comparing. Lines whose value comes from the synthetic board rows
// (not from the board firmware's own figures) end in " # synthetic".
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#include "BoardHooksFixture.h"
#include "EarlyBoardData.h"
#include "LateBoardData.h"

#include <Image.h>

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

namespace {

// Pairs a tag constant's value with its own spelling, so the name printed in a golden list follows
// the identifier. Renaming a constant therefore changes golden text even when its value stays the
// same.
#define N(Tag) {Tag, #Tag}
const std::map<UINT16, const char *> &TagNames() {
  static const std::map<UINT16, const char *> Names = {
    N(TagCommonE), N(TagCommonF), N(TagCommonA), N(TagCommonB), N(TagC40), N(TagD40), N(TagC41), N(TagD41),
    N(TagC42), N(TagD42), N(TagC43), N(TagD43), N(TagC46), N(TagD46), N(TagC50), N(TagD50), N(TagC58),
    N(TagD58), N(TagA02), N(TagB02), N(TagA0A), N(TagB0A), N(TagB20), N(TagA55), N(TagB55), N(TagG), N(TagH),
    N(TagI), N(TagJ), N(TagA04), N(TagB04), N(TagA14), N(TagB14), N(TagA05), N(TagB05), N(TagA0B), N(TagB0B),
    N(TagA1B), N(TagB1B), N(TagA0C), N(TagB0C), N(TagC44), N(TagD44), N(TagC45), N(TagD45), N(TagExtra45),
    N(TagC48), N(TagD48), N(TagG44), N(TagH44), N(TagG48), N(TagH48), N(TagI48), N(TagJ48),
    N(LGpioDefault), N(LGpio08), N(LGpio09), N(LGpio0A), N(LGpio20), N(LGpio21), N(LGpio40), N(LGpio40b),
    N(LGpio41), N(LGpio42), N(LGpio42b), N(LGpio42r68), N(LGpio42Other), N(LGpio49), N(LGpio50), N(LGpio58),
    N(LGpio61), N(LGpio62), N(LGpio73), N(LTable37), N(LTable52), N(LGpio04), N(LGpio04b), N(LGpio04b60),
    N(LTable37_04), N(LTable37_04r60), N(LTable296), N(LSmall54), N(LSmall56), N(LSmall59), N(LSmall61),
    N(LGpio0B), N(LGpio0Bb), N(LGpio07b), N(LTable37_32), N(LSmall61_0B), N(LTable58), N(LSmall59_0B),
    N(LGpio03b), N(LTable37_36), N(LGpio64b), N(LGpio44r6), N(LGpio44), N(LVerb62), N(LVerb68), N(LVerb156),
    N(LVerb156b), N(LVerb72), N(LVerb244), N(LVerb780), N(LVerb60), N(LVerbFixed62), N(LVerbFixed68a),
    N(LVerbFixed68b), N(LVerbCpuA), N(LVerbCpuB), N(LVerb152), N(LVerb05a), N(LVerb05b), N(LVerb68_0B),
    N(LVerb0Ca), N(LVerb0Cb), N(LVerb164), N(LVerb48a), N(LVerb48b),
  };
  return Names;
}
#undef N

// Prints bytes in memory order, two lowercase digits each, so on a little-endian host a UINT16 of
// 0x10EC reads "ec10". A size of 0 gives an empty string.
std::string Hex(const void *Data, size_t Size) {
  std::string S;
  char Buf[4];
  for (size_t I = 0; I < Size; I++) {
    std::snprintf(Buf, sizeof(Buf), "%02x", static_cast<const UINT8 *>(Data)[I]);
    S += Buf;
  }
  return S;
}

// A tag missing from the map still gets a stable label, padded to at least three hex digits: 0x1A
// becomes "tag01A".
std::string TagName(UINT16 Tag) {
  auto It = TagNames().find(Tag);
  if (It != TagNames().end()) return It->second;
  char Buf[16];
  std::snprintf(Buf, sizeof(Buf), "tag%03X", Tag);
  return Buf;
}

// Under the address sanitizer, memory past a global array is poisoned; the
// row count below stops there instead of reading it.
bool RowReadable(const BOARD_GPIO_PAD_ENTRY *Row) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer call returns the first poisoned address in the range, or null when there is
  // none, so a row counts as readable only if every byte of it is.
  return __asan_region_is_poisoned(const_cast<BOARD_GPIO_PAD_ENTRY *>(Row), sizeof(*Row)) == nullptr;
#else
  (void)Row;
  // With no sanitizer there is no bound to ask for, and the row count then ends on the pattern
  // check or its limit of 1024.
  return true;
#endif
}

// A table by what it holds: synthetic verb tables carry their tag in the first
// verb, synthetic GPIO tables in configuration word 1 of every row.
std::string DescribeTable(const void *Table) {
  // The table's kind is not recorded in the PCD write, so the same address is tried as a verb
  // table first and as GPIO rows second. The caller must rule out NULL, because the header is read
  // at once.
  const auto *Header = static_cast<const HDA_VERB_TABLE_HEADER *>(Table);
  const auto *FirstVerb = reinterpret_cast<const UINT32 *>(Header + 1);
  // Both marks must match before the memory is taken for a verb table: the 0xFFFF in the header,
  // and the synthetic mark in the top byte of the verb right after it. The tag is that verb's low
  // 16 bits.
  if (Header->Reserved == 0xFFFF && (*FirstVerb & 0xFF000000u) == kSyntheticMark) {
    return "table " + TagName(static_cast<UINT16>(*FirstVerb & 0xFFFF)) + " count " +
           std::to_string(Header->VerbCount) + " header " + Hex(Header, sizeof(*Header));
  }
  const auto *Rows = static_cast<const BOARD_GPIO_PAD_ENTRY *>(Table);
  if ((Rows[0].Dw1 & 0xFF000000u) == kSyntheticMark) {
    // Configuration word 1 packs the mark into the top byte, the tag into bits 12-23 and the row's
    // index into the low 12 bits. With tag 0x045, row 2 holds the mark plus 0x45002, and the shift
    // and mask give 0x045 back.
    UINT16 Tag = static_cast<UINT16>((Rows[0].Dw1 >> 12) & 0xFFF);
    // Each row has to carry its own index, so a neighbouring table that restarts at index 0 ends
    // the count even if it has the same tag. The limit of 1024 keeps the index inside its 12 bits,
    // clear of the tag.
    UINTN Count = 0;
    // The table's length is not known here: count rows while they carry the
    // synthetic pattern, and never step onto memory past the module's array.
    while (Count < 1024 && RowReadable(&Rows[Count]) &&
           Rows[Count].Dw1 == (kSyntheticMark | (UINT32(Tag) << 12) | Count)) {
      Count++;
    }
    return "table " + TagName(Tag) + " count " + std::to_string(Count) + " header " + Hex(&Rows[0], sizeof(Rows[0]));
  }
  // Neither pattern matched, so there is no tag or length to report, only the first eight bytes.
  return "table unknown header " + Hex(Table, 8);
}

// The module a loaded copy belongs to (a copy's file has no name of its own).
std::string ModuleOf(const void *Code, const char *File) {
  // The loader's own record of the image wins. The file name's stem serves only code the loader
  // has no name for.
  const std::string Name = Host::LoadedImageNameAt(Code);
  return Name.empty() ? std::filesystem::path(File).stem().string() : Name;
}

// The image a code address lies in.
std::string CodeOwner(UINT64 Address) {
  if (Address == 0) return "0";
  Dl_info Info = {};
  // Only the low 32 bits are used for the lookup. If the stored value has higher bits set, the
  // result says so below instead of hiding them.
  void *Code = Addr32ToPtr(static_cast<UINT32>(Address));
  if (Code == nullptr || dladdr(Code, &Info) == 0 || Info.dli_fname == nullptr) return "code ?";
  return "code in " + ModuleOf(Code, Info.dli_fname) +
         (Address >> 32 ? " high half set" : "");
}

// The names are at most four characters long, which the "%-4s" column in Render relies on to keep
// the values aligned.
const char *KindName(Host::PcdDatabase::Kind K) {
  switch (K) {
    case Host::PcdDatabase::Kind::Uint8: return "u8";
    case Host::PcdDatabase::Kind::Uint16: return "u16";
    case Host::PcdDatabase::Kind::Uint32: return "u32";
    case Host::PcdDatabase::Kind::Uint64: return "u64";
    case Host::PcdDatabase::Kind::Bool: return "bool";
    default: return "ptr";
  }
}

// Token-level provenance: port descriptors, port map entries and per-board
// lane bytes (9 is the default every board gets) come from synthetic rows,
// as does board value 119 and every row of a table.
bool SyntheticScalar(UINTN Token, UINT64 Value) {
  if (Token >= PCD_PORT_DESCRIPTOR_FIRST && Token < PCD_PORT_DESCRIPTOR_FIRST + 3 * PCD_PORT_DESCRIPTOR_COUNT) return true;
  if (Token >= PCD_PORT_MAP_FIRST && Token < PCD_PORT_MAP_FIRST + PCD_PORT_MAP_ENTRIES) return true;
  // A lane byte of 9 is the common default and stays unmarked, while a lane byte with another
  // value comes from a board's synthetic row.
  if (Token >= PCD_LANE_BYTE_FIRST && Token < PCD_LANE_BYTE_FIRST + PCD_LANE_BYTE_COUNT) return Value != 9;
  return Token == PCD_BOARD_SELECTOR;
}

// One line per write: token, type, value, then the status if the write was refused, then the
// synthetic mark. Addresses differ from load to load, so tables, code and the hook list are
// described by content or owner and not by number; otherwise no golden list would match twice.
std::string Render(const Host::PcdDatabase::WriteRecord &W) {
  char Head[48];
  // Fixed columns keep the lists easy to compare: token 30 of type u8 starts its line as " 30 u8
  // ".
  std::snprintf(Head, sizeof(Head), "%3u %-4s ", static_cast<unsigned>(W.Token), KindName(W.Type));
  std::string Line = Head;
  bool Synthetic = false;
  if (W.Type == Host::PcdDatabase::Kind::Pointer) {
    VOID *Table = nullptr;
    // A pointer token's payload of exactly pointer size is taken as a table address and followed.
    // Another size is dumped as plain bytes.
    if (W.Bytes.size() == sizeof(Table)) {
      std::memcpy(&Table, W.Bytes.data(), sizeof(Table));
      Line += Table == nullptr ? "NULL" : DescribeTable(Table);
      // A NULL table is the firmware's own choice, not a synthetic row, so it goes unmarked.
      Synthetic = Table != nullptr;
    } else {
      Line += "bytes " + Hex(W.Bytes.data(), W.Bytes.size());
    }
  } else if (W.Token == PCD_EARLY_BOARD_HOOK_DISPATCHER || W.Token == PCD_LATE_BOARD_HOOK_DISPATCHER ||
             W.Token == PCD_LATE_CALLBACK) {
    Line += CodeOwner(W.Value);
  } else if (W.Token == PCD_BOARD_HOOK_TABLE_LIST) {
    Line += W.Value == 0 ? "0" : "list";
  } else {
    char Buf[24];
    std::snprintf(Buf, sizeof(Buf), "0x%llX", static_cast<unsigned long long>(W.Value));
    Line += Buf;
    Synthetic = SyntheticScalar(W.Token, W.Value);
  }
  // A refused write stays in the list with its status, so a wrong type or size shows up as a
  // golden difference.
  if (W.Status != EFI_SUCCESS) {
    char Buf[32];
    std::snprintf(Buf, sizeof(Buf), " refused 0x%llX", static_cast<unsigned long long>(W.Status));
    Line += Buf;
  }
  if (Synthetic) Line += " # synthetic";
  return Line;
}

// Holds both images as separately loaded modules, so that each has its own code and its hooks can
// be told apart by the image their address lies in.
class BothModules : public BoardHooksFixture {
 protected:
  // The images go before the base class destroys the PEI core, since their code ran against it.
  void TearDown() override {
    Unload();
    BoardHooksFixture::TearDown();
  }
  // Drops earlier copies first, so each golden case starts from newly loaded images. This matters
  // when cases switch hub profile, because the hub library keeps the generation it found for the
  // life of its load.
  void Load() {
    Unload();
    Host::FirmwareVolume Volume = Host::FirmwareVolume::FromFolder(QX_IMAGE_DIR);
    for (auto [Name, Image] : {std::pair{"BoardHooksEarlyPei", &EarlyImage}, std::pair{"BoardHooksLatePei", &LateImage}}) {
      const Host::ModuleDescriptor *D = Volume.FindByName(Name);
      ASSERT_NE(D, nullptr) << Name;
      std::string Error;
      ASSERT_EQ(Host::LoadImage(*D, *Image, &Error), EFI_SUCCESS) << Error;
    }
  }
  void Unload() {
    EarlyImage.reset();
    LateImage.reset();
  }
  // Goes through the same RunEntry path as a linked-in entry point. The image must have been
  // loaded, as the pointer is used unchecked.
  void RunImage(const std::unique_ptr<Host::LoadedImage> &Image) {
    RunEntry(Image->EntryAs<EFI_STATUS(EFIAPI *)(EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **)>());
  }
  std::unique_ptr<Host::LoadedImage> EarlyImage, LateImage;
};

// ---- hook order --------------------------------------------------------------
// Every registered hook is swapped for a recorder that notes (slot, entry)
// and calls the original.
constexpr int kMaxEntries = 8;
// These are globals because a hook is a plain function pointer and has no place for captured
// state.
std::vector<std::pair<int, int>> gCalls;
// Indexed by slot, then by entry within the slot's table. A cell must be filled before the
// recorder for that position can run.
BOARD_HOOK gOriginal[BOARD_HOOK_TABLE_SLOTS][kMaxEntries];

// A hook receives only the context, so the position has to be part of the function itself: each
// slot and entry pair gets its own instantiation.
template <int Slot, int Entry>
EFI_STATUS EFIAPI Recorder(VOID *Context) {
  gCalls.emplace_back(Slot, Entry);
  return gOriginal[Slot][Entry](Context);
}

template <int... I>
constexpr std::array<BOARD_HOOK, sizeof...(I)> MakeRecorders(std::integer_sequence<int, I...>) {
  // Flattens the two indices into one: with eight entries per slot, I = 17 is slot 2, entry 1.
  // Readers of kRecorders must use the same slot * kMaxEntries + entry formula.
  return {Recorder<I / kMaxEntries, I % kMaxEntries>...};
}
const auto kRecorders = MakeRecorders(std::make_integer_sequence<int, BOARD_HOOK_TABLE_SLOTS * kMaxEntries>());

std::string Owner(const void *Code) {
  Dl_info Info = {};
  if (dladdr(Code, &Info) == 0 || Info.dli_fname == nullptr) return "?";
  return ModuleOf(Code, Info.dli_fname);
}

// Runs both entries before either dispatch, so the tables of both modules sit on one list, then
// swaps the hooks for recorders and checks the calls made by a single dispatch.
TEST_F(BothModules, HooksRunInSlotOrderAcrossBothModulesTables) {
  Boot("default", BOARD_ID_RECORD{0x04, 0});
  Load();
  RunImage(EarlyImage);
  RunImage(LateImage);
  auto *List = static_cast<BOARD_HOOK_TABLE_LIST *>(Addr32ToPtr(static_cast<UINT32>(Value(PCD_BOARD_HOOK_TABLE_LIST))));
  ASSERT_NE(List, nullptr);

  // Slot 0 and the appended slots 2-7 belong to the early module, slot 1 and 8-13 to the late one.
  std::vector<std::string> Owners;
  // The list will point into these copies, so they must outlive the dispatches below. The outer
  // vector is sized up front, and an inner vector's address is taken only once it is full, after
  // which nothing can move it.
  std::vector<std::vector<BOARD_HOOK_ENTRY>> Copies(BOARD_HOOK_TABLE_SLOTS);
  for (int Slot = 0; Slot < int(BOARD_HOOK_TABLE_SLOTS); Slot++) {
    if (List->Table[Slot] == 0) {
      Owners.push_back("-");
      continue;
    }
    auto *Table = static_cast<BOARD_HOOK_ENTRY *>(Addr32ToPtr(List->Table[Slot]));
    Owners.push_back(Owner(Addr32ToPtr(Table[0].Hook)));
    for (int E = 0; E < kMaxEntries; E++) {
      Copies[Slot].push_back(Table[E]);
      // A table ends at an entry whose board id and hook are both zero. That entry is copied
      // before the break, so the copy is terminated as well.
      if (Table[E].BoardId == 0 && Table[E].Hook == 0) break;
      // Leaves room for the terminator: a table may hold up to seven hooks, and an eighth entry
      // that is not the end fails here.
      ASSERT_LT(E + 1, kMaxEntries);
      gOriginal[Slot][E] = reinterpret_cast<BOARD_HOOK>(Addr32ToPtr(Table[E].Hook));
      EXPECT_EQ(Owner(reinterpret_cast<const void *>(gOriginal[Slot][E])), Owners.back()) << "slot " << Slot;
      Copies[Slot][E].Hook = PtrToAddr32(reinterpret_cast<const void *>(kRecorders[Slot * kMaxEntries + E]));
    }
    // Redirects the list and leaves the module's own table untouched.
    List->Table[Slot] = PtrToAddr32(Copies[Slot].data());
  }
  const std::string E = "BoardHooksEarlyPei", L = "BoardHooksLatePei";
  EXPECT_EQ(Owners, (std::vector<std::string>{E, L, E, E, E, E, E, E, L, L, L, L, L, L, "-", "-"}));

  // Board 0x04: both any-board hooks (slots 0, 1), then each module's table
  // holding 0x04 (slots 2 and 8), in slot order, whatever module owns it.
  gCalls.clear();
  EXPECT_EQ(Dispatch(PCD_EARLY_BOARD_HOOK_DISPATCHER, Context), EFI_SUCCESS);
  EXPECT_EQ(gCalls, (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {8, 0}}));
  EXPECT_EQ(Value(PCD_BOARD_HOOK_TABLE_LIST), 0u) << "the early dispatcher clears the list";

  // Both dispatchers now find no list: success, nothing run, nothing written.
  gCalls.clear();
  // Discards the first dispatch's records, so anything found below was written by the next two
  // calls.
  Pcd().ClearWrites();
  EXPECT_EQ(Dispatch(PCD_EARLY_BOARD_HOOK_DISPATCHER, Context), EFI_SUCCESS);
  EXPECT_EQ(Dispatch(PCD_LATE_BOARD_HOOK_DISPATCHER, Context), EFI_SUCCESS);
  EXPECT_TRUE(gCalls.empty());
  EXPECT_TRUE(Pcd().Writes().empty());
}

// ---- golden PCD-write lists --------------------------------------------------
struct GoldenCase {
  // Serves as trace label and golden file name. It does not own its text; GoldenCases keeps the
  // string alive.
  const char *Name;
  const char *Profile;
  std::optional<BOARD_ID_RECORD> Board;  // none: no record, any board
  EFI_BOOT_MODE Mode;
  // Pairs of byte offset and value. Bytes not named here are zero in the variable.
  std::optional<std::vector<std::pair<UINTN, UINT8>>> Setup;  // none: no "Setup" variable
  UINT8 Context[8];
};

constexpr EFI_BOOT_MODE kFull = BOOT_WITH_FULL_CONFIGURATION;
constexpr EFI_BOOT_MODE kS3 = BOOT_ON_S3_RESUME;
// The same bytes as the fixture's default context. Being a macro, it can stand as a braced
// initializer for the array parameter of Add.
#define CTX {0, 0, 2, 0, 1, 1, 0, 0}
#define BOARD(Id, Rev) BOARD_ID_RECORD{Id, Rev}

// Builds 141 cases: 48 boards, counting the absent record, under two profiles, 13 revisions, two
// contexts, and 30 mixes of boot mode and "Setup". A second call clears the shared names and so
// invalidates the cases of the first.
std::vector<GoldenCase> GoldenCases() {
  std::vector<GoldenCase> Cases;
  const UINT16 Boards[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0F, 0x10,
                           0x13, 0x14, 0x1A, 0x1B, 0x20, 0x21, 0x23, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46,
                           0x48, 0x49, 0x50, 0x51, 0x54, 0x55, 0x56, 0x57, 0x58, 0x60, 0x61, 0x62, 0x64, 0x66,
                           0x67, 0x69, 0x6F, 0x73, 0x74};
  static std::vector<std::string> Names;
  Names.clear();
  // Cases point into these strings, and a short string keeps its characters inside the object.
  // Reserving past the 141 names used stops the vector from reallocating and leaving those
  // pointers dangling; raise this before adding more than 256 cases.
  Names.reserve(256);
  auto Add = [&](std::string Name, const char *Profile, std::optional<BOARD_ID_RECORD> Board, EFI_BOOT_MODE Mode,
                 std::optional<std::vector<std::pair<UINTN, UINT8>>> Setup, std::array<UINT8, 8> Ctx) {
    Names.push_back(std::move(Name));
    GoldenCase C{Names.back().c_str(), Profile, Board, Mode, std::move(Setup), {}};
    std::memcpy(C.Context, Ctx.data(), 8);
    Cases.push_back(std::move(C));
  };
  char Buf[64];
  for (const char *Profile : {"default", "lowpower"}) {
    std::snprintf(Buf, sizeof(Buf), "any-%s", Profile);
    Add(Buf, Profile, std::nullopt, kFull, std::nullopt, CTX);
    for (UINT16 Id : Boards) {
      std::snprintf(Buf, sizeof(Buf), "board%02X-%s", Id, Profile);
      Add(Buf, Profile, BOARD(Id, 0), kFull, std::nullopt, CTX);
    }
  }
  // Revisions and context bytes the hooks branch on.
  struct { UINT16 Id, Rev; } const Revisions[] = {
      {0x04, 0x60}, {0x07, 0x03}, {0x07, 0x07}, {0x0B, 0x13}, {0x0B, 0x0B}, {0x1B, 0x1B}, {0x42, 0x68},
      {0x44, 0x06}, {0x40, 0x64}, {0x40, 0x66}, {0x40, 0x70}, {0x03, 0x03}, {0x13, 0x13}};
  for (auto R : Revisions) {
    std::snprintf(Buf, sizeof(Buf), "board%02X-rev%02X", R.Id, R.Rev);
    Add(Buf, "default", BOARD(R.Id, R.Rev), kFull, std::nullopt, CTX);
  }
  // Differs from the usual context in three places: byte 2 drops from 2 to 1, and bytes 4 and 5
  // are cleared.
  Add("board04-context-lane1-noport4", "default", BOARD(0x04, 0), kFull, std::nullopt, {0, 0, 1, 0, 0, 0, 0, 0});
  Add("any-context-nolanes", "default", std::nullopt, kFull, std::nullopt, {0, 0, 0, 0, 0, 0, 0, 0});
  // Boot mode and "Setup".
  const std::vector<std::pair<UINTN, UINT8>> SetupOff = {{0x2C4, 0}, {0x2C5, 0}, {0x4B8, 0}, {0x524, 0}};
  // Covers the same four offsets as SetupOff, so each pair of on and off cases differs only in
  // these bytes.
  const std::vector<std::pair<UINTN, UINT8>> SetupOn = {{0x2C4, 1}, {0x2C5, 1}, {0x4B8, 1}, {0x524, 1}};
  for (const char *Profile : {"default", "lowpower"}) {
    for (UINT16 Id : {UINT16(0x07), UINT16(0x20), UINT16(BOARD_ID_ANY)}) {
      // Board 0x07 is run at revision 7, where the write of token 58 depends on boot mode and
      // "Setup".
      UINT16 Rev = Id == 0x07 ? 0x07 : 0;
      // Any board is expressed by having no board-id record at all, not by a record that holds
      // BOARD_ID_ANY.
      std::optional<BOARD_ID_RECORD> B = Id == BOARD_ID_ANY ? std::nullopt : std::optional(BOARD(Id, Rev));
      const char *IdName = Id == BOARD_ID_ANY ? "any" : Id == 0x07 ? "board07-rev07" : "board20";
      // A null Setup leaves the variable out, which differs from "setup-off", where it exists and
      // its bytes are zero.
      struct { const char *Tag; EFI_BOOT_MODE Mode; const std::vector<std::pair<UINTN, UINT8>> *Setup; } const V[] = {
          {"s3-nosetup", kS3, nullptr}, {"s3-setup-off", kS3, &SetupOff}, {"s3-setup-on", kS3, &SetupOn},
          {"setup-off", kFull, &SetupOff}, {"setup-on", kFull, &SetupOn}};
      for (auto X : V) {
        std::snprintf(Buf, sizeof(Buf), "%s-%s-%s", IdName, Profile, X.Tag);
        Add(Buf, Profile, B, X.Mode, X.Setup ? std::optional(*X.Setup) : std::nullopt, CTX);
      }
    }
  }
  return Cases;
}

std::filesystem::path GoldenPath(const char *Name) {
  return std::filesystem::path(BOARD_HOOKS_GOLDEN_DIR) / (std::string(Name) + ".txt");
}

TEST_F(BothModules, PcdWritesMatchTheGoldenLists) {
  const char *Regenerate = std::getenv("QX_REGENERATE_GOLDEN");
  // Only the exact value "1" rewrites; any other value still compares.
  bool Rewrite = Regenerate != nullptr && std::string(Regenerate) == "1";
  for (const GoldenCase &C : GoldenCases()) {
    SCOPED_TRACE(C.Name);
    Boot(C.Profile, C.Board, C.Mode);
    if (C.Setup) {
      // The variable has to be put after Boot, which creates a new machine, and before the images
      // run.
      std::vector<UINT8> Bytes(SETUP_VARIABLE_SIZE, 0);
      for (auto [Offset, V] : *C.Setup) Bytes[Offset] = V;
      SetSetup(std::move(Bytes));
    }
    Load();
    // Hooks get a writable pointer to the fixture's buffer, so it is refilled for each case.
    std::memcpy(Context, C.Context, sizeof(Context));
    std::ostringstream Out;
    Out << "# " << C.Name << ": profile " << C.Profile << ", board ";
    if (C.Board) {
      char Buf[32];
      std::snprintf(Buf, sizeof(Buf), "0x%02X rev 0x%02X", C.Board->BoardId, C.Board->BoardRevision);
      Out << Buf;
    } else {
      Out << "record absent";
    }
    Out << ", mode " << (C.Mode == kS3 ? "S3" : "full") << ", Setup " << (C.Setup ? "present" : "absent")
        << ", context " << Hex(C.Context, 8) << "\n";
    // Clearing the log first gives each step only its own writes. Rendering happens at once, while
    // the images that hold the tables and code are still loaded.
    auto Section = [&](const char *Title, std::function<EFI_STATUS()> Step) {
      Pcd().ClearWrites();
      EFI_STATUS Status = Step();
      Out << "## " << Title << " -> 0x" << std::hex << Status << std::dec << "\n";
      for (const auto &W : Pcd().Writes()) Out << Render(W) << "\n";
    };
    // The order a board's silicon code runs them in: the early module and its
    // dispatch, then the late module and its dispatch.
    Section("early entry", [&] { RunImage(EarlyImage); return EFI_SUCCESS; });
    // This dispatch clears the list before the late module registers, so unlike in the order test
    // the late dispatch does not run the early module's hooks again.
    Section("early dispatch", [&] { return Dispatch(PCD_EARLY_BOARD_HOOK_DISPATCHER, Context); });
    // RunEntry hands back no status, so the headings of both entry steps read 0x0 by construction
    // and only their writes carry information.
    Section("late entry", [&] { RunImage(LateImage); return EFI_SUCCESS; });
    Section("late dispatch", [&] { return Dispatch(PCD_LATE_BOARD_HOOK_DISPATCHER, Context); });
    Unload();

    std::filesystem::path Path = GoldenPath(C.Name);
    if (Rewrite) {
      std::ofstream(Path) << Out.str();
      // A rewriting run compares nothing; run again without the variable to check the result.
      continue;
    }
    std::ifstream In(Path);
    // A missing file ends the whole test, while the mismatch check below lets the loop go on, so
    // one run reports every case that differs.
    ASSERT_TRUE(In.good()) << "missing " << Path << " (QX_REGENERATE_GOLDEN=1 writes it)";
    std::stringstream Golden;
    Golden << In.rdbuf();
    EXPECT_EQ(Out.str(), Golden.str()) << "golden list " << Path;
  }
}

}  // namespace
