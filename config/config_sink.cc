#include "config/config_sink.h"

namespace kelp_config {

Reaction apply_to(std::shared_ptr<ConfigSink> sink, AppSettingsHook apply_app_settings) {
  return [sink = std::move(sink), hook = std::move(apply_app_settings)](LoadResult result) {
    if (!result) {
      sink->config_load_failed(result.error().message());
      return;
    }
    const AppSettings app = result->settings.app;
    if (sink->apply(std::make_shared<const Config>(std::move(*result))) && hook) hook(app);
  };
}

}  // namespace kelp_config
