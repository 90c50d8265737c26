// An alternate signal stack for the calling thread.
//
// A fatal-signal handler installed with SA_ONSTACK can only run after a
// stack overflow on a thread that has one; every long-lived thread gets one
// when it starts.
#pragma once

namespace platform::base {

// Gives the calling thread an alternate signal stack (64 KiB, freed when the
// thread ends). Does nothing when the thread has one already or memory is
// short.
void EnsureSignalStack();

}  // namespace platform::base
