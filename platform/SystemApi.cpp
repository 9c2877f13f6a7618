/*
 * Holds one process-wide atomic pointer to the installed services, read afresh at each call; while
 * it is null, callers get the native ones.
 */
#include "platform/SystemApi.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<ISystemApi*> g_override{nullptr};
}  // namespace

ISystemApi& CurrentSystemApi() {
  ISystemApi* api = g_override.load(std::memory_order_acquire);
  return api ? *api : NativeSystemApi();
}

ISystemApi* InstallSystemApi(ISystemApi* api) {
  return g_override.exchange(api, std::memory_order_acq_rel);
}

}  // namespace platform
