// A fresh machine and DXE core with the service-table globals bound and the
// UI PCD tokens declared, for the shared user-interface routines.
#pragma once
#include <DxeCore.h>
#include <Machine.h>
#include <Services/UiStandIns.h>

#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UiSupportLib.h>

#include <gtest/gtest.h>

#include <memory>

struct UiTest : ::testing::Test {
  void SetUp() override {
    M = &Host::Machine::Create(Host::BoardProfile::Default());
    Host::DefineUiPcdTokens();
    Core = std::make_unique<Host::DxeCore>();
    gST = Core->SystemTable();
    gBS = Core->BootServices();
    gRT = Core->RuntimeServices();
    gImageHandle = Core->ImageHandle();
  }
  void TearDown() override {
    gBS = nullptr;
    gST = nullptr;
    gRT = nullptr;
    Core.reset();
  }
  EFI_HANDLE InstallMarker(EFI_GUID *Guid) {
    EFI_HANDLE Handle = nullptr;
    EXPECT_EQ(Core->InstallProtocolInterface(&Handle, Guid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
    return Handle;
  }
  Host::Machine *M = nullptr;
  std::unique_ptr<Host::DxeCore> Core;
};
