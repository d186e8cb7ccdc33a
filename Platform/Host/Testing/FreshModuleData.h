/** @file
  Fresh data for the module code a test program links.

  A test links a module's objects and calls its routines and its entry
  directly, so the module's globals would live as long as the process and a
  later case, or a later boot of the same machine, would find what an earlier
  one left (registrations, cached HOB lists, pointers into a machine's freed
  pool). Real firmware never sees that: every LoadImage places a new copy of
  the image. The build gathers the writable data of the linked module objects
  into one range (cmake/QxModuleData.ld.in); the test main saves it before
  the first case and puts it back whenever Machine::Create makes a new
  machine and whenever Machine::Reset resets one, so each boot gets the
  modules as a new load would. An S3 resume keeps SMRAM, and with it the
  SMM drivers resident there: it puts back the rest only (the PEI modules the
  resume runs again, the DXE drivers the next full boot loads).
**/
#pragma once

#include <Machine.h>

#include <cstddef>

namespace Host {

// Saves the module data as the program was loaded; once, before any case.
void SaveModuleData();
// Puts all of the saved module data back (nothing before SaveModuleData).
void RestoreModuleData();
// Puts back what a reset of this kind reloads: all of it, or after an S3
// resume all but the SMM drivers' and their libraries'.
void RestoreModuleDataAfter(ResetKind Kind);
// The size of the module data of this program, in bytes, and of its part
// resident in SMRAM.
size_t ModuleDataSize();
size_t ResidentModuleDataSize();

}  // namespace Host
