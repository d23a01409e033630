terraform import $import_address $import_id
