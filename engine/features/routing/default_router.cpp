/*
 * Refuses every routing request with ErrNoClue, delivered as a failed result through the
 * coroutine.
 */
#include "engine/features/routing/default_router.h"

namespace ondrix::features::routing {

boost::asio::awaitable<corvane::Result<std::string>> DefaultRouter::PickRoute(ctx::Context) {
  co_return corvane::Fail(common::ErrNoClue());
}

}  // namespace ondrix::features::routing
