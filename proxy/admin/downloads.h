#pragma once
// How a component download's job ends, apart from the download itself.
#include <functional>
#include <optional>
#include <string>

#include "engine/rules_error.h"
#include "platform/expected.h"
#include "proxy/core/jobs.h"

namespace kelp_proxy::admin {

// Ends the name model's download job: with the download's failure; else, the model in place,
// with the failure of `reload` (the rules compiled again with the new recogniser), since name
// detection would then not run and the window must not say the download succeeded; else as a
// success. Hands back the job's error.
std::optional<std::string> end_model_download(JobTracker& job, const kelp::expected<void, std::string>& downloaded,
                                              const std::function<kelp::expected<void, kelp_engine::RulesError>()>& reload);

}  // namespace kelp_proxy::admin
