// A fresh machine for the setting providers: the hub, the EC, a DXE core and
// an SMM core, the settings-service stand-ins started afresh, and helpers to
// script variables and to reach the providers' protocols.
#pragma once
#include <Devices/Ec/EcSioBoard.h>
#include <Guid/FactoryData.h>
#include <Guid/SettingVariables.h>
#include <Services/SettingsStandIns.h>
#include <Testing/SmmMachineFixture.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

class SettingsTest : public SmmMachineTest {
protected:
  void SetUp() override {
    StartMachine(Host::HubProfile::Named("default"), 4);
    Board = Host::InstallEcSio(*M);
    Host::ResetSettingsStandIns();
    PublishGlobals();
  }
  void TearDown() override {
    StopMachine();
    Host::ResetSettingsStandIns();
  }
  // Runs Body inside an SMI (the service calls the providers there).
  template <class F> auto InSmi(F Body) {
    decltype(Body()) Result{};
    Core->RunInsideSmi([&] { Result = Body(); });
    return Result;
  }

  // ---- variables ----
  static constexpr UINT32 kAttributes = SETTING_VARIABLE_ATTRIBUTES;
  void SetVar(const std::u16string &Name, const EFI_GUID &Guid, const Bytes &Data, UINT32 Attributes = kAttributes) {
    EFI_GUID Copy = Guid;
    ASSERT_EQ(M->variables().SetVariable(Name.c_str(), &Copy, Attributes, Data.size(), (VOID *)Data.data()),
              EFI_SUCCESS);
  }
  void SetupVar(const std::u16string &Name, const Bytes &Data) { SetVar(Name, gSetupOptionsVariableGuid, Data); }
  void FactoryVar(const std::u16string &Name, const Bytes &Data) { SetVar(Name, gFactoryDataVariableGuid, Data); }
  std::optional<Bytes> Var(const std::u16string &Name, const EFI_GUID &Guid = gSetupOptionsVariableGuid,
                           UINT32 *Attributes = nullptr) {
    const auto *E = M->variables().Find(Name, Guid);
    if (E == nullptr) return std::nullopt;
    if (Attributes != nullptr) *Attributes = E->Attributes;
    return Bytes(E->Data.begin(), E->Data.end());
  }
  std::vector<std::u16string> RegisteredNames() const {
    std::vector<std::u16string> Names;
    for (const auto &S : Host::Settings().Settings) Names.push_back(S.Name);
    return Names;
  }
  const Host::RecordedSetting *Registered(const std::u16string &Name) const {
    for (const auto &S : Host::Settings().Settings) {
      if (S.Name == Name) return &S;
    }
    return nullptr;
  }

  Host::EcSio Board;
};
