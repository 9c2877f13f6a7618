// The Linux transports: RELP through Debian's librelp, and RFC 5424 over a
// TCP socket of our own, with TLS through GnuTLS where asked.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
// librelp's header declares its functions for C alone.
extern "C" {
#include <librelp.h>
}
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>

#include "host/forward/ForwardFormats.h"
#include "host/forward/ForwardTransport.h"

namespace {

// A collector that takes longer than this to answer is taken for gone.
constexpr int kTimeoutSeconds = 10;

// RELP confirms each message, in order; librelp lets at most kWindow wait
// for their confirmation, and waits itself when that many do. It does not
// tell which came: after the n-th message is sent, all but the last kWindow
// are confirmed. An orderly close confirms the rest.
constexpr int kWindow = 128;

class RelpTransport final : public IForwardTransport {
 public:
  explicit RelpTransport(ForwardTarget target) : m_target(std::move(target)) {}
  ~RelpTransport() override { Drop(); }

  bool Connect(std::string* error) override {
    Drop();
    m_sent = m_confirmed = 0;
    if (relpEngineConstruct(&m_engine) != RELP_RET_OK) return Fail("cannot start librelp", error);
    // librelp calls its debug printer unchecked: it needs one.
    relpEngineSetDbgprint(m_engine, &RelpTransport::Quiet);
    relpEngineSetOnErr(m_engine, &RelpTransport::OnError);
    relpEngineSetOnGenericErr(m_engine, &RelpTransport::OnGenericError);
    relpEngineSetEnableCmd(m_engine, const_cast<unsigned char*>(Text("syslog")),
                           eRelpCmdState_Desired);
    if (relpEngineCltConstruct(m_engine, &m_client) != RELP_RET_OK)
      return Fail("cannot start librelp's client", error);
    relpCltSetUsrPtr(m_client, this);
    relpCltSetTimeout(m_client, kTimeoutSeconds);
    relpCltSetConnTimeout(m_client, kTimeoutSeconds);
    relpCltSetWindowSize(m_client, kWindow);
    const ForwardTls& tls = m_target.tls;
    if (tls.enabled) {
      if (relpCltEnableTLS(m_client) != RELP_RET_OK ||
          (!tls.caFile.empty() && relpCltSetCACert(m_client, Chars(tls.caFile)) != RELP_RET_OK) ||
          (!tls.certFile.empty() &&
           relpCltSetOwnCert(m_client, Chars(tls.certFile)) != RELP_RET_OK) ||
          (!tls.keyFile.empty() &&
           relpCltSetPrivKey(m_client, Chars(tls.keyFile)) != RELP_RET_OK) ||
          relpCltSetAuthMode(m_client, const_cast<char*>("name")) != RELP_RET_OK ||
          relpCltAddPermittedPeer(
              m_client, Chars(tls.peerName.empty() ? m_target.host : tls.peerName)) != RELP_RET_OK)
        return Fail("cannot set up TLS for RELP", error);
    }
    m_lastError.clear();
    const relpRetVal rc =
        relpCltConnect(m_client, AF_UNSPEC, reinterpret_cast<unsigned char*>(m_target.port.data()),
                       reinterpret_cast<unsigned char*>(m_target.host.data()));
    if (rc != RELP_RET_OK) {
      const std::string why =
          m_lastError.empty() ? "librelp error " + std::to_string(rc) : m_lastError;
      Drop();
      *error = "cannot open a RELP session: " + why;
      return false;
    }
    return true;
  }

  bool Send(const std::string& message, std::string* error) override {
    if (!m_client) return Fail("not connected", error);
    m_lastError.clear();
    const relpRetVal rc = relpCltSendSyslog(
        m_client, reinterpret_cast<unsigned char*>(const_cast<char*>(message.data())),
        message.size());
    if (rc != RELP_RET_OK) {
      *error = m_lastError.empty() ? "librelp error " + std::to_string(rc) : m_lastError;
      Drop();
      return false;
    }
    ++m_sent;
    if (m_sent > static_cast<uint64_t>(kWindow)) m_confirmed = m_sent - kWindow;
    return true;
  }

  uint64_t Confirmed() override { return m_confirmed; }

  void Close() override {
    if (!m_client) return;
    // librelp sends "close" and waits for its answer, which comes after
    // every earlier one; it reports a failure only to the error callback.
    m_lastError.clear();
    m_closeFailed = false;
    relpEngineCltDestruct(m_engine, &m_client);
    if (!m_closeFailed) m_confirmed = m_sent;
    Drop();
  }

 private:
  static const unsigned char* Text(const char* text) {
    return reinterpret_cast<const unsigned char*>(text);
  }
  static char* Chars(const std::string& text) { return const_cast<char*>(text.c_str()); }

  bool Fail(const std::string& why, std::string* error) {
    Drop();
    *error = why;
    return false;
  }

  void Drop() {
    if (m_client) {
      // Broken: nothing more is confirmed, and no close is waited for.
      m_closeFailed = true;
      relpEngineCltDestruct(m_engine, &m_client);
    }
    if (m_engine) relpEngineDestruct(&m_engine);
    m_client = nullptr;
    m_engine = nullptr;
  }

  static void OnError(void* user, char* objinfo, char* message, relpRetVal code) {
    auto* self = static_cast<RelpTransport*>(user);
    if (!self) return;
    self->m_closeFailed = true;
    self->m_lastError = std::string(message ? message : "error") + " (" + (objinfo ? objinfo : "") +
                        ", librelp error " + std::to_string(code) + ")";
  }
  static void Quiet(char*, ...) {}
  static void OnGenericError(char* objinfo, char* message, relpRetVal code) {
    (void)objinfo;
    (void)message;
    (void)code;
  }

  ForwardTarget m_target;
  relpEngine_t* m_engine = nullptr;
  relpClt_t* m_client = nullptr;
  uint64_t m_sent = 0;
  uint64_t m_confirmed = 0;
  bool m_closeFailed = false;
  std::string m_lastError;
};

// RFC 5424 over TCP, octet-counted. TCP itself has no confirmation a program
// sees; the kernel's does: the bytes still in the socket's send queue are
// those the collector's system has not acknowledged (SIOCOUTQ). A message
// counts as confirmed once all its bytes have left that queue. What the
// collector's system acknowledged but the collector never read (it was
// killed) is lost: RELP has no such gap.
class SyslogTcpTransport final : public IForwardTransport {
 public:
  explicit SyslogTcpTransport(ForwardTarget target) : m_target(std::move(target)) {}
  ~SyslogTcpTransport() override { Drop(); }

  bool Connect(std::string* error) override {
    Drop();
    m_written = 0;
    m_sent = m_confirmed = 0;
    m_ends.clear();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(m_target.host.c_str(), m_target.port.c_str(), &hints, &found);
    if (rc != 0) {
      *error = "cannot resolve " + m_target.host + ": " + gai_strerror(rc);
      return false;
    }
    std::string why = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
      const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        why = std::strerror(errno);
        continue;
      }
      const timeval timeout{kTimeoutSeconds, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        m_fd = fd;
        break;
      }
      why = std::strerror(errno);
      close(fd);
    }
    freeaddrinfo(found);
    if (m_fd < 0) {
      *error = "cannot connect: " + why;
      return false;
    }
    if (m_target.tls.enabled && !StartTls(error)) {
      Drop();
      return false;
    }
    return true;
  }

  bool Send(const std::string& message, std::string* error) override {
    if (m_fd < 0) {
      *error = "not connected";
      return false;
    }
    m_frame.clear();
    AppendOctetCounted(m_frame, message);
    if (!WriteAll(m_frame, error)) {
      Drop();
      return false;
    }
    ++m_sent;
    m_ends.push_back(m_written);
    Confirm();
    return true;
  }

  uint64_t Confirmed() override {
    Confirm();
    return m_confirmed;
  }

  void Close() override {
    if (m_fd < 0) return;
    // Waits for the collector's system to acknowledge what is queued.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (m_confirmed < m_sent && std::chrono::steady_clock::now() < deadline) {
      Confirm();
      if (m_confirmed < m_sent) poll(nullptr, 0, 10);
    }
    if (m_session) gnutls_bye(m_session, GNUTLS_SHUT_WR);
    Drop();
  }

 private:
  bool StartTls(std::string* error) {
    const ForwardTls& tls = m_target.tls;
    auto fail = [&](const std::string& what, int rc) {
      *error = "TLS: " + what + ": " + gnutls_strerror(rc);
      return false;
    };
    int rc = gnutls_certificate_allocate_credentials(&m_credentials);
    if (rc < 0) return fail("cannot allocate credentials", rc);
    rc = tls.caFile.empty() ? gnutls_certificate_set_x509_system_trust(m_credentials)
                            : gnutls_certificate_set_x509_trust_file(
                                  m_credentials, tls.caFile.c_str(), GNUTLS_X509_FMT_PEM);
    if (rc < 0) return fail("cannot read the CA certificates " + tls.caFile, rc);
    if (rc == 0) {
      *error = "TLS: no CA certificate in " + (tls.caFile.empty() ? "the system's" : tls.caFile);
      return false;
    }
    if (!tls.certFile.empty()) {
      rc = gnutls_certificate_set_x509_key_file(m_credentials, tls.certFile.c_str(),
                                                tls.keyFile.c_str(), GNUTLS_X509_FMT_PEM);
      if (rc < 0) return fail("cannot read the certificate " + tls.certFile, rc);
    }
    rc = gnutls_init(&m_session, GNUTLS_CLIENT);
    if (rc < 0) return fail("cannot start a session", rc);
    gnutls_set_default_priority(m_session);
    gnutls_credentials_set(m_session, GNUTLS_CRD_CERTIFICATE, m_credentials);
    const std::string& name = tls.peerName.empty() ? m_target.host : tls.peerName;
    gnutls_server_name_set(m_session, GNUTLS_NAME_DNS, name.data(), name.size());
    // The collector's certificate must chain to the CA and carry the name.
    gnutls_session_set_verify_cert(m_session, name.c_str(), 0);
    // Our own push counts the bytes that reach the socket, so that the send
    // queue's length tells which messages the collector has.
    gnutls_transport_set_ptr(m_session, this);
    gnutls_transport_set_push_function(m_session, &SyslogTcpTransport::Push);
    gnutls_transport_set_pull_function(m_session, &SyslogTcpTransport::Pull);
    gnutls_transport_set_pull_timeout_function(m_session, &SyslogTcpTransport::PullTimeout);
    gnutls_handshake_set_timeout(m_session, kTimeoutSeconds * 1000);
    do {
      rc = gnutls_handshake(m_session);
    } while (rc < 0 && !gnutls_error_is_fatal(rc));
    if (rc < 0) {
      if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
        gnutls_datum_t text{};
        const unsigned status = gnutls_session_get_verify_cert_status(m_session);
        gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0);
        *error = "TLS: the collector's certificate is refused: " +
                 std::string(text.data ? reinterpret_cast<char*>(text.data) : "");
        gnutls_free(text.data);
        return false;
      }
      return fail("handshake failed", rc);
    }
    return true;
  }

  static ssize_t Push(gnutls_transport_ptr_t self, const void* data, size_t size) {
    auto* t = static_cast<SyslogTcpTransport*>(self);
    const ssize_t n = send(t->m_fd, data, size, MSG_NOSIGNAL);
    if (n > 0) t->m_written += static_cast<uint64_t>(n);
    return n;
  }
  static ssize_t Pull(gnutls_transport_ptr_t self, void* data, size_t size) {
    return recv(static_cast<SyslogTcpTransport*>(self)->m_fd, data, size, 0);
  }

  // Whether the socket can be read within `ms`, for the handshake's timeout.
  static int PullTimeout(gnutls_transport_ptr_t self, unsigned int ms) {
    pollfd ready{static_cast<SyslogTcpTransport*>(self)->m_fd, POLLIN, 0};
    return poll(&ready, 1, ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : static_cast<int>(ms));
  }

  bool WriteAll(const std::string& bytes, std::string* error) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n;
      if (m_session) {
        n = gnutls_record_send(m_session, bytes.data() + done, bytes.size() - done);
        if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
        if (n < 0) {
          *error = std::string("TLS: cannot send: ") + gnutls_strerror(static_cast<int>(n));
          return false;
        }
      } else {
        n = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          *error =
              std::string("cannot send: ") + (errno == EAGAIN ? "timed out" : std::strerror(errno));
          return false;
        }
        m_written += static_cast<uint64_t>(n);
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  void Confirm() {
    if (m_fd < 0 || m_ends.empty()) return;
    int queued = 0;
    if (ioctl(m_fd, SIOCOUTQ, &queued) != 0) return;
    const uint64_t acknowledged = m_written - static_cast<uint64_t>(queued);
    while (!m_ends.empty() && m_ends.front() <= acknowledged) {
      m_ends.pop_front();
      ++m_confirmed;
    }
  }

  void Drop() {
    if (m_session) gnutls_deinit(m_session);
    if (m_credentials) gnutls_certificate_free_credentials(m_credentials);
    if (m_fd >= 0) close(m_fd);
    m_session = nullptr;
    m_credentials = nullptr;
    m_fd = -1;
    m_ends.clear();
  }

  ForwardTarget m_target;
  int m_fd = -1;
  gnutls_certificate_credentials_t m_credentials = nullptr;
  gnutls_session_t m_session = nullptr;
  uint64_t m_written = 0;       // bytes handed to the socket on this connection
  std::deque<uint64_t> m_ends;  // where each unconfirmed message ends, in those bytes
  uint64_t m_sent = 0;
  uint64_t m_confirmed = 0;
  std::string m_frame;
};

}  // namespace

std::unique_ptr<IForwardTransport> MakeForwardTransport(const ForwardTarget& target,
                                                        std::string* error) {
  (void)error;
  if (target.protocol == ForwardProtocol::kRelp) return std::make_unique<RelpTransport>(target);
  return std::make_unique<SyslogTcpTransport>(target);
}

int64_t ForwardingProcessId() { return getpid(); }

std::string ForwardingHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}
