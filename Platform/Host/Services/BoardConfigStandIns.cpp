/** @file
  The platform's board configuration around the board-hook modules.
**/
#include "BoardConfigStandIns.h"

#include <Guid/BoardConfigPcd.h>
#include <Machine.h>
#include <PcdTokens.h>

namespace Host {

namespace {

// The platform's own board-configuration record is outside the system; the
// hooks read a few option bytes of it. Ours holds no options.
constexpr UINTN kBoardContextSize = 64;

DispatchItem CallDispatcher(const char *Name, const char *After, UINTN DispatcherToken) {
  DispatchItem Item;
  Item.Name = Name;
  Item.Dependencies = *Depex::Parse(std::string("AFTER ") + After);
  Item.Entry = [DispatcherToken](EFI_PEI_FILE_HANDLE, CONST EFI_PEI_SERVICES **Services) -> EFI_STATUS {
    // Only the low half counts, for the 64-bit dispatcher token too.
    UINT32 Address = static_cast<UINT32>(PcdDatabase::Instance().GetValue(nullptr, DispatcherToken));
    if (Address == 0) return EFI_NOT_FOUND;
    VOID *Context = nullptr;
    EFI_STATUS Status = (*Services)->AllocatePool(Services, kBoardContextSize, &Context);
    if (EFI_ERROR(Status)) return Status;
    (*Services)->SetMem(Context, kBoardContextSize, 0);
    auto Dispatcher = reinterpret_cast<BOARD_HOOK>(Machine::Get().addr32().ToPointer(Address));
    return Dispatcher(Context);
  };
  return Item;
}

}  // namespace

void DefineBoardConfigPcds(std::optional<BOARD_ID_RECORD> Board) {
  auto &Db = PcdDatabase::Instance();
  for (UINTN Token = 1; Token < 300; Token++) {
    switch (BoardPcdType(Token)) {
      case BoardPcdU8: Db.DefineValue(nullptr, Token, PcdDatabase::Kind::Uint8, 0); break;
      case BoardPcdU16: Db.DefineValue(nullptr, Token, PcdDatabase::Kind::Uint16, 0); break;
      case BoardPcdU32: Db.DefineValue(nullptr, Token, PcdDatabase::Kind::Uint32, 0); break;
      case BoardPcdU64: Db.DefineValue(nullptr, Token, PcdDatabase::Kind::Uint64, 0); break;
      case BoardPcdBool: Db.DefineValue(nullptr, Token, PcdDatabase::Kind::Bool, 0); break;
      case BoardPcdPtr: Db.DefinePointer(nullptr, Token, nullptr, 0, 8); break;
      default: break;
    }
  }
  if (Board) Db.DefinePointer(nullptr, PCD_BOARD_ID_RECORD, &*Board, sizeof(*Board), sizeof(*Board));
}

std::vector<DispatchItem> BoardConfigStandIns() {
  return {CallDispatcher("BoardConfigEarly", "BoardHooksEarlyPei", PCD_EARLY_BOARD_HOOK_DISPATCHER),
          CallDispatcher("BoardConfigLate", "BoardHooksLatePei", PCD_LATE_BOARD_HOOK_DISPATCHER)};
}

}  // namespace Host
