#pragma once
// A MariaDB of the test's own, made by scripts/db-sandbox.sh in a temporary directory,
// which can be killed and started again on the same port and data directory, and started
// with server options of the test's choosing.

#include <netinet/in.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace client_robot::testing {

// 127.0.0.1:`port`.
sockaddr_in Loopback(int port);

class OwnServer {
 public:
  // On `port`, or on a free port when it is 0; `server_options` are added to the server's
  // command line (say "--auto-increment-increment=2").
  explicit OwnServer(int port = 0, std::string server_options = "");
  // On a port that `choose_port` gives, and on another it gives when that one is taken.
  explicit OwnServer(std::function<int()> choose_port, std::string server_options = "");
  ~OwnServer();
  OwnServer(const OwnServer&) = delete;
  OwnServer& operator=(const OwnServer&) = delete;

  // A port found free can be taken before the server binds it, seconds later: by the
  // source end of some connection, since free ports overlap the ephemeral range. The
  // first start of a server on a port it chose then moves to another.
  bool Start();
  // A clean shutdown, as for maintenance.
  bool Stop() { return Script("stop", nullptr); }
  int port() const { return port_; }

  // SIGKILL to the server, then waits until it has gone (or is a zombie).
  bool Kill();

  // The output of `sql`, or nothing when the client fails (as it does while the server
  // is down or starting).
  std::optional<std::string> TrySql(const std::string& sql) const;
  std::string Sql(const std::string& sql) const;

  // True when the server accepts a TCP connection.
  bool Listens() const;

  // ROBOT_DB_* for a run against this server's pexaro_db.
  std::map<std::string, std::string> Env() const;

  // The CA that signed this server's certificate.
  std::string CaFile() const { return dir_ + "/tls/ca.pem"; }

 private:
  static int FreePort();
  // Runs the sandbox script; its output goes to `out`, or into a failure when that is null.
  bool Script(const std::string& action, std::string* out_of_failure);

  std::string dir_;
  int port_ = 0;
  std::function<int()> choose_port_;  // none: the port was given
  bool started_ = false;
  std::string server_options_;
};

}  // namespace client_robot::testing
