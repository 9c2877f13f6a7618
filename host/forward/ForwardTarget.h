// Where and how the agent forwards its stored reports: the "forward" key of
// its configuration (docs/forwarding.md).
#pragma once

#include <string>

enum class ForwardProtocol {
  kRelp,       // RELP: every message acknowledged by the collector
  kSyslogTcp,  // RFC 5424 over TCP, octet-counted (RFC 6587)
};

enum class ForwardFormat {
  kFomon,  // the JSON Lines object, with the report's store id
  kOcsf,   // OCSF File System Activity (class 1001)
};

struct ForwardTls {
  bool enabled = false;
  std::string caFile;    // the collector's certificate is checked against these
  std::string certFile;  // the agent's own certificate and key, where the collector asks
  std::string keyFile;
  std::string peerName;  // the name the collector's certificate must carry; empty: the host
};

struct ForwardTarget {
  std::string host;  // a name or an address; IPv6 without its brackets
  std::string port;
  ForwardProtocol protocol = ForwardProtocol::kRelp;
  ForwardFormat format = ForwardFormat::kFomon;
  ForwardTls tls;
  const char* FormatName() const { return format == ForwardFormat::kOcsf ? "ocsf" : "fomon"; }
  // How the cursor of this collector is named in the store, such as
  // "relp://logs.example.net:2514".
  std::string Destination() const {
    const std::string scheme = protocol == ForwardProtocol::kRelp ? "relp" : "syslog";
    const bool v6 = host.find(':') != std::string::npos;
    return scheme + (tls.enabled ? "+tls" : "") + "://" + (v6 ? "[" + host + "]" : host) + ":" +
           port;
  }
};
