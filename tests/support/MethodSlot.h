// Calls the method in one slot of an interface's method table, picked by its
// position, as a host built elsewhere reaches it: not through a declaration
// it shares with the module, so a header whose slots moved is caught. The
// compiler still passes the arguments as for a member call of that signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/ComBase.h"

namespace testing_support {

template <typename Result, typename... Args>
Result CallSlot(IUnknown* object, size_t index, Args... args) {
  // A pointer to a virtual member function in the Itanium C++ ABI, which GCC
  // and Clang use on both systems: the slot's byte offset in the table plus
  // one, and no adjustment of `this`.
  using Method = Result (IUnknown::*)(Args...);
  struct {
    uintptr_t offsetPlusOne;
    ptrdiff_t adjustment;
  } raw{1 + index * sizeof(void*), 0};
  static_assert(sizeof(Method) == sizeof(raw));
  Method method;
  std::memcpy(&method, &raw, sizeof method);
  return (object->*method)(std::move(args)...);
}

}  // namespace testing_support
