// Who may read the statistics page: pure checks of a request's Host, Origin and target.
//
// Every flow of the machine is listed on the page, so it answers only requests that name the
// page's own loopback address as Host (a DNS-rebound name is refused), and shares the JSON page
// across origins only with pages served from loopback.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::stats {

// "127.0.0.1:P", "localhost:P" (any letter case) or "[::1]:P", with P the page's port.
bool HostAllowed(std::string_view host, std::uint16_t port);

// An http or https origin whose host is in 127.0.0.0/8, localhost or [::1], with any port.
bool LoopbackOrigin(std::string_view origin);

struct RequestTarget {
  std::optional<std::string_view> authority;  // only for an absolute-form target
  std::string_view path;                      // without the query
};
// Origin form ("/path?query") or absolute form ("http://host/path"); none for anything else.
std::optional<RequestTarget> ParseRequestTarget(std::string_view target);

}  // namespace corvane::stats
