/*
 * Builds a self-signed CA and two certificates signed by it in memory, then writes them and their
 * keys as PEM files. The CA must come first, because its name, key identifier and private key go
 * into issuing the others. Extensions that differ between server and client are added after the
 * common ones, which calls for a second signature. Failures of OpenSSL calls and file writes go
 * through one check that throws.
 */
#include "tests/support/tls_support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace orvik::test {

namespace {

// Deleters for the owning pointers, so keys and certificates are freed also when a check throws
// midway.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The text names the step: "signing" gives "test certificate: signing failed".
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what + " failed");
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// The value is in OpenSSL's configuration syntax. The context supplies both certificates, since
// values such as "hash" and "keyid:always" are computed from them; the subject's public key must
// therefore be set before.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  const int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so this one is freed here, before the check that may throw.
  X509_EXTENSION_free(ext);
  check(ok == 1, "adding an extension");
}

// Issues a certificate for `key` named `commonName`; a null issuer makes it self-signed.
Cert issue(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  X509* c = cert.get();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  check(X509_set_version(c, 2) == 1, "version");
  unsigned char serial[8];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // With the top bit clear, the serial is encoded as a positive integer without an extra leading
  // zero byte: a first byte of FF becomes 7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c)), "serial");
  BN_free(bn);
  // Times are offsets in seconds from now. The start lies in the past so that a slightly slow
  // clock does not find the certificate not yet valid.
  check(X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(c), 2L * 24 * 3600) != nullptr, "notAfter");
  X509_NAME* name = X509_get_subject_name(c);
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                   -1, 0) == 1,
        "subject");
  // A self-signed certificate names itself as issuer.
  check(X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
  check(X509_set_pubkey(c, key) == 1, "public key");
  X509* signer = issuer ? issuer : c;
  addExtension(c, signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    // Verifiers accept a certificate as an issuer by these two extensions: it is a CA, and its key
    // may sign certificates.
    addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Copied from the issuer's subject key identifier, which the CA got above when it was issued;
    // without it "keyid:always" fails.
    addExtension(c, signer, NID_authority_key_identifier, "keyid:always");
    addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(c, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  }
  // Signing comes last because the signature covers all the fields above. It returns the
  // signature's length, hence the test for more than 0.
  check(X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

void writeCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, ("opening " + path).c_str());
  const bool ok = PEM_write_X509(f, cert) == 1;
  // fclose stands first in the condition so the file is closed even when the PEM write failed. Its
  // result counts, as buffered data may fail to reach the disk only then.
  check(std::fclose(f) == 0 && ok, ("writing " + path).c_str());
}

void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  check(f != nullptr, ("opening " + path).c_str());
  // No cipher and no passphrase: the key is written unencrypted, so a server or client can load it
  // without a prompt.
  const bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  check(std::fclose(f) == 0 && ok, ("writing " + path).c_str());
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace

TestPki makeTestPki(const std::string& dir) {
  std::filesystem::create_directories(dir);
  // The values follow the order of TestPki's fields; reordering the struct would silently mix up
  // the paths.
  TestPki pki{dir,
              dir + "/ca.pem",
              dir + "/ca-key.pem",
              dir + "/server.pem",
              dir + "/server-key.pem",
              dir + "/client.pem",
              dir + "/client-key.pem"};

  unsigned char tag[4];
  check(RAND_bytes(tag, sizeof tag) == 1, "random");
  char tagText[9];
  // Four bytes make eight hex digits, plus the terminating null: 0a ff 00 1c becomes "0aff001c".
  // The tag gives each call's CA its own name, so CAs from two calls are not confused by subject.
  std::snprintf(tagText, sizeof tagText, "%02x%02x%02x%02x", tag[0], tag[1], tag[2], tag[3]);

  Key caKey = newKey();
  Cert ca = issue(caKey.get(), std::string("orvik test CA ") + tagText, nullptr, nullptr);

  Key serverKey = newKey();
  Cert server = issue(serverKey.get(), "localhost", ca.get(), caKey.get());
  // Clients match the host they connect to against these names, so both loopback addresses are
  // listed beside localhost.
  addExtension(server.get(), ca.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // issue() signed before these two extensions were added, so that signature no longer fits the
  // content; signing again replaces it.
  check(X509_sign(server.get(), caKey.get(), EVP_sha256()) > 0, "signing");

  Key clientKey = newKey();
  Cert client = issue(clientKey.get(), "orvik test client", ca.get(), caKey.get());
  addExtension(client.get(), ca.get(), NID_ext_key_usage, "clientAuth");
  // Signed again for the same reason as the server's.
  check(X509_sign(client.get(), caKey.get(), EVP_sha256()) > 0, "signing");

  // Files are written only once everything has been made, so a failure in OpenSSL's key or
  // certificate steps leaves no partial set.
  writeCert(pki.caCert, ca.get());
  writeKey(pki.caKey, caKey.get());
  writeCert(pki.serverCert, server.get());
  writeKey(pki.serverKey, serverKey.get());
  writeCert(pki.clientCert, client.get());
  writeKey(pki.clientKey, clientKey.get());
  return pki;
}

}  // namespace orvik::test
