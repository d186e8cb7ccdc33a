/** @file
  PPIs, variables and codes shared by the fixture modules and the tests that
  load them.
**/
#pragma once
#include <PiPei.h>

// File GUIDs of the fixture images.
inline EFI_GUID gQxTestCounterPeimFileGuid = {
    0x1115e819, 0xe394, 0x46db, {0xbd, 0xe2, 0x31, 0x89, 0x8e, 0xd0, 0x8d, 0x73}};
inline EFI_GUID gQxTestNotifyPeimFileGuid = {
    0x66272bc4, 0x4edf, 0x426f, {0xbb, 0x88, 0x1e, 0x72, 0x29, 0xec, 0x32, 0x73}};
inline EFI_GUID gQxTestResetPeimFileGuid = {
    0xb86326f2, 0x235b, 0x42c2, {0x96, 0x4e, 0x45, 0x78, 0x3f, 0xff, 0x68, 0x25}};

// Installed by the counter PEIM: reports how many times this copy's entry ran.
inline EFI_GUID gQxTestCounterPpiGuid = {
    0x2158682b, 0xb31a, 0x493c, {0xad, 0x48, 0xd9, 0x6f, 0x53, 0xc9, 0xdc, 0x0a}};
typedef struct {
  UINT32(EFIAPI *GetCount)(VOID);
} QX_TEST_COUNTER_PPI;

// Installed by a test: the notify PEIM records what happens, in order.
inline EFI_GUID gQxTestRecorderPpiGuid = {
    0x0f4eda49, 0x493d, 0x447d, {0xaa, 0xe9, 0x27, 0xe6, 0x37, 0xc4, 0x07, 0x0b}};
typedef struct {
  VOID(EFIAPI *Record)(CONST CHAR8 *Event);
} QX_TEST_RECORDER_PPI;

// Presence markers the notify PEIM installs: A before its NotifyPpi, B after.
inline EFI_GUID gQxTestPpiAGuid = {0x63a17b0a, 0x2474, 0x4587, {0xba, 0x73, 0xc4, 0xa5, 0xd3, 0xe5, 0x1f, 0xad}};
inline EFI_GUID gQxTestPpiBGuid = {0x2d47ca9b, 0x374a, 0x447d, {0x86, 0x85, 0x2e, 0x86, 0x4d, 0x98, 0x3e, 0x4f}};

// Variables the reset PEIM reads: the number of resets to ask for (UINT8,
// non-volatile) and a volatile mark that a reset must drop.
inline EFI_GUID gQxTestVariableGuid = {0x5a1c3f0e, 0x8d2b, 0x4e61, {0x9b, 0x47, 0x1c, 0x6a, 0x2e, 0x90, 0xd3, 0x58}};
#define QX_TEST_RESET_TARGET_NAME u"QxResetTarget"
#define QX_TEST_VOLATILE_MARK_NAME u"QxVolatileMark"
// CMOS byte counting the boots the reset PEIM has seen.
#define QX_TEST_RESET_CMOS_INDEX 0x40
// Post code of the reset PEIM: 0xC0 | boots-before-this << 2 | volatile mark seen << 1 | target seen.
#define QX_TEST_RESET_POST_CODE(Boots, SawVolatile, SawTarget) \
  ((UINT8)(0xC0 | (((Boots) & 0xF) << 2) | ((SawVolatile) ? 2 : 0) | ((SawTarget) ? 1 : 0)))

// The pre-memory rules PEIM: what it does is chosen by the mode PPI a test
// installs before it runs.
inline EFI_GUID gQxTestPreMemoryPeimFileGuid = {
    0xc3c0747f, 0x420e, 0x4a9d, {0xa5, 0xa2, 0xe5, 0x04, 0x25, 0x78, 0xfa, 0xa9}};
inline EFI_GUID gQxTestPreMemoryModePpiGuid = {
    0x02185934, 0x7012, 0x44df, {0x9c, 0x02, 0xe4, 0x9a, 0x65, 0xb2, 0x2e, 0xf7}};
// The GUID HOB it keeps a pointer to.
inline EFI_GUID gQxTestKeptHobGuid = {0x5e0c1f7a, 0x2b6d, 0x4c93, {0x81, 0x4e, 0x0a, 0x9d, 0x3f, 0x62, 0xc7, 0x15}};
typedef enum {
  QxTestWriteGlobal = 1,      // counts its entries in a module global
  QxTestKeepHobPointer = 2,   // reads a HOB, through a pointer it kept, once memory is discovered
  QxTestAllocateTooMuch = 3,  // asks for more pool and pages than temporary RAM has
} QX_TEST_PRE_MEMORY_MODE;
typedef struct {
  UINT32 Mode;       // QX_TEST_PRE_MEMORY_MODE
  UINT32 Pages;      // pages QxTestAllocateTooMuch asks for
  UINT32 HobValue;   // what the kept HOB read gave, written here (0 until then)
} QX_TEST_PRE_MEMORY_MODE_PPI;
// The dependency-order PEIMs: QxTestDepexZPeim installs this PPI; QxTestDepexAPeim
// depends on it (its entry answers EFI_NOT_FOUND when run without it).
inline EFI_GUID gQxTestDepexPpiGuid = {0x230c7201, 0x638c, 0x4d65, {0xa3, 0x08, 0xa8, 0x03, 0xb5, 0x6c, 0x7b, 0xb8}};
inline EFI_GUID gQxTestDepexAPeimFileGuid = {
    0xc3983c18, 0xb79c, 0x43e4, {0xa2, 0x09, 0xcf, 0xb5, 0x96, 0xbe, 0xd1, 0xeb}};
inline EFI_GUID gQxTestDepexZPeimFileGuid = {
    0x0849d99b, 0x3813, 0x4139, {0xaa, 0x67, 0xa6, 0xc3, 0xbd, 0xb5, 0x53, 0x62}};
