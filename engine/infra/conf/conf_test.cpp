#include <gtest/gtest.h>

#include "engine/infra/conf/loader.h"

namespace ondrix::infra::conf {
namespace {

TEST(Conf, Placeholder) { EXPECT_TRUE(DecodeJSONConfig("{}", nullptr)); }

}  // namespace
}  // namespace ondrix::infra::conf
