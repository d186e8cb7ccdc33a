/** @file
  The management engine's host interface (HECI): the circular-buffer transport
  behind the BAR of the HECI functions (bus 0 device 22), its time-outs and
  retries, the message filter, the decoded engine status, and the PPI that
  publishes the transport to the other pre-memory steps.
**/
#include "SiliconInit.h"

#include <Library/CpuLib.h>
#include <Library/IoLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/TimerLib.h>
#include <IndustryStandard/Pci.h>
#include <Register/HeciRegs.h>
#include <Register/HpetRegs.h>

namespace {

using namespace HeciRegs;

// Carries messages between the host and the management engine through two circular buffers, each
// with a control register for its pointers and its ready and reset bits. A send passes the filter
// and the mode check, then is cut into packets that each wait for room; a receive joins packets
// until one is marked complete. The exported members wrap these in up to three tries with a link
// reset between them. No writable state is kept here: the BAR and the policy are looked up again
// as needed, and what lasts between calls sits in the hardware.
UINTN HeciCfg(UINT32 Function) { return PchPci::Heci(Function); }

// The most payload one packet carries: the whole dwords the header's length
// field can count (508 bytes).
constexpr UINT32 kHeaderMaxPayload = (kHeaderLengthMask / 4) * 4;
// The 9-bit length counts to 511, and 511 / 4 = 127 whole dwords, which makes 508 bytes.
static_assert(kHeaderMaxPayload == 508);

// The depth is the topmost field, so the shift alone isolates it. It counts dwords, not bytes.
UINT32 CsrDepth(UINT32 Csr) { return Csr >> kCsrDepthShift; }
// The pointers are 8 bits wide and wrap, so the cast back to UINT8 gives the right fill across the
// wrap: write pointer 2 and read pointer 254 give 4. Equal pointers mean an empty buffer.
UINT32 CsrFilled(UINT32 Csr) {
  return (UINT8)(((Csr >> kCsrWritePointerShift) & 0xFF) - ((Csr >> kCsrReadPointerShift) & 0xFF));
}

UINT32 HostCsr(UINT32 Base) { return MmioRead32(Base + kHostCsr); }
UINT32 MeCsr(UINT32 Base) { return MmioRead32(Base + kMeCsr); }

// The status is in configuration space, not behind the BAR, so it can be read before a BAR is
// assigned.
UINT32 FirmwareStatus1(UINT32 Function) { return PciExpressRead32(HeciCfg(Function) + kFwsts1); }
UINT32 StateOf(UINT32 Status1) { return Status1 & kStateMask; }
UINT32 ErrorOf(UINT32 Status1) { return (Status1 >> kErrorShift) & kFieldMask; }
UINT32 ModeOf(UINT32 Status1) { return (Status1 >> kModeShift) & kFieldMask; }

// A wait of TimeoutUs with 1 ms pauses ends after this many polls even when
// the timer never moves.
UINT32 PollLimitForMs(UINT32 TimeoutUs) { return TimeoutUs / 1000u + 1u; }

// One timed wait: the timer and the poll count, whichever ends first.
struct HeciWait {
  // Polls grows only when the caller pauses or counts by itself; a loop that does neither has just
  // the timer to end it.
  UINT32 Start = 0, End = 0, Polls = 0, Limit = 0;
  // Building the object starts the wait, so it belongs directly before the loop it bounds.
  HeciWait(UINT32 TimeoutUs, UINT32 PollLimit) : Limit(PollLimit) { StartHeciTimer(TimeoutUs, &Start, &End); }
  BOOLEAN Expired() { return IsHeciTimerExpired(Start, End) || Polls >= Limit; }
  VOID Pause() {
    Polls++;
    MicroSecondDelay(1000);
  }
};

}  // namespace

// ---- Policy ------------------------------------------------------------------------------
VOID *GetMePolicyBlock(VOID) { return FindPolicyBlock(&gMePreMemConfigGuid); }

// The two policy questions have opposite senses and defaults. Time-outs need bit 0 set and are on
// when the block is missing; retries are turned off by bit 11 and are off when the block is
// missing.
BOOLEAN AreHeciTimeoutsEnabled(VOID) {
  VOID *Block = GetMePolicyBlock();
  return (Block == NULL || (PolicyRead32(Block, 28) & BIT0) != 0) ? TRUE : FALSE;
}

// Needs a policy block: without one the exported members make a single try.
BOOLEAN AreHeciRetriesEnabled(VOID) {
  VOID *Block = GetMePolicyBlock();
  return (Block != NULL && (PolicyRead32(Block, 28) & BIT11) == 0) ? TRUE : FALSE;
}

// ---- Timer --------------------------------------------------------------------------------
// The timer's base is looked up at every start: the hub step may move the
// timer after the transport's first use.
VOID StartHeciTimer(UINT32 TimeoutUs, UINT32 *Start, UINT32 *End) {
  // Preset because the lookup's result is not checked; a lookup that leaves Base alone still
  // yields the default address.
  UINT32 Base = AddressMap::kHpetBase;
  GetEventTimerBase(&Base);
  // The counter has to run before the start value is sampled, or the wait would only end by its
  // poll count.
  MmioWrite32(Base + HpetRegs::kGeneralConfig, HpetRegs::kEnable);
  *Start = MmioRead32(Base + HpetRegs::kMainCounter);
  *End = *Start + TimeoutUs * HpetRegs::kTicksPerUs;
}

// Tells expiry on a 32-bit counter that may wrap, from the start and end values that
// StartHeciTimer gave.
BOOLEAN IsHeciTimerExpired(UINT32 Start, UINT32 End) {
  UINT32 Base = AddressMap::kHpetBase;
  GetEventTimerBase(&Base);
  UINT32 Now = MmioRead32(Base + HpetRegs::kMainCounter);
  // No distance between start and end means a wait of zero length, which is over at once.
  if (Start == End) return TRUE;
  // Without a wrap in the interval, a value below Start can only mean that the counter has wrapped
  // since, so the end has passed too.
  if (Start < End) return (Now >= End || Now < Start) ? TRUE : FALSE;
  // Here End itself wrapped. With Start 0xFFFFFF00 and End 0x100, a count of 0x50 is still inside
  // the wait, while 0x200 lies between End and Start and is past it.
  return (Now > End && Now < Start) ? TRUE : FALSE;
}

// ---- Firmware status ------------------------------------------------------------------------
UINT32 ProbeMeFirmware(VOID) {
  UINT32 Status1 = FirmwareStatus1(0);
  // All ones is what configuration space returns when no function answers, so 0 stands for no
  // engine, 2 for recovery mode and 1 for any other mode.
  if (Status1 == 0xFFFFFFFFu) return 0;
  return (ModeOf(Status1) == kModeRecovery) ? 2 : 1;
}

UINT32 ReadHeciRegister64ByIoPorts(VOID) {
  // The address and data ports form one two-step access. An interrupt handler that used the ports
  // in between would redirect the read, so interrupts stay off until the address is restored.
  BOOLEAN Interrupts = SaveAndDisableInterrupts();
  UINT32 Saved = IoRead32(AddressMap::kPciConfigAddressPort);
  IoWrite32(AddressMap::kPciConfigAddressPort, kConfigAddressByIoPorts);
  UINT32 Value = IoRead32(AddressMap::kPciConfigDataPort);
  // Puts back the address that was selected on entry, in case the interrupted code had set it and
  // not yet used the data port.
  IoWrite32(AddressMap::kPciConfigAddressPort, Saved);
  SetInterruptState(Interrupts);
  return Value;
}

// ---- Link ----------------------------------------------------------------------------------
UINT32 GetHeciMmioBase(UINT32 Function) {
  UINTN Cfg = HeciCfg(Function);
  // A hidden or absent function reads as all ones; the result 0 tells callers that there is no
  // transport.
  if (PciExpressRead16(Cfg + PCI_DEVICE_ID_OFFSET) == 0xFFFF) return 0;
  UINT32 Low = PciExpressRead32(Cfg + kBar0Low);
  // The next dword belongs to this BAR only when the type bits say 64-bit; otherwise it must not
  // be taken as an upper half.
  UINT32 High = ((Low & kBarTypeMask) == kBarType64) ? PciExpressRead32(Cfg + kBar0High) : 0;
  // Flag bits alone do not make an address: the BAR counts as assigned only when something above
  // them, or the upper half, is set.
  if (Low > kBarFlagsMask || High != 0) {
    // Memory decoding must be on before the caller touches the registers, so each successful
    // lookup turns it on.
    PciExpressOr8(Cfg + PCI_COMMAND_OFFSET, EFI_PCI_COMMAND_MEMORY_SPACE);
    return Low & ~kBarFlagsMask;
  }
  return 0;
}

// The link is usable only with both ready bits set. A missing BAR also answers TRUE, and the reset
// that the caller then tries reports the device error.
BOOLEAN IsHeciResetNeeded(UINT32 Function) {
  UINT32 Base = GetHeciMmioBase(Function);
  if (Base == 0) return TRUE;
  return ((MeCsr(Base) & kCsrReady) && (HostCsr(Base) & kCsrReady)) ? FALSE : TRUE;
}

EFI_STATUS AwaitMeReady(UINT32 Function) {
  UINT32 Base = GetHeciMmioBase(Function);
  if (Base == 0) return EFI_DEVICE_ERROR;
  HeciWait Wait(HECI_HANDSHAKE_TIMEOUT_US, PollLimitForMs(HECI_HANDSHAKE_TIMEOUT_US));
  for (;;) {
    UINT32 Csr = MeCsr(Base);
    // Reset is tested before ready because an engine that asks for a reset needs the whole
    // handshake, even if its ready bit still shows. The handshake's result becomes the result of
    // the wait.
    if (Csr & kCsrReset) return ResetHeciLink(Function);
    if (Csr & kCsrReady) return EFI_SUCCESS;
    // Checked after the register read, so an engine that became ready during the last pause still
    // counts as ready.
    if (Wait.Expired()) return EFI_TIMEOUT;
    Wait.Pause();
  }
}

// Waits without pausing until (Register & Mask) == Want; bounded by the
// handshake time and by HECI_BUSY_POLL_LIMIT reads.
static EFI_STATUS SpinFor(UINT32 Address, UINT32 Mask, UINT32 Want) {
  HeciWait Wait(HECI_HANDSHAKE_TIMEOUT_US, HECI_BUSY_POLL_LIMIT);
  for (;;) {
    if ((MmioRead32(Address) & Mask) == Want) return EFI_SUCCESS;
    if (Wait.Expired()) return EFI_TIMEOUT;
    // No delay is made here, so the count alone bounds the loop if the timer stands still.
    Wait.Polls++;
  }
}

// Runs the full link handshake: assert reset, see the host side drop ready, see the engine ready
// and its interrupt raised, then release reset and declare the host ready. The order matters, as
// each wait confirms the step before it.
EFI_STATUS ResetHeciLink(UINT32 Function) {
  UINT32 Status1 = FirmwareStatus1(Function);
  if (Status1 == 0 || Status1 == 0xFFFFFFFFu) return EFI_DEVICE_ERROR;
  UINT32 Base = GetHeciMmioBase(Function);
  if (Base == 0) return EFI_DEVICE_ERROR;
  UINT32 Csr = HostCsr(Base);
  // A reset that is already asserted is not requested again; the handshake just goes on from
  // there.
  if ((Csr & kCsrReset) == 0) {
    // The interrupt status is cleared by writing a one, so it is masked out here to keep the
    // copied value from acknowledging a pending interrupt.
    MmioWrite32(Base + kHostCsr, (Csr & ~kCsrInterruptStatus) | kCsrReset | kCsrInterruptGenerate);
  }
  if (EFI_ERROR(SpinFor(Base + kHostCsr, kCsrReady, 0))) return EFI_TIMEOUT;
  if (EFI_ERROR(SpinFor(Base + kMeCsr, kCsrReady, kCsrReady))) return EFI_TIMEOUT;
  if (EFI_ERROR(SpinFor(Base + kHostCsr, kCsrInterruptStatus, kCsrInterruptStatus))) return EFI_TIMEOUT;
  // Read again because the waits changed the register. The interrupt status just awaited is now
  // one in the copy, and writing it back acknowledges it.
  Csr = HostCsr(Base);
  MmioWrite32(Base + kHostCsr, (Csr & ~kCsrReset) | kCsrReady | kCsrInterruptGenerate);
  return EFI_SUCCESS;
}

// Brings the link up if it is down. With the host's ready bit already set it changes nothing and
// returns success; a forced handshake is ResetHeciLink's task.
EFI_STATUS EFIAPI HeciResetInterface(UINT32 Function) {
  UINT32 Base = GetHeciMmioBase(Function);
  if (Base == 0) return EFI_DEVICE_ERROR;
  if (HostCsr(Base) & kCsrReady) return EFI_SUCCESS;
  UINT32 Status1 = FirmwareStatus1(Function);
  // An engine that shows no status, or says it does not accept messages, is refused here without
  // spending the handshake time.
  if (Status1 == 0 || Status1 == 0xFFFFFFFFu || (Status1 & kFwsts1NotAccepting)) return EFI_DEVICE_ERROR;
  if (ModeOf(Status1) == kModeDebug) return EFI_UNSUPPORTED;
  PciExpressAnd8(HeciCfg(Function) + kHidm, (UINT8)~kHidmMask);
  EFI_STATUS Status = AwaitMeReady(Function);
  if (!EFI_ERROR(Status)) {
    // AwaitMeReady may have run the full handshake, which sets the ready bit itself, so the
    // register is read again and written only if the bit is still missing.
    UINT32 Csr = HostCsr(Base);
    if ((Csr & kCsrReady) == 0) {
      MmioWrite32(Base + kHostCsr, (Csr & ~kCsrReset) | kCsrReady | kCsrInterruptGenerate);
    }
  }
  return Status;
}

// ---- Packets ---------------------------------------------------------------------------------
// Payload holds exactly the header's length in bytes; the last dword is
// assembled byte by byte so nothing past the caller's message is read.
EFI_STATUS WriteHeciPacket(UINT32 Function, UINT32 Header, CONST UINT8 *Payload) {
  // Whatever went wrong is reported as a time-out, which the exported members answer with a link
  // reset and another try when retries are on.
  if (EFI_ERROR(AwaitMeReady(Function))) return EFI_TIMEOUT;
  UINT32 Base = GetHeciMmioBase(Function);
  if (Base == 0) return EFI_DEVICE_ERROR;
  UINT32 Bytes = (Header >> kHeaderLengthShift) & kHeaderLengthMask;
  // Rounds up to whole dwords: 5 bytes take 2.
  UINT32 Dwords = (Bytes + 3) / 4;
  HeciWait Wait(HECI_TRANSFER_TIMEOUT_US, PollLimitForMs(HECI_TRANSFER_TIMEOUT_US));
  for (;;) {
    UINT32 Csr = HostCsr(Base);
    UINT32 Depth = CsrDepth(Csr), Used = CsrFilled(Csr);
    // The extra dword is for the header. The first test keeps Depth - Used from wrapping when the
    // pointers are inconsistent. With a depth of 32, a packet of 31 payload dwords needs an empty
    // buffer.
    if (Used <= Depth && Depth - Used >= Dwords + 1) break;
    // Without the policy's time-outs the poll bound still ends the wait.
    if ((AreHeciTimeoutsEnabled() && IsHeciTimerExpired(Wait.Start, Wait.End)) || Wait.Polls >= Wait.Limit) {
      return EFI_TIMEOUT;
    }
    Wait.Pause();
  }
  MmioWrite32(Base + kHostCbWrite, Header);
  for (UINT32 Index = 0; Index < Dwords; Index++) {
    UINT32 Value = 0;
    // With 5 bytes the second dword carries one byte of the message and three zero bytes.
    for (UINT32 Byte = 0; Byte < 4 && Index * 4 + Byte < Bytes; Byte++) {
      Value |= (UINT32)Payload[Index * 4 + Byte] << (8 * Byte);
    }
    MmioWrite32(Base + kHostCbWrite, Value);
  }
  // Raised only once the header and payload are complete, so the engine is not told of a partial
  // packet.
  MmioOr32(Base + kHostCsr, kCsrInterruptGenerate);
  // If the engine dropped ready meanwhile, the packet cannot be assumed to have arrived.
  return (MeCsr(Base) & kCsrReady) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// Makes one attempt at a whole message, with the cheap refusals first: parameters, filter and
// engine mode are checked before the link is touched. Retrying is left to the callers.
EFI_STATUS SendHeciMessageOnce(UINT32 Function, CONST UINT32 *Message, UINT32 Length, UINT8 HostAddress,
                               UINT8 MeAddress) {
  UINT32 Base = GetHeciMmioBase(Function);
  if (Base == 0) return EFI_DEVICE_ERROR;
  if (Message == NULL && Length != 0) return EFI_INVALID_PARAMETER;
  VOID *Block = GetMePolicyBlock();
  // Policy bit 12 switches the filter off; without a policy block the filter applies.
  BOOLEAN Unfiltered = (Block != NULL && (PolicyRead32(Block, 28) & BIT12)) ? TRUE : FALSE;
  if (!Unfiltered && !IsHeciMessageAllowed(Function, HostAddress, MeAddress, Message, Length)) {
    return EFI_UNSUPPORTED;
  }
  UINT32 Mode = 0;
  // A mode that cannot be read does not stop the send; only a known ME_MODE_SECOVER does.
  if (!EFI_ERROR(HeciGetMeMode(&Mode)) && Mode == ME_MODE_SECOVER) return EFI_UNSUPPORTED;
  if (IsHeciResetNeeded(Function) && EFI_ERROR(HeciResetInterface(Function))) return EFI_DEVICE_ERROR;
  if (EFI_ERROR(AwaitMeReady(Function))) return EFI_TIMEOUT;

  UINT32 Depth = CsrDepth(HostCsr(Base));
  // An empty message still brings the link up and waits for the engine, but puts no packet in the
  // buffer.
  if (Length == 0) return EFI_SUCCESS;
  // A buffer of fewer than two dwords cannot carry a header and payload.
  if (Depth < 2) return EFI_DEVICE_ERROR;
  // A packet fills the buffer but for its header, and never carries more
  // than the header's 9-bit length can say: a buffer deeper than 128 dwords
  // would otherwise take packets whose length the header cuts, and the bytes
  // past what it says would never be sent. Every packet but the last is
  // whole dwords either way.
  UINT32 MaxChunk = (Depth - 1) * 4;
  // A depth of 32 gives 124 bytes, so 300 bytes go out as 124, 124 and 52, the last one marked
  // complete. A depth of 255 would give 1016 and is cut to 508.
  if (MaxChunk > kHeaderMaxPayload) MaxChunk = kHeaderMaxPayload;
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Message);
  UINT32 Sent = 0;
  while (Sent < Length) {
    UINT32 Rest = Length - Sent;
    BOOLEAN Last = (Rest <= MaxChunk) ? TRUE : FALSE;
    UINT32 Chunk = Last ? Rest : MaxChunk;
    UINT32 Header = (UINT32)MeAddress | ((UINT32)HostAddress << kHeaderHostShift) |
                    (Chunk << kHeaderLengthShift) | (Last ? kHeaderComplete : 0);
    EFI_STATUS Status = WriteHeciPacket(Function, Header, Bytes + Sent);
    // Packets already written are not taken back, so a caller that resends after a time-out resets
    // the link first.
    if (EFI_ERROR(Status)) return Status;
    Sent += Chunk;
  }
  return EFI_SUCCESS;
}

// Reads one packet into Buffer, which has room for *Length bytes; never
// writes past that room, also when the packet's length is not a multiple of 4.
EFI_STATUS ReadHeciPacket(UINT32 Function, BOOLEAN Blocking, UINT32 *Header, UINT8 *Buffer, UINT32 *Length) {
  // Length is the room on entry and the bytes received on return; clearing it now makes each
  // failure below report zero.
  UINT32 Room = *Length;
  *Length = 0;
  UINT32 Base = GetHeciMmioBase(Function);
  if (Base == 0) return EFI_DEVICE_ERROR;
  UINT32 EntryCsr = HostCsr(Base);
  UINT32 Csr = MeCsr(Base);
  // More entries than the buffer holds means that the pointers cannot be believed, as happens when
  // the registers read as garbage.
  if (CsrFilled(Csr) > CsrDepth(Csr)) return EFI_DEVICE_ERROR;
  if (CsrFilled(Csr) == 0 && !Blocking) return EFI_NO_RESPONSE;

  BOOLEAN Timeouts = AreHeciTimeoutsEnabled();
  HeciWait Wait(HECI_TRANSFER_TIMEOUT_US, PollLimitForMs(HECI_TRANSFER_TIMEOUT_US));
  for (;;) {
    if ((Timeouts && IsHeciTimerExpired(Wait.Start, Wait.End)) || Wait.Polls >= Wait.Limit) return EFI_TIMEOUT;
    Csr = MeCsr(Base);
    if (CsrFilled(Csr) != 0) {
      *Header = MmioRead32(Base + kMeCbRead);
      UINT32 Bytes = (*Header >> kHeaderLengthShift) & kHeaderLengthMask;
      // A packet without payload is a valid result: it is acknowledged and returned with length 0,
      // and the caller reads its complete flag from Header.
      if (Bytes == 0) {
        MmioWrite32(Base + kHostCsr, EntryCsr | kCsrInterruptStatus | kCsrInterruptGenerate);
        return EFI_SUCCESS;
      }
      // The packet and its 4-byte header could not fit in the buffer together, so the header is
      // not a real one.
      if (Bytes + 4 > CsrDepth(Csr) * 4) return EFI_DEVICE_ERROR;
      if (Bytes > Room) return EFI_BUFFER_TOO_SMALL;
      UINT32 Dwords = (Bytes + 3) / 4;
      // The header can be visible before its payload, so the payload gets a wait of its own with a
      // fresh time limit.
      HeciWait Fill(HECI_TRANSFER_TIMEOUT_US, PollLimitForMs(HECI_TRANSFER_TIMEOUT_US));
      while (CsrFilled(MeCsr(Base)) < Dwords) {
        if ((Timeouts && IsHeciTimerExpired(Fill.Start, Fill.End)) || Fill.Polls >= Fill.Limit) return EFI_TIMEOUT;
        Fill.Pause();
      }
      for (UINT32 Index = 0; Index < Dwords; Index++) {
        // Reads the whole dword even when only part of it is payload, which moves the engine's
        // read pointer past the packet to the next header.
        UINT32 Value = MmioRead32(Base + kMeCbRead);
        for (UINT32 Byte = 0; Byte < 4 && Index * 4 + Byte < Bytes; Byte++) {
          Buffer[Index * 4 + Byte] = (UINT8)(Value >> (8 * Byte));
        }
      }
      *Length = Bytes;
      break;
    }
    Wait.Pause();
  }
  // If ready was lost during the read, the bytes may be stale; they stay in Buffer, but the length
  // of zero disowns them.
  if ((MeCsr(Base) & kCsrReady) == 0) {
    *Length = 0;
    return EFI_DEVICE_ERROR;
  }
  MmioOr32(Base + kHostCsr, kCsrInterruptGenerate);
  return EFI_SUCCESS;
}

// Reassembles a message from its packets at their exact byte positions.
EFI_STATUS ReceiveHeciMessage(UINT32 Function, BOOLEAN Blocking, UINT8 *Buffer, UINT32 *Length) {
  UINT32 Room = *Length;
  UINT32 Base = GetHeciMmioBase(Function);
  if (Base == 0) {
    *Length = 0;
    return EFI_DEVICE_ERROR;
  }
  if (IsHeciResetNeeded(Function)) {
    // A non-blocking read does not repair the link, since the handshake could take long; it fails
    // instead.
    if (!Blocking || EFI_ERROR(HeciResetInterface(Function))) {
      *Length = 0;
      return EFI_DEVICE_ERROR;
    }
  }
  // A blocking read waits for the engine, while a non-blocking one looks at the ready bit once.
  if (Blocking ? EFI_ERROR(AwaitMeReady(Function)) : (MeCsr(Base) & kCsrReady) == 0) {
    *Length = 0;
    return EFI_TIMEOUT;
  }
  BOOLEAN Timeouts = AreHeciTimeoutsEnabled();
  UINT32 Start = 0, End = 0;
  // This timer covers the whole message, on top of the limit that each packet has, so a slow run
  // of packets also ends.
  StartHeciTimer(HECI_TRANSFER_TIMEOUT_US, &Start, &End);
  UINT32 Total = 0;
  BOOLEAN Complete = FALSE, First = TRUE;
  while (Total < Room && !Complete) {
    if (Timeouts && IsHeciTimerExpired(Start, End)) {
      *Length = 0;
      return EFI_TIMEOUT;
    }
    UINT32 Header = 0, Got = Room - Total;
    EFI_STATUS Status = ReadHeciPacket(Function, Blocking, &Header, Buffer + Total, &Got);
    if (EFI_ERROR(Status)) {
      *Length = 0;
      return Status;
    }
    Complete = (Header & kHeaderComplete) ? TRUE : FALSE;
    // An empty packet that is first and complete is an empty message. Anywhere else it means that
    // the rest did not come.
    if (Got == 0) {
      *Length = 0;
      return (First && Complete) ? EFI_SUCCESS : EFI_NO_RESPONSE;
    }
    First = FALSE;
    Total += Got;
  }
  // The room was used up before a packet was marked complete. Room of zero ends here too, without
  // a packet being read.
  if (!Complete) {
    *Length = 0;
    return EFI_BUFFER_TOO_SMALL;
  }
  *Length = Total;
  return EFI_SUCCESS;
}

// ---- Message filter ---------------------------------------------------------------------------
VOID GetHeciMessageFilter(UINT32 *Filter) {
  UINT32 Status1 = FirmwareStatus1(0);
  UINT32 Status4 = PciExpressRead32(HeciCfg(0) + kFwsts4);
  UINT32 State = StateOf(Status1), Error = ErrorOf(Status1), Mode = ModeOf(Status1);
  // Bit 15 lets all messages pass, so a healthy engine is not filtered.
  INT32 Value = 0x00008000;
  // The top byte ranks the conditions and the largest value wins: error 3 with mode 2 first gives
  // 0x040E0000, then 0x080F0000. Both recovery values begin with 0x0A and outrank every candidate
  // below.
  auto Raise = [&Value](UINT32 Candidate) {
    if ((INT32)Candidate > Value) Value = (INT32)Candidate;
  };
  if (Error == 0 && Mode == kModeRecovery) {
    Value = (INT32)(State > 2 ? 0x0A0C8000u : 0x0A0C0061u);
  } else if (Error == 0 && State == kStateNormal && (Status1 & kFwsts1Flag200)) {
    Value = 0x01008000;
  }
  if (Error == 3) Raise(0x040E0000u);
  if (Error != 0 && Error != 3) Raise(0x020A0001u);
  if (Status1 & kFwsts1NotAccepting) Raise(0x020A0001u);
  if (State == kStateRecovery) Raise(0x030A0181u);
  if (Status4 & kFwsts4FilterFlag) Raise(0x090F0000u);
  if (Mode == 2) Raise(0x080F0000u);
  if (Mode == 3) Raise(0x060E0019u);
  if (Mode == 4) Raise(0x070F0001u);
  if (Mode == 5) Raise(0x050E0005u);
  *Filter = (UINT32)Value;
}

BOOLEAN IsHeciMessageAllowed(UINT32 Function, UINT8 HostAddress, UINT8 MeAddress, CONST UINT32 *Message,
                             UINT32 Length) {
  if (GetHeciMmioBase(0) == 0) return FALSE;
  // Only function 0 is filtered, yet the check above needs its BAR for the other functions too.
  if (Function != 0) return TRUE;
  UINT32 Filter = 0;
  GetHeciMessageFilter(&Filter);
  if ((Filter & BIT15) || (Filter >> 24) == 0x0A) return TRUE;
  // The first dword (group and command) is only looked at when the caller sent one.
  UINT32 First = 0;
  CONST UINT8 *Bytes = reinterpret_cast<CONST UINT8 *>(Message);
  // Bytes the caller did not send stay zero, so a short message is judged as if padded with zeros
  // and nothing past its end is read.
  for (UINT32 Index = 0; Index < 4 && Index < Length && Bytes != NULL; Index++) First |= (UINT32)Bytes[Index] << (8 * Index);
  // The top bit of the command byte is ignored: 0x8C and 0x0C are the same command here.
  UINT32 Group = First & 0xFF, Command = (First >> 8) & 0x7F;
  // This one command passes under every filter value; the rules below each need their own bit.
  // Filter 0x060E0019 has bits 0, 3 and 4, so it adds commands 1 and 3 of group 0xF0 and command
  // 0x0B of group 0.
  if (Group == 0xFF && Command == 0x0C) return TRUE;
  if ((Filter & BIT0) && Group == 0xF0 && Command == 1) return TRUE;
  if ((Filter & BIT2) && Group == 0xF0 && Command == 4) return TRUE;
  if ((Filter & BIT3) && Group == 0xF0 && Command == 3) return TRUE;
  if ((Filter & BIT4) && Group == 0x00 && Command == 0x0B) return TRUE;
  if ((Filter & BIT5) && Group == 0x05) return TRUE;
  if ((Filter & BIT6) && Group == 0xFF) return TRUE;
  if ((Filter & BIT7) && HostAddress == 0 && MeAddress == 0) return TRUE;
  if ((Filter & BIT8) && HostAddress == 1 && MeAddress >= 0x20) return TRUE;
  return FALSE;
}

// ---- PPI members ---------------------------------------------------------------------------------
static BOOLEAN EndsTry(EFI_STATUS Status) {
  // A time-out is not listed, so it leads to a reset and another try; a device error or a refusal
  // would only repeat itself.
  return (Status == EFI_SUCCESS || Status == EFI_DEVICE_ERROR || Status == EFI_UNSUPPORTED) ? TRUE : FALSE;
}

// The reply is gathered apart and copied over the message only when the
// exchange succeeded, so a retry resends the caller's message intact and a
// failed exchange leaves the caller's buffer as it was.
EFI_STATUS EFIAPI HeciSendAndReceive(UINT32 Function, UINT32 *Message, UINT32 Length, UINT32 *ReplyLength,
                                     UINT8 HostAddress, UINT8 MeAddress) {
  if (Message == NULL || ReplyLength == NULL) return EFI_INVALID_PARAMETER;
  UINT32 Room = *ReplyLength;
  UINT8 Local[256];
  UINT8 *Reply = Local;
  // A reply of up to 256 bytes uses the stack. PEI has no service to free pool, so each larger
  // call holds its memory for the rest of the phase.
  if (Room > sizeof(Local)) {
    VOID *Pool = NULL;
    if (EFI_ERROR(PeiServicesAllocatePool(Room, &Pool)) || Pool == NULL) return EFI_OUT_OF_RESOURCES;
    Reply = static_cast<UINT8 *>(Pool);
  }
  UINT32 Tries = AreHeciRetriesEnabled() ? 3 : 1;
  UINT32 Received = 0;
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  for (UINT32 Try = 0; Try < Tries; Try++) {
    Status = SendHeciMessageOnce(Function, Message, Length, HostAddress, MeAddress);
    if (!EFI_ERROR(Status)) {
      // Restored for each try, because a failed receive leaves it at zero.
      Received = Room;
      Status = ReceiveHeciMessage(Function, TRUE, Reply, &Received);
    }
    if (EndsTry(Status) || Try + 1 == Tries) break;
    EFI_STATUS ResetStatus = ResetHeciLink(Function);
    if (EFI_ERROR(ResetStatus)) {
      Status = ResetStatus;
      break;
    }
  }
  if (EFI_ERROR(Status)) {
    *ReplyLength = Received;
    return Status;
  }
  UINT8 *Out = reinterpret_cast<UINT8 *>(Message);
  // The reply lands in the message's own buffer, which must therefore hold the entry value of
  // *ReplyLength even when the message is shorter.
  for (UINT32 Index = 0; Index < Received; Index++) Out[Index] = Reply[Index];
  *ReplyLength = Received;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HeciReadMessage(UINT32 Function, UINT32 Blocking, UINT32 *Buffer, UINT32 *Length) {
  if (Buffer == NULL || Length == NULL) return EFI_INVALID_PARAMETER;
  UINT32 Room = *Length;
  UINT32 Tries = AreHeciRetriesEnabled() ? 3 : 1;
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  for (UINT32 Try = 0; Try < Tries; Try++) {
    *Length = Room;
    Status = ReceiveHeciMessage(Function, Blocking ? TRUE : FALSE, reinterpret_cast<UINT8 *>(Buffer), Length);
    // A non-blocking read gets a single try. A short buffer also ends the loop, since a reset
    // would not make it larger.
    if (!Blocking || EndsTry(Status) || Status == EFI_BUFFER_TOO_SMALL || Try + 1 == Tries) break;
    EFI_STATUS ResetStatus = ResetHeciLink(Function);
    if (EFI_ERROR(ResetStatus)) return ResetStatus;
  }
  return Status;
}

EFI_STATUS EFIAPI HeciSendMessage(UINT32 Function, UINT32 *Message, UINT32 Length, UINT8 HostAddress,
                                  UINT8 MeAddress) {
  UINT32 Tries = AreHeciRetriesEnabled() ? 3 : 1;
  EFI_STATUS Status = EFI_DEVICE_ERROR;
  for (UINT32 Try = 0; Try < Tries; Try++) {
    Status = SendHeciMessageOnce(Function, Message, Length, HostAddress, MeAddress);
    // Each new try sends the whole message again from its first packet, which is why the link is
    // reset in between.
    if (EndsTry(Status) || Try + 1 == Tries) break;
    EFI_STATUS ResetStatus = ResetHeciLink(Function);
    if (EFI_ERROR(ResetStatus)) return ResetStatus;
  }
  return Status;
}

EFI_STATUS EFIAPI HeciGetMeStatus(UINT32 *Status) {
  if (Status == NULL) return EFI_INVALID_PARAMETER;
  if (GetHeciMmioBase(0) == 0) return EFI_DEVICE_ERROR;
  UINT32 Status1 = FirmwareStatus1(0);
  UINT32 State = StateOf(Status1);
  UINT32 Value;
  if (State == kStateNormal && ErrorOf(Status1) == 0) {
    Value = 0;
  } else {
    // States 1, 2, 6 and 7 keep their number and other states become 15. The flags are then added
    // above it: state 6 with kFwsts1Flag100 gives 0x106.
    Value = (State == 1 || State == 2 || State == 6 || State == 7) ? State : 15;
  }
  if (Status1 & kFwsts1Flag200) Value |= 0x200;
  if (Status1 & kFwsts1Flag80) Value |= 0x80;
  if (Status1 & kFwsts1Flag100) Value |= 0x100;
  *Status = Value;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HeciGetMeMode(UINT32 *Mode) {
  if (Mode == NULL) return EFI_INVALID_PARAMETER;
  if (GetHeciMmioBase(0) == 0) return EFI_DEVICE_ERROR;
  // Hardware modes 4 and 5 both become ME_MODE_SECOVER, the value on which SendHeciMessageOnce
  // refuses to send.
  switch (ModeOf(FirmwareStatus1(0))) {
    case 0: *Mode = ME_MODE_NORMAL; break;
    case 2: *Mode = ME_MODE_DEBUG; break;
    case 3: *Mode = ME_MODE_TEMP_DISABLED; break;
    case 4:
    case 5: *Mode = ME_MODE_SECOVER; break;
    case 15: *Mode = ME_MODE_FAILED; break;
    default: *Mode = ME_MODE_OTHER; break;
  }
  return EFI_SUCCESS;
}

namespace {
// Filled by position, so the order must match the members of ME_HOST_INTERFACE_PPI.
CONST ME_HOST_INTERFACE_PPI mMeHostInterfacePpi = {HeciSendAndReceive, HeciReadMessage, HeciSendMessage,
                                                   HeciResetInterface, HeciGetMeStatus, HeciGetMeMode};
// The PPI database keeps pointers to the descriptor and the interface, so both need static
// storage.
CONST EFI_PEI_PPI_DESCRIPTOR mMeHostInterfaceDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gMeHostInterfacePpiGuid,
    const_cast<ME_HOST_INTERFACE_PPI *>(&mMeHostInterfacePpi)};
}  // namespace

EFI_STATUS InstallMeHostInterfacePpi(VOID) {
  PostCode(0x0E03);
  UINT32 Id = PciExpressRead32(HeciCfg(0) + PCI_VENDOR_ID_OFFSET);
  // An engine that accepts no messages is still published when it is in recovery mode.
  if (Id == 0 || Id == 0xFFFFFFFFu || ((FirmwareStatus1(0) & kFwsts1NotAccepting) && ProbeMeFirmware() != 2)) {
    PostCode(0x0E83);
    return EFI_DEVICE_ERROR;
  }
  // The result is dropped on purpose: a link that fails to come up now is tried again by the first
  // send or blocking read.
  HeciResetInterface(0);
  EFI_STATUS Status = PeiServicesInstallPpi(&mMeHostInterfaceDescriptor);
  PostCode(EFI_ERROR(Status) ? 0x0EA3 : 0x0E23);
  return Status;
}
