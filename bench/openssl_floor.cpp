// What OpenSSL 3 itself adds to a process's resident memory before a TLS client has sent
// a byte: the steps every OpenSSL TLS client takes (library set-up, a client context,
// a CA file, one session object), and nothing of client_robot. Prints the resident and
// peak resident memory after each step, and the growth from the start.
//
//   build/release/bench/openssl_floor <CA file>
#include <openssl/ssl.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

long StatusKib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

void Show(const char* step, long start_kib) {
  const long rss = StatusKib("VmRSS");
  std::printf("%-22s resident %6ld KiB  peak %6ld KiB  growth %+6ld KiB\n", step, rss,
              StatusKib("VmHWM"), rss - start_kib);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <CA file>\n", argv[0]);
    return 2;
  }
  const long start = StatusKib("VmRSS");
  std::printf("%-22s resident %6ld KiB\n", "start", start);
  OPENSSL_init_ssl(0, nullptr);
  Show("library set-up", start);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  Show("client context", start);
  if (SSL_CTX_load_verify_locations(ctx, argv[1], nullptr) != 1) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  Show("CA file", start);
  SSL* session = SSL_new(ctx);
  Show("session object", start);
  SSL_free(session);
  SSL_CTX_free(ctx);
  return 0;
}
