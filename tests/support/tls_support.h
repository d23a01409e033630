// Certificates for tests that talk TLS to a loopback server: a private CA made fresh for each
// call, a server certificate for 127.0.0.1/::1/localhost and a client certificate, all signed by
// that CA and written as PEM files into a folder.
#pragma once

#include <string>

namespace orvik::test {

struct TestPki {
  std::string dir;
  std::string caCert;  // <dir>/ca.pem: the CA a client trusts to accept the server
  std::string caKey;   // <dir>/ca-key.pem
  std::string
      serverCert;         // <dir>/server.pem: CN localhost, SAN DNS:localhost, IP:127.0.0.1, IP:::1
  std::string serverKey;  // <dir>/server-key.pem
  std::string clientCert;  // <dir>/client.pem: for servers that demand a client certificate
  std::string clientKey;   // <dir>/client-key.pem
};

// Creates the folder if needed and writes a new CA and its certificates (P-256 keys, valid from
// an hour ago for two days). Throws std::runtime_error when OpenSSL or the file system fails.
TestPki makeTestPki(const std::string& dir);

}  // namespace orvik::test
