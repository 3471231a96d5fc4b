// Everything before a completion call: the client's model resolved, its web images downloaded, its
// request built and written for the upstream API the model goes to.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "calls/upstream_call.h"
#include "convert/cortex_request.h"
#include "upstream/images.h"

namespace gw::handlers {

// The account's models from the upstream (or the process's copy of the last minute, for this
// token); nothing on any failure.
boost::asio::awaitable<std::optional<std::vector<std::string>>> AccountModels(
    http::Exchange& exchange, const Settings& settings, const Credentials& credentials);

// The upstream call for a client request: its model mapped, its images downloaded, its upstream
// request built (`BuildCortexRequest`) for the account's endpoint and the client's token; its
// clock starts now. The error says why the client's tools cannot be converted (the dialect answers
// that in its own words). An `upstream_model` the caller resolved already is taken as it is.
boost::asio::awaitable<Result<UpstreamCall>> PrepareUpstreamCall(
    http::Exchange& exchange, const Settings& settings, const Credentials& credentials,
    std::string tag, ClientRequest request, std::string upstream_model = {});

// The upstream name of a client model, in order: the operator's aliases, the fixed map, a name the
// upstream documents as it is, then the first of the name's spellings (NameCandidates) that the
// account lists (the documented names when its list cannot be had), a dated Claude name without
// its date; else the name unchanged, with a log line. Each resolution is logged once a process.
boost::asio::awaitable<std::string> ResolveModel(http::Exchange& exchange, const Settings& settings,
                                                 const Credentials& credentials,
                                                 std::string_view tag, const std::string& model);

// Downloads the web images of a request (ending at once when the client leaves).
boost::asio::awaitable<FetchedImages> FetchImages(http::Exchange& exchange,
                                                  std::vector<std::string> urls,
                                                  const Settings& settings);

}  // namespace gw::handlers
