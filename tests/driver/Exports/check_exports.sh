#!/usr/bin/env bash
# Fails when librondel.so exports a name that is not one of the system's
# exported names: component entries, the component manager's lookup, the driver
# entry, the gateway-client interface and the legacy interfaces.
set -euo pipefail
lib=$1
allowed='^([A-Za-z0-9]+__Entry|CMGetAPI|CMGetAPI2|CreateDriver|DestroyDriver|KESP[A-Za-z0-9_]*|SymKESP[A-Za-z0-9_]*|Begin[A-Za-z0-9]+|End[A-Za-z0-9]+|DisconnectFromGateway|EnumCommDrivers2?|GetInterfaceVersion|GetRequestStatus|Adjust[A-Za-z]*Timeout)$'
# Symbols every shared object carries.
linker='^(_init|_fini|_edata|_end|__bss_start)$'
bad=$(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -Ev "$linker" | grep -Ev "$allowed" || true)
if [ -n "$bad" ]; then
  echo "unexpected exported names:"; echo "$bad"; exit 1
fi
# The gateway-client interface is exported whole.
gateway="AdjustIncrementalResolveAllNodesTimeout AdjustIncrementalResolveNameTimeout AdjustResolveAddressTimeout
AdjustResolveBlockDriverAddressTimeout BeginCloseChannel BeginConnectToGateway BeginConnectToGateway2
BeginIncrementalResolveAllNodes BeginIncrementalResolveAllNodes2 BeginIncrementalResolveAllNodes3
BeginIncrementalResolveName BeginIncrementalResolveName3 BeginOpenChannel BeginOpenChannel2 BeginResolveAddress
BeginResolveAddress3 BeginResolveBlockDriverAddress BeginResolveBlockDriverAddress3 BeginSendRequest
DisconnectFromGateway EndCloseChannel EndConnectToGateway EndIncrementalResolveAllNodes EndIncrementalResolveName
EndOpenChannel EndResolveAddress EndResolveBlockDriverAddress EndSendRequest EnumCommDrivers EnumCommDrivers2
GetInterfaceVersion GetRequestStatus"
names=$(nm -D --defined-only "$lib" | awk '{print $NF}')
for n in $gateway; do
  if ! grep -qx "$n" <<<"$names"; then
    echo "missing gateway export: $n"; exit 1
  fi
done
echo "exports ok: $(nm -D --defined-only "$lib" | awk '{print $NF}' | grep -Evc "$linker" || true) names"
