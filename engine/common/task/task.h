// The task runner: runs a flow's tasks concurrently and reports the first failure.
//
// Run starts every task on the caller's executor (a flow's strand), each bound to the context so
// that cancelling it ends their waits, and returns at the first failure, at the context's end, or
// when all succeeded. Tasks still running when Run returns keep running and own their state; Run
// never waits for them. An exception escaping a task stops at the spawn boundary and counts as
// that task's failure.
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
// A task that closes `obj` if it is Closable.
Task Close(std::shared_ptr<Object> obj);

}  // namespace ondrix::common::task
