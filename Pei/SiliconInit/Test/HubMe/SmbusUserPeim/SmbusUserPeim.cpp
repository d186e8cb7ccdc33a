/** @file
  A platform PEIM that uses the SMBus2 PPI (address resolution included) and
  the ME host interface the way another module would, and records what it saw.
**/
#include "SmbusUserPeim.h"

#include <Library/HobLib.h>
#include <Ppi/MeHostInterface.h>
#include <Ppi/Smbus2.h>

// Calls the SMBus and ME PPIs in turn and leaves every status and value in one GUID HOB. Statuses
// start as EFI_NOT_STARTED and stay so when a PPI isn't found or, for the two reads, when no
// device is mapped. Resolution must precede the map and the reads, because the target is the map's
// first entry. Only a failure to build the HOB makes the entry fail.
EFI_STATUS EFIAPI SmbusUserPeimEntry(EFI_PEI_FILE_HANDLE FileHandle, CONST EFI_PEI_SERVICES **PeiServices) {
  QX_SMBUS_USER_RESULT Result = {};
  Result.ArpStatus = Result.MapStatus = Result.ByteStatus = Result.WordStatus = EFI_NOT_STARTED;
  Result.MeModeStatus = Result.MeStatusStatus = Result.HsioStatus = EFI_NOT_STARTED;

  EFI_PEI_SMBUS2_PPI *Smbus = NULL;
  if (!EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &gEfiPeiSmbus2PpiGuid, 0, NULL, (VOID **)&Smbus))) {
    Result.ArpStatus = Smbus->ArpDevice(Smbus, TRUE, NULL, NULL);
    UINTN Length = 0;
    EFI_SMBUS_DEVICE_MAP *Map = NULL;
    Result.MapStatus = Smbus->GetArpMap(Smbus, &Length, &Map);
    // An empty map is also a success, with Length 0, so the size is checked before Map[0] is used.
    if (!EFI_ERROR(Result.MapStatus) && Length >= sizeof(EFI_SMBUS_DEVICE_MAP)) {
      Result.MapEntries = (UINT32)(Length / sizeof(EFI_SMBUS_DEVICE_MAP));
      EFI_SMBUS_DEVICE_ADDRESS Device = Map[0].SmbusDeviceAddress;
      Result.FirstAddress = (UINT8)Device.SmbusDeviceAddress;
      UINT8 Byte = 0;
      UINTN ByteLength = 1;
      Result.ByteStatus = Smbus->Execute(Smbus, Device, 0, EfiSmbusReadByte, FALSE, &ByteLength, &Byte);
      Result.ByteValue = Byte;
      UINT8 Word[2] = {0, 0};
      UINTN WordLength = 2;
      Result.WordStatus = Smbus->Execute(Smbus, Device, 2, EfiSmbusReadWord, FALSE, &WordLength, Word);
      Result.WordValue = (UINT16)(Word[0] | (Word[1] << 8));
    }
  }

  ME_HOST_INTERFACE_PPI *Me = NULL;
  if (!EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &gMeHostInterfacePpiGuid, 0, NULL, (VOID **)&Me))) {
    Result.MeModeStatus = Me->GetMeMode(&Result.MeMode);
    Result.MeStatusStatus = Me->GetMeStatus(&Result.MeStatus);
    UINT32 Message[2] = {0x000001F2u, 0};
    // In/out: the 8 bytes of room go in, although the request is only 4, and the reply's length
    // comes back.
    UINT32 ReplyLength = sizeof(Message);
    Result.HsioStatus = Me->SendAndReceive(0, Message, 4, &ReplyLength, 0, 7);
    Result.HsioReplyLength = ReplyLength;
    // The id lies in reply bytes 4 and 5, so shorter replies leave it at 0.
    if (!EFI_ERROR(Result.HsioStatus) && ReplyLength >= 6) Result.HsioTableId = (UINT16)Message[1];
  }

  VOID *Hob = BuildGuidDataHob(&gQxSmbusUserResultHobGuid, &Result, sizeof(Result));
  return Hob == NULL ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}
