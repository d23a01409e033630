"""Drives the fake Azure with the Azure SDK for Python (Debian's python3-azure).

Usage: azure_sdk_client.py <settings.json> <results.json>

The settings name the fake's URL, the principal, the subscription and the resources to touch;
the results hold what the SDK read back, as plain JSON. The CA of the fake comes from
REQUESTS_CA_BUNDLE. Every long-running operation polls without waiting (the fake sends no
Retry-After), so nothing here sleeps. The fake may follow either long-running pattern
(Azure-AsyncOperation or Location): the SDK's own checks of each answer decide.
"""

import json
import sys

from azure.identity import ClientSecretCredential
from azure.mgmt.network import NetworkManagementClient
from azure.mgmt.network.models import SubResource, VirtualNetworkPeering
from azure.mgmt.resource.locks import ManagementLockClient
from azure.mgmt.resourcegraph import ResourceGraphClient
from azure.mgmt.resourcegraph.models import QueryRequest, QueryRequestOptions


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        s = json.load(f)
    url = s["url"]
    scopes = [url + "/.default"]
    credential = ClientSecretCredential(
        s["tenant"], s["client"], s["secret"], authority=url, instance_discovery=False
    )
    common = {"base_url": url, "credential_scopes": scopes, "retry_total": 0}
    network = NetworkManagementClient(credential, s["subscription"], **common)
    locks = ManagementLockClient(credential, s["subscription"], **common)
    graph = ResourceGraphClient(credential, **common)
    versions = s["api_versions"]
    rg, vnet = s["resource_group"], s["vnet"]
    out = {}

    out["vnets"] = [
        v.name for v in network.virtual_networks.list_all(api_version=versions["network"])
    ]

    peering = network.virtual_network_peerings.get(
        rg, vnet, s["peering"], api_version=versions["network"]
    )
    out["peering"] = {
        "name": peering.name,
        "remote": peering.remote_virtual_network.id,
        "allow_forwarded_traffic": peering.allow_forwarded_traffic,
    }

    parameters = VirtualNetworkPeering(
        remote_virtual_network=SubResource(id=s["remote_vnet"]),
        allow_virtual_network_access=True,
        allow_forwarded_traffic=True,
        allow_gateway_transit=False,
        use_remote_gateways=False,
    )
    created = network.virtual_network_peerings.begin_create_or_update(
        rg, vnet, s["new_peering"], parameters, api_version=versions["network"], polling_interval=0
    ).result()
    out["created"] = {
        "name": created.name,
        "provisioning_state": created.provisioning_state,
        "remote": created.remote_virtual_network.id,
    }

    network.route_tables.begin_delete(
        rg, s["route_table"], api_version=versions["network"], polling_interval=0
    ).result()

    request = QueryRequest(
        subscriptions=[s["subscription"]],
        query=s["query"],
        options=QueryRequestOptions(result_format="objectArray"),
    )
    rows = []
    while True:
        answer = graph.resources(request, api_version=versions["graph"])
        rows.extend(answer.data)
        if not answer.skip_token:
            break
        request.options.skip_token = answer.skip_token
    out["graph_rows"] = rows

    out["locks"] = [
        {"name": lock.name, "level": lock.level}
        for lock in locks.management_locks.list_at_resource_level(
            rg, "Microsoft.Network", "", "virtualNetworks", vnet, api_version=versions["locks"]
        )
    ]
    locks.management_locks.delete_at_resource_level(
        rg, "Microsoft.Network", "", "virtualNetworks", vnet, s["lock"],
        api_version=versions["locks"],
    )

    with open(sys.argv[2], "w", encoding="utf-8") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main()
