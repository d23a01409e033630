# The controller-managed route tables of one VNet: a copy of each original route table its
# subnets use, keyed by the copy's name (the original's "Name" tag with the "korvane-"
# prefix) and tagged Org_RT = "org_<original name>", and two staged main route tables for the
# subnets that had none. The copies take the routes discovery kept; a next hop of "None" (the
# tfvars form of no address) or null (the JSON form) gives no next-hop address.
locals {
  copies = {
    for key, table in var.route_tables : table.tags["Name"] => merge(table, {
      original = reverse(split("/", key))[0]
    })
  }
}

resource "azurerm_route_table" "korvane_managed" {
  for_each                      = local.copies
  name                          = each.key
  location                      = var.location
  resource_group_name           = var.resource_group_name
  disable_bgp_route_propagation = each.value.disable_bgp_propagation

  dynamic "route" {
    for_each = each.value.routes
    content {
      name           = route.value.name
      address_prefix = route.value.destination
      next_hop_type  = route.value.type
      next_hop_in_ip_address = (
        route.value.target == null ? null : (route.value.target == "None" ? null : route.value.target)
      )
    }
  }

  tags = merge(each.value.tags, {
    Org_RT = "org_${each.value.original}"
  })
}

resource "azurerm_route_table" "korvane_managed_main" {
  count                         = 2
  name                          = "${var.vnet_name}-main-${count.index + 1}"
  location                      = var.location
  resource_group_name           = var.resource_group_name
  disable_bgp_route_propagation = true

  tags = {
    Name = "korvane-main"
  }
}

output "azurerm_route_table_korvane_managed" {
  value = azurerm_route_table.korvane_managed
}

output "azurerm_route_table_korvane_managed_main" {
  value = azurerm_route_table.korvane_managed_main
}

output "switch_traffic" {
  value = var.switch_traffic
}
