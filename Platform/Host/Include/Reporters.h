/** @file
  What the machine's models and stand-ins report and write for themselves:
  each registers its section of a boot's summary and its writes before the
  first boot where it is installed, so the simulator only runs the boots and
  asks the registry, in order, for what to write and show.
**/
#pragma once
#include <climits>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace Host {

class Machine;

// Where a registered section stands in a boot's summary. Those below
// kDxePhase report at the end of PEI (every boot) and stand after the HOBs;
// the others report at the end of the DXE phase, below kProtocols after the
// root SMI handlers, from kProtocols after the boot-device selection's
// outcome (then the screens).
namespace SummaryOrder {
inline constexpr unsigned kSavedState = 1;
inline constexpr unsigned kSystemAgent = 10;
inline constexpr unsigned kMemory = 20;
inline constexpr unsigned kDxePhase = 100;
inline constexpr unsigned kSmmCpus = 100;
inline constexpr unsigned kSettings = 200;
inline constexpr unsigned kUsbcPd = 300;
inline constexpr unsigned kProtocols = 400;
inline constexpr unsigned kBootFlow = 400;
inline constexpr unsigned kPostMessages = 450;
inline constexpr unsigned kHardwareWarnings = 600;
inline constexpr unsigned kSetupForms = 650;
inline constexpr unsigned kSecureErase = 700;
inline constexpr unsigned kDrivePassword = 800;
}  // namespace SummaryOrder

// Where a registered write stands among the writes before the first boot.
namespace PreBootOrder {
inline constexpr unsigned kPlatformPcds = 100;
inline constexpr unsigned kFactoryData = 200;
inline constexpr unsigned kPlatformSetup = 300;
inline constexpr unsigned kBoardSettings = 400;
inline constexpr unsigned kUsbcVariables = 500;
inline constexpr unsigned kSecureEraseLog = 600;
}  // namespace PreBootOrder

// The lines one section adds to a boot's summary, each as the summary shows
// it (the section writes its own heading and indentation).
class SummaryWriter {
 public:
  explicit SummaryWriter(size_t PostCodeStart) : mPostCodeStart(PostCodeStart) {}
  void Line(const std::string &Text) {
    mText += Text;
    mText += '\n';
  }
  const std::string &Text() const { return mText; }
  // The first of this boot's post codes in the machine's post-code log.
  size_t PostCodeStart() const { return mPostCodeStart; }

 private:
  size_t mPostCodeStart;
  std::string mText;
};

// A section as one boot reported it.
struct ReportedSection {
  unsigned Order = 0;
  std::string Name;
  std::string Text;
};

class Reporters {
 public:
  using SectionWriter = std::function<void(SummaryWriter &)>;
  using PreBootWriter = std::function<void(Machine &)>;

  // A section of the summary: Write runs at the end of every PEI or DXE
  // phase (by its order, SummaryOrder::kDxePhase) and adds nothing when it
  // has nothing to show. A second section of the same
  // name replaces the first.
  void AddSection(unsigned Order, std::string Name, SectionWriter Write);
  void RemoveSection(const std::string &Name);
  // A write before the first boot (after a saved state is loaded); one of
  // the same name replaces the earlier one.
  void AddPreBootWrite(unsigned Order, std::string Name, PreBootWriter Write);

  // The lines of every registered section with an order in [From, To) for
  // this boot, in order; sections that wrote nothing are left out.
  std::vector<ReportedSection> Collect(size_t PostCodeStart, unsigned From = 0, unsigned To = UINT_MAX) const;
  void RunPreBootWrites(Machine &M) const;
  void Clear();

 private:
  struct Section {
    unsigned Order;
    std::string Name;
    SectionWriter Write;
  };
  struct PreBoot {
    unsigned Order;
    std::string Name;
    PreBootWriter Write;
  };
  std::vector<Section> mSections;
  std::vector<PreBoot> mPreBoot;
};

// The registry of the machine of the moment (emptied when a new machine is made).
Reporters &MachineReporters();

}  // namespace Host
