// The Advanced form set: language, scheduled power-on, boot options, secure
// boot, system and built-in device options, ports, option ROMs, graphics,
// power management, remote management and the chipset's advanced options.
// Question families (serial resources, expansion slots, SATA/mSATA, USB
// groups and charging, video memory, root ports) are loops: one instance per
// board or variant condition, each writing the same byte.
#include "SetupFormsCommon.h"

#include <array>
#include <string>

using namespace setupforms;

namespace {

// Declares the Advanced form set through one Forms object, so the order of calls is the order of
// the declarations. QxBuildForms opens the form set with its stores and callback ids, then
// registers the hidden bytes and early question ids that conditions refer to, and only then runs
// the form builders. Questions are tied to a store and a byte offset, and their visibility comes
// from expressions that compare such bytes with values. Where a prompt or its options vary by
// board, several questions share one byte and their hide conditions choose between them.
const std::vector<std::string_view> kLanguages = {
    "English", "Deutsch", "Español", "Italiano", "Français", "日本語",   "Português", "Dansk",
    "Svenska", "Nederlands", "Norsk", "Suomi",  "简体中文", "繁體中文", "Русский"};

// Any of Values.
Expr AnyOf(Forms &F, const Store &St, uint16_t Byte, std::initializer_list<uint16_t> Values) {
  // Starts from an empty expression and relies on it being neutral, so {0, 1} becomes "byte is 0
  // or byte is 1". Other loops in these forms seed an And chain the same way.
  Expr E;
  for (uint16_t V : Values) E = E || F.Is(St, Byte, V);
  return E;
}

// The numbers are form ids and must match those passed to F.Form by the builders. A hidden link
// leaves its form declared but with no way in from this menu.
void MainForm(Forms &F) {
  F.Form(1, "Advanced");
  F.Link("Display Language", 13);
  F.Link("Scheduled Power-On", 12);
  F.Link("Boot Options", 2);
  F.Link("Secure Boot Configuration", 11);
  F.Link("System Options", 5);
  F.Link("Built-In Device Options", 6);
  F.Link("Port Options", 7);
  F.Link("Option ROM Launch Policy", 8);
  F.Link("Graphics Configuration", 9, {.Hide = AnyOf(F, st::QX_GraphicsConfiguration, 0, {0, 1})});
  F.Link("Power Management Options", 32773);
  // Either test hides the link. PlatformSupport byte 7 is filled by BuildPlatformSupport from byte
  // 8 of the feature record.
  F.Link("Remote Management Options", 32772,
         {.Hide = F.Is(st::PlatformSupport, 7, 0) || F.Is(st::MeOptions, 0, 0)});
  F.Link("Chipset Advanced Setup Options", 32774, {.Hide = F.Is(st::ChipsetAdvancedSetupoptions, 0, 0)});
  F.EndForm();
}

void DisplayLanguage(Forms &F) {
  F.Form(13, "Display Language");
  // Language and keyboard layout share one option list but use bytes 0 and 1 and separate
  // handlers. Changing the list changes both questions.
  F.OneOf("Select Language", st::QX_SetupLanguage, 0, kLanguages, {.Callback = 0x3003});
  F.OneOf("Select Keyboard Layout", st::QX_SetupLanguage, 1, kLanguages, {.Callback = 0x3004});
  F.EndForm();
}

void SecureBoot(Forms &F) {
  auto Sec = [&](uint16_t Byte, uint16_t V) { return F.Is(st::SecurtiyMemFlags, Byte, V); };
  F.Form(11, "Secure Boot Configuration");
  F.OneOf("Configure Legacy Support and Secure Boot", st::SecurtiyMemFlags, 2,
          {"Legacy Support Enable and Secure Boot Disable", "Legacy Support Disable and Secure Boot Enable",
           "Legacy Support Disable and Secure Boot Disable"});
  // Import (byte 4), clear (byte 3) and reset (byte 5) exclude each other. With byte 3 set, import
  // and reset are greyed while clear stays open, so the choice can be taken back.
  F.Checkbox("Import Custom Secure Boot keys", st::SecurtiyMemFlags, 4,
             {.Callback = 0x3019, .Gray = Sec(3, 1) || Sec(5, 1)});
  F.Checkbox("Clear Secure Boot keys", st::SecurtiyMemFlags, 3,
             {.Callback = 0x201A, .Gray = Sec(4, 1) || Sec(5, 1) || Sec(6, 1)});
  // Shown when clear or import is ticked and byte 6 is not 1. A reset to factory defaults does not
  // bring it up.
  F.Text("    This selection will disable secure boot", 0, {.Hide = !(Sec(3, 1) || Sec(4, 1)) || Sec(6, 1)});
  F.Checkbox("Reset Secure Boot keys to factory defaults", st::SecurtiyMemFlags, 5,
             {.Callback = 0x201B, .Gray = Sec(4, 1) || Sec(3, 1)});
  // While this byte is 0 the key question is greyed and the two lines below it explain why.
  const Expr CaLocked = F.Is(st::UefiCaAllowDisable, 0, 0);
  F.Checkbox("Enable MS UEFI CA key", st::UefiCAState, 0,
             {.Gray = F.Is(st::QX_SecurityOptions, 9, 1) || CaLocked, .Lock = 0});
  F.Text("Not ready to disable MS UEFI CA Key.", 0, {.Hide = !CaLocked});
  F.Text("    Third-party option ROMs or boot loaders still need the key.", 0, {.Hide = !CaLocked});
  // Ready needs byte 8 to be nonzero, and in addition either byte 7 nonzero or both misc bytes
  // nonzero. With misc bytes 1 and 0, byte 7 at 0 and byte 8 at 1 the question is greyed; setting
  // byte 7 to 1 opens it.
  const Expr NotReady =
      ((F.Is(st::SetupMiscMemFlags, 0, 0) || F.Is(st::SetupMiscMemFlags, 1, 0)) && Sec(7, 0)) || Sec(8, 0);
  F.OneOf("Ready BIOS for Device Guard Use", st::DeviceGuardState, 0,
          {"Do Nothing", "Configure on Next Boot", "Clear Configuration on Next Boot"},
          {.Gray = NotReady, .Lock = 0});
  F.Text("    Requires BIOS Administrator Password to be configured and Secure Boot to be enabled.", 0,
         {.Hide = !NotReady});
  F.EndForm();
}

void BootOptions(Forms &F) {
  F.Form(2, "Boot Options");
  F.OneOf("Startup Delay (sec.)", st::QX_BootOptions, 3,
          {"0", "5", "10", "15", "20", "25", "30", "35", "40", "45", "50", "55", "60"},
          {.Callback = 0x000E, .Lock = 0});
  F.Checkbox("Fast Boot", st::QX_BootOptions, 2,
             {.Callback = 0x3002, .Gray = F.Is(st::SetupMiscMemFlags, 2, 1) || F.Is(st::SetupMiscMemFlags, 4, 1)});
  F.Checkbox("CD-ROM Boot", st::QX_BootOptions, 4, {.Hide = F.Is(st::PlatformSupport, 37, 0), .On = true});
  // Byte 32 has the opposite sense to byte 37 above: here 1 hides the question.
  // BuildPlatformSupport leaves byte 32 at 0, so the line shows unless the end-of-DXE refresh sets
  // it to 1.
  F.Checkbox("USB Storage Boot", st::QX_BootOptions, 5, {.Hide = F.Is(st::PlatformSupport, 32, 1), .On = true});
  F.Checkbox("Network (PXE) Boot", st::QX_BootOptions, 0, {.On = true});
  // With power-on from the keyboard ports the machine always powers on.
  const Expr KeyboardPowerOn = F.Is(st::PwrOnFromKBPort, 0, 1);
  // This line and the next share a prompt but use different stores. With the keyboard byte at 0
  // only this one shows and can be changed.
  F.OneOf("After Power Loss", st::AfterPowerLoss, 0, {"Power Off", "Power On", "Previous State"},
          {.Hide = KeyboardPowerOn});
  // With the keyboard byte at 1 this one replaces it, greyed, with "Power On" as its only option.
  // It reads the keyboard byte itself, whose value 1 matches that option.
  F.OneOfValues("After Power Loss", st::PwrOnFromKBPort, 0, {{"Power On", 1}},
                {.Hide = F.Is(st::PwrOnFromKBPort, 0, 0), .Gray = KeyboardPowerOn});
  F.Checkbox("Prompt on Memory Size Change", st::ConfigChangePrompt, 0);
  F.Checkbox("Prompt on Fixed Storage Change", st::ConfigChangePrompt, 1);
  F.Checkbox("Audio Alerts During Boot", st::QX_AudioAlert, 0,
             {.Callback = 0x0016, .Hide = F.Is(st::QX_AudioAlert, 1, 0)});
  F.Checkbox("NumLock on at boot", st::QX_DeviceOptions, 1, {.On = true});
  // The last enabled boot list cannot be switched off.
  const Expr NoAdminRights = F.Is(st::QX_SecurityOptions, 7, 0);
  // Each list's question tests the other list's byte 77. With both at 1 either can be cleared;
  // once the legacy byte is 0, the UEFI question is greyed at its current value. Missing admin
  // rights grey both.
  F.Checkbox("UEFI Boot Order", st::QX_UefiBootOrder, 77,
             {.Gray = F.Is(st::QX_LegacyBootOrder, 77, 0) || NoAdminRights, .On = true});
  F.Checkbox("Legacy Boot Order", st::QX_LegacyBootOrder, 77,
             {.Gray = F.Is(st::QX_UefiBootOrder, 77, 0) || NoAdminRights, .On = true});
  F.EndForm();
}

// The position in this array is the slot code held in ExpansionSlotInfo bytes 6 to 11. Reordering
// the labels would mislabel slots and break the two constants below, which name positions 6 and
// 13.
const char *const kSlotLabels[14] = {
    "Expansion Slot 0",      "PCI Express x1 Slot 1", "PCI Express x1 Slot 2", "PCI Express x1 Slot 3",
    "PCI Express x4 Slot 1", "PCI Express x4 Slot 2", "PCI Express x16 Slot 1", "PCI Slot 1",
    "PCI Slot 2",            "PCI Slot 3",            "M.2 SSD",               "M.2 SSD 1",
    "M.2 SSD 2",             "M.2 WLAN/BT"};
constexpr uint16_t kX16Slot = 6;
constexpr uint16_t kWlanSlot = 13;

void SystemOptions(Forms &F) {
  auto Ito = [&](uint16_t Byte, uint16_t V) { return F.Is(st::IntelTechnologiesOptions, Byte, V); };
  F.Form(5, "System Options");
  const Expr NoRaid = F.Is(st::PlatformSupport, 17, 0);
  F.Checkbox("Configure Storage Controller for RAID", st::SetupMemFlags, 3, {.Callback = 0x3010, .Hide = NoRaid});
  // Open only when the storage mode byte is neither 0 nor 1, which in practice ties the prompt to
  // mode 2.
  F.Checkbox("POST Prompt for RAID Configuration", st::PromptRaidOROM, 0,
             {.Hide = NoRaid, .Gray = AnyOf(F, st::HddOptions, 0, {0, 1}) || F.Is(st::QX_SecurityOptions, 7, 0)});
  // Greyed in storage mode 2, the reverse of the RAID prompt above, so the two are not open at the
  // same time.
  F.Checkbox("Configure Storage Controller for Intel Optane", st::IntelOptaneOptions, 0,
             {.Callback = 0x8802,
              .Hide = F.Is(st::IntelOptaneOptionsImplemented, 0, 0),
              .Gray = F.Is(st::HddOptions, 0, 2)});
  // Both bytes must be 1. A deep sleep setting left on where the support byte is 0 does not grey
  // the processor questions.
  const Expr DeepSleepOn = F.Is(st::DeepS3Support, 0, 1) && F.Is(st::DeepS3, 0, 1);
  // The processor options come in pairs of bytes, the setting and whether it is offered: 8 with 9,
  // 6 with 7, 10 with 11, 0 with 3 and 1 with 4. An offer byte of 0 hides the question.
  F.Checkbox("Turbo-boost", st::IntelTechnologiesOptions, 8, {.Hide = Ito(9, 0)});
  F.Checkbox("Hyperthreading", st::IntelTechnologiesOptions, 6, {.Hide = Ito(7, 0), .Gray = DeepSleepOn});
  F.Checkbox("Multi-processor", st::IntelTechnologiesOptions, 10, {.Hide = Ito(11, 0), .Gray = DeepSleepOn});
  // Needs bytes 2 and 5 both at 1. It greys VTx and VTd together and brings up the line that
  // explains it.
  const Expr TxtOn = Ito(2, 1) && Ito(5, 1);
  F.Checkbox("Virtualization Technology (VTx)", st::IntelTechnologiesOptions, 0, {.Hide = Ito(3, 0), .Gray = TxtOn});
  F.Checkbox("Virtualization Technology for Directed I/O (VTd)", st::IntelTechnologiesOptions, 1,
             {.Callback = 0xA0A0, .Hide = Ito(4, 0), .Gray = TxtOn});
  F.Text("    VTx and VTd cannot be disabled while TXT is enabled.", 0, {.Hide = !TxtOn || F.Locked()});
  // Six slot lines; each line's label comes from ExpansionSlotInfo byte 6 + k.
  for (uint16_t K = 0; K < 6; ++K) {
    // Byte K at 0 means line K is unused, which hides all of its 14 label variants.
    const Expr Empty = F.Is(st::ExpansionSlotInfo, K, 0);
    for (uint16_t L = 0; L < 14; ++L) {
      // Declares 6 x 14 = 84 checkboxes, of which at most one per K is visible. With K = 2 and
      // info byte 8 holding 6, the line reads "PCI Express x16 Slot 1", writes config byte 2 and
      // carries callback 0x8700. That id therefore occurs once for each K.
      F.Checkbox(kSlotLabels[L], st::ExpansionSlotConfig, K,
                 {.Callback = EFI_QUESTION_ID(L == kX16Slot ? 0x8700 : 0),
                  .Hide = Empty || !F.Is(st::ExpansionSlotInfo, uint16_t(6 + K), L)});
    }
  }
  F.Checkbox("Allow PCIe/PCI SERR# Interrupt", st::SerrDisableOptions, 1,
             {.Hide = F.Is(st::SerrDisableOptions, 0, 0)});
  F.OneOf("Power Button Override", st::PowerButtonOverrideConfig, 0, {"disable", "4 sec", "15 sec", "30 sec"},
          {.Callback = 0x006E, .DefaultOption = 1});
  F.Checkbox("Qx Application Driver", st::FusionDriverSetup, 0);
  F.EndForm();
}

// Video memory: one instance per range code, with that code's options.
struct VideoMemoryRange {
  // Matched against UmaVideoMemory byte 2 to pick which option list is shown.
  uint16_t Code;
  std::vector<std::pair<std::string_view, uint8_t>> Options;
};

std::vector<VideoMemoryRange> VideoMemoryRanges() {
  const std::pair<std::string_view, uint8_t> Sizes[] = {{"32 MB", 0},  {"64 MB", 1},  {"128 MB", 2},
                                                        {"256 MB", 3}, {"512 MB", 4}, {"1024 MB", 5}};
  std::vector<VideoMemoryRange> R;
  // Code N offers the first N + 1 sizes: code 1 gives 32 and 64 MB, code 5 gives all six. The end
  // pointer is exclusive, hence Code + 1.
  for (uint16_t Code = 1; Code <= 5; ++Code) R.push_back({Code, {Sizes, Sizes + Code + 1}});
  // Value 0 is not offered in this range; "Auto" takes value 1, which means 64 MB in the table
  // above.
  R.push_back({240, {{"Auto", 1}, {"128 MB", 2}, {"256 MB", 3}, {"512 MB", 4}}});
  // The values here are shifted by one against the common table: 64 MB is stored as 0, not 1. The
  // stored byte can therefore be read only together with the range code.
  R.push_back({129, {{"64 MB", 0}, {"128 MB", 1}, {"256 MB", 2}, {"512 MB", 3}}});
  return R;
}

void BuiltInDevices(Forms &F) {
  const Expr Locked = F.Locked();
  F.Form(6, "Built-In Device Options");
  F.Checkbox("Embedded LAN Controller", st::QX_DeviceOptions, 0, {.Hide = F.Is(st::PlatformSupport, 31, 0), .On = true});
  F.OneOf("Wake On LAN", st::QX_DeviceOptions, 4,
          {"Disabled", "Boot to Network", "Boot to Hard Drive", "Boot to Normal Boot Order"});
  const Expr NoDustFilter = F.Is(st::PlatformSupport, 36, 0);
  F.Checkbox("Dust Filter", st::DustFilterSetup, 0, {.Callback = 0x3005, .Hide = NoDustFilter, .Lock = 0});
  F.OneOf("Dust Filter Reminder (Days)", st::DustFilterSetup, 1, {"15", "30", "60", "90", "120", "180"},
          {.Hide = NoDustFilter, .Gray = F.Is(st::DustFilterSetup, 0, 0), .Lock = 0, .DefaultOption = 0});
  Expr NoIgd;
  // True only when bytes 2 to 6 are all 0. A single nonzero byte among them is enough to keep the
  // video question.
  for (uint16_t Byte = 2; Byte <= 6; ++Byte) NoIgd = NoIgd && F.Is(st::IgdPolicy2Setup, Byte, 0);
  F.Checkbox("Integrated Video", st::IgdPolicy2Setup, 0,
             {.Hide = Locked || NoIgd, .Gray = F.Is(st::IgdPolicy2Setup, 1, 0)});
  const Expr NoVideoMemory = Locked || F.Is(st::UmaVideoMemory, 1, 0);
  // Seven questions write the same byte 0. The range code in byte 2 equals at most one of the
  // seven codes, so no two show together, and an unlisted code shows none.
  for (const VideoMemoryRange &R : VideoMemoryRanges())
    F.OneOfValues("Video memory size", st::UmaVideoMemory, 0, R.Options,
                  {.Hide = NoVideoMemory || !F.Is(st::UmaVideoMemory, 2, R.Code)});
  // In SystemAudioInfo a 1 hides the matching question, unlike most of the presence bytes in these
  // forms, where 0 hides.
  F.Checkbox("Audio Device", st::SystemAudioDevice, 0, {.Hide = F.Is(st::SystemAudioInfo, 0, 1)});
  // The main audio switch: while it is off, the microphone, speaker and headphone questions are
  // greyed but stay visible.
  const Expr NoAudio = F.Is(st::SystemAudioDevice, 0, 0);
  F.Checkbox("Integrated Microphone", st::SystemAudioDevice, 1, {.Hide = F.Is(st::SystemAudioInfo, 1, 1), .Gray = NoAudio});
  F.Checkbox("Internal Speakers", st::SystemAudioDevice, 2, {.Hide = F.Is(st::SystemAudioInfo, 2, 1), .Gray = NoAudio});
  F.Checkbox("Headphone Output", st::SystemAudioDevice, 3, {.Hide = F.Is(st::SystemAudioInfo, 3, 1), .Gray = NoAudio});
  F.Numeric("Increase Idle Fan Speed(%)", st::IncreaseIdleFanSpeed, 0, {.Default = 0, .Min = 0, .Max = 100});
  // The M.2 radio's USB line is greyed while its slot is switched off.
  Expr WlanSlotOff;
  // Any of the six lines may hold the radio. If info byte 10 is 13 (K = 4), config byte 4 decides,
  // and a 0 there greys the question below.
  for (uint16_t K = 0; K < 6; ++K)
    WlanSlotOff = WlanSlotOff || (F.Is(st::ExpansionSlotInfo, uint16_t(6 + K), kWlanSlot) &&
                                  F.Is(st::ExpansionSlotConfig, K, 0));
  // Two labels for one config byte. Implementation value 1 shows this one, 2 shows the miniPCIe
  // one, and 0 hides both.
  F.Checkbox("M.2 USB / Bluetooth", st::InternalUSBPortConfig, 0,
             {.Hide = AnyOf(F, st::InternalUSBImplement, 0, {0, 2}), .Gray = WlanSlotOff, .Lock = 0});
  F.Checkbox("miniPCIe USB / Bluetooth", st::InternalUSBPortConfig, 0,
             {.Hide = AnyOf(F, st::InternalUSBImplement, 0, {0, 1}), .Lock = 0});
  F.EndForm();
}

// Serial resources: port P's question is declared once for every
// combination of the other three ports' values whose non-"Auto" values
// differ, and offers "Auto" and the values none of them holds.
void SerialResources(Forms &F, bool Interrupts) {
  static const char *const kAddress[] = {"I/O Address A", "I/O Address B", "I/O Address C", "I/O Address D"};
  static const char *const kInterrupt[] = {"Interrupt A", "Interrupt B", "Interrupt C", "Interrupt D"};
  // The position in each value array is the number stored for it, so 2F8 is stored as 2. Position
  // 0 must stay "Auto", because the loops treat 0 as the value that ports may share.
  static const char *const kAddressValues[] = {"Auto", "3F8", "2F8", "3E8", "2E8"};
  static const char *const kInterruptValues[] = {"Auto", "IRQ 3", "IRQ 4", "IRQ 5", "IRQ 10"};
  // Addresses sit in the even bytes and interrupts in the odd ones. Port C is P = 2, so its
  // address is byte 4 and its interrupt byte 5.
  const uint16_t Kind = Interrupts ? 1 : 0;
  for (uint16_t P = 0; P < 4; ++P) {
    // Collects the three other ports in ascending order; for P = 1 that is 0, 2 and 3. V[K] below
    // is the value of port Others[K].
    uint16_t Others[3], N = 0;
    for (uint16_t Q = 0; Q < 4; ++Q)
      if (Q != P) Others[N++] = Q;
    const Expr NoPort = F.Is(st::PlatformSupport, uint16_t(18 + P), 0);
    for (uint16_t A = 0; A < 5; ++A)
      for (uint16_t B = 0; B < 5; ++B)
        for (uint16_t C = 0; C < 5; ++C) {
          const uint16_t V[3] = {A, B, C};
          // Skips combinations in which two other ports hold the same non-"Auto" value. (0, 0, 0)
          // stays and (1, 1, 0) goes, which leaves 73 of the 125 combinations for each port.
          if ((A != 0 && (A == B || A == C)) || (B != 0 && B == C)) continue;
          Expr Combination;
          // Ties this instance to one exact state of the other three ports, so no two instances of
          // the same port can show together.
          for (int K = 0; K < 3; ++K)
            Combination = Combination && F.Is(st::LockLegacyResources, uint16_t(2 * Others[K] + Kind), V[K]);
          std::vector<std::pair<std::string_view, uint8_t>> Options;
          // With the others at 1, 0 and 3 the address options are "Auto", 2F8 and 2E8, stored as
          // 0, 2 and 4. The values keep their numbers when options are left out, so the stored
          // byte means the same in each instance.
          for (uint8_t Value = 0; Value < 5; ++Value)
            if (Value == 0 || (Value != A && Value != B && Value != C))
              Options.emplace_back(Interrupts ? kInterruptValues[Value] : kAddressValues[Value], Value);
          F.OneOfValues(Interrupts ? kInterrupt[P] : kAddress[P], st::LockLegacyResources, uint16_t(2 * P + Kind),
                        Options, {.Hide = NoPort || !Combination, .Lock = 0});
        }
  }
}

struct UsbGroup {
  const char *Name;        // "Front" ...
  uint16_t Implementation;  // ExUsbPortImplementation2 byte I (I + 1: the port count)
  uint16_t Config;          // ExUsbPortConfig2 byte C of the group, C + n of port n
  // The number of port lines declared for the group. The count byte then decides how many of them
  // show.
  uint16_t Ports;
};

void UsbGroups(Forms &F) {
  // Config blocks start 11 bytes apart, one byte for the group switch and room for ten ports. Rear
  // is the only group that fills its block, with ports in bytes 12 to 21, so an eleventh rear port
  // would run into Left's switch at byte 22.
  const UsbGroup Groups[] = {{"Front", 0, 0, 8}, {"Rear", 2, 11, 10}, {"Left", 4, 22, 6},
                             {"Right", 6, 33, 6}, {"Top", 8, 44, 6},   {"Bottom", 10, 55, 6}};
  auto Impl = [&](uint16_t Byte, uint16_t V) { return F.Is(st::ExUsbPortImplementation2, Byte, V); };
  for (const UsbGroup &G : Groups) {
    const Expr Absent = Impl(G.Implementation, 0);
    F.Checkbox(std::string(G.Name) + " USB Ports", st::ExUsbPortConfig2, G.Config, {.Hide = Absent});
    // Switching the group off greys its port lines; their own bytes are not part of this
    // condition.
    const Expr GroupOff = F.Is(st::ExUsbPortConfig2, G.Config, 0);
    for (uint16_t Port = 1; Port <= G.Ports; ++Port) {
      Expr Hide = Absent;
      if (Port == 1) {
        // With the implementation byte and the count byte both at 1, the group checkbox alone
        // stands for the single port and no separate port line appears.
        Hide = Hide || (Impl(G.Implementation, 1) && Impl(uint16_t(G.Implementation + 1), 1));
      } else {
        // Port N is hidden for each count below N. With a count of 4, ports 2 to 4 pass and port 5
        // is hidden, because its loop includes Count = 4.
        for (uint16_t Count = 0; Count < Port; ++Count) Hide = Hide || Impl(uint16_t(G.Implementation + 1), Count);
      }
      F.Checkbox("  " + std::string(G.Name) + " USB Port " + std::to_string(Port), st::ExUsbPortConfig2,
                 uint16_t(G.Config + Port), {.Hide = Hide, .Gray = GroupOff});
    }
    // The extra lines are emitted inside the loop so that they follow their group. The tests use
    // the group's config offset, so changing an offset in the table means changing it here as
    // well.
    if (G.Config == 11) F.Checkbox("  USB Option Port", st::ExUsbPortConfig2, 67, {.Hide = Impl(13, 0)});
    // Left and Right both offer byte 66. Implementation byte 12 picks the place: 2 shows it under
    // Left, 3 under Right, 1 under both and 0 under neither.
    if (G.Config == 22)
      F.Checkbox("  Docking USB Ports", st::ExUsbPortConfig2, 66, {.Hide = Impl(12, 0) || Impl(12, 3)});
    if (G.Config == 33)
      F.Checkbox("  Docking USB Ports", st::ExUsbPortConfig2, 66, {.Hide = Impl(12, 0) || Impl(12, 2)});
  }
}

void UsbCharging(Forms &F) {
  auto Impl = [&](uint16_t Byte, uint16_t V) { return F.Is(st::ExUsbPortImplementation2, Byte, V); };
  F.Checkbox("USB Legacy Port Charging", st::ExUsbPortConfig2, 68, {.Hide = Impl(14, 0)});
  // The threshold needs charging switched on and offered. Implementation value 2 keeps the
  // checkbox above but drops the threshold.
  const Expr NoThreshold = F.Is(st::ExUsbPortConfig2, 68, 0) || F.Locked() || Impl(14, 0) || Impl(14, 2);
  // The text and the number's prompt read as one sentence over two lines, so they share one hide
  // condition and must stay next to each other.
  F.Text("Disable Charging Port", 0, {.Hide = NoThreshold});
  F.Numeric("in sleep/off if battery below (%):", st::ExUsbPortConfig2, 69,
            {.Hide = NoThreshold, .Default = 10, .Min = 0, .Max = 100});
  // (side, implementation byte, configuration byte), in declaration order.
  struct Side {
    const char *Name;
    uint16_t Implementation, Config;
  };
  // The config byte is the implementation byte plus 56 in each row, such as 16 and 72 for Rear.
  const Side Sides[] = {{"Rear", 16, 72}, {"Front", 15, 71}, {"Left", 17, 73},
                        {"Right", 18, 74}, {"Top", 19, 75},  {"Bottom", 20, 76}};
  for (const Side &S : Sides) {
    const Expr Absent = Impl(S.Implementation, 0);
    // Both checkboxes write the same byte. Implementation byte 21 chooses the wording: 0 shows the
    // label with the side's name, 1 the plain one.
    F.Checkbox(std::string(S.Name) + " USB Type-C Downstream Charging", st::ExUsbPortConfig2, S.Config,
               {.Hide = Absent || Impl(21, 1)});
    F.Checkbox("USB Type-C Downstream Charging", st::ExUsbPortConfig2, S.Config, {.Hide = Absent || Impl(21, 0)});
  }
}

void PortOptions(Forms &F) {
  F.Form(7, "Port Options");
  static const char *const kSerial[] = {"Serial Port A", "Serial Port B", "Serial Port C", "Serial Port D"};
  // Presence bytes 18 to 21 belong to serial ports A to D and 22 and 23 to the parallel ports.
  // SerialResources tests the same bytes, so a missing port loses its address and interrupt
  // questions too.
  for (uint16_t P = 0; P < 4; ++P)
    F.Checkbox(kSerial[P], st::LegacyPortOptions, P,
               {.Hide = F.Is(st::PlatformSupport, uint16_t(18 + P), 0), .Lock = 0, .On = true});
  F.Checkbox("Parallel Port A", st::LegacyPortOptions, 4,
             {.Hide = F.Is(st::PlatformSupport, 22, 0), .Lock = 0, .On = true});
  F.Checkbox("Parallel Port B", st::LegacyPortOptions, 5,
             {.Hide = F.Is(st::PlatformSupport, 23, 0), .Lock = 0, .On = true});
  SerialResources(F, false);
  SerialResources(F, true);
  // SATA port k, or mSATA when byte 6 names k.
  for (uint16_t K = 0; K < 6; ++K) {
    // Byte 6 holds a single port number, so at most one port is labelled mSATA. If it holds 2,
    // port 2 shows "mSATA" and the others "SATA" with their number, while the config byte stays K
    // in both cases.
    const Expr Absent = F.Is(st::SataPortImplemented, K, 0);
    const Expr Msata = F.Is(st::SataPortImplemented, 6, K);
    F.Checkbox("SATA" + std::to_string(K), st::SataPortConfig, K, {.Hide = Absent || Msata});
    F.Checkbox("mSATA", st::SataPortConfig, K, {.Hide = Absent || !Msata});
  }
  UsbGroups(F);
  UsbCharging(F);
  // Values 1 and 3 show the plain label and 2 shows the one with the USB reader, both for the same
  // config byte.
  const Expr Reader = F.Is(st::MediaCardReaderImplemented, 0, 1) || F.Is(st::MediaCardReaderImplemented, 0, 3);
  F.Checkbox("Media Card Reader", st::MediaCardReaderConfig, 0, {.Hide = !Reader});
  F.Checkbox("Media Card Reader/SD_RDR USB", st::MediaCardReaderConfig, 0,
             {.Hide = !F.Is(st::MediaCardReaderImplemented, 0, 2)});
  F.OneOf("Restrict USB Devices", st::QX_UsbControlOptions, 0,
          {"Allow all USB Devices", "Allow only keyboard and mouse", "Allow all but storage devices and hubs"},
          {.Hide = F.Is(st::PlatformSupport, 32, 1), .Lock = 0, .DefaultOption = 0});
  // Needs a nonzero controller count as well as a nonzero byte 0 of the controller store; byte 1
  // holds the choice itself.
  F.Checkbox("USB Type-C Controller Firmware Update", st::QX_UsbTypeCController, 1,
             {.Hide = F.Is(st::QX_UsbTypeCCount, 0, 0) || F.Is(st::QX_UsbTypeCController, 0, 0), .Lock = 0});
  F.EndForm();
}

void PowerManagement(Forms &F) {
  F.Form(32773, "Power Management Options");
  F.Checkbox("Runtime Power Management", st::CpuPwrMgmt, 0);
  F.Checkbox("Extended Idle Power States", st::CpuPwrMgmt, 1);
  F.Checkbox("S5 Maximum Power Savings", st::S5MaxPowerSavings, 0, {.Callback = 0x8705});
  F.Checkbox("Deep sleep", st::DeepS3, 0,
             {.Callback = 0x8800, .Hide = F.Is(st::DeepS3Support, 0, 0) || F.Locked(), .Lock = 0});
  F.Checkbox("SATA Power Management", st::SataPowerManagement, 0);
  F.Checkbox("PCI Express Power Management", st::PciePwrMgmt, 0);
  // This byte also decides which "After Power Loss" line the Boot Options form shows, so a change
  // here has an effect on that form.
  F.Checkbox("Power On from Keyboard Ports", st::PwrOnFromKBPort, 0,
             {.Callback = 0x8706, .Gray = F.Is(st::S5MaxPowerSavings, 0, 1)});
  F.Checkbox("Unique Sleep State Blink Rates", st::UniqueSleepStateBlinkRatesOptions, 0);
  F.EndForm();
}

void RemoteManagement(Forms &F) {
  auto Me = [&](uint16_t Byte, uint16_t V) { return F.Is(st::MeOptions, Byte, V); };
  F.Form(32772, "Remote Management Options", false);
  // Byte 9 is the main switch: while it is 0, the other questions on this form are greyed.
  F.Checkbox("Active Management (AMT)", st::MeOptions, 9);
  const Expr AmtOff = Me(9, 0);
  // Provisioning, redirection and unconfigure are greyed by byte 3 as well as by the main switch.
  // The questions after them test the main switch only.
  const Expr Provisioned = AmtOff || Me(3, 1);
  F.Checkbox("USB Key Provisioning Support", st::MeOptions, 4, {.Gray = Provisioned});
  F.Checkbox("USB Redirection Support", st::MeOptions, 32, {.Gray = Provisioned});
  F.OneOf("Unconfigure AMT on next boot", st::MeOptions, 5, {"Do Not Apply", "Apply"},
          {.Callback = 0x0341, .Gray = Provisioned, .DefaultOption = 0});
  F.OneOf("SOL Terminal Emulation Mode", st::MeOptions, 1, {"ANSI", "VT100"},
          {.Callback = 0x0342, .Gray = AmtOff, .DefaultOption = 0});
  F.Checkbox("Show Unconfigure ME Confirmation Prompt", st::MeOptions, 33, {.Gray = AmtOff});
  F.Checkbox("Verbose Boot Messages", st::MeOptions, 2, {.Gray = AmtOff});
  F.Checkbox("Watchdog Timer", st::MeOptions, 11, {.Gray = AmtOff});
  const std::vector<std::string_view> Minutes = {"5", "10", "15", "20", "25"};
  // Both watchdog times also need the timer checkbox in byte 11, and they share one list of
  // minutes.
  F.OneOf("    OS Watchdog Timer (min.)", st::MeOptions, 12, Minutes,
          {.Callback = 0x0346, .Gray = AmtOff || Me(11, 0), .DefaultOption = 0});
  F.OneOf("    BIOS Watchdog Timer (min.)", st::MeOptions, 13, Minutes,
          {.Callback = 0x0347, .Gray = AmtOff || Me(11, 0), .DefaultOption = 0});
  F.OneOf("CIRA Timeout (min.)", st::MeOptions, 19, {"1 min", "2 mins", "3 mins", "4 mins", "Never"},
          {.Callback = 0x0348, .Hide = F.Is(st::MeoptionsFactoryConfigFlags, 0, 0), .Gray = AmtOff,
           .DefaultOption = 0});
  F.EndForm();
}

void ChipsetAdvanced(Forms &F) {
  auto C = [&](uint16_t Byte, uint16_t V) { return F.Is(st::ChipsetAdvancedSetupoptions, Byte, V); };
  F.Form(32774, "Chipset Advanced Setup Options", false);
  F.Checkbox("Chipset Advanced Setup Options Active", st::ChipsetAdvancedSetupoptions, 1);
  // Greys the choices in the table below. The root port form does not test it; its questions
  // depend on each port's own enable byte.
  const Expr Inactive = C(1, 0);
  // One table row per question: prompt, byte offset in the store and options. The loop after the
  // table finds special cases by offset, so a changed offset has to be changed there too.
  struct Choice {
    const char *Prompt;
    uint16_t Byte;
    std::vector<std::string_view> Options;
  };
  const Choice Choices[] = {
      {"IGD Aperture Size", 2, {"128 MB", "256 MB", "512 MB", "1024 MB", "2048 MB", "4096 MB"}},
      {"Dynamic Video Memory Size", 3,
       {"32 MB", "64 MB", "128 MB", "224 MB", "256 MB", "288 MB", "320 MB", "352 MB", "384 MB", "416 MB", "448 MB",
        "512 MB", "1024 MB", "1536 MB"}},
      {"GTT Stolen Memory Size", 7, {"2 MB", "4 MB", "8 MB"}},
      {"MMIO Size", 9,
       {"Auto", "512 MB", "768 MB", "1024 MB", "1280 MB", "1536 MB", "1792 MB", "2048 MB", "2304 MB", "2560 MB",
        "2816 MB", "3072 MB"}},
      {"MMIO Size Decrease", 11, {"0 MB", "256 MB", "384 MB", "512 MB", "640 MB", "768 MB", "896 MB"}},
      {"DMI Max Link Speed", 13, {"Maximum Possible Link Speed", "GEN1 Speed", "GEN2 Speed", "GEN3 Speed"}},
      {"DMI Equalization Phase 2 Enable Control", 14, {"Disable Phase2", "Enable Phase2", "Auto"}},
      {"DMI Gen3 Equalization Phase3 Method", 15, {"Auto", "HwEq", "SwEq", "Static", "Disable"}},
      {"PEG0 ASPM", 16, {"Disable", "L0s Enable", "L1 Enable", "L0sL1 Enable", "Auto"}},
      {"PEG0 ASPM L0s advanced control", 17,
       {"Disable", "L0s Enable on RP", "L0s Enable on EP", "L0s Enable on RP & EP"}},
      {"PEG0 Max Link Speed", 18, {"Maximum Possible Link Speed", "GEN1 Speed", "GEN2 Speed", "GEN3 Speed"}},
      {"PEG0 PCIe Link Width Control", 19, {"Auto", "X1 Width", "X2 Width", "X4 Width", "X16 Width"}},
      {"PEG0 Power Down Unused Lanes", 20, {"Disable", "Auto"}},
      {"PEG0 GEN3 Equalization Phase 2 Enable Control", 21, {"Disable", "Enable", "Auto"}},
      {"PEG0 Gen3 Equalization Phase3 Method", 22, {"Auto", "HwEq", "SwEq", "Static", "Disable"}},
      {"PEG Gen3 Equalization Phase1 Static Presets", 23, {"Disable", "Enable"}},
      {"PEG PCIe Disable Spread Spectrum Clocking", 24, {"False", "True"}},
      {"DMI Link ASPM Control", 25, {"Disabled", "L1"}},
      {"PRMRR size with MMIO configuration", 26, {"32 MB", "64 MB", "128 MB"}},
      {"PPM Package C State Limit", 30,
       {"C0C1", "C2", "C3", "C6", "C7", "C7s", "C8", "C9", "C10", "Max", "CpuDefault", "Auto"}},
  };
  for (const Choice &Q : Choices) {
    Expr Gray = Inactive;
    // The size decrease is open only while the MMIO Size byte is 0. Picking any other value greys
    // it.
    if (Q.Byte == 11) Gray = Gray || !C(9, 0);
    // The L0s control needs PEG0 ASPM at exactly 1, so the other ASPM choices grey it.
    if (Q.Byte == 17) Gray = Gray || !C(16, 1);
    // This dependency lies in another store: byte 1 of SoftwareGuardTech must be 1.
    if (Q.Byte == 26) Gray = Gray || !F.Is(st::SoftwareGuardTech, 1, 1);
    F.OneOf(Q.Prompt, st::ChipsetAdvancedSetupoptions, Q.Byte, Q.Options, {.Gray = Gray});
  }
  F.Link("Configure PCIE Root Port", 34817);
  F.EndForm();

  F.Form(34817, "Configure PCIE Root Port", false);
  // Each setting has its own run of 24 bytes, starting at 31, 55, 79, 103 and 127. Port 3 (I = 2)
  // uses bytes 33, 57, 81, 105 and 129. The runs touch, so a 25th port would write into the next
  // setting's first byte.
  for (uint16_t I = 0; I < 24; ++I) {
    F.Subtitle("PCI Express Root Port " + std::to_string(I + 1));
    F.Checkbox("PCIE Port Enable", st::ChipsetAdvancedSetupoptions, uint16_t(31 + I));
    const Expr PortOff = C(uint16_t(31 + I), 0);
    F.Checkbox("CLKREQ Support", st::ChipsetAdvancedSetupoptions, uint16_t(55 + I), {.Gray = PortOff});
    F.OneOf("ASPM", st::ChipsetAdvancedSetupoptions, uint16_t(79 + I),
            {"ASPM Disable", "L0S Enable", "L1 Enable", "L0S L1 Enable", "ASPM Auto"}, {.Gray = PortOff});
    F.OneOf("L1 Substates", st::ChipsetAdvancedSetupoptions, uint16_t(103 + I),
            {"Disable", "L1_1", "L1_2", "L1_1_2 "}, {.Gray = PortOff});
    F.OneOf("GenSpeed", st::ChipsetAdvancedSetupoptions, uint16_t(127 + I), {"Auto", "Gen1", "Gen2", "Gen3"},
            {.Gray = PortOff});
  }
  // Byte 151 comes straight after the last root port run, which ends at 150. The prompt equals
  // that of byte 25 on the parent form, but the store byte is a different one.
  F.OneOf("DMI Link ASPM Control", st::ChipsetAdvancedSetupoptions, 151, {"Disable", "Enable"});
  // Software equalization coefficients (6-bit fields; the range is this form's choice).
  const uint16_t kCursorDefaults[5] = {6, 4, 8, 2, 10};
  // Cm values take offsets 152 to 160 and Cp values 162 to 170, two apart. K = 4 gives 160 and
  // 170; a sixth Cm at 162 would collide with the first Cp.
  for (uint16_t K = 0; K < 5; ++K) {
    const std::string Name = "PCIe Gen3 SW EQ Coeff" + std::to_string(K);
    F.Numeric(Name + " Cm", st::ChipsetAdvancedSetupoptions, uint16_t(152 + 2 * K),
              {.Default = kCursorDefaults[K], .Min = 0, .Max = 63});
    F.Numeric(Name + " Cp", st::ChipsetAdvancedSetupoptions, uint16_t(162 + 2 * K),
              {.Default = 2, .Min = 0, .Max = 63});
  }
  F.EndForm();
}

}  // namespace

void QxBuildForms(FormPackageBuilder &b) {
  Forms F(b);
  // The store list covers stores that only conditions read, such as PlatformSupport and
  // ExpansionSlotInfo, as well as those with questions. The id list at the end matches the nonzero
  // Callback values used in the forms one for one, so the two have to be changed together.
  F.FormSet(gSetupAdvancedFormsetGuid, "Advanced", gSetupFormsetClassGuid, SETUP_CLASS_ADVANCED,
            {&st::QX_SetupLanguage,
             &st::LegacyPortOptions,
             &st::QX_SecurityOptions,
             &st::QX_BootOptions,
             &st::QX_AudioAlert,
             &st::QX_LegacyBootOrder,
             &st::QX_UefiBootOrder,
             &st::QX_DeviceOptions,
             &st::HddOptions,
             &st::PlatformSupport,
             &st::SetupMiscMemFlags,
             &st::SecurtiyMemFlags,
             &st::SetupMemFlags,
             &st::FactoryConfigFlags,
             &st::UefiCAState,
             &st::DeviceGuardState,
             &st::UefiCaAllowDisable,
             &st::BiosPowerOn,
             &st::DustFilterSetup,
             &st::PlatformPortOptions,
             &st::PlatfromMiscDeviceConfigurations,
             &st::PlatfromMiscBuiltInDeviceOptions,
             &st::PlatfromMiscBootOptions,
             &st::QX_GraphicsConfiguration,
             &st::AfterPowerLoss,
             &st::ConfigChangePrompt,
             &st::CpuPwrMgmt,
             &st::S5MaxPowerSavings,
             &st::DeepS3,
             &st::DeepS3Support,
             &st::SataPowerManagement,
             &st::PciePwrMgmt,
             &st::PwrOnFromKBPort,
             &st::UniqueSleepStateBlinkRatesOptions,
             &st::PromptRaidOROM,
             &st::IntelOptaneOptions,
             &st::IntelOptaneOptionsImplemented,
             &st::IntelTechnologiesOptions,
             &st::TpmOptions,
             &st::ExpansionSlotConfig,
             &st::ExpansionSlotInfo,
             &st::SerrDisableOptions,
             &st::PowerButtonOverrideConfig,
             &st::FusionDriverSetup,
             &st::LockLegacyResources,
             &st::SataPortConfig,
             &st::SataPortImplemented,
             &st::ExUsbPortConfig2,
             &st::ExUsbPortImplementation2,
             &st::MediaCardReaderConfig,
             &st::MediaCardReaderImplemented,
             &st::IgdPolicy2Setup,
             &st::UmaVideoMemory,
             &st::SystemAudioDevice,
             &st::SystemAudioInfo,
             &st::IncreaseIdleFanSpeed,
             &st::InternalUSBPortConfig,
             &st::InternalUSBImplement,
             &st::MeoptionsFactoryConfigFlags,
             &st::MeOptions,
             &st::ChipsetAdvancedSetupoptions,
             &st::SoftwareGuardTech,
             &st::QX_UsbControlOptions,
             &st::QX_UsbTypeCController,
             &st::QX_UsbTypeCCount},
            {0x000E, 0x0016, 0x006E, 0x0341, 0x0342, 0x0346, 0x0347, 0x0348, 0x201A, 0x201B, 0x3001, 0x3002, 0x3003,
             0x3004, 0x3005, 0x3010, 0x3019, 0x8700, 0x8705, 0x8706, 0x8800, 0x8802, 0xA0A0});
  // One outside handler serves the x16 slot from whichever line shows it.
  b.AllowRepeatedQuestionId(0x8700);
  // These calls name bytes that conditions test but that have no visible question in these forms,
  // and they come before the first form so that the conditions can refer to them. A condition on a
  // further byte of this kind needs its byte added here.
  F.Hidden(st::SetupMiscMemFlags, {0, 1, 2, 4});
  F.Hidden(st::SoftwareGuardTech, {1});
  F.Hidden(st::MeoptionsFactoryConfigFlags, {0});
  F.Hidden(st::MeOptions, {0, 3});
  F.Hidden(st::DeepS3Support, {0});
  F.Hidden(st::QX_SecurityOptions, {7, 8, 9});
  F.Hidden(st::QX_UsbTypeCController, {0});
  F.Hidden(st::QX_UsbTypeCCount, {0});
  // Twelve PlatformSupport bytes are used as conditions. Bytes 32 and 37 are the two that change
  // again at the end of DXE.
  F.Hidden(st::PlatformSupport, {7, 17, 18, 19, 20, 21, 22, 23, 31, 32, 36, 37});
  F.Hidden(st::MediaCardReaderImplemented, {0});
  F.Hidden(st::ExUsbPortImplementation2,
           {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21});
  F.Hidden(st::SataPortImplemented, {0, 1, 2, 3, 4, 5, 6});
  F.Hidden(st::InternalUSBImplement, {0});
  F.Hidden(st::ExpansionSlotInfo, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  F.Hidden(st::SystemAudioInfo, {0, 1, 2, 3});
  F.Hidden(st::UmaVideoMemory, {1, 2});
  F.Hidden(st::IgdPolicy2Setup, {1, 2, 3, 4, 5, 6});
  F.Hidden(st::SerrDisableOptions, {0});
  F.Hidden(st::IntelTechnologiesOptions, {2, 3, 4, 5, 7, 9, 11});
  F.Hidden(st::IntelOptaneOptionsImplemented, {0});
  F.Hidden(st::HddOptions, {0});
  F.Hidden(st::QX_AudioAlert, {1});
  F.Hidden(st::SecurtiyMemFlags, {6, 7, 8});
  F.Hidden(st::UefiCaAllowDisable, {0});
  F.Hidden(st::ChipsetAdvancedSetupoptions, {0});
  F.Hidden(st::QX_GraphicsConfiguration, {0});
  // Callback questions whose bytes conditions name before them.
  F.Bind(st::SecurtiyMemFlags, 3, 0x201A);
  // The import checkbox tests bytes 3 and 5 before their own checkboxes are declared, so both ids
  // are fixed in advance. Byte 4 needs no such call, because its question comes first.
  F.Bind(st::SecurtiyMemFlags, 5, 0x201B);
  // The System Options form tests this byte for its processor questions, long before Power
  // Management declares the deep sleep question.
  F.Bind(st::DeepS3, 0, 0x8800);
  // Needed for the "After Power Loss" pair in Boot Options, which comes ahead of the question with
  // this id.
  F.Bind(st::PwrOnFromKBPort, 0, 0x8706);

  MainForm(F);
  DisplayLanguage(F);
  SecureBoot(F);
  BootOptions(F);
  SystemOptions(F);
  BuiltInDevices(F);
  PortOptions(F);

  F.Form(8, "Option ROM Launch Policy");
  // A new launch policy needs a full boot to take effect: its handler (0x3001)
  // clears the fast-boot bit as soon as a policy is chosen, in either front end.
  F.OneOf("Configure Option ROM Launch Policy", st::QX_DeviceOptions, 3,
          {"All Legacy", "All UEFI", "All UEFI Except Video"},
          {.Callback = 0x3001, .Gray = F.Is(st::QX_SecurityOptions, 7, 0), .DefaultOption = 0, .Interactive = true});
  F.EndForm();

  // Holds text only and changes no store. The main menu hides its link when the configuration byte
  // is 0 or 1.
  F.Form(9, "Graphics Configuration");
  F.Subtitle("Graphics Configuration");
  F.Text("The graphics adapters of this system are configured automatically.");
  F.EndForm();

  PowerManagement(F);
  RemoteManagement(F);
  ChipsetAdvanced(F);

  F.Form(12, "Scheduled Power-On");
  static const char *const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // The days take bytes 0 to 6 in this order, Sunday first, so the order of the names fixes what
  // each byte means. The hour follows at byte 7 and the minute at byte 9.
  for (uint16_t D = 0; D < 7; ++D) F.Checkbox(kDays[D], st::BiosPowerOn, D);
  F.Numeric("Hour", st::BiosPowerOn, 7, {.Default = 0, .Min = 0, .Max = 23});
  F.Numeric("Minute", st::BiosPowerOn, 9, {.Default = 0, .Min = 0, .Max = 59});
  // Comes after the last condition has been built, and still inside the final form, before that
  // form and the form set are closed.
  F.EndHidden();
  F.EndForm();
  F.EndFormSet();
}
