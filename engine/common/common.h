// Roles shared by every engine object, and the helpers that act on them.
//
// Everything a configuration creator makes is an Object; the optional roles Closable and
// Interruptible are discovered at run time (an outbound may or may not need closing), hence the
// virtual bases.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result/result.h"

namespace ondrix::common {

class Object {
 public:
  virtual ~Object() = default;
};

class Closable : public virtual Object {
 public:
  virtual corvane::Result<void> Close() = 0;
};

// An object whose close may have to wait, because it first writes out what it still holds (a
// buffered writer). Code that closes objects it does not know awaits this role (task::Close).
class AsyncClosable : public virtual Object {
 public:
  virtual boost::asio::awaitable<corvane::Result<void>> Close() = 0;
};

class Interruptible : public virtual Object {
 public:
  virtual void Interrupt() = 0;
};

// Close when the object is Closable, else nothing.
corvane::Result<void> Close(Object* obj);
// As Close, and also the flushing close of an AsyncClosable.
boost::asio::awaitable<corvane::Result<void>> CloseAsync(Object* obj);
// Interrupt when Interruptible, else Close when Closable.
corvane::Result<void> Interrupt(Object* obj);

// Closes all members, returning their combined errors.
class ChainedClosable : public Closable {
 public:
  explicit ChainedClosable(std::vector<std::shared_ptr<Closable>> members) : members_(std::move(members)) {}
  corvane::Result<void> Close() override;

 private:
  std::vector<std::shared_ptr<Closable>> members_;
};

// The shared "cannot decide (yet)" answer of sniffers and the router; compare with Error::is.
const corvane::Error& ErrNoClue();

// Logs (severity Info) that a deprecated configuration feature is in use.
void PrintDeprecatedFeatureWarning(std::string_view feature);

}  // namespace ondrix::common
