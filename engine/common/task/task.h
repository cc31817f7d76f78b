// The task runner: runs a flow's tasks concurrently and reports the first failure.
//
// Run starts every task on the caller's executor (the flow's loop), each bound to a child of the
// context so that cancelling it ends their waits. The first failure cancels the other tasks; Run
// returns once every task has ended, never while one still runs: with the first failure, with
// the context's error when the context ended first, or with success when all succeeded. An
// exception escaping a task stops at the spawn boundary and counts as that task's failure.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result/result.h"
#include "engine/common/common.h"
#include "engine/common/ctx/context.h"

namespace ondrix::common::task {

namespace asio = boost::asio;
using corvane::Result;

using Task = std::function<asio::awaitable<Result<void>>()>;

asio::awaitable<Result<void>> Run(ctx::Context c, std::vector<Task> tasks);

// `task`, then `next` when it succeeded.
Task OnSuccess(Task task, Task next);
// A task that closes `obj` if it is Closable (awaiting the flush of an AsyncClosable).
Task Close(std::shared_ptr<Object> obj);

}  // namespace ondrix::common::task
