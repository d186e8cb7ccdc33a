/*
 * Turns source text into a flat token list and searches it for the EFI_GUID number pattern,
 * without parsing the language or expanding macros. Tokenize drops white space, comments and
 * literals and gives numbers their values, so layout and number spelling do not affect a match.
 * FindGuidDefinitions then tries MatchGuid at each token and, after a match, looks backwards for a
 * name. FormatGuid stands apart and turns a value into text for reports. Nothing is kept between
 * calls.
 */
#include "GuidScan.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <cstdio>

namespace SourceRules {

namespace {

// Value has a meaning only for a Number, whose Text keeps the source spelling. A Punct holds
// exactly one character.
struct Token {
  enum Kind { Number, Identifier, Punct } K;
  std::string Text;
  uint64_t Value = 0;
  unsigned Line;
};

std::vector<Token> Tokenize(const std::string &S) {
  std::vector<Token> Tokens;
  unsigned Line = 1;
  size_t I = 0;
  const size_t N = S.size();
  while (I < N) {
    char C = S[I];
    if (C == '\n') { Line++; I++; continue; }
    if (std::isspace(static_cast<unsigned char>(C))) { I++; continue; }
    if (C == '/' && I + 1 < N && S[I + 1] == '/') {
      while (I < N && S[I] != '\n') I++;
      continue;
    }
    if (C == '/' && I + 1 < N && S[I + 1] == '*') {
      I += 2;
      while (I + 1 < N && !(S[I] == '*' && S[I + 1] == '/')) { if (S[I] == '\n') Line++; I++; }
      I += 2;
      continue;
    }
    if (C == '"' || C == '\'') {
      // A raw string literal ends at its own delimiter.
      if (C == '"' && I > 0 && S[I - 1] == 'R') {
        // The end mark is built from the characters between the quote and the parenthesis, so
        // quotes inside the body do not end the literal. The R before it has already become an
        // Identifier token. Without an end mark the rest of the source is dropped.
        size_t Open = S.find('(', I);
        std::string End = ")" + S.substr(I + 1, Open - I - 1) + "\"";
        size_t Close = S.find(End, Open);
        for (size_t J = I; J < std::min(Close, N); J++) if (S[J] == '\n') Line++;
        I = Close == std::string::npos ? N : Close + End.size();
        continue;
      }
      I++;
      while (I < N && S[I] != C) { if (S[I] == '\\') I++; else if (S[I] == '\n') Line++; I++; }
      I++;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(C))) {
      size_t Start = I;
      while (I < N && (std::isalnum(static_cast<unsigned char>(S[I])) || S[I] == '\'')) I++;
      std::string Text = S.substr(Start, I - Start);
      // Separators and suffixes go before the conversion, so 1'000u becomes 1000. Base 0 lets the
      // prefix decide: 0x10 is 16 and 010 is 8.
      std::string Digits;
      for (char D : Text) if (D != '\'') Digits += D;
      while (!Digits.empty() && std::strchr("uUlL", Digits.back())) Digits.pop_back();
      Token T{Token::Number, Text, 0, Line};
      T.Value = std::strtoull(Digits.c_str(), nullptr, 0);
      Tokens.push_back(T);
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(C)) || C == '_') {
      size_t Start = I;
      while (I < N && (std::isalnum(static_cast<unsigned char>(S[I])) || S[I] == '_')) I++;
      Tokens.push_back({Token::Identifier, S.substr(Start, I - Start), 0, Line});
      continue;
    }
    Tokens.push_back({Token::Punct, std::string(1, C), 0, Line});
    I++;
  }
  return Tokens;
}

// An index past the end answers false. That also covers I - 1 with I = 0, which wraps to the
// largest size_t, so callers need no check of their own.
bool IsPunct(const std::vector<Token> &T, size_t I, char C) {
  return I < T.size() && T[I].K == Token::Punct && T[I].Text[0] == C;
}
bool IsNumber(const std::vector<Token> &T, size_t I) { return I < T.size() && T[I].K == Token::Number; }

// The EFI_GUID shape starting at I: N , N , N , { N , N , N , N , N , N , N , N }.
bool MatchGuid(const std::vector<Token> &T, size_t I, std::array<uint64_t, 11> *Value) {
  // With I = 0 the three fields are tokens 0, 2 and 4, the inner brace is 6, the bytes are 7 to 21
  // in steps of two, and the closing brace is 22. Value is filled on the way, so after a false
  // return it may hold part of a GUID.
  size_t P = I;
  for (int Field = 0; Field < 3; Field++) {
    if (!IsNumber(T, P)) return false;
    (*Value)[Field] = T[P].Value;
    if (!IsPunct(T, P + 1, ',')) return false;
    P += 2;
  }
  if (!IsPunct(T, P, '{')) return false;
  P++;
  for (int Byte = 0; Byte < 8; Byte++) {
    if (!IsNumber(T, P)) return false;
    (*Value)[3 + Byte] = T[P].Value;
    P++;
    if (Byte < 7) {
      if (!IsPunct(T, P, ',')) return false;
      P++;
    }
  }
  // An initializer may have a trailing comma after its eighth byte.
  if (IsPunct(T, P, ',')) P++;
  return IsPunct(T, P, '}');
}

// The shortest name accepted is one like gAGuid. The length test comes first, so size() - 4 cannot
// wrap.
bool IsGuidName(const std::string &Name) {
  return Name.size() > 5 && Name[0] == 'g' && std::isupper(static_cast<unsigned char>(Name[1])) &&
         Name.compare(Name.size() - 4, 4, "Guid") == 0;
}

}  // namespace

std::vector<GuidDefinition> FindGuidDefinitions(const std::string &Source) {
  std::vector<Token> T = Tokenize(Source);
  std::vector<GuidDefinition> Found;
  for (size_t I = 0; I < T.size(); I++) {
    // Every shape counts, braced or not (a macro body, an array element, a member initializer).
    std::array<uint64_t, 11> Value{};
    if (!MatchGuid(T, I, &Value)) continue;
    // Skip a match that is the tail of a longer number list (a byte table).
    if (I >= 2 && IsPunct(T, I - 1, ',') && IsNumber(T, I - 2)) continue;
    GuidDefinition D{Value, "", T[I].Line};
    // The name: "<name> = {" or "<name> {" just before the opening brace.
    size_t Open = IsPunct(T, I - 1, '{') ? I - 1 : I;
    // For gThirdGuid = {0x1, ... Open is the brace, Back steps over the equals sign, and the token
    // before it is the name. An array element has another brace there and stays unnamed.
    size_t Back = Open;
    if (Back >= 1 && IsPunct(T, Back - 1, '=')) Back--;
    if (Back >= 1 && T[Back - 1].K == Token::Identifier && IsGuidName(T[Back - 1].Text)) D.Name = T[Back - 1].Text;
    Found.push_back(D);
  }
  return Found;
}

std::string FormatGuid(const std::array<uint64_t, 11> &V) {
  // The usual form takes 36 characters and a terminating zero; snprintf cuts off anything beyond
  // the buffer.
  char Text[40];
  std::snprintf(Text, sizeof Text, "%08llX-%04llX-%04llX-%02llX%02llX-%02llX%02llX%02llX%02llX%02llX%02llX",
                (unsigned long long)V[0], (unsigned long long)V[1], (unsigned long long)V[2],
                (unsigned long long)V[3], (unsigned long long)V[4], (unsigned long long)V[5],
                (unsigned long long)V[6], (unsigned long long)V[7], (unsigned long long)V[8],
                (unsigned long long)V[9], (unsigned long long)V[10]);
  return Text;
}

}  // namespace SourceRules
