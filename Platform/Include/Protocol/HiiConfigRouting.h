/** @file
  HII Configuration Routing: configuration strings (<ConfigHdr> of GUID, NAME
  and PATH, then OFFSET/WIDTH/VALUE elements) to and from buffer stores.
  ExtractConfig, ExportConfig and RouteConfig route to the drivers' config
  access instances; BlockToConfig and ConfigToBlock convert in place.
**/
#pragma once
#include <Uefi/UefiSpec.h>
#include <Uefi/UefiHii.h>

inline EFI_GUID gEfiHiiConfigRoutingProtocolGuid = {
    0x587e72d7, 0xcc50, 0x4f79, {0x82, 0x09, 0xca, 0x29, 0x1f, 0xc1, 0xa1, 0x0f}};

typedef struct _EFI_HII_CONFIG_ROUTING_PROTOCOL EFI_HII_CONFIG_ROUTING_PROTOCOL;

/* One Request may name several stores, each part beginning with its own header. After a failure,
   Progress marks the place in Request where parsing stopped, and the caller frees Results after a
   success. */
typedef EFI_STATUS(EFIAPI *EFI_HII_EXTRACT_CONFIG)(IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                   IN CONST EFI_STRING Request, OUT EFI_STRING *Progress,
                                                   OUT EFI_STRING *Results);
typedef EFI_STATUS(EFIAPI *EFI_HII_EXPORT_CONFIG)(IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                  OUT EFI_STRING *Results);
typedef EFI_STATUS(EFIAPI *EFI_HII_ROUTE_CONFIG)(IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                 IN CONST EFI_STRING Configuration, OUT EFI_STRING *Progress);
/* OFFSET and WIDTH are hexadecimal byte counts into Block. An element with OFFSET=4 and WIDTH=2
   reads Block[4] and Block[5], so BlockSize must be at least 6. */
typedef EFI_STATUS(EFIAPI *EFI_HII_BLOCK_TO_CONFIG)(IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                    IN CONST EFI_STRING ConfigRequest, IN CONST UINT8 *Block,
                                                    IN CONST UINTN BlockSize, OUT EFI_STRING *Config,
                                                    OUT EFI_STRING *Progress);
/* Bytes that no element names keep their content, so fill Block with the current settings first.
   BlockSize changes meaning: it goes in as a size and comes back as the index of the last byte
   written, 5 for OFFSET=4 and WIDTH=2. */
typedef EFI_STATUS(EFIAPI *EFI_HII_CONFIG_TO_BLOCK)(IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                    IN CONST EFI_STRING ConfigResp, IN OUT UINT8 *Block,
                                                    IN OUT UINTN *BlockSize, OUT EFI_STRING *Progress);
/* Guid, Name and DevicePath narrow the search, and a NULL one matches anything. AltCfgId is passed
   by pointer, so an absent id can be told from id 0. */
typedef EFI_STATUS(EFIAPI *EFI_HII_GET_ALT_CFG)(IN CONST EFI_HII_CONFIG_ROUTING_PROTOCOL *This,
                                                IN CONST EFI_STRING ConfigResp, IN CONST EFI_GUID *Guid,
                                                IN CONST EFI_STRING Name,
                                                IN CONST EFI_DEVICE_PATH_PROTOCOL *DevicePath,
                                                IN CONST UINT16 *AltCfgId, OUT EFI_STRING *AltCfgResp);

/* Drivers built separately call through these offsets, so members must not be reordered or
   removed. */
struct _EFI_HII_CONFIG_ROUTING_PROTOCOL {
  EFI_HII_EXTRACT_CONFIG ExtractConfig;
  EFI_HII_EXPORT_CONFIG ExportConfig;
  EFI_HII_ROUTE_CONFIG RouteConfig;
  EFI_HII_BLOCK_TO_CONFIG BlockToConfig;
  EFI_HII_CONFIG_TO_BLOCK ConfigToBlock;
  EFI_HII_GET_ALT_CFG GetAltConfig;
};
