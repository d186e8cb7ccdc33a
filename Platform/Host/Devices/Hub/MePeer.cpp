/** @file
  The management engine peer behind HECI 1.
**/
#include "MePeer.h"

#include <IndustryStandard/Pci.h>
#include <Register/HeciRegs.h>

#include <map>

namespace Host {

namespace {
// One peer per machine; the entry goes with the peer (the machine owns it).
std::map<Machine *, MePeer *> gPeers;
}  // namespace

// Only prepares HECI 1's configuration space. InstallMePeer does the rest: it enters the peer in
// gPeers and claims the PCI function. The read-only mask keeps the BAR's type bits intact when an
// address is written over them.
MePeer::MePeer(Machine &M) : Device("me-peer"), mMachine(M), mConfig("heci1-config", 0x1000) {
  mConfig.SetResetValue(PCI_VENDOR_ID_OFFSET, 4, 0xA3608086u);
  mConfig.SetResetValue(HeciRegs::kBar0Low, 4, HeciRegs::kBarType64);  // unassigned
  mConfig.SetResetValue(HeciRegs::kFwsts1, 4, HeciRegs::kStateNormal);  // no error, normal mode
  mConfig.SetResetValue(HeciRegs::kFwsts2, 4, HeciRegs::kFwsts2MemoryValid);
  mConfig.SetReadOnlyMask(HeciRegs::kBar0Low, 4, HeciRegs::kBarFlagsMask);
}

MePeer::~MePeer() {
  auto It = gPeers.find(&mMachine);
  // The owner check keeps a peer that was never registered from removing the entry of the one that
  // was.
  if (It != gPeers.end() && It->second == this) gPeers.erase(It);
}

// May be called again: the flags are replaced and newly enabled functions are added, but one that
// is already carried stays, even if the new flags leave it out.
void MePeer::CarryRedirectionFunctions(uint32_t PolicyFlags) {
  mPolicyFlags = PolicyFlags;
  // Ids: our choice, beside HECI 1's; remote IDE is an IDE controller, the
  // SOL port a 16550-compatible serial controller.
  const struct {
    Redirection &R;
    uint32_t Enable;
    PciFunction Where;
    uint32_t Ids, ClassCode;
  } Functions[] = {{mRemoteIde, kPolicyRemoteIde, kRemoteIdeFunction, 0xA3628086u, 0x010185u},
                   {mSol, kPolicySol, kSolFunction, 0xA3638086u, 0x070002u}};
  for (const auto &F : Functions) {
    if (!(PolicyFlags & F.Enable) || F.R.Carried) continue;
    F.R.Carried = true;
    F.R.Config.SetResetValue(PCI_VENDOR_ID_OFFSET, 4, F.Ids);
    // The class code fills the upper three bytes and leaves revision 0: 0x010185 becomes
    // 0x01018500.
    F.R.Config.SetResetValue(PCI_REVISION_ID_OFFSET, 4, F.ClassCode << 8);
    F.R.Config.SetReadOnlyMask(PCI_VENDOR_ID_OFFSET, 4, 0xFFFFFFFFu);
    F.R.Config.SetReadOnlyMask(PCI_REVISION_ID_OFFSET, 4, 0xFFFFFFFFu);
    F.R.Config.OnReset(ResetKind::PowerOn);
    mMachine.router().ClaimPci(F.Where, this);
    // Device 22 has more than one function now: say so in HECI 1's header type.
    mConfig.SetResetValue(PCI_HEADER_TYPE_OFFSET, 1, HEADER_TYPE_MULTI_FUNCTION);
    // The reset value covers later resets; this call changes the register now, without resetting
    // the rest of HECI 1's configuration.
    mConfig.Set(PCI_HEADER_TYPE_OFFSET, 1, HEADER_TYPE_MULTI_FUNCTION);
  }
}

MePeer *MePeer::Of(Machine &M) {
  auto It = gPeers.find(&M);
  return It == gPeers.end() ? nullptr : It->second;
}

// Compares the function number alone. A nullptr result sends the caller to HECI 1's own registers.
MePeer::Redirection *MePeer::RedirectionOf(PciFunction Function) {
  if (Function.Function == kRemoteIdeFunction.Function) return &mRemoteIde;
  if (Function.Function == kSolFunction.Function) return &mSol;
  return nullptr;
}

// Restores the registers, unhides the redirection functions and drops all traffic in flight. The
// knobs and the recorded messages are kept. Place comes last because it works from the command and
// BAR values the reset has just set.
void MePeer::OnReset(ResetKind Kind) {
  for (Redirection *R : {&mRemoteIde, &mSol}) {
    R->Config.OnReset(Kind);
    R->Hidden = false;
  }
  mConfig.OnReset(Kind);
  mHostCsr = 0;
  mHostQueue.clear();
  mPending.clear();
  mMeQueue.clear();
  Place();
}

uint32_t MePeer::PciRead(PciFunction Function, uint32_t Register, uint32_t Width) {
  // A hidden function reads as all ones, just as an absent PCI function does.
  if (Redirection *R = RedirectionOf(Function)) return R->Hidden ? 0xFFFFFFFFu : uint32_t(R->Config.Read(Register, Width));
  return uint32_t(mConfig.Read(Register, Width));
}

void MePeer::PciWrite(PciFunction Function, uint32_t Register, uint32_t Width, uint32_t Value) {
  if (Redirection *R = RedirectionOf(Function)) {
    if (R->Hidden) return;
    R->Config.Write(Register, Width, Value);
    // Only a full dword write of the exact value hides the function; from then on its reads and
    // writes stop here until OnReset.
    if (Register == HeciRegs::kDisableRequest && Width == 4 && Value == HeciRegs::kDisableRequestValue) R->Hidden = true;
    return;
  }
  mConfig.Write(Register, Width, Value);
  // An overlap test, so partial writes count too: two bytes at offset 2 end at 4 and miss the
  // command register, while two bytes at 4 end at 6 and run Place.
  if (Register <= HeciRegs::kBar0High + 3 && Register + Width > PCI_COMMAND_OFFSET) Place();
}

void MePeer::Place() {
  uint64_t Base = (mConfig.Get(HeciRegs::kBar0Low, 4) & ~uint64_t(HeciRegs::kBarFlagsMask)) |
                  (uint64_t(mConfig.Get(HeciRegs::kBar0High, 4)) << 32);
  // The window is mapped only below 4 GB, so any bit set in the BAR's upper dword turns decoding
  // off, as does a zero base.
  bool Decode = (mConfig.Get(PCI_COMMAND_OFFSET, 1) & EFI_PCI_COMMAND_MEMORY_SPACE) != 0 &&
                Base > HeciRegs::kBarFlagsMask && Base < 0xFFFFFFFFull;
  uint64_t Want = Decode ? Base : 0;
  if (Want == mPlacedAt) return;
  if (mPlacedAt) mMachine.router().ReleaseMmio(this);
  mPlacedAt = Want != 0 && mMachine.router().PlaceMmio(Want, 0x1000, this) ? Want : 0;
}

uint64_t MePeer::MmioRead(uint64_t Offset, uint32_t Width) {
  switch (Offset) {
    case HeciRegs::kHostCsr:
      return mHostCsr | ((Depth & 0xFF) << HeciRegs::kCsrDepthShift);
    case HeciRegs::kMeCbRead: {
      // Reading an empty queue must not advance the read count, or the pointers in the ME CSR
      // would move without data.
      if (mMeQueue.empty()) return 0;
      uint32_t V = mMeQueue.front();
      mMeQueue.pop_front();
      mMeReadCount++;
      return V;
    }
    case HeciRegs::kMeCsr: {
      // Both pointers come from the read count and wrap at 256; their difference is the fill
      // level. After 250 reads with 10 dwords queued, read is 250 and write is 260 & 0xFF = 4, and
      // 4 - 250 modulo 256 gives 10.
      uint32_t Csr = ((Depth & 0xFF) << HeciRegs::kCsrDepthShift) |
                     ((mMeReadCount & 0xFF) << HeciRegs::kCsrReadPointerShift) |
                     (((mMeReadCount + mMeQueue.size()) & 0xFF) << HeciRegs::kCsrWritePointerShift);
      if (Ready) Csr |= HeciRegs::kCsrReady;
      if (ResetBit) Csr |= HeciRegs::kCsrReset;
      return Csr;
    }
    case HeciRegs::kD0i3Control:
      return 0;
    default:
      return 0;
  }
}

void MePeer::MmioWrite(uint64_t Offset, uint32_t Width, uint64_t Value) {
  using namespace HeciRegs;
  // Dwords only collect here; nothing is parsed until the host sets interrupt generate in its CSR.
  if (Offset == kHostCbWrite) {
    mHostQueue.push_back(uint32_t(Value));
    return;
  }
  if (Offset != kHostCsr) return;
  uint32_t V = uint32_t(Value);
  // Comes before the reset branch, so a write with both bits still ends with the status raised.
  if (V & kCsrInterruptStatus) mHostCsr &= ~kCsrInterruptStatus;  // write 1 to clear
  if (V & kCsrReset) {
    // Link reset: the host is no longer ready, the engine comes back ready
    // and raises the interrupt status.
    HostResets++;
    ResetBit = false;
    Ready = true;
    mHostQueue.clear();
    mPending.clear();
    mMeQueue.clear();
    mHostCsr = (mHostCsr & ~(kCsrReady | kCsrReset)) | kCsrInterruptStatus;
    return;
  }
  // Of the written bits only ready is kept. Interrupt generate acts once and does not read back.
  mHostCsr = (mHostCsr & kCsrInterruptStatus) | (V & kCsrReady);
  if ((V & kCsrInterruptGenerate) && !mHostQueue.empty()) OnHostPacket();
}

// Takes the whole queue, which may hold several packets. Bytes stay in mPending across packets and
// calls until a header carries the complete bit, so a message may be split.
void MePeer::OnHostPacket() {
  std::vector<uint32_t> Queue;
  Queue.swap(mHostQueue);
  size_t Index = 0;
  while (Index < Queue.size()) {
    uint32_t Header = Queue[Index++];
    PacketHeaders.push_back(Header);
    uint32_t Bytes = (Header >> HeciRegs::kHeaderLengthShift) & HeciRegs::kHeaderLengthMask;
    for (uint32_t B = 0; B < Bytes; B++) {
      size_t D = Index + B / 4;
      // Payload dwords the host never wrote are filled with zeros, so a short packet still yields
      // its stated length.
      mPending.push_back(D < Queue.size() ? uint8_t(Queue[D] >> (8 * (B % 4))) : 0);
    }
    // Payload occupies whole dwords: 5 bytes take (5 + 3) / 4 = 2.
    Index += (Bytes + 3) / 4;
    if (!(Header & HeciRegs::kHeaderComplete)) continue;
    std::vector<uint8_t> Message;
    Message.swap(mPending);
    Received.push_back(Message);
    // A silent engine still records the message.
    if (Silent) continue;
    std::vector<uint8_t> Reply;
    if (!ReplyOverride.empty()) {
      // The swap empties the override, so it serves one request only.
      Reply.swap(ReplyOverride);
    } else {
      uint32_t First = 0;
      for (size_t B = 0; B < 4 && B < Message.size(); B++) First |= uint32_t(Message[B]) << (8 * B);
      // The reply echoes the request's first three bytes and puts the result in the fourth. A
      // request of F1 01 00 00 gives 0x1F1 in the low 15 bits, so its reply is F1 01 00, Result,
      // ResetRequested, 0, 0, 0.
      First = (First & 0x00FFFFFFu) | (uint32_t(Result) << 24);
      Reply = {uint8_t(First), uint8_t(First >> 8), uint8_t(First >> 16), uint8_t(First >> 24)};
      switch (First & 0x7FFF) {
        case 0x1F0: Reply.insert(Reply.end(), {BiosAction, 0, 0, 0}); break;
        case 0x1F1: Reply.insert(Reply.end(), {ResetRequested, 0, 0, 0}); break;
        case 0x1F2: Reply.insert(Reply.end(), {uint8_t(HsioTableId), uint8_t(HsioTableId >> 8), 0, 0}); break;
        default: break;
      }
    }
    if (ReplyDelayNs) {
      // The reply is captured by value because the local is gone when the timer fires.
      mMachine.clock().ScheduleIn(ReplyDelayNs, [this, Reply] { Deliver(Reply); });
    } else {
      Deliver(Reply);
    }
  }
}

// Splits a reply into packets. With 8 bytes and ReplyPacketBytes of 5, the headers are 0x00050007,
// followed by two dwords, and 0x80030007, followed by one.
void MePeer::Deliver(std::vector<uint8_t> Reply, bool) {
  uint32_t Chunk = ReplyPacketBytes ? ReplyPacketBytes : uint32_t(Reply.size());
  size_t Sent = 0;
  // The body runs at least once, so an empty reply still produces a header with length 0 and the
  // complete bit.
  do {
    uint32_t Len = uint32_t(std::min<size_t>(Chunk, Reply.size() - Sent));
    bool Last = Sent + Len >= Reply.size();
    mMeQueue.push_back(0x00000007u | (Len << 16) | (Last ? 0x80000000u : 0));
    for (uint32_t D = 0; D < (Len + 3) / 4; D++) {
      uint32_t V = 0;
      for (uint32_t B = 0; B < 4 && D * 4 + B < Len; B++) V |= uint32_t(Reply[Sent + D * 4 + B]) << (8 * B);
      mMeQueue.push_back(V);
    }
    Sent += Len;
  } while (Sent < Reply.size());
  // Set after the whole reply is queued, so a host that sees this bit finds all of it.
  mHostCsr |= 2u;
}

// The early return keeps one peer per machine and avoids claiming the function twice.
MePeer &InstallMePeer(Machine &M) {
  auto It = gPeers.find(&M);
  if (It != gPeers.end()) return *It->second;
  MePeer &Peer = M.AddDevice<MePeer>(M);
  gPeers[&M] = &Peer;
  M.router().ClaimPci(MePeer::kFunction, &Peer);
  return Peer;
}

}  // namespace Host
