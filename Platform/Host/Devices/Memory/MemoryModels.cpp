#include "MemoryModels.h"

#include "HostServices.h"

namespace Host {

namespace {
// The processor model's mailbox sits inside the window at 0x5DA0-0x5DA7.
constexpr uint64_t kMailboxHoleStart = 0x5DA0, kMailboxHoleEnd = 0x5DA8;
}  // namespace

MemoryControllerModel::MemoryControllerModel(Machine &M, uint64_t MchBar)
    : RegisterFile("memory-controller", kSize), mMachine(M), mBase(MchBar) {
  SetSticky(0x5D10, 8);
  SetSticky(0x5E00, 4);
  SetSticky(0x5E04, 4);
  M.router().ClaimMmio(MchBar, kMailboxHoleStart, this);
  auto &Upper = M.AddDevice<FunctionDevice>(
      "memory-controller-upper",
      [this](uint64_t Offset, uint32_t Width) { return MmioRead(Offset + kMailboxHoleEnd, Width); },
      [this](uint64_t Offset, uint32_t Width, uint64_t Value) { MmioWrite(Offset + kMailboxHoleEnd, Width, Value); });
  M.router().ClaimMmio(MchBar + kMailboxHoleEnd, kSize - kMailboxHoleEnd, &Upper);
}

uint64_t MemoryControllerModel::MmioRead(uint64_t Offset, uint32_t Width) {
  if (Offset == 0x4340) DelayReads++;
  return RegisterFile::MmioRead(Offset, Width);
}

void MemoryControllerModel::Broadcast(uint64_t Offset, uint32_t Width, uint64_t Value) {
  uint32_t Register = uint32_t(Offset & 0xFF);
  uint32_t FirstChannel, LastChannel;
  if (Offset >= 0x3600 && Offset < 0x3700) {
    FirstChannel = 0;
    LastChannel = 1;
  } else if (Offset >= 0x3000 && Offset < 0x3200) {
    FirstChannel = LastChannel = uint32_t((Offset - 0x3000) >> 8);
  } else {
    return;
  }
  for (uint32_t Channel = FirstChannel; Channel <= LastChannel; Channel++) {
    for (uint32_t Byte = 0; Byte < 9; Byte++) Set(((Channel + 2 * Byte) << 8) | Register, Width, Value);
  }
}

void MemoryControllerModel::MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) {
  RegisterFile::MmioWrite(Offset, Width, Value);
  Broadcast(Offset, Width, Value);
  switch (Offset) {
    case 0x5F08:
      if (!StuckUpdate) Set(0x5F08, 4, Get(0x5F08) & ~0x100u);
      break;
    case 0x5060:
      Set(0x5074, 4, StuckControl ? (Get(0x5074) | 0x100u) : (Get(0x5074) & ~0x100u));
      break;
    case 0x5E00:
      if ((Value & 0x80000000u) && !StuckClockRequest) {
        uint32_t Ratio = uint32_t(Value & 0xF) | (uint32_t((Value >> 5) & 1) << 4);
        if (MaxLockRatio != 0 && Ratio > MaxLockRatio) Ratio = MaxLockRatio;
        uint32_t Current = (Ratio & 0xF) | (((Ratio >> 4) & 1) << 5) | uint32_t(Value & 0x100);
        Set(0x5E04, 4, Current);
        Set(0x5E00, 4, Value & ~0x80000000ull);
      }
      break;
    default:
      break;
  }
}

void MemoryControllerModel::OnReset(ResetKind Kind) { RegisterFile::OnReset(Kind); }

// The bus keeps pointers to the EEPROMs; the record lives as long as the
// machine it was installed in (a test's fixture), so nothing is detached here.
MemoryModels::~MemoryModels() { SetMemoryHostBus(nullptr, nullptr); }

std::unique_ptr<MemoryModels> InstallMemoryModels(Machine &M, Hub &H, Smbus *Bus, const MemoryModelSettings &S) {
  auto Models = std::make_unique<MemoryModels>();
  Models->Controller = &M.AddDevice<MemoryControllerModel>(M, S.MchBar);
  // The boot-flow bits of the PMC survive a warm reset, as on the real hub.
  H.pmc().SetSticky(0xA0, 4);
  // Top of low DRAM for the memory installation.
  H.hostBridge().SetResetValue(0xBC, 4, uint32_t(M.Board().DramBelow4G) & 0xFFF00000u);
  Models->Bus = Bus;
  if (Bus != nullptr) {
    Models->Page0 = std::make_unique<SpdPageSelect>(Models->SharedPage.get(), 0);
    Models->Page1 = std::make_unique<SpdPageSelect>(Models->SharedPage.get(), 1);
    Bus->Attach(0x36, Models->Page0.get());
    Bus->Attach(0x37, Models->Page1.get());
    for (const auto &[Address, Image] : S.Dimms) {
      Models->Eeproms.push_back(std::make_unique<SpdEeprom>(Image, Models->SharedPage.get()));
      Bus->Attach(Address, Models->Eeproms.back().get());
    }
  }
  SetMemoryHostBus(Bus, Models->SharedPage.get());
  return Models;
}

}  // namespace Host
