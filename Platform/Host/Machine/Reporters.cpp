/** @file
  The registry of summary sections and pre-boot writes.
**/
#include <Reporters.h>

#include <algorithm>

namespace Host {

namespace {

// Names are unique within a list: an entry whose name is already present replaces the old one,
// even when its order differs.
template <typename Entry>
void Insert(std::vector<Entry> &List, Entry Item) {
  // Erasing comes before the search because it shifts elements and would invalidate the insert
  // position. A re-registered name therefore loses its old place and goes behind others of equal
  // order.
  List.erase(std::remove_if(List.begin(), List.end(), [&](const Entry &E) { return E.Name == Item.Name; }),
             List.end());
  // Stable among equal keys: the earlier registration first.
  auto At = std::upper_bound(List.begin(), List.end(), Item.Order,
                             [](unsigned Order, const Entry &E) { return Order < E.Order; });
  List.insert(At, std::move(Item));
}

}  // namespace

void Reporters::AddSection(unsigned Order, std::string Name, SectionWriter Write) {
  Insert(mSections, Section{Order, std::move(Name), std::move(Write)});
}

// An unknown name leaves the list unchanged.
void Reporters::RemoveSection(const std::string &Name) {
  mSections.erase(std::remove_if(mSections.begin(), mSections.end(), [&](const Section &S) { return S.Name == Name; }),
                  mSections.end());
}

void Reporters::AddPreBootWrite(unsigned Order, std::string Name, PreBootWriter Write) {
  Insert(mPreBoot, PreBoot{Order, std::move(Name), std::move(Write)});
}

std::vector<ReportedSection> Reporters::Collect(size_t PostCodeStart, unsigned From, unsigned To) const {
  std::vector<ReportedSection> Reported;
  // A copy: a section may register or remove others while it writes.
  const std::vector<Section> Sections = mSections;
  for (const Section &S : Sections) {
    // The range is half-open: with From 10 and To 20, order 10 is written and order 20 is not, so
    // adjacent ranges never report a section twice.
    if (S.Order < From || S.Order >= To) continue;
    SummaryWriter Writer(PostCodeStart);
    S.Write(Writer);
    if (!Writer.Text().empty()) Reported.push_back({S.Order, S.Name, Writer.Text()});
  }
  return Reported;
}

// Runs in ascending order over a copy, so a writer that changes the registry affects only later
// runs.
void Reporters::RunPreBootWrites(Machine &M) const {
  const std::vector<PreBoot> Writes = mPreBoot;
  for (const PreBoot &W : Writes) W.Write(M);
}

void Reporters::Clear() {
  mSections.clear();
  mPreBoot.clear();
}

// Built on the first call, so static initializers elsewhere can register already.
Reporters &MachineReporters() {
  static Reporters Registry;
  return Registry;
}

}  // namespace Host
