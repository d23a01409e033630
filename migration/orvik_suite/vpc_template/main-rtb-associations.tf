resource "aws_main_route_table_association" "${rname}" {
  provider       = ${provider}
  vpc_id         = "${vpc_id}"
  route_table_id = ${route_table_id_ref}
}
