// Spreading pure computation over the processor's cores. The program's logic stays on the
// calling thread; the workers only run the bodies handed to them, which compute into memory of
// their own and never print, block on input or touch program state.
#pragma once

#include <cstddef>
#include <functional>

namespace tandrel {

// Runs body(i) for every i in [0, count), on the worker threads and the calling thread, and
// returns when every call has returned. The order of the calls is not fixed; each must write
// only its own part of the result. Called from inside a body, it runs the calls in place.
void parallel_for(size_t count, const std::function<void(size_t)>& body);

// How many threads parallel_for uses at most: the processors this process may run on.
size_t parallel_threads();

}  // namespace tandrel
