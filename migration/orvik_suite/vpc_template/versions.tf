# Terraform and provider requirements of this account folder. The provider versions chosen in
# discovery.yaml (terraform.terraform_version, aws_provider, korvane_provider) are pinned in
# versions.tf.json beside this file, which discovery writes for every account.
terraform {
  required_version = ">= 1.3.0"
}
