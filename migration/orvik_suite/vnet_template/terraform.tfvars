subscription_id = {{ data.subscription_id }}
{% if data.tenant_id is not none %}
tenant_id       = {{ data.tenant_id }}
{% endif %}
