// A fresh machine and SMM core per test, with this process's gSmst set.
#pragma once
#include <SmmCore.h>
#include <Library/SmmServicesTableLib.h>
#include <gtest/gtest.h>

class SmmTest : public ::testing::Test {
protected:
  void SetUp() override {
    Host::Machine::Create(Host::BoardProfile::Default());
    Host::SmmConfig Config;
    Config.NumberOfCpus = 4;
    Core = &Host::SmmCore::Create(Config);
    gSmst = Core->Smst();
  }
  void TearDown() override {
    gSmst = nullptr;
    Host::SmmCore::Destroy();
  }
  Host::SmmCore *Core = nullptr;
};
