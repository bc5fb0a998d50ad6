// The operator's Ed25519 signing key: made once by `publish --new-key`,
// used by `publish --key` to sign files.xml. Launchers carry the public
// half (setsmith --public-key) and accept only lists it signed.
#pragma once
#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

class SigningKey {
public:
  // Reads a PEM private key that only its owner may read or change;
  // nullptr and why in error otherwise (also for any other kind of key).
  static std::unique_ptr<SigningKey> Load(const std::string& file, std::string& error);
  ~SigningKey();
  // The base64 (with padding) of the 64-byte signature of bytes.
  std::string SignBase64(std::string_view bytes) const;

private:
  explicit SigningKey(evp_pkey_st* key) : key_(key) {}
  evp_pkey_st* key_;
};

// Writes a new key pair: file (PKCS#8 PEM, created with mode 0600) and
// file + ".pub" (PEM SubjectPublicKeyInfo). Overwrites neither; on a
// failure neither exists and error says why.
bool WriteNewKeyPair(const std::string& file, std::string& error);
