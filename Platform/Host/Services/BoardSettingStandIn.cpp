/** @file
  The board's setting variables and setup's entry flags (see
  BoardSettingStandIn.h).
**/
#include "BoardSettingStandIn.h"
#include "SetupFormStandIns.h"

#include <Guid/FactoryData.h>
#include <Guid/SetupDisplayFlags.h>
#include <Guid/SetupFormsets.h>
#include <HostMachine.h>
#include <Protocol/HiiDatabase.h>
#include <Protocol/PasswordStore.h>
#include <Uefi/UefiInternalFormRepresentation.h>

#include <cstring>
#include <set>
#include <stdexcept>

namespace Host {

namespace {

// UEFI accepts runtime access only together with boot-service access, so the two bits go in as a
// pair.
constexpr UINT32 kSettingAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                      EFI_VARIABLE_RUNTIME_ACCESS;

bool GuidEq(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

bool IsSetupFormSet(const EFI_GUID &Guid) {
  for (const EFI_GUID *G : {&gSetupMainFormsetGuid, &gSetupSecurityFormsetGuid, &gSetupAdvancedFormsetGuid,
                            &gSetupUefiDriversFormsetGuid})
    if (GuidEq(Guid, *G)) return true;
  return false;
}

// Puts the value together byte by byte, low byte first, because opcode fields are packed and may
// sit at odd addresses: 34 12 reads as 0x1234.
uint16_t Read16(const UINT8 *P) { return uint16_t(P[0] | P[1] << 8); }

// The stores of the forms that are board settings: not the factory data (nor
// the factory's asset tags), and not the display flags the setup driver
// writes itself, volatile, at every start (a non-volatile one of the same
// name would refuse its write).
bool IsBoardSetting(const EFI_GUID &Guid, const std::u16string &Name) {
  if (GuidEq(Guid, gFactoryDataVariableGuid)) return false;
  for (const CHAR16 *Other : {QX_TAGS_VARIABLE_NAME, SETUP_MISC_MEM_FLAGS_NAME, SETUP_MEM_FLAGS_NAME,
                              SECURITY_MEM_FLAGS_NAME, MUD_AND_SYS_IDS_DISPLAY_NAME, RESTORE_APPLY_DISPLAY_NAME,
                              PW_DISPLAY_NAME, PLATFORM_SUPPORT_NAME, QX_CPU_FLAGS_NAME})
    if (Name == Other) return false;
  return true;
}

// What the walk knows of the question whose options and defaults follow.
struct CurrentQuestion {
  std::u16string Store;  // empty: none (or a store this walk ignores)
  // Byte offset of the question's value inside its store.
  uint16_t Offset = 0;
  uint8_t Width = 0;
};

// Makes one linear pass over each forms package and keeps no scope stack: a default belongs to the
// last question seen. Images and mDefaulted carry over from package to package, so one walker has
// to see the packages in order for the first default to win.
class FormWalk {
 public:
  std::map<std::u16string, SettingImage> Images;

  void Package(const UINT8 *P, UINT32 Length) {
    // Store ids are looked up within one form set only, so the map is emptied at each form set
    // opcode; the images are not.
    std::map<uint16_t, std::u16string> Stores;  // of the current form set
    bool Ours = false;
    CurrentQuestion Q;
    for (UINT32 Pos = sizeof(EFI_HII_PACKAGE_HEADER); Pos + 2 <= Length;) {
      const UINT8 *Op = P + Pos;
      // The top bit of the length byte marks an opened scope, the low seven are the length: 0x8E
      // is a 14-byte opcode that opens a scope.
      const UINT8 Size = Op[1] & 0x7F;
      // A length under 2 could not cover the opcode's own header, and a length of 0 would keep the
      // loop in place.
      if (Size < 2 || Pos + Size > Length) break;
      switch (Op[0]) {
        case EFI_IFR_FORM_SET_OP: {
          EFI_GUID Guid;
          std::memcpy(&Guid, Op + 2, sizeof(Guid));
          Ours = IsSetupFormSet(Guid);
          Stores.clear();
          break;
        }
        case EFI_IFR_VARSTORE_OP:
          // The fixed part is 22 bytes (header 2, GUID 16, id 2, size 2); the name starts right
          // after it.
          if (Ours && Size > 22) Store(Op, Size, Stores);
          break;
        case EFI_IFR_CHECKBOX_OP:
        case EFI_IFR_ONE_OF_OP:
        case EFI_IFR_NUMERIC_OP: {
          // Cleared before the checks, so that the options of a question skipped below cannot land
          // in the question before it.
          Q = {};
          auto S = Stores.find(Read16(Op + 8));
          // A store that is no board setting has an id in Stores but no image, so its questions
          // end here too.
          if (!Ours || S == Stores.end() || !Images.count(S->second) || Size < 14) break;
          Q.Store = S->second;
          Q.Offset = Read16(Op + 10);
          // The two size bits are a power of two: 0, 1, 2, 3 give 1, 2, 4, 8 bytes. A checkbox
          // takes one byte.
          Q.Width = Op[0] == EFI_IFR_CHECKBOX_OP ? 1 : uint8_t(1u << (Op[13] & EFI_IFR_NUMERIC_SIZE));
          if (Op[0] == EFI_IFR_CHECKBOX_OP && (Op[13] & EFI_IFR_CHECKBOX_DEFAULT) != 0) Put(Q, 1);
          break;
        }
        case EFI_IFR_ONE_OF_OPTION_OP:
          if (!Q.Store.empty() && Size >= 7 && (Op[4] & EFI_IFR_OPTION_DEFAULT) != 0) Put(Q, Value(Op + 6, Size - 6));
          break;
        case EFI_IFR_DEFAULT_OP:
          // Comes after the options in the stream, so an option already flagged as the default
          // keeps its bytes.
          if (!Q.Store.empty() && Size >= 6 && Read16(Op + 2) == EFI_HII_DEFAULT_CLASS_STANDARD)
            Put(Q, Value(Op + 5, Size - 5));
          break;
        default:
          // Anything else that is a question ends the current one.
          if (Op[0] == EFI_IFR_REF_OP || Op[0] == EFI_IFR_ACTION_OP || Op[0] == EFI_IFR_DATE_OP ||
              Op[0] == EFI_IFR_TIME_OP || Op[0] == EFI_IFR_STRING_OP || Op[0] == EFI_IFR_PASSWORD_OP ||
              Op[0] == EFI_IFR_ORDERED_LIST_OP)
            Q = {};
          break;
      }
      Pos += Size;
    }
  }

 private:
  void Store(const UINT8 *Op, UINT8 Size, std::map<uint16_t, std::u16string> &Stores) {
    EFI_GUID Guid;
    std::memcpy(&Guid, Op + 2, sizeof(Guid));
    const uint16_t Id = Read16(Op + 18), Bytes = Read16(Op + 20);
    std::u16string Name;
    for (UINT8 K = 22; K < Size && Op[K] != 0; ++K) Name.push_back(char16_t(Op[K]));
    // The id is noted even for a store that is left out. Images are keyed by name alone: when a
    // name is declared again, the first GUID and size stay.
    Stores[Id] = Name;
    if (!IsBoardSetting(Guid, Name)) return;
    if (!Images.count(Name)) Images[Name] = {Guid, std::vector<uint8_t>(Bytes, 0)};
  }
  // Little-endian, at most 8 bytes and never past the opcode's end; Put then takes only as many
  // bytes as the question is wide.
  static uint64_t Value(const UINT8 *P, UINT32 Room) {
    uint64_t V = 0;
    for (UINT32 K = 0; K < Room && K < 8; ++K) V |= uint64_t(P[K]) << (8 * K);
    return V;
  }
  // The first default of a byte is kept (a family's instances share it).
  void Put(const CurrentQuestion &Q, uint64_t V) {
    SettingImage &I = Images[Q.Store];
    for (uint8_t K = 0; K < Q.Width; ++K) {
      const size_t At = size_t(Q.Offset) + K;
      // The size test comes first, so a byte outside the store is dropped without being noted as
      // defaulted.
      if (At >= I.Bytes.size() || !mDefaulted.insert({Q.Store, At}).second) continue;
      // Low byte first: 0x0102 at offset 4, width 2, stores 02 at 4 and 01 at 5.
      I.Bytes[At] = uint8_t(V >> (8 * K));
    }
  }
  // Store name and byte offset of each byte that has its default. The image cannot tell this
  // itself, since a default of 0 looks like an untouched byte.
  std::set<std::pair<std::u16string, size_t>> mDefaulted;
};

EFI_STATUS ReadVariable(DxeCore &Core, const std::u16string &Name, const EFI_GUID &Guid, std::vector<uint8_t> &Out,
                        UINT32 *Attributes) {
  EFI_GUID G = Guid;
  UINTN Size = 0;
  EFI_RUNTIME_SERVICES *Rt = Core.RuntimeServices();
  EFI_STATUS Status = Rt->GetVariable(const_cast<CHAR16 *>(Name.c_str()), &G, Attributes, &Size, nullptr);
  // The call with size 0 only asks for the length. Any other status, not found included, goes back
  // with Out untouched.
  if (Status != EFI_BUFFER_TOO_SMALL) return Status;
  Out.assign(Size, 0);
  return Rt->GetVariable(const_cast<CHAR16 *>(Name.c_str()), &G, Attributes, &Size, Out.data());
}

}  // namespace

std::map<std::u16string, SettingImage> SetupStoreImages(const std::vector<FormPackageBlob> &Forms,
                                                        const BoardSetupSettings *Board) {
  FormWalk Walk;
  for (FormPackageBlob Blob : Forms) {
    UINT32 Total;
    std::memcpy(&Total, Blob, sizeof(Total));
    // Also keeps Total - 4 below from wrapping round.
    if (Total < 4 + sizeof(EFI_HII_PACKAGE_HEADER)) throw std::runtime_error("setup form package: too short");
    Walk.Package(Blob + 4, Total - 4);
  }
  if (Board != nullptr) {
    for (const BoardSettingBytes &B : Board->Variables) {
      auto It = Walk.Images.find(B.Variable);
      if (It == Walk.Images.end()) continue;  // not a board setting of these forms
      // Bytes past the store's end are cut off: four bytes at offset 8 of a 10-byte store change
      // only 8 and 9.
      for (size_t K = 0; K < B.Bytes.size() && B.Offset + K < It->second.Bytes.size(); ++K)
        It->second.Bytes[B.Offset + K] = B.Bytes[K];
    }
  }
  // Images is a member, not a local, so without the move the whole map would be copied.
  return std::move(Walk.Images);
}

std::vector<std::u16string> WriteBoardSettingVariables(VariableStore &Store, const std::vector<FormPackageBlob> &Forms,
                                                       const BoardSetupSettings *Board) {
  std::vector<std::u16string> Written;
  // The map is sorted, so the variables are written in name order, not in the order the forms
  // declare them.
  for (auto &[Name, Image] : SetupStoreImages(Forms, Board)) {
    if (Store.Find(Name, Image.Guid) != nullptr) continue;  // kept from an earlier start
    Store.Put(Name, Image.Guid, kSettingAttributes, Image.Bytes);
    Written.push_back(Name);
  }
  return Written;
}

// Only changes variables that already exist, so it has to run after the display flags have been
// written; before that, it would do nothing to them.
void PrepareSetupEntry(DxeCore &Core, const BoardSetupSettings *Board) {
  PasswordStoreScript &Store = PasswordStore();
  const bool Admin = Store.IsSet(ADMIN_PASSWORD_NAME);
  const bool PowerOn = Store.IsSet(POWER_ON_PASSWORD_NAME);
  bool Unlocked = !Admin;
  if (Admin) {
    // The platform asks for the administrator password; the dialog's next
    // scripted answer is what was typed. The text is wiped once compared.
    PasswordDialogScript &Dialog = PasswordDialog();
    // The prompt is recorded even when no answer is waiting; setup then stays locked.
    Dialog.Prompts.push_back({u"Enter BIOS Administrator Password", {}, 32});
    if (!Dialog.Answers.empty()) {
      PasswordDialogScript::Answer Typed = std::move(Dialog.Answers.front());
      Dialog.Answers.pop_front();
      // A cancelled or failed dialog counts as a wrong password, whatever text came with it.
      Unlocked = Typed.Status == EFI_SUCCESS && Store.Matches(ADMIN_PASSWORD_NAME, Typed.Text);
      std::fill(Typed.Text.begin(), Typed.Text.end(), u'\0');
    }
  }
  // Reads, patches and writes back, so the other bytes and the attributes stay as they were; a
  // write with different attributes would be refused. Offsets beyond the variable's size are
  // skipped.
  auto Update = [&](const CHAR16 *Name, const std::vector<std::pair<size_t, uint8_t>> &Bytes) {
    std::vector<uint8_t> Value;
    UINT32 Attributes = 0;
    if (ReadVariable(Core, Name, gSetupOptionsVariableGuid, Value, &Attributes) != EFI_SUCCESS) return;
    for (auto [At, V] : Bytes)
      if (At < Value.size()) Value[At] = V;
    EFI_GUID G = gSetupOptionsVariableGuid;
    Core.RuntimeServices()->SetVariable(const_cast<CHAR16 *>(Name), &G, Attributes, Value.size(), Value.data());
  };
  // With an administrator password, a wrong answer and no power-on password, the bytes become 0,
  // 1, 0.
  Update(SETUP_MISC_MEM_FLAGS_NAME, {{0, Unlocked ? 1 : 0}, {1, Admin ? 1 : 0}, {2, PowerOn ? 1 : 0}});
  Update(SETUP_MEM_FLAGS_NAME, {{2, Board != nullptr ? Board->SystemInfoPage : 0}});
}

}  // namespace Host
