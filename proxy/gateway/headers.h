#pragma once
// What crosses the gateway of a request's and an answer's header fields: connection fields stay
// on their own hop, the client's accept-encoding stays behind (the upstream client asks for and
// decodes what it can), the provider's content-encoding goes (the body arrives decoded), and an
// Anthropic API key given as a Bearer token moves to the field Anthropic reads.
#include "proxy/http/http_message.h"

namespace kelp_proxy::handler {

// The client's fields in order, every value kept, without the connection fields and
// "accept-encoding". Names come out in lower case.
Headers forward_headers(const Headers& request);

// The provider's fields in order, without the connection fields and "content-encoding". Names
// come out in lower case.
Headers response_headers(const Headers& answer);

// An "authorization: Bearer <Anthropic API key>" becomes "x-api-key: <key>" (every
// authorization value removed), unless the request already has an x-api-key. Any other
// credential stays where it is.
void bearer_key_to_x_api_key(Headers& headers);

}  // namespace kelp_proxy::handler
