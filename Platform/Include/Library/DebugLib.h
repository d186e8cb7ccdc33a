/** @file
  Debug message levels and macros. This build carries no debug output:
  DEBUG and the DEBUG_CODE blocks compile to nothing (their arguments are
  not evaluated). ASSERT and DebugAssert come from Base.h and the face.
**/
#pragma once
#include <Base.h>

#define DEBUG_INIT 0x00000001u
#define DEBUG_WARN 0x00000002u
#define DEBUG_LOAD 0x00000004u
#define DEBUG_FS 0x00000008u
#define DEBUG_POOL 0x00000010u
#define DEBUG_PAGE 0x00000020u
#define DEBUG_INFO 0x00000040u
#define DEBUG_DISPATCH 0x00000080u
#define DEBUG_VARIABLE 0x00000100u
#define DEBUG_BM 0x00000400u
#define DEBUG_BLKIO 0x00001000u
#define DEBUG_NET 0x00004000u
#define DEBUG_UNDI 0x00010000u
#define DEBUG_LOADFILE 0x00020000u
#define DEBUG_EVENT 0x00080000u
#define DEBUG_GCD 0x00100000u
#define DEBUG_CACHE 0x00200000u
#define DEBUG_VERBOSE 0x00400000u
#define DEBUG_MANAGEABILITY 0x00800000u
#define DEBUG_ERROR 0x80000000u

#define EFI_D_INIT DEBUG_INIT
#define EFI_D_WARN DEBUG_WARN
#define EFI_D_LOAD DEBUG_LOAD
#define EFI_D_FS DEBUG_FS
#define EFI_D_POOL DEBUG_POOL
#define EFI_D_PAGE DEBUG_PAGE
#define EFI_D_INFO DEBUG_INFO
#define EFI_D_DISPATCH DEBUG_DISPATCH
#define EFI_D_VARIABLE DEBUG_VARIABLE
#define EFI_D_BM DEBUG_BM
#define EFI_D_BLKIO DEBUG_BLKIO
#define EFI_D_NET DEBUG_NET
#define EFI_D_UNDI DEBUG_UNDI
#define EFI_D_LOADFILE DEBUG_LOADFILE
#define EFI_D_EVENT DEBUG_EVENT
#define EFI_D_VERBOSE DEBUG_VERBOSE
#define EFI_D_ERROR DEBUG_ERROR

#ifndef DEBUG
#define DEBUG(Expression) ((void)0)
#endif

#define DEBUG_CODE_BEGIN() \
  do {                     \
    if (0) {
#define DEBUG_CODE_END() \
  }                      \
  }                      \
  while (0)
#define DEBUG_CODE(Expression) \
  DEBUG_CODE_BEGIN();          \
  Expression                   \
  DEBUG_CODE_END()
#define DEBUG_CLEAR_MEMORY(Address, Length) ((void)0)

#define ASSERT_RETURN_ERROR(StatusParameter) ASSERT(!RETURN_ERROR(StatusParameter))

// The record that holds Field at Record; the signature is not checked in this build.
#define CR(Record, TYPE, Field, TestSignature) BASE_CR(Record, TYPE, Field)
