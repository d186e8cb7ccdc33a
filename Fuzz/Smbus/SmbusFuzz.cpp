// SMBus replies: the devices on the bus (memory modules' SPD, sensors, ARP
// devices) answer with bytes, counts and UDIDs the host does not control.
// Every answer of the slaves and the ARP devices comes from the input; the
// transactions run through SiliconInitPei's SMBus PPI on the hub's SMBus
// controller model.
//
// Input: bus knobs, two ARP devices' UDIDs and flags, then transactions
// (operation, address, command, length, PEC); the slaves' answers are taken
// from the same input as they are asked for.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/Smbus.h>
#include <PeiCore.h>

#include "SiliconInit.h"

namespace {

constexpr uint16_t kIoBase = 0xEFA0;
Fuzz::Reader *gAnswers = nullptr;

uint8_t Next() { return gAnswers ? gAnswers->U8() : 0xFF; }
bool Ack() { return Next() != 0xA5; }  // one value in 256 NACKs

// A device that answers every transaction from the input.
class FuzzSlave : public Host::SmbusSlave {
public:
  bool Quick(bool) override { return Ack(); }
  bool SendByte(uint8_t) override { return Ack(); }
  bool ReceiveByte(uint8_t &V) override { V = Next(); return Ack(); }
  bool ReadByte(uint8_t, uint8_t &V) override { V = Next(); return Ack(); }
  bool WriteByte(uint8_t, uint8_t) override { return Ack(); }
  bool ReadWord(uint8_t, uint16_t &V) override { V = uint16_t(Next() | (Next() << 8)); return Ack(); }
  bool WriteWord(uint8_t, uint16_t) override { return Ack(); }
  bool BlockRead(uint8_t, std::vector<uint8_t> &Out) override {
    Out.resize(Next());
    for (auto &B : Out) B = Next();
    return Ack();
  }
  bool BlockWrite(uint8_t, const std::vector<uint8_t> &) override { return Ack(); }
  bool ProcessCall(uint8_t, uint16_t, uint16_t &Out) override { Out = uint16_t(Next() | (Next() << 8)); return Ack(); }
  bool BlockProcessCall(uint8_t, const std::vector<uint8_t> &, std::vector<uint8_t> &Out) override {
    Out.resize(Next());
    for (auto &B : Out) B = Next();
    return Ack();
  }
  bool I2cReadByte(uint8_t, uint32_t, uint8_t &V) override { V = Next(); return Ack(); }
};

struct Bench {
  Host::Machine *M;
  Host::Smbus *Bus;
  std::unique_ptr<Host::PeiCore> Core;
  EFI_PEI_SMBUS2_PPI *Ppi = nullptr;
  SMBUS_CONTROLLER_INSTANCE *Instance = nullptr;
  FuzzSlave Slave;
  Host::SmbusArpDevice *Arp[2] = {};
};

std::vector<uint8_t> SmbusBlock() {
  std::vector<uint8_t> F(8 + 128, 0);
  uint32_t Flags = BIT1;  // ARP on
  std::memcpy(&F[0], &Flags, 4);
  std::memcpy(&F[4], &kIoBase, 2);
  F[7] = 2;
  F[8] = 0x50;
  F[9] = 0x52;
  return F;
}

Bench &Once() {
  static Bench *B = [] {
    auto *Made = new Bench;
    Made->M = &Fuzz::OnceMachine();
    Host::Hub &Hub = Host::InstallHub(*Made->M, Host::HubProfile::Named("default"));
    Made->Bus = Hub.smbus() ? Hub.smbus() : &Host::InstallSmbus(*Made->M);
    Made->Core = std::make_unique<Host::PeiCore>();
    auto Entry = [](EFI_PEI_FILE_HANDLE File, CONST EFI_PEI_SERVICES **Services) {
      return SiliconInitEntry(File, Services);
    };
    Made->M->RunBoot([&] { Made->Core->RunPeim({"SiliconInitPei", {}, Entry}); });
    Host::PolicyTableBuilder Table;
    Table.AddWithData(gSmbusPreMemConfigGuid, SmbusBlock());
    for (EFI_GUID *G : {&gMePreMemConfigGuid, &gPchGeneralPreMemConfigGuid, &gWatchdogPreMemConfigGuid,
                        &gPchPreMemConfig3Guid, &gPcieRootPortPreMemConfigGuid, &gPchDebugPreMemConfigGuid,
                        &gEventTimerPreMemConfigGuid, &gLpcPreMemConfigGuid, &gHsioCheckPreMemConfigGuid,
                        &gSataHsioTuningConfigGuid, &gPcieHsioTuningConfigGuid, &gPcieLinkPreMemConfigGuid}) {
      Table.Add(*G, 256);
    }
    Host::PeiPlatformData Data;
    Data.SiliconPolicy = Table.Build();
    auto Item = Host::PlatformStandIn("SiliconPolicy", Data);
    if (!Item) Fuzz::Fail("no policy stand-in");
    Made->M->RunBoot([&] { Made->Core->RunPeim(*Item); });
    VOID *Ppi = nullptr;
    if (EFI_ERROR(Made->Core->LocatePpi(&gEfiPeiSmbus2PpiGuid, 0, nullptr, &Ppi))) Fuzz::Fail("no SMBus PPI");
    Made->Ppi = static_cast<EFI_PEI_SMBUS2_PPI *>(Ppi);
    Made->Instance = reinterpret_cast<SMBUS_CONTROLLER_INSTANCE *>(reinterpret_cast<uint8_t *>(Ppi) -
                                                                  offsetof(SMBUS_CONTROLLER_INSTANCE, Ppi));
    for (uint8_t A : {0x50, 0x51, 0x52, 0x2C, 0x44}) Made->Bus->Attach(A, &Made->Slave);
    Made->Arp[0] = &Made->Bus->AddArpDevice({});
    Made->Arp[1] = &Made->Bus->AddArpDevice({});
    return Made;
  }();
  return *B;
}

const EFI_SMBUS_OPERATION kOperations[] = {
    EfiSmbusQuickRead, EfiSmbusQuickWrite, EfiSmbusReceiveByte, EfiSmbusSendByte, EfiSmbusReadByte,
    EfiSmbusWriteByte, EfiSmbusReadWord, EfiSmbusWriteWord, EfiSmbusReadBlock, EfiSmbusWriteBlock,
    EfiSmbusProcessCall, EfiSmbusBWBRProcessCall};
const uint8_t kAddresses[] = {0x50, 0x51, 0x52, 0x2C, 0x44, 0x61, 0x10, 0x7F};

void RunOne(const uint8_t *Data, size_t Size) {
  Bench &B = Once();
  Fuzz::ClearLogs(*B.M);
  B.Bus->Log.clear();
  Fuzz::Reader In(Data, Size);
  gAnswers = &In;

  // The bus, fresh but for what the input sets.
  uint8_t Knobs = In.U8();
  B.Bus->Collisions = Knobs & 3;
  B.Bus->DeviceErrors = (Knobs >> 2) & 1;
  B.Bus->PecErrors = (Knobs >> 3) & 1;
  B.Bus->StuckBusy = false;
  B.Bus->OwnedElsewhere = false;
  B.Bus->NeverCompletes = (Knobs & 0xF0) == 0xF0;
  for (Host::SmbusArpDevice *D : B.Arp) {
    for (auto &Byte : D->Udid) Byte = In.U8();
    uint8_t Flags = In.U8();
    D->Address = In.U8() & 0x7F;
    D->AddressValid = Flags & 1;
    D->AddressResolved = Flags & 2;
    D->FailAssign = Flags & 4;
  }
  // The module's ARP map and notify table start empty, as after its init.
  B.Instance->DeviceCount = 0;
  B.Instance->NotifyCount = 0;

  Host::BootEndRecord End = B.M->RunBoot([&] {
    for (int Step = 0; Step < 16 && In.Left() > 0; Step++) {
      uint8_t Op = In.U8();
      if (Op >= 0xF0) {  // address resolution
        EFI_SMBUS_DEVICE_ADDRESS Address = {};
        EFI_SMBUS_UDID Udid = {};
        Udid.VendorId = In.U16();
        B.Ppi->ArpDevice(B.Ppi, (Op & 1) ? TRUE : FALSE, &Udid, &Address);
        UINTN Length = 0;
        EFI_SMBUS_DEVICE_MAP *Map = nullptr;
        if (B.Ppi->GetArpMap(B.Ppi, &Length, &Map) == EFI_SUCCESS) {
          Fuzz::Expect(Length <= SMBUS_MAX_DEVICES * sizeof(EFI_SMBUS_DEVICE_MAP), "ARP map overflows");
          for (UINTN I = 0; I < Length / sizeof(EFI_SMBUS_DEVICE_MAP); I++) {
            Fuzz::Expect(Map[I].SmbusDeviceAddress.SmbusDeviceAddress < 0x80, "ARP gave an address past 7 bits");
          }
        }
        continue;
      }
      EFI_SMBUS_OPERATION Operation = kOperations[Op % 12];
      EFI_SMBUS_DEVICE_ADDRESS Address = {};
      Address.SmbusDeviceAddress = kAddresses[In.U8() % 8];
      UINT8 Command = In.U8();
      UINTN Length = In.U8() % 40;
      BOOLEAN Pec = In.U8() & 1;
      // The caller's buffer is exactly as long as it says (one byte at least).
      std::vector<uint8_t> Buffer(Length == 0 ? 1 : Length, 0x3C);
      UINTN Given = Length;
      EFI_STATUS Status = B.Ppi->Execute(B.Ppi, Address, Command, Operation, Pec, &Length, Buffer.data());
      if (Status == EFI_SUCCESS) Fuzz::Expect(Length <= std::max<UINTN>(Given, 1), "reply longer than the buffer");
    }
  });
  gAnswers = nullptr;
  Fuzz::Expect(End.Kind == Host::BootEndKind::None, "a device's answer ended the boot");
}

std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Out;
  Fuzz::Bytes Base = {0};
  for (int D = 0; D < 2; D++) {
    uint8_t Udid[16] = {0xC0, 0x01, 0x80, 0x86, 0x12, uint8_t(D), 0, 0, 0, 0, 0, 0, 0xDE, 0, 0, uint8_t(D)};
    Fuzz::PutBytes(Base, Udid, 16);
    Fuzz::Put8(Base, 0);
    Fuzz::Put8(Base, 0x7F);
  }
  // SPD-like reads: a byte, a word, a block of 8, then an I2C-style read of 4.
  Fuzz::Bytes Reads = Base;
  for (uint8_t B : {4, 0, 0x02, 1, 0, 0x12}) Reads.push_back(B);
  for (uint8_t B : {6, 0, 0x00, 2, 0, 0x34, 0x12}) Reads.push_back(B);
  for (uint8_t B : {8, 0, 0x00, 32, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}) Reads.push_back(B);
  for (uint8_t B : {4, 0, 0x00, 4, 0, 0x11, 0x22, 0x33, 0x44}) Reads.push_back(B);
  Out.push_back(Reads);
  // Writes and process calls.
  Fuzz::Bytes Writes = Base;
  for (uint8_t B : {5, 1, 0x10, 1, 0, 7, 2, 0x10, 2, 1, 9, 2, 0x20, 4, 1, 10, 3, 0, 2, 0, 0x78, 0x56,
                    11, 3, 0, 4, 0, 4, 9, 8, 7, 6})
    Writes.push_back(B);
  Out.push_back(Writes);
  // Address resolution of the whole bus, then of one device.
  Fuzz::Bytes Arp = Base;
  for (uint8_t B : {0xF1, 0, 0, 0xF0, 0x86, 0x80}) Arp.push_back(B);
  Out.push_back(Arp);
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"Smbus", RunOne, Seeds};
