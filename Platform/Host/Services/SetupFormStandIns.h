/** @file
  Stand-ins for what the setup form-set driver finds outside the system: the
  question-callback dispatcher, the feature record, manufacturing mode, the
  setup defaults service, the password store, password dialog and change
  notification, the SMM handlers of the platform query and of the
  factory-data write, and the marker that the system information is ready.
  Each is scriptable and records its calls. Their members receive no
  interface pointer, so one instance of each answers at a time.
**/
#pragma once
#include <DxeCore.h>
#include <Protocol/PasswordStore.h>
#include <Protocol/PlatformFeatureInfo.h>
#include <Protocol/SetupCallbackDispatch.h>
#include <Protocol/SetupDefaults.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace Host {

class SmmCore;

// The dispatcher: handlers per question in registration order (a repeated
// {id, handler} is kept once); GetHandler walks them with EFI_VOLUME_FULL
// while more follow.
struct CallbackDispatchScript {
  std::vector<std::pair<uint16_t, SETUP_QUESTION_HANDLER>> Handlers;
  std::vector<uint64_t> Registrations;  // every RegisterHandler call, kept or not
  // Runs every handler of Id as a browser callback would (Action "changed").
  EFI_STATUS Invoke(uint16_t Id);
  // Cursor of GetHandler (internal).
  uint16_t CursorId = 0;
  size_t Cursor = 0;
};
CallbackDispatchScript &InstallCallbackDispatch(DxeCore &Core);

struct FeatureInfoScript {
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<uint8_t> Record = std::vector<uint8_t>(32, 0);
  uint32_t Calls = 0;
};
FeatureInfoScript &InstallPlatformFeatureInfo(DxeCore &Core);

struct ManufacturingModeScript {
  bool On = false;
};
ManufacturingModeScript &InstallManufacturingMode(DxeCore &Core);

struct SetupDefaultsScript {
  // Member names in call order ("ApplyFactoryDefaults", ...), with the request's entry kind.
  std::vector<std::pair<std::string, uint32_t>> Calls;
  EFI_STATUS RestoreSecurityStatus = EFI_SUCCESS;
  // Runs inside every member, with its name, before it returns: what the
  // service stores (a test writes the defaults it applies here).
  std::function<void(const std::string &Member)> Applies;
};
SetupDefaultsScript &InstallSetupDefaults(DxeCore &Core);

// The password store: 188-byte records {name (16 CHAR16), is-set, 16-byte
// salt, SHA-256 of salt and password}; never the text. The policy is read
// from QX_SecurityOptions at each set or change; changes stay pending until
// CompleteChanges(TRUE) (FALSE drops them).
struct PasswordStoreScript {
  EFI_STATUS WriteAccess = EFI_SUCCESS;  // what QueryWriteAccess answers
  uint32_t Completed = 0, Dropped = 0;
  // Whether a password is set now (pending changes included) and committed.
  bool IsSet(const std::u16string &Name) const;
  bool IsCommitted(const std::u16string &Name) const;
  // Whether Password is the pending one of Name.
  bool Matches(const std::u16string &Name, const std::u16string &Password) const;
  // Sets a committed password directly (a machine that has one).
  void Preset(const std::u16string &Name, const std::u16string &Password);
  // Member 7 marks the caller's record buffer secret in the core (its user
  // must wipe it before freeing it).
  bool MarkRecordsSecret = false;
  // Every record byte ever handed out (the tests look for the text in them).
  std::vector<std::vector<uint8_t>> RecordsHandedOut;

  std::map<std::u16string, std::vector<uint8_t>> Committed, Pending;  // name -> record

  // Member 6, the credential data kept for pre-boot authentication.
  std::vector<UINT8> Credential;              // what it hands out (empty: a buffer of size 0)
  EFI_STATUS CredentialStatus = EFI_SUCCESS;  // an error hands out nothing
  std::vector<const VOID *> HandedOut;        // the buffers it gave
};
PasswordStoreScript &InstallPasswordStore(DxeCore &Core);
// The store (and, below, the dialog) as installed, for the platform's own checks.
PasswordStoreScript &PasswordStore();

// The password dialog: answers ReadPassword from a queue (text, status);
// each answer is a pool buffer marked secret in the core, so freeing it
// unwiped is a violation.
struct PasswordDialogScript {
  struct Answer {
    std::u16string Text;
    EFI_STATUS Status = EFI_SUCCESS;
  };
  std::deque<Answer> Answers;
  struct Prompt {
    std::u16string Title;
    std::vector<std::u16string> Lines;
    uint16_t MaxLength;
  };
  std::vector<Prompt> Prompts;
  struct Notice {
    std::u16string Title;
    std::vector<std::u16string> Lines;
    std::vector<std::u16string> Buttons;
  };
  std::vector<Notice> Notices;
  // The buttons the user picks in the button boxes, in order (none left: the first).
  std::deque<uint8_t> NoticeChoices;
  // With nothing scripted, ask the user through the system's dialog service
  // (a masked text input, a choice of the buttons), as the simulator does.
  bool ThroughDialogService = false;
};
PasswordDialogScript &InstallPasswordDialog(DxeCore &Core);
PasswordDialogScript &PasswordDialog();

struct PasswordNotifyScript {
  std::vector<std::pair<std::u16string, bool>> Calls;
};
PasswordNotifyScript &InstallPasswordChangeNotify(DxeCore &Core);

// The SMM handlers of the platform query and the factory-data write. A
// message, and the string it names, must lie inside one descriptor of the
// communication region (the string also within its variable's size);
// anything else is refused with EFI_ACCESS_DENIED and nothing written.
struct SetupSmmScript {
  uint8_t SupportValue = 0;  // function 0
  uint8_t JumperRemoved = 0; // function 1
  std::vector<std::pair<uint8_t, uint8_t>> Queries;          // (function, answer)
  std::vector<std::pair<uint8_t, std::u16string>> Writes;    // (type, string) accepted
  uint32_t Refused = 0;
  // A feature-byte string passes the check when every character is printable ASCII.
  bool FeatureByteValid(const std::u16string &Text) const;
};
SetupSmmScript &InstallSetupSmmHandlers(SmmCore &Core);
SetupSmmScript &SetupSmm();

// Installs gSystemInfoReadyProtocolGuid (a NULL interface on a new handle).
void InstallSystemInfoReady(DxeCore &Core);

}  // namespace Host
