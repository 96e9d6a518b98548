// The results the engine answers requests with, as a client reads them in a response. The
// engine keeps its names for them inside its command code; the tests pin the numbers here
// once, under the same names, so that a renumbering fails them instead of passing quietly.
#pragma once

#include <stdint.h>

namespace zelvo_test {

enum WireResult : uint32_t {
    RESULT_SUCCESS = 0,
    RESULT_NOT_SUPPORTED = 2,
    RESULT_CLIENT_NOT_FOUND = 3,
    RESULT_ALREADY_SUBSCRIBED = 4,
    RESULT_NOT_SUBSCRIBED = 5,
    RESULT_FAILED = 7,
};

// The code of the invalid-operation signal that answers an unknown request kind.
constexpr uint32_t kInvalidOperationCode = 6;

}  // namespace zelvo_test
