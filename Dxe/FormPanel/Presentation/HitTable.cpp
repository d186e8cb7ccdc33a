/** @file
  The hit table: every object that can be pointed at gets a 24-bit id, and
  the pixels of a hit plane hold (id << 8) | kind and flags. A three-level
  table of 256-pointer pages turns an id back into its object.
**/
#include "FormPanel.h"

#include <Library/BaseMemoryLib.h>
#include <Library/MemoryAllocationLib.h>

namespace {

HIT_TABLE *mHitTable;

// Page sizes: a level-2 page and a leaf page are 256 pointers each.
constexpr UINTN kPageEntries = 256;

}  // namespace

UINT32 RegisterHitObject(VOID *Object) {
  if (mHitTable == nullptr) {
    mHitTable = static_cast<HIT_TABLE *>(AllocateZeroPool(sizeof(HIT_TABLE)));
    if (mHitTable == nullptr) {
      return 0;
    }
    mHitTable->NextId = 1;
  }
  UINT32 Id = mHitTable->NextId;
  if (Id == 0 || Id > HIT_ID_LIMIT) {
    return 0;  // all 2^24 - 1 ids are given: a further id would alias
  }
  UINT32 Top = (Id >> 16) & 0xFF;
  UINT32 Middle = (Id >> 8) & 0xFF;
  UINT32 Low = Id & 0xFF;
  // Pages are made on demand, so an id whose pages could not be allocated
  // is simply not given out (the next call tries again with the same id).
  if (mHitTable->Pages[Top] == nullptr) {
    mHitTable->Pages[Top] = static_cast<VOID **>(AllocateZeroPool(kPageEntries * sizeof(VOID *)));
    if (mHitTable->Pages[Top] == nullptr) {
      return 0;
    }
  }
  VOID **Level2 = mHitTable->Pages[Top];
  if (Level2[Middle] == nullptr) {
    Level2[Middle] = AllocateZeroPool(kPageEntries * sizeof(VOID *));
    if (Level2[Middle] == nullptr) {
      return 0;
    }
  }
  VOID **Leaf = static_cast<VOID **>(Level2[Middle]);
  Leaf[Low] = Object;
  mHitTable->NextId = Id + 1;
  return Id;
}

VOID *LookupHitObject(UINT32 HitWord) {
  if ((HitWord & HIT_KIND_MASK) == 0 || mHitTable == nullptr) {
    return nullptr;
  }
  VOID **Level2 = mHitTable->Pages[(HitWord >> 24) & 0xFF];
  if (Level2 == nullptr) {
    return nullptr;
  }
  VOID **Leaf = static_cast<VOID **>(Level2[(HitWord >> 16) & 0xFF]);
  if (Leaf == nullptr) {
    return nullptr;
  }
  return Leaf[(HitWord >> 8) & 0xFF];
}

VOID FreeHitTable(VOID) {
  if (mHitTable == nullptr) {
    return;
  }
  for (UINTN Top = 0; Top < kPageEntries; ++Top) {
    VOID **Level2 = mHitTable->Pages[Top];
    if (Level2 == nullptr) {
      continue;
    }
    for (UINTN Middle = 0; Middle < kPageEntries; ++Middle) {
      if (Level2[Middle] != nullptr) {
        FreePool(Level2[Middle]);
      }
    }
    FreePool(Level2);
  }
  FreePool(mHitTable);
  mHitTable = nullptr;
}

VOID ClearHitRect(BLT_IMAGE *HitPlane, UINT32 X, UINT32 Y, UINT32 Width, UINT32 Height) {
  if (IsTextFrontEnd() || HitPlane == nullptr || HitPlane->Pixels == nullptr || X >= HitPlane->Width ||
      Y >= HitPlane->Height) {
    return;
  }
  if (Width > HitPlane->Width - X) {
    Width = HitPlane->Width - X;
  }
  if (Height > HitPlane->Height - Y) {
    Height = HitPlane->Height - Y;
  }
  for (UINT32 Row = 0; Row < Height; ++Row) {
    ZeroMem(HitPlane->Pixels + (UINTN)(Y + Row) * HitPlane->Width + X, (UINTN)Width * sizeof(UINT32));
  }
}

EFI_STATUS FillHitBand(BLT_IMAGE *HitPlane, BLT_IMAGE *Band, UINT32 HitWord, UINT32 X, UINT32 Top, UINT32 Bottom) {
  if (HitPlane == nullptr || Band == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  UINT32 Rows = Bottom > Top ? Bottom - Top : 0;
  UINT32 Width = Band->Width;
  FreeImage(Band);
  EFI_STATUS Status = CreateImage(Band, Rows, Width, HitWord);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  return CopyImage(HitPlane, Band, Top, X);
}
