// MD5 throughput for datagram-sized (64 B) and page-sized (4 KiB) inputs:
// the library's one-call MD5() and, when built with OpenSSL, OpenSSL's EVP
// interface, with a reused context (as a caller digesting many messages
// would) and as the one-shot EVP_Digest().
//
// Usage: md5_bench [seconds per measurement, default 0.5]
// Prints one line per case: name, input size, MB/s (10^6 bytes per second),
// best of five runs.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "lib/util/md5.h"

#ifdef VOK_BENCH_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

double now_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

volatile unsigned char g_sink;

using DigestFn = void (*)(const unsigned char *data, size_t len, unsigned char out[16]);

void vok_md5(const unsigned char *data, size_t len, unsigned char out[16]) {
  MD5(data, static_cast<uint32_t>(len), out);
}

#ifdef VOK_BENCH_HAVE_OPENSSL
EVP_MD_CTX *g_evp_ctx;
const EVP_MD *g_evp_md;

void evp_md5(const unsigned char *data, size_t len, unsigned char out[16]) {
  unsigned int n = 0;
  EVP_DigestInit_ex(g_evp_ctx, g_evp_md, nullptr);
  EVP_DigestUpdate(g_evp_ctx, data, len);
  EVP_DigestFinal_ex(g_evp_ctx, out, &n);
}

// One-shot EVP_Digest: a fresh context per call, like a one-call MD5().
// (OpenSSL's own md5.h cannot be included here: its MD5_CTX and MD5 clash
// with ours, and its legacy MD5() is deprecated in OpenSSL 3 anyway.)
void evp_oneshot_md5(const unsigned char *data, size_t len, unsigned char out[16]) {
  unsigned int n = 0;
  EVP_Digest(data, len, out, &n, g_evp_md, nullptr);
}
#endif

// Bytes per second of fn over len-byte inputs, best of five runs of about
// `seconds` each.  The first input byte changes every call so that no call
// can be folded into another.
double measure(DigestFn fn, size_t len, double seconds) {
  std::vector<unsigned char> buf(len);
  for (size_t i = 0; i < len; i++) buf[i] = static_cast<unsigned char>(i * 31 + 7);
  unsigned char out[16];
  double best = 0;
  for (int run = 0; run < 5; run++) {
    long calls = 0;
    double start = now_seconds(), elapsed = 0;
    do {
      for (int k = 0; k < 256; k++) {
        buf[0] = static_cast<unsigned char>(calls + k);
        fn(buf.data(), len, out);
        g_sink = static_cast<unsigned char>(g_sink ^ out[0]);
      }
      calls += 256;
      elapsed = now_seconds() - start;
    } while (elapsed < seconds);
    double rate = static_cast<double>(calls) * static_cast<double>(len) / elapsed;
    if (rate > best) best = rate;
  }
  return best;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = argc > 1 ? atof(argv[1]) : 0.5;
  if (!(seconds > 0)) seconds = 0.5;

  struct Case {
    const char *name;
    DigestFn fn;
  };
  std::vector<Case> cases = {{"vok MD5()", vok_md5}};
#ifdef VOK_BENCH_HAVE_OPENSSL
  g_evp_ctx = EVP_MD_CTX_new();
  g_evp_md = EVP_md5();
  if (g_evp_ctx == nullptr || g_evp_md == nullptr) {
    fprintf(stderr, "OpenSSL MD5 not available\n");
    return 1;
  }
  cases.push_back({"OpenSSL EVP md5", evp_md5});
  cases.push_back({"OpenSSL EVP_Digest", evp_oneshot_md5});
#endif

  // The same digest from every implementation, or the figures mean nothing.
  unsigned char ref[16], got[16];
  static const unsigned char kProbe[] = "check the implementations agree";
  vok_md5(kProbe, sizeof kProbe - 1, ref);
  for (const Case &c : cases) {
    c.fn(kProbe, sizeof kProbe - 1, got);
    if (memcmp(ref, got, 16) != 0) {
      fprintf(stderr, "%s: digest differs\n", c.name);
      return 1;
    }
  }

  for (size_t len : {static_cast<size_t>(64), static_cast<size_t>(4096)}) {
    for (const Case &c : cases) {
      double rate = measure(c.fn, len, seconds);
      printf("%-20s %5zu B  %9.1f MB/s\n", c.name, len, rate / 1e6);
    }
  }
#ifdef VOK_BENCH_HAVE_OPENSSL
  EVP_MD_CTX_free(g_evp_ctx);
#endif
  return 0;
}
