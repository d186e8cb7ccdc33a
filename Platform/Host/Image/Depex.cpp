/** @file
  Dependency expressions: parsing, evaluation, the unmet part, and the
  dispatch rounds the cores share.
**/
#include <Depex.h>
#include <Image.h>

#include "GuidNames.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

namespace Host {

// Parses dependency expressions into a tree of nodes, evaluates them against a caller's test for
// installed GUIDs, prints them or their unmet part, and runs modules in the order they allow.
// Depex::Parse has DepexParser fill the node vector, in which children are named by index and -1
// means none. A BEFORE or AFTER expression has no tree, only an order and a target, so the public
// methods look at mOrder before they touch mRoot. DispatchInRounds repeats until a round runs
// nothing, and NeverDispatched then reports the modules left over.
const EFI_GUID *GuidByName(std::string_view Name) {
  for (size_t Index = 0; Index < kGuidNameCount; ++Index) {
    if (Name == kGuidNames[Index].Name) return kGuidNames[Index].Guid;
  }
  return nullptr;
}

// Several names may stand for one GUID: the first in the table wins. A GUID without a name gives
// an empty string.
std::string GuidName(const EFI_GUID &Guid) {
  for (size_t Index = 0; Index < kGuidNameCount; ++Index) {
    if (SameGuid(*kGuidNames[Index].Guid, Guid)) return kGuidNames[Index].Name;
  }
  return {};
}

namespace {

// Binding strength, for printing with the fewest parentheses.
constexpr int kOrPrecedence = 1;
// A higher number binds tighter. Print and UnmetOf add parentheses when an operator's number is
// below that of its surroundings.
constexpr int kAndPrecedence = 2;
constexpr int kNotPrecedence = 3;

// Digits and hyphens count, so a GUID written out is one word and can be the target of BEFORE or
// AFTER. The cast is needed because isalnum is undefined for negative values.
bool IsWordChar(char C) { return std::isalnum(static_cast<unsigned char>(C)) || C == '_' || C == '-'; }

}  // namespace

// A recursive descent parser with one token of lookahead: mToken is the token not yet consumed,
// and each parse method leaves it on the first token after its part. The methods return a node
// index, or -1 once Error is set. Text is only viewed, so it must outlive the parser.
class DepexParser {
 public:
  DepexParser(std::string_view Text, Depex &Out) : mText(Text), mOut(Out) { Next(); }

  bool Run(std::string &Error) {
    if (mToken.empty()) {  // blank: TRUE
      mOut.mRoot = Add({Depex::Node::True, {}, {}, -1, -1});
      return true;
    }
    // This form returns without setting mRoot, so the tree stays empty and must not be evaluated.
    if (mToken == "BEFORE" || mToken == "AFTER") {
      mOut.mOrder = mToken == "BEFORE" ? Depex::Ordering::Before : Depex::Ordering::After;
      Next();
      if (mToken.empty() || !IsWordChar(mToken[0]) || IsKeyword(mToken)) return Fail(Error, "a module after BEFORE/AFTER");
      mOut.mTarget = mToken;
      Next();
      if (!mToken.empty()) return Fail(Error, "nothing after BEFORE/AFTER <module>");
      return true;
    }
    int Root = ParseOr(Error);
    if (Root < 0) return false;
    // ParseOr stops at the first token it cannot use. Keywords are case-sensitive, so a lower-case
    // "and" after a name ends up here.
    if (!mToken.empty()) return Fail(Error, "an operator or the end");
    mOut.mRoot = Root;
    return true;
  }

 private:
  static bool IsKeyword(const std::string &Word) {
    return Word == "AND" || Word == "OR" || Word == "NOT" || Word == "TRUE" || Word == "FALSE" ||
           Word == "BEFORE" || Word == "AFTER";
  }

  // An empty mToken means the end of the text. mTokenAt keeps where the token starts, for the
  // column in error messages.
  void Next() {
    while (mPos < mText.size() && std::isspace(static_cast<unsigned char>(mText[mPos]))) ++mPos;
    mTokenAt = mPos;
    if (mPos >= mText.size()) {
      mToken.clear();
      return;
    }
    if (mText[mPos] == '(' || mText[mPos] == ')') {
      mToken = std::string(1, mText[mPos++]);
      return;
    }
    size_t Begin = mPos;
    while (mPos < mText.size() && IsWordChar(mText[mPos])) ++mPos;
    if (mPos == Begin) ++mPos;  // a character no word holds: a token of its own, refused later
    mToken = std::string(mText.substr(Begin, mPos - Begin));
  }

  // Returns false for Run. The methods that return an index must add ", -1" after the call, since
  // false would convert to 0, a valid node index. For "X AND" with a known X the message names the
  // end, column 6.
  bool Fail(std::string &Error, const char *Expected) {
    Error = "expected " + std::string(Expected) + " at " +
            (mToken.empty() ? std::string("the end") : "'" + mToken + "'") + " (column " +
            std::to_string(mTokenAt + 1) + ")";
    return false;
  }

  // Children are added before their parent, so the root of a parsed tree is the last node.
  int Add(Depex::Node Node) {
    mOut.mNodes.push_back(std::move(Node));
    return static_cast<int>(mOut.mNodes.size()) - 1;
  }

  // OR is the outermost level and takes whole AND chains as operands: A OR B AND C becomes A OR (B
  // AND C). The loop makes chains lean left, so A OR B OR C is (A OR B) OR C.
  int ParseOr(std::string &Error) {
    int Left = ParseAnd(Error);
    while (Left >= 0 && mToken == "OR") {
      Next();
      int Right = ParseAnd(Error);
      if (Right < 0) return -1;
      Left = Add({Depex::Node::Or, {}, {}, Left, Right});
    }
    return Left;
  }

  int ParseAnd(std::string &Error) {
    int Left = ParseUnary(Error);
    while (Left >= 0 && mToken == "AND") {
      Next();
      int Right = ParseUnary(Error);
      if (Right < 0) return -1;
      Left = Add({Depex::Node::And, {}, {}, Left, Right});
    }
    return Left;
  }

  int ParseUnary(std::string &Error) {
    // Bounded nesting: a descriptor is outside input to the simulator.
    if (++mDepth > 64) return Fail(Error, "less nesting"), -1;
    int Result = ParseUnaryInner(Error);
    // Counts nesting, not length: in A AND B AND C each operand returns to depth 0 before the next
    // begins. Both NOT and a parenthesis add a level.
    --mDepth;
    return Result;
  }

  int ParseUnaryInner(std::string &Error) {
    if (mToken == "NOT") {
      Next();
      // The operand is a unary, not an AND chain, so NOT A AND B means (NOT A) AND B.
      int Operand = ParseUnary(Error);
      if (Operand < 0) return -1;
      return Add({Depex::Node::Not, {}, {}, Operand, -1});
    }
    if (mToken == "(") {
      Next();
      int Inner = ParseOr(Error);
      if (Inner < 0) return -1;
      if (mToken != ")") return Fail(Error, "')'"), -1;
      Next();
      return Inner;
    }
    if (mToken == "TRUE" || mToken == "FALSE") {
      int Node = Add({mToken == "TRUE" ? Depex::Node::True : Depex::Node::False, {}, {}, -1, -1});
      Next();
      return Node;
    }
    if (mToken == "BEFORE" || mToken == "AFTER") {
      Error = mToken + " stands alone: it is the whole expression";
      return -1;
    }
    if (mToken.empty() || !IsWordChar(mToken[0]) || IsKeyword(mToken)) return Fail(Error, "a GUID name"), -1;
    // The name is resolved while parsing, so a misspelt one fails here instead of waiting forever
    // for a GUID.
    const EFI_GUID *Guid = GuidByName(mToken);
    if (Guid == nullptr) {
      Error = "unknown GUID name " + mToken;
      return -1;
    }
    int Node = Add({Depex::Node::Guid, *Guid, mToken, -1, -1});
    Next();
    return Node;
  }

  std::string_view mText;
  Depex &mOut;
  size_t mPos = 0;
  size_t mTokenAt = 0;
  std::string mToken;
  int mDepth = 0;
};

// A default expression is TRUE, so a module without one is ready in the first round.
Depex::Depex() {
  mNodes.push_back({Node::True, {}, {}, -1, -1});
  mRoot = 0;
}

std::optional<Depex> Depex::Parse(std::string_view Text, std::string *Error) {
  Depex Result;
  // Drops the default TRUE node, so that the parser's indices start from an empty vector.
  Result.mNodes.clear();
  Result.mRoot = -1;
  std::string Reason;
  DepexParser Parser(Text, Result);
  if (!Parser.Run(Reason)) {
    if (Error) *Error = Reason;
    return std::nullopt;
  }
  return Result;
}

// AND and OR stop at the first operand that decides, so IsInstalled may not be asked about every
// GUID.
bool Depex::Eval(int Index, const Installed &IsInstalled) const {
  const Node &N = mNodes[Index];
  switch (N.Type) {
    case Node::True: return true;
    case Node::False: return false;
    case Node::Guid: return IsInstalled(N.Value);
    case Node::And: return Eval(N.Left, IsInstalled) && Eval(N.Right, IsInstalled);
    case Node::Or: return Eval(N.Left, IsInstalled) || Eval(N.Right, IsInstalled);
    case Node::Not: return !Eval(N.Left, IsInstalled);
  }
  return false;
}

bool Depex::Evaluate(const Installed &IsInstalled) const {
  // BEFORE and AFTER are never true on their own: their target decides.
  if (mOrder != Ordering::None) return false;
  return Eval(mRoot, IsInstalled);
}

std::string Depex::Print(int Index, int ParentPrecedence) const {
  const Node &N = mNodes[Index];
  switch (N.Type) {
    case Node::True: return "TRUE";
    case Node::False: return "FALSE";
    case Node::Guid: return N.Name;
    case Node::Not: return "NOT " + Print(N.Left, kNotPrecedence);
    case Node::And:
    case Node::Or: {
      int Own = N.Type == Node::And ? kAndPrecedence : kOrPrecedence;
      // The right side is printed one level tighter to keep the tree's shape: A AND (B AND C)
      // keeps its parentheses, while (A AND B) AND C prints as A AND B AND C.
      std::string Text = Print(N.Left, Own) + (N.Type == Node::And ? " AND " : " OR ") + Print(N.Right, Own + 1);
      return Own < ParentPrecedence ? "(" + Text + ")" : Text;
    }
  }
  return {};
}

// Gives an empty string for a part that holds, which is how the AND case recognises an operand to
// leave out.
std::string Depex::UnmetOf(int Index, const Installed &IsInstalled, int ParentPrecedence) const {
  if (Eval(Index, IsInstalled)) return {};
  const Node &N = mNodes[Index];
  if (N.Type == Node::And) {
    // Only the operands that are still false.
    std::string Left = UnmetOf(N.Left, IsInstalled, kAndPrecedence);
    std::string Right = UnmetOf(N.Right, IsInstalled, kAndPrecedence);
    // With one operand left there is no AND around it any more, so it is printed again for the
    // outer context: A AND (B OR C) with A installed gives B OR C, without parentheses.
    if (Left.empty()) return UnmetOf(N.Right, IsInstalled, ParentPrecedence);
    if (Right.empty()) return UnmetOf(N.Left, IsInstalled, ParentPrecedence);
    std::string Text = Left + " AND " + Right;
    return kAndPrecedence < ParentPrecedence ? "(" + Text + ")" : Text;
  }
  if (N.Type == Node::Or) {
    // Every operand is false: any one of them would do.
    std::string Text = UnmetOf(N.Left, IsInstalled, kOrPrecedence) + " OR " + UnmetOf(N.Right, IsInstalled, kOrPrecedence + 1);
    return kOrPrecedence < ParentPrecedence ? "(" + Text + ")" : Text;
  }
  // A false NOT is printed whole, since what it waits for is the absence of its operand.
  return Print(Index, ParentPrecedence);
}

std::string Depex::Unmet(const Installed &IsInstalled) const {
  // An ordering has no operands to narrow down, so it is reported in full.
  if (mOrder != Ordering::None) return Text();
  return UnmetOf(mRoot, IsInstalled, 0);
}

std::string Depex::Text() const {
  if (mOrder == Ordering::Before) return "BEFORE " + mTarget;
  if (mOrder == Ordering::After) return "AFTER " + mTarget;
  return Print(mRoot, 0);
}

namespace {

// A target may be a module's name, matched exactly, or its file GUID as text, in either case of
// letters.
bool Names(const DepexCandidate &Module, const std::string &Target) {
  return Module.Name == Target || strcasecmp(FormatGuid(Module.FileGuid).c_str(), Target.c_str()) == 0;
}

// Runs Module with the pending modules ordered BEFORE it first and those
// ordered AFTER it next (each of them with its own BEFORE and AFTER modules).
void RunWithOrdering(DepexCandidate &Module, const std::vector<DepexCandidate *> &Candidates,
                     const std::function<void(DepexCandidate &)> &Run, size_t &Count) {
  for (DepexCandidate *Other : Candidates) {
    if (!Other->Ran && Other->Expression.Order() == Depex::Ordering::Before &&
        Names(Module, Other->Expression.OrderTarget())) {
      RunWithOrdering(*Other, Candidates, Run, Count);
    }
  }
  if (Module.Ran) return;  // a cycle of BEFORE modules came back to it
  // Set before Run, so the module already counts as run while its own code executes and when the
  // AFTER modules are searched.
  Module.Ran = true;
  ++Count;
  Run(Module);
  for (DepexCandidate *Other : Candidates) {
    if (!Other->Ran && Other->Expression.Order() == Depex::Ordering::After &&
        Names(Module, Other->Expression.OrderTarget())) {
      RunWithOrdering(*Other, Candidates, Run, Count);
    }
  }
}

}  // namespace

// With EvaluateEach a module sees what earlier ones in the same round installed. If A installs the
// GUID that B waits for and stands before it, both run in one round; with the other style B waits
// for the second.
size_t DispatchInRounds(const std::vector<DepexCandidate *> &Candidates, RoundStyle Style,
                        const Depex::Installed &IsInstalled, const std::function<void(DepexCandidate &)> &Run) {
  size_t Count = 0;
  for (bool Progress = true; Progress;) {
    Progress = false;
    if (Style == RoundStyle::EvaluateEach) {
      for (DepexCandidate *Module : Candidates) {
        if (Module->Ran || !Module->Expression.Evaluate(IsInstalled)) continue;
        RunWithOrdering(*Module, Candidates, Run, Count);
        Progress = true;
      }
    } else {
      // The whole list is judged before any of it runs, and the expressions are not asked again,
      // so a NOT that turns false during the round does not hold its module back.
      std::vector<DepexCandidate *> Scheduled;
      for (DepexCandidate *Module : Candidates) {
        if (!Module->Ran && Module->Expression.Evaluate(IsInstalled)) Scheduled.push_back(Module);
      }
      for (DepexCandidate *Module : Scheduled) {
        if (Module->Ran) continue;
        RunWithOrdering(*Module, Candidates, Run, Count);
        Progress = true;
      }
    }
  }
  return Count;
}

// The reasons reflect what is installed at the time of this call; an empty one means that the
// expression holds by now.
std::vector<NotDispatched> NeverDispatched(const std::vector<DepexCandidate *> &Candidates,
                                           const Depex::Installed &IsInstalled) {
  std::vector<NotDispatched> Result;
  for (const DepexCandidate *Module : Candidates) {
    if (!Module->Ran) Result.push_back({Module->Name, Module->Expression.Unmet(IsInstalled)});
  }
  return Result;
}

}  // namespace Host
