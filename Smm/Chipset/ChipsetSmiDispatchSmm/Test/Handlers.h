// Recording handlers shared by the tests.
#pragma once
#include "ChipsetSmiFixture.h"

#include <cstring>

// ContextSize: the bytes of the handler's context record (the IO-trap context has 4).
template <int Tag, size_t ContextSize = 16>
EFI_STATUS EFIAPI Record(EFI_HANDLE Handle, CONST VOID *Context, VOID *Comm, UINTN *CommSize) {
  HandlerCall Call{"H" + std::to_string(Tag), Handle, {}, {}};
  if (Context) {
    auto *Bytes = static_cast<const uint8_t *>(Context);
    // The bytes are copied so that a test can examine them after the SMI has ended.
    Call.Context.assign(Bytes, Bytes + ContextSize);
  }
  if (Comm && CommSize) {
    auto *Bytes = static_cast<const uint8_t *>(Comm);
    Call.Comm.assign(Bytes, Bytes + *CommSize);
  }
  gCalls.push_back(Call);
  return EFI_SUCCESS;
}

// Chipset handlers receive only the handle. The prefix C keeps their entries apart from the H
// entries of Record.
template <int Tag> VOID EFIAPI ChipsetRecord(EFI_HANDLE Handle) {
  gCalls.push_back({"C" + std::to_string(Tag), Handle, {}, {}});
}

inline size_t CallsNamed(const std::string &Name) {
  size_t Count = 0;
  // Whole names are compared, so H1 does not count H12.
  for (auto &C : gCalls) Count += C.Name == Name;
  return Count;
}

template <class T> T FromBytes(const std::vector<uint8_t> &Bytes) {
  T Value{};
  // Short input leaves the rest of Value zero, and longer input is cut at sizeof(T): 4 bytes read
  // into a 16-byte type leave the last 12 zero.
  std::memcpy(&Value, Bytes.data(), std::min(sizeof(T), Bytes.size()));
  return Value;
}
