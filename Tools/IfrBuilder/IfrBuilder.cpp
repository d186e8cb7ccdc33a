// The IFR builder (see IfrBuilder.h).
#include "IfrBuilder.h"

#include <cstring>

namespace qx::ifr {
namespace {

void Put8(std::vector<uint8_t> &b, uint8_t v) { b.push_back(v); }
// Multi-byte values go out low byte first whatever the build host's byte order: 0x1234 becomes 34
// 12. Put32, Put64 and PutWidth follow the same rule.
void Put16(std::vector<uint8_t> &b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t> &b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put64(std::vector<uint8_t> &b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Data1 to Data3 are integers and go out little endian; Data4 is a byte array and keeps its order.
// The result is 16 bytes.
void PutGuid(std::vector<uint8_t> &b, const EFI_GUID &g) {
  Put32(b, g.Data1);
  Put16(b, g.Data2);
  Put16(b, g.Data3);
  for (uint8_t x : g.Data4) b.push_back(x);
}
// Writes just the low width bytes of v, so higher bits are dropped without an error: 0x1FF at
// width 1 becomes FF.
void PutWidth(std::vector<uint8_t> &b, uint64_t v, uint8_t width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Besides giving the size bits for the flags byte, this is the check on Range::Width: the methods
// that take a Range call it before a question id is registered or a byte is emitted.
uint8_t WidthFlag(uint8_t width) {
  switch (width) {
    case 1: return EFI_IFR_NUMERIC_SIZE_1;
    case 2: return EFI_IFR_NUMERIC_SIZE_2;
    case 4: return EFI_IFR_NUMERIC_SIZE_4;
    case 8: return EFI_IFR_NUMERIC_SIZE_8;
  }
  throw BuildError("numeric width must be 1, 2, 4 or 8, not " + std::to_string(width));
}

// Gives the byte count that a value's type calls for. Types without a case of their own, such as
// date and time, report the length of the bytes they hold.
uint8_t ValueWidth(const Value &v) {
  switch (v.Type) {
    case EFI_IFR_TYPE_NUM_SIZE_8:
    case EFI_IFR_TYPE_BOOLEAN: return 1;
    case EFI_IFR_TYPE_NUM_SIZE_16:
    case EFI_IFR_TYPE_STRING: return 2;
    case EFI_IFR_TYPE_NUM_SIZE_32: return 4;
    case EFI_IFR_TYPE_NUM_SIZE_64: return 8;
    default: return static_cast<uint8_t>(v.Bytes.size());
  }
}

std::string Hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof(buf), "0x%X", v);
  return buf;
}

}  // namespace

Value Value::U8(uint8_t v) { return {EFI_IFR_TYPE_NUM_SIZE_8, {v}}; }
Value Value::U16(uint16_t v) {
  Value r{EFI_IFR_TYPE_NUM_SIZE_16, {}};
  Put16(r.Bytes, v);
  return r;
}
Value Value::U32(uint32_t v) {
  Value r{EFI_IFR_TYPE_NUM_SIZE_32, {}};
  Put32(r.Bytes, v);
  return r;
}
Value Value::U64(uint64_t v) {
  Value r{EFI_IFR_TYPE_NUM_SIZE_64, {}};
  Put64(r.Bytes, v);
  return r;
}
Value Value::Bool(bool v) { return {EFI_IFR_TYPE_BOOLEAN, {static_cast<uint8_t>(v ? 1 : 0)}}; }
// Year as two bytes, then month and day: 2024, 5, 17 becomes E8 07 05 11.
Value Value::Date(uint16_t year, uint8_t month, uint8_t day) {
  Value r{EFI_IFR_TYPE_DATE, {}};
  Put16(r.Bytes, year);
  r.Bytes.push_back(month);
  r.Bytes.push_back(day);
  return r;
}
Value Value::Time(uint8_t hour, uint8_t minute, uint8_t second) {
  return {EFI_IFR_TYPE_TIME, {hour, minute, second}};
}
// Holds the two-byte id of a string, not its text.
Value Value::String(EFI_STRING_ID id) {
  Value r{EFI_IFR_TYPE_STRING, {}};
  Put16(r.Bytes, id);
  return r;
}

// A first id of 0 becomes 1, because 0 in Question::Id asks for an id to be allocated.
// mFirstAllocated is kept so that BeginFormSet can restart the numbering from it.
FormPackageBuilder::FormPackageBuilder(EFI_QUESTION_ID firstAllocatedId)
    : mFirstAllocated(firstAllocatedId ? firstAllocatedId : 1), mNextAllocated(mFirstAllocated) {}

// Every opcode except END is appended here: the opcode byte, a byte that joins length and scope
// bit, then the body. The length counts the two leading bytes, so a 4-byte body that opens a scope
// gets 0x86.
void FormPackageBuilder::Emit(uint8_t opcode, const std::vector<uint8_t> &body, bool scope) {
  size_t length = body.size() + 2;
  // Bit 7 of the second byte is the scope flag, which leaves seven bits for the length and at most
  // 125 bytes for the body. The check comes before the first push, so a refused opcode leaves
  // mBytes unchanged.
  if (length > 0x7F) throw BuildError("opcode " + Hex(opcode) + " would be " + std::to_string(length) +
                                      " bytes; IFR opcodes hold at most 127");
  mBytes.push_back(opcode);
  mBytes.push_back(static_cast<uint8_t>(length | (scope ? 0x80 : 0)));
  mBytes.insert(mBytes.end(), body.begin(), body.end());
  // Each scope opened here needs one End(); Package() refuses to build while an entry remains.
  if (scope) mScopes.push_back({opcode});
}

void FormPackageBuilder::RequireFormSet(const char *what) const {
  if (!mInFormSet) throw BuildError(std::string(what) + " outside a form set");
}

void FormPackageBuilder::BeginFormSet(const EFI_GUID &guid, EFI_STRING_ID title, EFI_STRING_ID help,
                                      const std::vector<EFI_GUID> &classGuids) {
  // Any open scope is refused, not just another form set. The form set is therefore the outermost
  // scope, which BeginForm relies on.
  if (!mScopes.empty()) throw BuildError("a form set cannot be nested");
  if (classGuids.size() > 3) throw BuildError("a form set holds at most 3 class GUIDs");
  std::vector<uint8_t> b;
  PutGuid(b, guid);
  Put16(b, title);
  Put16(b, help);
  // The low two bits of this flags byte hold the number of class GUIDs that follow, hence the
  // limit of 3.
  Put8(b, static_cast<uint8_t>(classGuids.size()));
  for (const auto &g : classGuids) PutGuid(b, g);
  Emit(EFI_IFR_FORM_SET_OP, b, true);
  // Varstores and question ids are scoped to one form set, so a second set in the same package
  // starts afresh and may reuse them. Ids reserved or made repeatable before this call are
  // forgotten, so make those calls after it.
  mInFormSet = true;
  mStores.clear();
  mQuestionIds.clear();
  mReserved.clear();
  mRepeatable.clear();
  mNextAllocated = mFirstAllocated;
}

void FormPackageBuilder::BeginForm(EFI_FORM_ID formId, EFI_STRING_ID title) {
  RequireFormSet("FORM");
  // With a form set open, a depth of exactly 1 means that nothing else is open: a form inside
  // another form or inside a condition is refused.
  if (mScopes.size() != 1) throw BuildError("a form must sit directly in its form set");
  if (formId == 0) throw BuildError("form id 0 is reserved");
  std::vector<uint8_t> b;
  Put16(b, formId);
  Put16(b, title);
  Emit(EFI_IFR_FORM_OP, b, true);
}

// Closes the innermost scope, whatever opened it, and appends the two-byte END opcode.
void FormPackageBuilder::End() {
  if (mScopes.empty()) throw BuildError("End() without an open scope");
  Scope closing = mScopes.back();
  // An ordered list's storage size is known only now that its options have been seen. Varstore id
  // 0 means no storage, so there is nothing to check.
  if (closing.OpCode == EFI_IFR_ORDERED_LIST_OP && closing.VarStoreId != 0) {
    if (closing.OptionWidth == 0) throw BuildError("ordered list without options");
    // Every container takes one option value: 8 containers of 2 bytes need 16 bytes, which fit a
    // 256-byte varstore at offset 0xF0 but not at 0xF4.
    uint32_t width = static_cast<uint32_t>(closing.MaxContainers) * closing.OptionWidth;
    // The lookup finds its entry because QuestionHeader refused the list if its varstore was not
    // declared.
    const Store &store = mStores.at(closing.VarStoreId);
    if (closing.VarOffset + width > store.Size)
      throw BuildError("ordered list at offset " + Hex(closing.VarOffset) + " (" + std::to_string(width) +
                       " bytes) lies outside varstore " + Hex(closing.VarStoreId) + " of " +
                       std::to_string(store.Size) + " bytes");
  }
  // Popped only after the checks, so a list that fails them is still an open scope.
  mScopes.pop_back();
  mBytes.push_back(EFI_IFR_END_OP);
  mBytes.push_back(2);
  if (closing.OpCode == EFI_IFR_FORM_SET_OP) mInFormSet = false;
}

// Appends an END without touching mScopes. The package then holds one more END than the builder
// has scopes for, and the checks in End() and Package() take no account of it.
void FormPackageBuilder::UnpairedEnd() {
  mBytes.push_back(EFI_IFR_END_OP);
  mBytes.push_back(2);
}

// The GUID takes 16 of the 125 body bytes, so data may hold at most 109; Emit throws beyond that.
void FormPackageBuilder::Guid(const EFI_GUID &guid, const std::vector<uint8_t> &data) {
  std::vector<uint8_t> b;
  PutGuid(b, guid);
  b.insert(b.end(), data.begin(), data.end());
  Emit(EFI_IFR_GUID_OP, b, false);
}

// Class, SubClass and Label share one form: a GUID opcode with the extension GUID, one byte that
// tells them apart and a 16-bit number, 21 bytes in all.
void FormPackageBuilder::Class(uint16_t value) {
  std::vector<uint8_t> d{QX_IFR_EXTEND_OP_CLASS};
  Put16(d, value);
  Guid(gQxIfrExtensionGuid, d);
}

void FormPackageBuilder::SubClass(uint16_t value) {
  std::vector<uint8_t> d{QX_IFR_EXTEND_OP_SUBCLASS};
  Put16(d, value);
  Guid(gQxIfrExtensionGuid, d);
}

void FormPackageBuilder::Label(uint16_t number) {
  std::vector<uint8_t> d{QX_IFR_EXTEND_OP_LABEL};
  Put16(d, number);
  Guid(gQxIfrExtensionGuid, d);
}

// Must come before the questions that use the store, since QuestionHeader looks up the id and size
// recorded here.
void FormPackageBuilder::VarStore(const EFI_GUID &guid, EFI_VARSTORE_ID id, uint16_t size,
                                  const std::string &name) {
  RequireFormSet("VARSTORE");
  if (id == 0) throw BuildError("varstore id 0 means no storage");
  // emplace leaves an existing entry alone and reports false, which exposes a duplicate.
  // VarStoreEfi fills the same map, so the two kinds of store cannot share an id.
  if (!mStores.emplace(id, Store{size}).second) throw BuildError("varstore id " + Hex(id) + " declared twice");
  std::vector<uint8_t> b;
  PutGuid(b, guid);
  Put16(b, id);
  Put16(b, size);
  // The name is stored as single bytes with a terminating zero. The fixed part takes 23 bytes with
  // the opcode header, so names over 104 characters make Emit throw.
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  Emit(EFI_IFR_VARSTORE_OP, b, false);
}

void FormPackageBuilder::VarStoreEfi(const EFI_GUID &guid, EFI_VARSTORE_ID id, uint32_t attributes,
                                     uint16_t size, const std::string &name) {
  RequireFormSet("VARSTORE_EFI");
  if (id == 0) throw BuildError("varstore id 0 means no storage");
  if (!mStores.emplace(id, Store{size}).second) throw BuildError("varstore id " + Hex(id) + " declared twice");
  std::vector<uint8_t> b;
  // Here the id comes before the GUID, the reverse of VARSTORE, so the two bodies cannot share
  // code as they stand.
  Put16(b, id);
  PutGuid(b, guid);
  Put32(b, attributes);
  Put16(b, size);
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  Emit(EFI_IFR_VARSTORE_EFI_OP, b, false);
}

void FormPackageBuilder::DefaultStore(EFI_STRING_ID name, EFI_DEFAULT_ID id) {
  std::vector<uint8_t> b;
  Put16(b, name);
  Put16(b, id);
  Emit(EFI_IFR_DEFAULTSTORE_OP, b, false);
}

// Applies to the question whose scope is open, so use it between a Begin method and End(), not
// after a shorthand such as Numeric().
void FormPackageBuilder::Default(EFI_DEFAULT_ID id, const Value &value) {
  std::vector<uint8_t> b;
  Put16(b, id);
  Put8(b, value.Type);
  b.insert(b.end(), value.Bytes.begin(), value.Bytes.end());
  Emit(EFI_IFR_DEFAULT_OP, b, false);
}

void FormPackageBuilder::Subtitle(EFI_STRING_ID prompt, EFI_STRING_ID help, uint8_t flags) {
  std::vector<uint8_t> b;
  Put16(b, prompt);
  Put16(b, help);
  Put8(b, flags);
  // Opened as a scope and closed at once, so the output is the subtitle followed by an END, and no
  // statement can be nested in it.
  Emit(EFI_IFR_SUBTITLE_OP, b, true);
  End();
}

void FormPackageBuilder::Text(EFI_STRING_ID prompt, EFI_STRING_ID help, EFI_STRING_ID textTwo) {
  std::vector<uint8_t> b;
  Put16(b, prompt);
  Put16(b, help);
  Put16(b, textTwo);
  Emit(EFI_IFR_TEXT_OP, b, false);
}

void FormPackageBuilder::ResetButton(EFI_STRING_ID prompt, EFI_STRING_ID help, EFI_DEFAULT_ID defaultId) {
  std::vector<uint8_t> b;
  Put16(b, prompt);
  Put16(b, help);
  Put16(b, defaultId);
  Emit(EFI_IFR_RESET_BUTTON_OP, b, false);
}

// Keeps an id out of automatic allocation until a question claims it by naming it in Question::Id.
// Reserving the same id again before then does no harm.
void FormPackageBuilder::ReserveQuestionId(EFI_QUESTION_ID id) {
  if (id == 0) throw BuildError("question id 0 is reserved");
  if (mQuestionIds.count(id)) throw BuildError("question id " + Hex(id) + " is already used");
  mReserved.insert(id);
}

// Picks a free id now for a question emitted later, so that an earlier expression or reference can
// already name it. The later question must pass this id explicitly.
EFI_QUESTION_ID FormPackageBuilder::AllocateReservedQuestionId() {
  EFI_QUESTION_ID id = AllocateQuestionId();
  // Moves the id from used to reserved; an id is in one of the two sets, not both.
  mQuestionIds.erase(id);
  mReserved.insert(id);
  return id;
}

// Lets several questions of this form set carry the same explicit id. Call it before the second
// use, which otherwise throws in QuestionHeader.
void FormPackageBuilder::AllowRepeatedQuestionId(EFI_QUESTION_ID id) {
  if (id == 0) throw BuildError("question id 0 is reserved");
  mRepeatable.insert(id);
}

// Takes the next id that is neither used nor reserved. With 0x1000 used and 0x1001 reserved, a
// search from 0x1000 returns 0x1002 and leaves the next search to start at 0x1003.
EFI_QUESTION_ID FormPackageBuilder::AllocateQuestionId() {
  while (mQuestionIds.count(mNextAllocated) || mReserved.count(mNextAllocated)) {
    // Stops before the 16-bit counter would wrap to 0, which is not a valid id.
    if (mNextAllocated == 0xFFFF) throw BuildError("question ids exhausted");
    ++mNextAllocated;
  }
  EFI_QUESTION_ID id = mNextAllocated;
  mQuestionIds.insert(id);
  // After 0xFFFF is handed out the counter stays there; the next call finds that id taken and
  // throws.
  if (mNextAllocated != 0xFFFF) ++mNextAllocated;
  return id;
}

// Appends the 11 bytes that all questions begin with and returns the id used, which matters when
// it was allocated here. The width is the storage the question needs in its varstore; 0 means that
// it stores no value.
EFI_QUESTION_ID FormPackageBuilder::QuestionHeader(std::vector<uint8_t> &b, const Question &q, uint32_t width,
                                                   const char *what) {
  RequireFormSet(what);
  EFI_QUESTION_ID id = q.Id;
  // Id 0 asks for a fresh one. A reserved id is claimed by moving it to the used set, and any
  // other explicit id must be new unless it was made repeatable.
  if (id == 0) {
    id = AllocateQuestionId();
  } else if (mReserved.erase(id)) {
    mQuestionIds.insert(id);
  } else if (!mQuestionIds.insert(id).second && !mRepeatable.count(id)) {
    throw BuildError(std::string(what) + ": question id " + Hex(id) + " used twice in this form set");
  }
  // Without a varstore or a stored value there is no range to check; the store id and offset are
  // still written as given.
  if (q.VarStoreId != 0 && width != 0) {
    auto store = mStores.find(q.VarStoreId);
    if (store == mStores.end())
      throw BuildError(std::string(what) + " " + Hex(id) + ": varstore " + Hex(q.VarStoreId) + " is not declared");
    // The value must end within the store: 4 bytes at offset 0xFC just fit 256 bytes, while at
    // 0xFE they would end at 258 and throw. The sum is 32 bits wide, so it cannot wrap.
    if (static_cast<uint32_t>(q.VarOffset) + width > store->second.Size)
      throw BuildError(std::string(what) + " " + Hex(id) + " at offset " + Hex(q.VarOffset) + " (" +
                       std::to_string(width) + " bytes) lies outside varstore " + Hex(q.VarStoreId) + " of " +
                       std::to_string(store->second.Size) + " bytes");
  }
  Put16(b, q.Prompt);
  Put16(b, q.Help);
  Put16(b, id);
  Put16(b, q.VarStoreId);
  Put16(b, q.VarOffset);
  Put8(b, q.Flags);
  return id;
}

// The three overloads emit the same opcode, and a reader tells them apart by length: 15 bytes with
// a form id, 17 with a target question too, and 33 with a form set GUID as well.
EFI_QUESTION_ID FormPackageBuilder::Ref(const Question &q, EFI_FORM_ID formId) {
  std::vector<uint8_t> b;
  EFI_QUESTION_ID id = QuestionHeader(b, q, 0, "REF");
  Put16(b, formId);
  Emit(EFI_IFR_REF_OP, b, false);
  return id;
}

EFI_QUESTION_ID FormPackageBuilder::Ref(const Question &q, EFI_FORM_ID formId, EFI_QUESTION_ID target) {
  std::vector<uint8_t> b;
  EFI_QUESTION_ID id = QuestionHeader(b, q, 0, "REF");
  Put16(b, formId);
  Put16(b, target);
  Emit(EFI_IFR_REF_OP, b, false);
  return id;
}

EFI_QUESTION_ID FormPackageBuilder::Ref(const Question &q, EFI_FORM_ID formId, EFI_QUESTION_ID target,
                                        const EFI_GUID &formSet) {
  std::vector<uint8_t> b;
  EFI_QUESTION_ID id = QuestionHeader(b, q, 0, "REF");
  Put16(b, formId);
  Put16(b, target);
  PutGuid(b, formSet);
  Emit(EFI_IFR_REF_OP, b, false);
  return id;
}

EFI_QUESTION_ID FormPackageBuilder::Action(const Question &q, EFI_STRING_ID config) {
  std::vector<uint8_t> b;
  EFI_QUESTION_ID id = QuestionHeader(b, q, 0, "ACTION");
  Put16(b, config);
  // The scope is closed straight away, so nothing can be nested in an action built here.
  Emit(EFI_IFR_ACTION_OP, b, true);
  End();
  return id;
}

// Leaves the scope open for Option() calls and other nested opcodes; the caller must close it with
// End().
EFI_QUESTION_ID FormPackageBuilder::BeginOneOf(const Question &q, const Range &range) {
  std::vector<uint8_t> b;
  uint8_t flag = WidthFlag(range.Width);
  EFI_QUESTION_ID id = QuestionHeader(b, q, range.Width, "ONE_OF");
  // The mask keeps just the display bits of range.Display, so it cannot disturb the size bits,
  // which tell a reader how wide the next three fields are.
  Put8(b, static_cast<uint8_t>(flag | (range.Display & EFI_IFR_DISPLAY)));
  // Minimum, maximum and step each take range.Width bytes, so the opcode's length varies: 17 bytes
  // at width 1, 38 at width 8.
  PutWidth(b, range.Min, range.Width);
  PutWidth(b, range.Max, range.Width);
  PutWidth(b, range.Step, range.Width);
  Emit(EFI_IFR_ONE_OF_OP, b, true);
  return id;
}

void FormPackageBuilder::Option(EFI_STRING_ID text, const Value &value, uint8_t flags) {
  // Only the innermost scope counts: an option wrapped in a condition inside the list is refused
  // too.
  if (mScopes.empty() ||
      (mScopes.back().OpCode != EFI_IFR_ONE_OF_OP && mScopes.back().OpCode != EFI_IFR_ORDERED_LIST_OP))
    throw BuildError("ONE_OF_OPTION outside a one-of or ordered list");
  // Catches a Value filled in by hand whose bytes do not match its type, such as a 16-bit number
  // holding one byte.
  if (value.Bytes.size() != ValueWidth(value)) throw BuildError("option value has the wrong size for its type");
  // A reference, not a copy, because End() later reads the OptionWidth set below.
  Scope &owner = mScopes.back();
  if (owner.OpCode == EFI_IFR_ORDERED_LIST_OP) {
    uint8_t w = ValueWidth(value);
    // The stored list is an array of equal elements, so the first option fixes the width for the
    // rest.
    if (owner.OptionWidth != 0 && owner.OptionWidth != w)
      throw BuildError("ordered list options of different widths");
    owner.OptionWidth = w;
  }
  std::vector<uint8_t> b;
  Put16(b, text);
  Put8(b, flags);
  Put8(b, value.Type);
  b.insert(b.end(), value.Bytes.begin(), value.Bytes.end());
  Emit(EFI_IFR_ONE_OF_OPTION_OP, b, false);
}

EFI_QUESTION_ID FormPackageBuilder::BeginCheckbox(const Question &q, uint8_t flags) {
  std::vector<uint8_t> b;
  // A checkbox stores a one-byte Boolean.
  EFI_QUESTION_ID id = QuestionHeader(b, q, 1, "CHECKBOX");
  Put8(b, flags);
  Emit(EFI_IFR_CHECKBOX_OP, b, true);
  return id;
}

// Shorthand for a checkbox with nothing nested in it. To add defaults or conditions, use
// BeginCheckbox and End() instead; the other Begin pairs work the same way.
EFI_QUESTION_ID FormPackageBuilder::Checkbox(const Question &q, uint8_t flags) {
  EFI_QUESTION_ID id = BeginCheckbox(q, flags);
  End();
  return id;
}

// Same body layout as BeginOneOf; only the opcode differs.
EFI_QUESTION_ID FormPackageBuilder::BeginNumeric(const Question &q, const Range &range) {
  std::vector<uint8_t> b;
  uint8_t flag = WidthFlag(range.Width);
  EFI_QUESTION_ID id = QuestionHeader(b, q, range.Width, "NUMERIC");
  Put8(b, static_cast<uint8_t>(flag | (range.Display & EFI_IFR_DISPLAY)));
  PutWidth(b, range.Min, range.Width);
  PutWidth(b, range.Max, range.Width);
  PutWidth(b, range.Step, range.Width);
  Emit(EFI_IFR_NUMERIC_OP, b, true);
  return id;
}

EFI_QUESTION_ID FormPackageBuilder::Numeric(const Question &q, const Range &range) {
  EFI_QUESTION_ID id = BeginNumeric(q, range);
  End();
  return id;
}

EFI_QUESTION_ID FormPackageBuilder::BeginString(const Question &q, uint8_t minSize, uint8_t maxSize,
                                                uint8_t flags) {
  if (minSize > maxSize) throw BuildError("STRING: minimum size above maximum");
  std::vector<uint8_t> b;
  // Sizes count 16-bit characters, so a maximum of 40 reserves 80 bytes in the varstore.
  EFI_QUESTION_ID id = QuestionHeader(b, q, maxSize * 2u, "STRING");
  Put8(b, minSize);
  Put8(b, maxSize);
  Put8(b, flags);
  Emit(EFI_IFR_STRING_OP, b, true);
  return id;
}

EFI_QUESTION_ID FormPackageBuilder::String(const Question &q, uint8_t minSize, uint8_t maxSize, uint8_t flags) {
  EFI_QUESTION_ID id = BeginString(q, minSize, maxSize, flags);
  End();
  return id;
}

EFI_QUESTION_ID FormPackageBuilder::BeginPassword(const Question &q, uint16_t minSize, uint16_t maxSize) {
  if (minSize > maxSize) throw BuildError("PASSWORD: minimum size above maximum");
  std::vector<uint8_t> b;
  // The sizes are 16 bits wide here, unlike those of STRING. Doubling in unsigned int keeps the
  // largest, 0xFFFF, from wrapping: it gives 131070.
  EFI_QUESTION_ID id = QuestionHeader(b, q, maxSize * 2u, "PASSWORD");
  Put16(b, minSize);
  Put16(b, maxSize);
  Emit(EFI_IFR_PASSWORD_OP, b, true);
  return id;
}

EFI_QUESTION_ID FormPackageBuilder::Password(const Question &q, uint16_t minSize, uint16_t maxSize) {
  EFI_QUESTION_ID id = BeginPassword(q, minSize, maxSize);
  End();
  return id;
}

EFI_QUESTION_ID FormPackageBuilder::BeginDate(const Question &q, uint8_t flags) {
  std::vector<uint8_t> b;
  EFI_QUESTION_ID id = QuestionHeader(b, q, sizeof(EFI_HII_DATE), "DATE");
  Put8(b, flags);
  Emit(EFI_IFR_DATE_OP, b, true);
  return id;
}

EFI_QUESTION_ID FormPackageBuilder::Date(const Question &q, uint8_t flags) {
  EFI_QUESTION_ID id = BeginDate(q, flags);
  End();
  return id;
}

EFI_QUESTION_ID FormPackageBuilder::BeginTime(const Question &q, uint8_t flags) {
  std::vector<uint8_t> b;
  EFI_QUESTION_ID id = QuestionHeader(b, q, sizeof(EFI_HII_TIME), "TIME");
  Put8(b, flags);
  Emit(EFI_IFR_TIME_OP, b, true);
  return id;
}

EFI_QUESTION_ID FormPackageBuilder::Time(const Question &q, uint8_t flags) {
  EFI_QUESTION_ID id = BeginTime(q, flags);
  End();
  return id;
}

EFI_QUESTION_ID FormPackageBuilder::BeginOrderedList(const Question &q, uint8_t maxContainers, uint8_t flags) {
  if (maxContainers == 0) throw BuildError("ORDERED_LIST needs at least one container");
  std::vector<uint8_t> b;
  // The width depends on the options' type: checked when the list is closed.
  EFI_QUESTION_ID id = QuestionHeader(b, q, 1, "ORDERED_LIST");
  Put8(b, maxContainers);
  Put8(b, flags);
  Emit(EFI_IFR_ORDERED_LIST_OP, b, true);
  // Emit has just pushed this scope, so the storage details can only be recorded after it. End()
  // uses them for the full range check.
  Scope &s = mScopes.back();
  s.VarStoreId = q.VarStoreId;
  s.VarOffset = q.VarOffset;
  s.MaxContainers = maxContainers;
  return id;
}

// The condition methods open a scope that takes the expression opcodes first, then, for suppress,
// gray-out and disable, the statements they govern, and last End().
void FormPackageBuilder::BeginSuppressIf() { Emit(EFI_IFR_SUPPRESS_IF_OP, {}, true); }
void FormPackageBuilder::BeginGrayOutIf() { Emit(EFI_IFR_GRAY_OUT_IF_OP, {}, true); }
void FormPackageBuilder::BeginDisableIf() { Emit(EFI_IFR_DISABLE_IF_OP, {}, true); }
void FormPackageBuilder::BeginNoSubmitIf(EFI_STRING_ID error) {
  std::vector<uint8_t> b;
  Put16(b, error);
  Emit(EFI_IFR_NO_SUBMIT_IF_OP, b, true);
}
void FormPackageBuilder::BeginInconsistentIf(EFI_STRING_ID error) {
  std::vector<uint8_t> b;
  Put16(b, error);
  Emit(EFI_IFR_INCONSISTENT_IF_OP, b, true);
}

void FormPackageBuilder::EqIdVal(EFI_QUESTION_ID id, uint16_t value) {
  std::vector<uint8_t> b;
  Put16(b, id);
  Put16(b, value);
  Emit(EFI_IFR_EQ_ID_VAL_OP, b, false);
}

void FormPackageBuilder::EqIdId(EFI_QUESTION_ID first, EFI_QUESTION_ID second) {
  std::vector<uint8_t> b;
  Put16(b, first);
  Put16(b, second);
  Emit(EFI_IFR_EQ_ID_ID_OP, b, false);
}

// The list must fit one opcode: 60 values make 126 bytes, while 61 would make 128 and Emit throws.
void FormPackageBuilder::EqIdValList(EFI_QUESTION_ID id, const std::vector<uint16_t> &values) {
  if (values.empty()) throw BuildError("EQ_ID_VAL_LIST needs at least one value");
  std::vector<uint8_t> b;
  Put16(b, id);
  Put16(b, static_cast<uint16_t>(values.size()));
  for (uint16_t v : values) Put16(b, v);
  Emit(EFI_IFR_EQ_ID_VAL_LIST_OP, b, false);
}

// Expressions are postfix: operands come before their operator. EqIdVal(1, 0), EqIdVal(2, 1),
// And() is true when both comparisons hold. The builder does not check that the operand count
// fits.
void FormPackageBuilder::And() { Emit(EFI_IFR_AND_OP, {}, false); }
void FormPackageBuilder::Or() { Emit(EFI_IFR_OR_OP, {}, false); }
void FormPackageBuilder::Not() { Emit(EFI_IFR_NOT_OP, {}, false); }
void FormPackageBuilder::True() { Emit(EFI_IFR_TRUE_OP, {}, false); }
void FormPackageBuilder::False() { Emit(EFI_IFR_FALSE_OP, {}, false); }
void FormPackageBuilder::Equal() { Emit(EFI_IFR_EQUAL_OP, {}, false); }
void FormPackageBuilder::NotEqual() { Emit(EFI_IFR_NOT_EQUAL_OP, {}, false); }
void FormPackageBuilder::GreaterThan() { Emit(EFI_IFR_GREATER_THAN_OP, {}, false); }
void FormPackageBuilder::GreaterEqual() { Emit(EFI_IFR_GREATER_EQUAL_OP, {}, false); }
void FormPackageBuilder::LessThan() { Emit(EFI_IFR_LESS_THAN_OP, {}, false); }
void FormPackageBuilder::LessEqual() { Emit(EFI_IFR_LESS_EQUAL_OP, {}, false); }

// The constant methods push an operand for a later operator, as in QuestionRef(5), Uint8(3),
// GreaterThan() for "question 5 is above 3".
void FormPackageBuilder::Uint8(uint8_t v) { Emit(EFI_IFR_UINT8_OP, {v}, false); }
void FormPackageBuilder::Uint16(uint16_t v) {
  std::vector<uint8_t> b;
  Put16(b, v);
  Emit(EFI_IFR_UINT16_OP, b, false);
}
void FormPackageBuilder::Uint32(uint32_t v) {
  std::vector<uint8_t> b;
  Put32(b, v);
  Emit(EFI_IFR_UINT32_OP, b, false);
}
void FormPackageBuilder::Uint64(uint64_t v) {
  std::vector<uint8_t> b;
  Put64(b, v);
  Emit(EFI_IFR_UINT64_OP, b, false);
}
void FormPackageBuilder::QuestionRef(EFI_QUESTION_ID id) {
  std::vector<uint8_t> b;
  Put16(b, id);
  Emit(EFI_IFR_QUESTION_REF1_OP, b, false);
}

// For opcodes without a method of their own. The body is taken as it is, so ids and varstores
// inside it are neither checked nor recorded. With scope set, it needs an End() like any other.
void FormPackageBuilder::Raw(uint8_t opcode, const std::vector<uint8_t> &body, bool scope) {
  Emit(opcode, body, scope);
}

// Changes no state, so it can be called repeatedly. The header word holds the length, itself
// included, in the low 24 bits and the package type in the top 8: 100 bytes of opcodes give length
// 104.
std::vector<uint8_t> FormPackageBuilder::Package() const {
  if (!mScopes.empty())
    throw BuildError(std::to_string(mScopes.size()) + " scope(s) still open, innermost opcode " +
                     Hex(mScopes.back().OpCode));
  size_t length = mBytes.size() + 4;
  // A longer length would spill into the type byte.
  if (length > 0xFFFFFF) throw BuildError("forms package exceeds 16 MiB");
  std::vector<uint8_t> p;
  Put32(p, static_cast<uint32_t>(length) | (static_cast<uint32_t>(EFI_HII_PACKAGE_FORMS) << 24));
  p.insert(p.end(), mBytes.begin(), mBytes.end());
  return p;
}

std::vector<uint8_t> FormPackageBuilder::Blob() const {
  auto package = Package();
  std::vector<uint8_t> b;
  // The leading length counts its own four bytes too: a package of 104 bytes gives 108. The dump
  // tool recognises a blob by this word being equal to the file size.
  Put32(b, static_cast<uint32_t>(package.size() + 4));
  b.insert(b.end(), package.begin(), package.end());
  return b;
}

}  // namespace qx::ifr
