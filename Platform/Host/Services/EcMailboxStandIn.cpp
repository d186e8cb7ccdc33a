/** @file
  The EC mailbox stand-in (see EcMailboxStandIn.h).
**/
#include "EcMailboxStandIn.h"

#include <cstdio>
#include <map>

namespace Host {

namespace {

std::map<const EC_MAILBOX_PROTOCOL *, EcMailboxStandIn *> &Instances() {
  static std::map<const EC_MAILBOX_PROTOCOL *, EcMailboxStandIn *> Map;
  return Map;
}

// This is only compared as a key and not read through, so a null or outdated pointer simply gives
// nullptr.
EcMailboxStandIn *From(EC_MAILBOX_PROTOCOL *This) {
  auto Found = Instances().find(This);
  return Found == Instances().end() ? nullptr : Found->second;
}

void Note(const char *Format, unsigned A, unsigned B) {
  char Text[64];
  snprintf(Text, sizeof Text, Format, A, B);
  TraceEvent Event;
  Event.Kind = TraceKind::Note;
  Event.Text = Text;
  Machine::Get().trace().Record(Event);
}

EFI_STATUS EFIAPI MailboxRead(EC_MAILBOX_PROTOCOL *This, UINT8 Register, UINT8 *Value) {
  if (This == nullptr || Value == nullptr || Register >= EC_MAILBOX_REGISTER_COUNT) return EFI_INVALID_PARAMETER;
  EcMailboxStandIn *Self = From(This);
  if (Self == nullptr) return EFI_INVALID_PARAMETER;
  Self->ReadCalls++;
  Self->Ec().MailboxRead(Register, Value);
  Note("ec-mailbox r %u -> %02x", Register, *Value);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MailboxWrite(EC_MAILBOX_PROTOCOL *This, UINT8 Register, UINT8 Value) {
  if (This == nullptr || Register >= EC_MAILBOX_REGISTER_COUNT) return EFI_INVALID_PARAMETER;
  EcMailboxStandIn *Self = From(This);
  if (Self == nullptr) return EFI_INVALID_PARAMETER;
  Self->WriteCalls++;
  // Noted before the write, so the note precedes whatever the write makes the model record. A read
  // is noted afterwards, once its value is known.
  Note("ec-mailbox w %u <- %02x", Register, Value);
  Self->Ec().MailboxWrite(Register, Value);
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI MailboxAcquire(EC_MAILBOX_PROTOCOL *This) {
  EcMailboxStandIn *Self = From(This);
  if (Self == nullptr) return FALSE;
  Self->AcquireCalls++;
  return Self->Ec().AcquireMailbox() ? TRUE : FALSE;
}

VOID EFIAPI MailboxRelease(EC_MAILBOX_PROTOCOL *This) {
  EcMailboxStandIn *Self = From(This);
  if (Self == nullptr) return;
  Self->ReleaseCalls++;
  Self->Ec().ReleaseMailbox();
}

}  // namespace

EcMailboxStandIn::EcMailboxStandIn(SmmCore &Core, EmbeddedController &Ec, const Options &O)
    : mCore(Core), mEc(Ec) {
  Instances()[&mProtocol] = this;
  mProtocol.Revision = EC_MAILBOX_PROTOCOL_REVISION;
  // An option switched off leaves its function null, so a client sees a protocol that lacks it.
  mProtocol.Read = O.WithRead ? MailboxRead : nullptr;
  mProtocol.Write = O.WithWrite ? MailboxWrite : nullptr;
  mProtocol.Acquire = O.WithAcquire ? MailboxAcquire : nullptr;
  mProtocol.Release = O.WithRelease ? MailboxRelease : nullptr;
  mCore.Smst()->SmmInstallProtocolInterface(&mHandle, &gEcMailboxProtocolGuid, EFI_NATIVE_INTERFACE, &mProtocol);
}

EcMailboxStandIn::~EcMailboxStandIn() {
  Instances().erase(&mProtocol);
  // The core may be gone or replaced by now; only the one that took the protocol can uninstall it.
  if (SmmCore::Exists() && &SmmCore::Get() == &mCore && mHandle != nullptr) {
    // SMM code: once SMRAM is locked it runs only inside an SMI.
    mCore.RunInsideSmi(
        [&] { mCore.Smst()->SmmUninstallProtocolInterface(mHandle, &gEcMailboxProtocolGuid, &mProtocol); });
  }
}

}  // namespace Host
