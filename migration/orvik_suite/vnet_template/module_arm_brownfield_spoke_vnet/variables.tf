variable "vnet_name" {
  type = string
}

variable "resource_group_name" {
  type = string
}

variable "location" {
  type = string
}

# "org_<route table id>" -> the route table's entry (Main, ctrl_managed, region,
# disable_bgp_propagation, routes, tags), from the VNet's variables files.
variable "route_tables" {
  type    = any
  default = {}
}

# Set to true by switch traffic once the VNet's subnets use the new route tables.
variable "switch_traffic" {
  type    = bool
  default = false
}
