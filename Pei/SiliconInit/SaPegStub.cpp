/** @file
  Placeholder for the PCIe graphics ports' training until it lands.
**/
#include "SaPreMem.h"

VOID PegInit(HOST_BRIDGE_PREMEM_CONFIG *HostBridge, PCIE_LINK_PREMEM_CONFIG *PcieLink) {}
