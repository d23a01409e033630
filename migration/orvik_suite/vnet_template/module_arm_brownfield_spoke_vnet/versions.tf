terraform {
  required_providers {
    azurerm = {
      source  = "hashicorp/azurerm"
      version = $azurerm_version
    }
  }
}
