// Module code (a library's member) that counts with the shared inline function.
#include "SharedCounter.h"

unsigned FreshModuleDataSharedCount() { return Counter(); }
