/** @file
  EC_EVENT_REGISTRATION_PROTOCOL (SMM): the platform's fan-out of the one
  embedded-controller alert SMI. Every registered callback runs on each alert,
  in registration order; each callback reads and clears only its own status
  bits (in EC RAM and in Super-I/O logical device 8 register 0xF7).
**/
#pragma once
#include <Uefi/UefiBaseType.h>

// The context byte the system's drivers register with.
#define EC_EVENT_CONTEXT_ALERT 0x80u

// Called in SMM on an EC alert with the context byte given at registration.
typedef VOID(EFIAPI *EC_EVENT_CALLBACK)(UINT8 Context);

// EFI_INVALID_PARAMETER for a NULL callback; EFI_OUT_OF_RESOURCES when full.
typedef EFI_STATUS(EFIAPI *EC_EVENT_REGISTER)(EC_EVENT_CALLBACK Callback, UINT8 Context);

typedef struct {
  EC_EVENT_REGISTER RegisterEcEvent;
} EC_EVENT_REGISTRATION_PROTOCOL;

inline EFI_GUID gEcEventRegistrationProtocolGuid = {
    0x31cefb94, 0xf6ff, 0x4263, {0x98, 0x58, 0x35, 0x3f, 0xc4, 0x01, 0x2c, 0x3f}};
