// The audio-alert setting "QX_AudioAlert": setup writes it, but any program
// may write a variable of any size under its name. UiSupportLib reads it once
// and holds it; the dialogs then ask whether to beep.
//
// The library keeps the setting it read for the rest of the boot, so every
// input needs a fresh copy of its state: its source is built with this
// target as module code, with accessors through which the held setting is
// dropped between inputs and looked at (AudioAlertAccess.h).
//
// Input: a flags byte (bit 0 the audio-alert service is there, bit 1 the
// variable exists, bit 2 the beeps fail), then the variable's bytes (any
// size; none with bit 1 set stands for a one-byte zero).
#include "FuzzTarget.h"
#include "FuzzMachine.h"

#include "AudioAlertAccess.h"

#include <DxeCore.h>
#include <Guid/FactoryData.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/UiSupportLib.h>
#include <Services/UiStandIns.h>

namespace {

struct Bench {
  Host::Machine *M;
  Host::DxeCore *Core;
  Host::AudioAlertRecord *Record;
  EFI_HANDLE Handle;
  VOID *Interface;
  bool Installed;
};

Bench &Once() {
  static Bench *B = [] {
    auto *Made = new Bench{};
    Made->M = &Fuzz::OnceMachine();
    Made->Core = new Host::DxeCore();
    gST = Made->Core->SystemTable();
    gBS = Made->Core->BootServices();
    gRT = Made->Core->RuntimeServices();
    gImageHandle = Made->Core->ImageHandle();
    Made->Record = &Host::InstallAudioAlert(*Made->Core, &Made->Handle);
    if (EFI_ERROR(gBS->HandleProtocol(Made->Handle, &gAudioAlertProtocolGuid, &Made->Interface))) {
      Fuzz::Fail("no audio-alert service");
    }
    Made->Installed = true;
    return Made;
  }();
  return *B;
}

// The service there or not, as the input asks.
void Service(Bench &B, bool Wanted) {
  if (Wanted == B.Installed) return;
  EFI_STATUS Status;
  if (Wanted) {
    B.Handle = nullptr;  // the old handle went with its only protocol
    Status = gBS->InstallProtocolInterface(&B.Handle, &gAudioAlertProtocolGuid, EFI_NATIVE_INTERFACE, B.Interface);
  } else {
    Status = gBS->UninstallProtocolInterface(B.Handle, &gAudioAlertProtocolGuid, B.Interface);
  }
  if (EFI_ERROR(Status)) Fuzz::Fail("could not switch the audio-alert service");
  B.Installed = Wanted;
}

void RunOne(const uint8_t *Data, size_t Size) {
  Bench &B = Once();
  Fuzz::ClearLogs(*B.M);
  Fuzz::Reader In(Data, Size);
  uint8_t Flags = In.U8();
  Fuzz::Bytes Value = In.Rest();
  bool WithService = (Flags & 0x01) != 0;
  bool WithVariable = (Flags & 0x02) != 0;
  if (WithVariable && Value.empty()) Value.push_back(0);  // the store keeps no empty variable

  ForgetAudioAlertState();  // a boot starts with nothing located and nothing held
  Service(B, WithService);
  B.M->variables().Put(AUDIO_ALERT_VARIABLE_NAME, gSetupOptionsVariableGuid,
                       EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                       WithVariable ? Value : Fuzz::Bytes());
  *B.Record = {};
  B.Record->Status = (Flags & 0x04) ? EFI_DEVICE_ERROR : EFI_SUCCESS;

  EFI_STATUS Status = GetAudioAlertSetting();
  if (!WithService || !WithVariable) {
    Fuzz::Expect(Status == EFI_NOT_FOUND, "a missing service or setting was not reported");
  } else {
    UINTN Size = 0;
    UINT8 *Setting = HeldAudioAlertSetting(&Size);
    Fuzz::Expect(Status == EFI_SUCCESS, "a stored setting was not read");
    Fuzz::Expect(Setting != NULL && Size == Value.size(), "the held setting is not the variable as stored");
    Fuzz::Expect(std::memcmp(Setting, Value.data(), Value.size()) == 0, "the held setting differs");
  }

  // Nothing past the bytes the variable holds may be read from here on.
  UINTN HeldSize = 0;
  uint8_t *Held = HeldAudioAlertSetting(&HeldSize);
  constexpr size_t kGuard = 8;
  if (Held != NULL) Fuzz::Poison(Held + HeldSize, kGuard);
  bool Enabled = IsAudioAlertEnabled();
  EFI_STATUS Alert = SoundAudioAlert(FALSE);
  EFI_STATUS Confirm = SoundAudioAlert(TRUE);
  if (Held != NULL) Fuzz::Unpoison(Held + HeldSize, kGuard);

  bool Expected = WithService && WithVariable && Value.size() >= AUDIO_ALERT_SETTING_BYTES && Value[0] != 0 &&
                  Value[1] != 0;
  Fuzz::Expect(Enabled == Expected, "the setting was read wrongly");
  Fuzz::Expect(B.Record->AlertBeeps == (Expected ? 1u : 0u) && B.Record->ConfirmationBeeps == (Expected ? 1u : 0u),
               "beeped against the setting");
  EFI_STATUS Beep = Expected ? B.Record->Status : EFI_UNSUPPORTED;
  Fuzz::Expect(Alert == Beep && Confirm == Beep, "a beep's status was lost");
  // The held setting is kept: a second question reads no variable again.
  UINTN AfterSize = 0;
  Fuzz::Expect(HeldAudioAlertSetting(&AfterSize) == Held, "the setting was read twice");
}

std::vector<Fuzz::Bytes> Seeds() {
  return {
      {0x03, 0x01, 0x01},              // enabled, as setup writes it
      {0x03, 0x01, 0x00},              // disabled
      {0x03, 0x00, 0x01},
      {0x03, 0x01},                    // one byte: never enabled
      {0x07, 0x01, 0x01, 0x00, 0x00},  // longer, and the beeps fail
      {0x01},                          // no variable
      {0x02, 0x01, 0x01},              // no service
  };
}

}  // namespace

const Fuzz::Target Fuzz::gTarget = {"AudioAlert", RunOne, Seeds};
