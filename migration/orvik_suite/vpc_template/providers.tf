# One AWS provider configuration per region of the account, appended by discovery. Each assumes
# the account's role, as the tools do.
