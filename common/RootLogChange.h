#pragma once

#include <functional>

namespace log4cpp {
class Category;
}

// Runs `change` on log4cpp's root category (to set its priority, add or remove an appender) under the
// lock the log functions write under (common/Log.h), then takes the root's priority as
// takeRootLogPriority does. Code that changes the log while other threads may log (a test that captures
// the log) goes through here: the library makes its objects on first use and reads the category's
// priority without a lock of its own.
void changeRootLog(const std::function<void(log4cpp::Category& root)>& change);
