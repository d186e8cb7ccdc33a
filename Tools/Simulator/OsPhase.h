/** @file
  The simulator's operating-system phase and its S3 resume.

  The lines of an input script that start with "os" are the operating system.
  They run after the boot-device selection of a full boot (boot services are
  exited first, in DXE and in SMM) and go on, one after the other, across the
  boots that follow, each boot taking up where the last one stopped:

    os wait 10ms                   virtual time passes
    os out PORT VALUE              an 8-bit I/O write (out16, out32: wider)
    os in PORT                     an 8-bit I/O read (in16, in32); the value is reported
    os write ADDRESS VALUE         an 8-bit memory-mapped write (write16, write32: wider),
                                   a register behind a BAR such as the SPI controller's
    os read ADDRESS                an 8-bit memory-mapped read (read16, read32); reported
    os link-trap VALUE             a 32-bit write to the port that
                                   PCIE_LINK_TRAP_ADDRESS_PROTOCOL gave (kept from
                                   the full boot, as ACPI code keeps it)
    os power-button                the power button is pressed
    os aspm DEVICE FUNCTION ASPM   a PCIE_ASPM_REQUEST through SMM communication
    os sleep S3|S4|S5              PM1_CNT written with SLP_TYP, then with SLP_EN

  S3 resume, the design later work builds on:
  - The sleep SMI ends the boot as SleepS3. Machine::Reset(S3Resume) keeps the
    arena (DRAM in self-refresh, with SMRAM in it) and the sticky registers.
  - SMM stays resident: the SMM core, the SMM images, their handlers and
    protocols, the boot script and lock boxes, and the platform's SMM stand-ins
    are those of the boot that slept (SmmCore::ResumeResident).
  - The next boot runs PEI in boot mode BOOT_ON_S3_RESUME and no DXE phase.
  - When PEI hands off, the resume stand-in (RunS3Resume) has the SMM CPU
    driver relocate every processor again (SmmCpuFrame::RelocateOnResume,
    which ends with a first SMI on every processor that makes SMRR valid),
    replays the boot script (SmmCore::ReplayBootScript), runs the platform's
    lock-down again (PlatformLockDown), raises the drive unlock SMI, audits
    the lock-down (HubSmi::AuditLockDown), then hands the machine back to the
    operating system: the script's lines after the sleep run at once and may
    raise SMIs, which the resident handlers serve.
  The summary of a resume boot shows the entries replayed, the boot-script
  entries per module that recorded them, SMI_EN after the replay, the SMM
  status codes reported since the resume, the processors as the resume left
  them ("smm cpus") and the OS lines played.
**/
#pragma once

#include <Devices/Hub/SmiModel.h>
#include <Image.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Host {

struct OsStep {
  enum class Kind { Wait, Out, In, Write, Read, LinkTrap, PowerButton, Aspm, Sleep } What = Kind::Wait;
  uint64_t Ns = 0;         // Wait
  uint32_t Port = 0;       // Out, In
  uint64_t Address = 0;    // Write, Read
  uint32_t Width = 1;      // Out, In, Write, Read: bytes
  uint32_t Value = 0;      // Out, Write, LinkTrap; Sleep: 3, 4 or 5
  uint8_t Request[3] = {};  // Aspm: device, function, ASPM byte
  size_t Line = 0;
  std::string Text;        // the line as written, for the summary
};

struct OsScript {
  std::vector<OsStep> Steps;
  bool Empty() const { return Steps.empty(); }
};

// Takes the "os" lines out of an input script: they become comments in Text
// (so the console's parser keeps its line numbers) and steps of the result.
// Throws std::runtime_error("line N: ...") on a malformed one.
OsScript TakeOsLines(std::string &Text);

// What the operating system keeps across boots.
struct OsState {
  size_t Next = 0;                       // the next step to play
  std::optional<uint16_t> LinkTrapPort;  // from the last full boot's protocol
};

// Plays the steps from State.Next on until the script ends; each step adds a
// line to Lines before it runs. A step that ends the boot (a sleep, a power
// button that powers off) ends it through Machine::EndBoot as usual, with
// State.Next already past it. With Smi the write-protect rule is checked at
// the hand-off and after every step (HubSmi::OsTakesOver,
// CheckBiosWriteProtect); Smi may be NULL (no power button and no such check
// then).
void PlayOsSteps(const OsScript &Script, OsState &State, std::vector<std::string> &Lines, HubSmi *Smi);

// The ACPI I/O base the PMC (0:31.2) decodes.
uint16_t OsAcpiBase();

// The resume stand-in at the end of an S3-resume PEI phase: replays the boot
// script and describes it in Lines (entries replayed, entries per module of
// Images that recorded them, SMI_EN after the replay), then raises the drive
// unlock SMI and adds each password-protected drive's state. With Platform
// (the platform is there, over this hub's SMI logic) it runs the parts of the
// platform's lock-down in LockDown again after the replay (PlatformLockDown:
// the resume's reset cleared them) and audits the lock-down at the end.
void RunS3Resume(const std::vector<std::unique_ptr<LoadedImage>> &Images, std::vector<std::string> &Lines,
                 HubSmi *Platform, uint32_t LockDown);

}  // namespace Host
