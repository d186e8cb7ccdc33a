// What the four setup form-set generators share: the variable stores, the
// strings found by their en-US text, conditions as small expression trees,
// the edit lock, and the question helpers that put a question under its
// SUPPRESS_IF / GRAY_OUT_IF scopes.
//
// Question ids: a form set's fixed ids (its callback questions) are reserved
// first; every other id comes from the builder's allocator. A condition names
// a byte of a store; the byte's question is either a hidden numeric of the
// set (declared with Hidden(), written in one DISABLE_IF TRUE scope at the
// end of the set's last form) or the first visible question that writes it.
// A byte a condition names that no question of the set reads is a build
// error, so every condition resolves inside its own form set.
#pragma once
#include "IfrBuilder.h"

#include <Guid/FactoryData.h>
#include <Guid/NetworkTransferVariables.h>
#include <Guid/SetupDisplayFlags.h>
#include <Guid/SetupFormsets.h>

#include <ConfigPagesStrings.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace setupforms {

using qx::ifr::BuildError;
using qx::ifr::FormPackageBuilder;
using qx::ifr::Range;
using qx::ifr::Value;

struct Store {
  const char *Name;
  EFI_VARSTORE_ID Id;
  uint16_t Size;
  const EFI_GUID *Guid;
};

// Every store the four form sets declare (one id and size per name).
namespace st {
#define QX_SETUP_STORE(name, id, size, guid) inline const Store name{#name, id, size, &guid};
QX_SETUP_STORE(LegacyPortOptions, 1, 6, gSetupOptionsVariableGuid)
QX_SETUP_STORE(HddOptions, 2, 2, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QX_SecurityOptions, 4, 15, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QX_DeviceOptions, 5, 5, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QX_BootOptions, 6, 6, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QX_MUD, 7, 390, gFactoryDataVariableGuid)
QX_SETUP_STORE(QX_LegacyBootOrder, 8, 104, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QX_UefiBootOrder, 9, 104, gSetupOptionsVariableGuid)
QX_SETUP_STORE(PlatformSupport, 10, 39, gSetupOptionsVariableGuid)
QX_SETUP_STORE(FactoryConfigFlags, 11, 24, gFactoryDataVariableGuid)
QX_SETUP_STORE(QX_TAGS, 12, 324, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QxCpuFlags, 13, 6, gSetupOptionsVariableGuid)
QX_SETUP_STORE(SetupMiscMemFlags, 14, 5, gSetupOptionsVariableGuid)
QX_SETUP_STORE(TpmOptions, 15, 4, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QX_SetupLanguage, 16, 2, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QX_GraphicsConfiguration, 17, 2, gSetupOptionsVariableGuid)
QX_SETUP_STORE(FactoryConfig, 18, 500, gFactoryDataVariableGuid)
QX_SETUP_STORE(BuildId, 19, 112, gFactoryDataVariableGuid)
QX_SETUP_STORE(BiosPowerOn, 20, 11, gSetupOptionsVariableGuid)
QX_SETUP_STORE(TheftRecoveryFlags, 22, 33, gBornOnDateVariableGuid)
QX_SETUP_STORE(TheftRecoveryUserDisable, 23, 2, gSetupOptionsVariableGuid)
QX_SETUP_STORE(SecurtiyMemFlags, 24, 9, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QX_Diskward, 25, 12, gSetupOptionsVariableGuid)
QX_SETUP_STORE(SetupMemFlags, 26, 4, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QX_MbrSaveRestore, 27, 2, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QX_UsbControlOptions, 29, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QX_AudioAlert, 30, 2, gSetupOptionsVariableGuid)
QX_SETUP_STORE(DustFilterSetup, 33, 2, gSetupOptionsVariableGuid)
QX_SETUP_STORE(UefiCAState, 34, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(TpmPolicy, 36, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(BiosRollback, 37, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(BiosMajorMinorVersion, 39, 4, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QX_GptSaveRestore, 41, 2, gSetupOptionsVariableGuid)
QX_SETUP_STORE(DeviceGuardState, 42, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QX_UsbTypeCController, 43, 2, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QX_UsbTypeCCount, 44, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(PwDisplay, 45, 2, gSetupOptionsVariableGuid)
QX_SETUP_STORE(RestoreApplyDisplay, 46, 4, gSetupOptionsVariableGuid)
QX_SETUP_STORE(MudAndSysIdsDisplay, 47, 2, gSetupOptionsVariableGuid)
QX_SETUP_STORE(BlockSidAuthSetup, 49, 2, gSetupOptionsVariableGuid)
QX_SETUP_STORE(UefiCaAllowDisable, 50, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(A3521D6A, 51, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(WakeOnLanPowerOnPasswordPolicy, 53, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(A37B8ABB, 55, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(AdminAtPowerOnAuthPolicy, 56, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QxNetUpdateBiosViaNetwork, 28672, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QxNetBiosUpdateForceCheckOnNextReboot, 28673, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QxNetBiosUpdateServerBaseSourceType, 28674, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QxNetBiosUpdateServerBaseUserDefinedUrl, 28675, 512, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QxNetBiosUpdateFrequencyType, 28676, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QxNetBiosUpdateAutomaticSetting, 28677, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QxNetworkTransferOptUseProxy, 28928, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QxNetworkTransferOptDataTransferTimeout, 28929, 2, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QxNetworkTransferOptForceHttpNoCache, 28930, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QxNetworkTransferOptDnsOptions, 28931, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QxNetworkTransferOptIpConfigMethods, 28932, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QxNetworkTransferOptProxyServer, 28933, 512, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QxNetworkTransferOptDns, 28934, 512, gNetworkTransferDnsVariableGuid)
QX_SETUP_STORE(QxNetworkTransferOptStaticIp, 28935, 512, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QxNetworkTransferOptStaticMask, 28936, 512, gSetupOptionsVariableGuid)
QX_SETUP_STORE(QxNetworkTransferOptStaticGateway, 28937, 512, gSetupOptionsVariableGuid)
QX_SETUP_STORE(IntelTechnologiesOptions, 32768, 12, gSetupOptionsVariableGuid)
QX_SETUP_STORE(PlatformPortOptions, 32769, 6, gSetupOptionsVariableGuid)
QX_SETUP_STORE(MeOptions, 32770, 42, gSetupOptionsVariableGuid)
QX_SETUP_STORE(PlatfromMiscDeviceConfigurations, 32771, 3, gSetupOptionsVariableGuid)
QX_SETUP_STORE(PlatfromMiscBuiltInDeviceOptions, 32772, 12, gSetupOptionsVariableGuid)
QX_SETUP_STORE(PlatfromMiscBootOptions, 32774, 4, gSetupOptionsVariableGuid)
QX_SETUP_STORE(UmaVideoMemory, 32776, 13, gSetupOptionsVariableGuid)
QX_SETUP_STORE(CpuPwrMgmt, 32778, 2, gSetupOptionsVariableGuid)
QX_SETUP_STORE(ExpansionSlotConfig, 32782, 6, gSetupOptionsVariableGuid)
QX_SETUP_STORE(ExpansionSlotInfo, 32783, 12, gSetupOptionsVariableGuid)
QX_SETUP_STORE(S5MaxPowerSavings, 32785, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(PciePwrMgmt, 32786, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(DeepS3, 32787, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(DeepS3Support, 32788, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(SerrDisableOptions, 32818, 2, gSetupOptionsVariableGuid)
QX_SETUP_STORE(UniqueSleepStateBlinkRatesOptions, 32823, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(IncreaseIdleFanSpeed, 32825, 2, gSetupOptionsVariableGuid)
QX_SETUP_STORE(ExUsbPortConfig2, 32826, 85, gSetupOptionsVariableGuid)
QX_SETUP_STORE(ExUsbPortImplementation2, 32827, 30, gSetupOptionsVariableGuid)
QX_SETUP_STORE(AfterPowerLoss, 32828, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(SmartCoverInfo, 32829, 4, gSetupOptionsVariableGuid)
QX_SETUP_STORE(SataPortConfig, 32830, 6, gSetupOptionsVariableGuid)
QX_SETUP_STORE(SataPowerManagement, 32833, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(PwrOnFromKBPort, 32834, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(SystemAudioDevice, 32836, 4, gSetupOptionsVariableGuid)
QX_SETUP_STORE(SystemAudioInfo, 32837, 4, gSetupOptionsVariableGuid)
QX_SETUP_STORE(ConfigChangePrompt, 32839, 14, gSetupOptionsVariableGuid)
QX_SETUP_STORE(MediaCardReaderConfig, 32841, 2, gSetupOptionsVariableGuid)
QX_SETUP_STORE(PowerButtonOverrideConfig, 32842, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(SataPortImplemented, 32843, 7, gSetupOptionsVariableGuid)
QX_SETUP_STORE(MediaCardReaderImplemented, 32844, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(SoftwareGuardTech, 32846, 8, gSetupOptionsVariableGuid)
QX_SETUP_STORE(PromptRaidOROM, 32849, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(LockLegacyResources, 32850, 8, gSetupOptionsVariableGuid)
QX_SETUP_STORE(ChipsetAdvancedSetupoptions, 32851, 172, gSetupOptionsVariableGuid)
QX_SETUP_STORE(IgdPolicy2Setup, 32853, 17, gSetupOptionsVariableGuid)
QX_SETUP_STORE(InternalUSBPortConfig, 32854, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(InternalUSBImplement, 32855, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(MeoptionsFactoryConfigFlags, 32880, 1, gFactoryDataVariableGuid)
QX_SETUP_STORE(IntelOptaneOptions, 32887, 4, gSetupOptionsVariableGuid)
QX_SETUP_STORE(IntelOptaneOptionsImplemented, 32888, 1, gSetupOptionsVariableGuid)
QX_SETUP_STORE(FusionDriverSetup, 34080, 4, gSetupOptionsVariableGuid)
#undef QX_SETUP_STORE
}  // namespace st

// ---------------------------------------------------------------- conditions
// An expression over question values: EQ_ID_VAL leaves combined with AND, OR
// and NOT (the only opcodes the browser evaluates). Empty means "no clause".
struct Expr {
  enum Kind : uint8_t { None, Eq, And, Or, Not } K = None;
  EFI_QUESTION_ID Id = 0;
  uint16_t Val = 0;
  std::vector<Expr> Kids;
  bool Empty() const { return K == None; }
};

inline Expr Join(Expr::Kind Kind, Expr A, Expr B) {
  if (A.Empty()) return B;
  if (B.Empty()) return A;
  Expr R;
  R.K = Kind;
  for (Expr *E : {&A, &B}) {
    if (E->K == Kind) {
      for (auto &K : E->Kids) R.Kids.push_back(std::move(K));
    } else {
      R.Kids.push_back(std::move(*E));
    }
  }
  return R;
}
inline Expr operator&&(Expr A, Expr B) { return Join(Expr::And, std::move(A), std::move(B)); }
inline Expr operator||(Expr A, Expr B) { return Join(Expr::Or, std::move(A), std::move(B)); }
inline Expr operator!(Expr A) {
  if (A.Empty()) return A;
  if (A.K == Expr::Not) return std::move(A.Kids[0]);
  Expr R;
  R.K = Expr::Not;
  R.Kids.push_back(std::move(A));
  return R;
}

// The browser evaluates at most this many expression opcodes of one condition.
inline constexpr size_t kMaxExpressionOpcodes = 101;

inline size_t CountOpcodes(const Expr &E) {
  switch (E.K) {
    case Expr::None: return 0;
    case Expr::Eq: return 1;
    case Expr::Not: return 1 + CountOpcodes(E.Kids[0]);
    default: {
      size_t N = E.Kids.size() - 1;
      for (auto &K : E.Kids) N += CountOpcodes(K);
      return N;
    }
  }
}

// Postfix, each AND/OR right after its second operand (the stack stays shallow).
inline void EmitExpr(FormPackageBuilder &B, const Expr &E) {
  switch (E.K) {
    case Expr::None: break;
    case Expr::Eq: B.EqIdVal(E.Id, E.Val); break;
    case Expr::Not:
      EmitExpr(B, E.Kids[0]);
      B.Not();
      break;
    default:
      EmitExpr(B, E.Kids[0]);
      for (size_t K = 1; K < E.Kids.size(); ++K) {
        EmitExpr(B, E.Kids[K]);
        if (E.K == Expr::And) B.And();
        else B.Or();
      }
  }
}

// ---------------------------------------------------------------- strings
// The en-US package of the module's strings, linked into the generator: a
// prompt is found by its text, so a text the string source lacks stops the build.
class StringTable {
 public:
  explicit StringTable(const uint8_t *Blob) {
    uint32_t Total;
    std::memcpy(&Total, Blob, 4);
    for (uint32_t Off = 4; Off + 4 <= Total;) {
      const uint8_t *P = Blob + Off;
      const uint32_t Length = P[0] | P[1] << 8 | P[2] << 16;
      if (Length < 4) break;
      if (P[3] == EFI_HII_PACKAGE_STRINGS && std::strcmp(reinterpret_cast<const char *>(P + 46), "en-US") == 0) {
        Decode(P, Length);
        return;
      }
      Off += Length;
    }
    throw BuildError("the setup strings have no en-US package");
  }

  EFI_STRING_ID Find(std::string_view Utf8) const {
    auto It = mIds.find(FromUtf8(Utf8));
    if (It == mIds.end()) throw BuildError("no setup string \"" + std::string(Utf8) + "\"");
    return It->second;
  }

 private:
  void Decode(const uint8_t *P, uint32_t Length) {
    uint32_t InfoOffset;
    std::memcpy(&InfoOffset, P + 8, 4);
    EFI_STRING_ID Id = 1;
    for (uint32_t Pos = InfoOffset; Pos < Length;) {
      const uint8_t Type = P[Pos++];
      if (Type == EFI_HII_SIBT_END) return;
      if (Type == EFI_HII_SIBT_SKIP1) {
        Id = EFI_STRING_ID(Id + P[Pos++]);
      } else if (Type == EFI_HII_SIBT_SKIP2) {
        Id = EFI_STRING_ID(Id + (P[Pos] | P[Pos + 1] << 8));
        Pos += 2;
      } else if (Type == EFI_HII_SIBT_STRING_UCS2) {
        std::u16string Text;
        for (; Pos + 1 < Length; Pos += 2) {
          char16_t C = char16_t(P[Pos] | P[Pos + 1] << 8);
          if (C == 0) break;
          Text.push_back(C);
        }
        Pos += 2;
        mIds.emplace(std::move(Text), Id++);  // the first id of a text wins
      } else {
        throw BuildError("unexpected string block " + std::to_string(Type));
      }
    }
  }
  static std::u16string FromUtf8(std::string_view S) {
    std::u16string Out;
    for (size_t K = 0; K < S.size();) {
      const unsigned char C = S[K];
      char32_t Cp;
      int N;
      if (C < 0x80) Cp = C, N = 1;
      else if ((C & 0xE0) == 0xC0) Cp = C & 0x1F, N = 2;
      else if ((C & 0xF0) == 0xE0) Cp = C & 0x0F, N = 3;
      else throw BuildError("text beyond UCS-2: " + std::string(S));
      for (int J = 1; J < N; ++J) Cp = Cp << 6 | (S[K + J] & 0x3F);
      Out.push_back(char16_t(Cp));
      K += N;
    }
    return Out;
  }
  std::map<std::u16string, EFI_STRING_ID> mIds;
};

// ---------------------------------------------------------------- questions
// What a question may carry besides its prompt and storage.
struct Opt {
  EFI_QUESTION_ID Callback = 0;  // fixed id with the callback flag
  Expr Hide;                     // SUPPRESS_IF
  Expr Gray;                     // GRAY_OUT_IF (the edit lock is added to it)
  int Lock = -1;                 // -1: the form's rule for the kind; 0 never; 1 always
  int DefaultOption = -1;        // one-of: index of the default option
  bool On = false;               // checkbox: default on
  std::optional<uint16_t> Default;  // numeric default (UINT16)
  uint16_t Min = 0, Max = 255;   // numeric range
  bool Interactive = false;      // one-of: every option flagged interactive (below)
};

// An option flag the browser reads: its text front end runs a one-of's
// callback only when the chosen option carries it (its graphics front end
// runs it for any option).
constexpr uint8_t kInteractiveOption = 0x04;

class Forms {
 public:
  explicit Forms(FormPackageBuilder &B) : B(B), mStrings(ConfigPagesStrings) {}

  // The empty prompt is the module's own empty string, never one of the
  // run-time value strings that start out empty.
  EFI_STRING_ID S(std::string_view Text) const { return Text.empty() ? EFI_STRING_ID(STR_EMPTY) : mStrings.Find(Text); }

  // Header: form set, class GUID opcode, class, default store 0, stores in order;
  // then the set's fixed ids are reserved before any other id is handed out.
  void FormSet(const EFI_GUID &Guid, std::string_view Title, const EFI_GUID &ClassGuid, uint16_t Class,
               const std::vector<const Store *> &Stores, const std::vector<EFI_QUESTION_ID> &FixedIds) {
    B.BeginFormSet(Guid, S(Title), 0, {ClassGuid});
    B.Class(Class);
    B.DefaultStore(S("Standard Default"), 0);
    for (const Store *St : Stores) {
      B.VarStore(*St->Guid, St->Id, St->Size, St->Name);
      mDeclared[St->Id] = St;
    }
    for (EFI_QUESTION_ID Id : FixedIds) B.ReserveQuestionId(Id);
  }

  void Form(EFI_FORM_ID Id, std::string_view Title, bool Locked = true) {
    B.BeginForm(Id, S(Title));
    mFormLocked = Locked && mLockable;
  }
  void EndForm() { B.End(); }
  // The edit lock applies to the Main, Security and Advanced sets.
  void SetLockable(bool Lockable) { mLockable = Lockable; }

  // The question reading Byte of St (for a condition).
  EFI_QUESTION_ID Var(const Store &St, uint16_t Byte) {
    Require(St, Byte);
    auto Key = std::make_pair(St.Id, Byte);
    auto It = mVars.find(Key);
    if (It != mVars.end()) return It->second.Id;
    EFI_QUESTION_ID Id = B.AllocateReservedQuestionId();
    mVars[Key] = {Id, true, false};
    return Id;
  }
  Expr Is(const Store &St, uint16_t Byte, uint16_t Value) {
    Expr E;
    E.K = Expr::Eq;
    E.Id = Var(St, Byte);
    E.Val = Value;
    return E;
  }
  Expr Locked() { return Is(st::SetupMiscMemFlags, 0, 0); }

  // A callback question's byte that a condition names before the question comes.
  void Bind(const Store &St, uint16_t Byte, EFI_QUESTION_ID Callback) {
    Require(St, Byte);
    mVars[std::make_pair(St.Id, Byte)] = {Callback, false, false};
  }

  // Bytes that only hidden numerics expose to the conditions.
  void Hidden(const Store &St, const std::vector<uint16_t> &Bytes) {
    for (uint16_t Byte : Bytes) {
      Require(St, Byte);
      auto Key = std::make_pair(St.Id, Byte);
      if (mVars.count(Key)) throw BuildError(std::string("hidden byte declared late: ") + St.Name);
      mVars[Key] = {B.AllocateReservedQuestionId(), false, true};
      mHidden.push_back(Key);
    }
  }
  // Closes the set's last form: its hidden numerics in one DISABLE_IF TRUE scope.
  void EndHidden() {
    B.BeginDisableIf();
    B.True();
    for (auto &Key : mHidden)
      B.Numeric({.Prompt = S(""), .Id = mVars[Key].Id, .VarStoreId = Key.first, .VarOffset = Key.second},
                Range{.Width = 1, .Min = 0, .Max = 255, .Step = 0});
    B.End();
  }
  void EndFormSet() {
    for (auto &[Key, V] : mVars)
      if (V.Pending)
        throw BuildError("a condition names byte " + std::to_string(Key.second) + " of store " +
                         std::to_string(Key.first) + ", which no question of the set reads");
    B.End();
  }

  // ---- statements
  void Subtitle(std::string_view Text, const Opt &O = {}) {
    Open(O, false);
    B.Subtitle(S(Text));
    Close(O, false);
  }
  void Text(std::string_view Label, EFI_STRING_ID Value = 0, const Opt &O = {}) {
    Open(O, false);
    B.Text(S(Label), 0, Value);
    Close(O, false);
  }
  void TextId(EFI_STRING_ID Label, EFI_STRING_ID Value, const Opt &O = {}) {
    Open(O, false);
    B.Text(Label, 0, Value);
    Close(O, false);
  }

  // ---- questions
  EFI_QUESTION_ID Link(std::string_view Prompt, EFI_FORM_ID Form, const Opt &O = {}) {
    Open(O, O.Lock == 1);
    EFI_QUESTION_ID Id = B.Ref(Header(Prompt, O, nullptr, 0), Form);
    Close(O, O.Lock == 1);
    return Id;
  }
  EFI_QUESTION_ID Action(std::string_view Prompt, EFI_QUESTION_ID Callback, const Opt &O = {}) {
    Opt C = O;
    C.Callback = Callback;
    Open(C, O.Lock == 1);
    EFI_QUESTION_ID Id = B.Action(Header(Prompt, C, nullptr, 0));
    Close(C, O.Lock == 1);
    return Id;
  }
  EFI_QUESTION_ID Checkbox(std::string_view Prompt, const Store &St, uint16_t Byte, const Opt &O = {}) {
    const bool L = Lockable(O);
    Open(O, L);
    EFI_QUESTION_ID Id =
        B.Checkbox(Header(Prompt, O, &St, Byte), O.On ? uint8_t(EFI_IFR_CHECKBOX_DEFAULT) : uint8_t(0));
    Close(O, L);
    return Id;
  }
  // Options as (text, value) pairs.
  EFI_QUESTION_ID OneOfValues(std::string_view Prompt, const Store &St, uint16_t Byte,
                              const std::vector<std::pair<std::string_view, uint8_t>> &Options, const Opt &O = {}) {
    const bool L = Lockable(O);
    Open(O, L);
    EFI_QUESTION_ID Id = B.BeginOneOf(Header(Prompt, O, &St, Byte), Range{.Width = 1, .Min = 0, .Max = 255});
    for (size_t K = 0; K < Options.size(); ++K)
      B.Option(S(Options[K].first), Value::U8(Options[K].second),
               uint8_t((int(K) == O.DefaultOption ? EFI_IFR_OPTION_DEFAULT : 0) |
                       (O.Interactive ? kInteractiveOption : 0)));
    B.End();
    Close(O, L);
    return Id;
  }
  // Options 0 .. n-1 in list order.
  EFI_QUESTION_ID OneOf(std::string_view Prompt, const Store &St, uint16_t Byte,
                        const std::vector<std::string_view> &Options, const Opt &O = {}) {
    std::vector<std::pair<std::string_view, uint8_t>> V;
    for (size_t K = 0; K < Options.size(); ++K) V.emplace_back(Options[K], uint8_t(K));
    return OneOfValues(Prompt, St, Byte, V, O);
  }
  // Visible numerics are two bytes wide.
  EFI_QUESTION_ID Numeric(std::string_view Prompt, const Store &St, uint16_t Byte, const Opt &O = {}) {
    const bool L = Lockable(O);
    Open(O, L);
    EFI_QUESTION_ID Id = B.BeginNumeric(Header(Prompt, O, &St, Byte),
                                        Range{.Width = 2, .Min = O.Min, .Max = O.Max, .Step = 1});
    if (O.Default) B.Default(0, Value::U16(*O.Default));
    B.End();
    Close(O, L);
    return Id;
  }
  void Date(std::string_view Prompt, const Value &Default) {
    const bool L = mFormLocked;
    Open({}, L);
    B.BeginDate({.Prompt = S(Prompt)});
    B.Default(0, Default);
    B.End();
    Close({}, L);
  }
  void Time(std::string_view Prompt, const Value &Default) {
    const bool L = mFormLocked;
    Open({}, L);
    B.BeginTime({.Prompt = S(Prompt)});
    B.Default(0, Default);
    B.End();
    Close({}, L);
  }

  FormPackageBuilder &B;

 private:
  struct VarRec {
    EFI_QUESTION_ID Id;
    bool Pending;  // named by a condition, no question yet
    bool Hidden;
  };

  void Require(const Store &St, uint16_t Byte) const {
    auto It = mDeclared.find(St.Id);
    if (It == mDeclared.end() || It->second != &St)
      throw BuildError(std::string("store ") + St.Name + " is not declared in this form set");
    if (Byte >= St.Size) throw BuildError(std::string("byte outside store ") + St.Name);
  }
  bool Lockable(const Opt &O) const { return O.Lock == 1 || (O.Lock == -1 && mFormLocked); }

  qx::ifr::Question Header(std::string_view Prompt, const Opt &O, const Store *St, uint16_t Byte) {
    qx::ifr::Question Q{.Prompt = S(Prompt)};
    if (O.Callback != 0) {
      Q.Id = O.Callback;
      Q.Flags = EFI_IFR_FLAG_CALLBACK;
    }
    if (St != nullptr) {
      Require(*St, Byte);
      Q.VarStoreId = St->Id;
      Q.VarOffset = Byte;
      auto Key = std::make_pair(St->Id, Byte);
      auto It = mVars.find(Key);
      if (It != mVars.end() && It->second.Pending) {
        if (Q.Id != 0) {
          throw BuildError(std::string("a condition names the byte of callback question ") + std::string(Prompt) +
                           " before it");
        }
        Q.Id = It->second.Id;
        It->second.Pending = false;
      } else if (It == mVars.end()) {
        // The first question of a byte is the one later conditions name.
        if (Q.Id == 0) Q.Id = B.AllocateReservedQuestionId();
        mVars[Key] = {Q.Id, false, false};
      }
    }
    return Q;
  }

  void Open(const Opt &O, bool Lock) {
    if (!O.Hide.Empty()) {
      Check(O.Hide);
      B.BeginSuppressIf();
      EmitExpr(B, O.Hide);
    }
    Expr Gray = Lock ? (O.Gray || Locked()) : O.Gray;
    if (!Gray.Empty()) {
      Check(Gray);
      B.BeginGrayOutIf();
      EmitExpr(B, Gray);
    }
  }
  void Close(const Opt &O, bool Lock) {
    if (Lock || !O.Gray.Empty()) B.End();
    if (!O.Hide.Empty()) B.End();
  }
  static void Check(const Expr &E) {
    if (CountOpcodes(E) > kMaxExpressionOpcodes) throw BuildError("a condition longer than the browser evaluates");
  }

  StringTable mStrings;
  std::map<EFI_VARSTORE_ID, const Store *> mDeclared;
  std::map<std::pair<EFI_VARSTORE_ID, uint16_t>, VarRec> mVars;
  std::vector<std::pair<EFI_VARSTORE_ID, uint16_t>> mHidden;
  bool mFormLocked = false;
  bool mLockable = true;
};

}  // namespace setupforms
