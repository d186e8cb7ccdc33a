// The HECI transport and the ME messages of SiliconInitPei against replies
// from the management engine, which runs its own firmware: the reply bytes
// (through the engine peer), or, in raw mode, every dword and status word the
// host reads from the engine's side of the interface.
//
// Input: mode, operation, reply packet size, result byte, room (2 bytes), then
//   mode 0/2: the reply bytes;
//   mode 1:   a count of engine status words, those words, then the dwords of
//             the engine's buffer.
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include <Devices/Hub/HubBoard.h>
#include <Devices/Hub/MePeer.h>
#include <PeiCore.h>
#include <Ppi/MeHostInterface.h>

#include <deque>

#include "SiliconInit.h"

namespace {

constexpr uint32_t kHeciBar = 0xFE800000u;

// The engine peer, with a raw mode in which the engine-side registers read
// what the input says.
class RawMePeer : public Host::MePeer {
public:
  using Host::MePeer::MePeer;
  uint64_t MmioRead(uint64_t Offset, uint32_t Width) override {
    if (Raw && Offset == 0x0C && !Csr.empty()) {
      uint32_t V = Csr.front();
      Csr.pop_front();
      return V;
    }
    if (Raw && Offset == 0x08 && !Dwords.empty()) {
      uint32_t V = Dwords.front();
      Dwords.pop_front();
      return V;
    }
    return Host::MePeer::MmioRead(Offset, Width);
  }
  bool Raw = false;
  std::deque<uint32_t> Csr, Dwords;
};

struct Bench {
  Host::Machine *M;
  RawMePeer *Peer;
  std::unique_ptr<Host::PeiCore> Core;
  std::vector<uint8_t> Policy;
  ME_HOST_INTERFACE_PPI *Ppi = nullptr;
};

std::vector<uint8_t> MeBlockFields(uint32_t Flags) {
  std::vector<uint8_t> F(16, 0);
  std::memcpy(&F[0], &Flags, 4);
  std::memcpy(&F[4], &kHeciBar, 4);
  return F;
}

Bench &Once() {
  static Bench *B = [] {
    auto *Made = new Bench;
    Made->M = &Fuzz::OnceMachine();
    Host::HubProfile Profile = Host::HubProfile::Named("default");
    Profile.WithMePeer = false;  // this target's own peer takes the function
    Host::InstallHub(*Made->M, Profile);
    Made->Peer = &Made->M->AddDevice<RawMePeer>(*Made->M);
    Made->M->router().ClaimPci(Host::MePeer::kFunction, Made->Peer);
    Made->Core = std::make_unique<Host::PeiCore>();
    auto Entry = [](EFI_PEI_FILE_HANDLE File, CONST EFI_PEI_SERVICES **Services) {
      return SiliconInitEntry(File, Services);
    };
    Made->M->RunBoot([&] { Made->Core->RunPeim({"SiliconInitPei", {}, Entry}); });
    // Time-outs on, one try: a retry would only repeat the same reply.
    Host::PolicyTableBuilder Table;
    Table.AddWithData(gMePreMemConfigGuid, MeBlockFields(BIT0 | BIT11));
    for (EFI_GUID *G : {&gPchGeneralPreMemConfigGuid, &gWatchdogPreMemConfigGuid, &gPchPreMemConfig3Guid,
                        &gPcieRootPortPreMemConfigGuid, &gPchDebugPreMemConfigGuid, &gEventTimerPreMemConfigGuid,
                        &gLpcPreMemConfigGuid, &gHsioCheckPreMemConfigGuid, &gSataHsioTuningConfigGuid,
                        &gPcieHsioTuningConfigGuid, &gPcieLinkPreMemConfigGuid}) {
      Table.Add(*G, 256);
    }
    Host::PeiPlatformData Data;
    Data.SiliconPolicy = Table.Build();
    auto Item = Host::PlatformStandIn("SiliconPolicy", Data);
    if (!Item) Fuzz::Fail("no policy stand-in");
    Made->M->RunBoot([&] { Made->Core->RunPeim(*Item); });
    VOID *Ppi = nullptr;
    if (EFI_ERROR(Made->Core->LocatePpi(&gMeHostInterfacePpiGuid, 0, nullptr, &Ppi))) Fuzz::Fail("no HECI PPI");
    Made->Ppi = static_cast<ME_HOST_INTERFACE_PPI *>(Ppi);
    return Made;
  }();
  return *B;
}

// Back to an engine that is ready and has nothing queued, as after a link reset.
void ResetPeer(RawMePeer &Peer) {
  Peer.Raw = false;
  Peer.Csr.clear();
  Peer.Dwords.clear();
  Peer.Silent = false;
  Peer.ReplyDelayNs = 0;
  Peer.ReplyPacketBytes = 0;
  Peer.ReplyOverride.clear();
  Peer.Result = 0;
  Peer.Received.clear();
  Peer.MmioWrite(0x04, 4, 1u << 4);  // link reset: queues emptied, engine ready
  Peer.ResetBit = false;
  Peer.Ready = true;
}

void RunOne(const uint8_t *Data, size_t Size) {
  Bench &B = Once();
  Fuzz::ClearLogs(*B.M);
  RawMePeer &Peer = *B.Peer;
  ResetPeer(Peer);
  Fuzz::Reader In(Data, Size);
  uint8_t Mode = In.U8() % 4;
  uint8_t Operation = In.U8() % 6;
  Peer.ReplyPacketBytes = In.U8();
  Peer.Result = In.U8();
  UINT32 Room = In.U16() % 600;
  if (Mode == 1) {
    Peer.Raw = true;
    uint8_t Words = In.U8() % 32;
    for (uint8_t I = 0; I < Words; I++) Peer.Csr.push_back(In.U32());
    while (In.Left() >= 4 && Peer.Dwords.size() < 256) Peer.Dwords.push_back(In.U32());
  } else {
    Peer.ReplyOverride = In.Take(600);
    if (Mode == 2) Peer.ResetBit = true;
    if (Mode == 3) Peer.Ready = false;
  }

  ME_HOST_INTERFACE_PPI *Ppi = B.Ppi;
  Host::BootEndRecord End = B.M->RunBoot([&] {
    switch (Operation) {
      case 0: {  // a message of 8 bytes, a reply of at most Room bytes
        std::vector<UINT32> Message((std::max<UINT32>(Room, 8) + 3) / 4, 0);
        Message[0] = 0x000001F2u;
        std::vector<UINT32> Before = Message;
        UINT32 Length = Room;
        EFI_STATUS Status = Ppi->SendAndReceive(0, Message.data(), 8, &Length, 0, 7);
        Fuzz::Expect(Length <= Room, "reply length beyond the room");
        if (EFI_ERROR(Status)) Fuzz::Expect(Message == Before, "failed exchange changed the message");
        break;
      }
      case 1: {
        UINT8 Requested = 0;
        QueryMeResetRequest(&Requested);
        break;
      }
      case 2: {
        UINT16 Id = 0;
        QueryMeHsioTableId(&Id);
        break;
      }
      case 3: {
        UINT8 Action = 0;
        SendMemoryInitDoneMessage(0x10000000u, &Action);
        break;
      }
      case 4: {  // a message, then the reply read on its own
        UINT32 Message[2] = {0x000001F1u, 0};
        Ppi->SendMessage(0, Message, 8, 0, 7);
        std::vector<UINT32> Buffer((Room + 3) / 4 + 1, 0);
        UINT32 Length = Room;
        Ppi->ReadMessage(0, In.Left() & 1, Buffer.data(), &Length);
        Fuzz::Expect(Length <= Room, "read length beyond the room");
        break;
      }
      case 5:
        RequestMeGlobalReset();
        break;
    }
  });
  Fuzz::Expect(End.Kind == Host::BootEndKind::None, "an engine reply ended the boot");
}

std::vector<Fuzz::Bytes> Seeds() {
  std::vector<Fuzz::Bytes> Out;
  auto Seed = [&](uint8_t Mode, uint8_t Operation, uint8_t Packet, uint16_t Room, const Fuzz::Bytes &Reply) {
    Fuzz::Bytes B = {Mode, Operation, Packet, 0};
    Fuzz::Put16(B, Room);
    B.insert(B.end(), Reply.begin(), Reply.end());
    Out.push_back(B);
  };
  Seed(0, 0, 0, 32, {0xF2, 0x01, 0x00, 0x00, 0x00, 0x2D, 0, 0});
  Seed(0, 0, 7, 32, Fuzz::Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23});
  Seed(0, 0, 0, 16, Fuzz::Bytes(20, 0x55));
  Seed(0, 1, 0, 8, {0xF1, 0x01, 0x00, 0x00, 0x01, 0, 0, 0});
  Seed(0, 2, 0, 8, {0xF2, 0x01, 0x00, 0x00, 0x00, 0x2D, 0, 0});
  Seed(0, 3, 0, 8, {0xF0, 0x01, 0x00, 0x00, 0x01, 0, 0, 0});
  Seed(0, 4, 3, 8, {0xF1, 0x01, 0x00, 0x00, 0x00, 0, 0, 0});
  Seed(0, 5, 0, 4, {0x00, 0x0B, 0x00, 0x00});
  Seed(2, 2, 0, 8, {0xF2, 0x01, 0x00, 0x00, 0x00, 0x2D, 0, 0});
  {  // raw: the engine's status says one 2-dword packet is waiting
    Fuzz::Bytes Raw;
    uint32_t Ready = (32u << 24) | (1u << 3);
    uint32_t Filled = Ready | (2u << 16);
    Fuzz::Put8(Raw, 6);
    for (uint32_t W : {Ready, Ready, Ready, Filled, Filled, Filled}) Fuzz::Put32(Raw, W);
    Fuzz::Put32(Raw, 0x80040007u);
    Fuzz::Put32(Raw, 0x000001F2u);
    Seed(1, 2, 0, 8, Raw);
  }
  return Out;
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"Heci", RunOne, Seeds};
