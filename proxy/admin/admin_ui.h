#pragma once
// The settings pages on the admin listener: the built front-end's files for GET and HEAD (Brotli
// as stored when the client accepts it, else decoded), index.html for every other GET outside
// "/api" so that the front-end's own addresses ("/rules") load the app, and the plain notice for
// the rest. Every answer carries the pages' Content-Security-Policy and "Referrer-Policy:
// no-referrer" (the address holds the admin token); files with a content hash in their name may
// be cached for good, the rest are revalidated.
#include <span>
#include <string>

#include "proxy/admin/ui_assets/assets.h"
#include "proxy/http/http_message.h"

namespace kelp_proxy::admin {

// The pages of `assets` (none: the plain notice for every path).
Handler ui_pages(std::span<const ui_assets::Asset> assets, std::string csp);
// The pages this program carries.
Handler built_ui_pages();

}  // namespace kelp_proxy::admin
