/*
 * Turns a configuration stream into a checked Config. The stream is read whole, its comments are
 * filtered out, the remaining text is parsed to a tree, and the Config is built from that tree
 * before CheckSupported gets the last word. An error that has a place in the text leaves through
 * ReadFailure, so its offset must refer to the filtered text, the one that was parsed. Static
 * initialisation at the end registers the loader under the "json" extension.
 */
#include "engine/infra/conf/loader.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <unistd.h>

#include "engine/common/platform/env.h"
#include "engine/infra/conf/json/comment_filter.h"
#include "engine/infra/conf/json/value.h"

namespace ondrix::infra::conf {
namespace {

constexpr common::errors::Module newSerialError{"infra/conf/serial"};

// The innermost decoding error of the chain, if the chain ends in one.
const corvane::Error* DecodingCause(const corvane::Error& e) {
  // Only the direct result of cause() is tested. The pointer returned borrows from the error
  // passed in and owns nothing.
  const corvane::Error& cause = e.cause();
  return IsTypeError(cause) ? &cause : nullptr;
}

corvane::Error ReadFailure(std::string_view text, size_t offset, corvane::Error cause) {
  // An offset at or past the end names no byte, so the message then carries no position. With an
  // empty text even offset 0 ends up there.
  if (offset < text.size()) {
    json::Position p = json::PositionOf(text, offset);
    return newSerialError("failed to read config file at line ", p.line, " char ", p.column).Base(std::move(cause));
  }
  return newSerialError("failed to read config file").Base(std::move(cause));
}

std::string ExecutableDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink writes no terminating zero, so the path is built from the returned length. An empty
  // result tells ReadAssetFile that there is no directory to prepend.
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace

Result<Config> DecodeJSONConfig(std::string_view document, const AssetReader& assets) {
  std::string text = json::FilterComments(document);
  json::SyntaxError syntax;
  auto root = json::Parse(text, &syntax);
  if (!root) return corvane::Fail(ReadFailure(text, syntax.offset, corvane::Error(syntax.message)));
  auto doc = Object::From(*root, "config");
  // A document whose root is, say, an array fails here, reported at the root's own offset.
  if (!doc) return corvane::Fail(ReadFailure(text, root->offset(), doc.take_error()));
  auto config = BuildConfig(*doc, assets);
  // Two kinds of failure come back from the builders: one with a type error as its cause, which
  // knows its offset, and one about meaning, which is wrapped without a position.
  if (!config) {
    corvane::Error e = config.take_error();
    if (const corvane::Error* decoding = DecodingCause(e)) {
      return corvane::Fail(ReadFailure(text, TypeErrorOffset(*decoding), std::move(e)));
    }
    return corvane::Fail(newSerialError("failed to parse json config").Base(std::move(e)));
  }
  return config;
}

Result<std::string> ReadAssetFile(std::string_view name) {
  auto dir = common::platform::NewEnvFlag("ondrix.location.asset").Lookup();
  // The environment setting wins over the executable's directory. If neither gives a directory,
  // the name is opened as it stands, relative to the working directory.
  std::string base = dir ? *dir : ExecutableDir();
  std::string path = base.empty() ? std::string(name) : base + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) return corvane::Fail("open " + path + ": no such file or not readable");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return corvane::Fail("read " + path + ": I/O error");
  return bytes;
}

Result<Config> LoadJSONConfig(std::istream& input) {
  std::string document((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  if (input.bad()) return corvane::Fail(newSerialError("failed to read config file"));
  CORVANE_TRY(config, DecodeJSONConfig(document, &ReadAssetFile));
  if (auto r = CheckSupported(config); !r) return corvane::Fail(r.take_error());
  return config;
}

namespace {

int RegisterJSONLoader() {
  auto r = RegisterConfigLoader({"JSON", {"json"}, &LoadJSONConfig});
  // A failed registration has no caller to return to, so it ends in a panic. The returned 1 only
  // gives the anchor constant a value to be initialised with.
  if (!r) common::errors::Panic(r.error().text());
  return 1;
}

}  // namespace
}  // namespace ondrix::infra::conf

// Registered while the process starts; also the anchor that keeps this object in every binary
// that links the loader.
extern "C" const int ondrix_infra_conf_anchor = ondrix::infra::conf::RegisterJSONLoader();
