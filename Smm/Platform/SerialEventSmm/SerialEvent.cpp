/** @file
  SerialEventSmm: handles the Super-I/O's serial-port events that reach SMM
  through the EC alert. When the Super-I/O reports an access at the I/O
  address of one of the two serial ports, that port's interrupt is routed to
  the Super-I/O's GPIO logical device and the event output is pulsed; then
  the event is acknowledged.

  Addresses are compared as the sum of their two bytes (high + low), the way
  the Super-I/O's event logic reports them: a base of 0x3F8 compares as 0xFB.
**/
#include <Library/EcAccessLib.h>
#include <Library/IoLib.h>
#include <Library/SmmServicesTableLib.h>
#include <Protocol/EcEventRegistration.h>
#include <Protocol/OsEventSignal.h>

namespace {

constexpr UINT8 kEventMuxRegister = 0xFC;   // LDN 15: which source 0xFE/0xFF show
constexpr UINT8 kEventAddressLow = 0xFE;
constexpr UINT8 kEventAddressHigh = 0xFF;
constexpr UINT8 kMuxBit5Source = 0x00;
constexpr UINT8 kMuxBit6Source = 0x80;
constexpr UINT8 kSerialEvents = SIO_EVENT_UART_6 | SIO_EVENT_UART_5;
constexpr UINT16 kEcAlertEnables = 0xCC4;
constexpr UINT8 kEcAlertsOn = 0x80;
constexpr UINTN kEventOutputPort = 0xA2A;   // bit 7: event output, pulsed low
constexpr UINTN kEventDonePort = 0xA2D;
constexpr UINT8 kEventOutputBit = 0x80;
// Rounds of the event loop before the handler gives up: a Super-I/O that keeps
// reporting events (or never clears them) must not hold the SMI forever.
constexpr UINT32 kMaxEventRounds = 16;

// Event-address sums of the bit-5 and bit-6 sources; read once, when both are 0.
UINT16 mEventSum5 = 0;
UINT16 mEventSum6 = 0;

UINT16 SioSum(UINT8 Ldn, UINT8 High, UINT8 Low) {
  return UINT16(UINT16(SioReadRegister(Ldn, High)) + UINT16(SioReadRegister(Ldn, Low)));
}

}  // namespace

VOID RouteUartIrq(UINT8 Status, UINT8 Bit, UINT16 SumLdn3, UINT16 SumLdn2) {
  if (mEventSum5 == 0 && mEventSum6 == 0) {
    SioWriteRegister(SIO_LDN_EVENT_ADDRESS, kEventMuxRegister, kMuxBit5Source);
    mEventSum5 = SioSum(SIO_LDN_EVENT_ADDRESS, kEventAddressHigh, kEventAddressLow);
    SioWriteRegister(SIO_LDN_EVENT_ADDRESS, kEventMuxRegister, kMuxBit6Source);
    mEventSum6 = SioSum(SIO_LDN_EVENT_ADDRESS, kEventAddressHigh, kEventAddressLow);
  }
  if ((Status & Bit) == 0) return;
  UINT16 Address = Bit == SIO_EVENT_UART_5 ? mEventSum5 : mEventSum6;
  UINT8 Target = 0;
  if (SumLdn3 == Address) {
    Target = SIO_LDN_UART_A;
  } else if (SumLdn2 == Address) {
    Target = SIO_LDN_UART_B;
  }
  if (Target != 0) {
    SioWriteRegister(SIO_LDN_GPIO, SIO_REG_IRQ, 0);
    UINT8 Output = IoRead8(kEventOutputPort);
    if ((Output & kEventOutputBit) == 0) {
      Output |= kEventOutputBit;
      IoWrite8(kEventOutputPort, Output);
    }
    IoWrite8(kEventOutputPort, UINT8(Output & ~kEventOutputBit));
    IoWrite8(kEventOutputPort, UINT8(Output | kEventOutputBit));
    SioWriteRegister(SIO_LDN_GPIO, SIO_REG_IRQ, SioReadRegister(Target, SIO_REG_IRQ));
    IoWrite8(kEventDonePort, 0x80);
  }
  // Acknowledge from the latch as it is now, not from the Status the caller
  // read earlier: an event that arrived since then must stay pending.
  UINT8 Latch = SioReadRegister(SIO_LDN_EVENTS, SIO_REG_EVENT_LATCH);
  SioWriteRegister(SIO_LDN_EVENTS, SIO_REG_EVENT_LATCH, UINT8(Latch & ~Bit));
}

// Serves the pending serial events; EFI_TIMEOUT (events left pending) when the
// Super-I/O still reports some after kMaxEventRounds rounds.
EFI_STATUS ServeSerialEvents() {
  UINT8 Status = SioReadRegister(SIO_LDN_EVENTS, SIO_REG_EVENT_LATCH);
  UINT8 Enables = EcReadByte(kEcAlertEnables);
  EFI_STATUS Result = EFI_SUCCESS;
  UINT32 Rounds = 0;
  while ((Status & kSerialEvents) != 0 && (Enables & kEcAlertsOn) != 0) {
    if (Rounds++ == kMaxEventRounds) {
      Result = EFI_TIMEOUT;
      break;
    }
    UINT16 SumLdn3 = SioSum(SIO_LDN_UART_A, SIO_REG_BASE_HIGH, SIO_REG_BASE_LOW);
    UINT16 SumLdn2 = SioSum(SIO_LDN_UART_B, SIO_REG_BASE_HIGH, SIO_REG_BASE_LOW);
    RouteUartIrq(Status, SIO_EVENT_UART_6, SumLdn3, SumLdn2);
    RouteUartIrq(Status, SIO_EVENT_UART_5, SumLdn3, SumLdn2);
    Status = SioReadRegister(SIO_LDN_EVENTS, SIO_REG_EVENT_LATCH);
  }
  if ((Status & SIO_EVENT_EC) != 0) {
    UINT8 Latch = SioReadRegister(SIO_LDN_EVENTS, SIO_REG_EVENT_LATCH);
    SioWriteRegister(SIO_LDN_EVENTS, SIO_REG_EVENT_LATCH, UINT8(Latch & ~SIO_EVENT_EC));
  }
  return Result;
}

VOID EFIAPI SerialEventHandler(UINT8 Context) { ServeSerialEvents(); }

EFI_STATUS EFIAPI SerialEventEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  OS_EVENT_SIGNAL_PROTOCOL *Signal = NULL;
  EFI_STATUS Status = gSmst->SmmLocateProtocol(&gOsEventSignalProtocolGuid, NULL, (VOID **)&Signal);
  if (EFI_ERROR(Status)) return Status;
  EC_EVENT_REGISTRATION_PROTOCOL *Registration = NULL;
  Status = gSmst->SmmLocateProtocol(&gEcEventRegistrationProtocolGuid, NULL, (VOID **)&Registration);
  if (EFI_ERROR(Status)) return Status;
  if (Signal == NULL || Registration == NULL) return EFI_NOT_FOUND;
  return Registration->RegisterEcEvent(SerialEventHandler, EC_EVENT_CONTEXT_ALERT);
}
