// Helpers for the DNSSEC tests: hex and base64 texts, PEM private keys made
// with OpenSSL (generated, or from the raw private key of a published
// example), and names in wire form.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <string>
#include <string_view>

#include "library/dnssec/dnssec.h"

namespace vantor::dnssec::testing {

inline std::string Hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

inline std::string Base64(std::string_view text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  EXPECT_GE(n, 0) << text;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(std::max(n, 0)) - pad);
  return out;
}

inline std::string ToBase64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

inline std::span<const uint8_t> Span(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The canonical wire form of a name that is known to be valid.
inline std::string Wire(std::string_view name) {
  std::string out;
  EXPECT_TRUE(AppendCanonicalName(out, name).ok()) << name;
  return out;
}

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

inline std::string ReadBio(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// The key as a PKCS#8 "PRIVATE KEY" PEM.
inline std::string PEMOf(EVP_PKEY* pkey) {
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_EQ(PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr), 1);
  return ReadBio(bio);
}

// DER bytes under a PEM label of our choice.
inline std::string Armor(const char* label, std::string_view der) {
  BIO* bio = BIO_new(BIO_s_mem());
  EXPECT_GT(PEM_write_bio(bio, label, "", reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<long>(der.size())),
            0);
  return ReadBio(bio);
}

// A fresh key: "ED25519", "ED448", or "EC" with a curve, or "RSA" with bits.
template <class... Args>
PKeyPtr Generate(const char* type, Args... args) {
  PKeyPtr k(EVP_PKEY_Q_keygen(nullptr, nullptr, type, args...));
  EXPECT_NE(k, nullptr) << type;
  return k;
}

// The PKCS#8 PEM of the Ed25519 key with this 32-byte private key.
inline std::string Ed25519PEM(std::string_view seed) {
  PKeyPtr k(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  EXPECT_NE(k, nullptr);
  return PEMOf(k.get());
}

// The SEC1 "EC PRIVATE KEY" PEM of the P-256 key with this 32-byte private
// scalar, written without its optional public key (the reader derives it):
// SEQUENCE { INTEGER 1, OCTET STRING d, [0] { OID prime256v1 } }.
inline std::string P256SEC1PEM(std::string_view d) {
  std::string der = Hex("30310201010420");
  der.append(d);
  der.append(Hex("a00a06082a8648ce3d030107"));
  return Armor("EC PRIVATE KEY", der);
}

inline std::shared_ptr<const Key> MustKey(const std::string& pem) {
  auto key = Key::FromPEM(pem);
  EXPECT_TRUE(key.ok()) << key.error().text();
  return key.ok() ? *key : nullptr;
}

}  // namespace vantor::dnssec::testing
