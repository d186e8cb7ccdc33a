// A fresh machine and DXE core with the boot-services globals bound: what
// every test of the form browser's layers starts from.
#pragma once
#include <Console.h>
#include <DxeCore.h>
#include <Machine.h>

#include <Library/UefiBootServicesTableLib.h>

#include <gtest/gtest.h>

#include <memory>

struct FormPanelTest : ::testing::Test {
  void SetUp() override {
    Host::Machine::Create(Host::BoardProfile::Default());
    Core = std::make_unique<Host::DxeCore>();
    gST = Core->SystemTable();
    gBS = Core->BootServices();
    gImageHandle = Core->ImageHandle();
  }
  void TearDown() override {
    gBS = nullptr;
    gST = nullptr;
    Core.reset();
  }
  std::unique_ptr<Host::DxeCore> Core;
};
