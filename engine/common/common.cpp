/*
 * Shuts objects down by asking at run time which closing role they have, so callers need not know
 * the concrete type. It also holds a shared error value and a deprecation warning.
 */
#include "engine/common/common.h"

#include "engine/common/errors/errors.h"

namespace ondrix::common {
namespace {
constexpr errors::Module newError{"common"};
}

corvane::Result<void> Close(Object* obj) {
  // A null or non-closable object gives a null cast and counts as success.
  if (auto* c = dynamic_cast<Closable*>(obj)) return c->Close();
  return corvane::Ok();
}

boost::asio::awaitable<corvane::Result<void>> CloseAsync(Object* obj) {
  // Asynchronous closing is preferred, with the plain Close as fallback.
  if (auto* a = dynamic_cast<AsyncClosable*>(obj)) co_return co_await a->Close();
  co_return Close(obj);
}

corvane::Result<void> Interrupt(Object* obj) {
  if (auto* i = dynamic_cast<Interruptible*>(obj)) {
    i->Interrupt();
    return corvane::Ok();
  }
  return Close(obj);
}

corvane::Result<void> ChainedClosable::Close() {
  std::vector<corvane::Result<void>> results;
  results.reserve(members_.size());
  // One member's failure does not stop the others from being closed.
  for (const auto& m : members_) {
    if (m) results.push_back(m->Close());
  }
  return errors::Combine(results);
}

const corvane::Error& ErrNoClue() {
  // The address of this static marks the error's kind, independent of its text.
  static const char kKind = 0;
  static const corvane::Error e = corvane::Error("not enough information for making a decision").with_kind(&kKind);
  return e;
}

void PrintDeprecatedFeatureWarning(std::string_view feature) {
  newError("You are using a deprecated feature: ", feature,
           ". Please update your config file with latest configuration format, or update your "
           "client software.")
      .AtInfo()
      .WriteToLog();
}

}  // namespace ondrix::common
