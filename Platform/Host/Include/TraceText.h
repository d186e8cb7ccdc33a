/** @file
  The trace's text form appended to a string: a cold boot's trace runs to a
  million lines, so the writers format each line in place.
**/
#pragma once

#include <Machine.h>

#include <string>

namespace Host {

// Appends the line TraceEvent::ToText gives (without a line end).
void AppendTraceText(const TraceEvent &Event, std::string &Out);

}  // namespace Host
