/** @file
  The platform's silicon initialization policy and the PPI that tells the
  silicon code to leave the pre-memory sequence alone.

  The policy PPI's interface is the policy table itself: a 36-byte header
  followed by policy blocks, each led by a 28-byte header laid out like a GUID
  HOB header. Field offsets inside a block count from the start of its header.
**/
#pragma once
#include <PiPei.h>

// Installed by the platform; its interface is the policy table.
inline EFI_GUID gSiliconInitPolicyPpiGuid = {
    0xc133fe57, 0x17c7, 0x4b09, {0x8b, 0x3c, 0x97, 0xc1, 0x89, 0xd0, 0xab, 0x8d}};
// Presence alone matters: no pre-memory silicon initialization at all.
inline EFI_GUID gSiliconInitSkipPpiGuid = {
    0xaebffa01, 0x7edc, 0x49ff, {0x8d, 0x88, 0xcb, 0x84, 0x8c, 0x5e, 0x86, 0x70}};

#pragma pack(push, 1)
typedef struct {
  UINT16 Reserved0;
  UINT16 TotalSize;      // bytes, this header included
  UINT8 Reserved1[26];
  UINT16 BlockCount;
  UINT8 Reserved2[4];
} POLICY_TABLE_HEADER;

typedef struct {
  UINT16 Reserved0;
  UINT16 BlockSize;      // bytes, this header included: the distance to the next block
  UINT32 Reserved1;
  EFI_GUID Guid;         // block identity
  UINT8 Reserved2[4];
} POLICY_BLOCK_HEADER;
#pragma pack(pop)
static_assert(sizeof(POLICY_TABLE_HEADER) == 36, "policy table header is 36 bytes");
static_assert(sizeof(POLICY_BLOCK_HEADER) == 28, "policy block header is 28 bytes");
static_assert(offsetof(POLICY_TABLE_HEADER, BlockCount) == 30, "block count at 30");
static_assert(offsetof(POLICY_BLOCK_HEADER, Guid) == 8, "block GUID at 8");

// Blocks the pre-memory steps locate.
inline EFI_GUID gMePreMemConfigGuid = {
    0x67ed113b, 0xd4ab, 0x43f5, {0x9c, 0x3c, 0x35, 0x44, 0x15, 0xaa, 0x47, 0x5c}};
inline EFI_GUID gPchGeneralPreMemConfigGuid = {
    0xc65f62fa, 0x52b9, 0x4837, {0x86, 0xeb, 0x1a, 0xfb, 0xd4, 0xad, 0xbb, 0x3e}};
inline EFI_GUID gWatchdogPreMemConfigGuid = {
    0xfbce08cc, 0x60f2, 0x4bdf, {0xb7, 0x88, 0x09, 0xbb, 0x81, 0x65, 0x52, 0x2b}};
inline EFI_GUID gPchPreMemConfig3Guid = {
    0xc26ac3f6, 0xdad0, 0x4e91, {0xb6, 0xd6, 0xd8, 0x51, 0x6f, 0x8f, 0x9b, 0x7b}};
inline EFI_GUID gPcieRootPortPreMemConfigGuid = {
    0x8377ab38, 0xf8b0, 0x476a, {0x9c, 0xa1, 0x68, 0xea, 0x78, 0x57, 0xd8, 0x2a}};
inline EFI_GUID gPchDebugPreMemConfigGuid = {
    0xab4af366, 0x2250, 0x40c3, {0x92, 0xdb, 0x36, 0x61, 0xc6, 0x71, 0x3c, 0x5a}};
inline EFI_GUID gEventTimerPreMemConfigGuid = {
    0x7c75c0f1, 0xa20f, 0x42eb, {0x83, 0xde, 0xe8, 0x58, 0xab, 0x81, 0xc5, 0xdc}};
inline EFI_GUID gLpcPreMemConfigGuid = {
    0xa6e6032f, 0x1e58, 0x407e, {0x9a, 0xb8, 0xc6, 0x30, 0xc6, 0xc4, 0x11, 0x8e}};
inline EFI_GUID gHsioCheckPreMemConfigGuid = {
    0xbc9e5787, 0x3ddb, 0x4916, {0x8c, 0xcc, 0x82, 0xb8, 0x09, 0x43, 0xe2, 0xf0}};
inline EFI_GUID gSataHsioTuningConfigGuid = {
    0x732260d0, 0xa5c1, 0x4119, {0xaa, 0x0c, 0x93, 0xdc, 0xac, 0x67, 0x0a, 0x31}};
inline EFI_GUID gPcieHsioTuningConfigGuid = {
    0xe8fb0c12, 0x0da1, 0x4a20, {0xb3, 0x36, 0xfb, 0x75, 0x93, 0x8c, 0xe0, 0x14}};
inline EFI_GUID gPcieLinkPreMemConfigGuid = {
    0x81baf3c9, 0xf295, 0x4572, {0x8b, 0x21, 0x79, 0x3f, 0xa3, 0x1b, 0xa5, 0xdb}};
