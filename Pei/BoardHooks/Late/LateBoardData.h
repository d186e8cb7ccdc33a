// Board data of BoardHooksLatePei, kept in one place (LateBoardData.cpp).
// Counts are those the board firmware uses; GPIO rows and codec verbs are
// SYNTHETIC (see BoardHookTables.h). Verb tables are writable module data:
// their count is patched into the header before publication.
#pragma once
#include "BoardHookTables.h"

struct LATE_TABLE {
  VOID *Rows;    // GPIO rows, or the verb table's header
  UINT16 Count;  // rows, or verbs
  BOOLEAN Verbs;
};

enum LATE_TABLE_TAG : UINT16 {
  LGpioDefault = 0x201, LGpio08, LGpio09, LGpio0A, LGpio20, LGpio21, LGpio40, LGpio40b, LGpio41, LGpio42,
  LGpio42b, LGpio42r68, LGpio42Other, LGpio49, LGpio50, LGpio58, LGpio61, LGpio62, LGpio73,
  LTable37, LTable52, LGpio04, LGpio04b, LGpio04b60, LTable37_04, LTable37_04r60, LTable296, LSmall54, LSmall56,
  LSmall59, LSmall61, LGpio0B, LGpio0Bb, LGpio07b, LTable37_32, LSmall61_0B, LTable58, LSmall59_0B, LGpio03b,
  LTable37_36, LGpio64b, LGpio44r6, LGpio44,
  // verb tables
  LVerb62, LVerb68, LVerb156, LVerb156b, LVerb72, LVerb244, LVerb780, LVerb60, LVerbFixed62, LVerbFixed68a,
  LVerbFixed68b, LVerbCpuA, LVerbCpuB, LVerb152, LVerb05a, LVerb05b, LVerb68_0B, LVerb0Ca, LVerb0Cb, LVerb164,
  LVerb48a, LVerb48b,
};

LATE_TABLE LateTable(LATE_TABLE_TAG Tag);
