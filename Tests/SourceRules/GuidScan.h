// Finds the GUIDs a C/C++ source defines: every initializer of the EFI_GUID
// shape {Data1, Data2, Data3, {8 bytes}}, and the g...Guid names given one.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace SourceRules {

struct GuidDefinition {
  std::array<uint64_t, 11> Value;  // Data1, Data2, Data3, Data4[0..7]
  std::string Name;                // the g...Guid name it is given, or empty
  unsigned Line;
};

// Comments, string and character literals are skipped.
std::vector<GuidDefinition> FindGuidDefinitions(const std::string &Source);

std::string FormatGuid(const std::array<uint64_t, 11> &Value);

}  // namespace SourceRules
