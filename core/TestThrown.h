// Test helper: the message of the Exception* that an action throws, owned
// and freed here; "" when it throws none.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/Exception.h"

inline std::string thrownMessage(const std::function<void()>& action) {
  try {
    action();
  } catch (Exception* e) {
    std::unique_ptr<Exception> owned(e);
    return e->getMessage().str();
  }
  return "";
}
