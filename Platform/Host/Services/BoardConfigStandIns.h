/** @file
  The platform's board configuration around the two board-hook modules: the
  dynamic PCDs they write (declared with their types), the board id record
  the platform's board detection publishes, and the platform silicon code
  that calls each module's dispatcher once the module has published it.
**/
#pragma once
#include <PeiCore.h>
#include <Guid/BoardHookRecords.h>

#include <optional>
#include <vector>

namespace Host {

// Declares every board-configuration PCD (zero, NULL pointers) in the
// machine-wide database and, when Board is given, PcdBoardIdRecord holding it.
void DefineBoardConfigPcds(std::optional<BOARD_ID_RECORD> Board);

// Two platform PEIMs: "BoardConfigEarly" runs right after BoardHooksEarlyPei
// and "BoardConfigLate" right after BoardHooksLatePei; each calls the
// dispatcher the module published with a zeroed board-configuration record
// of the platform's (in PEI pool). A dispatcher that was not published is
// not called.
std::vector<DispatchItem> BoardConfigStandIns();

}  // namespace Host
