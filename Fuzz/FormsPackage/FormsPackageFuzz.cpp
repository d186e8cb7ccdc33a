// The form browser over forms packages from other drivers: discovery, the
// cut into forms, the variable stores, the pages made from the streams and
// their layout. Whatever the opcodes say, nothing is read or written past a
// buffer and every stream the browser keeps ends with its end-of-form byte.
#include "FuzzMachine.h"
#include "FuzzTarget.h"

#include <HiiDatabase.h>

#include <Guid/GlobalVariable.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Protocol/HiiDatabase.h>

#include "FormBrowser.h"

#include <map>
#include <memory>
#include <string>

namespace {

// Turns each input into the body of one forms package, registers it beside a fixed string package,
// and has the browser load and lay out every form found before both are torn down. The HII
// database and runtime services are built once and shared by all runs, so a run must remove its
// package list and free the form sets or the next one starts with leftovers. The seeds come from a
// small opcode writer and carry no package header, because the run adds it.
constexpr EFI_GUID kListGuid = {0x5b7e0d13, 0x2c48, 0x4a9f, {0x83, 0x61, 0x0e, 0x2d, 0x9c, 0x74, 0xb1, 0x5a}};

Host::HiiDatabase &OnceHii() {
  static Host::HiiDatabase *Hii = [] {
    Host::DxeCore &Core = Fuzz::OnceDxeCore();
    // Set before the language variable is written, since that write goes through gRT.
    gRT = Core.RuntimeServices();
    auto *Made = new Host::HiiDatabase(Core);
    const char Language[] = "en-US";
    gRT->SetVariable(const_cast<CHAR16 *>(u"PlatformLang"), &gEfiGlobalVariableGuid,
                     EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(Language),
                     const_cast<char *>(Language));
    return Made;
  }();
  return *Hii;
}

// Strings 1-15, the same in every package list.
const std::vector<UINT8> &StringList() {
  static std::vector<UINT8> List = [] {
    std::map<EFI_STRING_ID, std::map<std::string, std::u16string>> Texts;
    // The last letter follows the identifier: 1 gives "Text B" and 15 gives "Text P".
    for (EFI_STRING_ID Id = 1; Id < 16; ++Id) Texts[Id] = {{"en-US", u"Text " + std::u16string(1, u'A' + Id)}};
    return Host::BuildStringPackageList(kListGuid, {"en-US"}, Texts);
  }();
  return List;
}

void RunOne(const uint8_t *Data, size_t Size) {
  // Comes first because it sets up gRT and the database that the browser works on.
  Host::HiiDatabase &Hii = OnceHii();
  // The input is the forms package after its header.
  if (Size > 0xFFFFFF - 4) Size = 0xFFFFFF - 4;
  // A copy, so the cached list stays intact for later runs.
  std::vector<UINT8> List = StringList();
  // Drops the 4-byte end package so the forms package can follow the strings; a new end package is
  // appended below.
  List.resize(List.size() - 4);
  // The length shares its word with the type: 24 bits of length, header included, then 8 bits of
  // type. This is why Size is capped at 0xFFFFFF - 4; a larger value would spill into the type.
  const UINT32 Header = UINT32(Size + 4) | (UINT32(EFI_HII_PACKAGE_FORMS) << 24);
  List.insert(List.end(), reinterpret_cast<const UINT8 *>(&Header), reinterpret_cast<const UINT8 *>(&Header) + 4);
  List.insert(List.end(), Data, Data + Size);
  const UINT32 End = 4u | (UINT32(EFI_HII_PACKAGE_END) << 24);
  List.insert(List.end(), reinterpret_cast<const UINT8 *>(&End), reinterpret_cast<const UINT8 *>(&End) + 4);
  const UINT32 Length = UINT32(List.size());
  // The list has grown since it was built, so its total length, stored right after the GUID, is
  // written again.
  std::memcpy(List.data() + sizeof(EFI_GUID), &Length, 4);
  EFI_HII_HANDLE Handle = nullptr;
  if (Hii.Database()->NewPackageList(Hii.Database(), reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data()),
                                     nullptr, &Handle) != EFI_SUCCESS) {
    // A list the database refuses leaves no handle to remove, and no form sets have been loaded
    // yet.
    return;
  }
  LoadAllFormsets();
  for (UINT16 K = 0; K < mFormsetCount; ++K) {
    FORMSET_RECORD *FormSet = mFormsets[K];
    for (UINT16 F = 0; F < FormSet->FormCount; ++F) {
      FORM_RECORD *Form = FormSet->Forms[F];
      // The length test comes first so that an empty stream fails the check instead of indexing
      // before its start.
      Fuzz::Expect(Form->OpcodesLength >= 1 && Form->Opcodes[Form->OpcodesLength - 1] == STREAM_FORM_END,
                   "a form stream without its end byte");
      mNav.Form = Form;
      LayoutPage(Form);
      Fuzz::Expect(Form->StatementCount == 0 || Form->Statements[0]->Opcode == EFI_IFR_FORM_OP,
                   "a page that does not start with its form");
    }
  }
  // Cleared before the form sets are freed, so the navigation state does not keep a pointer to a
  // released form.
  mNav.Form = nullptr;
  FreeAllFormsets();
  Hii.Database()->RemovePackageList(Hii.Database(), Handle);
}

// A small opcode writer for the seeds (standard IFR, lengths and scopes set).
struct Writer {
  Fuzz::Bytes Out;
  void Op(UINT8 Opcode, std::initializer_list<UINT8> Body, bool Scope = false) {
    Out.push_back(Opcode);
    // Bit 7 is the scope flag and the low 7 bits the length with its two header bytes: a 4-byte
    // body with a scope gives 0x86. A body may hold at most 125 bytes.
    Out.push_back(UINT8((Body.size() + 2) | (Scope ? 0x80 : 0)));
    Out.insert(Out.end(), Body.begin(), Body.end());
  }
  void End() { Op(EFI_IFR_END_OP, {}); }
  void Guid(const EFI_GUID &G) {
    const UINT8 *B = reinterpret_cast<const UINT8 *>(&G);
    Out.insert(Out.end(), B, B + 16);
  }
  // Leaves the form set's scope open for the caller to close with End. Writes 24 + 21 + 28 = 73
  // bytes whatever the class.
  void FormSet(UINT16 Class) {
    Out.push_back(EFI_IFR_FORM_SET_OP);
    Out.push_back(0x80 | 24);
    Guid(kListGuid);
    Out.insert(Out.end(), {1, 0, 2, 0, 0, 0});
    Out.push_back(EFI_IFR_GUID_OP);
    Out.push_back(21);
    Guid(gQxIfrExtensionGuid);
    Out.insert(Out.end(), {QX_IFR_EXTEND_OP_CLASS, UINT8(Class), UINT8(Class >> 8)});
    Out.push_back(EFI_IFR_VARSTORE_OP);
    Out.push_back(22 + 6);
    Guid(kListGuid);
    Out.insert(Out.end(), {1, 0, 16, 0, 'S', 'e', 't', 'u', 'p', 0});
  }
  // A question header: prompt 3, help 4, id, store 1, offset, flags.
  void Question(UINT8 Opcode, UINT16 Id, UINT8 Offset, std::initializer_list<UINT8> Rest, bool Scope) {
    std::vector<UINT8> Body = {3, 0, 4, 0, UINT8(Id), UINT8(Id >> 8), 1, 0, Offset, 0, 0};
    Body.insert(Body.end(), Rest.begin(), Rest.end());
    Out.push_back(Opcode);
    Out.push_back(UINT8((Body.size() + 2) | (Scope ? 0x80 : 0)));
    Out.insert(Out.end(), Body.begin(), Body.end());
  }
};

std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Seeds;
  Writer W;
  W.FormSet(193);
  W.Op(EFI_IFR_FORM_OP, {1, 0, 5, 0}, true);
  W.Op(EFI_IFR_SUBTITLE_OP, {6, 0, 0, 0, 0}, true);
  W.End();
  W.Op(EFI_IFR_TEXT_OP, {7, 0, 0, 0, 8, 0});
  W.Question(EFI_IFR_REF_OP, 0, 0, {2, 0}, false);
  W.Op(EFI_IFR_SUPPRESS_IF_OP, {}, true);
  // Conditions are in postfix order: two comparisons, OR, then NOT, so the checkbox is suppressed
  // unless question 0x1001 is 1 or 0x1002 is 2.
  W.Op(EFI_IFR_EQ_ID_VAL_OP, {0x01, 0x10, 1, 0});
  W.Op(EFI_IFR_EQ_ID_VAL_OP, {0x02, 0x10, 2, 0});
  W.Op(EFI_IFR_OR_OP, {});
  W.Op(EFI_IFR_NOT_OP, {});
  W.Question(EFI_IFR_CHECKBOX_OP, 0x1001, 0, {0}, true);
  W.End();
  W.Op(EFI_IFR_GRAY_OUT_IF_OP, {}, true);
  W.Op(EFI_IFR_EQ_ID_VAL_OP, {0x01, 0x10, 0, 0});
  W.Op(EFI_IFR_TEXT_OP, {9, 0, 0, 0, 0, 0});
  W.End();
  W.End();
  W.Question(EFI_IFR_ONE_OF_OP, 0x1002, 1, {0x10, 0, 2, 1}, true);
  W.Op(EFI_IFR_ONE_OF_OPTION_OP, {10, 0, 0, EFI_IFR_TYPE_NUM_SIZE_8, 0});
  W.Op(EFI_IFR_ONE_OF_OPTION_OP, {11, 0, 0x04, EFI_IFR_TYPE_NUM_SIZE_8, 1});
  W.End();
  W.Question(EFI_IFR_ACTION_OP, 0x1003, 0, {}, false);
  // With no bytes after the question header, the last byte written is its flags field.
  W.Out.back() = EFI_IFR_FLAG_CALLBACK;  // the question flags
  W.Op(EFI_IFR_DISABLE_IF_OP, {}, true);
  W.Op(EFI_IFR_TRUE_OP, {});
  W.Question(EFI_IFR_NUMERIC_OP, 0x1004, 4, {0x11, 0, 9, 1}, true);
  W.End();
  W.End();
  W.End();  // form 1
  W.Op(EFI_IFR_FORM_OP, {2, 0, 12, 0}, true);
  // The long reference form: 15 bytes here, a 16-byte form set GUID and the 2-byte opcode header
  // make 33. It leads back to form 1 of this same form set.
  std::vector<UINT8> Ref33 = {13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
  const UINT8 *G = reinterpret_cast<const UINT8 *>(&kListGuid);
  Ref33.insert(Ref33.end(), G, G + 16);
  W.Out.push_back(EFI_IFR_REF_OP);
  W.Out.push_back(UINT8(Ref33.size() + 2));
  W.Out.insert(W.Out.end(), Ref33.begin(), Ref33.end());
  W.Op(EFI_IFR_LOCKED_OP, {});
  W.End();  // form 2
  W.End();  // form set
  Seeds.push_back(W.Out);
  // The same form set as no tab, and cut short inside its first form.
  Writer NoTab;
  NoTab.FormSet(7);
  // Skips the first 73 bytes, the opening that FormSet wrote for W, so only the class differs.
  NoTab.Out.insert(NoTab.Out.end(), W.Out.begin() + 24 + 21 + 28, W.Out.end());
  Seeds.push_back(NoTab.Out);
  Seeds.push_back(Fuzz::Bytes(W.Out.begin(), W.Out.begin() + W.Out.size() / 2));
  return Seeds;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"FormsPackage", RunOne, Seeds};
