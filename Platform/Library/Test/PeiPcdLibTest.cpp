// The PCD library over a fake PCD PPI: values by token number and by token
// space, pointer tokens with their capacity, the walk, and no PPI at all.
#include "FakePeiServices.h"

#include <Ppi/Pcd.h>
#include <Library/PcdLib.h>

#include <map>
#include <utility>

namespace {

// Token numbers a module would name through PcdGet*/PcdSet*.
constexpr UINTN _PCD_TOKEN_PcdBoardId = 262;
// The PcdGet and PcdSet macros paste this prefix onto the name they are given, so the constants
// must keep this exact spelling.
constexpr UINTN _PCD_TOKEN_PcdVendorString = 303;

EFI_GUID gSpaceA = {0x0000000A, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
EFI_GUID gSpaceB = {0x0000000B, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};

// The database: (token space index, token) -> bytes, with a capacity per token.
struct Token {
  std::vector<UINT8> Value;
  // The capacity in bytes, fixed when the row is created. Value.size() is the current size and may
  // be smaller for pointer tokens.
  UINTN MaxSize;
};
// The ordering matters: keys sort by space and then by token number, which is what NextToken walks
// along.
std::map<std::pair<int, UINTN>, Token> gDatabase;
std::vector<std::pair<const EFI_GUID *, UINTN>> gCallbacks;

// Null stands for the space of plain token numbers, index 0. An unknown GUID gives -1, which no
// row uses, so lookups with it find nothing.
int Space(const EFI_GUID *Guid) {
  if (Guid == nullptr) return 0;
  if (std::memcmp(Guid, &gSpaceA, sizeof(EFI_GUID)) == 0) return 1;
  if (std::memcmp(Guid, &gSpaceB, sizeof(EFI_GUID)) == 0) return 2;
  return -1;
}

Token *Find(const EFI_GUID *Guid, UINTN TokenNumber) {
  auto It = gDatabase.find({Space(Guid), TokenNumber});
  return It == gDatabase.end() ? nullptr : &It->second;
}

template <typename T>
T GetEx(const EFI_GUID *Guid, UINTN TokenNumber) {
  Token *Tok = Find(Guid, TokenNumber);
  T Value = 0;
  // Copies the smaller of the two sizes into a zeroed value: a wide token read narrowly gives its
  // low bytes on a little-endian machine, and a missing token reads as 0.
  if (Tok != nullptr) std::memcpy(&Value, Tok->Value.data(), std::min(sizeof(T), Tok->Value.size()));
  return Value;
}

template <typename T>
EFI_STATUS SetEx(const EFI_GUID *Guid, UINTN TokenNumber, T Value) {
  Token *Tok = Find(Guid, TokenNumber);
  if (Tok == nullptr) return EFI_NOT_FOUND;
  // Setters are strict where getters are lenient: the width must equal the capacity, so an 8-bit
  // write to a 4-byte token is refused.
  if (Tok->MaxSize != sizeof(T)) return EFI_INVALID_PARAMETER;
  Tok->Value.assign((UINT8 *)&Value, (UINT8 *)&Value + sizeof(T));
  return EFI_SUCCESS;
}

VOID *EFIAPI GetPtrEx(const EFI_GUID *Guid, UINTN TokenNumber) {
  Token *Tok = Find(Guid, TokenNumber);
  // Points into the token's own storage, so it is good only until a setter assigns a new value.
  return Tok == nullptr ? nullptr : Tok->Value.data();
}
UINTN EFIAPI GetSizeEx(const EFI_GUID *Guid, UINTN TokenNumber) {
  Token *Tok = Find(Guid, TokenNumber);
  return Tok == nullptr ? 0 : Tok->Value.size();
}
EFI_STATUS EFIAPI SetPtrEx(const EFI_GUID *Guid, UINTN TokenNumber, UINTN *Size, VOID *Buffer) {
  Token *Tok = Find(Guid, TokenNumber);
  if (Tok == nullptr) return EFI_NOT_FOUND;
  // An oversized value is refused before anything is stored, and the capacity is handed back
  // through Size.
  if (*Size > Tok->MaxSize) {
    *Size = Tok->MaxSize;
    return EFI_INVALID_PARAMETER;
  }
  Tok->Value.assign((UINT8 *)Buffer, (UINT8 *)Buffer + *Size);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI NextToken(const EFI_GUID *Guid, UINTN *TokenNumber) {
  // Finds the first key strictly after the given one, so token 0 starts a walk and 303 leads to
  // 400. After 401 comes {1, 7}, which belongs to another space, so the walk ends with token 0.
  auto It = gDatabase.upper_bound({Space(Guid), *TokenNumber});
  if (It == gDatabase.end() || It->first.first != Space(Guid)) {
    *TokenNumber = 0;
    return EFI_NOT_FOUND;
  }
  *TokenNumber = It->first.second;
  return EFI_SUCCESS;
}

// The plain entries forward to the Ex functions with a null space. Lambdas without captures
// convert to function pointers, so the database has to be global. Entries not assigned here stay
// null, and the tests rely on that for the cancel and token space calls.
PCD_PPI MakePpi() {
  PCD_PPI Ppi = {};
  Ppi.Get8 = [](UINTN T) { return GetEx<UINT8>(nullptr, T); };
  Ppi.Get16 = [](UINTN T) { return GetEx<UINT16>(nullptr, T); };
  Ppi.Get32 = [](UINTN T) { return GetEx<UINT32>(nullptr, T); };
  Ppi.Get64 = [](UINTN T) { return GetEx<UINT64>(nullptr, T); };
  Ppi.GetBool = [](UINTN T) { return GetEx<BOOLEAN>(nullptr, T); };
  Ppi.GetPtr = [](UINTN T) { return GetPtrEx(nullptr, T); };
  Ppi.GetSize = [](UINTN T) { return GetSizeEx(nullptr, T); };
  Ppi.Get8Ex = GetEx<UINT8>;
  Ppi.Get16Ex = GetEx<UINT16>;
  Ppi.Get32Ex = GetEx<UINT32>;
  Ppi.Get64Ex = GetEx<UINT64>;
  Ppi.GetBoolEx = GetEx<BOOLEAN>;
  Ppi.GetPtrEx = GetPtrEx;
  Ppi.GetSizeEx = GetSizeEx;
  Ppi.Set8 = [](UINTN T, UINT8 V) { return SetEx(nullptr, T, V); };
  Ppi.Set16 = [](UINTN T, UINT16 V) { return SetEx(nullptr, T, V); };
  Ppi.Set32 = [](UINTN T, UINT32 V) { return SetEx(nullptr, T, V); };
  Ppi.Set64 = [](UINTN T, UINT64 V) { return SetEx(nullptr, T, V); };
  Ppi.SetBool = [](UINTN T, BOOLEAN V) { return SetEx(nullptr, T, V); };
  Ppi.SetPtr = [](UINTN T, UINTN *S, VOID *B) { return SetPtrEx(nullptr, T, S, B); };
  Ppi.Set8Ex = SetEx<UINT8>;
  Ppi.Set16Ex = SetEx<UINT16>;
  Ppi.Set32Ex = SetEx<UINT32>;
  Ppi.Set64Ex = SetEx<UINT64>;
  Ppi.SetBoolEx = SetEx<BOOLEAN>;
  Ppi.SetPtrEx = SetPtrEx;
  Ppi.CallbackOnSet = [](const EFI_GUID *G, UINTN T, PCD_PPI_CALLBACK) -> EFI_STATUS {
    gCallbacks.push_back({G, T});
    return EFI_SUCCESS;
  };
  Ppi.GetNextToken = NextToken;
  return Ppi;
}

struct PeiPcdLib : FakePei {
  // AddPpi stores this object's address, so it is a fixture member that lives as long as the test.
  PCD_PPI Ppi = MakePpi();
  void SetUp() override {
    FakePei::SetUp();
    // The globals outlive each fixture, so values and callbacks from an earlier test have to be
    // dropped here.
    gDatabase.clear();
    gCallbacks.clear();
    // Each row is keyed by space index and token number, and holds the initial bytes and the
    // capacity. Token 7 exists in both named spaces, so a mixed-up space shows.
    gDatabase[{0, _PCD_TOKEN_PcdBoardId}] = {{0, 0}, 2};
    gDatabase[{0, _PCD_TOKEN_PcdVendorString}] = {{}, 8};
    gDatabase[{0, 400}] = {{0, 0, 0, 0}, 4};
    gDatabase[{0, 401}] = {{0}, 1};
    gDatabase[{1, 7}] = {{0, 0, 0, 0, 0, 0, 0, 0}, 8};
    gDatabase[{2, 7}] = {{0, 0, 0, 0, 0, 0, 0, 0}, 8};
    AddPpi(gPcdPpiGuid, &Ppi);
  }
};

TEST_F(PeiPcdLib, ValuesByTokenNumber) {
  EXPECT_EQ(PcdSet16S(PcdBoardId, 0x1234), RETURN_SUCCESS);
  EXPECT_EQ(PcdGet16(PcdBoardId), 0x1234);
  EXPECT_EQ(LibPcdGet16(262), 0x1234);
  EXPECT_EQ(LibPcdSet32S(400, 0xCAFEF00Du), RETURN_SUCCESS);
  EXPECT_EQ(LibPcdGet32(400), 0xCAFEF00Du);
  EXPECT_EQ(LibPcdSetBoolS(401, TRUE), RETURN_SUCCESS);
  EXPECT_TRUE(LibPcdGetBool(401));
  // A setter of the wrong width is refused by the database and reported as such.
  EXPECT_EQ(LibPcdSet8S(400, 1), RETURN_INVALID_PARAMETER);
  EXPECT_EQ(LibPcdSet64S(999, 1), RETURN_NOT_FOUND);
}

TEST_F(PeiPcdLib, TokenSpacesAreSeparate) {
  EXPECT_EQ(LibPcdSetEx64S(&gSpaceA, 7, 0x1111222233334444ull), RETURN_SUCCESS);
  EXPECT_EQ(LibPcdSetEx64S(&gSpaceB, 7, 0x5555666677778888ull), RETURN_SUCCESS);
  EXPECT_EQ(LibPcdGetEx64(&gSpaceA, 7), 0x1111222233334444ull);
  EXPECT_EQ(LibPcdGetEx64(&gSpaceB, 7), 0x5555666677778888ull);
  // A 32-bit read of the 64-bit token returns its low half.
  EXPECT_EQ(LibPcdGetEx32(&gSpaceA, 7), 0x33334444u);
  EXPECT_EQ(LibPcdGetExSize(&gSpaceB, 7), 8u);
}

TEST_F(PeiPcdLib, PointerTokensKeepTheirCapacity) {
  const CHAR16 Vendor[] = u"Qx";
  // Two characters and the NUL take 6 bytes, within the capacity of 8.
  UINTN Size = sizeof(Vendor);
  EXPECT_EQ(PcdSetPtrS(PcdVendorString, &Size, Vendor), RETURN_SUCCESS);
  EXPECT_EQ(PcdGetSize(PcdVendorString), sizeof(Vendor));
  EXPECT_EQ(std::memcmp(PcdGetPtr(PcdVendorString), Vendor, sizeof(Vendor)), 0);

  const CHAR16 TooLong[] = u"Too long";
  // Eight characters and the NUL take 18 bytes, more than the token can hold.
  Size = sizeof(TooLong);
  EXPECT_EQ(LibPcdSetPtrS(_PCD_TOKEN_PcdVendorString, &Size, TooLong), RETURN_INVALID_PARAMETER);
  EXPECT_EQ(Size, 8u);  // the capacity comes back
  EXPECT_EQ(std::memcmp(PcdGetPtr(PcdVendorString), Vendor, sizeof(Vendor)), 0);

  EXPECT_EQ(LibPcdSetPtrS(_PCD_TOKEN_PcdVendorString, nullptr, Vendor), RETURN_INVALID_PARAMETER);
  // Two bytes would fit the token, so the refusal below is due to the null buffer.
  Size = 2;
  EXPECT_EQ(LibPcdSetExPtrS(&gSpaceA, 7, &Size, nullptr), RETURN_INVALID_PARAMETER);
}

TEST_F(PeiPcdLib, WalkAndCallbacks) {
  std::vector<UINTN> Tokens;
  // Token 0 both starts the walk and marks its end, so it cannot name a real token.
  for (UINTN T = LibPcdGetNextToken(nullptr, 0); T != 0; T = LibPcdGetNextToken(nullptr, T)) {
    Tokens.push_back(T);
  }
  // Ascending order, with token 7 absent because it belongs to the two named spaces.
  EXPECT_EQ(Tokens, (std::vector<UINTN>{262, 303, 400, 401}));
  PCD_CALLBACK Callback = [](CONST GUID *, UINTN, VOID *, UINTN) {};
  EXPECT_EQ(LibPcdCallbackOnSet(&gSpaceA, 7, Callback), RETURN_SUCCESS);
  ASSERT_EQ(gCallbacks.size(), 1u);
  EXPECT_EQ(gCallbacks[0].second, 7u);
  EXPECT_EQ(LibPcdCallbackOnSet(&gSpaceA, 7, nullptr), RETURN_INVALID_PARAMETER);
  // A member the PPI leaves out is a status, not a call through NULL.
  EXPECT_EQ(LibPcdCancelCallback(&gSpaceA, 7, Callback), RETURN_NOT_FOUND);
  EXPECT_EQ(LibPcdGetNextTokenSpace(nullptr), nullptr);
}

TEST_F(PeiPcdLib, WithoutThePpiGetsAreZeroAndSetsFail) {
  // FakeLocatePpi now finds no match. The database is still filled, so the not-found statuses
  // below mean a missing PPI and not a missing token.
  Ppis.clear();
  EXPECT_EQ(LibPcdGet32(400), 0u);
  EXPECT_EQ(LibPcdGetPtr(303), nullptr);
  EXPECT_FALSE(LibPcdGetBool(401));
  EXPECT_EQ(LibPcdGetEx64(&gSpaceA, 7), 0u);
  EXPECT_EQ(LibPcdSet32S(400, 1), RETURN_NOT_FOUND);
  EXPECT_EQ(LibPcdSetEx8S(&gSpaceA, 7, 1), RETURN_NOT_FOUND);
  // With no PPI to ask, the requested SKU is returned unchanged.
  EXPECT_EQ(LibPcdSetSku(3), 3u);
}

}  // namespace
