/** @file
  Device-path building for the boards' descriptions: one node, and a path
  extended by nodes. Private to Boards/.
**/
#pragma once
#include <Storage/Storage.h>

#include <initializer_list>
#include <vector>

namespace Host::BoardPaths {

using Bytes = std::vector<UINT8>;

// A node of Type/Sub with Body after its 4-byte header.
inline Bytes Node(UINT8 Type, UINT8 Sub, const Bytes &Body) {
  Bytes N{Type, Sub, UINT8(4 + Body.size()), UINT8((4 + Body.size()) >> 8)};
  N.insert(N.end(), Body.begin(), Body.end());
  return N;
}

// Path without its end node (an empty Path has none), then Nodes, then the end node.
inline Bytes Extend(const Bytes &Path, std::initializer_list<Bytes> Nodes) {
  Bytes Out(Path.begin(), Path.end() - (Path.empty() ? 0 : 4));
  for (const Bytes &N : Nodes) Out.insert(Out.end(), N.begin(), N.end());
  Bytes End = DevicePathEnd();
  Out.insert(Out.end(), End.begin(), End.end());
  return Out;
}

}  // namespace Host::BoardPaths
