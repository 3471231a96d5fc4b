// Completion handlers for spawned tasks, so that nothing a task throws goes unseen: a connection's
// failure is logged, and a failure of a task the process cannot serve without (the acceptor, the
// drain) is logged and ends the process.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/log.h"

namespace gw::service {

inline std::string DescribeFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an exception of unknown type";
  }
}

// `task` names what was spawned (a literal: the handler may outlive the caller's strings).
inline auto LogFailure(std::string_view task) {
  return [task](const std::exception_ptr& failure) {
    if (failure) GW_LOG("{} ended by an unexpected error: {}", task, DescribeFailure(failure));
  };
}

template <class Stop>
auto StopOnFailure(std::string_view task, Stop stop) {
  return [task, stop = std::move(stop)](const std::exception_ptr& failure) {
    if (!failure) return;
    GW_LOG("{} failed: {}; the process stops", task, DescribeFailure(failure));
    stop();
  };
}

}  // namespace gw::service
