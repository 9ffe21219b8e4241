#pragma once
// A thread whose own stack overflowed can run a signal handler only on a stack of another place: each
// thread the program starts takes one of its own, so that a crash on any thread is reported.

namespace zelo {

// Gives the calling thread an alternate signal stack for the rest of its life (released when it ends),
// unless it has one already (the main thread's, or a sanitizer's). Safe to call more than once.
void ensureSignalStack();

}  // namespace zelo
