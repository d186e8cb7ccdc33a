/** @file
  The management engine as the host sees it through HECI 1 (0:22.0): the
  function's configuration space with the firmware status words, and the
  circular-buffer interface behind its BAR with an engine that answers the
  pre-memory messages. Fault knobs cover what the transport must survive.
**/
#pragma once
#include <Machine.h>
#include <Register/HeciRegs.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace Host {

class MePeer : public Device {
public:
  static constexpr PciFunction kFunction{0, 22, 0};
  static constexpr uint32_t kDepth = 32;  // dwords in each circular buffer, unless Depth says otherwise
  explicit MePeer(Machine &M);
  ~MePeer() override;

  uint32_t PciRead(PciFunction Function, uint32_t Register, uint32_t Width) override;
  void PciWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) override;
  uint64_t MmioRead(uint64_t Offset, uint32_t Width) override;
  void MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) override;
  void OnReset(ResetKind Kind) override;

  RegisterFile &Config() { return mConfig; }

  // The engine's redirection functions beside HECI 1: remote IDE (0:22.2)
  // and the serial-over-LAN port (0:22.3), on a board whose engine policy
  // enables them (the policy's flags word: bit 16 function 2, bit 15
  // function 3). The firmware's disable request (power-state register 0x54
  // := 3) hides a function until the next reset, as the hub's fabric does
  // once the firmware turns it off.
  static constexpr PciFunction kRemoteIdeFunction{0, 22, 2};
  static constexpr PciFunction kSolFunction{0, 22, 3};
  static constexpr uint32_t kPolicyRemoteIde = 1u << 16, kPolicySol = 1u << 15;
  void CarryRedirectionFunctions(uint32_t PolicyFlags);
  // The flags word the board's engine policy hands the silicon code.
  uint32_t PolicyFlags() const { return mPolicyFlags; }
  // The peer of M, or nullptr.
  static MePeer *Of(Machine &M);
  void SetFwsts1(uint32_t V) { mConfig.Set(HeciRegs::kFwsts1, 4, V); }
  void SetFwsts2(uint32_t V) { mConfig.Set(HeciRegs::kFwsts2, 4, V); }

  // Knobs.
  uint32_t Depth = kDepth;           // the buffers' depth both CSRs report (bits 24-31: at most 255)
  bool Ready = true;                 // ME_CSR ready after a reset handshake
  bool ResetBit = false;             // ME_CSR reset bit (engine asks for a link reset once)
  bool Silent = false;               // no reply at all
  uint64_t ReplyDelayNs = 0;         // reply appears this long after the request
  uint32_t ReplyPacketBytes = 0;     // split replies into packets of this payload size (0: one packet)
  std::vector<uint8_t> ReplyOverride;  // raw reply bytes for the next request (empty: the normal answer)
  uint8_t Result = 0;                // result byte of replies
  uint8_t BiosAction = 0;            // memory-init-done reply byte 4
  uint8_t ResetRequested = 0;        // reset query reply byte 4
  uint16_t HsioTableId = 0x2D00;     // the default board's HSIO table

  // What the host sent: each complete message's bytes, and the header of
  // every packet in the order they came.
  std::vector<std::vector<uint8_t>> Received;
  std::vector<uint32_t> PacketHeaders;
  uint32_t HostResets = 0;

private:
  void Place();
  void Deliver(std::vector<uint8_t> Reply, bool Empty = false);
  void OnHostPacket();
  struct Redirection {
    explicit Redirection(const char *Name) : Config(Name, 0x1000) {}
    RegisterFile Config;
    bool Carried = false, Hidden = false;
  };
  Redirection *RedirectionOf(PciFunction Function);
  Machine &mMachine;
  RegisterFile mConfig;
  Redirection mRemoteIde{"me-remote-ide-config"};
  Redirection mSol{"me-sol-config"};
  uint32_t mPolicyFlags = 0;
  uint64_t mPlacedAt = 0;
  uint32_t mHostCsr = 0;
  std::vector<uint32_t> mHostQueue;     // dwords written since the last interrupt
  std::vector<uint8_t> mPending;        // message bytes being reassembled
  std::deque<uint32_t> mMeQueue;        // dwords for the host to read
  uint32_t mMeReadCount = 0;
};

// Adds the peer to M and claims 0:22.0; a machine that has one already gets it back.
MePeer &InstallMePeer(Machine &M);

}  // namespace Host
