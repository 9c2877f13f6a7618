// A real rsyslog as the forwarder's collector: Debian's rsyslogd with a
// configuration of the test's own, in the test's folder, listening on a
// loopback port of its own, writing each message's body to one file, a line
// per message. Unless asked for a queue, its rule set runs without one, so
// a message it has confirmed is in that file.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/WholeFiles.h"
#include "tests/support/posix/ChildProcess.h"

namespace testing_support {

constexpr const char* kRsyslogd = "/usr/sbin/rsyslogd";

// A port of the loopback address that no one listens on just now.
inline int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

// Whether something listens on 127.0.0.1:port (from /proc/net/tcp, without
// connecting: a connection would be a session to the collector).
inline bool Listening(int port) {
  std::ifstream table("/proc/net/tcp");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  for (std::string line; std::getline(table, line);) {
    // "sl local rem st ...": the local address, then the state 0A (LISTEN).
    char local[64] = {}, remote[64] = {}, state[8] = {};
    if (std::sscanf(line.c_str(), "%*s %63s %63s %7s", local, remote, state) == 3 &&
        wanted == std::string(local) && std::string(state) == "0A")
      return true;
  }
  return false;
}

struct RsyslogOptions {
  // Each line begins with the time the collector received the message
  // (RFC 3339, microseconds) and a space.
  bool stamped = false;
  // A queue in memory between the input and the file, as a relay has:
  // the collector confirms a message once queued, and writes many at once.
  // Without it (the tests'), it confirms what it wrote.
  bool queued = false;
  // Not into the file: on to another rsyslog's RELP input at this port
  // (rsyslog's own RELP output, the forwarder's peer in the bench).
  int relayTo = 0;
};

class Rsyslog {
 public:
  struct Tls {
    std::string ca, cert, key;          // their CA, the collector's certificate and its key
    std::string clientCert, clientKey;  // a certificate of the agent's, signed by the CA
  };
  // `input` is "relp" or "tcp"; with `tls`, that input takes TLS.
  Rsyslog(std::filesystem::path folder, std::string input, const Tls* tls = nullptr,
          RsyslogOptions options = {})
      : m_folder(std::move(folder)), m_port(FreeLoopbackPort()) {
    std::filesystem::create_directories(m_folder);
    std::string conf =
        "global(workDirectory=\"" + m_folder.string() + "\" maxMessageSize=\"64k\")\n";
    const std::string port = std::to_string(m_port);
    if (input == "relp") {
      conf += "module(load=\"imrelp\")\n";
      conf += "input(type=\"imrelp\" address=\"127.0.0.1\" port=\"" + port + "\" ruleset=\"r\"";
      if (tls)
        conf += " tls=\"on\" tls.caCert=\"" + tls->ca + "\" tls.myCert=\"" + tls->cert +
                "\" tls.myPrivKey=\"" + tls->key +
                // librelp's TLS with certificates is mutual: the agent shows one too.
                "\" tls.authMode=\"certvalid\"";
      conf += ")\n";
    } else if (tls) {
      conf += "global(defaultNetstreamDriver=\"gtls\" defaultNetstreamDriverCAFile=\"" + tls->ca +
              "\" defaultNetstreamDriverCertFile=\"" + tls->cert +
              "\" defaultNetstreamDriverKeyFile=\"" + tls->key + "\")\n";
      conf +=
          "module(load=\"imtcp\" streamDriver.name=\"gtls\" streamDriver.mode=\"1\" "
          "streamDriver.authMode=\"anon\")\n";
      conf += "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + port + "\" ruleset=\"r\")\n";
    } else {
      conf += "module(load=\"imtcp\")\n";
      conf += "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + port + "\" ruleset=\"r\")\n";
    }
    conf += std::string("template(name=\"body\" type=\"string\" string=\"") +
            (options.stamped ? "%timegenerated:::date-rfc3339% " : "") + "%msg%\\n\")\n";
    if (options.relayTo != 0) {
      conf += "module(load=\"omrelp\")\n";
      conf += "ruleset(name=\"r\") {\n  action(type=\"omrelp\" target=\"127.0.0.1\" port=\"" +
              std::to_string(options.relayTo) +
              "\" template=\"RSYSLOG_SyslogProtocol23Format\")\n}\n";
    } else {
      conf += std::string("ruleset(name=\"r\" queue.type=\"") +
              (options.queued ? "LinkedList" : "Direct") +
              "\") {\n  action(type=\"omfile\" file=\"" + Output().string() +
              "\" template=\"body\")\n}\n";
    }
    testfiles::WriteFile(m_folder / "rsyslog.conf", conf);
  }

  static bool Installed() { return access(kRsyslogd, X_OK) == 0; }

  int Port() const { return m_port; }
  std::filesystem::path Output() const { return m_folder / "received.log"; }
  std::string Log() const { return testfiles::ReadFile(m_folder / "rsyslogd.log"); }

  // Starts it and waits until it listens.
  bool Start() {
    if (!m_process.Start(kRsyslogd,
                         {"-n", "-f", (m_folder / "rsyslog.conf").string(), "-i",
                          (m_folder / "rsyslogd.pid").string()},
                         m_folder, "rsyslogd.log"))
      return false;
    return testfiles::WaitFor([&] { return Listening(m_port); }, std::chrono::seconds(20));
  }
  // Stops it in order (SIGTERM): what it confirmed is written.
  void Stop() { m_process.Stop(); }

  // The body of each message received, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> lines;
    std::ifstream in(Output());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // How many messages have arrived: read on from where the last call stopped,
  // so that waiting on a large file costs little.
  size_t Count() {
    std::ifstream in(Output(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(m_counted));
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      const auto got = static_cast<size_t>(in.gcount());
      m_lines += static_cast<size_t>(std::count(buffer, buffer + got, '\n'));
      m_counted += got;
    }
    return m_lines;
  }

 private:
  std::filesystem::path m_folder;
  int m_port;
  ChildProcess m_process;
  size_t m_counted = 0;  // bytes of the output counted
  size_t m_lines = 0;
};

}  // namespace testing_support
