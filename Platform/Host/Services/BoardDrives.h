/** @file
  The board content moved to Boards/; this name stays for the callers that still use it.
**/
#pragma once
#include <Boards/BoardDrives.h>
