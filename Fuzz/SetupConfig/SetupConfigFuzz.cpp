// The setup form sets' config access over configuration strings from the
// browser or any caller of the routing protocol: ExtractConfig and
// RouteConfig parse the header, check the store against the four form sets
// and hand the rest to the routing protocol. Whatever the text, nothing is
// read or written outside the buffers, and no variable outside the declared
// stores is ever written.
//
// Input: a selector byte (bit 0: route, else extract) then UCS-2 text.
#include "FuzzMachine.h"
#include "FuzzTarget.h"

#include <HiiDatabase.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

#include "ConfigPages.h"

#include <string>

namespace {

void Once() {
  static bool Done = [] {
    Host::DxeCore &Core = Fuzz::OnceDxeCore();
    gRT = Core.RuntimeServices();
    new Host::HiiDatabase(Core);
    SetupFormsetEntry(Core.ImageHandle(), Core.SystemTable());
    UINT8 Secret[3] = {1, 2, 3};
    gRT->SetVariable(const_cast<CHAR16 *>(u"SecretThing"), &gSetupOptionsVariableGuid, 7, sizeof(Secret), Secret);
    UINT8 Language[2] = {};
    gRT->SetVariable(const_cast<CHAR16 *>(u"QX_SetupLanguage"), &gSetupOptionsVariableGuid, 7, sizeof(Language),
                     Language);
    return true;
  }();
  (void)Done;
}

void RunOne(const uint8_t *Data, size_t Size) {
  Once();
  Fuzz::Reader In(Data, Size);
  bool Route = (In.U8() & 1) != 0;
  Fuzz::Bytes Rest = In.Rest();
  std::u16string Text(Rest.size() / 2, u'\0');
  if (!Text.empty()) std::memcpy(Text.data(), Rest.data(), Text.size() * 2);  // an empty input has no bytes
  Text = Text.substr(0, Text.find(u'\0'));
  EFI_HII_CONFIG_ACCESS_PROTOCOL &A = mSetupFormsets[0].ConfigAccess;
  EFI_STRING Progress = nullptr;
  if (Route) {
    A.RouteConfig(&A, const_cast<CHAR16 *>(Text.c_str()), &Progress);
  } else {
    EFI_STRING Results = nullptr;
    if (!EFI_ERROR(A.ExtractConfig(&A, const_cast<CHAR16 *>(Text.c_str()), &Progress, &Results)) && Results != nullptr)
      FreePool(Results);
  }
  if (Progress != nullptr) {
    Fuzz::Expect(Progress >= Text.c_str() && Progress <= Text.c_str() + Text.size(), "progress outside the text");
  }
  UINT8 Secret[3] = {};
  UINTN SecretSize = sizeof(Secret);
  gRT->GetVariable(const_cast<CHAR16 *>(u"SecretThing"), &gSetupOptionsVariableGuid, nullptr, &SecretSize, Secret);
  Fuzz::Expect(SecretSize == 3 && Secret[0] == 1 && Secret[1] == 2 && Secret[2] == 3, "an undeclared variable changed");
}

Fuzz::Bytes Input(bool Route, const std::u16string &Text) {
  Fuzz::Bytes Out = {uint8_t(Route ? 1 : 0)};
  const uint8_t *B = reinterpret_cast<const uint8_t *>(Text.data());
  Out.insert(Out.end(), B, B + Text.size() * 2);
  return Out;
}

std::vector<Fuzz::Bytes> Seeds() {
  // Header of QX_SetupLanguage under gSetupOptionsVariableGuid (no path).
  const std::u16string Hdr = u"GUID=ce9e3bfbba4a3349b49db4d67d892351&NAME=00510058005f00530065007400750070004c0061006e006700750061006700650";
  return {Input(false, Hdr + u"&OFFSET=0&WIDTH=2"), Input(true, Hdr + u"&OFFSET=0&WIDTH=1&VALUE=03"),
          Input(true, Hdr + u"&OFFSET=ffffffffffffffff&WIDTH=2&VALUE=0102"),
          Input(true, u"GUID=ce9e3bfbba4a3349b49db4d67d892351&NAME=005300650063007200650074005400680069006e0067&OFFSET=0&WIDTH=1&VALUE=ff")};
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"SetupConfig", RunOne, Seeds};
