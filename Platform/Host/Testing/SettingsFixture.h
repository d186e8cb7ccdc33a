// A fresh machine for the setting providers: the hub, the EC, a DXE core and
// an SMM core, the settings-service stand-ins started afresh, and helpers to
// script variables and to reach the providers' protocols.
#pragma once
#include <DxeCore.h>
#include <Machine.h>
#include <SmmCore.h>
#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Hub/HubBoard.h>
#include <Guid/FactoryData.h>
#include <Guid/SettingVariables.h>
#include <Library/SmmServicesTableLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Services/SettingsStandIns.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

class SettingsTest : public ::testing::Test {
protected:
  void SetUp() override {
    M = &Host::Machine::Create(Host::BoardProfile::Default());
    H = &Host::InstallHub(*M, Host::HubProfile::Named("default"));
    Dxe = std::make_unique<Host::DxeCore>();
    Host::SmmConfig Config;
    Config.NumberOfCpus = 4;
    Core = &Host::SmmCore::Create(Config);
    Board = Host::InstallEcSio(*M);
    Host::ResetSettingsStandIns();
    gSmst = Core->Smst();
    gST = Dxe->SystemTable();
    gBS = Dxe->BootServices();
    gImageHandle = Dxe->ImageHandle();
  }
  void TearDown() override {
    gSmst = nullptr;
    gBS = nullptr;
    gST = nullptr;
    Host::SmmCore::Destroy();
    Dxe.reset();
    Host::ResetSettingsStandIns();
  }

  EFI_STATUS Enter(EFI_STATUS(EFIAPI *Entry)(EFI_HANDLE, EFI_SYSTEM_TABLE *)) {
    return Core->RunDriverEntry([&] { return Entry(gImageHandle, gST); });
  }
  template <class T> T *Smm(const EFI_GUID &Guid) { return static_cast<T *>(Core->FindProtocol(Guid)); }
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

  Host::Machine *M = nullptr;
  Host::Hub *H = nullptr;
  std::unique_ptr<Host::DxeCore> Dxe;
  Host::SmmCore *Core = nullptr;
  Host::EcSio Board;
};
