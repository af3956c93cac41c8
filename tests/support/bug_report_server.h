// The loopback HTTPS stand-in for the bug-report service (bug_report_server.py) with a throw-away
// CA: started per test, stopped when destroyed. Every address it answers is on 127.0.0.1.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tls_fixtures.h"

namespace kes::testing {

// Writes a CA and a server certificate into the test's folder, then runs a Python script as a
// child process that serves with them and prints its port on standard output. The constructor
// blocks until it has read that port, so base() is usable once construction returns. The folder is
// the shared state: ca_path() points into it and seen() reads files back from it. The destructor
// ends the child and waits for it.
class BugReportServer {
 public:
  explicit BugReportServer(const std::filesystem::path& dir) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    KeyPair ca = make_cert({"kes bug-report test CA", "", -3600, 86400, true});
    KeyPair server = make_cert({"127.0.0.1", "IP:127.0.0.1", -3600, 86400, false}, &ca);
    write_pem(ca_path(), ca.cert);
    write_pem(dir_ / "server.pem", server.cert);
    write_key_pem(dir_ / "server.key", server.key);
    int out[2];
    // A failed pipe leaves pid_ at -1 and port_ at 0.
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::close(out[0]);
      ::close(out[1]);
      const std::string script =
          std::string(KES_SOURCE_DIR) + "/tests/support/bug_report_server.py";
      const std::string cert = (dir_ / "server.pem").string(), key = (dir_ / "server.key").string(),
                        folder = dir_.string();
      ::execlp("python3", "python3", script.c_str(), cert.c_str(), key.c_str(), folder.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* f = ::fdopen(out[0], "r");
    // A child that exits without printing a number ends the pipe, and port_ stays 0 instead of the
    // read hanging.
    if (f && std::fscanf(f, "%d", &port_) != 1) port_ = 0;
    if (f) std::fclose(f);
  }
  ~BugReportServer() {
    // Without this check, kill() with a pid of -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  BugReportServer(const BugReportServer&) = delete;
  BugReportServer& operator=(const BugReportServer&) = delete;

  int port() const { return port_; }
  std::filesystem::path ca_path() const { return dir_ / "ca.pem"; }
  // The base address whose answers follow `mode` (see bug_report_server.py).
  std::string base(std::string_view mode) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(mode);
  }
  std::string seen(std::string_view file) const {
    // A file that can't be opened reads as an empty string, the same as an empty one.
    std::ifstream in(dir_ / file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kes::testing
