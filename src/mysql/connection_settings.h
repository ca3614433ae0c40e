#pragma once
// Connection settings and their textual form, the connection description:
//   user:password@network(address:port)/database?charset=utf8mb4&parseTime=True&loc=Local
// An encrypted connection adds two options to the fixed ones:
//   ...&ssl-mode=VERIFY_CA&ssl-ca=/path/to/ca.pem   (the path percent-encoded)

#include <cstdint>
#include <string>
#include <string_view>

#include "mysql/error.h"
#include "mysql/tls_mode.h"

namespace client_robot::mysql {

struct ConnectionSettings {
  std::string user = "root";
  std::string password;
  std::string network = "tcp";
  std::string address;
  uint16_t port = 33066;
  std::string database = "pexaro_db";
  std::string options = "charset=utf8mb4&parseTime=True&loc=Local";
  // Under kDisabled the description carries no TLS option at all.
  TlsMode tls_mode = TlsMode::kDisabled;
  std::string tls_ca;  // PEM file of the CA, for the modes that verify

  // The description with the password in clear: only for Open.
  std::string Description() const;
  // The description with every character of the password replaced: for messages.
  std::string MaskedDescription() const;
};

// What a description says once read.
struct ParsedDescription {
  std::string user;
  std::string password;
  std::string network;  // "tcp" when empty
  std::string address;  // host:port
  std::string database;
  std::string charset;  // empty when not given
  bool parse_time = false;
  std::string location;  // the time-zone name, percent-decoded
  TlsMode tls_mode = TlsMode::kDisabled;
  std::string tls_ca;  // percent-decoded
};

Result<ParsedDescription> ParseDescription(std::string_view description);

}  // namespace client_robot::mysql
