# The subscription's azurerm provider, once as the default configuration and once under the
# alias that the VNet files and subnet blocks name. The client secret comes from the
# environment (ARM_CLIENT_SECRET), never from these files.
{% for alias in [none, data.provider] %}
provider "azurerm" {
{% if alias is not none %}
  alias           = "{{ alias }}"
{% endif %}
  features {}
  subscription_id = var.subscription_id
{% if data.tenant_id is not none %}
  tenant_id       = var.tenant_id
{% endif %}
{% if data.client_id is not none %}
  client_id       = {{ data.client_id }}
{% endif %}
}
{% if not loop.last %}

{% endif %}
{% endfor %}
