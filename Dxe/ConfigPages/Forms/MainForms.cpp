// The Main form set: system information (basic and advanced pages), BIOS
// update and its network settings, date and time, the machine-unique data,
// system ids, replicated setup, defaults and exit.
#include "SetupFormsCommon.h"

using namespace setupforms;

namespace {

// Text lines of the system-information pages: label and the value string of
// the setup-string index row.
struct InfoLine {
  // The pages build their rows from arrays of this pair, so adding a row means adding an entry and
  // no new call.
  const char *Label;
  // Holds the id of a string, not its text, so the text behind the id can change without these
  // tables changing.
  EFI_STRING_ID Value;
};

// Line k (0-based) of a count-driven list is shown while Count is above k.
Expr CountAtMost(Forms &F, const Store &St, uint16_t Byte, uint16_t K) {
  // Builds one equality test per value from 0 to K, joined with ||, so it relies on an empty Expr
  // being neutral in that join. For K = 2 the result is true for counts 0, 1 and 2; used as a hide
  // condition, it lets the third line appear from a count of 3.
  Expr E;
  for (uint16_t V = 0; V <= K; ++V) E = E || F.Is(St, Byte, V);
  return E;
}

// The feature byte over up to five lines: continuation k (1..4) is hidden
// while the line count is between 1 and k.
void FeatureByteLines(Forms &F, const Expr &Hide) {
  static const EFI_STRING_ID kLines[] = {STR_SYSINFO_0F, STR_SYSINFO_10, STR_SYSINFO_11, STR_SYSINFO_12,
                                         STR_SYSINFO_13};
  // The first line carries the label and depends on Hide alone; the line count never removes it.
  F.Text("Feature Byte", kLines[0], {.Hide = Hide});
  for (uint16_t K = 1; K < 5; ++K) {
    // For K = 2 this matches counts 1 and 2. With a count of 3, continuations 1 and 2 show and 3
    // and 4 hide, giving three lines with the labelled one. A count of 0 matches no test, so it
    // hides none of them.
    Expr Short;
    for (uint16_t V = 1; V <= K; ++V) Short = Short || F.Is(st::SetupMemFlags, 1, V);
    F.TextId(F.S(""), kLines[K], {.Hide = Hide || Short});
  }
}

// Shared by the basic and advanced pages so both apply the same rule to the second line, which is
// hidden while byte 0 of SetupMemFlags is 0. The chassis asset tag on the advanced page tests that
// same byte.
void AssetTrackingLines(Forms &F) {
  F.Text("Asset Tracking Number", STR_SYSINFO_0C);
  F.TextId(F.S(""), STR_SYSINFO_0D, {.Hide = F.Is(st::SetupMemFlags, 0, 0)});
}

// Each battery has its own byte in PlatformSupport, 0 for the first and 1 for the second, and a 0
// there hides its row on both information pages.
void BatteryLines(Forms &F) {
  F.Text("Primary Battery Serial Number", STR_SYSINFO_1C, {.Hide = F.Is(st::PlatformSupport, 0, 0)});
  F.Text("Secondary Battery Serial Number", STR_SYSINFO_1D, {.Hide = F.Is(st::PlatformSupport, 1, 0)});
}

void BasicInformation(Forms &F) {
  F.Form(2, "System Information");
  // Byte 2 of SetupMemFlags selects between two forms of this page. At 0 the feature byte, board
  // id and CT number are hidden and the link to form 3 is offered; at 1 those rows appear and the
  // link goes away. The two headings swap on the same byte.
  const Expr Basic = F.Is(st::SetupMemFlags, 2, 0);
  F.Subtitle("BASIC SYSTEM INFORMATION", {.Hide = F.Is(st::SetupMemFlags, 2, 1)});
  F.Subtitle("System Information", {.Hide = Basic});
  F.Text("Product Name", STR_SYSINFO_03);
  F.Text("Processor 1", STR_SYSINFO_2B, {.Hide = F.Is(st::QxCpuFlags, 0, 0)});
  F.Text("Processor 2", STR_SYSINFO_2C, {.Hide = F.Is(st::QxCpuFlags, 1, 0)});
  F.Text("Memory Size", STR_SYSINFO_0E);
  F.Text("System BIOS", STR_SYSINFO_01);
  F.Text("Serial Number", STR_SYSINFO_04);
  F.Text("SKU Number", STR_SYSINFO_06);
  F.Text("UUID (Universally Unique Identifier)", STR_SYSINFO_08);
  AssetTrackingLines(F);
  // Passing Basic hides all five feature byte lines whatever the line count says.
  FeatureByteLines(F, Basic);
  F.Text("System Board ID", STR_SYSINFO_16, {.Hide = Basic});
  F.Text("System Board CT Number", STR_SYSINFO_09, {.Hide = Basic});
  F.Text("Build ID", STR_SYSINFO_14);
  BatteryLines(F);
  // Tests for 1 instead of reusing Basic because the condition is the opposite one: the link
  // belongs to the variant in which the detail rows are hidden.
  F.Link("Show Advanced System Information", 3, {.Hide = F.Is(st::SetupMemFlags, 2, 1)});
  F.EndForm();
}

// Emits everything for one processor. Socket must be 0 or 1, since it indexes two-row tables and
// also serves as the byte offset of the presence flag in QxCpuFlags.
void ProcessorBlock(Forms &F, uint16_t Socket) {
  // The number of memory lines to show is read from byte 2 for socket 0 and byte 4 for socket 1.
  // Both offsets must stay in the Hidden list for QxCpuFlags in QxBuildForms.
  const uint16_t CountByte = Socket == 0 ? 2 : 4;
  const Expr Absent = F.Is(st::QxCpuFlags, Socket, 0);
  // Not static, unlike the tables below, because the string ids depend on the Socket of this call.
  const InfoLine Lines[] = {
      {"Processor Type", EFI_STRING_ID(Socket == 0 ? STR_SYSINFO_2B : STR_SYSINFO_2C)},
      {"Processor Speed", EFI_STRING_ID(Socket == 0 ? STR_SYSINFO_2D : STR_SYSINFO_2E)},
      {"Processor Stepping", EFI_STRING_ID(Socket == 0 ? STR_SYSINFO_2F : STR_SYSINFO_30)},
      {"MicroCode Revision", EFI_STRING_ID(Socket == 0 ? STR_SYSINFO_31 : STR_SYSINFO_32)},
      {"Cache Size (L1/L2/L3)", EFI_STRING_ID(Socket == 0 ? STR_SYSINFO_29 : STR_SYSINFO_2A)},
  };
  F.Subtitle(Socket == 0 ? "PROCESSOR 1" : "PROCESSOR 2", {.Hide = Absent});
  for (const InfoLine &L : Lines) F.Text(L.Label, L.Value, {.Hide = Absent});
  // Row is the socket, column the memory line. Labels and values are parallel tables, so an entry
  // moved in one has to move in the other.
  static const EFI_STRING_ID kLabels[2][8] = {
      {STR_MEMSLOT_34, STR_MEMSLOT_35, STR_MEMSLOT_36, STR_MEMSLOT_37, STR_MEMSLOT_38, STR_MEMSLOT_39,
       STR_MEMSLOT_3A, STR_MEMSLOT_3B},
      {STR_MEMSLOT_3C, STR_MEMSLOT_3D, STR_MEMSLOT_3E, STR_MEMSLOT_3F, STR_MEMSLOT_40, STR_MEMSLOT_41,
       STR_MEMSLOT_42, STR_MEMSLOT_43}};
  static const EFI_STRING_ID kValues[2][8] = {
      {STR_MEMSLOT_44, STR_MEMSLOT_45, STR_MEMSLOT_46, STR_MEMSLOT_47, STR_MEMSLOT_48, STR_MEMSLOT_49,
       STR_MEMSLOT_4A, STR_MEMSLOT_4B},
      {STR_MEMSLOT_4C, STR_MEMSLOT_4D, STR_MEMSLOT_4E, STR_MEMSLOT_4F, STR_MEMSLOT_50, STR_MEMSLOT_51,
       STR_MEMSLOT_52, STR_MEMSLOT_53}};
  // A missing processor hides all eight lines regardless of its count. With the processor present
  // and a count of 3, K = 0 to 2 show and K = 3 to 7 hide.
  for (uint16_t K = 0; K < 8; ++K)
    F.TextId(kLabels[Socket][K], kValues[Socket][K], {.Hide = Absent || CountAtMost(F, st::QxCpuFlags, CountByte, K)});
}

void AdvancedInformation(Forms &F) {
  F.Form(3, "ADVANCED SYSTEM INFORMATION");
  F.Link("Show Basic System Information", 2);
  F.Subtitle("PRODUCT INFORMATION");
  const InfoLine Product[] = {
      {"Product Name", STR_SYSINFO_03},         {"Product Manufacturer", STR_SYSINFO_02},
      {"Product Family", STR_SYSINFO_15},       {"SKU Number", STR_SYSINFO_06},
      {"Serial Number", STR_SYSINFO_04},        {"Chassis Serial Number", STR_SYSINFO_05},
      {"UUID (Universally Unique Identifier)", STR_SYSINFO_08},
      {"System Board ID", STR_SYSINFO_16},      {"System Board CT Number", STR_SYSINFO_09},
      {"System Board Revision", STR_SYSINFO_07}, {"Build ID", STR_SYSINFO_14},
      {"Born On Date", STR_SYSINFO_25},
  };
  // These rows carry no condition, so the board id and CT number show here even when the basic
  // page hides them.
  for (const InfoLine &L : Product) F.Text(L.Label, L.Value);
  F.Text("Chassis Asset Tag", STR_SYSINFO_0A);
  F.TextId(F.S(""), STR_SYSINFO_0B, {.Hide = F.Is(st::SetupMemFlags, 0, 0)});
  AssetTrackingLines(F);
  // An empty condition leaves only the line count to decide which continuation lines are hidden.
  FeatureByteLines(F, {});
  BatteryLines(F);
  F.Subtitle("FIRMWARE");
  F.Text("System BIOS", STR_SYSINFO_01);
  F.Text("Current System BIOS Version:", STR_SYSINFO_27);
  F.Text("Current BIOS Release Date:", STR_SYSINFO_28);
  F.Text("Installation Date of Current BIOS:", STR_SYSINFO_26);
  F.Text("Reference Code Revision", STR_REFERENCE_CODE_REVISION);
  F.Text("ME Firmware Version", STR_SYSINFO_18, {.Hide = F.Is(st::PlatformSupport, 7, 0)});
  // This row and the next test byte 16 for opposite values, so 0 leaves the Super I/O row and 1
  // leaves the embedded controller row. Any other value would show both.
  F.Text("Embedded Controller Firmware Version", STR_SYSINFO_19, {.Hide = F.Is(st::PlatformSupport, 16, 0)});
  F.Text("Super I/O Firmware Version", STR_SYSINFO_1A, {.Hide = F.Is(st::PlatformSupport, 16, 1)});
  F.Text("Video BIOS Version", STR_SYSINFO_1E);
  F.Text("Keyboard Controller Version", STR_SYSINFO_1F);
  F.Text("Storage Controller Version", STR_SYSINFO_20);
  F.Text("Network Controller Version", STR_SYSINFO_21);
  F.Text("Audio Controller Version", STR_SYSINFO_22);
  F.Text("Graphics Controller Version", STR_SYSINFO_23);
  const Expr NoTypeC = F.Is(st::QX_UsbTypeCCount, 0, 0);
  F.Subtitle("USB Type-C Controller(s) Firmware Version:", {.Hide = NoTypeC});
  static const EFI_STRING_ID kTypeC[] = {STR_TYPEC_LINE_1, STR_TYPEC_LINE_2, STR_TYPEC_LINE_3,
                                         STR_TYPEC_LINE_4, STR_TYPEC_LINE_5, STR_TYPEC_LINE_6};
  // A count of 4 shows K = 0 to 3 and hides the last two. A count of 0 hides all six, in step with
  // the heading above; counts over 6 still give six lines.
  for (uint16_t K = 0; K < 6; ++K)
    F.TextId(F.S(""), kTypeC[K], {.Hide = CountAtMost(F, st::QX_UsbTypeCCount, 0, K)});
  F.Subtitle("MEMORY");
  F.Text("Memory Size", STR_SYSINFO_0E);
  F.Text("Memory Speed", STR_SYSINFO_33, {.Hide = F.Is(st::QxCpuFlags, 2, 0)});
  ProcessorBlock(F, 0);
  ProcessorBlock(F, 1);
  const Expr NoMac1 = F.Is(st::PlatformSupport, 31, 0), NoMac2 = F.Is(st::PlatformSupport, 26, 0);
  // The heading goes only when both address rows are hidden, so a single remaining address keeps
  // its title.
  F.Subtitle("COMMUNICATION", {.Hide = NoMac1 && NoMac2});
  F.Text("Integrated MAC Address 1", STR_SYSINFO_1B, {.Hide = NoMac1});
  F.Text("Integrated MAC Address 2", STR_SYSINFO_24, {.Hide = NoMac2});
  const Expr NoPanel = F.Is(st::PlatformSupport, 38, 0);
  F.Text("Panel Type", STR_PANEL_TYPE, {.Hide = NoPanel});
  F.Text("Panel Serial Number", STR_PANEL_SERIAL_NUMBER, {.Hide = NoPanel});
  F.EndForm();
}

// Builds a yes/no page on which "No" returns to form 1 without a callback. Yes is the callback id
// for the confirmed choice and has to be among the ids given to FormSet.
void Confirmation(Forms &F, EFI_FORM_ID Form, const char *Title, EFI_QUESTION_ID Yes, bool YesIsLink) {
  F.Form(Form, Title);
  // The link form raises the callback and also names form 1 as its destination; the action form
  // raises the callback and names no destination.
  if (YesIsLink) F.Link("Yes", 1, {.Callback = Yes});
  else F.Action("Yes", Yes);
  F.Link("No", 1);
  F.EndForm();
}

void UpdateSystemBios(Forms &F) {
  // When byte 14 is 1, form 10 loses every network item and keeps the rollback policy, the minimum
  // version and the local media update.
  const Expr NoNetworkUpdate = F.Is(st::FactoryConfigFlags, 14, 1);
  // On form 10 this grays the network items, while on the two sub-forms it hides them.
  const Expr NetworkOff = F.Is(st::QxNetUpdateBiosViaNetwork, 0, 0);
  F.Form(10, "Update System BIOS");
  // Paired with the next action through the source type: 0 leaves the vendor site check and 1
  // leaves this one, so for those two values just one is offered.
  F.Action("Check the Network for BIOS Updates", 0x7006,
           {.Hide = NoNetworkUpdate || F.Is(st::QxNetBiosUpdateServerBaseSourceType, 0, 0), .Gray = NetworkOff});
  F.Action("Check the Vendor Site for BIOS Updates", 0x7002,
           {.Hide = NoNetworkUpdate || F.Is(st::QxNetBiosUpdateServerBaseSourceType, 0, 1), .Gray = NetworkOff});
  F.OneOf("BIOS Rollback Policy", st::BiosRollback, 0,
          {"Unrestricted Rollback to older BIOS", "Restricted Rollback to older BIOS"}, {.DefaultOption = 0});
  F.Action("Minimum BIOS version", 0x3017, {.Gray = F.Is(st::BiosRollback, 0, 0), .Lock = 1});
  // Not grayed by NetworkOff, because this checkbox sets the very byte NetworkOff tests; graying
  // it would leave no way here to turn network updates back on.
  F.Checkbox("Allow BIOS Updates Using a Network", st::QxNetUpdateBiosViaNetwork, 0,
             {.Hide = NoNetworkUpdate, .Lock = 0, .On = true});
  F.Link("BIOS Update Preferences", 32785, {.Hide = NoNetworkUpdate, .Gray = NetworkOff});
  F.Link("Network Configuration Settings", 32787, {.Hide = NoNetworkUpdate, .Gray = NetworkOff});
  F.Action("Update BIOS Using Local Media", 0x1002);
  F.EndForm();

  // The id must match the link on form 10, as must 32787 for the form after this one.
  F.Form(32785, "BIOS Update Preferences", false);
  F.Checkbox("Check for Update on Next Reboot", st::QxNetBiosUpdateForceCheckOnNextReboot, 0, {.Hide = NetworkOff});
  F.OneOf("BIOS Source", st::QxNetBiosUpdateServerBaseSourceType, 0, {"Vendor update site", "Custom URL"},
          {.Hide = NetworkOff, .DefaultOption = 0});
  F.Action("Edit Custom URL", 0x7003,
           {.Hide = NetworkOff, .Gray = F.Is(st::QxNetBiosUpdateServerBaseSourceType, 0, 0)});
  F.OneOf("Automatic BIOS Update Setting", st::QxNetBiosUpdateAutomaticSetting, 0,
          {"Do not update", "Check for BIOS updates automatically, but let me decide whether to install them",
           "Download and install normal BIOS updates automatically",
           "Download and install important BIOS updates automatically"},
          {.Hide = NetworkOff, .DefaultOption = 0});
  // Grayed while the automatic setting is 0, where no periodic check takes place to have a
  // frequency. The default, 2, is the third choice, Monthly.
  F.OneOf("BIOS Update Frequency", st::QxNetBiosUpdateFrequencyType, 0, {"Daily", "Weekly", "Monthly"},
          {.Hide = NetworkOff, .Gray = F.Is(st::QxNetBiosUpdateAutomaticSetting, 0, 0), .DefaultOption = 2});
  F.EndForm();

  F.Form(32787, "Network Configuration Settings", false);
  // Despite the name, this is true when the configuration byte is 0. It grays the address, mask
  // and gateway actions, which become available once the byte is nonzero.
  const Expr Static = F.Is(st::QxNetworkTransferOptIpConfigMethods, 0, 0);
  F.Checkbox("Proxy Server", st::QxNetworkTransferOptUseProxy, 0, {.Hide = NetworkOff});
  F.Action("Edit Proxy Server", 0x7100, {.Hide = NetworkOff, .Gray = F.Is(st::QxNetworkTransferOptUseProxy, 0, 0)});
  F.Action("Test Network Connection", 0x7005, {.Hide = NetworkOff});
  F.OneOf("IPv4 Configuration", st::QxNetworkTransferOptIpConfigMethods, 0, {"Automatic", "Manual"},
          {.Callback = 0x7106, .Hide = NetworkOff, .DefaultOption = 0});
  F.Action("IPv4 Address", 0x7103, {.Hide = NetworkOff, .Gray = Static});
  F.Action("IPv4 Subnet Mask", 0x7104, {.Hide = NetworkOff, .Gray = Static});
  F.Action("IPv4 Gateway", 0x7105, {.Hide = NetworkOff, .Gray = Static});
  // Grayed when the IPv4 method is 1, the reverse of the three address actions above.
  F.OneOf("DNS Configuration", st::QxNetworkTransferOptDnsOptions, 0, {"Automatic", "Manual"},
          {.Hide = NetworkOff, .Gray = F.Is(st::QxNetworkTransferOptIpConfigMethods, 0, 1), .DefaultOption = 0});
  // Follows the DNS choice alone, so changing the IPv4 method does not by itself gray or enable
  // it.
  F.Action("DNS Addresses", 0x7101,
           {.Hide = NetworkOff, .Gray = F.Is(st::QxNetworkTransferOptDnsOptions, 0, 0)});
  // Seconds; the range is this form's choice.
  F.Numeric("Data transfer timeout", st::QxNetworkTransferOptDataTransferTimeout, 0,
            {.Hide = NetworkOff, .Default = 30, .Min = 1, .Max = 600});
  F.Checkbox("Force HTTP no-cache", st::QxNetworkTransferOptForceHttpNoCache, 0, {.Hide = NetworkOff});
  F.EndForm();
}

}  // namespace

// Opens the form set, declares the hidden bytes and the bound question, then emits the forms.
// Links refer to forms by number, and many targets are emitted after the link, so a renumbered
// form needs its links changed too.
void QxBuildForms(FormPackageBuilder &b) {
  Forms F(b);
  // The stores listed include every one that conditions and questions here use, and the id list
  // matches the Action and Callback ids used in the forms. A new store or callback id has to be
  // added here as well.
  F.FormSet(gSetupMainFormsetGuid, "Main", gSetupFormsetClassGuid, SETUP_CLASS_MAIN,
            {&st::QX_BootOptions, &st::PlatformSupport, &st::QxCpuFlags, &st::SetupMiscMemFlags, &st::FactoryConfig,
             &st::BuildId, &st::QX_MUD, &st::SecurtiyMemFlags, &st::SetupMemFlags, &st::FactoryConfigFlags,
             &st::BiosRollback, &st::BiosMajorMinorVersion, &st::RestoreApplyDisplay, &st::MudAndSysIdsDisplay,
             &st::QxNetUpdateBiosViaNetwork, &st::QxNetBiosUpdateServerBaseSourceType,
             &st::QxNetBiosUpdateFrequencyType, &st::QxNetBiosUpdateAutomaticSetting,
             &st::QxNetBiosUpdateForceCheckOnNextReboot, &st::QxNetBiosUpdateServerBaseUserDefinedUrl,
             &st::QxNetworkTransferOptUseProxy, &st::QxNetworkTransferOptDnsOptions,
             &st::QxNetworkTransferOptIpConfigMethods, &st::QxNetworkTransferOptDataTransferTimeout,
             &st::QxNetworkTransferOptForceHttpNoCache, &st::QxNetworkTransferOptProxyServer,
             &st::QxNetworkTransferOptDns, &st::QxNetworkTransferOptStaticIp, &st::QxNetworkTransferOptStaticMask,
             &st::QxNetworkTransferOptStaticGateway, &st::QX_UsbTypeCController, &st::QX_UsbTypeCCount},
            {0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008, 0x1009, 0x100A, 0x100B, 0x100C, 0x100D,
             0x100E, 0x100F, 0x1010, 0x2000, 0x2005, 0x3017, 0x7002, 0x7003, 0x7005, 0x7006, 0x7100, 0x7101, 0x7103,
             0x7104, 0x7105, 0x7106});
  F.Hidden(st::SetupMiscMemFlags, {0});
  F.Hidden(st::RestoreApplyDisplay, {0, 1, 2, 3});
  F.Hidden(st::FactoryConfigFlags, {14});
  // The offsets are those that conditions test in this store, as in the other Hidden calls for
  // flag stores; a condition on another byte calls for its offset here.
  F.Hidden(st::PlatformSupport, {0, 1, 7, 16, 26, 31, 38});
  F.Hidden(st::SetupMemFlags, {0, 1, 2});
  F.Hidden(st::QX_UsbTypeCCount, {0});
  F.Hidden(st::QxCpuFlags, {0, 1, 2, 4});
  F.Hidden(st::MudAndSysIdsDisplay, {0, 1});
  F.Hidden(st::SecurtiyMemFlags, {7});
  // A callback question whose byte conditions name before it.
  F.Bind(st::QxNetworkTransferOptIpConfigMethods, 0, 0x7106);

  F.Form(1, "Main");
  F.Link("System Information", 2);
  F.Action("System Diagnostics", 0x1001);
  F.Link("Update System BIOS", 10, {.Lock = 1});
  F.Link("Change Date And Time", 12);
  // Two separate stores control this link: one removes it, the other leaves it visible but grayed.
  F.Link("Set Machine Unique Data", 7,
         {.Hide = F.Is(st::SecurtiyMemFlags, 7, 0), .Gray = F.Is(st::MudAndSysIdsDisplay, 0, 1)});
  F.Link("System IDs", 8, {.Gray = F.Is(st::MudAndSysIdsDisplay, 1, 1)});
  F.Link("Replicated Setup", 9);
  // Bytes 1, 2 and 3 of RestoreApplyDisplay gray this link and the next two in order; byte 0 grays
  // the USB restore on form 9. In each, 1 means grayed.
  F.Link("Save Custom Defaults", 11, {.Gray = F.Is(st::RestoreApplyDisplay, 1, 1)});
  F.Link("Apply Custom Defaults and Exit", 6, {.Gray = F.Is(st::RestoreApplyDisplay, 2, 1)});
  F.Link("Apply Factory Defaults and Exit", 5, {.Gray = F.Is(st::RestoreApplyDisplay, 3, 1)});
  F.Link("Ignore Changes and Exit", 4);
  // Raises its callback straight from the menu, whereas the defaults and ignore entries go through
  // a confirmation page first.
  F.Action("Save Changes and Exit", 0x1007);
  F.EndForm();

  BasicInformation(F);
  AdvancedInformation(F);
  // The only confirmation whose "Yes" is a link, so saving custom defaults leads back to the main
  // menu. The three exit choices use plain actions.
  Confirmation(F, 11, "Save Custom Defaults", 0x1003, true);
  Confirmation(F, 6, "Apply Custom Defaults and Exit", 0x1004, false);
  Confirmation(F, 5, "Apply Factory Defaults and Exit", 0x1005, false);
  Confirmation(F, 4, "Ignore Changes and Exit", 0x1006, false);
  UpdateSystemBios(F);

  F.Form(7, "Set Machine Unique Data");
  F.Action("Feature Byte", 0x1008);
  F.Action("Build ID", 0x1009);
  F.Action("Serial Number", 0x100A);
  F.Action("SKU Number", 0x100B);
  F.Action("Product Family", 0x100C);
  F.Action("System Board CT Number", 0x100D);
  F.Action("Product Name", 0x100E);
  F.EndForm();

  F.Form(8, "System IDs");
  F.Action("Asset Tracking Number", 0x2000, {.Lock = 1});
  F.Action("Ownership Tag", 0x2005, {.Lock = 1});
  F.EndForm();

  F.Form(9, "Replicated Setup");
  F.Action("Backup current settings to USB device", 0x100F, {.Lock = 1});
  F.Action("Restore current settings from USB device", 0x1010,
           {.Gray = F.Is(st::RestoreApplyDisplay, 0, 1), .Lock = 1});
  F.EndForm();

  F.Form(12, "Change Date And Time");
  F.Date("Set Date (MM/DD/YYYY): ", Value::Date(2015, 1, 1));
  F.Time("Set Time (HH:MM): ", Value::Time(12, 30, 0));
  F.EndHidden();
  F.EndForm();
  F.EndFormSet();
}
