// Signing keys through OpenSSL 3: PEM private keys of ECDSA on P-256 and of
// Ed25519, and signatures in the fixed-size form DNSSEC carries.
//
// A Key holds one EVP_PKEY that is never changed after FromPEM; every Sign
// and Verify makes its own EVP_MD_CTX, so one key signs from any number of
// threads at once. OpenSSL's per-thread error queue is emptied after every
// failure here, so a later, unrelated OpenSSL call on the thread does not
// find these entries and report them as its own.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "library/dnssec/dnssec.h"
#include "library/sys/sys.h"
#include "library/sys/unique_fd.h"

namespace vantor::dnssec {

namespace {

constexpr size_t kP256Half = 32;      // bytes of one P-256 coordinate, and of r and of s
constexpr size_t kSigSize = 64;       // the DNSSEC signature of both algorithms
constexpr size_t kMaxDER = 80;        // a DER ECDSA-Sig-Value on P-256 takes at most 72
constexpr size_t kMaxPEM = 64 << 10;  // far above any key of these algorithms

struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using SigPtr = std::unique_ptr<ECDSA_SIG, SigFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// The reason of the oldest error OpenSSL queued on this thread ("no start
// line"), and the queue emptied. Reasons are fixed texts: they never hold
// the bytes being parsed.
std::string takeOpenSSLError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  return reason != nullptr ? reason : "unknown error";
}

Error openSSLFailed(const char* what) {
  return Error::New(std::string(what) + ": " + takeOpenSSLError());
}

// The PEM passphrase callback: no passphrase is ever given (without one,
// OpenSSL would prompt on the terminal). Notes that one was asked for.
int refusePassphrase(char* /*buf*/, int /*size*/, int /*rwflag*/, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

// The label of the first PEM block in the text ("PRIVATE KEY"), or empty
// when there is none. Only a short label of capitals, digits and spaces is
// taken, so an error that names it repeats nothing else of the text.
std::string_view pemLabel(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  const size_t at = pem.find(kBegin);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = pem.substr(at + kBegin.size());
  const size_t end = rest.find("-----");
  if (end == std::string_view::npos || end > 40) return {};
  const std::string_view label = rest.substr(0, end);
  for (char c : label) {
    if (!(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != ' ') return {};
  }
  return label;
}

// Why a text that OpenSSL could not read is no private key. OpenSSL's own
// reasons ("unsupported") say little here.
Error notAPrivateKey(std::string_view pem) {
  const std::string_view label = pemLabel(pem);
  std::string why;
  if (label.empty()) {
    why = "no PEM block found";
  } else if (label == "PRIVATE KEY" || label == "EC PRIVATE KEY") {
    why = "unreadable " + std::string(label) + " block";
  } else {
    why = "found a " + std::string(label) + " block";
  }
  return Error::New("not a PEM private key (" + why + ")");
}

// The curve's name as OpenSSL reports it ("prime256v1", "secp384r1").
std::string curveName(const EVP_PKEY* pkey) {
  std::array<char, 80> name{};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name.data(), name.size(),
                                     &len) != 1) {
    return "";
  }
  return std::string(name.data(), len);
}

// A coordinate of the public point, big-endian in exactly 32 bytes.
bool appendCoordinate(const EVP_PKEY* pkey, const char* param, std::string& out) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, param, &raw) != 1) return false;
  BnPtr bn(raw);
  std::array<unsigned char, kP256Half> buf{};
  if (BN_bn2binpad(bn.get(), buf.data(), static_cast<int>(buf.size())) < 0) return false;
  out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
  return true;
}

// The DNSKEY public key field of an accepted key, or the error that names
// what was found instead.
Result<std::string> publicKeyOf(const EVP_PKEY* pkey, Algorithm& alg) {
  std::string pub;
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_EC: {
      const std::string curve = curveName(pkey);
      if (curve.empty()) return Error::New("unsupported curve (explicit parameters)");
      int nid = OBJ_sn2nid(curve.c_str());
      if (nid == NID_undef) nid = EC_curve_nist2nid(curve.c_str());
      if (nid != NID_X9_62_prime256v1) return Error::New("unsupported curve " + curve);
      if (!appendCoordinate(pkey, OSSL_PKEY_PARAM_EC_PUB_X, pub) ||
          !appendCoordinate(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, pub)) {
        return openSSLFailed("P-256 public key");
      }
      alg = Algorithm::kECDSAP256SHA256;
      return pub;
    }
    case EVP_PKEY_ED25519: {
      std::array<unsigned char, 32> buf{};
      size_t len = buf.size();
      if (EVP_PKEY_get_raw_public_key(pkey, buf.data(), &len) != 1 || len != buf.size()) {
        return openSSLFailed("Ed25519 public key");
      }
      pub.assign(reinterpret_cast<const char*>(buf.data()), len);
      alg = Algorithm::kED25519;
      return pub;
    }
    default: {
      const char* type = EVP_PKEY_get0_type_name(pkey);
      if (type == nullptr) type = OBJ_nid2sn(EVP_PKEY_get_base_id(pkey));
      return Error::New(std::string("unsupported key type ") +
                        (type != nullptr ? type : "(unknown)"));
    }
  }
}

// The data pointer of a span OpenSSL may be handed even when it is empty.
const unsigned char* bytesOf(std::span<const uint8_t> s) {
  static const unsigned char kNone = 0;
  return s.empty() ? &kNone : s.data();
}

// The SHA-256 digest for P-256; Ed25519 signs the message itself (null).
const EVP_MD* digestFor(Algorithm alg) {
  return alg == Algorithm::kECDSAP256SHA256 ? EVP_sha256() : nullptr;
}

}  // namespace

struct Key::Impl {
  PKeyPtr pkey;
};

Key::Key(Algorithm alg, std::string publicKey, std::unique_ptr<Impl> impl)
    : alg_(alg), public_(std::move(publicKey)), impl_(std::move(impl)) {}

Key::~Key() = default;

std::string_view AlgorithmName(Algorithm alg) {
  switch (alg) {
    case Algorithm::kECDSAP256SHA256:
      return "ECDSAP256SHA256";
    case Algorithm::kED25519:
      return "ED25519";
  }
  return "";
}

Result<std::shared_ptr<const Key>> Key::FromPEM(std::string_view pem) {
  if (pem.size() > kMaxPEM) return Error::New("not a PEM private key (too long)");
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return openSSLFailed("read key");
  bool askedPassphrase = false;
  PKeyPtr pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, &askedPassphrase));
  if (!pkey) {
    ERR_clear_error();
    if (askedPassphrase) return Error::New("encrypted PEM private key (no passphrase is used)");
    return notAPrivateKey(pem);
  }
  // The decoders tried before the one that matched may have queued errors.
  ERR_clear_error();
  Algorithm alg{};
  Result<std::string> pub = publicKeyOf(pkey.get(), alg);
  if (!pub.ok()) return pub.error();
  auto impl = std::make_unique<Impl>();
  impl->pkey = std::move(pkey);
  return std::shared_ptr<const Key>(new Key(alg, std::move(*pub), std::move(impl)));
}

Result<std::shared_ptr<const Key>> Key::FromPEMFile(const std::string& path) {
  const auto failed = [&](const std::string& reason) {
    return Error::New("read " + path + ": " + reason);
  };
  sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failed(sys::ErrnoText(errno));
  // Read into room reserved up front, so no copy of the key is left behind
  // in memory freed by a growing string; the text is wiped once parsed.
  struct stat st {};
  const size_t expect = ::fstat(fd.get(), &st) == 0 && st.st_size > 0
                            ? std::min<size_t>(static_cast<size_t>(st.st_size), kMaxPEM)
                            : 4096;
  std::string text(expect + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      OPENSSL_cleanse(text.data(), text.size());
      return failed("file too large for a key");
    }
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      OPENSSL_cleanse(text.data(), text.size());
      return failed(sys::ErrnoText(e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  Result<std::shared_ptr<const Key>> key = FromPEM(std::string_view(text.data(), got));
  OPENSSL_cleanse(text.data(), text.size());
  return key;
}

Error Key::Sign(std::span<const uint8_t> data, std::string& out) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx ||
      EVP_DigestSignInit(ctx.get(), nullptr, digestFor(alg_), nullptr, impl_->pkey.get()) != 1) {
    return openSSLFailed("sign");
  }
  std::array<unsigned char, kMaxDER> sig{};
  size_t sigLen = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &sigLen, bytesOf(data), data.size()) != 1) {
    return openSSLFailed("sign");
  }
  if (alg_ == Algorithm::kED25519) {
    if (sigLen != kSigSize) return Error::New("sign: Ed25519 signature of unexpected size");
    out.append(reinterpret_cast<const char*>(sig.data()), sigLen);
    return {};
  }
  // P-256: the DER ECDSA-Sig-Value becomes r and s, each left-padded to 32
  // bytes.
  const unsigned char* p = sig.data();
  SigPtr parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sigLen)));
  if (!parsed) return openSSLFailed("sign: read ECDSA signature");
  std::array<unsigned char, kSigSize> rs{};
  if (BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), rs.data(), kP256Half) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), rs.data() + kP256Half, kP256Half) < 0) {
    ERR_clear_error();
    return Error::New("sign: ECDSA signature value too large");
  }
  out.append(reinterpret_cast<const char*>(rs.data()), rs.size());
  return {};
}

bool Key::Verify(std::span<const uint8_t> data, std::span<const uint8_t> sig) const {
  if (sig.size() != kSigSize) return false;
  std::array<unsigned char, kMaxDER> der{};
  std::span<const unsigned char> checked = sig;
  if (alg_ == Algorithm::kECDSAP256SHA256) {
    // r and s back into the DER form OpenSSL verifies.
    SigPtr value(ECDSA_SIG_new());
    BnPtr r(BN_bin2bn(sig.data(), kP256Half, nullptr));
    BnPtr s(BN_bin2bn(sig.data() + kP256Half, kP256Half, nullptr));
    if (!value || !r || !s || ECDSA_SIG_set0(value.get(), r.get(), s.get()) != 1) {
      ERR_clear_error();
      return false;
    }
    (void)r.release();  // owned by `value` now
    (void)s.release();
    if (i2d_ECDSA_SIG(value.get(), nullptr) > static_cast<int>(der.size())) return false;
    unsigned char* p = der.data();
    const int n = i2d_ECDSA_SIG(value.get(), &p);
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    checked = std::span<const unsigned char>(der.data(), static_cast<size_t>(n));
  }
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool ok =
      ctx &&
      EVP_DigestVerifyInit(ctx.get(), nullptr, digestFor(alg_), nullptr, impl_->pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), checked.data(), checked.size(), bytesOf(data), data.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace vantor::dnssec
