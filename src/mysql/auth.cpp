/*
 * Computes what a client sends to prove its password to a MySQL server. AuthResponse chooses by
 * plugin name: a hash mixed with the server's scramble, the password itself over TLS, or a
 * one-byte request for the server's public key; the other plugins end in an error. EncryptPassword
 * serves the step after such a request: it reads the key from the server's reply and encrypts the
 * password with it.
 */
#include "mysql/auth.h"

// The password digests use OpenSSL's direct SHA functions (deprecated in OpenSSL 3 in
// favour of EVP). Going through EVP would load and initialise the default provider,
// which maps about 1.8 MiB more of libcrypto into memory for the program's lifetime,
// just to hash a password at login.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <memory>

#include "mysql/client_error_log.h"

namespace client_robot::mysql {

namespace {

// The digest of `a` followed by `b`; empty when the library fails.
template <class Context, size_t kSize>
std::string Digest(int (*init)(Context*), int (*update)(Context*, const void*, size_t),
                   int (*final)(unsigned char*, Context*), std::string_view a, std::string_view b) {
  // `final` writes a whole digest here, so kSize must fit the functions passed in: 20 bytes for
  // SHA-1, 32 for SHA-256.
  unsigned char out[kSize];
  Context ctx;
  if (init(&ctx) != 1 || update(&ctx, a.data(), a.size()) != 1 ||
      update(&ctx, b.data(), b.size()) != 1 || final(out, &ctx) != 1) {
    return {};
  }
  // The length is given because a digest may hold zero bytes, at which a plain C string would end.
  return std::string(reinterpret_cast<const char*>(out), kSize);
}

std::string Sha1(std::string_view a, std::string_view b = {}) {
  return Digest<SHA_CTX, SHA_DIGEST_LENGTH>(SHA1_Init, SHA1_Update, SHA1_Final, a, b);
}

std::string Sha256(std::string_view a, std::string_view b = {}) {
  return Digest<SHA256_CTX, SHA256_DIGEST_LENGTH>(SHA256_Init, SHA256_Update, SHA256_Final, a, b);
}

// Takes the oldest error of this thread's queue and drops the rest, so that they do not turn up as
// the reason of a later failure.
std::string OpenSslErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string ScrambleNativePassword(std::string_view scramble, std::string_view password) {
  if (password.empty()) return {};
  // Only the first 20 bytes enter the hash; anything after them would change the digest and the
  // server would refuse the login.
  scramble = scramble.substr(0, 20);
  const std::string stage1 = Sha1(password);
  const std::string stage2 = Sha1(stage1);
  std::string out = Sha1(scramble, stage2);
  // The server knows the double hash, so it can undo this XOR, hash the result once more and
  // compare.
  for (size_t i = 0; i < out.size(); ++i) out[i] ^= stage1[i];
  return out;
}

std::string ScrambleCachingSha2Password(std::string_view scramble, std::string_view password) {
  if (password.empty()) return {};
  scramble = scramble.substr(0, 20);
  const std::string m1 = Sha256(password);
  const std::string m1_twice = Sha256(m1);
  // The scramble comes second here, but first in ScrambleNativePassword; the order is part of each
  // plugin's protocol.
  std::string out = Sha256(m1_twice, scramble);
  for (size_t i = 0; i < out.size(); ++i) out[i] ^= m1[i];
  return out;
}

Result<std::string> AuthResponse(std::string_view plugin, std::string_view scramble,
                                 std::string_view password, bool over_tls,
                                 std::source_location site) {
  if (plugin == kNativePasswordPlugin) return ScrambleNativePassword(scramble, password);
  if (plugin == kCachingSha2Plugin) return ScrambleCachingSha2Password(scramble, password);
  // Without TLS the answer is a single byte: 1 asks for the key, 0 stands for an empty password.
  if (plugin == kSha256Plugin) {
    if (over_tls) {
      std::string response;
      AppendClearPassword(response, password);
      return response;
    }
    // Over an unencrypted connection the password goes RSA-encrypted: ask for the key.
    return std::string(1, password.empty() ? '\0' : '\x01');
  }
  // Refused over TLS as well: `over_tls` is not looked at here.
  if (plugin == kClearPasswordPlugin) {
    return std::unexpected(
        Error("this user requires clear text authentication. If you still want to use it, "
              "please add 'allowCleartextPasswords=1' to your DSN"));
  }
  if (plugin == kOldPasswordPlugin) {
    return std::unexpected(
        Error("this user requires old password authentication. If you still want to use it, "
              "please add 'allowOldPasswords=1' to your DSN. See also "
              "https://dev.mysql.com/doc/refman/5.6/en/password-hashing.html"));
  }
  // The log names the plugin and the caller's place in the source, passed in as `site`; the
  // returned error names neither.
  std::string line = "unknown auth plugin:";
  line += plugin;
  LogClientError(line, site);
  return std::unexpected(Error("this authentication plugin is not supported"));
}

// Adds to what `out` already holds. An empty password still adds its closing zero byte.
void AppendClearPassword(std::string& out, std::string_view password) {
  out.append(password);
  out.push_back('\0');
}

Result<std::string> EncryptPassword(std::string_view password, std::string_view scramble,
                                    std::string_view reply, std::string_view no_pem_prefix) {
  // A reply without PEM markers is taken as a message from the server and becomes the error text,
  // after the caller's prefix.
  if (reply.find("-----BEGIN ") == std::string_view::npos ||
      reply.find("-----END ") == std::string_view::npos) {
    std::string text(no_pem_prefix);
    text += reply;
    return std::unexpected(Error(std::move(text)));
  }
  EVP_PKEY* raw_key = nullptr;
  // The decoder keeps the address of raw_key and fills it in while decoding, so raw_key must
  // outlive that call; `key` takes ownership afterwards.
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&raw_key, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr,
                                    nullptr),
      OSSL_DECODER_CTX_free);
  const auto* data = reinterpret_cast<const unsigned char*>(reply.data());
  size_t length = reply.size();
  if (!decoder || OSSL_DECODER_from_data(decoder.get(), &data, &length) != 1 ||
      raw_key == nullptr) {
    return std::unexpected(Error("invalid public key from server: " + OpenSslErrorText()));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw_key, EVP_PKEY_free);

  std::string plain(password);
  plain.push_back('\0');
  // The closing zero byte is mixed in too, and the scramble repeats: with 20 bytes of it, byte 20
  // of the text meets scramble byte 0 again. An empty scramble would mean a modulo by zero, so the
  // text then stays as it is.
  if (!scramble.empty()) {
    for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= scramble[i % scramble.size()];
  }
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
  // The first encrypt call has no output buffer and only asks how large one must be.
  size_t out_length = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &out_length,
                       reinterpret_cast<const unsigned char*>(plain.data()), plain.size()) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(Error("RSA encryption failed: " + OpenSslErrorText()));
  }
  std::string out(out_length, '\0');
  const int rc =
      EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_length,
                       reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  // Wiped before the result is looked at, so that the password does not stay in this buffer on
  // either path.
  OPENSSL_cleanse(plain.data(), plain.size());
  if (rc != 1) return std::unexpected(Error("RSA encryption failed: " + OpenSslErrorText()));
  // The size asked for first is an upper limit; the second call sets the length really written.
  out.resize(out_length);
  return out;
}

}  // namespace client_robot::mysql
