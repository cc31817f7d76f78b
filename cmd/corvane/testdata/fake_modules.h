// Stand-ins for the four feature modules, each in its own file so the tests can link them in any
// order. They register what the real modules register and record when they ran.
#pragma once

#include <string>
#include <vector>

namespace corvane::cmd::testing {

// Names of the fake modules, appended as each one's registration function runs.
std::vector<std::string>& registrationLog();
// Names appended as the post-parse actions run.
std::vector<std::string>& postParseLog();

}  // namespace corvane::cmd::testing
