# Account-wide settings, given in terraform.tfvars. Discovery appends one route-table variable
# per VPC below them.
variable "controller_ip" {
  type = string
}

variable "account_id" {
  type = string
}

variable "account_name" {
  type = string
}

