# Onboarding of the subscription: with onboard_count 1 Terraform reads the subscription that
# the controller is to manage, with 0 it leaves it alone. The count is set when the file is
# written; the template text holds no other placeholder.
locals {
  onboard_count = "$count" == "1" ? 1 : 0
}

data "azurerm_subscription" "onboarded" {
  count = local.onboard_count
}

output "onboarded_subscription" {
  value = local.onboard_count == 1 ? data.azurerm_subscription.onboarded[0].subscription_id : null
}
