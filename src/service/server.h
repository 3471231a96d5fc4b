// The HTTP/1.1 server: one event loop per core, each connection served to its end by the worker
// that was handed it, requests bounded in size and in how long a client may take to send them.
#pragma once

#include <memory>
#include <string>

#include "core/result.h"
#include "runtime/settings.h"
#include "service/router.h"

namespace gw::service {

class Server {
 public:
  Server(const Settings& settings, const Router& router, Refusals refusals, unsigned workers);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket on all interfaces; the error says why it could not.
  Status Listen(const std::string& port_text);
  // The port listened on (the one the system chose for port 0).
  unsigned short port() const;
  // Serves until the process ends; the process's exit status (a failure when the acceptor or the
  // drain failed).
  int Run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gw::service
