#pragma once
// The core's two periodic tasks on the async runtime, started by the gateway once it listens:
// maintenance (at once, then every hour) and the desktop-app check (at once, then every minute,
// on the blocking pool). Each task keeps its own handle on the core and runs until the runtime
// ends; a round that runs long delays the next one, so rounds never overlap and missed ones are
// not caught up.
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>

namespace kelp_proxy {

class Core;

inline constexpr std::chrono::seconds kMaintenancePeriod{3600};
inline constexpr std::chrono::seconds kDesktopCheckPeriod{60};

// Core::maintain each round, on `runtime`.
void spawn_maintenance(std::shared_ptr<Core> core, const boost::asio::any_io_executor& runtime);
// Core::check_desktop_apps each round, on `blocking`; the timer runs on `runtime`. A check that
// throws is ignored.
void spawn_desktop_check(std::shared_ptr<Core> core, const boost::asio::any_io_executor& runtime,
                         const boost::asio::any_io_executor& blocking);

}  // namespace kelp_proxy
