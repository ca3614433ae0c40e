#pragma once
// Authentication plug-ins: the responses to the server's scramble, and the RSA
// encryption of the password for caching_sha2_password and sha256_password over an
// unencrypted connection.

#include <source_location>
#include <string>
#include <string_view>

#include "mysql/error.h"

namespace client_robot::mysql {

inline constexpr std::string_view kNativePasswordPlugin = "mysql_native_password";
inline constexpr std::string_view kCachingSha2Plugin = "caching_sha2_password";
inline constexpr std::string_view kSha256Plugin = "sha256_password";
inline constexpr std::string_view kClearPasswordPlugin = "mysql_clear_password";
inline constexpr std::string_view kOldPasswordPlugin = "mysql_old_password";

// Markers of caching_sha2_password's extra exchanges.
inline constexpr uint8_t kAuthMoreData = 0x01;
inline constexpr uint8_t kCachingSha2RequestPublicKey = 0x02;
inline constexpr uint8_t kCachingSha2FastAuthSuccess = 0x03;
inline constexpr uint8_t kCachingSha2PerformFullAuth = 0x04;

// mysql_native_password: SHA1(password) XOR SHA1(scramble + SHA1(SHA1(password))).
// Empty for an empty password.
std::string ScrambleNativePassword(std::string_view scramble, std::string_view password);

// caching_sha2_password: SHA256(password) XOR SHA256(SHA256(SHA256(password)) + scramble).
// Empty for an empty password.
std::string ScrambleCachingSha2Password(std::string_view scramble, std::string_view password);

// The first response for `plugin`, or its refusal. An unknown plug-in also writes the
// client error line "unknown auth plugin:<name>". `over_tls`: the connection is
// encrypted, so sha256_password sends the password itself.
Result<std::string> AuthResponse(std::string_view plugin, std::string_view scramble,
                                 std::string_view password, bool over_tls = false,
                                 std::source_location site = std::source_location::current());

// Appends the password as sent over an encrypted connection: its bytes and a NUL.
void AppendClearPassword(std::string& out, std::string_view password);

// Encrypts (password + NUL) XOR scramble with the server's RSA public key (PEM) under
// OAEP padding. When `reply` holds no PEM block the error is `no_pem_prefix` followed
// by the reply.
Result<std::string> EncryptPassword(std::string_view password, std::string_view scramble,
                                    std::string_view reply, std::string_view no_pem_prefix);

}  // namespace client_robot::mysql
