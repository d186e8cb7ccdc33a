// The EC value module built for the fuzz target as module code (the module's
// flags, the sanitizers on), with the two accessors of its flag byte the
// harness needs (EcValueAccess.h).
#include "EcValue.cpp"

#include "EcValueAccess.h"

PLATFORM_FLAG_BYTE_PROTOCOL *EcValueFlagByte(VOID) { return mFlagByte; }

VOID SetEcValueFlagByte(PLATFORM_FLAG_BYTE_PROTOCOL *FlagByte) { mFlagByte = FlagByte; }
