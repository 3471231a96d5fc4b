// Start-up: .env, log layout, settings, routes, listen, serve.

#include <csignal>
#include <cstdlib>
#include <thread>

#include "app/routes.h"
#include "calls/errors.h"
#include "handlers/handlers.h"
#include "metrics/metrics.h"
#include "runtime/env.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "service/router.h"
#include "service/server.h"

int main() {
  // Writes to a vanished client must fail as errors, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  gw::log::UseBootLayout();
  if (auto loaded = gw::LoadDotEnv(".env"); !loaded) {
    GW_LOG("No .env file found or error loading .env file: {}", loaded.error());
  }
  gw::log::UseFullLayout();

  std::vector<std::string> warnings;
  gw::Settings settings = gw::Settings::FromEnvironment(warnings);
  for (const auto& warning : warnings) GW_LOG("{}", warning);
  if (auto api = gw::ReadCortexApi(settings); !api) {
    GW_LOG("Failed to start server: {}", api.error());
    return EXIT_FAILURE;
  }
  if (settings.cortex_api == gw::CortexApi::kChatCompletions) {
    GW_LOG("Completions go to the chat completions endpoint at {}/chat/completions",
           settings.cortex_base_path);
  } else if (settings.cortex_api == gw::CortexApi::kMessages) {
    GW_LOG("Completions go to {0}/messages for Claude models, {0}/chat/completions for the others",
           settings.cortex_base_path);
  }
  if (!settings.cortex_ca_file.empty()) {
    if (auto usable = gw::CheckCaFile(settings.cortex_ca_file); !usable) {
      GW_LOG("Failed to start server: CORTEX_CA_FILE: {}", usable.error());
      return EXIT_FAILURE;
    }
  }

  gw::service::Router router;
  gw::app::SetupRoutes(router, settings);

  gw::service::Server server(settings, router,
                             {.too_large = router.Wrap(gw::handlers::RequestTooLarge),
                              .busy = router.Wrap(gw::handlers::BodyBudgetExceeded)},
                             std::max(1u, std::thread::hardware_concurrency()));
  GW_LOG("\U0001F995 OpenAI proxy listening on http://localhost:{}", settings.port);
  if (auto listening = server.Listen(settings.port); !listening) {
    GW_LOG("Failed to start server: {}", listening.error());
    return EXIT_FAILURE;
  }
  if (!settings.metrics_port.empty()) {
    if (auto metrics = gw::metrics::StartMetrics(settings.metrics_port); !metrics) {
      GW_LOG("Failed to start metrics server: {}", metrics.error());
      return EXIT_FAILURE;
    }
    GW_LOG("Metrics on http://localhost:{}/metrics", settings.metrics_port);
  }
  gw::log::Flush();  // the start-up lines at once
  return server.Run();
}
