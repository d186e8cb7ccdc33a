// The build's checks on the module code that test programs link
// (cmake/QxBuild.cmake runs them; a failure stops the build with the reason).
//
//   qx-module-check data <linker script> <object or archive>...
//     Every writable section of the module objects and module libraries lies
//     in the range the linker script gathers (the range a test program puts
//     back for every new machine and every reset, FreshModuleData.h): a
//     writable section the script does not name would keep a previous boot's
//     values. Sections that are not module state stay out: data the dynamic
//     loader makes read-only after relocation (.data.rel.ro*), the lists of
//     constructors and destructors (.init_array, .fini_array) and the GUID
//     constants (`inline EFI_GUID g...Guid`, 16 bytes in a section of their
//     own: writable for the interfaces that take them, never written).
//
//   qx-module-check program <linker script> <program> <module object or archive>...
//     Every writable variable with vague linkage (inline variables, statics of
//     inline functions, their guards) that the module objects given define
//     lies in the program's module data range: the linker keeps one copy of
//     each, and when test code uses it too the copy kept may be the test
//     object's, outside the range, which no reset puts back. A library member
//     counts when the program took it (one of its strong definitions is there).
//
//   qx-module-check link <linker script> -- <link command>...
//     Runs the link, then both checks above on what it links: the data check
//     on the link's module inputs (the objects and libraries the script's
//     file patterns name), the program check when the output holds the range.
//     A refused output is deleted.
//
//   qx-module-check flags <module source list> <flag>... -- <program>...
//     Every compile unit of a program that compiles a module source (the list
//     names every source of every module and library, one a line) was compiled
//     with the flags given, and with none of them undone later on its command
//     line (read from the debug information's producer record): a test that
//     compiles module code with the test's flags would run it without the
//     sanitizers.
#include <cxxabi.h>
#include <elf.h>
#include <fnmatch.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

Bytes ReadFile(const fs::path &File) {
  std::ifstream In(File, std::ios::binary);
  if (!In) throw std::runtime_error("cannot read " + File.string());
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// A bounded reader over one section's bytes.
class Cursor {
public:
  Cursor(const uint8_t *Data, size_t Size, size_t At = 0) : mData(Data), mSize(Size), mAt(At) {}
  size_t At() const { return mAt; }
  void Seek(size_t At) { mAt = At; }
  bool AtEnd() const { return mAt >= mSize; }
  void Skip(uint64_t Count) {
    Need(Count);
    mAt += Count;
  }
  uint64_t Fixed(size_t Width) {
    Need(Width);
    uint64_t Value = 0;
    for (size_t I = 0; I < Width; ++I) Value |= uint64_t(mData[mAt + I]) << (8 * I);
    mAt += Width;
    return Value;
  }
  uint8_t U8() { return uint8_t(Fixed(1)); }
  uint16_t U16() { return uint16_t(Fixed(2)); }
  uint32_t U32() { return uint32_t(Fixed(4)); }
  uint64_t Uleb() {
    uint64_t Value = 0;
    for (unsigned Shift = 0;; Shift += 7) {
      uint8_t B = U8();
      if (Shift < 64) Value |= uint64_t(B & 0x7F) << Shift;
      if ((B & 0x80) == 0) return Value;
    }
  }
  int64_t Sleb() {
    int64_t Value = 0;
    unsigned Shift = 0;
    uint8_t B;
    do {
      B = U8();
      if (Shift < 64) Value |= int64_t(B & 0x7F) << Shift;
      Shift += 7;
    } while (B & 0x80);
    if (Shift < 64 && (B & 0x40)) Value |= -(int64_t(1) << Shift);
    return Value;
  }
  std::string String() {
    size_t Start = mAt;
    while (mAt < mSize && mData[mAt] != 0) ++mAt;
    Need(1);
    std::string Out(reinterpret_cast<const char *>(mData + Start), mAt - Start);
    ++mAt;
    return Out;
  }

private:
  void Need(uint64_t Count) const {
    if (Count > mSize || mAt > mSize - Count) throw std::runtime_error("truncated debug information");
  }
  const uint8_t *mData;
  size_t mSize;
  size_t mAt;
};

// ---- ELF sections ------------------------------------------------------------------------------

struct Section {
  std::string Name;
  uint32_t Type = 0;
  uint64_t Flags = 0;
  uint64_t Addr = 0;
  uint64_t Offset = 0;
  uint64_t Size = 0;
  uint32_t Link = 0;
};

// The name at Index of a string table (Offset, Size in the file), ended by
// its NUL or by the table's end; empty past the table.
std::string NameAt(const uint8_t *Data, uint64_t Offset, uint64_t Size, uint64_t Index) {
  if (Index >= Size) return {};
  const char *Name = reinterpret_cast<const char *>(Data + Offset + Index);
  return std::string(Name, strnlen(Name, Size - Index));
}

std::vector<Section> Sections(const uint8_t *Data, size_t Size, const std::string &What) {
  if (Size < sizeof(Elf64_Ehdr) || std::memcmp(Data, ELFMAG, SELFMAG) != 0 || Data[EI_CLASS] != ELFCLASS64 ||
      Data[EI_DATA] != ELFDATA2LSB) {
    throw std::runtime_error(What + ": not a 64-bit little-endian ELF file");
  }
  Elf64_Ehdr Header;
  std::memcpy(&Header, Data, sizeof Header);
  if (Header.e_shentsize != sizeof(Elf64_Shdr) || Header.e_shoff > Size ||
      uint64_t(Header.e_shnum) * sizeof(Elf64_Shdr) > Size - Header.e_shoff || Header.e_shstrndx >= Header.e_shnum) {
    throw std::runtime_error(What + ": bad section table");
  }
  std::vector<Elf64_Shdr> Raw(Header.e_shnum);
  std::memcpy(Raw.data(), Data + Header.e_shoff, Raw.size() * sizeof(Elf64_Shdr));
  const Elf64_Shdr &Names = Raw[Header.e_shstrndx];
  if (Names.sh_offset > Size || Names.sh_size > Size - Names.sh_offset) throw std::runtime_error(What + ": bad names");
  std::vector<Section> Out;
  for (const Elf64_Shdr &S : Raw) {
    Section Item;
    Item.Name = NameAt(Data, Names.sh_offset, Names.sh_size, S.sh_name);
    Item.Type = S.sh_type;
    Item.Flags = S.sh_flags;
    Item.Addr = S.sh_addr;
    Item.Offset = S.sh_offset;
    Item.Size = S.sh_size;
    Item.Link = S.sh_link;
    if (Item.Type != SHT_NOBITS && (Item.Offset > Size || Item.Size > Size - Item.Offset)) {
      throw std::runtime_error(What + ": section " + Item.Name + " lies outside the file");
    }
    Out.push_back(std::move(Item));
  }
  return Out;
}

struct Symbol {
  std::string Name;
  uint64_t Value = 0;
  uint16_t Section = 0;  // index, SHN_UNDEF when undefined
  uint8_t Bind = 0;
  uint8_t Type = 0;
  bool Defined() const { return Section != SHN_UNDEF && Section < SHN_LORESERVE; }
};

// The static symbol table (none: empty).
std::vector<Symbol> Symbols(const uint8_t *Data, size_t Size, const std::vector<Section> &All, const std::string &What) {
  std::vector<Symbol> Out;
  for (const Section &Table : All) {
    if (Table.Type != SHT_SYMTAB) continue;
    if (Table.Link >= All.size()) throw std::runtime_error(What + ": symbol table without its names");
    const Section &Names = All[Table.Link];
    for (uint64_t At = sizeof(Elf64_Sym); At + sizeof(Elf64_Sym) <= Table.Size; At += sizeof(Elf64_Sym)) {
      Elf64_Sym Raw;
      std::memcpy(&Raw, Data + Table.Offset + At, sizeof Raw);
      Symbol Item;
      Item.Name = NameAt(Data, Names.Offset, Names.Size, Raw.st_name);
      Item.Value = Raw.st_value;
      Item.Section = Raw.st_shndx;
      Item.Bind = ELF64_ST_BIND(Raw.st_info);
      Item.Type = ELF64_ST_TYPE(Raw.st_info);
      Out.push_back(std::move(Item));
    }
  }
  (void)Size;
  return Out;
}

// Every member of a static library ("!<arch>", GNU names), with its name.
template <class Visit> void ForEachMember(const Bytes &Data, const std::string &What, Visit &&Member) {
  constexpr size_t kHeader = 60;
  std::string LongNames;
  for (size_t At = 8; At + kHeader <= Data.size();) {
    std::string Name(reinterpret_cast<const char *>(&Data[At]), 16);
    std::string SizeText(reinterpret_cast<const char *>(&Data[At + 48]), 10);
    size_t Size = std::stoull(SizeText);
    size_t Body = At + kHeader;
    if (Size > Data.size() - Body) throw std::runtime_error(What + ": truncated member");
    Name = Name.substr(0, Name.find_last_not_of(' ') + 1);
    if (Name == "//") {
      LongNames.assign(reinterpret_cast<const char *>(&Data[Body]), Size);
    } else if (Name != "/" && Name != "/SYM64/") {
      if (Name.size() > 1 && Name[0] == '/') {
        size_t Offset = std::stoull(Name.substr(1));
        Name = Offset < LongNames.size() ? LongNames.substr(Offset, LongNames.find('/', Offset) - Offset) : Name;
      } else if (!Name.empty() && Name.back() == '/') {
        Name.pop_back();
      }
      Member(&Data[Body], Size, What + "(" + Name + ")");
    }
    At = Body + Size + (Size & 1);
  }
}

bool IsArchive(const Bytes &Data) { return Data.size() >= 8 && std::memcmp(Data.data(), "!<arch>\n", 8) == 0; }

// ---- data: writable module sections outside the range ------------------------------------------

// What the linker script gathers: the file and section patterns of each
// input-section description "<files>(<sections>)", and the output section
// they fill (the module data range of a linked program).
struct ScriptRules {
  std::vector<std::string> Files;     // "*_obj.dir/*" (objects), "*ModuleLibraries/*.a:*" (archive:member)
  std::vector<std::string> Sections;
  std::string Output;
};

ScriptRules ReadScript(const fs::path &Script) {
  Bytes Raw = ReadFile(Script);
  std::string Text(Raw.begin(), Raw.end());
  // Comments out (a comment starts a word: "dir/*(" is a file pattern).
  for (size_t Open = 0; (Open = Text.find("/*", Open)) != std::string::npos;) {
    if (Open > 0 && !std::isspace(static_cast<unsigned char>(Text[Open - 1]))) {
      Open += 2;
      continue;
    }
    size_t Close = Text.find("*/", Open + 2);
    Text.erase(Open, Close == std::string::npos ? std::string::npos : Close + 2 - Open);
  }
  ScriptRules Rules;
  // "SECTIONS { <output> : { ..."
  size_t Brace = Text.find('{', Text.find("SECTIONS"));
  if (Brace != std::string::npos) {
    std::istringstream In(Text.substr(Brace + 1));
    std::string Name, Colon;
    if (In >> Name >> Colon && Colon.compare(0, 1, ":") == 0) Rules.Output = Name;
  }
  for (size_t Open = 0; (Open = Text.find('(', Open)) != std::string::npos;) {
    size_t Close = Text.find(')', Open);
    if (Close == std::string::npos) break;
    // An input-section description: a file pattern right before the parenthesis.
    bool Files = Open > 0 && Text[Open - 1] != ' ' && Text[Open - 1] != '\n' && Text[Open - 1] != '\t';
    std::string Word = Text.substr(0, Open);
    size_t Start = Word.find_last_of(" \t\n");
    Word = Word.substr(Start == std::string::npos ? 0 : Start + 1);
    if (Files && Word != "HIDDEN" && Word != "KEEP" && Word != "SORT") {
      Rules.Files.push_back(Word);
      std::istringstream In(Text.substr(Open + 1, Close - Open - 1));
      for (std::string P; In >> P;) Rules.Sections.push_back(P);
    }
    Open = Close;
  }
  if (Rules.Sections.empty()) throw std::runtime_error(Script.string() + ": gathers no sections");
  return Rules;
}

// True when the script gathers the sections of this link input: an object by
// a plain file pattern, a static library by the library half of an
// "archive:member" pattern.
bool GathersFile(const ScriptRules &Rules, const std::string &File, bool Archive) {
  for (const std::string &Pattern : Rules.Files) {
    size_t Colon = Pattern.find(':');
    if (Archive != (Colon != std::string::npos)) continue;
    if (fnmatch(Pattern.substr(0, Colon).c_str(), File.c_str(), 0) == 0) return true;
  }
  return false;
}

struct DataRules {
  std::vector<std::string> Gathered;  // the script's section patterns
  bool NotModuleState(const Section &S) const {
    for (const char *P : {".data.rel.ro", ".init_array", ".fini_array"}) {
      if (S.Name.compare(0, std::strlen(P), P) == 0) return true;
    }
    return S.Size == 16 && fnmatch(".data.g*Guid", S.Name.c_str(), 0) == 0;
  }
};

int CheckObject(const uint8_t *Data, size_t Size, const std::string &What, const DataRules &Rules) {
  const std::vector<std::string> &Gathered = Rules.Gathered;
  int Escapes = 0;
  for (const Section &S : Sections(Data, Size, What)) {
    if ((S.Flags & SHF_ALLOC) == 0 || (S.Flags & SHF_WRITE) == 0 || S.Size == 0 || Rules.NotModuleState(S)) {
      continue;
    }
    bool In = false;
    for (const std::string &P : Gathered) In = In || fnmatch(P.c_str(), S.Name.c_str(), 0) == 0;
    if (!In) {
      std::printf("%s: writable section %s (%llu bytes) lies outside the module data range\n", What.c_str(),
                  S.Name.c_str(), static_cast<unsigned long long>(S.Size));
      ++Escapes;
    }
  }
  return Escapes;
}

int CheckArchive(const Bytes &Data, const std::string &What, const DataRules &Rules) {
  int Escapes = 0;
  ForEachMember(Data, What, [&](const uint8_t *Member, size_t Size, const std::string &Name) {
    Escapes += CheckObject(Member, Size, Name, Rules);
  });
  return Escapes;
}

int CheckData(const fs::path &Script, const std::vector<std::string> &Files) {
  DataRules Rules;
  Rules.Gathered = ReadScript(Script).Sections;
  int Escapes = 0;
  for (const std::string &File : Files) {
    Bytes Data = ReadFile(File);
    if (IsArchive(Data)) {
      Escapes += CheckArchive(Data, File, Rules);
    } else {
      Escapes += CheckObject(Data.data(), Data.size(), File, Rules);
    }
  }
  if (Escapes != 0) {
    std::printf("%d writable section(s) of module code are not in the range %s gathers: gather them there, or make "
                "them read-only\n",
                Escapes, Script.string().c_str());
    return 1;
  }
  return 0;
}

// ---- program: module symbols the linker kept outside the range ---------------------------------
//
// The section check sees each object alone. A variable with vague linkage
// (an inline variable, a static inside an inline function, a template's
// static member, their guards) is defined by every object that uses it, and
// the linker keeps one copy: when test code uses it too, the copy kept may be
// the test object's, outside the range, and module code then runs with data
// that no reset puts back. So the linked program is checked as well: every
// such variable that module code defines lies in the range.

std::string Readable(const std::string &Name) {
  int Status = 0;
  char *Plain = abi::__cxa_demangle(Name.c_str(), nullptr, nullptr, &Status);
  if (Plain == nullptr) return Name;
  std::string Out = std::string(Plain) + " (" + Name + ")";
  std::free(Plain);
  return Out;
}

// A module object (alone or an archive's member) and the symbols the program check needs.
struct ModuleObject {
  std::string What;
  bool Member = false;
  std::vector<std::string> Strong;  // its strong definitions: a member with one in the program was linked
  std::vector<std::string> Vague;   // its writable module state with vague linkage
};

void CollectSymbols(const uint8_t *Data, size_t Size, const std::string &What, bool Member, const DataRules &Rules,
                    std::vector<ModuleObject> &Out) {
  std::vector<Section> All = Sections(Data, Size, What);
  ModuleObject Object{What, Member, {}, {}};
  for (const Symbol &S : Symbols(Data, Size, All, What)) {
    if (!S.Defined() || S.Name.empty() || S.Section >= All.size()) continue;
    if (S.Bind == STB_GLOBAL) Object.Strong.push_back(S.Name);
    const Section &Home = All[S.Section];
    bool Vague = S.Bind == STB_WEAK || S.Bind == STB_GNU_UNIQUE;
    if (Vague && (Home.Flags & SHF_ALLOC) && (Home.Flags & SHF_WRITE) && !Rules.NotModuleState(Home) &&
        S.Type != STT_FUNC) {
      Object.Vague.push_back(S.Name);
    }
  }
  Out.push_back(std::move(Object));
}

// Module is the bytes of each module input of the link, by its name.
int CheckProgram(const std::string &Program, const ScriptRules &Script, const DataRules &Rules,
                 const std::vector<std::pair<std::string, Bytes>> &Module) {
  std::vector<ModuleObject> Objects;
  for (const auto &[File, Data] : Module) {
    if (IsArchive(Data)) {
      ForEachMember(Data, File, [&](const uint8_t *Member, size_t Size, const std::string &Name) {
        CollectSymbols(Member, Size, Name, true, Rules, Objects);
      });
    } else {
      CollectSymbols(Data.data(), Data.size(), File, false, Rules, Objects);
    }
  }
  std::set<std::string> Wanted;
  for (const ModuleObject &O : Objects) {
    Wanted.insert(O.Vague.begin(), O.Vague.end());
    if (O.Member && !O.Vague.empty()) Wanted.insert(O.Strong.begin(), O.Strong.end());
  }
  if (Wanted.empty()) return 0;

  Bytes Data = ReadFile(Program);
  std::vector<Section> All = Sections(Data.data(), Data.size(), Program);
  // The range; the linker leaves it out when nothing landed in it.
  Section Range;
  for (const Section &S : All) {
    if (S.Name == Script.Output) Range = S;
  }
  // Hidden module symbols become local in the program: every binding counts.
  std::map<std::string, std::vector<Symbol>> Linked;
  for (Symbol &S : Symbols(Data.data(), Data.size(), All, Program)) {
    if (S.Defined() && Wanted.count(S.Name)) Linked[S.Name].push_back(std::move(S));
  }
  int Faults = 0;
  std::set<std::string> Reported;
  for (const ModuleObject &O : Objects) {
    if (O.Member) {
      bool In = false;
      for (const std::string &Name : O.Strong) In = In || Linked.count(Name);
      if (!In) continue;  // a library member the program did not take
    }
    for (const std::string &Name : O.Vague) {
      auto It = Linked.find(Name);
      if (It == Linked.end()) continue;
      for (const Symbol &S : It->second) {
        if (S.Section >= All.size()) continue;
        const Section &Home = All[S.Section];
        if ((Home.Flags & SHF_WRITE) == 0 || Rules.NotModuleState(Home)) continue;
        if (S.Value >= Range.Addr && S.Value - Range.Addr < Range.Size) continue;
        if (!Reported.insert(Name).second) continue;
        std::printf("%s: %s, writable data of module code (%s), lies outside the module data range in %s: the "
                    "program kept another object's copy of it\n",
                    Program.c_str(), Readable(Name).c_str(), O.What.c_str(), Home.Name.c_str());
        ++Faults;
      }
    }
  }
  return Faults;
}

int CheckProgramFiles(const fs::path &ScriptFile, const std::string &Program, const std::vector<std::string> &Files) {
  ScriptRules Script = ReadScript(ScriptFile);
  DataRules Rules;
  Rules.Gathered = Script.Sections;
  std::vector<std::pair<std::string, Bytes>> Module;
  for (const std::string &File : Files) Module.emplace_back(File, ReadFile(File));
  int Faults = CheckProgram(Program, Script, Rules, Module);
  if (Faults != 0) {
    std::printf("%d variable(s) of module code lie outside the module data range of %s: keep state that test code "
                "shares with module code out of inline functions and inline variables\n",
                Faults, Program.c_str());
    return 1;
  }
  return 0;
}

// ---- link: a link step with both checks on what it links --------------------------------------

// The words of a command line, with GCC's @file response files read in.
std::vector<std::string> Expand(const std::vector<std::string> &Args) {
  std::vector<std::string> Out;
  for (const std::string &A : Args) {
    if (A.size() > 1 && A[0] == '@' && fs::is_regular_file(A.substr(1))) {
      std::ifstream In(A.substr(1));
      for (std::string W; In >> W;) Out.push_back(W);
    } else {
      Out.push_back(A);
    }
  }
  return Out;
}

int Run(const std::vector<std::string> &Command) {
  std::vector<char *> Argv;
  for (const std::string &A : Command) Argv.push_back(const_cast<char *>(A.c_str()));
  Argv.push_back(nullptr);
  pid_t Child = 0;
  if (posix_spawnp(&Child, Argv[0], nullptr, nullptr, Argv.data(), environ) != 0) {
    std::fprintf(stderr, "qx-module-check: cannot run %s\n", Argv[0]);
    return 127;
  }
  int Status = 0;
  while (waitpid(Child, &Status, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(Status)) return WEXITSTATUS(Status);
  return 128 + (WIFSIGNALED(Status) ? WTERMSIG(Status) : 0);
}

// Runs the link, then checks the module inputs it names (the objects and
// libraries the script gathers) and, when the output holds the module data
// range, the program itself. A refused output is deleted, so that the next
// build links it again.
int LinkAndCheck(const fs::path &ScriptFile, const std::vector<std::string> &Command) {
  if (Command.empty()) throw std::runtime_error("no link command");
  int Status = Run(Command);
  if (Status != 0) return Status;
  ScriptRules Script = ReadScript(ScriptFile);
  DataRules Rules;
  Rules.Gathered = Script.Sections;
  std::vector<std::string> Words = Expand(Command);
  std::string Output;
  std::vector<std::pair<std::string, Bytes>> Module;
  for (size_t I = 1; I < Words.size(); I++) {
    const std::string &W = Words[I];
    if (W == "-o" && I + 1 < Words.size()) {
      Output = Words[++I];
      continue;
    }
    if (W.empty() || W[0] == '-' || !fs::is_regular_file(W)) continue;
    bool Archive = W.size() > 2 && W.compare(W.size() - 2, 2, ".a") == 0;
    if (!GathersFile(Script, W, Archive)) continue;
    Module.emplace_back(W, ReadFile(W));
  }
  int Faults = 0;
  for (const auto &[File, Data] : Module) {
    Faults += IsArchive(Data) ? CheckArchive(Data, File, Rules) : CheckObject(Data.data(), Data.size(), File, Rules);
  }
  // A program linked with the script (a test program, not a module image) keeps the range.
  bool WithScript = false;
  for (const std::string &W : Words) {
    WithScript = WithScript || (W.find("-T") != std::string::npos && W.find(ScriptFile.string()) != std::string::npos);
  }
  if (WithScript && !Output.empty()) Faults += CheckProgram(Output, Script, Rules, Module);
  if (Faults != 0) {
    std::printf("%d piece(s) of module code's writable data in %s would keep a previous boot's values: gather them "
                "in the range %s gathers, make them read-only, or keep state that test code shares with module "
                "code out of inline functions and inline variables\n",
                Faults, Output.c_str(), ScriptFile.c_str());
    std::error_code Ignored;
    fs::remove(Output, Ignored);
    return 1;
  }
  return 0;
}

// ---- flags: module sources compiled into a program without the module code's flags -----------

struct DebugSections {
  const uint8_t *Base = nullptr;
  std::map<std::string, Section> ByName;
  Cursor Of(const std::string &Name) const {
    auto It = ByName.find(Name);
    if (It == ByName.end()) return Cursor(nullptr, 0);
    return Cursor(Base + It->second.Offset, It->second.Size);
  }
  std::string StringAt(const std::string &Name, uint64_t Offset) const {
    Cursor C = Of(Name);
    C.Seek(Offset);
    return C.String();
  }
};

struct Abbreviation {
  uint64_t Tag = 0;
  std::vector<std::pair<uint64_t, uint64_t>> Attributes;  // attribute, form
};

std::map<uint64_t, Abbreviation> ReadAbbreviations(const DebugSections &D, uint64_t Offset) {
  std::map<uint64_t, Abbreviation> Out;
  Cursor C = D.Of(".debug_abbrev");
  C.Seek(Offset);
  for (;;) {
    uint64_t Code = C.Uleb();
    if (Code == 0) break;
    Abbreviation A;
    A.Tag = C.Uleb();
    C.U8();  // children
    for (;;) {
      uint64_t Attribute = C.Uleb(), Form = C.Uleb();
      if (Attribute == 0 && Form == 0) break;
      if (Form == 0x21) C.Sleb();  // implicit_const: the value lives here, not in the entry
      A.Attributes.push_back({Attribute, Form});
    }
    Out[Code] = std::move(A);
  }
  return Out;
}

// An attribute's value: a number or a string (whichever the form gives).
struct Value {
  uint64_t Number = 0;
  std::optional<std::string> Text;
};

Value ReadForm(Cursor &C, uint64_t Form, const DebugSections &D, unsigned OffsetSize, unsigned AddressSize) {
  Value V;
  switch (Form) {
    case 0x01: V.Number = C.Fixed(AddressSize); break;                // addr
    case 0x03: C.Skip(C.U16()); break;                                // block2
    case 0x04: C.Skip(C.U32()); break;                                // block4
    case 0x05: V.Number = C.U16(); break;                             // data2
    case 0x06: V.Number = C.U32(); break;                             // data4
    case 0x07: V.Number = C.Fixed(8); break;                          // data8
    case 0x08: V.Text = C.String(); break;                            // string
    case 0x09: case 0x18: C.Skip(C.Uleb()); break;                    // block, exprloc
    case 0x0a: C.Skip(C.U8()); break;                                 // block1
    case 0x0b: case 0x0c: case 0x11: V.Number = C.U8(); break;        // data1, flag, ref1
    case 0x0d: V.Number = uint64_t(C.Sleb()); break;                  // sdata
    case 0x0e: V.Text = D.StringAt(".debug_str", C.Fixed(OffsetSize)); break;       // strp
    case 0x1f: V.Text = D.StringAt(".debug_line_str", C.Fixed(OffsetSize)); break;  // line_strp
    case 0x0f: case 0x15: case 0x1b: case 0x22: case 0x23: V.Number = C.Uleb(); break;  // udata, ref_udata, addrx, loclistx, rnglistx
    case 0x10: case 0x17: case 0x1d: V.Number = C.Fixed(OffsetSize); break;              // ref_addr, sec_offset, strp_sup
    case 0x12: V.Number = C.U16(); break;                             // ref2
    case 0x13: case 0x1c: V.Number = C.U32(); break;                  // ref4, ref_sup4
    case 0x14: case 0x20: V.Number = C.Fixed(8); break;               // ref8, ref_sig8
    case 0x16: return ReadForm(C, C.Uleb(), D, OffsetSize, AddressSize);  // indirect
    case 0x19: case 0x21: break;                                      // flag_present, implicit_const
    case 0x1e: C.Skip(16); break;                                     // data16
    case 0x29: C.Skip(1); break;                                      // addrx1
    case 0x2a: C.Skip(2); break;                                      // addrx2
    case 0x2b: C.Skip(3); break;                                      // addrx3
    case 0x2c: C.Skip(4); break;                                      // addrx4
    default:
      // strx forms need the string offsets table: only split debug
      // information uses them, which this build never makes.
      throw std::runtime_error("unsupported attribute form " + std::to_string(Form));
  }
  return V;
}

// The source files of one line program: the files its code comes from,
// each joined to its directory and to the unit's directory.
std::vector<fs::path> LineFiles(const DebugSections &D, uint64_t Offset, const fs::path &CompDir) {
  Cursor C = D.Of(".debug_line");
  C.Seek(Offset);
  unsigned OffsetSize = 4;
  uint64_t Length = C.U32();
  if (Length == 0xFFFFFFFFu) {
    Length = C.Fixed(8);
    OffsetSize = 8;
  }
  uint16_t Version = C.U16();
  if (Version >= 5) C.Skip(2);  // address size, segment selector size
  C.Fixed(OffsetSize);          // header length
  C.Skip(Version >= 4 ? 5 : 4); // instruction lengths, default_is_stmt, line base and range
  uint8_t OpcodeBase = C.U8();
  C.Skip(OpcodeBase > 0 ? OpcodeBase - 1 : 0);
  std::vector<fs::path> Directories, Files;
  auto Joined = [&](const fs::path &Dir, const std::string &Name) {
    fs::path P(Name);
    if (P.is_relative()) P = Dir / P;
    if (P.is_relative()) P = CompDir / P;
    return P.lexically_normal();
  };
  if (Version < 5) {
    Directories.push_back(CompDir);
    for (std::string Dir; !(Dir = C.String()).empty();) Directories.push_back(Joined(CompDir, Dir));
    for (std::string Name; !(Name = C.String()).empty();) {
      uint64_t Index = C.Uleb();
      C.Uleb();
      C.Uleb();
      Files.push_back(Joined(Index < Directories.size() ? Directories[Index] : CompDir, Name));
    }
    return Files;
  }
  // Version 5: each table is described by a list of (content, form) pairs.
  auto Table = [&](bool ForFiles) {
    uint8_t FormatCount = C.U8();
    std::vector<std::pair<uint64_t, uint64_t>> Format;
    for (uint8_t I = 0; I < FormatCount; ++I) {
      uint64_t Content = C.Uleb();
      Format.push_back({Content, C.Uleb()});
    }
    uint64_t Count = C.Uleb();
    for (uint64_t I = 0; I < Count; ++I) {
      std::string Name;
      uint64_t Index = 0;
      for (auto [Content, Form] : Format) {
        Value V = ReadForm(C, Form, D, OffsetSize, 8);
        if (Content == 1 && V.Text) Name = *V.Text;  // DW_LNCT_path
        if (Content == 2) Index = V.Number;          // DW_LNCT_directory_index
      }
      if (ForFiles) {
        Files.push_back(Joined(Index < Directories.size() ? Directories[Index] : CompDir, Name));
      } else {
        Directories.push_back(Joined(CompDir, Name));
      }
    }
  };
  Table(false);
  Table(true);
  return Files;
}

// True when the command line recorded in Producer has Flag in force at its end.
bool InForce(const std::string &Producer, const std::string &Flag) {
  std::vector<std::string> Words;
  std::istringstream In(Producer);
  for (std::string W; In >> W;) Words.push_back(W);
  // -fsanitize=a,b: each kind is on until a later -fno-sanitize= names it (or all).
  const std::string Sanitize = "-fsanitize=";
  if (Flag.compare(0, Sanitize.size(), Sanitize) == 0) {
    std::string Kind = Flag.substr(Sanitize.size());
    bool On = false;
    for (const std::string &W : Words) {
      bool Off = W.compare(0, 14, "-fno-sanitize=") == 0;
      if (!Off && W.compare(0, Sanitize.size(), Sanitize) != 0) continue;
      std::string List = "," + W.substr(Off ? 14 : Sanitize.size()) + ",";
      if (List.find("," + Kind + ",") != std::string::npos || (Off && List.find(",all,") != std::string::npos)) {
        On = !Off;
      }
    }
    return On;
  }
  // -fno-x / -fx: the last of the pair wins.
  std::string Opposite = Flag.compare(0, 5, "-fno-") == 0 ? "-f" + Flag.substr(5) : "-fno-" + Flag.substr(2);
  bool On = false;
  for (const std::string &W : Words) {
    if (W == Flag) On = true;
    if (W == Opposite) On = false;
  }
  return On;
}

// The list names each module source relative to the source tree; a unit
// names it by a path in whichever tree compiled it first (the compiler cache
// hands one tree's object to another): a module source is one whose path
// ends in a listed one.
bool IsModuleSource(const fs::path &File, const std::set<fs::path> &ModuleSources) {
  const std::string Text = File.string();
  if (Text.size() < 4 || (Text.compare(Text.size() - 4, 4, ".cpp") != 0 && Text.compare(Text.size() - 2, 2, ".c") != 0)) {
    return false;
  }
  for (size_t Slash = Text.find('/'); Slash != std::string::npos; Slash = Text.find('/', Slash + 1)) {
    if (ModuleSources.count(fs::path(Text.substr(Slash + 1)))) return true;
  }
  return ModuleSources.count(File) != 0;
}

int CheckProgram(const fs::path &Program, const std::set<fs::path> &ModuleSources, const std::vector<std::string> &Flags) {
  Bytes Data = ReadFile(Program);
  DebugSections D;
  D.Base = Data.data();
  for (Section &S : Sections(Data.data(), Data.size(), Program.string())) {
    if (S.Name.compare(0, 7, ".debug_") == 0) D.ByName[S.Name] = S;
  }
  if (!D.ByName.count(".debug_info") || !D.ByName.count(".debug_line")) {
    std::printf("%s: no debug information: the module code it compiles cannot be checked\n", Program.c_str());
    return 1;
  }
  std::map<uint64_t, std::map<uint64_t, Abbreviation>> Abbreviations;
  int Faults = 0;
  Cursor Info = D.Of(".debug_info");
  while (!Info.AtEnd()) {
    size_t UnitStart = Info.At();
    unsigned OffsetSize = 4;
    uint64_t Length = Info.U32();
    if (Length == 0xFFFFFFFFu) {
      Length = Info.Fixed(8);
      OffsetSize = 8;
    }
    size_t Next = Info.At() + Length;
    uint16_t Version = Info.U16();
    uint8_t UnitType = 1, AddressSize;
    uint64_t AbbrevOffset;
    if (Version >= 5) {
      UnitType = Info.U8();
      AddressSize = Info.U8();
      AbbrevOffset = Info.Fixed(OffsetSize);
    } else {
      AbbrevOffset = Info.Fixed(OffsetSize);
      AddressSize = Info.U8();
    }
    (void)UnitStart;
    if (UnitType != 1 && UnitType != 3) {  // only full and partial compile units compile sources
      Info.Seek(Next);
      continue;
    }
    auto &Table = Abbreviations.try_emplace(AbbrevOffset, ReadAbbreviations(D, AbbrevOffset)).first->second;
    auto It = Table.find(Info.Uleb());
    if (It == Table.end()) throw std::runtime_error(Program.string() + ": a unit without its abbreviation");
    std::string Producer, Name, CompDir;
    std::optional<uint64_t> Lines;
    for (auto [Attribute, Form] : It->second.Attributes) {
      Value V = ReadForm(Info, Form, D, OffsetSize, AddressSize);
      if (Attribute == 0x25 && V.Text) Producer = *V.Text;  // DW_AT_producer
      if (Attribute == 0x03 && V.Text) Name = *V.Text;      // DW_AT_name
      if (Attribute == 0x1b && V.Text) CompDir = *V.Text;   // DW_AT_comp_dir
      if (Attribute == 0x10) Lines = V.Number;              // DW_AT_stmt_list
    }
    Info.Seek(Next);
    std::vector<fs::path> Files;
    if (!Name.empty()) Files.push_back((fs::path(CompDir) / Name).lexically_normal());
    if (Lines) {
      std::vector<fs::path> More = LineFiles(D, *Lines, CompDir);
      Files.insert(Files.end(), More.begin(), More.end());
    }
    std::set<fs::path> Reported;
    for (const fs::path &File : Files) {
      if (!IsModuleSource(File, ModuleSources) || !Reported.insert(File).second) continue;
      std::string Missing;
      for (const std::string &Flag : Flags) {
        if (!InForce(Producer, Flag)) Missing += " " + Flag;
      }
      if (Missing.empty()) continue;
      std::printf("%s: the unit %s compiles the module source %s without%s\n  (compiled with: %s)\n",
                  Program.filename().c_str(), Name.c_str(), File.c_str(), Missing.c_str(), Producer.c_str());
      ++Faults;
    }
  }
  return Faults;
}

int CheckFlags(const fs::path &SourceList, const std::vector<std::string> &Flags, const std::vector<std::string> &Programs) {
  std::set<fs::path> ModuleSources;
  std::ifstream In(SourceList);
  if (!In) throw std::runtime_error("cannot read " + SourceList.string());
  for (std::string Line; std::getline(In, Line);) {
    if (!Line.empty()) ModuleSources.insert(fs::path(Line).lexically_normal());  // relative to the source tree
  }
  int Faults = 0;
  for (const std::string &Program : Programs) Faults += CheckProgram(Program, ModuleSources, Flags);
  if (Faults != 0) {
    std::printf("module code must be compiled as module code (its flags, the sanitizers on): link its module's "
                "objects, or build the sources with qx_module_code\n");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  try {
    if (Args.size() >= 2 && Args[0] == "data") {
      return CheckData(Args[1], std::vector<std::string>(Args.begin() + 2, Args.end()));
    }
    if (Args.size() >= 3 && Args[0] == "program") {
      return CheckProgramFiles(Args[1], Args[2], std::vector<std::string>(Args.begin() + 3, Args.end()));
    }
    if (Args.size() >= 3 && Args[0] == "link" && Args[2] == "--") {
      return LinkAndCheck(Args[1], std::vector<std::string>(Args.begin() + 3, Args.end()));
    }
    if (Args.size() >= 2 && Args[0] == "flags") {
      auto Split = std::find(Args.begin(), Args.end(), "--");
      if (Split != Args.end()) {
        return CheckFlags(Args[1], std::vector<std::string>(Args.begin() + 2, Split),
                          std::vector<std::string>(Split + 1, Args.end()));
      }
    }
  } catch (const std::exception &E) {
    std::fprintf(stderr, "qx-module-check: %s\n", E.what());
    return 2;
  }
  std::fprintf(stderr,
               "usage: qx-module-check data <linker script> <object or archive>...\n"
               "       qx-module-check program <linker script> <program> <module object or archive>...\n"
               "       qx-module-check link <linker script> -- <link command>...\n"
               "       qx-module-check flags <module source list> <flag>... -- <program>...\n");
  return 2;
}
