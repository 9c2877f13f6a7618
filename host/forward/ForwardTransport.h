// One connection to a collector, as the forwarder uses it: messages go out
// in order, and the transport tells how many of them the collector has
// confirmed, so that only those leave the store's queue. One per OS and
// protocol, picked by the build (posix/, windows/).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/forward/ForwardTarget.h"

class IForwardTransport {
 public:
  virtual ~IForwardTransport() = default;
  // Opens the connection; false with `error` naming why.
  virtual bool Connect(std::string* error) = 0;
  // Sends one RFC 5424 message (the transport frames it). False with
  // `error` set when the connection broke: it is closed, and what it had not
  // confirmed must be sent again on a new one.
  virtual bool Send(const std::string& message, std::string* error) = 0;
  // How many of the messages sent on this connection, counted from its
  // first, the collector has confirmed; never more than were sent.
  virtual uint64_t Confirmed() = 0;
  // Ends the connection in order, waiting a few seconds at most for the
  // collector's last confirmations; Confirmed() then counts them.
  virtual void Close() = 0;
};

// The transport for the target's protocol and TLS settings, not connected
// yet; null with `error` set where this build has none (such as RELP on
// Windows).
std::unique_ptr<IForwardTransport> MakeForwardTransport(const ForwardTarget& target,
                                                        std::string* error);

// This process's id and this machine's name, as the syslog header names the
// sender.
int64_t ForwardingProcessId();
std::string ForwardingHostName();
