#pragma once
// The status as a stream of server-sent events: the whole status view at once, then again after
// each change of the published status (changes within `gap` of the last event wait for the gap
// to pass, and go as one), each event carrying the newest state. A client that
// reads slowly gets fewer, newer events, never a backlog; after 15 s without an event a ":"
// comment keeps idle connections open.
#include <chrono>
#include <memory>

#include "proxy/admin/admin_service.h"
#include "proxy/http/http_message.h"

namespace kelp_proxy::admin {

struct StreamTiming {
  std::chrono::milliseconds keep_alive{15'000};
  // How long a change may wait for the ones right behind it, so that a burst of updates makes
  // one event.
  std::chrono::milliseconds settle{20};
  // The least time from one event to the next: the status changes with every request, and a
  // window needs it a few times a second, not once per request.
  std::chrono::milliseconds gap{250};
};

// 200, "text/event-stream", "cache-control: no-cache", the events as the body.
HttpResponse status_stream(std::shared_ptr<AdminService> service, StreamTiming timing = {});

}  // namespace kelp_proxy::admin
