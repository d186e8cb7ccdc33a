/** @file
  Dependency expressions of modules and the dispatch rounds of the PEI, DXE
  and SMM cores.

  An expression is written as text in a module's descriptor:

    expression := term { OR term }
    term       := factor { AND factor }
    factor     := NOT factor | TRUE | FALSE | <GUID name> | ( expression )
    ordering   := BEFORE <module> | AFTER <module>     (the whole expression)

  GUID names are the `g...Guid` variables of the shared headers; the build
  collects them into one table (GuidByName), so no value is written twice.
  BEFORE and AFTER name a module by its name or its file GUID and stand alone,
  as in PI: such a module runs right before, or right after, its target.

  A core dispatches in rounds: every module whose expression holds runs;
  after a round in which anything ran the rest are evaluated again; the
  rounds stop when one runs nothing. What never ran is reported with the part
  of its expression that is still false.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Host {

// The GUID variable of that name in the shared headers, or NULL.
const EFI_GUID *GuidByName(std::string_view Name);
// The name of a GUID in the shared headers ("" when it has none).
std::string GuidName(const EFI_GUID &Guid);

class Depex {
 public:
  enum class Ordering { None, Before, After };

  // TRUE: a module without an expression runs in the first round.
  Depex();
  // nullopt (and the reason in Error) for a syntax error or an unknown name.
  // An empty or blank text is TRUE.
  static std::optional<Depex> Parse(std::string_view Text, std::string *Error = nullptr);

  // Where a GUID is looked up: the PPI database, the protocol database(s).
  using Installed = std::function<bool(const EFI_GUID &)>;
  bool Evaluate(const Installed &IsInstalled) const;
  // The part that is false now, in the expression's own words ("" when true).
  // For BEFORE and AFTER, the expression itself.
  std::string Unmet(const Installed &IsInstalled) const;

  Ordering Order() const { return mOrder; }
  // The module named by BEFORE or AFTER (a name or a file GUID in text).
  const std::string &OrderTarget() const { return mTarget; }
  // The expression as written (whitespace normalized); "TRUE" for the default.
  std::string Text() const;

 private:
  struct Node {
    enum Kind { True, False, Guid, And, Or, Not } Type;
    EFI_GUID Value{};
    std::string Name;
    int Left = -1;
    int Right = -1;
  };
  friend class DepexParser;
  bool Eval(int Index, const Installed &IsInstalled) const;
  std::string Print(int Index, int ParentPrecedence) const;
  std::string UnmetOf(int Index, const Installed &IsInstalled, int ParentPrecedence) const;

  std::vector<Node> mNodes;
  int mRoot = -1;
  Ordering mOrder = Ordering::None;
  std::string mTarget;
};

// A module a core has yet to dispatch.
struct DepexCandidate {
  std::string Name;
  EFI_GUID FileGuid{};
  Depex Expression;
  bool Ran = false;
};

// How a round picks its modules. PEI evaluates each module in turn, so one
// sees what the modules before it in the same round installed; DXE and SMM
// first schedule every module whose expression holds, then run them.
enum class RoundStyle { EvaluateEach, ScheduleThenRun };

// Runs the candidates that have not run yet, in rounds, in list order within
// a round; a module with BEFORE or AFTER runs next to its target. Run is
// called once per module (Ran is set first). Returns how many ran.
size_t DispatchInRounds(const std::vector<DepexCandidate *> &Candidates, RoundStyle Style,
                        const Depex::Installed &IsInstalled, const std::function<void(DepexCandidate &)> &Run);

// A module that never ran and why: the unmet part of its expression.
struct NotDispatched {
  std::string Name;
  std::string Unmet;
};
std::vector<NotDispatched> NeverDispatched(const std::vector<DepexCandidate *> &Candidates,
                                           const Depex::Installed &IsInstalled);

}  // namespace Host
