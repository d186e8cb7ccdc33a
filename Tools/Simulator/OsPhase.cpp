/** @file
  The operating-system phase: its script lines, their playing, and the S3
  resume stand-in (OsPhase.h tells the design).
**/
#include "OsPhase.h"

#include <Guid/PcieAspmSmmComm.h>
#include <Machine.h>
#include <Protocol/SmmCommunication.h>
#include <Register/AcpiIoRegs.h>
#include <Register/PchPciDevices.h>
#include <Register/PmcRegs.h>
#include <SmmCore.h>
#include <Services/ChipsetStandIns.h>
#include <Services/DrivePasswordStandIn.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <stdexcept>

namespace Host {

namespace {

// Parses the "os" lines up front, so a malformed one throws before a single step has played, then
// plays the steps against the machine's router, clock and SMM core. TakeOsLines builds the script
// once, and PlayOsSteps moves through it over several boots by way of the cursor in OsState, the
// only position that is kept. RunS3Resume does the firmware's share of a resume and has to come
// before the steps that follow the sleep, because they may raise SMIs that need relocated
// processors and a replayed boot script. Results go out as text lines for the boot summary.
[[noreturn]] void Fail(size_t Line, const std::string &What) {
  throw std::runtime_error("line " + std::to_string(Line) + ": " + What);
}

// Base 0 lets the prefix choose the radix: "0x10" is 16, "010" is 8 and "10" is 10. Max is
// inclusive. A minus sign gets through stoull by wrapping, so "-1" becomes the largest 64-bit
// value and is then refused by the limit.
uint64_t Number(const std::string &Text, size_t Line, uint64_t Max) {
  size_t Used = 0;
  unsigned long long Value = 0;
  try {
    Value = std::stoull(Text, &Used, 0);
  } catch (...) {
    // Both stoull failures, no digits and a value beyond 64 bits, end up as the same message with
    // the line number.
    Fail(Line, "bad number '" + Text + "'");
  }
  // Used stops at the first character that is not part of the number, so "12z" is refused instead
  // of being read as 12.
  if (Used != Text.size() || Value > Max) Fail(Line, "bad number '" + Text + "'");
  return Value;
}

// Returns nanoseconds from a whole decimal number and an optional unit; without a unit it counts
// milliseconds. "10ms" and "10" both give 10,000,000. Unlike Number, there is no radix prefix:
// "0x10" parses as 0 with the unit "x10" and fails, and "1.5s" fails on the unit ".5s".
uint64_t Duration(const std::string &Text, size_t Line) {
  size_t Used = 0;
  unsigned long long Value = 0;
  try {
    Value = std::stoull(Text, &Used);
  } catch (...) {
    Fail(Line, "bad duration '" + Text + "'");
  }
  const std::string Unit = Text.substr(Used);
  if (Unit.empty() || Unit == "ms") return Value * 1'000'000ull;
  if (Unit == "s") return Value * 1'000'000'000ull;
  if (Unit == "us") return Value * 1'000ull;
  Fail(Line, "bad time unit '" + Unit + "'");
}

// Words starts at the verb, without the leading "os", and must hold at least one word; TakeOsLines
// checks that. Each branch checks its argument count through Need before it indexes Words.
OsStep ParseStep(const std::vector<std::string> &Words, size_t Line) {
  OsStep Step;
  Step.Line = Line;
  auto Need = [&](size_t Count) {
    if (Words.size() != Count + 1) Fail(Line, "'os " + Words[0] + "' takes " + std::to_string(Count) + " value(s)");
  };
  const std::string &Verb = Words[0];
  if (Verb == "wait") {
    Need(1);
    Step.What = OsStep::Kind::Wait;
    Step.Ns = Duration(Words[1], Line);
  } else if (Verb == "out" || Verb == "out16" || Verb == "out32") {
    Need(2);
    Step.What = OsStep::Kind::Out;
    Step.Width = Verb == "out" ? 1 : Verb == "out16" ? 2 : 4;
    Step.Port = uint32_t(Number(Words[1], Line, 0xFFFF));
    // The limit follows the width: one byte gives (1 << 8) - 1 = 0xFF, two bytes 0xFFFF. A value
    // that is too wide is an error, not silently cut.
    Step.Value = uint32_t(Number(Words[2], Line, Step.Width == 4 ? 0xFFFFFFFFull : (1ull << (8 * Step.Width)) - 1));
  } else if (Verb == "in" || Verb == "in16" || Verb == "in32") {
    Need(1);
    Step.What = OsStep::Kind::In;
    Step.Width = Verb == "in" ? 1 : Verb == "in16" ? 2 : 4;
    Step.Port = uint32_t(Number(Words[1], Line, 0xFFFF));
  } else if (Verb == "write" || Verb == "write16" || Verb == "write32") {
    Need(2);
    Step.What = OsStep::Kind::Write;
    Step.Width = Verb == "write" ? 1 : Verb == "write16" ? 2 : 4;
    // The last byte of the access must still lie below 4 GB: a 4-byte write may start at
    // 0xFFFFFFFC at the highest, a 1-byte write at 0xFFFFFFFF.
    Step.Address = Number(Words[1], Line, 0xFFFFFFFFull - (Step.Width - 1));
    Step.Value = uint32_t(Number(Words[2], Line, Step.Width == 4 ? 0xFFFFFFFFull : (1ull << (8 * Step.Width)) - 1));
  } else if (Verb == "read" || Verb == "read16" || Verb == "read32") {
    Need(1);
    Step.What = OsStep::Kind::Read;
    Step.Width = Verb == "read" ? 1 : Verb == "read16" ? 2 : 4;
    Step.Address = Number(Words[1], Line, 0xFFFFFFFFull - (Step.Width - 1));
  } else if (Verb == "link-trap") {
    Need(1);
    Step.What = OsStep::Kind::LinkTrap;
    Step.Value = uint32_t(Number(Words[1], Line, 0xFFFFFFFFull));
  } else if (Verb == "power-button") {
    Need(0);
    Step.What = OsStep::Kind::PowerButton;
  } else if (Verb == "aspm") {
    Need(3);
    Step.What = OsStep::Kind::Aspm;
    for (size_t K = 0; K < 3; K++) Step.Request[K] = uint8_t(Number(Words[K + 1], Line, 0xFF));
  } else if (Verb == "sleep") {
    Need(1);
    Step.What = OsStep::Kind::Sleep;
    // PlayOsSteps uses Value - 3 as a table index, so nothing but 3, 4 and 5 may be stored here.
    if (Words[1] == "S3") Step.Value = 3;
    else if (Words[1] == "S4") Step.Value = 4;
    else if (Words[1] == "S5") Step.Value = 5;
    else Fail(Line, "sleep takes S3, S4 or S5");
  } else {
    Fail(Line, "unknown os command '" + Verb + "'");
  }
  return Step;
}

// Digits is a minimum, not a limit: 0x1F with 4 digits gives "0x001F", while a longer value is
// printed in full. The buffer holds the longest case, "0x" with 16 digits and the terminator.
std::string Hex(uint64_t Value, int Digits) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Text;
}

// A PCIE_ASPM_REQUEST sent as the operating system's runtime code sends it:
// from a buffer of its own memory, outside SMRAM.
std::string SendAspmRequest(const uint8_t (&Request)[3]) {
  // The caller must have checked SmmCore::Exists first, as PlayOsSteps does.
  SmmCore &Smm = SmmCore::Get();
  MemoryRange &Memory = Machine::Get().arena().Main();
  const size_t Size = SMM_COMMUNICATE_HEADER_SIZE + sizeof(PCIE_ASPM_REQUEST);
  auto *Header = static_cast<EFI_SMM_COMMUNICATE_HEADER *>(Memory.AllocatePool(Size));
  if (Header == nullptr) return "no memory for the message";
  std::memset(Header, 0, Size);
  Header->HeaderGuid = gPcieAspmSmmCommGuid;
  Header->MessageLength = sizeof(PCIE_ASPM_REQUEST);
  // The length comes from PCIE_ASPM_REQUEST, so that structure must not grow beyond the three
  // bytes of Request.
  std::memcpy(Header->Data, Request, sizeof(PCIE_ASPM_REQUEST));
  UINTN CommSize = Size;
  EFI_STATUS Status = Smm.Communicate(Header, &CommSize);
  Memory.FreePool(Header);
  // An error status is printed unpadded. The buffer is already released by then, whatever the
  // status was.
  return Status == EFI_SUCCESS ? "EFI_SUCCESS" : Hex(Status, 1);
}

}  // namespace

// Every input line yields exactly one output line, which is what keeps the numbering. Text is
// replaced only after the last line has parsed, so a throw leaves the caller's text as it was.
OsScript TakeOsLines(std::string &Text) {
  OsScript Script;
  std::string Out;
  std::istringstream In(Text);
  size_t LineNumber = 0;
  for (std::string Line; std::getline(In, Line);) {
    ++LineNumber;
    // Only the part before '#' is parsed; without a '#', find returns npos and substr takes the
    // whole line.
    std::string Body = Line.substr(0, Line.find('#'));
    std::istringstream Words(Body);
    std::vector<std::string> List;
    for (std::string Word; Words >> Word;) List.push_back(Word);
    if (List.empty() || List[0] != "os") {
      Out += Line + "\n";
      continue;
    }
    if (List.size() < 2) Fail(LineNumber, "'os' needs a command");
    OsStep Step = ParseStep(std::vector<std::string>(List.begin() + 1, List.end()), LineNumber);
    // The first "os" in Body is the keyword itself, as only blanks can come before it. Adding 3
    // skips it and one separator: in "  os wait 10ms # x" it is found at 2, so the text starts at
    // 5 and is "wait 10ms" once trimmed. The second word checked above guarantees that this
    // position exists.
    Step.Text = Body.substr(Body.find("os") + 3);
    while (!Step.Text.empty() && (Step.Text.back() == ' ' || Step.Text.back() == '\t' || Step.Text.back() == '\r'))
      Step.Text.pop_back();
    Script.Steps.push_back(std::move(Step));
    Out += "# " + Line + "\n";
  }
  Text = Out;
  return Script;
}

// Read from the PMC's configuration space on each call, so it follows what the firmware programmed
// in the current boot. The mask drops the register bits that are not part of the address.
uint16_t OsAcpiBase() {
  const uint32_t Raw = Machine::Get().router().PciRead({0, 31, 2}, PmcRegs::kAcpiBase, 4);
  return uint16_t(Raw & PmcRegs::kAcpiBaseMask);
}

void PlayOsSteps(const OsScript &Script, OsState &State, std::vector<std::string> &Lines, HubSmi *Smi) {
  Machine &M = Machine::Get();
  Router &R = M.router();
  // The flash stays write-protected for as long as the operating system runs:
  // from the hand-off on, and after each of its steps.
  if (Smi != nullptr) Smi->OsTakesOver();
  // Skipped when the script has already ended, since no operating-system step follows the hand-off
  // then.
  if (Smi != nullptr && State.Next < Script.Steps.size()) Smi->CheckBiosWriteProtect("the hand-off");
  while (State.Next < Script.Steps.size()) {
    // The cursor moves before the step runs. A sleep that ends the boot would otherwise be played
    // again after the resume.
    const OsStep &Step = Script.Steps[State.Next++];
    std::string Line = "line " + std::to_string(Step.Line) + ": " + Step.Text;
    switch (Step.What) {
      case OsStep::Kind::Wait:
        Lines.push_back(Line);
        M.clock().Advance(Step.Ns);
        break;
      case OsStep::Kind::Out:
        Lines.push_back(Line);
        R.IoWrite(Step.Port, Step.Width, Step.Value);
        break;
      case OsStep::Kind::In:
        // The line carries the value, so here the access comes before the line is added, unlike
        // the writes. Two digits per byte: a 16-bit read of 5 shows as 0x0005.
        Lines.push_back(Line + " -> " + Hex(R.IoRead(Step.Port, Step.Width), int(Step.Width * 2)));
        break;
      case OsStep::Kind::Write:
        Lines.push_back(Line);
        R.MmioWrite(Step.Address, Step.Width, Step.Value);
        break;
      case OsStep::Kind::Read:
        Lines.push_back(Line + " -> " + Hex(R.MmioRead(Step.Address, Step.Width), int(Step.Width * 2)));
        break;
      case OsStep::Kind::LinkTrap:
        // The port is empty until a full boot has supplied one. The break leaves only the switch,
        // so the write-protect check below still runs.
        if (!State.LinkTrapPort) {
          Lines.push_back(Line + " (no link trap: nothing written)");
          break;
        }
        Lines.push_back(Line + " at port " + Hex(*State.LinkTrapPort, 4));
        R.IoWrite(*State.LinkTrapPort, 4, Step.Value);
        break;
      case OsStep::Kind::PowerButton:
        if (Smi == nullptr) {
          Lines.push_back(Line + " (no power button on this machine)");
          break;
        }
        Lines.push_back(Line);
        Smi->PressPowerButton();
        break;
      case OsStep::Kind::Aspm:
        if (!SmmCore::Exists()) {
          Lines.push_back(Line + " (no SMM)");
          break;
        }
        Lines.push_back(Line + " -> " + SendAspmRequest(Step.Request));
        break;
      case OsStep::Kind::Sleep: {
        Lines.push_back(Line);
        static const uint32_t kTypes[] = {AcpiIoRegs::kSleepS3, AcpiIoRegs::kSleepS4, AcpiIoRegs::kSleepS5};
        // S3, S4 and S5 map to entries 0, 1 and 2.
        const uint32_t Type = kTypes[Step.Value - 3];
        const uint32_t Port = OsAcpiBase() + AcpiIoRegs::kPm1Control;
        // Only the sleep-type field is cleared; the other control bits are written back as they
        // were read.
        const uint32_t Control = R.IoRead(Port, 4) & ~(AcpiIoRegs::kSleepTypeMask << AcpiIoRegs::kSleepTypeShift);
        R.IoWrite(Port, 4, Control | AcpiIoRegs::SleepType(Type));
        // The enable bit goes in with a second write, when the sleep type is already in the
        // register.
        R.IoWrite(Port, 4, Control | AcpiIoRegs::SleepType(Type) | AcpiIoRegs::kSleepEnable);
        // A machine that did not go to sleep says so (no sleep SMI, no model).
        Lines.push_back("  (still running after the sleep request)");
        break;
      }
    }
    if (Smi != nullptr) Smi->CheckBiosWriteProtect(Line);
  }
}

// Needs the SMM core that stayed resident from the boot that slept. Images serve only to name the
// recorders of boot-script entries. Without Platform the lock-down and its audit are skipped,
// while replay and drive unlock still happen.
void RunS3Resume(const std::vector<std::unique_ptr<LoadedImage>> &Images, std::vector<std::string> &Lines,
                 HubSmi *Platform, uint32_t LockDown) {
  SmmCore &Smm = SmmCore::Get();
  // The SMM CPU driver's resume path first: the processors came back at the
  // default SMBASE with no SMRR.
  Smm.CpuFrame().RelocateOnResume();
  const size_t Replayed = Smm.ReplayBootScript();
  // Cleared only after relocation and replay, so the lock-down and the drive unlock SMI run with
  // the flag off.
  Smm.SetS3Resume(false);
  // What the boot script alone left, before the platform locks down again.
  const uint32_t SmiEnableAfterReplay = Machine::Get().router().IoRead(OsAcpiBase() + AcpiIoRegs::kSmiEnable, 4);
  if (Platform != nullptr) PlatformLockDown(LockDown);
  Lines.push_back("boot script: " + std::to_string(Replayed) + " entries replayed");
  // Who recorded them: the image whose object holds the storing call.
  std::map<std::string, size_t> PerModule;
  // An entry with no caller, or whose caller lies in none of the images, counts as "platform". The
  // map sorts by name, so the report's order does not depend on the recording order.
  for (const BootScriptEntry &Entry : Smm.BootScript()) {
    std::string Name = "platform";
    Dl_info Caller{};
    if (Entry.Caller != nullptr && dladdr(Entry.Caller, &Caller) != 0) {
      for (const auto &Image : Images) {
        Dl_info Own{};
        // Two addresses belong to the same loaded object when dladdr gives the same load base, so
        // the entry point stands for the whole image.
        if (dladdr(Image->EntryPoint(), &Own) != 0 && Own.dli_fbase == Caller.dli_fbase) {
          Name = Image->Descriptor().Name;
          break;
        }
      }
    }
    PerModule[Name]++;
  }
  std::string PerLine = "boot-script entries by module:";
  for (const auto &[Name, Count] : PerModule) PerLine += " " + Name + " " + std::to_string(Count) + ";";
  Lines.push_back(PerLine);
  Lines.push_back("SMI_EN after replay: " + Hex(SmiEnableAfterReplay, 8));
  // Then the resume code raises the drive unlock.
  RaiseDriveUnlockSmi(Lines);
  // Audited last, so that changes made by the handlers of the unlock SMI are seen too.
  if (Platform != nullptr) Platform->AuditLockDown("after the S3 resume");
}

}  // namespace Host
