# The controller-managed spoke of this VNet: copies of the route tables its subnets use and
# two staged main route tables, made by the spoke module. Switch traffic sets switch_traffic
# to true and appends the subnet associations below; a revert cuts them off again.
module "{{ data.hcl.vnet_label }}" {
  source                  = "./{{ data.module_name }}"
  providers = {
    azurerm = azurerm.{{ data.provider }}
  }
  vnet_name               = {{ data.hcl.vnet_name }}
  resource_group_name     = {{ data.hcl.resource_group }}
  location                = {{ data.hcl.region }}
  route_tables            = var.{{ data.hcl.route_tables_var }}
  switch_traffic          = false
}
