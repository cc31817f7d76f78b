// Counts every heap allocation of the process (operator new is replaced in alloc_counter.cpp).
#pragma once

#include <cstdint>

std::int64_t AllocCount();
