// Signing keys: the published Ed25519 and P-256 examples end to end (key,
// DNSKEY, key tag, DS, signature), signing and verifying, concurrent
// signing, and the keys and texts that are refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "library/dnssec/dnssec.h"
#include "library/dnssec/testing.h"

namespace vantor::dnssec {
namespace {

using namespace dnssec::testing;  // NOLINT
using ::testing::StartsWith;

// What a signature over one RRset covers: the RRSIG head, then the RRset.
std::string signedData(const RRSIGFields& f, std::string_view ownerWire, uint16_t type,
                       const dnsmessage::ResourceBody& body) {
  std::string rdata;
  EXPECT_TRUE(AppendCanonicalRdata(rdata, body).ok());
  std::vector<std::string_view> rdatas{rdata};
  std::string data;
  AppendRRSIGHead(data, f);
  AppendCanonicalRRset(data, ownerWire, type, dnsmessage::ClassINET, f.OriginalTTL, rdatas);
  return data;
}

// The Ed25519 examples: example.com. 3600 IN MX 10 mail.example.com., signed
// by a key-signing key of example.com. Ed25519 signatures are deterministic,
// so the published signature must come out byte for byte. The published
// RRSIG line reads "MX 3 3600", leaving the algorithm (15) out; the
// published signatures cover a Labels field of 3, not the 2 labels of
// example.com., so that is what is signed here.
TEST(Key, Ed25519ExamplesMatchExactly) {
  struct Case {
    const char* privateKey;
    const char* dnskey;
    uint16_t tag;
    const char* ds;
    const char* sig;
  };
  const Case cases[] = {
      {"ODIyNjAzODQ2MjgwODAxMjI2NDUxOTAyMDQxNDIyNjI=",
       "l02Woi0iS8Aa25FQkUd9RMzZHJpBoRQwAQEX1SxZJA4=", 3613,
       "3aa5ab37efce57f737fc1627013fee07bdf241bd10f3b1964ab55c78e79a304b",
       "Edk+IB9KNNWg0HAjm7FazXyrd5m3Rk8zNZbvNpAcM+eysqcUOMIjWoevFkjH5GaMWeG96GUVZu6ECKOQmemHDg=="},
      {"DSSF3o0s0f+ElWzj9E/Osxw8hLpk55chkmx0LYN5WiY=",
       "zPnZ/QwEe7S8C5SPz2OfS5RR40ATk2/rYnE9xHIEijs=", 35217,
       "401781b934e392de492ec77ae2e15d70f6575a1c0bc59c5275c04ebe80c6614c",
       "5LL2obmzdqjWI+Xto5eP5adXt/T5tMhasWvwcyW4L3SzfcRawOle9bodhC+oip9ayUGjY9T/rL4rN3bOuESGDA=="},
  };
  const std::string owner = Wire("example.com.");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    auto key = MustKey(Ed25519PEM(Base64(c.privateKey)));
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->algorithm(), Algorithm::kED25519);
    EXPECT_EQ(key->PublicKey(), Base64(c.dnskey));
    const std::string dnskey = DNSKEYRdata(kFlagsKSK, key->algorithm(), key->PublicKey());
    EXPECT_EQ(KeyTag(dnskey), c.tag);
    std::string ds;
    ds.push_back(static_cast<char>(c.tag >> 8));
    ds.push_back(static_cast<char>(c.tag & 0xFF));
    ds += Hex("0f02");
    ds += Hex(c.ds);
    EXPECT_EQ(ToHex(DSRdata(owner, dnskey)), ToHex(ds));

    const RRSIGFields f{dnsmessage::TypeMX, Algorithm::kED25519, 3,     3600,
                        1440021600,         1438207200,          c.tag, owner};
    const std::string data =
        signedData(f, owner, dnsmessage::TypeMX,
                   dnsmessage::MXResource{10, *dnsmessage::NewName("mail.example.com.")});
    std::string sig = "head";
    ASSERT_TRUE(key->Sign(Span(data), sig).ok());
    EXPECT_EQ(ToHex(sig), ToHex("head" + Base64(c.sig)));
    EXPECT_TRUE(key->Verify(Span(data), Span(Base64(c.sig))));
  }
}

// The P-256 example: www.example.net. 3600 IN A 192.0.2.1 signed by a
// key-signing key of example.net. ECDSA signatures are randomized, so the
// published one is verified rather than made again.
TEST(Key, P256ExampleMatches) {
  const std::string d = Base64("GU6SnQ/Ou+xC5RumuIUIuJZteXT2z0O/ok1s38Et6mQ=");
  const std::string pub = Base64(
      "GojIhhXUN/u4v54ZQqGSnyhWJwaubCvTmeexv7bR6edbkrSqQpF64cYbcB7wNcP+e+MAnLr+Wi9xMWyQLc8NAA==");
  const std::string sec1 = P256SEC1PEM(d);
  auto key = MustKey(sec1);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(key->algorithm(), Algorithm::kECDSAP256SHA256);
  EXPECT_EQ(ToHex(key->PublicKey()), ToHex(pub));

  // The same key written by OpenSSL as PKCS#8.
  {
    BIO* bio = BIO_new_mem_buf(sec1.data(), static_cast<int>(sec1.size()));
    PKeyPtr k(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_NE(k, nullptr);
    const std::string pkcs8 = PEMOf(k.get());
    ASSERT_THAT(pkcs8, StartsWith("-----BEGIN PRIVATE KEY-----"));
    auto again = MustKey(pkcs8);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->PublicKey(), key->PublicKey());
  }

  const std::string dnskey = DNSKEYRdata(kFlagsKSK, key->algorithm(), key->PublicKey());
  EXPECT_EQ(KeyTag(dnskey), 55648);
  const std::string owner = Wire("example.net.");
  EXPECT_EQ(ToHex(DSRdata(owner, dnskey)),
            "d9600d02b4c8c1fe2e7477127b27115656ad6256f424625bf5c1e2770ce6d6e37df61d17");

  // RRSIG A 13 3 3600 20100909100439 20100812100439 55648 example.net.
  const RRSIGFields f{dnsmessage::TypeA,
                      Algorithm::kECDSAP256SHA256,
                      LabelCount("www.example.net."),
                      3600,
                      1284026679,
                      1281607479,
                      55648,
                      owner};
  EXPECT_EQ(f.Labels, 3);
  const std::string data = signedData(f, Wire("www.example.net."), dnsmessage::TypeA,
                                      dnsmessage::AResource{{192, 0, 2, 1}});
  const std::string sig = Base64(
      "qx6wLYqmh+l9oCKTN6qIc+bw6ya+KJ8oMz0YP107epXAyGmt+3SNruPFKG7tZoLBLlUzGGus7ZwmwWep666VCw==");
  EXPECT_TRUE(key->Verify(Span(data), Span(sig)));
  std::string other = data;
  other.back() ^= 1;  // 192.0.2.0
  EXPECT_FALSE(key->Verify(Span(other), Span(sig)));
}

// Both algorithms: many signatures (so P-256 values with leading zero bytes
// come up and must keep their 32-byte width) verify; a changed signature,
// message or length, or another key, does not.
TEST(Key, SignVerifyRoundTrip) {
  struct Case {
    Algorithm alg;
    PKeyPtr pkey;
  };
  Case cases[] = {{Algorithm::kECDSAP256SHA256, Generate("EC", "P-256")},
                  {Algorithm::kED25519, Generate("ED25519")}};
  for (Case& c : cases) {
    SCOPED_TRACE(AlgorithmName(c.alg));
    auto key = MustKey(PEMOf(c.pkey.get()));
    auto otherKey = MustKey(PEMOf(Generate("ED25519").get()));
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->algorithm(), c.alg);
    EXPECT_EQ(key->PublicKey().size(), c.alg == Algorithm::kED25519 ? 32u : 64u);
    for (int i = 0; i < 300; ++i) {
      const std::string msg = "message " + std::to_string(i);
      std::string sig;
      ASSERT_TRUE(key->Sign(Span(msg), sig).ok());
      ASSERT_EQ(sig.size(), 64u);
      ASSERT_TRUE(key->Verify(Span(msg), Span(sig))) << i;
      if (i % 50 != 0) continue;
      std::string bad = sig;
      bad[i % 64] ^= 0x10;
      EXPECT_FALSE(key->Verify(Span(msg), Span(bad)));
      EXPECT_FALSE(key->Verify(Span(msg + "!"), Span(sig)));
      EXPECT_FALSE(key->Verify(Span(msg), Span(sig).first(63)));
      EXPECT_FALSE(key->Verify(Span(msg), Span(sig + '\0')));
      EXPECT_FALSE(otherKey->Verify(Span(msg), Span(sig)));
    }
    std::string empty;
    ASSERT_TRUE(key->Sign({}, empty).ok());
    EXPECT_TRUE(key->Verify({}, Span(empty)));
    EXPECT_EQ(ERR_peek_error(), 0u) << "OpenSSL errors left queued";
  }
}

TEST(Key, SignsFromManyThreadsAtOnce) {
  for (auto* pkey : {Generate("EC", "P-256").release(), Generate("ED25519").release()}) {
    PKeyPtr owned(pkey);
    auto key = MustKey(PEMOf(pkey));
    ASSERT_NE(key, nullptr);
    std::vector<int> bad(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < bad.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          const std::string msg = std::to_string(t) + "/" + std::to_string(i);
          std::string sig;
          if (key->Sign(Span(msg), sig) || !key->Verify(Span(msg), Span(sig))) ++bad[t];
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_THAT(bad, ::testing::Each(0)) << AlgorithmName(key->algorithm());
  }
}

// Keys of other kinds, and texts that hold no private key: each refused with
// a text that names what was found, never the key's bytes, and nothing left
// on OpenSSL's error queue.
TEST(Key, RefusesOtherKeysAndTexts) {
  const auto encrypted = [] {
    PKeyPtr k = Generate("ED25519");
    BIO* bio = BIO_new(BIO_s_mem());
    char pass[] = "secret";
    EXPECT_EQ(
        PEM_write_bio_PKCS8PrivateKey(bio, k.get(), EVP_aes_256_cbc(), pass, 6, nullptr, nullptr),
        1);
    return ReadBio(bio);
  };
  const auto publicOnly = [] {
    PKeyPtr k = Generate("ED25519");
    BIO* bio = BIO_new(BIO_s_mem());
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio, k.get()), 1);
    return ReadBio(bio);
  };
  std::string truncated = Ed25519PEM(std::string(32, 'k'));
  truncated.resize(truncated.size() / 2);
  struct Case {
    std::string pem;
    std::string want;
  };
  const Case cases[] = {
      {PEMOf(Generate("RSA", size_t{1024}).get()), "unsupported key type RSA"},
      {PEMOf(Generate("EC", "P-384").get()), "unsupported curve secp384r1"},
      {PEMOf(Generate("ED448").get()), "unsupported key type ED448"},
      {encrypted(), "encrypted PEM private key (no passphrase is used)"},
      {publicOnly(), "not a PEM private key (found a PUBLIC KEY block)"},
      {truncated, "not a PEM private key (unreadable PRIVATE KEY block)"},
      {"just text", "not a PEM private key (no PEM block found)"},
      {"", "not a PEM private key (no PEM block found)"},
  };
  for (const Case& c : cases) {
    auto key = Key::FromPEM(c.pem);
    ASSERT_FALSE(key.ok()) << c.want;
    const std::string text = key.error().text();
    EXPECT_EQ(text, c.want);
    // No line of the key's base64 body shows up in the error.
    std::istringstream lines(c.pem);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() > 8 && line[0] != '-') {
        EXPECT_EQ(text.find(line.substr(0, 8)), std::string::npos);
      }
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << c.want;
  }
}

TEST(Key, FromPEMFile) {
  char tmpl[] = "/tmp/dnssec_key_test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/zsk.pem";
  const std::string pem = Ed25519PEM(std::string(32, '\x07'));
  std::ofstream(path) << pem;

  auto key = Key::FromPEMFile(path);
  ASSERT_TRUE(key.ok()) << key.error().text();
  EXPECT_EQ((*key)->PublicKey(), MustKey(pem)->PublicKey());

  auto missing = Key::FromPEMFile(dir + "/none.pem");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "read " + dir + "/none.pem: no such file or directory");
  auto folder = Key::FromPEMFile(dir);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().text(), "read " + dir + ": is a directory");

  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace vantor::dnssec
