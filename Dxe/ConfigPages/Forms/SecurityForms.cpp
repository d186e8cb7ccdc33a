// The Security form set: passwords and their policies, TPM, the processor's
// security technologies, smart cover, hard-drive utilities and Diskward.
// Form 10 carries labels 1 and 2, between which the secure-erase driver
// inserts its drive list (its question ids are kept free for it).
#include "SetupFormsCommon.h"

using namespace setupforms;

namespace {

// Each Create/Change pair acts as one entry: the flag byte that suppresses Create at 1 suppresses
// Change at 0, so a flip of the byte swaps them. The same two bytes steer the policies link and
// the restore entries below.
void PasswordSettings(Forms &F) {
  const Expr Admin = F.Is(st::SetupMiscMemFlags, 1, 1), NoAdmin = F.Is(st::SetupMiscMemFlags, 1, 0);
  const Expr PowerOn = F.Is(st::SetupMiscMemFlags, 2, 1), NoPowerOn = F.Is(st::SetupMiscMemFlags, 2, 0);
  const Expr AdminGray = F.Is(st::PwDisplay, 0, 1), PowerOnGray = F.Is(st::PwDisplay, 1, 1);
  F.Form(1, "Password Settings");
  // Actions and links take the edit lock only with Lock = 1; the form's own locked state reaches
  // just checkboxes, one-ofs and numerics. Dropping the 1 here would leave the entry selectable
  // while settings are locked.
  F.Action("Create BIOS Administrator Password", 0x2027, {.Hide = Admin, .Gray = AdminGray, .Lock = 1});
  F.Action("Change BIOS Administrator Password", 0x2015, {.Hide = NoAdmin, .Gray = AdminGray, .Lock = 1});
  F.Action("Create POST Power-On Password", 0x2028, {.Hide = PowerOn, .Gray = PowerOnGray});
  F.Action("Change POST Power-On Password", 0x2014, {.Hide = NoPowerOn, .Gray = PowerOnGray});
  // Grayed only when both flag bytes are 0; one existing password of either kind is enough to open
  // the policies.
  F.Link("Password Policies", 2, {.Gray = NoAdmin && NoPowerOn});
  F.Link("TPM Embedded Security", 3,
         {.Hide = F.Is(st::PlatformSupport, 24, 0) || F.Is(st::FactoryConfigFlags, 4, 1), .Lock = 1});
  F.Checkbox("Physical Presence Interface", st::A3521D6A, 0);
  // The link goes away only if all three bytes are 0. Byte 2 has no hidden numeric: naming it here
  // allocates an id that stays pending until the first Cover Removal Sensor question on form 32800
  // takes it over.
  F.Link("Smart Cover", 32800,
         {.Callback = 0x810B,
          .Hide = F.Is(st::SmartCoverInfo, 0, 0) && F.Is(st::SmartCoverInfo, 1, 0) && F.Is(st::SmartCoverInfo, 2, 0)});
  const Expr TxtHidden = F.Is(st::IntelTechnologiesOptions, 5, 0) || F.Is(st::MeoptionsFactoryConfigFlags, 0, 0) ||
                         F.Is(st::FactoryConfigFlags, 4, 1);
  const Expr TxtBlocked = F.Is(st::TpmOptions, 0, 0) || F.Is(st::TpmOptions, 1, 0) ||
                          F.Is(st::IntelTechnologiesOptions, 0, 0) || F.Is(st::IntelTechnologiesOptions, 1, 0);
  F.Checkbox("Trusted Execution Technology (TXT)", st::IntelTechnologiesOptions, 2,
             {.Callback = 0x3011, .Hide = TxtHidden, .Gray = TxtBlocked});
  // The hint shows only while the checkbox above is visible, the lock is off and TxtBlocked holds.
  // Under the edit lock the checkbox is gray for another reason, so the hint would mislead.
  F.Text("    TXT cannot be enabled unless VTx, VTd and TPM are enabled first.", 0,
         {.Hide = TxtHidden || F.Locked() || !TxtBlocked});
  F.OneOf("Intel Software Guard Extensions (SGX)", st::SoftwareGuardTech, 1, {"Disable", "Enable", "Software control"},
          {.Callback = 0x3012, .Hide = F.Is(st::SoftwareGuardTech, 0, 0)});
  F.Link("Hard Drive Utilities", 12);
  F.Checkbox("System Management Command", st::QX_SecurityOptions, 10);
  // Two entries with one prompt, of which the admin flag picks one: at 0 the link leads to the
  // confirmation on form 7, at 1 the action raises callback 0x201C instead.
  F.Link("Restore Security Settings to Factory Defaults", 7, {.Hide = Admin});
  F.Action("Restore Security Settings to Factory Defaults", 0x201C, {.Hide = NoAdmin});
  F.EndForm();
}

// The form is opened with Locked = false, so none of its questions gets the edit lock added.
void PasswordPolicies(Forms &F) {
  F.Form(2, "Password Policies", false);
  // Visible numerics are two bytes wide, so this one covers bytes 0 and 1 of the store and the
  // next question must start at byte 2.
  F.Numeric("Password Minimum Length ", st::QX_SecurityOptions, 0, {.Default = 8, .Min = 0, .Max = 32});
  F.Checkbox("At least one symbol is required in Administrator and User passwords", st::QX_SecurityOptions, 2);
  F.Checkbox("At least one number is required in Administrator and User passwords", st::QX_SecurityOptions, 3);
  F.Checkbox("At least one upper case character is required in Administrator and User passwords",
             st::QX_SecurityOptions, 4);
  F.Checkbox("At least one lower case character is required in Administrator and User passwords",
             st::QX_SecurityOptions, 5);
  F.Checkbox("Are spaces allowed in Administrator and User passwords?", st::QX_SecurityOptions, 6);
  F.OneOf("Clear Password Jumper", st::QX_SecurityOptions, 11, {"Honor", "Ignore"},
          {.Hide = F.Is(st::PlatformSupport, 27, 0)});
  F.OneOf("Wake on LAN Power-on Password Policy", st::WakeOnLanPowerOnPasswordPolicy, 0,
          {"Require Password", "Bypass Password"}, {.Callback = 0x000E, .DefaultOption = 0});
  F.Checkbox("Prompt for Admin password on F9 (Boot Menu)", st::QX_SecurityOptions, 12, {.Callback = 0x000F});
  F.Checkbox("Prompt for Admin password on F11 (System Recovery)", st::QX_SecurityOptions, 13, {.Callback = 0x0010});
  F.Checkbox("Prompt for Admin password on F12 (Network Boot)", st::QX_SecurityOptions, 14, {.Callback = 0x0011});
  F.Checkbox("Prompt for Admin password on Capsule Update", st::A37B8ABB, 0, {.Callback = 0x0012});
  F.Checkbox("BIOS Administrator visible at Power-on Authentication", st::AdminAtPowerOnAuthPolicy, 0,
             {.Callback = 0x0013});
  F.EndForm();
}

void TpmEmbeddedSecurity(Forms &F) {
  const Expr NoPresenceChange = F.Is(st::PlatformSupport, 25, 0);
  const Expr TpmSessionOff = F.Is(st::SecurtiyMemFlags, 0, 0);
  F.Form(3, "TPM Embedded Security");
  // Lock = 0 keeps the helper from adding the edit lock, because the gray condition already names
  // it. That condition also tests the byte this question writes, which works only because
  // QxBuildForms has bound the byte to 0x2016.
  F.OneOf("TPM Device", st::TpmOptions, 0, {"Available", "Hidden"},
          {.Callback = 0x2016,
           .Gray = F.Locked() || (NoPresenceChange && F.Is(st::TpmOptions, 0, 1)),
           .Lock = 0,
           .DefaultOption = 0});
  F.Checkbox("TPM State", st::TpmOptions, 1,
             {.Callback = 0x2017,
              .Gray = TpmSessionOff || F.Locked() || (NoPresenceChange && F.Is(st::TpmOptions, 1, 1)),
              .Lock = 0});
  // With Lock left at its default, the locked form adds the edit lock to this gray condition by
  // itself.
  F.OneOf("Clear TPM", st::TpmOptions, 2, {"No", "On next boot"}, {.Callback = 0x2018, .Gray = TpmSessionOff});
  F.OneOf("TPM Activation Policy", st::TpmPolicy, 0, {"F1 to Boot", "Allow user to reject", "No prompts"});
  F.EndForm();
}

void Diskward(Forms &F) {
  // Shorthand for a test on one Diskward byte. A byte used here must be declared hidden, bound or
  // written by a question of the set, or EndFormSet stops the build.
  auto Dw = [&](uint16_t Byte, uint16_t V) { return F.Is(st::QX_Diskward, Byte, V); };
  const Expr NoAdmin = F.Is(st::SetupMiscMemFlags, 1, 0);
  const Expr Unusable = Dw(10, 1) || Dw(0, 0) || Dw(3, 1) || Dw(2, 1);
  F.Form(9, "Diskward Security Options", false);
  // Byte 10 splits the page in two: at 0 it suppresses Continue and Cancel, at 1 it suppresses the
  // checkbox and the five actions below.
  F.Link("Continue", 8, {.Callback = 0x301B, .Hide = NoAdmin || Dw(10, 0)});
  F.Link("Cancel", 12, {.Hide = NoAdmin || Dw(10, 0)});
  F.Checkbox("Automatic Diskward", st::QX_Diskward, 9,
             {.Callback = 0x2026, .Hide = Unusable, .Gray = NoAdmin || (Dw(9, 0) && Dw(1, 1))});
  const Expr MasterGray = Dw(11, 1) || Dw(9, 1);
  // Take byte 0 at 1 and bytes 2, 3 and 10 at 0. With bytes 1 and 9 both 0, Set and Enable show
  // and the user entries are hidden; with byte 1 at 1 they trade places. With byte 9 at 1, Set and
  // Enable show again, but MasterGray grays them.
  const Expr SetHidden = Dw(10, 1) || (Dw(1, 1) && Dw(9, 0)) || Dw(0, 0) || Dw(3, 1) || Dw(2, 1);
  const Expr UserHidden = Dw(1, 0) || Dw(10, 1) || Dw(9, 1) || Dw(0, 0) || Dw(3, 1) || Dw(2, 1);
  F.Action("Set Diskward Master Password", 0x2022, {.Hide = SetHidden, .Gray = MasterGray});
  F.Action("Change Diskward Master Password", 0x2020, {.Hide = UserHidden || Dw(8, 0), .Gray = MasterGray});
  F.Action("Enable Diskward", 0x2021, {.Hide = SetHidden, .Gray = MasterGray});
  F.Action("Change Diskward User Password", 0x201E, {.Hide = UserHidden, .Gray = MasterGray});
  F.Action("Disable Diskward", 0x201F, {.Hide = UserHidden, .Gray = Dw(9, 1)});
  F.EndForm();
}

}  // namespace

// Builds the set in a fixed order: stores and reserved ids, hidden bytes, bound bytes, then the
// forms. Conditions look up question ids as soon as they are written, so a byte must be declared
// or bound before the first form that names it.
void QxBuildForms(FormPackageBuilder &b) {
  Forms F(b);
  // A new question with a fixed callback id belongs in this list, which is reserved before the
  // allocator hands out any id.
  std::vector<EFI_QUESTION_ID> Fixed = {0x000E, 0x000F, 0x0010, 0x0011, 0x0012, 0x0013, 0x2014, 0x2015, 0x2016,
                                        0x2017, 0x2018, 0x201C, 0x201D, 0x201E, 0x201F, 0x2020, 0x2021, 0x2022,
                                        0x2026, 0x2027, 0x2028, 0x3011, 0x3012, 0x301B, 0x810B};
  // The secure-erase page's drive entries.
  for (EFI_QUESTION_ID Id = 0x5000; Id <= 0x50FF; ++Id) Fixed.push_back(Id);
  // Naming a store that is absent from this list, in a condition or a question, throws a
  // BuildError.
  F.FormSet(gSetupSecurityFormsetGuid, "Security", gSetupFormsetClassGuid, SETUP_CLASS_SECURITY,
            {&st::QX_SecurityOptions, &st::TpmOptions, &st::PlatformSupport, &st::FactoryConfigFlags,
             &st::SetupMiscMemFlags, &st::QX_TAGS, &st::SecurtiyMemFlags, &st::SetupMemFlags, &st::TpmPolicy,
             &st::AdminAtPowerOnAuthPolicy, &st::PwDisplay, &st::WakeOnLanPowerOnPasswordPolicy, &st::A37B8ABB,
             &st::QX_Diskward, &st::TheftRecoveryFlags, &st::TheftRecoveryUserDisable, &st::SmartCoverInfo,
             &st::IntelTechnologiesOptions, &st::SoftwareGuardTech, &st::MeoptionsFactoryConfigFlags,
             &st::QX_MbrSaveRestore, &st::QX_GptSaveRestore, &st::A3521D6A, &st::BlockSidAuthSetup},
            Fixed);
  // Hidden() throws if a condition or question has already claimed the byte, so these calls come
  // before the forms. Byte 0 of SetupMiscMemFlags is the edit lock's own byte.
  F.Hidden(st::QX_Diskward, {0, 1, 2, 3, 8, 10, 11});
  F.Hidden(st::SetupMiscMemFlags, {0, 1, 2});
  F.Hidden(st::SmartCoverInfo, {0, 1});
  F.Hidden(st::QX_GptSaveRestore, {1});
  F.Hidden(st::QX_MbrSaveRestore, {1});
  F.Hidden(st::SecurtiyMemFlags, {0});
  F.Hidden(st::PlatformSupport, {24, 25, 27});
  F.Hidden(st::TheftRecoveryUserDisable, {0});
  F.Hidden(st::FactoryConfigFlags, {2, 4});
  F.Hidden(st::TheftRecoveryFlags, {32});
  F.Hidden(st::SoftwareGuardTech, {0});
  F.Hidden(st::IntelTechnologiesOptions, {0, 1, 5});
  F.Hidden(st::MeoptionsFactoryConfigFlags, {0});
  F.Hidden(st::PwDisplay, {0, 1});
  // Callback questions whose bytes conditions name before them.
  F.Bind(st::TpmOptions, 0, 0x2016);
  // Without the binding, the first condition on form 1 would give the byte an allocated id, and
  // the checkbox with its own fixed id would then throw.
  F.Bind(st::TpmOptions, 1, 0x2017);
  F.Bind(st::QX_Diskward, 9, 0x2026);

  PasswordSettings(F);
  PasswordPolicies(F);
  TpmEmbeddedSecurity(F);

  F.Form(12, "Hard Drive Utilities", false);
  F.Checkbox("Save/Restore MBR of System Hard Drive", st::QX_MbrSaveRestore, 0,
             {.Hide = F.Is(st::QX_MbrSaveRestore, 1, 0)});
  F.Checkbox("Save/Restore GPT of System Hard Drive", st::QX_GptSaveRestore, 0,
             {.Hide = F.Is(st::QX_GptSaveRestore, 1, 0)});
  F.Link("Diskward/Automatic Diskward", 9);
  F.Link("Secure Erase", 10);
  F.Checkbox("Allow OPAL Hard Drive SID Authentication", st::BlockSidAuthSetup, 0);
  F.EndForm();

  F.Form(7, "Restore Security Settings to Factory Defaults");
  F.Action("Yes", 0x201D);
  F.Link("No", 1);
  F.EndForm();

  F.Form(32800, "Smart Cover", false);
  F.OneOf("Cover Lock", st::SmartCoverInfo, 3, {"Unlock", "Lock"}, {.Hide = F.Is(st::SmartCoverInfo, 1, 0)});
  const Expr NoSensor = F.Is(st::SmartCoverInfo, 0, 0) && F.Is(st::SmartCoverInfo, 2, 0);
  // Two questions write the same byte, and the admin flag decides which one shows; the
  // administrator password choice is offered only when that flag is not 0. This first one takes
  // the pending id that conditions refer to.
  F.OneOf("Cover Removal Sensor", st::SmartCoverInfo, 2, {"Disabled", "Notify user", "Administrator password"},
          {.Hide = NoSensor || F.Is(st::SetupMiscMemFlags, 1, 0)});
  F.OneOf("Cover Removal Sensor", st::SmartCoverInfo, 2, {"Disabled", "Notify user"},
          {.Hide = NoSensor || F.Is(st::SetupMiscMemFlags, 1, 1)});
  F.EndForm();

  F.Form(8, "Select a Drive", false);
  F.Subtitle("Diskward protects the selected drive with its own password.");
  F.Text("Select the drive to protect, then set its Diskward passwords.");
  F.EndForm();

  Diskward(F);

  F.Form(10, "Select a Drive");
  F.Subtitle("Select a drive to erase:");
  b.Label(1);
  b.Label(2);
  // Must run inside the last form, before its EndForm, since the hidden numerics are questions and
  // need an enclosing form. EndFormSet then throws if a byte named by a condition still has no
  // question.
  F.EndHidden();
  F.EndForm();
  F.EndFormSet();
}
