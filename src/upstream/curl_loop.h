// One libcurl multi handle per worker, driven by that worker's Asio loop: curl says which sockets
// it wants to read or write and when its timer runs out, the loop waits for those and tells curl.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct Curl_URL;  // libcurl's CURLU

namespace gw::upstream {

class Transfer;

// The CA file this libcurl trusts when told nothing else (empty when it has none built in).
const std::string& DefaultCaFile();

// What transfers that may share a connection have in common: "https://host:port" (with the proxy
// after a space when there is one). Empty for plain HTTP, which never multiplexes.
std::string MultiplexOrigin(std::string_view url, std::string_view proxy);

class CurlLoop : public boost::asio::io_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit CurlLoop(boost::asio::io_context& context);
  ~CurlLoop() override;

  static CurlLoop& Of(boost::asio::io_context& context) {
    return boost::asio::use_service<CurlLoop>(context);
  }

  // Easy handles are kept for reuse: a new handle costs dozens of allocations and copies of every
  // string option, a reused one keeps the options common to all transfers.
  void* AcquireEasy();
  void ReleaseEasy(void* easy);

  // `url` parsed once per worker (curl parses a URL given as text again for every transfer,
  // building each part through its printf). Null when curl cannot parse it.
  std::shared_ptr<Curl_URL> ParsedUrl(const std::string& url);

  // A socket curl just opened for a connection: watched from now until curl closes it.
  void Adopt(int socket);

  void Add(Transfer& transfer);
  void Remove(Transfer& transfer);
  // `transfer` opens a connection of its own (curl found none to reuse or wait for).
  void NoteNewConnection(Transfer& transfer, int socket);
  // After curl_easy_pause(CONT): let curl deliver what it held back.
  void Kick();
  std::size_t active() const { return active_; }
  boost::asio::io_context& context() { return context_; }

 private:
  struct Impl;
  void shutdown() override;

  boost::asio::io_context& context_;
  std::unique_ptr<Impl> impl_;
  std::size_t active_ = 0;
};

}  // namespace gw::upstream
