// Test code that compiles a module's source among its own, with the test's
// flags: the program the build's flag check must refuse.
#include "CounterPeim/CounterPeim.cpp"

int main() { return 0; }
