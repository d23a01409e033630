# The controller's provider. Its credentials come from the environment of the operator who runs
# Terraform (KORVANE_USERNAME and KORVANE_PASSWORD), never from these files.
provider "korvane" {
  controller_ip = var.controller_ip
}
