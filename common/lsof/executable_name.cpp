#include "common/lsof/executable_name.h"

#include <climits>
#include <string>

#ifdef __linux__
#include <sys/auxv.h>
#include <unistd.h>
#endif

#include "common/lsof/lsof.h"

namespace corvane::lsof {

std::string ExecutableNameFromPath(std::string_view path, std::string_view working_dir) {
  if (path.empty()) return "";
  std::string absolute;
  if (path.front() == '/') {
    absolute = path;
  } else {
    if (path.starts_with("./")) path.remove_prefix(2);
    absolute = std::string(working_dir) + "/" + std::string(path);
  }
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  std::size_t slash = absolute.rfind('/');
  return slash == std::string::npos ? absolute : absolute.substr(slash + 1);
}

namespace {

std::string determine_executable_name() {
#ifdef __linux__
  // AT_EXECFN is the path handed to execve, so a daemon started through a symbolic link is known
  // by the link's name, which is also the command name the kernel gives the process.
  const char* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (path == nullptr || *path == '\0') return "";
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  return ExecutableNameFromPath(path, cwd);
#else
  return "";
#endif
}

}  // namespace

const std::string& ExecutableName() {
  static const std::string name = determine_executable_name();
  return name;
}

}  // namespace corvane::lsof
