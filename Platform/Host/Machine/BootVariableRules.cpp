/** @file
  The rules on BootOrder and BootNext (see BootVariableRules.h).
**/
#include <BootVariableRules.h>
#include <RuleViolations.h>

#include <Guid/GlobalVariable.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Host {

namespace {

// Decodes a little-endian 16-bit value and insists on exactly two bytes, so an empty, short or
// longer variable yields nullopt instead of a guess. The bytes 1A 00 give 0x001A.
std::optional<uint16_t> Word(const std::vector<UINT8> &Data) {
  if (Data.size() != sizeof(uint16_t)) return std::nullopt;
  return uint16_t(Data[0] | Data[1] << 8);
}

bool IsGlobal(const EFI_GUID &Guid) { return std::memcmp(&Guid, &gEfiGlobalVariableGuid, sizeof(Guid)) == 0; }

// Builds the variable name with four uppercase hex digits, so 0x1A becomes Boot001A. Widening each
// char to one char16_t is enough because the text is plain ASCII.
std::u16string OptionName(uint16_t Number) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "Boot%04X", unsigned(Number));
  return std::u16string(Text, Text + std::strlen(Text));
}

std::string Hex4(uint16_t Number) {
  char Text[8];
  std::snprintf(Text, sizeof Text, "%04X", unsigned(Number));
  return Text;
}

// The watch of the boot that runs (one boot at a time).
BootVariableWatch *gRunning = nullptr;

}  // namespace

void NoteBootManagerStarted() {
  if (gRunning != nullptr) gRunning->BootManagerStarted();
}

// Must be constructed before the boot runs: BootNext is captured here, and Check can only compare
// against the value it had at this point.
BootVariableWatch::BootVariableWatch(Machine &M) : mMachine(M) {
  gRunning = this;
  VariableStore &Store = M.variables();
  if (const VariableStore::Entry *Next = Store.Find(u"BootNext", gEfiGlobalVariableGuid)) mBootNext = Word(Next->Data);
  mObserver = Store.AddWriteObserver([this](const std::u16string &Name, const EFI_GUID &Guid,
                                            const std::vector<UINT8> &Data) {
    if (Name != u"BootCurrent" || !IsGlobal(Guid)) return;
    if (auto Number = Word(Data)) mBooted.push_back(*Number);
  });
}

// The observer captured this object's address, so it has to go before the object does. gRunning is
// cleared only if a later watch has not taken its place.
BootVariableWatch::~BootVariableWatch() {
  mMachine.variables().RemoveWriteObserver(mObserver);
  if (gRunning == this) gRunning = nullptr;
}

void BootVariableWatch::Check() {
  VariableStore &Store = mMachine.variables();
  if (const VariableStore::Entry *Order = Store.Find(u"BootOrder", gEfiGlobalVariableGuid)) {
    std::vector<uint16_t> Missing;
    // Stepping by whole pairs ignores an odd trailing byte: five bytes of data give two entries.
    // The search in Missing reports a number once even if BootOrder repeats it.
    for (size_t I = 0; I + 1 < Order->Data.size(); I += 2) {
      uint16_t Number = uint16_t(Order->Data[I] | Order->Data[I + 1] << 8);
      if (Store.Find(OptionName(Number), gEfiGlobalVariableGuid) == nullptr &&
          std::find(Missing.begin(), Missing.end(), Number) == Missing.end())
        Missing.push_back(Number);
    }
    for (uint16_t Number : Missing)
      ReportRuleViolation("BootOrder lists " + Hex4(Number) + ", but no Boot" + Hex4(Number) + " exists");
  }
  if (!mBootNext) return;
  const VariableStore::Entry *Next = Store.Find(u"BootNext", gEfiGlobalVariableGuid);
  // A BootNext that was deleted, resized or set to another number during the boot breaks no rule;
  // only the unchanged value goes on to the tests below.
  if (Next == nullptr || Word(Next->Data) != mBootNext) return;
  if (std::find(mBooted.begin(), mBooted.end(), *mBootNext) != mBooted.end())
    ReportRuleViolation("BootNext " + Hex4(*mBootNext) + " is still set after the boot that booted it");
  else if (mBootManager)
    ReportRuleViolation("BootNext " + Hex4(*mBootNext) + " is still set after a boot through the boot manager");
}

}  // namespace Host
