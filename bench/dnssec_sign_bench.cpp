// Micro-benchmark of DNSSEC signing: signatures per CPU-second of one thread
// for each algorithm, with a key generated at start.
//
// Cold signing: every signature covers a different 120-byte message, the
// size of an RRSIG head with the signer's name and one A record, as online
// signing of one answer has it. The thread's own CPU time is the clock, so
// other work on the machine does not count against it.
//
// Usage: dnssec_sign_bench [seconds per algorithm (default 3)]
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "library/dnssec/dnssec.h"

namespace {

using vantor::dnssec::Algorithm;
using vantor::dnssec::Key;

double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A fresh key of the algorithm, through the PEM form the node reads.
std::shared_ptr<const Key> newKey(Algorithm alg) {
  EVP_PKEY* pkey = alg == Algorithm::kED25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                              : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  if (pkey == nullptr || bio == nullptr ||
      PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    std::fprintf(stderr, "key generation failed\n");
    std::exit(1);
  }
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  auto key = Key::FromPEM(std::string_view(data, static_cast<size_t>(n)));
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  if (!key.ok()) {
    std::fprintf(stderr, "%s\n", key.error().text().c_str());
    std::exit(1);
  }
  return *key;
}

void run(Algorithm alg, double seconds) {
  auto key = newKey(alg);
  uint8_t msg[120];
  for (size_t i = 0; i < sizeof msg; ++i) msg[i] = static_cast<uint8_t>(i * 131 + 7);
  std::string sig;
  sig.reserve(64);
  uint64_t count = 0;
  const double start = threadCPUSeconds();
  double now = start;
  while (now - start < seconds) {
    // 64 signatures between clock reads; each message differs from the last.
    for (int i = 0; i < 64; ++i, ++count) {
      for (int b = 0; b < 8; ++b) msg[b] = static_cast<uint8_t>(count >> (8 * b));
      sig.clear();
      if (key->Sign(msg, sig)) {
        std::fprintf(stderr, "sign failed\n");
        std::exit(1);
      }
    }
    now = threadCPUSeconds();
  }
  if (!key->Verify(msg, {reinterpret_cast<const uint8_t*>(sig.data()), sig.size()})) {
    std::fprintf(stderr, "the last signature does not verify\n");
    std::exit(1);
  }
  const double cpu = now - start;
  std::printf("%-16s %9.0f signatures per CPU-second (%llu in %.2f CPU-s, 120-byte messages)\n",
              std::string(vantor::dnssec::AlgorithmName(alg)).c_str(),
              static_cast<double>(count) / cpu, static_cast<unsigned long long>(count), cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  run(Algorithm::kECDSAP256SHA256, seconds);
  run(Algorithm::kED25519, seconds);
  return 0;
}
