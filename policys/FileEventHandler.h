// The function the file-monitor component calls for every file event.
//
// Locks, and why:
// - The event lock (EventLock) serialises the handler, guards its record of
//   the last event, and guards g_pPolicy with the list of live policies. A
//   policy's destructor takes it too, so it waits for an event in progress
//   and no event reaches a policy being destroyed. The handler holds it while
//   it calls the host (time, submission): the host must not destroy the
//   policy from inside those calls.
// - The policy base's configuration lock guards both configuration lists and
//   the policy content text: the host's setters and Exec write under it, the
//   handler reads under it shared. No host call is ever made under it.
// - The language and the host-services pointer are atomic.
// - Exec's busy flag is an atomic exchange, tested before any lock is taken,
//   so an Exec that a host call leads back into returns at once.
// The rule list needs no lock of its own: only Exec touches it, and the
// component copies the rules when Start is called.
#pragma once

#include <mutex>

#include "policys/FileMonRecord.h"

// The event function handed to the component's Start. Never throws: a
// failure while building or submitting a report drops that event only.
void OnFileEvent(FileMonRecord* event);

std::mutex& EventLock();
