/** @file
  Fresh data for the module code a test program links.

  A test links a module's objects and calls its routines and its entry
  directly, so the module's globals would live as long as the process and a
  later case would find what an earlier one left (registrations, pointers
  into a machine's freed pool). Real firmware never sees that: every
  LoadImage places a new copy of the image. The build gathers the writable
  data of the linked module objects into one range (cmake/QxModuleData.ld);
  the test main saves it before the first case and puts it back whenever
  Machine::Create makes a new machine, so each machine gets the modules as a
  new load would. Ending the machine leaves nothing of the modules behind.
**/
#pragma once

#include <cstddef>

namespace Host {

// Saves the module data as the program was loaded; once, before any case.
void SaveModuleData();
// Puts the saved module data back (nothing before SaveModuleData).
void RestoreModuleData();
// The size of the module data of this program, in bytes.
size_t ModuleDataSize();

}  // namespace Host
