// What the forwarder sends for each stored report: its body as one JSON
// object (the agent's own line, or OCSF File System Activity), inside an
// RFC 5424 syslog message. Field by field in docs/forwarding.md.
#pragma once

#include <cstdint>
#include <string>

#include "host/StoredReport.h"
#include "host/forward/ForwardTarget.h"

// Who sends: the same for every message of one agent.
struct ForwardOrigin {
  std::string hostname;  // this machine's name, as the syslog header needs it
  std::string storeUid;  // the store's random name (see docs/sqlite-store.md)
  std::string version;   // fomon's
  int64_t pid = 0;
};

// The report as one JSON object, `id` being its id in the store.
std::string ForwardedBody(const StoredReport& stored, int64_t id, const ForwardOrigin& origin,
                          ForwardFormat format);

// "<134>1 TIME HOST fomon PID MSGID - BODY": facility local0, severity
// informational, the time the agent received the report.
std::string SyslogMessage(const StoredReport& stored, const std::string& body,
                          const ForwardOrigin& origin, ForwardFormat format);

// The whole message of the report, header and body, written into `out`
// (replacing what it held, whose room is reused): what the forwarder sends.
void ForwardMessage(std::string& out, const StoredReport& stored, int64_t id,
                    const ForwardOrigin& origin, ForwardFormat format);

// RFC 6587 octet counting: "LENGTH SP MESSAGE".
void AppendOctetCounted(std::string& out, const std::string& message);

// A stored receive time ("2026-12-22T10:00:00.123Z") as milliseconds since
// 1970; nothing for any other text.
bool ReceivedAtMilliseconds(const std::string& receivedAt, int64_t* out);
