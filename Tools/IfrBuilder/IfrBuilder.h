// The IFR builder: a small host C++ API that writes a forms package (standard
// IFR, lengths and scopes computed) for the setup forms and the tests, and a
// dumper that prints a forms package readably.
//
// Scopes: every Begin* call opens a scope (the opcode's scope bit is set) that
// End() closes with an END opcode. The plain calls for questions (Checkbox,
// Numeric, Date, ...) open and close their scope at once, which is what the
// browser expects: it closes a question's construct on the END that follows
// it. Expressions are written in the order they are called (postfix, as IFR
// evaluates them), inside a condition scope before the statements it governs:
//
//   b.BeginSuppressIf();
//     b.EqIdVal(0x1001, 1); b.EqIdVal(0x1002, 0); b.And();
//     b.Checkbox({.Prompt = STR_A, .VarStoreId = 1, .VarOffset = 4});
//   b.End();
//
// Question ids: a question whose Id is 0 gets one from the allocator (the
// first free id from the base, 0x8000 by default, so that the fixed ids a
// form set names itself stay below it); an explicit id is reserved when it is
// used (or earlier, with ReserveQuestionId), so the allocator never hands it
// out afterwards. Two questions with one id in one form set, including an
// explicit id that the allocator handed out before, are build errors.
//
// Variable stores: VarStore/VarStoreEfi register a store (id, size) in the
// current form set; a question that names a store must fit inside it
// (VarOffset + the question's width <= size), else BuildError. Widths:
// CHECKBOX 1, ONE_OF and NUMERIC their declared 1/2/4/8, DATE 4, TIME 3,
// STRING and PASSWORD MaxSize * 2, ORDERED_LIST MaxContainers * the width of
// its options' type (checked when the list is closed). Store id 0 means no
// storage and is not checked.
//
// All errors throw BuildError; the generator program built by qx_forms()
// turns that into a failed build step.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <Uefi/UefiInternalFormRepresentation.h>

namespace qx::ifr {

struct BuildError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A typed IFR value (ONE_OF_OPTION and DEFAULT).
struct Value {
  uint8_t Type = EFI_IFR_TYPE_NUM_SIZE_8;
  std::vector<uint8_t> Bytes;

  static Value U8(uint8_t v);
  static Value U16(uint16_t v);
  static Value U32(uint32_t v);
  static Value U64(uint64_t v);
  static Value Bool(bool v);
  static Value Date(uint16_t year, uint8_t month, uint8_t day);
  static Value Time(uint8_t hour, uint8_t minute, uint8_t second);
  static Value String(EFI_STRING_ID id);
};

// What every question opcode starts with.
struct Question {
  EFI_STRING_ID Prompt = 0;
  EFI_STRING_ID Help = 0;
  EFI_QUESTION_ID Id = 0;  // 0: allocate
  EFI_VARSTORE_ID VarStoreId = 0;
  uint16_t VarOffset = 0;  // or the name string id of a name/value store
  uint8_t Flags = 0;       // EFI_IFR_FLAG_*
};

// ONE_OF and NUMERIC: width in bytes (1, 2, 4 or 8), display bits, range.
struct Range {
  uint8_t Width = 1;
  uint8_t Display = EFI_IFR_DISPLAY_UINT_DEC;
  uint64_t Min = 0;
  uint64_t Max = 0;
  uint64_t Step = 0;
};

class FormPackageBuilder {
 public:
  explicit FormPackageBuilder(EFI_QUESTION_ID firstAllocatedId = 0x8000);

  // Form set and forms.
  void BeginFormSet(const EFI_GUID &guid, EFI_STRING_ID title, EFI_STRING_ID help,
                    const std::vector<EFI_GUID> &classGuids = {});
  void BeginForm(EFI_FORM_ID formId, EFI_STRING_ID title);
  void End();  // closes the innermost scope

  // The platform's GUID extension opcodes (QX_IFR_GUID_*).
  void Class(uint16_t value);
  void SubClass(uint16_t value);
  void Label(uint16_t number);
  void Guid(const EFI_GUID &guid, const std::vector<uint8_t> &data = {});

  // Stores and defaults.
  void VarStore(const EFI_GUID &guid, EFI_VARSTORE_ID id, uint16_t size, const std::string &name);
  void VarStoreEfi(const EFI_GUID &guid, EFI_VARSTORE_ID id, uint32_t attributes, uint16_t size,
                   const std::string &name);
  void DefaultStore(EFI_STRING_ID name, EFI_DEFAULT_ID id);
  void Default(EFI_DEFAULT_ID id, const Value &value);

  // Statements.
  void Subtitle(EFI_STRING_ID prompt, EFI_STRING_ID help = 0, uint8_t flags = 0);
  void Text(EFI_STRING_ID prompt, EFI_STRING_ID help = 0, EFI_STRING_ID textTwo = 0);
  void ResetButton(EFI_STRING_ID prompt, EFI_STRING_ID help, EFI_DEFAULT_ID defaultId);

  // Questions: each returns the question id used.
  EFI_QUESTION_ID Ref(const Question &q, EFI_FORM_ID formId);
  EFI_QUESTION_ID Ref(const Question &q, EFI_FORM_ID formId, EFI_QUESTION_ID targetQuestion);
  EFI_QUESTION_ID Ref(const Question &q, EFI_FORM_ID formId, EFI_QUESTION_ID targetQuestion,
                      const EFI_GUID &formSet);
  EFI_QUESTION_ID Action(const Question &q, EFI_STRING_ID config = 0);
  EFI_QUESTION_ID BeginOneOf(const Question &q, const Range &range);
  void Option(EFI_STRING_ID text, const Value &value, uint8_t flags = 0);
  EFI_QUESTION_ID BeginCheckbox(const Question &q, uint8_t flags = 0);
  EFI_QUESTION_ID Checkbox(const Question &q, uint8_t flags = 0);
  EFI_QUESTION_ID BeginNumeric(const Question &q, const Range &range);
  EFI_QUESTION_ID Numeric(const Question &q, const Range &range);
  EFI_QUESTION_ID BeginString(const Question &q, uint8_t minSize, uint8_t maxSize, uint8_t flags = 0);
  EFI_QUESTION_ID String(const Question &q, uint8_t minSize, uint8_t maxSize, uint8_t flags = 0);
  EFI_QUESTION_ID BeginPassword(const Question &q, uint16_t minSize, uint16_t maxSize);
  EFI_QUESTION_ID Password(const Question &q, uint16_t minSize, uint16_t maxSize);
  EFI_QUESTION_ID BeginDate(const Question &q, uint8_t flags = 0);
  EFI_QUESTION_ID Date(const Question &q, uint8_t flags = 0);
  EFI_QUESTION_ID BeginTime(const Question &q, uint8_t flags = 0);
  EFI_QUESTION_ID Time(const Question &q, uint8_t flags = 0);
  EFI_QUESTION_ID BeginOrderedList(const Question &q, uint8_t maxContainers, uint8_t flags = 0);

  // Conditions (scopes: an expression, then the governed statements, then End()).
  void BeginSuppressIf();
  void BeginGrayOutIf();
  void BeginDisableIf();
  void BeginNoSubmitIf(EFI_STRING_ID error);
  void BeginInconsistentIf(EFI_STRING_ID error);

  // Expressions.
  void EqIdVal(EFI_QUESTION_ID id, uint16_t value);
  void EqIdId(EFI_QUESTION_ID first, EFI_QUESTION_ID second);
  void EqIdValList(EFI_QUESTION_ID id, const std::vector<uint16_t> &values);
  void And();
  void Or();
  void Not();
  void True();
  void False();
  void Uint8(uint8_t v);
  void Uint16(uint16_t v);
  void Uint32(uint32_t v);
  void Uint64(uint64_t v);
  void QuestionRef(EFI_QUESTION_ID id);
  void Equal();
  void NotEqual();
  void GreaterThan();
  void GreaterEqual();
  void LessThan();
  void LessEqual();

  // Any other opcode: its bytes after the two-byte header. A scoped raw opcode
  // is closed by End() like the others.
  void Raw(uint8_t opcode, const std::vector<uint8_t> &body, bool scope = false);
  // An END that closes no scope of this builder (for a reader that pairs ENDs
  // differently); the package's scopes then no longer balance.
  void UnpairedEnd();

  EFI_QUESTION_ID AllocateQuestionId();
  // Keeps Id from the allocator in the current form set (a question that
  // comes later with this explicit id is then accepted once).
  void ReserveQuestionId(EFI_QUESTION_ID id);
  // An id from the allocator, kept for a question that comes later (a
  // condition may name it first); that question gives it explicitly, once.
  EFI_QUESTION_ID AllocateReservedQuestionId();
  // Lets several questions of the current form set carry Id (one handler
  // reached from every instance of a question family); any other repeat
  // stays an error.
  void AllowRepeatedQuestionId(EFI_QUESTION_ID id);

  // The forms package: package header (type 2) + opcodes. All scopes must be closed.
  std::vector<uint8_t> Package() const;
  // UINT32 length (these 4 bytes included) + the forms package, as HiiAddPackages takes it.
  std::vector<uint8_t> Blob() const;

 private:
  struct Store {
    uint16_t Size;
  };
  struct Scope {
    uint8_t OpCode;
    EFI_VARSTORE_ID VarStoreId = 0;
    uint16_t VarOffset = 0;
    uint8_t MaxContainers = 0;
    uint8_t OptionWidth = 0;
  };

  void Emit(uint8_t opcode, const std::vector<uint8_t> &body, bool scope);
  EFI_QUESTION_ID QuestionHeader(std::vector<uint8_t> &body, const Question &q, uint32_t width,
                                 const char *what);
  void RequireFormSet(const char *what) const;

  std::vector<uint8_t> mBytes;
  std::vector<Scope> mScopes;
  std::map<EFI_VARSTORE_ID, Store> mStores;
  std::set<EFI_QUESTION_ID> mQuestionIds;
  std::set<EFI_QUESTION_ID> mReserved;
  std::set<EFI_QUESTION_ID> mRepeatable;
  EFI_QUESTION_ID mFirstAllocated;
  EFI_QUESTION_ID mNextAllocated;
  bool mInFormSet = false;
};

// Prints a forms package (starting with its package header) or a bare opcode
// stream, one opcode per line, indented by scope. Strings, when a resolver is
// given, are shown after their ids. Bad lengths are reported in the output,
// never read past.
using StringResolver = std::function<std::string(EFI_STRING_ID)>;
std::string DumpFormPackage(const uint8_t *package, size_t size, const StringResolver &strings = {});
std::string DumpOpcodes(const uint8_t *opcodes, size_t size, const StringResolver &strings = {});

}  // namespace qx::ifr
