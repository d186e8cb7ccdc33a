// The forms package dumper (see IfrBuilder.h): one opcode per line, indented
// by scope, with its fields decoded. The text is stable: golden files use it.
#include <cstdio>
#include <cstring>
#include <sstream>

#include "IfrBuilder.h"

namespace qx::ifr {
namespace {

// The result has two uses. DumpOpcodes prints it, or builds a name such as OP_0x2A when it is
// null, and Fields takes null as the sign that an opcode's body should be shown as raw bytes.
// Giving an opcode a name here without a case in Fields therefore drops its bytes from the output.
const char *OpName(uint8_t op) {
  switch (op) {
    case 0x01: return "FORM";
    case 0x02: return "SUBTITLE";
    case 0x03: return "TEXT";
    case 0x04: return "IMAGE";
    case 0x05: return "ONE_OF";
    case 0x06: return "CHECKBOX";
    case 0x07: return "NUMERIC";
    case 0x08: return "PASSWORD";
    case 0x09: return "ONE_OF_OPTION";
    case 0x0A: return "SUPPRESS_IF";
    case 0x0B: return "LOCKED";
    case 0x0C: return "ACTION";
    case 0x0D: return "RESET_BUTTON";
    case 0x0E: return "FORM_SET";
    case 0x0F: return "REF";
    case 0x10: return "NO_SUBMIT_IF";
    case 0x11: return "INCONSISTENT_IF";
    case 0x12: return "EQ_ID_VAL";
    case 0x13: return "EQ_ID_ID";
    case 0x14: return "EQ_ID_VAL_LIST";
    case 0x15: return "AND";
    case 0x16: return "OR";
    case 0x17: return "NOT";
    case 0x18: return "RULE";
    case 0x19: return "GRAY_OUT_IF";
    case 0x1A: return "DATE";
    case 0x1B: return "TIME";
    case 0x1C: return "STRING";
    case 0x1D: return "REFRESH";
    case 0x1E: return "DISABLE_IF";
    case 0x1F: return "ANIMATION";
    case 0x20: return "TO_LOWER";
    case 0x21: return "TO_UPPER";
    case 0x22: return "MAP";
    case 0x23: return "ORDERED_LIST";
    case 0x24: return "VARSTORE";
    case 0x25: return "VARSTORE_NAME_VALUE";
    case 0x26: return "VARSTORE_EFI";
    case 0x27: return "VARSTORE_DEVICE";
    case 0x28: return "VERSION";
    case 0x29: return "END";
    case 0x2F: return "EQUAL";
    case 0x30: return "NOT_EQUAL";
    case 0x31: return "GREATER_THAN";
    case 0x32: return "GREATER_EQUAL";
    case 0x33: return "LESS_THAN";
    case 0x34: return "LESS_EQUAL";
    case 0x40: return "QUESTION_REF1";
    case 0x41: return "QUESTION_REF2";
    case 0x42: return "UINT8";
    case 0x43: return "UINT16";
    case 0x44: return "UINT32";
    case 0x45: return "UINT64";
    case 0x46: return "TRUE";
    case 0x47: return "FALSE";
    case 0x52: return "ZERO";
    case 0x53: return "ONE";
    case 0x54: return "ONES";
    case 0x5A: return "VALUE";
    case 0x5B: return "DEFAULT";
    case 0x5C: return "DEFAULTSTORE";
    case 0x5F: return "GUID";
    case 0x63: return "WARNING_IF";
  }
  return nullptr;
}

// A bounds-limited little-endian view of the bytes it is given. It borrows the pointer, so the
// buffer must outlive it.
class Reader {
 public:
  Reader(const uint8_t *p, size_t n) : mP(p), mN(n) {}
  bool Has(size_t at, size_t width) const { return at + width <= mN; }
  // Bytes beyond the end count as zero, so a field cut short by the opcode's length still prints,
  // with its missing high bytes as 0, and the next opcode's bytes are not mixed in. The bytes 34
  // 12 read with width 2 give 0x1234. Width must not exceed 8, the size of the result.
  uint64_t Get(size_t at, size_t width) const {
    uint64_t v = 0;
    for (size_t i = 0; i < width && at + i < mN; ++i) v |= static_cast<uint64_t>(mP[at + i]) << (8 * i);
    return v;
  }
  // The first three GUID fields are little-endian integers and go through Get; the last eight
  // bytes print in stored order. Those eight are indexed directly, without Get's limit, so the Has
  // check must come first.
  std::string Guid(size_t at) const {
    if (!Has(at, 16)) return "<short>";
    char buf[40];
    snprintf(buf, sizeof(buf), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
             static_cast<unsigned>(Get(at, 4)), static_cast<unsigned>(Get(at + 4, 2)),
             static_cast<unsigned>(Get(at + 6, 2)), mP[at + 8], mP[at + 9], mP[at + 10], mP[at + 11],
             mP[at + 12], mP[at + 13], mP[at + 14], mP[at + 15]);
    return buf;
  }
  // Stops at the terminating zero or at the end of the view, so a name without a terminator cannot
  // run into the next opcode.
  std::string Ascii(size_t at) const {
    std::string s;
    while (at < mN && mP[at]) s += static_cast<char>(mP[at++]);
    return s;
  }

 private:
  const uint8_t *mP;
  size_t mN;
};

// digits is a minimum, padded with zeros: Hex(0x1F) gives 0x001F, and a larger value simply takes
// more digits. Callers that join raw bytes strip the 0x with substr(2).
std::string Hex(uint64_t v, int digits = 4) {
  char buf[24];
  snprintf(buf, sizeof(buf), "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

// Decodes the fields of a single opcode. DumpOpcodes makes a new one for each opcode, with a view
// that ends at that opcode's length. Offsets count from the opcode byte, so the body starts at 2.
// The resolver is held by reference and must outlive the object.
class Dumper {
 public:
  Dumper(const uint8_t *op, size_t len, const StringResolver &strings) : r(op, len), mLen(len), mStrings(strings) {}

  // Id 0 stands for no string and is not looked up. The resolver is tested first because calling
  // an empty std::function throws.
  std::string Str(const char *name, size_t at) {
    uint16_t id = static_cast<uint16_t>(r.Get(at, 2));
    std::string s = std::string(" ") + name + "=" + Hex(id);
    if (mStrings && id != 0) s += " \"" + mStrings(id) + "\"";
    return s;
  }
  // With digits left at 0 the value is padded to its full width, two digits per byte, so a 2-byte
  // field prints as 0x0004.
  std::string Num(const char *name, size_t at, size_t width, int digits = 0) {
    return std::string(" ") + name + "=" + Hex(r.Get(at, width), digits ? digits : static_cast<int>(width * 2));
  }
  // The header shared by all question opcodes fills offsets 2 to 12, which is why the question
  // cases in Fields read their own data from 13 on.
  std::string Question() {
    return Str("prompt", 2) + Str("help", 4) + Num("id", 6, 2) + Num("varstore", 8, 2) + Num("offset", 10, 2) +
           Num("qflags", 12, 1);
  }
  std::string TypedValue(uint8_t type, size_t at) {
    // Clamped to 0 when the opcode ends before the value, since the unsigned subtraction would
    // otherwise wrap and the loop below would run almost without end.
    size_t have = mLen > at ? mLen - at : 0;
    switch (type) {
      case EFI_IFR_TYPE_NUM_SIZE_8: return " u8=" + Hex(r.Get(at, 1), 2);
      case EFI_IFR_TYPE_NUM_SIZE_16: return " u16=" + Hex(r.Get(at, 2), 4);
      case EFI_IFR_TYPE_NUM_SIZE_32: return " u32=" + Hex(r.Get(at, 4), 8);
      case EFI_IFR_TYPE_NUM_SIZE_64: return " u64=" + Hex(r.Get(at, 8), 16);
      case EFI_IFR_TYPE_BOOLEAN: return std::string(" bool=") + (r.Get(at, 1) ? "TRUE" : "FALSE");
      case EFI_IFR_TYPE_DATE: {
        char buf[32];
        snprintf(buf, sizeof(buf), " date=%04u/%02u/%02u", static_cast<unsigned>(r.Get(at, 2)),
                 static_cast<unsigned>(r.Get(at + 2, 1)), static_cast<unsigned>(r.Get(at + 3, 1)));
        return buf;
      }
      case EFI_IFR_TYPE_TIME: {
        char buf[32];
        snprintf(buf, sizeof(buf), " time=%02u:%02u:%02u", static_cast<unsigned>(r.Get(at, 1)),
                 static_cast<unsigned>(r.Get(at + 1, 1)), static_cast<unsigned>(r.Get(at + 2, 1)));
        return buf;
      }
      case EFI_IFR_TYPE_STRING: return Str("string", at);
    }
    // Types without a case above are shown as the type number and whatever bytes remain in the
    // opcode.
    std::string s = " type=" + Hex(type, 2) + " bytes=";
    for (size_t i = 0; i < have; ++i) s += Hex(r.Get(at + i, 1), 2).substr(2);
    return s;
  }

  std::string Fields(uint8_t op, size_t len) {
    switch (op) {
      case EFI_IFR_FORM_SET_OP: {
        std::string s = " guid=" + r.Guid(2) + Str("title", 18) + Str("help", 20) + Num("flags", 22, 1);
        // The low two bits of the flags give the number of class GUIDs, 0 to 3. The loop also
        // stops at the opcode's length: with a count of 3 and a length of 39, only the GUID at
        // 23..38 is printed.
        size_t count = r.Get(22, 1) & 3;
        for (size_t i = 0; i < count && 23 + 16 * (i + 1) <= len; ++i) s += " class_guid=" + r.Guid(23 + 16 * i);
        return s;
      }
      case EFI_IFR_FORM_OP: return Num("id", 2, 2) + Str("title", 4);
      case EFI_IFR_SUBTITLE_OP: return Str("prompt", 2) + Str("help", 4) + Num("flags", 6, 1);
      case EFI_IFR_TEXT_OP: return Str("prompt", 2) + Str("help", 4) + Str("text2", 6);
      case EFI_IFR_RESET_BUTTON_OP: return Str("prompt", 2) + Str("help", 4) + Num("default_id", 6, 2);
      case EFI_IFR_REF_OP: {
        std::string s = Question() + Num("form", 13, 2);
        // REF comes in several lengths, each adding a field to the one before: a target question
        // up to 17, a form set GUID up to 33, a device path string up to 35. The length alone
        // tells which fields are present.
        if (len >= 17) s += Num("question", 15, 2);
        if (len >= 33) s += " formset=" + r.Guid(17);
        if (len >= 35) s += Str("devicepath", 33);
        return s;
      }
      case EFI_IFR_ACTION_OP: return Question() + (len >= 15 ? Str("config", 13) : "");
      case EFI_IFR_ONE_OF_OP:
      case EFI_IFR_NUMERIC_OP: {
        uint8_t flags = static_cast<uint8_t>(r.Get(13, 1));
        // The size bits hold the exponent of the width, and min, max and step all share that
        // width. Flags of 0x11 give 1 << 1 = 2 bytes, so min is at 14, max at 16 and step at 18.
        size_t w = size_t(1) << (flags & EFI_IFR_NUMERIC_SIZE);
        return Question() + Num("flags", 13, 1) + Num("min", 14, w) + Num("max", 14 + w, w) +
               Num("step", 14 + 2 * w, w);
      }
      case EFI_IFR_CHECKBOX_OP:
      case EFI_IFR_DATE_OP:
      case EFI_IFR_TIME_OP: return Question() + Num("flags", 13, 1);
      case EFI_IFR_PASSWORD_OP: return Question() + Num("min_size", 13, 2) + Num("max_size", 15, 2);
      case EFI_IFR_STRING_OP: return Question() + Num("min_size", 13, 1) + Num("max_size", 14, 1) + Num("flags", 15, 1);
      case EFI_IFR_ORDERED_LIST_OP: return Question() + Num("containers", 13, 1) + Num("flags", 14, 1);
      case EFI_IFR_ONE_OF_OPTION_OP:
        return Str("option", 2) + Num("flags", 4, 1) + TypedValue(static_cast<uint8_t>(r.Get(5, 1)), 6);
      case EFI_IFR_DEFAULT_OP: return Num("default_id", 2, 2) + TypedValue(static_cast<uint8_t>(r.Get(4, 1)), 5);
      case EFI_IFR_DEFAULTSTORE_OP: return Str("name", 2) + Num("default_id", 4, 2);
      case EFI_IFR_VARSTORE_OP:
        return Num("id", 18, 2) + Num("size", 20, 2) + " guid=" + r.Guid(2) + " name=\"" + r.Ascii(22) + "\"";
      case EFI_IFR_VARSTORE_EFI_OP:
        return Num("id", 2, 2) + Num("attributes", 20, 4) + Num("size", 24, 2) + " guid=" + r.Guid(4) + " name=\"" +
               r.Ascii(26) + "\"";
      case EFI_IFR_VARSTORE_NAME_VALUE_OP: return Num("id", 2, 2) + " guid=" + r.Guid(4);
      case EFI_IFR_NO_SUBMIT_IF_OP:
      case EFI_IFR_INCONSISTENT_IF_OP: return Str("error", 2);
      case EFI_IFR_EQ_ID_VAL_OP: return Num("question", 2, 2) + Num("value", 4, 2);
      case EFI_IFR_EQ_ID_ID_OP: return Num("question1", 2, 2) + Num("question2", 4, 2);
      case EFI_IFR_EQ_ID_VAL_LIST_OP: {
        std::string s = Num("question", 2, 2) + " values=";
        size_t n = r.Get(4, 2);
        // The stored count is not trusted beyond the opcode's length: a count of 3 in a 10-byte
        // opcode prints the two values at 6 and 8.
        for (size_t i = 0; i < n && 6 + 2 * (i + 1) <= len; ++i) s += (i ? "," : "") + Hex(r.Get(6 + 2 * i, 2));
        return s;
      }
      case EFI_IFR_QUESTION_REF1_OP: return Num("question", 2, 2);
      case EFI_IFR_UINT8_OP: return Num("value", 2, 1);
      case EFI_IFR_UINT16_OP: return Num("value", 2, 2);
      case EFI_IFR_UINT32_OP: return Num("value", 2, 4);
      case EFI_IFR_UINT64_OP: return Num("value", 2, 8);
      case EFI_IFR_GUID_OP: {
        std::string guid = r.Guid(2);
        // The extension opcodes decoded here are 21 bytes: header 2, GUID 16, sub-opcode 1, value
        // 2. The comparison is on text, so the literal must keep the upper-case form that
        // Reader::Guid produces. An unlisted sub-opcode leaves the switch and prints as a plain
        // GUID with data.
        if (len == 21 && std::memcmp(guid.c_str(), "0F0B1735-87A0-4193-B266-538C38AF48CE", 36) == 0) {
          switch (r.Get(18, 1)) {
            case QX_IFR_EXTEND_OP_LABEL: return " label=" + Hex(r.Get(19, 2));
            case QX_IFR_EXTEND_OP_CLASS: return " class=" + std::to_string(r.Get(19, 2));
            case QX_IFR_EXTEND_OP_SUBCLASS: return " subclass=" + std::to_string(r.Get(19, 2));
            case QX_IFR_EXTEND_OP_TIMEOUT: return " timeout=" + std::to_string(r.Get(19, 2));
          }
        }
        std::string s = " guid=" + guid;
        if (len > 18) {
          s += " data=";
          for (size_t i = 18; i < len; ++i) s += Hex(r.Get(i, 1), 2).substr(2);
        }
        return s;
      }
    }
    // A named opcode without a case above, such as AND or TRUE, prints its name only. An unnamed
    // one shows its body in hex.
    if (len <= 2 || OpName(op)) return "";
    std::string s = " bytes=";
    for (size_t i = 2; i < len; ++i) s += Hex(r.Get(i, 1), 2).substr(2);
    return s;
  }

 private:
  Reader r;
  size_t mLen;
  const StringResolver &mStrings;
};

}  // namespace

// Walks the stream by each opcode's own length and stops at the first length it cannot follow,
// because the start of the next opcode is then unknown. Offsets in the messages count from the
// first opcode, not from the package header.
std::string DumpOpcodes(const uint8_t *opcodes, size_t size, const StringResolver &strings) {
  std::ostringstream out;
  int depth = 0;
  for (size_t at = 0; at < size;) {
    if (size - at < 2) {
      out << "!! " << (size - at) << " stray byte(s) at offset " << at << "\n";
      break;
    }
    uint8_t op = opcodes[at];
    // The second header byte packs the length in its low seven bits and the scope flag in the top
    // bit: 0x8E is a 14-byte opcode that opens a scope.
    size_t len = opcodes[at + 1] & 0x7F;
    bool scope = (opcodes[at + 1] & 0x80) != 0;
    // The length includes the two header bytes, so less than 2 is malformed, and a length of 0
    // would keep the loop at the same offset forever.
    if (len < 2) {
      out << "!! opcode " << Hex(op, 2) << " at offset " << at << " has length " << len << "\n";
      break;
    }
    if (at + len > size) {
      out << "!! opcode " << Hex(op, 2) << " at offset " << at << " runs past the end (" << len << " bytes, "
          << (size - at) << " left)\n";
      break;
    }
    if (op == EFI_IFR_END_OP) {
      // An END with nothing open is legal input here (UnpairedEnd can write one). Depth must not
      // go below zero, since it sets the size of the indent string.
      if (depth == 0) {
        out << "END (closes no scope)\n";
      } else {
        --depth;
        out << std::string(2 * depth, ' ') << "}\n";
      }
      at += len;
      continue;
    }
    const char *name = OpName(op);
    Dumper d(opcodes + at, len, strings);
    out << std::string(2 * depth, ' ') << (name ? name : ("OP_" + Hex(op, 2)).c_str()) << d.Fields(op, len);
    if (scope) {
      out << " {";
      ++depth;
    }
    out << "\n";
    at += len;
  }
  // Also reached after a break above, so a damaged stream may report both the bad opcode and the
  // scopes left open by it.
  if (depth != 0) out << "!! " << depth << " scope(s) not closed\n";
  return out.str();
}

std::string DumpFormPackage(const uint8_t *package, size_t size, const StringResolver &strings) {
  if (size < 4) return "!! no package header\n";
  // The header is a little-endian 32-bit word with the length in the low 24 bits and the type in
  // the top 8: the bytes 64 00 00 02 mean length 100, type 2.
  uint32_t header = static_cast<uint32_t>(package[0] | (package[1] << 8) | (package[2] << 16)) |
                    (static_cast<uint32_t>(package[3]) << 24);
  uint32_t length = header & 0xFFFFFF;
  uint8_t type = static_cast<uint8_t>(header >> 24);
  std::ostringstream out;
  out << "FORMS PACKAGE length=" << length << "\n";
  if (type != EFI_HII_PACKAGE_FORMS) {
    out << "!! package type " << Hex(type, 2) << " is not a forms package\n";
    return out.str();
  }
  // A bad length is reported and the dump goes on over all the bytes given. As size is at least 4
  // here, length - 4 below cannot wrap. A valid length shorter than size leaves the trailing bytes
  // unread.
  if (length < 4 || length > size) {
    out << "!! package length " << length << " does not fit the " << size << " bytes given\n";
    length = static_cast<uint32_t>(size);
  }
  out << DumpOpcodes(package + 4, length - 4, strings);
  return out.str();
}

}  // namespace qx::ifr
