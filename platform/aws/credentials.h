// AWS credentials and the default chain that finds them.
#pragma once

#include <stdexcept>
#include <string>

namespace platform::aws {

struct Credentials {
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;  // "" for long-term keys
};

// No source of the chain had credentials, or one had them only in part.
class CredentialsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first source that has credentials, in this order:
//  1. environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN;
//  2. shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials), section
//     [<profile>];
//  3. shared config file (AWS_CONFIG_FILE, else ~/.aws/config), section [profile <profile>]
//     ([default] for the default profile); the profile is AWS_PROFILE, else "default";
//  4. container credentials: AWS_CONTAINER_CREDENTIALS_RELATIVE_URI on 169.254.170.2, or
//     AWS_CONTAINER_CREDENTIALS_FULL_URI (https, or http to a loopback or container-agent
//     address) with AWS_CONTAINER_AUTHORIZATION_TOKEN (or _TOKEN_FILE) as Authorization;
//  5. EC2 instance metadata, IMDSv2 (token, then role, then its credentials), unless
//     AWS_EC2_METADATA_DISABLED=true; AWS_EC2_METADATA_SERVICE_ENDPOINT replaces
//     http://169.254.169.254.
// Throws CredentialsError "Unable to locate credentials" when none has them; a profile named
// in AWS_PROFILE that neither file has is an error too.
Credentials defaultCredentials();

// AWS_REGION, else AWS_DEFAULT_REGION, else `region` of the profile in the config file;
// "" when none is set.
std::string defaultRegion();

}  // namespace platform::aws
