# Root variables of the subscription's configuration. Discovery appends one route_tables_<VNet>
# declaration per VNet below; each VNet's variables files give its value.
variable "subscription_id" {
  type = string
}
{% if data.tenant_id is not none %}

variable "tenant_id" {
  type = string
}
{% endif %}
