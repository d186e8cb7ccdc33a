// Test code that reaches the shared static only through module code: the
// program keeps the module library's copy.
unsigned FreshModuleDataSharedCount();

int main() { return FreshModuleDataSharedCount() == 8 ? 0 : 1; }
