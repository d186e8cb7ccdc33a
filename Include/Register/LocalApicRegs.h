/** @file
  The local APIC in xAPIC mode (AddressMap::kLocalApicBase), as the ACM launch
  uses it: software enable and the interrupt command register that parks the
  other processors.
**/
#pragma once
#include <Uefi/UefiBaseType.h>

namespace LocalApicRegs {

constexpr UINT32 kWindowBytes = 0x1000;
constexpr UINT32 kSpuriousVector = 0x0F0;
constexpr UINT32 kSpuriousEnable = BIT8;            // APIC software enable
constexpr UINT32 kSpuriousEnabledVectorFF = kSpuriousEnable | 0xFF;
constexpr UINT32 kIcrLow = 0x300;
constexpr UINT32 kIcrDeliveryPending = BIT12;
constexpr UINT32 kIcrDeliveryModeMask = 0x700;
constexpr UINT32 kIcrDeliveryInit = 0x500;
constexpr UINT32 kIcrDeliveryStartup = 0x600;
constexpr UINT32 kIcrAllExcludingSelf = 3u << 18;
constexpr UINT32 kIcrStartupVectorMask = 0xFF;
constexpr UINT32 kIcrInitAllOthers = kIcrAllExcludingSelf | kIcrDeliveryInit;       // 0x000C0500
constexpr UINT32 kIcrStartupAllOthers = kIcrAllExcludingSelf | kIcrDeliveryStartup; // 0x000C0600

}  // namespace LocalApicRegs
