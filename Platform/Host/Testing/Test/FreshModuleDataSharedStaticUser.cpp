// Test code that calls the shared inline function itself: its object comes
// first on the link line, so the program keeps its copy of the static.
#include "SharedCounter.h"

unsigned FreshModuleDataSharedCount();

int main() { return Counter() + FreshModuleDataSharedCount() == 17 ? 0 : 1; }
