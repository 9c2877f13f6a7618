// The function the file-monitor component calls for every file event.
//
// Locks, and why:
// - The event lock serialises the handler and guards its record of the last
//   event, the report list it hands to the host (kept from one event to the
//   next for its storage) and the last host time it formatted. Only the
//   handler takes it, and it holds it while it calls the host
//   (time, submission): from inside those calls the host may create policy
//   objects and release other ones, but must not deliver another event on
//   that thread, nor destroy the policy whose event it is (its destructor
//   cannot wait for the event on the event's own thread).
// - The live-policy lock (CPolicy.cpp) guards g_pPolicy, the list of live
//   policies and the mark of the policy an event is using. It is held only
//   for those few reads and writes, never across a host call. A policy's
//   destructor waits under it until no event uses that policy, unless it runs
//   on the event's thread (then the event uses another policy), so no event
//   reaches a policy being destroyed.
// - The policy base's configuration lock guards both configuration lists and
//   the policy content text: the host's setters and Exec write under it, the
//   handler reads under it shared. No host call is ever made under it.
// - The language and the host-services pointer are atomic.
// - Exec's busy flag is an atomic exchange, tested before any lock is taken,
//   so an Exec that a host call leads back into returns at once.
// The rule list needs no lock of its own: only Exec touches it, and the
// component copies the rules when Start is called.
#pragma once

#include "policys/FileMonRecord.h"

// The event function handed to the component's Start. Never throws: a
// failure while building or submitting a report drops that event only.
void OnFileEvent(FileMonRecord* event);
