controller_ip = ${controller_ip}
account_id    = ${account_id}
account_name  = ${account_name}
