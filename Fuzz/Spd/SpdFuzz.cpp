// SPD images: the DIMMs' EEPROMs (and the board's memory-down images) are
// bytes the firmware does not control. Up to four images go through the
// memory engine's real SPD step (validation, decoding, the timing selection
// of every profile) with the configuration, the host bridge's capability
// registers and the processor class taken from the input too.
//
// Input: slot mask and states, processor, configuration fields, capability
// registers, the LPDDR3 board data of both channels, then 512 bytes per
// populated slot (short images end in zeros).
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include <Devices/Memory/HostServices.h>
#include <Devices/Memory/Spd.h>

#include "Engine/MemoryInitContext.h"

#include <memory>

namespace {

// Feeds SPD images to ProcessSpd and checks that the status it returns agrees with the outputs it
// leaves in the context. Once builds the machine, the host-bridge device and the service table a
// single time, so RunOne has to wipe the context, the pass record and the logs before each use.
// RunOne reads the input strictly in order and Header writes that same order, so a field added to
// one needs its twin at the same place in the other.
struct Bench {
  Host::Machine *M;
  Host::RegisterFile *HostBridge;
  std::unique_ptr<MEMORY_INIT_CONTEXT> Context = std::make_unique<MEMORY_INIT_CONTEXT>();
  TRAINING_PASS_RECORD Pass;
  MEMORY_INIT_HOST_SERVICES Services;
};

Bench &Once() {
  // The lambda runs on the first call only and the Bench is not freed, so the pointers RunOne
  // stores in the context stay valid between inputs.
  static Bench *B = [] {
    auto *Made = new Bench;
    Made->M = &Fuzz::OnceMachine();
    Made->HostBridge = &Made->M->AddDevice<Host::RegisterFile>("host-bridge", 0x1000);
    Made->M->router().ClaimPci({0, 0, 0}, Made->HostBridge);
    std::memset(&Made->Services, 0, sizeof Made->Services);
    auto Slots = Host::MemoryHostServiceSlots();
    VOID **Table = reinterpret_cast<VOID **>(&Made->Services);
    // The service structure is filled as a flat array of pointers, so its members must follow the
    // slot order and be at least as many. A slot of 0 becomes a null entry.
    for (size_t I = 0; I < Slots.size(); I++) Table[I] = Slots[I] ? HostAddr32ToPtr(Slots[I]) : nullptr;
    return Made;
  }();
  return *B;
}

// RunOne picks an entry with two bits, so the table must keep at least four.
constexpr UINT32 kFamilies[] = {0x406E0, 0x506E0, 0x806E0, 0x906E0};

void RunOne(const uint8_t *Data, size_t Size) {
  Bench &B = Once();
  Fuzz::ClearLogs(*B.M);
  Fuzz::Reader In(Data, Size);
  MEMORY_INIT_CONTEXT *C = B.Context.get();
  // This must precede the assignments below, which it would otherwise erase. It also clears the
  // last input's SPD bytes and DIMM records.
  std::memset(C, 0, sizeof *C);
  std::memset(&B.Pass, 0, sizeof B.Pass);
  B.Pass.Size = TRAINING_PASS_RECORD_SIZE;
  C->PassRecord = &B.Pass;
  C->Inputs.HostServices = &B.Services;
  C->Outputs.Size = MEMORY_INIT_OUTPUTS_SIZE;
  C->Inputs.PcieBase = 0xF8000000u;
  C->Inputs.MchBarBase = 0xFED10000u;
  C->Inputs.EventTimerBase = 0xFED00000u;

  uint8_t Slots = In.U8();
  uint8_t States = In.U8();
  uint8_t Processor = In.U8();
  // Bits 0-1 pick the family, bits 2-5 the stepping and bit 6 the pass. Header's 3 | (10 << 2) is
  // 0x2B: entry 3 (0x906E0), stepping 10, pass 0, and GroupB because bit 0 is set.
  C->Inputs.FamilyModelClass = kFamilies[Processor & 3];
  C->Inputs.SteppingClass = (Processor >> 2) & 0xF;
  C->Inputs.GroupA = (Processor & 1) == 0;
  C->Inputs.GroupB = !C->Inputs.GroupA;
  B.Pass.Pass = (Processor >> 6) & 1;
  // The configuration fields the SPD step reads.
  C->MemoryConfig[MEMCFG_TIMING_PROFILE] = In.U8();
  for (UINTN Offset = MEMCFG_USER_TCL; Offset <= MEMCFG_USER_COMMAND_RATE; Offset++) C->MemoryConfig[Offset] = In.U8();
  SetCfg32(C, MEMCFG_MEMORY_FLAGS, In.U32());
  SetCfg32(C, MEMCFG_REFERENCE_CLOCK_HZ, (In.U8() & 1) ? 133000000u : 100000000u);
  C->MemoryConfig[MEMCFG_RATE_LIMIT] = In.U8();
  C->MemoryConfig[MEMCFG_RATE_LIMIT + 1] = In.U8();
  C->MemoryConfig[MEMCFG_REFERENCE_SELECTOR] = In.U8();
  C->MemoryConfig[MEMCFG_USER_RATIO] = In.U8();
  C->MemoryConfig[MEMCFG_DDR4_ONLY] = In.U8();
  C->MemoryConfig[MEMCFG_SAFE_RATE] = In.U8();
  C->MemoryConfig[MEMCFG_SAFE_RATE + 1] = In.U8();
  C->MemoryConfig[MEMCFG_TRAINING_MODE] = In.U8();
  // The host bridge's capability registers.
  B.HostBridge->Set(0xE4, 4, In.U32());
  B.HostBridge->Set(0xE8, 4, In.U32());
  B.HostBridge->Set(0xEC, 4, In.U32());
  // Both channels' board bytes are consumed even for empty slots, which keeps the first image at a
  // fixed offset.
  for (auto &Channel : C->Inputs.Channel) {
    for (auto &Byte : Channel.Board12) Byte = In.U8();
    for (auto &Byte : Channel.Board8) Byte = In.U8();
  }
  for (int Slot = 0; Slot < 4; Slot++) {
    MRC_DIMM_IN *Dimm = &C->Inputs.Channel[Slot / 2].Dimm[Slot % 2];
    // Each slot has two bits in States, of which the lower one counts; a slot missing from the
    // mask gets 2. Slots 0x5 populates slots 0 and 2, the first DIMM of each channel.
    Dimm->State = (Slots & (1 << Slot)) ? ((States >> (2 * Slot)) & 1) : 2;
    // An absent slot consumes no input, so the next populated slot's image follows directly.
    if (Dimm->State == 2) continue;
    Fuzz::Bytes Image = In.Take(MRC_SPD_BYTES);
    if (!Image.empty()) std::memcpy(Dimm->Spd, Image.data(), Image.size());
  }

  // The assignment is skipped if the boot ends inside ProcessSpd, so End is checked before Status.
  UINT32 Status = 0xFFFFFFFFu;
  Host::BootEndRecord End = B.M->RunBoot([&] { Status = ProcessSpd(C); });
  Fuzz::Expect(End.Kind == Host::BootEndKind::None, "an SPD ended the boot");
  Fuzz::Expect(Status == MRC_SUCCESS || Status == MRC_UNSUPPORTED || Status == MRC_SPD_UNUSABLE ||
                   Status == MRC_MIXED_TYPES || Status == MRC_UNSUPPORTED_DIMM,
               "the SPD step gave a status it does not have");
  for (const auto &Channel : C->Outputs.Channel) {
    for (const auto &Dimm : Channel.Dimm) {
      Fuzz::Expect(Dimm.Status <= 3, "a DIMM record with an unknown status");
      // Size and ranks are checked on records with status 2 even when the step as a whole failed;
      // the timebase is required only after success.
      if (Dimm.Status != 2) continue;
      Fuzz::Expect(Dimm.SizeMb >= 1024 && Dimm.SizeMb <= 32768, "a usable DIMM of an impossible size");
      Fuzz::Expect(Dimm.Ranks == 1 || Dimm.Ranks == 2, "a usable DIMM with more ranks than a slot takes");
      if (Status == MRC_SUCCESS) Fuzz::Expect(Dimm.MediumTimebase[0] != 0, "a usable DIMM without a timebase");
    }
  }
  if (Status == MRC_SUCCESS) {
    Fuzz::Expect(C->Outputs.ControllerStatus == 2, "success without a populated controller");
    Fuzz::Expect(C->Outputs.ClockPeriod != 0, "success without a clock");
    Fuzz::Expect(C->Outputs.DataRate >= 800 && C->Outputs.DataRate <= 8400, "a data rate outside the speed table");
  }
}

// Header bytes of a seed: slots, states, processor (0x906E0, class 10), configuration, capabilities, board data.
Fuzz::Bytes Header(uint8_t Slots, uint8_t TimingProfile = 0) {
  Fuzz::Bytes B;
  Fuzz::Put8(B, Slots);
  Fuzz::Put8(B, 0);
  Fuzz::Put8(B, uint8_t(3 | (10 << 2)));
  Fuzz::Put8(B, TimingProfile);
  for (int I = MEMCFG_USER_TCL; I <= MEMCFG_USER_COMMAND_RATE; I++) Fuzz::Put8(B, 0);
  Fuzz::Put32(B, 0);
  Fuzz::Put8(B, 0);                     // 100 MHz reference clock
  Fuzz::Put16(B, 0);                    // no rate limit
  // Reference selector, user ratio and DDR4-only flag, followed by the two safe-rate bytes and the
  // training mode.
  Fuzz::Put8(B, 0);
  Fuzz::Put8(B, 0);
  Fuzz::Put8(B, 0);
  Fuzz::Put16(B, 0);
  Fuzz::Put8(B, 0);
  Fuzz::Put32(B, 0);
  Fuzz::Put32(B, 0);
  Fuzz::Put32(B, 0);
  for (int Channel = 0; Channel < 2; Channel++) {
    const uint8_t Board12[12] = {0xFF, 0, 0, 0, 0xFF, 0, 0xFF, 0, 0, 0, 0, 0};
    Fuzz::PutBytes(B, Board12, 12);
    for (uint8_t I = 0; I < 8; I++) Fuzz::Put8(B, I);
  }
  return B;
}

// Images must come in slot order, one per bit set in the header's mask, and each must fill
// MRC_SPD_BYTES or the next would be read from the wrong offset.
Fuzz::Bytes WithImages(Fuzz::Bytes B, std::initializer_list<Host::SpdImage> Images) {
  for (const auto &Image : Images) Fuzz::PutBytes(B, Image.data(), Image.size());
  return B;
}

std::vector<Fuzz::Bytes> Seeds() {
  Host::Ddr4SpdSettings Slow, Xmp, Single;
  Slow.Rate = 2133;
  Xmp.XmpProfiles = 3;
  Single.Ranks = 1;
  Single.WidthCode = 2;
  Host::Ddr3SpdSettings Ddr3Xmp;
  Ddr3Xmp.Xmp = true;
  Host::SpdImage Registered = Host::MakeDdr4Spd();
  // Byte 3 of a DDR4 SPD holds the module type, where 1 means a registered DIMM.
  Registered[3] = 1;
  return {
      WithImages(Header(0x5), {Host::MakeDdr4Spd(), Host::MakeDdr4Spd()}),
      WithImages(Header(0x5), {Host::MakeDdr4Spd(), Host::MakeDdr4Spd(Slow)}),
      WithImages(Header(0xF), {Host::MakeDdr4Spd(Single), Host::MakeDdr4Spd(), Host::MakeDdr4Spd(), Host::MakeDdr4Spd(Single)}),
      WithImages(Header(0x5, 2), {Host::MakeDdr4Spd(Xmp), Host::MakeDdr4Spd(Xmp)}),
      WithImages(Header(0x1), {Host::MakeDdr3lSpd()}),
      WithImages(Header(0x1, 2), {Host::MakeDdr3lSpd(Ddr3Xmp)}),
      WithImages(Header(0x1), {Host::MakeLpddr3Spd()}),
      WithImages(Header(0x5), {Host::MakeDdr3lSpd(), Host::MakeDdr4Spd()}),
      WithImages(Header(0x5), {Host::MakeDdr4Spd(), Registered}),
  };
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"Spd", RunOne, Seeds};
