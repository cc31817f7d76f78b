// The four single-pattern matchers.
#include <re2/re2.h>

#include "engine/common/strmatcher/strmatcher.h"

namespace ondrix::common::strmatcher {
namespace {

class PatternMatcher : public Matcher {
 public:
  explicit PatternMatcher(std::string pattern) : pattern_(std::move(pattern)) {}
  const std::string& Pattern() const override { return pattern_; }

 protected:
  std::string pattern_;
};

class FullMatcher final : public PatternMatcher {
 public:
  using PatternMatcher::PatternMatcher;
  bool Match(std::string_view text) const override { return text == pattern_; }
  Type MatcherType() const override { return Type::Full; }
};

class SubstrMatcher final : public PatternMatcher {
 public:
  using PatternMatcher::PatternMatcher;
  // An empty pattern is found at position 0, so it matches every text, the empty one included.
  bool Match(std::string_view text) const override { return text.find(pattern_) != std::string_view::npos; }
  Type MatcherType() const override { return Type::Substr; }
};

class DomainMatcher final : public PatternMatcher {
 public:
  using PatternMatcher::PatternMatcher;
  // A suffix counts only at a label boundary. For the pattern "example.com" (11 bytes),
  // "a.b.example.com" has a dot at index 15 - 11 - 1 = 3 and matches, while "aexample.com" has 'a'
  // at index 0 and does not.
  bool Match(std::string_view text) const override {
    if (!text.ends_with(pattern_)) return false;
    if (text.size() == pattern_.size()) return true;
    // The text is strictly longer than the pattern by now, so the index cannot wrap below zero.
    return text[text.size() - pattern_.size() - 1] == '.';
  }
  Type MatcherType() const override { return Type::Domain; }
};

class RegexMatcher final : public PatternMatcher {
 public:
  // Takes ownership of an expression that must be non-null and already compiled; New checks ok()
  // before it constructs one.
  RegexMatcher(std::string pattern, std::unique_ptr<re2::RE2> re)
      : PatternMatcher(std::move(pattern)), re_(std::move(re)) {}
  // RE2 objects are safe for concurrent matching once built.
  bool Match(std::string_view text) const override {
    // The piece only borrows the bytes of the text, which need not end in a null character.
    return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
  }
  Type MatcherType() const override { return Type::Regex; }

 private:
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace

corvane::Result<std::unique_ptr<Matcher>> New(Type type, std::string pattern) {
  switch (type) {
    case Type::Full: return std::unique_ptr<Matcher>(std::make_unique<FullMatcher>(std::move(pattern)));
    case Type::Substr: return std::unique_ptr<Matcher>(std::make_unique<SubstrMatcher>(std::move(pattern)));
    case Type::Domain: return std::unique_ptr<Matcher>(std::make_unique<DomainMatcher>(std::move(pattern)));
    case Type::Regex: {
      re2::RE2::Options options;
      // A bad pattern is reported through the returned error, so RE2's own logging of it is turned
      // off.
      options.set_log_errors(false);
      auto re = std::make_unique<re2::RE2>(pattern, options);
      if (!re->ok()) return corvane::Fail("error parsing regexp: " + re->error());
      // The pattern is moved only here because the compilation above still reads it.
      return std::unique_ptr<Matcher>(std::make_unique<RegexMatcher>(std::move(pattern), std::move(re)));
    }
  }
  // Reached only by a value cast to Type from outside its enumerators, since each case above
  // returns.
  return corvane::Fail("unknown matcher type " + std::to_string(static_cast<int>(type)));
}

}  // namespace ondrix::common::strmatcher
