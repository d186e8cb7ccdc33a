/** @file
  Private declarations of the controller-hub pre-memory steps, the HSIO lanes,
  the SMBus host controller and the management engine (HECI transport, ME
  functions and messages).
**/
#pragma once
#include <PiPei.h>
#include <Library/SiliconPreMemLib.h>
#include <Ppi/MeHostInterface.h>
#include <Ppi/SiliconInitPolicy.h>
#include <Ppi/Smbus2.h>

// ---- Policy blocks (their fields through Library/SiliconPreMemLib.h) ---------------------
// The block of the installed silicon policy named Guid, or NULL.
VOID *FindPolicyBlock(CONST EFI_GUID *Guid);
// As FindPolicyBlock, within a given table.
VOID *FindPolicyBlockIn(VOID *PolicyTable, CONST EFI_GUID *Guid);

// ---- HECI transport ------------------------------------------------------------------
#define HECI_HANDSHAKE_TIMEOUT_US 15000000u
#define HECI_TRANSFER_TIMEOUT_US 5000000u
// Every wait also ends after this many polls, so that a timer that does not
// decode (it reads all ones and never moves) cannot hold the boot: 1 ms waits
// are bounded at their time-out in milliseconds plus one, polls without a
// pause at HECI_BUSY_POLL_LIMIT reads.
#define HECI_BUSY_POLL_LIMIT 16000000u

UINT32 ProbeMeFirmware(VOID);
UINT32 ReadHeciRegister64ByIoPorts(VOID);
UINT32 GetHeciMmioBase(UINT32 Function);
BOOLEAN IsHeciResetNeeded(UINT32 Function);
EFI_STATUS AwaitMeReady(UINT32 Function);
EFI_STATUS ResetHeciLink(UINT32 Function);
EFI_STATUS WriteHeciPacket(UINT32 Function, UINT32 Header, CONST UINT8 *Payload);
EFI_STATUS ReadHeciPacket(UINT32 Function, BOOLEAN Blocking, UINT32 *Header, UINT8 *Buffer, UINT32 *Length);
EFI_STATUS ReceiveHeciMessage(UINT32 Function, BOOLEAN Blocking, UINT8 *Buffer, UINT32 *Length);
EFI_STATUS SendHeciMessageOnce(UINT32 Function, CONST UINT32 *Message, UINT32 Length, UINT8 HostAddress,
                               UINT8 MeAddress);
VOID GetHeciMessageFilter(UINT32 *Filter);
BOOLEAN IsHeciMessageAllowed(UINT32 Function, UINT8 HostAddress, UINT8 MeAddress, CONST UINT32 *Message,
                             UINT32 Length);
VOID StartHeciTimer(UINT32 TimeoutUs, UINT32 *Start, UINT32 *End);
BOOLEAN IsHeciTimerExpired(UINT32 Start, UINT32 End);
VOID *GetMePolicyBlock(VOID);
BOOLEAN AreHeciTimeoutsEnabled(VOID);
BOOLEAN AreHeciRetriesEnabled(VOID);

EFI_STATUS EFIAPI HeciSendAndReceive(UINT32 Function, UINT32 *Message, UINT32 Length, UINT32 *ReplyLength,
                                     UINT8 HostAddress, UINT8 MeAddress);
EFI_STATUS EFIAPI HeciReadMessage(UINT32 Function, UINT32 Blocking, UINT32 *Buffer, UINT32 *Length);
EFI_STATUS EFIAPI HeciSendMessage(UINT32 Function, UINT32 *Message, UINT32 Length, UINT8 HostAddress,
                                  UINT8 MeAddress);
EFI_STATUS EFIAPI HeciResetInterface(UINT32 Function);
EFI_STATUS EFIAPI HeciGetMeStatus(UINT32 *Status);
EFI_STATUS EFIAPI HeciGetMeMode(UINT32 *Mode);

// ---- ME functions and messages --------------------------------------------------------
VOID SetMeFunctionEnable(UINT32 Function, BOOLEAN Enable);
VOID AssignHeciTemporaryBar(UINT32 Function, UINT32 Bar);
VOID ExitHeciD0i3(UINT32 Function);
VOID EnterHeciD0i3(UINT32 Function);
EFI_STATUS SendMemoryInitDoneMessage(UINT32 Data, UINT8 *BiosAction);
EFI_STATUS QueryMeResetRequest(UINT8 *ResetRequested);
EFI_STATUS QueryMeHsioTableId(UINT16 *TableId);

// ---- SMBus ---------------------------------------------------------------------------
#define SMBUS_INSTANCE_SIGNATURE 0x626D7370u  // "psmb"
#define SMBUS_MAX_DEVICES 8
#define SMBUS_MAX_NOTIFY 8
#define SMBUS_MAX_RESERVED 128

typedef struct {
  UINT32 SlaveAddress;
  UINT32 Data;
  EFI_PEI_SMBUS_NOTIFY2_FUNCTION Function;
} SMBUS_NOTIFY_ENTRY;

typedef struct {
  UINT32 Signature;
  UINT32 IoBase;
  EFI_PEI_PPI_DESCRIPTOR Descriptor;
  EFI_PEI_SMBUS2_PPI Ppi;
  UINT8 DeviceCount;
  EFI_SMBUS_DEVICE_MAP DeviceMap[SMBUS_MAX_DEVICES];
  UINT8 ReservedCount;
  UINT8 ReservedAddress[SMBUS_MAX_RESERVED];
  BOOLEAN ArpEnabled;
  UINT8 NotifyCount;
  SMBUS_NOTIFY_ENTRY NotifyTable[SMBUS_MAX_NOTIFY];
} SMBUS_CONTROLLER_INSTANCE;

EFI_STATUS SmbusInit(VOID *SiliconPolicy);
EFI_STATUS SmbusExecute(UINT8 Command, UINT32 Operation, UINT8 SlaveAddress, BOOLEAN PecCheck, UINTN *Length,
                        UINT8 *Buffer);

// ---- Hub pre-memory --------------------------------------------------------------------
VOID PchPreMemRegisterInit(UINT32 PwrmBase);
VOID DisableReportedFunctions(UINT32 PwrmBase);
VOID ProgramSataPortBits(VOID);
VOID ConfigureDebugPort(VOID *PolicyTable);
VOID ConfigureDevice31Function7(VOID);
VOID ConfigureEventTimer(VOID *PolicyTable);
VOID ConfigureXhciPreMem(VOID);
VOID ProgramXhciPreMem(UINT32 XhciConfigBase);
VOID ApplyLpcPostCodeDecodePolicy(VOID *PolicyTable);

// ---- HSIO, PSF root ports, DMI hub side ----------------------------------------------------
typedef struct {
  UINT8 Lane;
  UINT8 PhyPortId;
  UINT16 LaneOffset;
} HSIO_LANE_PHY;

#pragma pack(push, 1)
typedef struct {
  UINT8 PhyPortId;
  UINT32 Value;
  UINT16 Offset;
  UINT8 Owner;
} HSIO_TABLE_ROW;
#pragma pack(pop)
static_assert(sizeof(HSIO_TABLE_ROW) == 8, "an HSIO row is 8 bytes");

typedef struct {
  UINT16 TableId;
  UINT8 Reserved[14];
} HSIO_TABLE_RECORD;
static_assert(sizeof(HSIO_TABLE_RECORD) == 16, "an HSIO table record is 16 bytes");

typedef struct {
  CONST HSIO_TABLE_RECORD *Record;
  CONST HSIO_TABLE_ROW *Rows;
  UINT32 RowCount;
} HSIO_TABLE;

#pragma pack(push, 1)
typedef struct {
  UINT32 VcIndex;
  UINT8 TrafficClass;
} DMI_TC_MAP_ENTRY;
typedef struct {
  UINT8 Enable;
  UINT8 VcId;
} DMI_VC_ENTRY;
#pragma pack(pop)
typedef struct {
  DMI_TC_MAP_ENTRY TcMap[3];
  DMI_VC_ENTRY Vc[3];
} DMI_TC_VC_CONFIG;

// Polls of a virtual channel's pending bit before ConfigureDmiTcVcMapping gives up.
#define DMI_VC_PENDING_POLL_LIMIT 1000u

EFI_STATUS GetLaneOwner(UINT8 Lane, UINT8 *PhyPortId, UINT8 *Owner);
EFI_STATUS GetSataPortLane(UINT32 Port, UINT8 *Lane);
EFI_STATUS GetPcieRootPortLane(UINT32 Port, UINT8 *Lane);
VOID GetLanePhy(UINT8 Lane, HSIO_LANE_PHY *Phy);
EFI_STATUS IsHsioRowApplicable(UINT8 PhyPortId, UINT8 Owner, UINT32 Series, UINT32 Fia250, UINT32 Fia254,
                               UINT32 Fia258, UINT32 Fia25C);
BOOLEAN ChooseHsioTable(HSIO_TABLE *Table);
EFI_STATUS CheckHsioTableId(VOID);
EFI_STATUS ApplyHsioTable(VOID);
VOID ApplyLaneTuning(VOID *PolicyTable);
VOID ApplyPciePhyPolicy(VOID *PolicyTable);
VOID ProgramRootPortDestinations(VOID);
EFI_STATUS ProgramRootPortGrants(UINT8 Controller, UINT8 LaneConfig);
EFI_STATUS ConfigureDmiTcVcMapping(DMI_TC_VC_CONFIG *Config);
VOID SetDmiLinkSpeedSettings(UINT8 Speed);
VOID EnableDmiGen2Target(VOID);
VOID EnableDmiGen3Target(VOID);

