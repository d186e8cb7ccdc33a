// A fresh machine and SMM core per test, with this process's gSmst set.
#pragma once
#include <SmmCore.h>
#include <Library/SmmServicesTableLib.h>
#include <Register/SmmCpuMsr.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

// Up to eight bytes of freed memory, little endian, as the machine holds them.
// The sanitizer build poisons freed blocks so that module code touching them
// is stopped; the test looks past that on purpose.
__attribute__((no_sanitize_address)) inline uint64_t ReadFreed(const void *Buffer, size_t Bytes) {
  uint64_t Value = 0;
  for (size_t I = 0; I < Bytes && I < 8; I++) {
    Value |= uint64_t(static_cast<const volatile uint8_t *>(Buffer)[I]) << (8 * I);
  }
  return Value;
}

class SmmTest : public ::testing::Test {
protected:
  void SetUp() override {
    Host::Machine &M = Host::Machine::Create(Host::BoardProfile::Default());
    // No SMM CPU driver relocates the processors here: they have no SMRR
    // either, so the hand-off's SMRR check has nothing to ask of them.
    M.cpu().SetMsr(SmmCpuMsr::kMtrrCap, M.cpu().Msr(SmmCpuMsr::kMtrrCap) & ~SmmCpuMsr::kMtrrCapSmrr);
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
