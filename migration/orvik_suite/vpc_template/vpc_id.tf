# VPC ${vpc_id} in ${region}: its spoke network, built by the module from the original tables.
module "${vpc_id}" {
  source = ${module_source}
  providers = {
    aws = aws.${alias}
  }

  vpc_id             = "${vpc_id}"
  vpc_name           = ${vpc_name}
  region             = "${region}"
  account_name       = ${account_name}
  spoke_gw_name      = ${spoke_gw_name}
  spoke_gw_size      = ${spoke_gw_size}
  spoke_ha           = ${spoke_ha}
  transit_gw_name    = ${transit_gw_name}
  krvn_cidr          = ${krvn_cidr}
  vpc_cidrs          = ${vpc_cidrs}
  availability_zones = ${availability_zones}
  route_tables       = var.${route_tables}
  switch_traffic          = false
}

