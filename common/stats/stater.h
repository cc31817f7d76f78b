// SessionStater: the store of active and recently completed sessions behind the statistics page.
//
// The dispatcher registers each flow's Session under a key that identifies the flow (any pointer,
// compared by identity; the dispatcher uses its outbound link), and removes it when the outbound
// is done, which moves a copy to the bounded completed list. Every operation is safe from any
// thread and never waits for I/O.
#pragma once

#include <memory>

#include "common/result/result.h"
#include "common/stats/session.h"

namespace corvane::stats {

class SessionStater {
 public:
  virtual ~SessionStater() = default;
  // Registers an active session, replacing any earlier one under the key.
  virtual void AddSession(SessionKey key, std::shared_ptr<Session> session) = 0;
  // Null when the key is not registered.
  virtual std::shared_ptr<Session> GetSession(SessionKey key) = 0;
  // Moves the session to the completed list; an unknown key changes nothing.
  virtual void RemoveSession(SessionKey key) = 0;
  // Starts serving the statistics page; a port that cannot be bound is logged, never an error.
  virtual Result<void> Start() = 0;
  // Closes the server, its listener and its open connections.
  virtual Result<void> Stop() = 0;
};

}  // namespace corvane::stats
