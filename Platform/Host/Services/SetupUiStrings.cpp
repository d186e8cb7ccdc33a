// The platform's setup strings stand-in: a string package list built here
// (one string package per language) and the interface that names its ids.
#include "SetupUiStrings.h"

#include <HiiDatabase.h>

#include <Protocol/HiiDatabase.h>
#include <Uefi/UefiHii.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <stdexcept>

namespace Host {

namespace {

// Holds the setup texts in several languages, turns them into an HII string package list and
// installs a protocol interface whose fields carry the string ids. One ordered table drives all of
// this: an entry's position is its string id, and its byte offset names the interface field that
// receives the id. The package builder and the installer each number the table from 1 on their
// own, so both must walk it in the same order. The interface is filled completely before it is
// installed. Lookups by offset read the same table and never touch the HII database.
struct Text {
  UINTN Offset;  // field of SETUP_UI_STRINGS_PROTOCOL
  std::map<std::string, std::u16string> ByLanguage;
};

// String ids are given in this order, from 1.
const std::vector<Text> &Texts() {
  // Built on the first call and kept from then on, so the returned reference stays valid.
  // Inserting or moving an entry renumbers those after it (HelpCaption, the sixth, has id 6), so
  // users must take ids from the interface, not from constants.
  static const std::vector<Text> texts = {
      {offsetof(SETUP_UI_STRINGS_PROTOCOL, SaveAnswer),
       {{"en-US", u"Save Changes and Exit"},
        {"de-DE", u"Änderungen speichern und beenden"},
        {"fr-FR", u"Enregistrer et quitter"}}},
      {offsetof(SETUP_UI_STRINGS_PROTOCOL, DiscardAnswer),
       {{"en-US", u"Discard Changes and Exit"},
        {"de-DE", u"Änderungen verwerfen und beenden"},
        {"fr-FR", u"Quitter sans enregistrer"}}},
      {offsetof(SETUP_UI_STRINGS_PROTOCOL, StayAnswer),
       {{"en-US", u"Stay in Setup"}, {"de-DE", u"Im Setup bleiben"}, {"fr-FR", u"Rester dans la configuration"}}},
      {offsetof(SETUP_UI_STRINGS_PROTOCOL, SaveExitTitle),
       {{"en-US", u"Save changes before leaving?"}, {"de-DE", u"Änderungen vor dem Beenden speichern?"}}},
      {offsetof(SETUP_UI_STRINGS_PROTOCOL, ExitChoiceTitle),
       {{"en-US", u"Exit Setup"}, {"de-DE", u"Setup beenden"}}},
      {offsetof(SETUP_UI_STRINGS_PROTOCOL, HelpCaption),
       {{"en-US", u"Help"},
        {"de-DE", u"Hilfe"},
        {"fr-FR", u"Aide"},
        {"ru-RU", u"Справка"},
        {"ja-JA", u"ヘルプ"},
        {"zh-CN", u"帮助"}}},
      {offsetof(SETUP_UI_STRINGS_PROTOCOL, NumericHint),
       {{"en-US", u"Up, Down, + or - change the number, Enter keeps it"},
        {"de-DE", u"Auf, Ab, + oder - ändern die Zahl, Eingabe übernimmt sie"}}},
      {offsetof(SETUP_UI_STRINGS_PROTOCOL, OrderSelectHint),
       {{"en-US", u"Up and Down choose an item, Enter moves it"},
        {"de-DE", u"Auf und Ab wählen einen Eintrag, Eingabe verschiebt ihn"}}},
      {offsetof(SETUP_UI_STRINGS_PROTOCOL, OrderTextHint),
       {{"en-US", u"+ and - move the item, Enter accepts"},
        {"de-DE", u"+ und - verschieben den Eintrag, Eingabe übernimmt"}}},
      {offsetof(SETUP_UI_STRINGS_PROTOCOL, OrderSelectAltHint),
       {{"en-US", u"Click an item to pick it up"}, {"de-DE", u"Eintrag anklicken, um ihn aufzunehmen"}}},
      {offsetof(SETUP_UI_STRINGS_PROTOCOL, OrderMoveHint),
       {{"en-US", u"Up and Down move the item, Enter puts it down"},
        {"de-DE", u"Auf und Ab verschieben den Eintrag, Eingabe legt ihn ab"}}},
      {offsetof(SETUP_UI_STRINGS_PROTOCOL, OrderMoveAltHint),
       {{"en-US", u"Click where the item goes"}, {"de-DE", u"Zielplatz des Eintrags anklicken"}}},
      {offsetof(SETUP_UI_STRINGS_PROTOCOL, BalloonCaption),
       {{"en-US", u"Close"}, {"de-DE", u"Schließen"}, {"fr-FR", u"Fermer"}}},
      {offsetof(SETUP_UI_STRINGS_PROTOCOL, GeneralHelp),
       {{"en-US",
         u"Use the arrow keys to move between items and tabs. Press Enter to change the selected item, "
         u"F10 to save and exit, and Esc to go back."},
        {"de-DE",
         u"Mit den Pfeiltasten zwischen Einträgen und Registern wechseln. Eingabe ändert den gewählten "
         u"Eintrag, F10 speichert und beendet, Esc geht zurück."}}},
      {offsetof(SETUP_UI_STRINGS_PROTOCOL, DateTimeHint1),
       {{"en-US", u"Left and Right choose a field"}, {"de-DE", u"Links und Rechts wählen ein Feld"}}},
      {offsetof(SETUP_UI_STRINGS_PROTOCOL, DateTimeHint2),
       {{"en-US", u"Up and Down change the value"}, {"de-DE", u"Auf und Ab ändern den Wert"}}},
  };
  return texts;
}

// Covers each language key used in the table above. A text in a further language needs its tag
// here too, spelled exactly alike.
const std::vector<std::string> kLanguages = {"en-US", "de-DE", "fr-FR", "ru-RU", "ja-JA", "zh-CN"};

}  // namespace

// Missing translations are passed on as gaps, with no English filled in: id 5 carries only en-US
// and de-DE.
std::vector<UINT8> SetupUiStringsPackageList() {
  std::map<EFI_STRING_ID, std::map<std::string, std::u16string>> ById;
  EFI_STRING_ID Id = 1;
  for (const Text &T : Texts()) ById[Id++] = T.ByLanguage;
  // Ids start at 1, so the number of entries is also the highest id: sixteen texts give ids 1 to
  // 16.
  return BuildStringPackageList(gSetupUiStringsPackageListGuid, kLanguages, ById, EFI_STRING_ID(Texts().size()));
}

SetupUiStringsInstall InstallSetupUiStrings(DxeCore &Core, bool WithPackage) {
  SetupUiStringsInstall Result;
  VOID *Memory = nullptr;
  if (Core.AllocatePool(EfiBootServicesData, sizeof(SETUP_UI_STRINGS_PROTOCOL), &Memory) != EFI_SUCCESS)
    throw std::runtime_error("setup strings stand-in: no memory");
  Result.Protocol = static_cast<SETUP_UI_STRINGS_PROTOCOL *>(Memory);
  // Pool memory arrives with undefined content. When no package is wanted, these zeros are what
  // readers see: a NULL handle and id 0 in each text field.
  std::memset(Result.Protocol, 0, sizeof(*Result.Protocol));
  if (WithPackage) {
    EFI_HII_DATABASE_PROTOCOL *Database = nullptr;
    if (Core.LocateProtocol(&gEfiHiiDatabaseProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Database)) !=
        EFI_SUCCESS)
      throw std::runtime_error("setup strings stand-in: no HII database");
    std::vector<UINT8> List = SetupUiStringsPackageList();
    EFI_HII_HANDLE Handle = nullptr;
    // The bytes belong to List, which lives to the end of this block and so outlasts the call.
    EFI_STATUS Status = Database->NewPackageList(
        Database, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(List.data()), nullptr, &Handle);
    if (Status != EFI_SUCCESS) throw std::runtime_error("setup strings stand-in: NewPackageList failed");
    Result.HiiHandle = Handle;
    Result.Protocol->HiiHandle = Handle;
    UINT8 *Bytes = reinterpret_cast<UINT8 *>(Result.Protocol);
    // Must repeat the numbering of SetupUiStringsPackageList, or a field would name another
    // entry's text.
    EFI_STRING_ID Id = 1;
    for (const Text &T : Texts()) {
      // The field is known only by its byte offset, so the id is copied in as raw bytes; each
      // offset in the table must belong to an EFI_STRING_ID field.
      std::memcpy(Bytes + T.Offset, &Id, sizeof(Id));
      ++Id;
    }
  }
  // Result.Handle is still NULL here, which makes the core create a new handle and store it there.
  // Installing last means that whoever finds the protocol sees its ids already set.
  if (Core.InstallProtocolInterface(&Result.Handle, &gSetupUiStringsProtocolGuid, EFI_NATIVE_INTERFACE,
                                    Result.Protocol) != EFI_SUCCESS)
    throw std::runtime_error("setup strings stand-in: install failed");
  return Result;
}

std::u16string SetupUiStringText(UINTN Offset, const std::string &Language) {
  for (const Text &T : Texts()) {
    if (T.Offset != Offset) continue;
    auto It = T.ByLanguage.find(Language);
    // The tag must match exactly and English is no fallback: the exit title in fr-FR gives an
    // empty string, as does an unknown offset.
    return It == T.ByLanguage.end() ? std::u16string() : It->second;
  }
  return {};
}

}  // namespace Host
