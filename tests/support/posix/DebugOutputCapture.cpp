#include "tests/support/DebugOutputCapture.h"

#include <gtest/gtest.h>

namespace testing_support {

DebugOutputCapture::DebugOutputCapture() { testing::internal::CaptureStderr(); }

DebugOutputCapture::~DebugOutputCapture() {
  if (m_active) Finish();
}

std::string DebugOutputCapture::Finish() {
  m_active = false;
  return testing::internal::GetCapturedStderr();
}

}  // namespace testing_support
