// The integrated graphics' SMM entry points as ACPI code and the video BIOS
// reach them: a mailbox command whose fields are all the caller's, and the
// software SMIs 0x61 and 0x62 raised with any register contents on any
// processor. The backlight index comes from the caller too (the mailbox
// argument) and from CMOS, which anyone may have written.
//
// Input: a mode byte (bits 0-1: mailbox command, SMI 0x61, SMI 0x62, or the
// command then SMI 0x62; bit 2 ACPI mode; bit 3 indirect brightness levels),
// the mailbox's 26 bytes, CMOS 0x17 and 0x19, EC mailbox register 10, record
// byte 391, the raising processor, EAX, EBX, ECX, EDX, then the brightness
// table's bytes.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include <DxeCore.h>
#include <SmmCore.h>
#include <Devices/Ec/EcSioBoard.h>
#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/SmiModel.h>
#include <Guid/HobList.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/GraphicsSmmServices.h>
#include <Protocol/SmmCpu.h>
#include <Services/ChipsetStandIns.h>
#include <Services/EcMailboxStandIn.h>
#include <Services/SettingsStandIns.h>

#include <cstdlib>

EFI_STATUS EFIAPI ChipsetSmiDispatchEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS EFIAPI GraphicsSettingEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

namespace {

constexpr size_t kMailboxBytes = 26;
constexpr uint16_t kPm1Control = 0x1804;

struct Bench {
  Host::Machine *M;
  Host::DxeCore *Dxe;
  Host::SmmCore *Core;
  Host::EmbeddedController *Ec;
  Host::EcMailboxStandIn *Mailbox;
  uint8_t *Nvs;
  uint8_t *Record;
  uint8_t *Table;
};

Bench &Once() {
  static Bench *B = [] {
    auto *Made = new Bench{};
    Made->M = &Fuzz::OnceMachine();
    Host::Hub &H = Host::InstallHub(*Made->M, Host::HubProfile::Named("default"));
    Made->Dxe = new Host::DxeCore();
    Host::SmmConfig Config;
    Made->Core = &Host::SmmCore::Create(Config);
    // The hub's SMI model lets go of the core it gates: the core goes first at exit.
    std::atexit([] { Host::SmmCore::Destroy(); });
    Host::InstallHubSmi(*Made->M, H);
    Made->Ec = Host::InstallEcSio(*Made->M).Ec;
    gSmst = Made->Core->Smst();
    gST = Made->Dxe->SystemTable();
    gBS = Made->Dxe->BootServices();
    gImageHandle = Made->Dxe->ImageHandle();
    Host::InstallChipsetNvsArea(*Made->Dxe);
    Host::InstallPciRootBridge(*Made->Dxe);
    Made->Dxe->DxeServices()->AddIoSpace(EfiGcdIoTypeIo, 0x2000, 0x1000);
    Made->Dxe->InstallConfigurationTable(&gEfiHobListGuid, Host::BuildSettingHobs(std::nullopt, std::nullopt));
    Made->Mailbox = new Host::EcMailboxStandIn(*Made->Core, *Made->Ec);
    Host::ResetSettingsStandIns();
    Host::InstallSettingsService(*Made->Core);
    Host::InstallGraphicsSmmService(*Made->Core, 0xF8010010ull);
    Host::InstallSmmMailboxCommand(*Made->Core);
    Made->Nvs = Host::InstallPlatformNvsMailbox(*Made->Dxe);
    Made->Record = Host::InstallGraphicsBootRecord(*Made->Dxe, {}, false);
    Made->Table = Host::Settings().Brightness + GRAPHICS_BRIGHTNESS_TABLE_OFFSET;
    if (Made->Core->RunDriverEntry([] { return ChipsetSmiDispatchEntry(gImageHandle, gST); }) != EFI_SUCCESS ||
        Made->Core->RunDriverEntry([] { return GraphicsSettingEntry(gImageHandle, gST); }) != EFI_SUCCESS) {
      Fuzz::Fail("the graphics services did not start");
    }
    Made->Core->SetRunningCpu(0);
    Made->M->router().IoWrite(0xB2, 1, 0x63);
    if (!Made->Core->ProtocolInstalled(gGraphicsMailboxReadyEventGuid)) Fuzz::Fail("no start signal");
    return Made;
  }();
  return *B;
}

uint16_t CmosSum(Host::Machine &M) {
  uint16_t Sum = 0;
  for (uint32_t I = 0x10; I <= 0x5D; I++) Sum = uint16_t(Sum + M.cmos().Byte(0x80 | I));
  return Sum;
}

void SoftwareSmi(Bench &B, uint8_t Value, uint32_t Cpu) {
  B.Core->SetRunningCpu(Cpu);
  B.M->router().IoWrite(0xB2, 1, Value);
  B.Core->SetRunningCpu(0);
}

void RunOne(const uint8_t *Data, size_t Size) {
  Bench &B = Once();
  Fuzz::ClearLogs(*B.M);
  Host::Settings().GraphicsCalls.clear();
  B.Ec->ClearRamWrites();
  Fuzz::Reader In(Data, Size);
  uint8_t Mode = In.U8();
  Fuzz::Bytes Mailbox = In.Take(kMailboxBytes);
  Mailbox.resize(kMailboxBytes, 0);
  uint8_t Backlight = In.U8(), Companion = In.U8(), Panel = In.U8(), Started = In.U8();
  uint32_t Cpu = In.U8() % B.Core->Config().NumberOfCpus;
  uint32_t Regs[4] = {In.U32(), In.U32(), In.U32(), In.U32()};
  Fuzz::Bytes Table = In.Take(GRAPHICS_BRIGHTNESS_DATA_SIZE - GRAPHICS_BRIGHTNESS_TABLE_OFFSET);

  std::memcpy(B.Nvs, Mailbox.data(), kMailboxBytes);
  std::memset(B.Table, 0, GRAPHICS_BRIGHTNESS_DATA_SIZE - GRAPHICS_BRIGHTNESS_TABLE_OFFSET);
  if (!Table.empty()) std::memcpy(B.Table, Table.data(), Table.size());
  B.Table[GRAPHICS_BRIGHTNESS_INDIRECT_FLAG] = (Mode & 0x08) ? GRAPHICS_BRIGHTNESS_INDIRECT : 0;
  B.M->cmos().SetByte(0x80 | 0x17, Backlight);
  B.M->cmos().SetByte(0x80 | 0x19, Companion);
  B.Ec->SetMailboxRegister(EC_MAILBOX_REG_PANEL, Panel);
  B.Record[GRAPHICS_RECORD_STARTED] = Started;
  uint32_t Pm1 = B.M->router().IoRead(kPm1Control, 2);
  B.M->router().IoWrite(kPm1Control, 2, (Mode & 0x04) ? (Pm1 | 1) : (Pm1 & ~1u));
  const EFI_SMM_SAVE_STATE_REGISTER Names[4] = {EFI_SMM_SAVE_STATE_REGISTER_RAX, EFI_SMM_SAVE_STATE_REGISTER_RBX,
                                                EFI_SMM_SAVE_STATE_REGISTER_RCX, EFI_SMM_SAVE_STATE_REGISTER_RDX};
  for (int I = 0; I < 4; I++) B.Core->SetSaveStateRegister(Cpu, Names[I], Regs[I]);

  uint8_t Action = Mode & 3;
  if (Action == 0 || Action == 3) {
    Fuzz::Expect(Host::IssueMailboxCommand(*B.Core, GRAPHICS_MAILBOX_COMMAND_KEY), "the mailbox command is not served");
    // Completion: offset 9 takes offset 5's value, 13, 17 and 21 keep theirs.
    Fuzz::Expect(Fuzz::Get32(B.Nvs + 9) == Fuzz::Get32(Mailbox.data() + 5), "the mailbox was not completed");
    for (size_t Offset : {13, 17, 21}) {
      Fuzz::Expect(Fuzz::Get32(B.Nvs + Offset) == Fuzz::Get32(Mailbox.data() + Offset), "a mailbox field changed");
    }
    Fuzz::Expect(std::memcmp(B.Nvs, Mailbox.data(), 9) == 0, "the mailbox head changed");
    Fuzz::Expect(B.Nvs[25] == Mailbox[25] || B.Nvs[25] == 0xFF, "mailbox byte 25 got another value");
  }
  if (Action == 1) {
    SoftwareSmi(B, 0x61, Cpu);
    Fuzz::Expect(B.M->cmos().Byte(0x80 | 0x17) <= 10, "the backlight index stayed out of range");
    Fuzz::Expect(B.Record[GRAPHICS_RECORD_BACKLIGHT] <= 10, "the record holds an index out of range");
  }
  if (Action >= 2) {
    uint32_t Before[4];
    for (int I = 0; I < 4; I++) Before[I] = uint32_t(B.Core->SaveStateRegister(Cpu, Names[I]));
    SoftwareSmi(B, 0x62, Cpu);
    // The SMI's own write puts 0x62 in AL; what the handler may change is in the low halves.
    uint32_t Eax = uint32_t(B.Core->SaveStateRegister(Cpu, Names[0]));
    Fuzz::Expect((Eax >> 16) == (Regs[0] >> 16), "the video BIOS function changed");
    uint16_t Function = uint16_t(Regs[0] >> 16);
    if (Function != 0x4E08 && Function != 0x5F14) {
      for (int I = 1; I < 4; I++) {
        Fuzz::Expect(uint32_t(B.Core->SaveStateRegister(Cpu, Names[I])) == uint32_t(Regs[I]),
                     "registers changed for another function");
      }
    }
    (void)Before;
  }
  if (B.M->cmos().Byte(0x80 | 0x17) != Backlight || B.M->cmos().Byte(0x80 | 0x19) != Companion) {
    uint16_t Stored = uint16_t(B.M->cmos().Byte(0x80 | 0x5E) << 8 | B.M->cmos().Byte(0x80 | 0x5F));
    Fuzz::Expect(Stored == CmosSum(*B.M), "the CMOS checksum does not match");
  }
}

std::vector<Fuzz::Bytes> Seeds() {
  auto Seed = [](uint8_t Mode, uint32_t Function, uint32_t Argument, uint8_t Backlight, uint32_t Eax, uint32_t Ebx) {
    Fuzz::Bytes S = {Mode};
    Fuzz::Bytes Mailbox(kMailboxBytes, 0);
    Mailbox[5] = 0x5A;
    std::memcpy(&Mailbox[9], &Function, 4);
    std::memcpy(&Mailbox[13], &Argument, 4);
    S.insert(S.end(), Mailbox.begin(), Mailbox.end());
    Fuzz::Put8(S, Backlight);
    Fuzz::Put8(S, 0);
    Fuzz::Put8(S, 0x80);
    Fuzz::Put8(S, 1);
    Fuzz::Put8(S, 1);
    Fuzz::Put32(S, Eax);
    Fuzz::Put32(S, Ebx);
    Fuzz::Put32(S, 0);
    Fuzz::Put32(S, 0);
    for (uint8_t I = 0; I < 64; I++) Fuzz::Put8(S, uint8_t(I * 3));
    return S;
  };
  std::vector<Fuzz::Bytes> Out;
  for (uint32_t Function = 0; Function < 16; Function++) Out.push_back(Seed(0x00, Function, 4, 3, 0, 0));
  Out.push_back(Seed(0x00, 8, 0xFF, 3, 0, 0));        // an index beyond the levels
  Out.push_back(Seed(0x08, 4, 10, 3, 0, 0));          // indirect levels
  Out.push_back(Seed(0x04, 8, 5, 3, 0, 0));           // ACPI mode
  Out.push_back(Seed(0x01, 0, 0, 14, 0, 0));          // panel state with CMOS out of range
  Out.push_back(Seed(0x02, 0, 0, 3, 0x5F140062, 0x078F));
  Out.push_back(Seed(0x02, 0, 0, 3, 0x4E080062, 0x0001));
  Out.push_back(Seed(0x02, 0, 0, 3, 0x12340062, 0x078F));
  Out.push_back(Seed(0x03, 5, 1, 3, 0x5F140062, 0));
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"GraphicsMailbox", RunOne, Seeds};
